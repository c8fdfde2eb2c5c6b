// The simulated administration plane: one loop, the plane's channel (the
// server framework of libtolv_instmgr_client), its state, the request
// journal, faults and the control socket.
#pragma once

#include "control.hpp"
#include "json.hpp"
#include "sim_config.hpp"
#include "sim_pool.hpp"
#include "sim_records.hpp"
#include "sim_state.hpp"
#include "swd/loop.hpp"
#include "tolv_instmgr.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tolvsim
{

class Plane;

// The service-pack name rule: letters and digits, "-sp", digits, "-", more.
bool is_sp_name(const std::string &name);

// One request being answered.
struct Call {
    uint32_t conn = 0, kind = 0, request_id = 0;
    uint32_t peer_pid = 0;
    int32_t claimed_pid = -1;
    const void *req = nullptr;
    const wirec::msg_desc *req_desc = nullptr, *rep_desc = nullptr;
    const SdrConf *sdr = nullptr; // from the SDR header, when it names one
    std::string rp_root;          // the requesting route processor's root
    Arena arena;
    void *reply = nullptr; // zeroed reply record (nullptr: the kind has none)
    bool answer = true;    // false: no reply (the behaviour decided so)
    bool changed = false;  // the state changed: save it
    bool run_on = false;   // the kind's duration is the plane's own work, not a late reply
    Json fault;            // the fault applied, if any
    // File work the behaviour left for the worker pool: the jobs, then
    // `then` on the loop to finish the reply once all have ended. The jobs
    // touch only what they captured; `then` reads the request and the state.
    std::vector<FilePool::Job> jobs;
    std::function<void(Plane &, Call &)> then;

    template <class T> const T &rq() const { return *static_cast<const T *>(req); }
    template <class T> T &rp() { return *static_cast<T *>(reply); }
};

struct Fault {
    uint32_t kind = 0; // 0: any kind
    std::string action;
    int64_t count = 1; // 0: until cleared
    Json match;        // {field: value} on the request
    uint64_t delay_ms = 0;
    Json args; // the whole command
};

class Plane
{
  public:
    Plane(SimConfig conf, reactor_t *loop);
    ~Plane();
    Plane(const Plane &) = delete;
    Plane &operator=(const Plane &) = delete;

    // Loads the state (seeding it the first time), binds the channel and the
    // control socket. "" or what failed.
    std::string start();
    // The answer to one control command.
    void control(const Json &cmd, std::function<void(Json)> answer);

    const State &state() const { return st_; }
    const SimConfig &config() const { return conf_; }

    // Behaviours (sim_kinds*.cpp), by kind.
    void behave(Call &c);

  private:
    friend struct KindsBase;
    friend struct Kinds;
    friend struct RepoKinds;
    friend struct FileKinds;
    friend struct ExecKinds;
    friend struct ViewKinds;
    friend struct ActionKinds;
    friend struct UpgradeKinds;

    std::string bind();
    void unbind();
    void load_state();
    void save_state();
    void seed_profiles();
    static void on_request(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *req,
                           void *user);
    void handle(const tolv_instmgr_request_info_t &info, const void *req);
    // The end of a request: faults acting on the reply, the replay store,
    // the reply.
    void complete(Call &c, Json &entry, uint64_t delay, const Fault *applied, const std::string &key);
    // Runs file work on the pool and then `then` on the loop; requests and
    // staged deposits wait meanwhile, so that replies keep arrival order.
    void run_serial(std::vector<FilePool::Job> jobs, std::function<void()> then, std::function<void()> cancel);
    bool blocked() const { return paused_ || working_; }
    // Runs what waited, in order, until something blocks again.
    void drain();
    void hold(const tolv_instmgr_request_info_t &info, const void *req);
    bool check_header(Call &c);
    Fault *match_fault(const Call &c);
    void send_after(uint64_t delay_ms, uint32_t conn, std::string bytes);
    void finish(Call &c, Json &entry, uint64_t delay_ms);
    void journal_add(Json entry);
    // An unasked message (progress, syslog line, operation update) with the
    // members `fields` names, in turn with the replies on connection `conn`;
    // `request_id` names the pending request whose context it carries (0:
    // none). "" or what was wrong with the fields.
    std::string send_unasked(uint32_t conn, uint32_t function, uint32_t request_id, const Json &fields);
    // The highest operation id of the request's SDR, raised by the request.
    void note_op_id(Call &c, const Json &fields);
    // A long kind's operation update and progress text, before its reply.
    void announce_step(const Call &c, const Json &fields);
    void wake_waiters();
    std::string replay_key(const Call &c) const;
    void replay_store(const std::string &key, std::string reply_hex);
    // Deposit of the files validated in a staging directory: the header
    // reads and copies as jobs, then `apply` on the loop indexes what was
    // copied and says "" or what failed. `error` when there is nothing to do.
    struct DepositWork {
        std::string error;
        std::vector<FilePool::Job> jobs;
        std::function<std::string()> apply;
    };
    DepositWork deposit(const std::string &staging_dir, uint32_t op_id);
    // Ends the file work under way and what waits for it (answered
    // "restarted"); the pause ends too.
    void end_work();
    // The staging directory of one of the SDR's route processors that `dir`
    // names (same file after resolving links), as validate keys it; "" when
    // none.
    std::string sdr_staging_dir(const SdrConf &sdr, const std::string &dir) const;

    // Control commands.
    Json cmd_dump() const;
    Json cmd_journal(const Json &cmd) const;
    void cmd_wait(const Json &cmd, std::function<void(Json)> answer);
    Json cmd_seed(const Json &cmd);
    Json cmd_seed_sp(const Json &cmd);
    // Copies a package file into its plane's repository and indexes it. ""
    // or what failed.
    std::string seed_package(const std::string &path, std::string *name, uint32_t *plane);
    Json cmd_fault(const Json &cmd);
    void cmd_restart(const Json &cmd, std::function<void(Json)> answer);
    Json cmd_send(const Json &cmd);
    Json cmd_sdr_software(const Json &cmd) const;
    Json cmd_system_reload(const Json &cmd);

    SimConfig conf_;
    reactor_t *loop_;
    tolv_instmgr_server_t *server_ = nullptr;
    uint64_t server_gen_ = 0; // counts the listeners bound
    simcommon::ControlServer control_;
    swd::TimerTree timers_;
    std::list<swd::TimerLeaf> pending_timers_;
    State st_;
    // The system reloads recorded before this process started: the launcher
    // of the router that started it acts on the later ones only.
    int64_t reloads_before_start_ = 0;
    std::string state_path_;
    std::deque<Json> journal_;
    uint64_t journal_seq_ = 0;
    std::list<Fault> faults_;
    bool paused_ = false;
    bool working_ = false; // file work of a request or deposit under way
    std::function<void()> cancel_work_;
    FilePool pool_;
    // Requests (and staged deposits) waiting behind a pause or file work.
    struct Queued {
        bool request = false; // held request (paused) vs. control work
        std::function<void()> run, cancel;
    };
    std::deque<Queued> queued_;
    struct Waiter {
        uint32_t kind;
        uint64_t since;
        std::function<void(Json)> answer;
        std::unique_ptr<swd::TimerLeaf> timer;
    };
    std::list<Waiter> waiters_;
    uint32_t latest_conn_ = 0;
    // The latest request of a long kind ("latest-op" of the send command).
    struct {
        uint32_t conn = 0, request_id = 0;
    } latest_op_;
};

} // namespace tolvsim
