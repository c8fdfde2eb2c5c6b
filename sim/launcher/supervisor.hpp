// The supervisor of one simulated router: makes the node roots, starts the
// administration-plane simulator, one agent per node and the daemon on every
// route processor that runs it, and keeps them running:
//   - an agent or the simulator that exits with the "restart me" status or
//     dies by a signal is started again; another exit leaves it down;
//   - the daemon is started again after any exit, as the platform's process
//     manager would (its respawn count grows with each start);
//   - a process that exits more than 5 times within a minute is reported and
//     left down; when it is the primary's daemon and another route
//     processor's daemon runs, the supervisor fails over to that one instead
//     (as "failover" from simctl does), as the platform's process manager
//     would;
//   - a "reboot <node> <how>" line in the request file reloads that node:
//     its processes are ended and, after the node's boot time, started again
//     as a first boot;
//   - a system reload that the administration-plane simulator records (its
//     "reloads" list, polled every few seconds) reloads every node in one go;
//     "system-reload" from simctl, sent once the plane has recorded one, asks
//     the plane at once and is answered once the reload has ended the nodes,
//     so that a wait after it waits for that reload;
//   - every start of a node (the router's start, "node <n> up", a reload) is
//     its boot: the agent is started with SWDEPLOY_NODE_BOOT=1 and boots the
//     SDR's active software, as a card gets it from the platform;
//   - a route processor that boots alone while another is primary, or whose
//     agent alone starts again (the primary's pushes do not reach its install
//     database while its agent is down), is not a standby to fail over to
//     (state "syncing") until its agent reports that its install database
//     caught up with the primary's (the "synced" line its agent appends to
//     the request file): "failover" is refused until then, as long as the
//     primary is up;
//   - "node <n> reload" from simctl asks the node's agent to reload its node
//     (it keeps which set to boot, then asks through the request file); a node
//     whose agent does not answer is reloaded at once.
// Commands come from simctl over the control socket, one line each. Every
// process is ended by the pid the supervisor started, never by name.
//
// Each node (and the administration plane) runs in a process group of its
// own, led by a keeper process of the supervisor that only waits: the
// agent, the daemon and everything they start (the node's programs, kept
// across an agent's restart, and their helpers) belong to it. Taking the
// node down, reloading it or taking the router down ends the whole group;
// when the supervisor dies, however it ends, the kernel tells each keeper
// (its parent-death signal) and the keeper ends its group. Every process of
// a node runs in the node's root.
#pragma once

#include "json.hpp"
#include "launch_conf.hpp"
#include "request_file.hpp"

