// Whole-router scenarios: a simulated router of real processes (the
// administration-plane simulator, one agent per node, swdeployd on each RP)
// started by the launcher from a generated router configuration, and command
// clients that run on the primary RP and report what the daemon sends them.
//
//   e2e::Router r("four-node", 60);        // claims its own router number
//   ASSERT_NO_FATAL_FAILURE(r.up());       // ... and the primary goes active
//   e2e::Client c(r);                      // connected to "instmgr"
//   c.start("install prepare pkg 0 x");
//   std::string text = c.until_release();  // the console text it was sent
//
// Every wait is on an event with a generous limit: the router and its clients
// run on a loaded machine. Processes are ended by the pids started; a router
// whose test process dies goes down with it.
#pragma once

#include "json.hpp"
#include "simctl_client.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace e2e
{

constexpr uint64_t kSec = 1'000'000'000ull;
// Limit of one wait for the router or a client (real time of the test
// process: the router's processes run on a scaled clock of their own).
constexpr uint64_t kWaitNs = 120 * kSec;

// Names of the example router's nodes.
inline const std::string kRp0 = "0/RP0/VM0", kRp1 = "0/RP1/VM0", kLc0 = "0/0/VM1", kLc1 = "0/1/VM1";
// Every node of the example router, the route processors first.
inline const std::vector<std::string> kNodes = {kRp0, kRp1, kLc0, kLc1};

// Waits (polling on the test process's clock) until `done` holds; false when
// the limit passes first.
bool eventually(const std::function<bool()> &done, uint64_t timeout_ns = kWaitNs);

class Router
{
  public:
    // The example router of four nodes (sim/examples/router-4node.conf) with
    // a router number claimed from `wanted` on, its roots and run directory
    // in a temporary directory of its own, processes on the clock scale
    // `clock_scale`; `edit` may change the configuration before it is
    // written (number, name, endpoint and roots are set after it).
    explicit Router(uint32_t wanted, uint32_t clock_scale = 5, const std::function<void(swd::RouterConf &)> &edit = {});
    ~Router();
    Router(const Router &) = delete;
    Router &operator=(const Router &) = delete;

    // Starts the router and waits until every node is up and the primary's
    // daemon went active (fatal failures on the way).
    void up();
    // Ends the router's supervisor by its pid with `sig` (on SIGTERM it
    // takes its processes down; on SIGKILL they end with it).
    void down(int sig = SIGTERM);

    uint32_t number() const { return number_; }
    const simrouter::SimClient &sim() const { return sim_; }
    const std::string &conf_path() const { return conf_; }
    std::string run_dir() const { return sim_.launch().run_dir(); }
    std::string root(const std::string &node) const;
    std::string daemon_log(const std::string &node = kRp0) const;
    // The log of operation `id` in the node's install database ("" while
    // there is none).
    std::string op_log(int id, const std::string &node = kRp0) const;
    // What the node's agent wrote (its log in the run directory).
    std::string agent_log(const std::string &node) const;
    // The id of the last operation started (0 before the first).
    int last_op_id(const std::string &node = kRp0) const;
    // The daemon log's size now: the start of what a later step writes.
    size_t log_mark(const std::string &node = kRp0) const;
    // What the daemon log holds past `from`; when it rotated since, what the
    // rotated log holds past it and all of the new one.
    std::string log_since(size_t from, const std::string &node = kRp0) const;
    // Waits until the daemon log past `from` holds `texts` in this order;
    // "" or what is missing, with the log's tail.
    std::string wait_log(const std::vector<std::string> &texts, size_t from = 0, const std::string &node = kRp0) const;

    // One command to the plane simulator's control socket ({"cmd": ...});
    // its answer, or nothing with a test failure.
    std::optional<simcommon::Json> plane(const simcommon::Json::Object &cmd) const;
    // Has the plane hold back for `ms` its answer to the state machine's lock
    // (`set` 1) or unlock (`set` 0) request; true once the plane took the rule.
    bool hold_lock_answer(int set, int64_t ms) const;
    // Puts a package file into the simulator's repository as an add would;
    // its repository name, or "" with a test failure.
    std::string seed_package(const std::string &rpm_path) const;
    // Copies a package file onto the client RP's disk (/misc/disk1, where an
    // add takes it from); its file name.
    std::string onto_disk(const std::string &rpm_path) const;
    // Builds a small package for the RP and LC planes (vm type "zorv") in the
    // router's directory; its path.
    std::string build_package(const std::string &name, const std::string &version = "7.0.1") const;
    // A fault rule for a node's agent ("disk free_kb=0"); "" or the error.
    std::string fault(const std::string &node, const std::string &rule) const;
    std::string clear_faults(const std::string &node) const;

    // The environment of a process of the primary RP (a command client).
    std::vector<std::string> client_env() const;
    // The RP that command clients, view reads and onto_disk use, and whose
    // last operation wait_settled looks at: RP0 until a test that failed
    // over moves them to the RP that took over.
    const std::string &client_rp() const { return client_rp_; }
    void use_rp(const std::string &node) { client_rp_ = node; }

  private:
    swdtest::TempRoot dir_;
    uint32_t number_;
    uint32_t scale_;
    std::string conf_;
    simrouter::SimClient sim_;
    pid_t pid_ = -1;
    std::string client_rp_ = kRp0;
    // The daemon log's file at each mark given, by node and mark: a log
    // rotated since is another file, which may have grown past the mark.
    mutable std::map<std::pair<std::string, size_t>, ino_t> marked_;
};

// Packages the scenario programs share, built once per test run into one
// directory (emptied by the ctest fixture e2e_pkgs before the first of
// them): the first program that needs one builds it there.
std::string shared_pkg_dir();

// fibd as every node of a router runs it from first boot, and the release
// that changes it. Their release names the image's version (7.0.1), as the
// package check's compatibility rule asks of a package added to it.
inline const std::string kFibdOld = "quilvane-fibd-1.0-r701", kFibdNew = "quilvane-fibd-1.1-r701";
// The router edit that makes every node root with kFibdOld installed (from
// the shared directory), so that fibd runs on every node.
void with_fibd(swd::RouterConf &conf);

// A node package in the router's (new) packaging format, NAME-VERSION-r701:
// a program of the node (a copy of simproc with the version after it, so
// that each release differs), named by the package's name less
// "quilvane-", and the process list that makes the agent run it, obsoleting
// the packages named in `obsoletes`, owning as %ghost files (in no payload)
// the paths `ghosts` below its own directory. Built once into the shared
// directory; its path, or "" with a test failure.
std::string node_package(const std::string &name, const std::string &version,
                         const std::string &restart_type = "dependent", const std::vector<std::string> &obsoletes = {},
                         const std::vector<std::string> &ghosts = {});

// A program's standard output and exit status (-1 when it did not exit).
struct Output {
    int status = -1;
    std::string out;
};
// Reads a child's output from `fd` to its end, closes it and waits for the
// child: its output and exit status.
Output collect_output(int fd, pid_t pid);
// Runs a program of the build (bin/<args[0]>) with this environment.
Output run_program(std::vector<std::string> args, const std::vector<std::string> &env);
// "simctl swctl <words>" from outside the router: simctl runs swctl with the
// primary RP's environment.
Output simctl_swctl(const Router &r, const std::string &words);
// The same, running: its pid (simctl becomes swctl, so a signal sent to it
// reaches swctl) and its output once it ended.
struct RunningSwctl {
    pid_t pid = -1;
    std::future<Output> output;
};
RunningSwctl start_simctl_swctl(const Router &r, const std::string &words);

// A command client on the primary RP, as its own process
// (swdeployd_oplog_client): its event lines are
//   connect <status> | console <text> | release <respawn> |
//   yesno <default> <question> | password <prompt> | disconnect <status>
// with newlines inside a text written as "\n".
class Client
{
  public:
    // Starts the client and waits until it is connected (a test failure
    // when it is not).
    explicit Client(const Router &router);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    // An operation start of these words (split at blanks). When the router's
    // last operation has ended, first waits until the daemon is idle again
    // (wait_settled), as an operator's next command would find it; while an
    // operation runs, the start goes at once (to abort it, or to be refused).
    void start(const std::string &words, bool respawned = false);
    // A command line of the client program (see its header).
    void send(const std::string &line);
    // The next event line starting with `prefix` (lines before it are kept
    // in lines()); "" when the client ends or the limit passes first.
    std::string next(const std::string &prefix, uint64_t timeout_ns = kWaitNs);
    // The console text sent until the next release, newlines restored; the
    // release line is in lines(). Empty and a test failure when no release
    // comes.
    std::string until_release(uint64_t timeout_ns = kWaitNs);
    const std::vector<std::string> &lines() const { return lines_; }

  private:
    bool read_line(std::string &out, uint64_t timeout_ns);

    const Router &router_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool connected_ = false;
    std::string buf_;
    std::vector<std::string> lines_;
};

// The console text of a client line ("console <text>"), newlines restored.
std::string console_text(const std::string &line);

// A view of the daemon's data-manager servers ("active/0"), read from the
// system database on the primary RP by a reader process with the RP's
// environment: the read's result code and the record's bytes.
struct ViewRead {
    uint32_t code = 0xffffffffu;
    std::string bytes;
};
ViewRead read_view(const Router &r, const std::string &path);

// Waits until the primary RP's daemon holds no operation, as its request view
// says; false when the limit passes first. An operation's console is
// released, and its log's last line written, before the daemon is idle
// again: until then a show of the nodes' packages is answered "Install
// operation is in progress" and a start is refused.
bool wait_idle(const Router &r);
// When the primary's log of the router's last operation says it ended
// ("Install operation N finished successfully" or "... aborted"), waits until
// the daemon is idle (a test failure when it does not get there); an
// operation still running is not waited for.
void wait_settled(const Router &r);

// Starts `install activate noprompt` (operation `id`, prepared before) and
// fails the router over while the nodes begin the change: a line card holds
// its answer to the begin, and the failover comes once the standby holds the
// primary's checkpoint of that step (test failures on the way).
void activation_cut_by_failover(const Router &r, int id);

// `text` holds `part`; `text` holds `parts` in this order.
::testing::AssertionResult holds(const std::string &text, const std::string &part);
::testing::AssertionResult holds_in_order(const std::string &text, const std::vector<std::string> &parts);
// The plane's requests of these kinds since the journal's start, in order.
std::vector<uint32_t> plane_kinds(const Router &r, const std::vector<uint32_t> &of);

// Whether the node's install database is closed to other users: its folders
// (the database, "log", "add_ids") 0750 and `files` (names in it) 0640; when
// not, what differs.
::testing::AssertionResult instdb_closed(const Router &r, const std::string &node,
                                         const std::vector<std::string> &files);

} // namespace e2e
