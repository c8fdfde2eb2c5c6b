// The node install agent's core: it takes decoded install messages from the
// lead, applies the fault rules, runs the work of each message on the node
// (through NodeOps) and hands encoded replies to the transport. The state it
// must keep across its own restart is saved before every irreversible step.
// One Agent is used from one thread at a time.
#pragma once

#include "agent_state.hpp"
#include "agent_wire.hpp"
#include "sim_base.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace swagent
{

// Result codes the agent answers with.
inline constexpr uint64_t kRcFailed = 0x40101278ca100801ULL;
inline constexpr uint64_t kRcNotPrepared = 0x40101278ca100815ULL;
inline constexpr uint64_t kRcAnomaly = 0x40101278ca100816ULL;
inline constexpr uint64_t kRcRestartedInVerify = 0x40101278ca100817ULL;
inline constexpr uint64_t kRcProcNotRestarted = 0x40101278ca100825ULL;
inline constexpr uint64_t kRcDiskShort = 0x40101278ca10082dULL;
// The node booted after the switch of the operation's change and before its
// end, and runs the software it booted rather than the change's.
inline constexpr uint64_t kRcUndoneByBoot = 0x40101278ca100838ULL;

struct NodeIdentity {
    uint32_t node_id = 0;
    uint32_t ip = 0;              // host order
    std::string card_type = "RP"; // "RP", "LC", "SC"
    std::string admin_node_name;
    bool runs_daemon = false;
};

// The base image every node starts from (the router configuration's base.*
// keys of its [simulation] section).
using BaseImage = simcommon::BaseImage;

// The software of the SDR as a booting node gets it from the platform: the
// RPMs of the SDR's active profile (load-path elements) and, for those the
// administration plane's repository holds, their files.
struct SdrSoftware {
    std::vector<std::string> rpms;
    std::map<std::string, std::string> files; // element -> file
    // The node boots alone while the rest of the router runs on (a reload
    // of the node, the node down and up), not in a system reload or the
    // router's start.
    bool alone = false;
};

// The node's software, one call at a time.
class NodeOps
{
  public:
    virtual ~NodeOps() = default;
    virtual std::string active_ldpath() = 0;
    struct Plan {
        uint64_t rc = 0;
        std::string text;
        std::vector<std::string> installed;
        std::string new_ldpath;
        std::vector<ImpactedProc> impacted;
        bool restart_manager = false;
        bool restart_agent = false;
    };
    // Installs (activation) or computes the removal (deactivation) of the
    // change's packages against the current load path; nothing is switched.
    virtual Plan plan(const ChangeRecord &change, const std::string &current, const AgentState &state) = 0;
    virtual uint64_t write_ldpath(const std::string &ldpath) = 0;
    virtual uint64_t update_view(const std::string &from, const std::string &to) = 0;
    virtual uint64_t restart_procs(const std::vector<ImpactedProc> &procs) = 0;
    // Erases the RPMs (NAME-VERSION-RELEASE[.ARCH]) from the database.
    virtual uint64_t erase(const std::vector<std::string> &rpms) = 0;
    // Erases every package that is in none of the load paths.
    virtual uint64_t erase_unused(const std::vector<std::string> &keep_ldpaths) = 0;
    // Free KB of /install; nullopt when it cannot be read.
    virtual std::optional<uint64_t> free_install_kb() = 0;
    // 0, or the code and text of a short /var/log or /tmp.
    virtual uint64_t check_scratch_space(std::string *text) = 0;
    // Restart types (as a mask) the node accepts for removing the packages.
    virtual uint64_t restart_mask(const std::vector<std::string> &names, uint32_t *mask, std::string *text) = 0;
    // Self test of the master against the local profile (both encoded);
    // with `report` the verification report is written and returned too.
    virtual uint64_t self_test(const std::string &master, const std::string &local, std::string *report,
                               bool *anomaly) = 0;
    virtual void clean_prepare_store() = 0;
    // A file that arrived in the cache (storage location 1) is kept in the
    // prepare store, where cache clean-ups do not reach it; its MD5, or
    // nullopt and why not.
    virtual std::optional<std::string> keep_prepared(const std::string &name, std::string *why) = 0;
    // Removes a file that arrived in the cache.
    virtual void drop_cached(const std::string &name) = 0;
    virtual void mdata_cleanup() = 0;
    // Makes `target` the running set at boot: packages installed or erased to
    // match, the load-path file written and the whole view laid again.
    virtual uint64_t apply_set(const std::string &target, const std::string &current)
    {
        uint64_t rc = write_ldpath(target);
        return rc != 0 ? rc : update_view(current, target);
    }
    // Makes the SDR's software the node's running set: each RPM of `rpms`
    // that the load path lacks comes from the node's repository, else from
    // `files`; what the set lacks leaves it; then as apply_set. 0, or an
    // error with *why, the node's set unchanged.
    virtual uint64_t boot_software(const SdrSoftware &, std::string *why)
    {
        *why = "not supported";
        return kRcFailed;
    }
    // The elements of `ldpath` that the node's package database lacks, and
    // the node's own packages it holds beyond them and the load path `keep`
    // (the boot set).
    struct DbDiff {
        std::vector<std::string> lacks, beyond;
        bool empty() const { return lacks.empty() && beyond.empty(); }
    };
    virtual DbDiff rpmdb_diff(const std::string & /*ldpath*/, const std::string & /*keep*/) { return {}; }
    // Lays `ldpath` in the node's package database: what it lacks is
    // installed from the node's repository, else from `files` (element ->
    // file), and the node's own packages beyond it and `keep` are erased. 0,
    // or an error with *why.
    virtual uint64_t lay_rpmdb(const std::string & /*ldpath*/, const std::string & /*keep*/,
                               const std::map<std::string, std::string> & /*files*/, std::string * /*why*/)
    {
        return 0;
    }
    // The files of the node's own packages of `ldpath` that are not as
    // their package laid them (gone, or of another size or content): per
    // package (its load-path element), rpm's verify lines naming them.
    virtual std::map<std::string, std::vector<std::string>> wrong_files(const std::string & /*ldpath*/) { return {}; }
    // Lays every file of the installed packages `elements` again, from the
    // node's repository, else from `files` (element -> file). 0, or an
    // error with *why.
    virtual uint64_t relay_packages(const std::vector<std::string> & /*elements*/,
                                    const std::map<std::string, std::string> & /*files*/, std::string * /*why*/)
    {
        return 0;
    }
    // The node's first boot (no load path yet): lays the load path and view
    // of every installed package and returns the load path ("" on failure).
    virtual std::string first_ldpath() { return {}; }
    // Removes repository files of packages in none of the load paths.
    virtual void drop_repo(const std::vector<std::string> &) {}
    // The node's processes: those the view asks for are started (processes
    // an earlier agent left running are kept), all are stopped when the node
    // goes down, and each runs with a pid the status shows.
    virtual void start_procs() {}
    virtual void stop_procs() {}
    // Starts again what ended since (unless the node is going down).
    virtual void respawn_procs() {}
    // Has `fn` called for every process started (a pidfd it may duplicate).
    virtual void watch_procs(std::function<void(int pid, int pidfd)>) {}
    virtual std::vector<std::pair<std::string, int>> proc_pids() { return {}; }
    // Names of the programs the view's process lists ask for.
    virtual std::vector<std::string> wanted_procs() { return {}; }
};

// What the agent asks of the process around it.
struct AgentHooks {
    std::function<void(const std::string &)> log;
    // Sends an encoded message to the lead; `msg_id` is the id it carries.
    std::function<void(const std::string &bytes, uint32_t msg_id)> send;
    // Ends the process at once (SIGKILL in the daemon; a test throws).
    std::function<void()> crash;
    // Exits with the supervisor's "restart me" status.
    std::function<void()> restart_me;
    // Reloads the node (the grace time is the caller's).
    std::function<void(const std::string &how)> reload;
    // Sends GET_SYSTEM_STATUS later (after RPM_MDATA_CLEANUP).
    std::function<void()> schedule_status_request;
    // The SDR's software, asked of the platform when the node boots (unset
    // on a start of the agent alone); nothing, with *why, when it cannot be
    // had.
    std::function<std::optional<SdrSoftware>(std::string *why)> sdr_software;
    // This start of the agent is its node's boot (the launcher started it
    // with the node), not a start of the agent alone (a crash, a restart).
    bool node_boot = false;
    // Draws 0..99 for the percentage faults.
    std::function<uint32_t()> draw_pct;
    // Holds the reply back for `secs` of the clock, with progress every
    // `progress_secs` (0: the usual pace).
    std::function<void(uint32_t secs, uint32_t progress_secs)> delay;
};

// What show answers are built from while the worker may be busy.
struct Snapshot {
    Profile active;
    Profile committed;
};

class Agent
{
  public:
    Agent(NodeIdentity id, BaseImage base, NodeOps &ops, AgentHooks hooks);

    // Loads the saved state and finishes what a crash interrupted. 0 or an
    // errno value (the reason is logged).
    int start();

    // One message from the lead (the whole payload of a control message).
    void handle(const void *data, size_t size);
    // A file pushed by the lead is in the cache (storage location 1, name
    // relative to it).
    void file_received(const std::string &name);
    // A show request answered from the snapshot, on another thread than the
    // one running handle(): only the fault rules are shared, under their
    // lock. True when a fault's count changed and the state must be saved
    // (by the thread running handle()).
    bool show(const void *data, size_t size, const Snapshot &snap);
    Snapshot snapshot();
    // Saves the state (after show() asked for it).
    void save();
    // Seconds the node's boot is held back by a slow-boot fault.
    uint32_t boot_delay_secs();
    // A node reload asked from outside: "committed" boots the committed set.
    void request_reload(const std::string &kind);
    // The transport's answer for a message sent (`bytes`): status 0 when
    // the lead acknowledged it. A cached reply the lead never acknowledged
    // is sent again on the next lead change.
    void reply_status(uint32_t msg_id, const std::string &bytes, uint64_t status);
    // The lead changed: ask for the system status and send again the cached
    // replies of the current operation.
    void lead_changed(uint32_t lead_ip, uint32_t pid, bool failover);
    // GET_SYSTEM_STATUS, fields 1 and 2 only.
    void send_status_request();

    // Fault rules from the control channel. 0 or EINVAL (error filled).
    int add_fault(const std::string &text, std::string *error);
    void clear_faults();
    std::vector<std::string> list_faults() const;

    const AgentState &state() const { return state_; }
    Profile active_profile();
    Profile committed_profile();
    std::string status_text();

  private:
    struct Outcome {
        Reply reply;
        bool send = true;
    };
    // The message table (agent_dispatch.cpp): the row of an id, or nullptr.
    struct MsgEntry;
    static const MsgEntry *msg_entry(uint32_t id);
    friend MsgRule msg_rule(uint32_t id);

    Reply base_reply(uint32_t msg_id, uint32_t op_id) const;
    void log(const std::string &text) const;
    // `boots`: the node boots (not the agent's start alone).
    void boot_sets(bool boots);
    // `files` gets the SDR's package files when the platform gave them.
    // The sets of a change the node had ended before it went down (empty
    // when none).
    struct EndedChange {
        std::string from, to;
    };
    // `ended`: the node's last ended change.
    void boot_sdr_software(std::map<std::string, std::string> *files, const EndedChange &ended);
    void boot_rpmdb(const std::map<std::string, std::string> &files);
    void boot_files(const std::map<std::string, std::string> &files);
    // The changes a boot found switched and not ended (op id, new load
    // path): one whose set the node does not run after the boot was undone.
    void note_undone(const std::vector<std::pair<uint32_t, std::string>> &switched);
    void read_fault_file();
    bool fire(const char *kind, const Request &req, std::vector<FaultRule> *out = nullptr);
    void deliver(const Request &req, Reply reply, bool cache);
    // The sub-operation a reply of this request is cached under: the
    // request's own index, or for the end of a change (whose message names
    // none) the last sub-operation of the operation begun here.
    uint32_t reply_seq(const Request &req) const;
    void send_bytes(const std::string &bytes, uint32_t msg_id);
    // The SDR profile a self test or verify checks against: the request's,
    // kept as the latest, or the latest known.
    std::string master_profile(const Request &req);
    std::string self_test_cause(uint64_t rc, const std::string &master);

    Outcome do_show(const Request &req);
    Outcome show_reply(const Request &req, Profile p);
    Outcome do_clean_cache(const Request &req, bool abort);
    Outcome do_begin(const Request &req);
    Outcome do_go(const Request &req);
    Outcome do_end(const Request &req);
    Outcome do_abort(const Request &req);
    Outcome do_deact_prechk(const Request &req);
    Outcome do_disk(const Request &req);
    Outcome do_self_test(const Request &req);
    Outcome do_verify(const Request &req);
    Outcome do_knock_sp(const Request &req);
    Outcome do_partition_info(const Request &req);
    Outcome do_clean_prepared(const Request &req);
    Outcome do_local_abort(const Request &req);
    void do_system_status(const Request &req);
    void do_verify_abort(const Request &req);
    void do_mdata_cleanup(const Request &req);
    void do_act_reload(const Request &req);
    void do_mfl(const Request &req);

    // The refusal of a change's message of the operation whose change the
    // node's boot undid; nothing for any other.
    std::optional<Outcome> refused_as_undone(const Request &req);
    uint64_t begin_change(ChangeRecord &c, std::string *text);
    // `hold_back`: the impacted programs are not restarted (a fault).
    uint64_t switch_change(ChangeRecord &c, bool hold_back = false);
    uint64_t rollback_change(ChangeRecord &c);
    void finish_change(ChangeRecord &c);
    void settle_orphans(uint32_t keep_op);
    Profile profile_of(const std::string &ldpath);

    NodeIdentity id_;
    BaseImage base_;
    NodeOps &ops_;
    AgentHooks hooks_;
    AgentState state_;
    // Guards state_.faults, which show() fires on its own thread.
    mutable std::mutex faults_mu_;
    bool verify_here_ = false;
    bool restart_after_end_ = false;
    // The pids that the programs a switch restarts had before it, for the
    // self test after the operation (op id, pids; not saved: an agent that
    // restarts meanwhile only checks that they run).
    uint32_t switched_op_ = 0;
    std::set<int> pids_before_switch_;
    // Cached replies whose sending failed, by (op, msg id, sequence).
    std::vector<CachedReply> unsent_;
};

// The elements of a load path, as the load-path library splits it.
std::vector<std::string> split_ldpath(const std::string &ldpath);

// The load-path elements a profile describes: its image's and its entries'
// RPMs.
std::set<std::string> elements_of(const Profile &p);

} // namespace swagent