#include "control.hpp"
#include "reactor.h"
#include "swd/cptr.hpp"
#include "swd/loop.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace simrouter
{

struct Programs {
    std::string agent, daemon, admin;
    std::string rpmfixture;  // builds the baseline's missing package files
    std::string simproc;     // the node program their optional packages copy
    std::string path_prefix; // put first on PATH (the platform's stand-in tools)
};

// The programs built beside the running one.
Programs default_programs();

enum class ProcKind { admin, agent, daemon };

// The administration plane's answer about its system reloads: how many it
// recorded (-1 when it did not answer), how many of those before it started
// (-1 when it does not say) and the boot image of the last.
struct PlaneReloads {
    int64_t count = -1;
    int64_t before_start = -1;
    simcommon::Json boot;
};
enum class ProcState { running, paused, down, exited, failed };

const char *kind_name(ProcKind k);
const char *state_name(ProcState s);

struct Proc {
    ProcKind kind = ProcKind::agent;
    std::string node; // "" for the administration plane
    pid_t pid = -1;
    swd::UniqueFd pidfd;
    swd::FdWatch watch;
    ProcState state = ProcState::down;
    uint32_t starts = 0;
    std::deque<uint64_t> exits; // clock stamps of recent unasked exits
    std::string last_end;       // "exit 75", "signal 9"
    // The next start is the node's boot (not a restart of the process): an
    // agent started so boots the node's software from the SDR's.
    bool boot = false;
    // That boot is the node's alone, while the rest of the router runs on.
    bool alone = false;
    // "restart" was asked for: the process is started again however it
    // ends (an agent ends with status 0 on SIGTERM).
    bool restart_asked = false;
};

// The process group of one node: its keeper (the group's leader).
struct Group {
    pid_t pid = -1;
    swd::UniqueFd pidfd;
};

class Supervisor
{
  public:
    Supervisor(Launch launch, Programs programs, reactor_t *loop);
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Makes the roots and the run directory, starts every process and opens
    // the control socket. "" or what failed (then nothing is left running).
    std::string start();
    // Ends every process by its pid (a polite signal, then SIGKILL) and
    // closes the control socket.
    void stop_all();
    // Runs once the router was taken down through the control socket.
    void on_down(std::function<void()> fn) { on_down_ = std::move(fn); }

    // Makes this process the subreaper of the router's processes (before
    // start(); for a process that is the supervisor and nothing else): what
    // a node's processes leave when their parent ends is collected here,
    // never left to the system. 0 or an errno value.
    int become_subreaper();

    // One control command; its answer ("ok ..." or "error ...").
    std::string command(const std::string &line);
    // The same, answered through `respond`, now or later on the loop.
    void command(const std::string &line, std::function<void(const std::string &)> respond);
    const std::vector<std::unique_ptr<Proc>> &procs() const { return procs_; }
    const Launch &launch() const { return launch_; }

  private:
    // The roots' directory, the run directory and its router.conf.
    std::string prepare_run_dir();
    swd::RouterConf run_conf() const;
    // Makes the missing roots in parallel and starts the processes of each
    // root once it is ready. "" or what failed (the processes started so
    // far are left for the caller to end).
    std::string make_roots_and_start();
    // Starts the processes of one node ("" for the administration plane).
    std::string start_procs_of(const std::string &node);
    std::vector<std::string> environment(const std::string &node, const std::string &root) const;
    int spawn(Proc &p);
    void on_pidfd(Proc &p);
    void ended(Proc &p, int status);
    // Ends one process at once (SIGKILL), reaped here; it stays down.
    void kill_now(Proc &p);
    // The process group of a node ("" the plane), its keeper started when
    // it has none; -1 with errno when it cannot be started.
    pid_t group_of(const std::string &node);
    // Ends the groups of these nodes at once (SIGKILL to each), then reaps
    // their agents, daemons and keepers and waits until no process of the
    // groups is left.
    void end_groups(const std::vector<std::string> &nodes);
    // Collects the ended processes this subreaper inherited.
    void reap_orphans();
    Proc *find(ProcKind kind, const std::string &node);
    // `rejoins`: the node boots alone, into a running router (not in the
    // router's start or a system reload).
    void start_node(const std::string &node, bool rejoins);
    // Marks a route processor other than the primary, which is up, as
    // catching up with the primary's install database ("syncing"); `why`
    // goes into the note.
    void mark_syncing(const std::string &node, const char *why);
    void stop_node(const std::string &node);
    void reload_node(const std::string &node, const std::string &how);
    void ask_agent_reload(const std::string &node, bool committed);
    // The administration plane's control socket, polled for system reloads.
    std::string admin_control() const;
    void poll_system_reloads();
    // Asks the plane for its system reloads now (unless a query is under way)
    // and performs the ones it recorded since.
    void query_system_reloads();
    void reload_system(int64_t count, const simcommon::Json &boot);
    // simctl's system reload to the committed software: every node ends
    // first, then the plane reboots (it records the reload), then the nodes
    // boot; answered once the plane's record was seen.
    void system_reload(std::function<void(const std::string &)> respond);
    void on_request(const RequestLine &r);
    // An agent's "synced <node> <pid>": the node's install database caught
    // up with the primary's.
    void on_synced(const RequestLine &r);
    // The route processor booted into the running router and has not yet
    // caught up with the primary's install database, which is up.
    bool behind_primary(const std::string &node) const;
    std::string status_text() const;
    std::string node_command(const std::vector<std::string> &w);
    std::string proc_command(ProcKind kind, const std::vector<std::string> &w);
    std::string failover();
    std::string failover_to(const LaunchNode &to);
    // The primary `old` went down or reloads: the standby in sync `to`
    // (live_standby() while `old` still counted as up) takes over, as on a
    // router whose active route processor goes; none, and the router has no
    // install manager until `old` is back.
    void hand_over(const std::string &old, const LaunchNode *to, const char *why);
    // Makes `to` the primary after `old`: its daemon resumes.
    void promote(const LaunchNode &to, const std::string &old, const char *why);
    // A route processor other than the primary, up, whose daemon runs.
    const LaunchNode *live_standby();
    void note(const std::string &text) const;
    void append(const std::string &line);
    // Nodes whose reload simctl asked for (carried out by their agents).
    std::set<std::string> asked_reloads_;

    Launch launch_;
    Programs programs_;
    reactor_t *loop_;
    std::vector<std::unique_ptr<Proc>> procs_;
    std::map<std::string, Group> groups_;
    bool subreaper_ = false;
    std::vector<std::string> nodes_down_;
    // "reloading" from a node reload asked of its agent to the reload,
    // "booting" while a reloaded node waits out its boot time, "syncing"
    // while a route processor that booted into the running router catches
    // up with the primary's install database.
    std::map<std::string, std::string> node_state_;
    std::map<std::string, uint32_t> next_boot_secs_; // one reload's boot time, from simctl
    std::map<std::string, swd::TimerLeaf> boot_leaves_;
    std::map<std::string, swd::Worker<std::string>> reload_asks_;
    swd::TimerTree timers_;
    swd::TimerLeaf reload_poll_;
    // The plane's count of system reloads and the boot image of its last
    // (count -1 when the plane did not answer).
    swd::Worker<PlaneReloads> reload_query_;
    bool reload_query_busy_ = false;
    uint64_t reload_queries_ = 0; // queries of the plane begun
    int64_t reloads_seen_ = -1;   // the plane's system reloads known; -1 before its first answer
    // simctl's system reloads, each answered once a query begun after the
    // plane recorded it (its number above `after`) has been answered.
    struct ReloadWaiter {
        uint64_t after = 0;
        std::function<void(const std::string &)> respond;
    };
    std::vector<ReloadWaiter> reload_waiters_;
    // simctl's system reload asking the plane to reboot, the nodes ended.
    swd::Worker<std::string> reload_ask_;
    bool reload_ask_busy_ = false;
    std::string primary_;
    RequestFile requests_;
    simcommon::ControlServer control_;
    std::function<void()> on_down_;
};

} // namespace simrouter
