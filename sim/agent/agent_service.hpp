// The node agent as a running service on an event loop: install messages
// from the transport, show answers built at once from a snapshot, every other
// message a job of one serial worker (rpm, load path, view, checks never run
// side by side), replies and progress sent back through the transport, the
// system-status requests and their retries, node reloads after a grace time,
// the control socket, and the "restart me" exit.
#pragma once

#include "agent.hpp"
#include "agent_conf.hpp"
#include "control.hpp"

#include "reactor.h"
#include "swd/loop.hpp"
#include "wirec_inst_sync.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace swagent
{

// How the agent reaches the lead.
class Transport
{
  public:
    using MessageFn = std::function<void(const void *data, size_t size)>;
    using LeadFn = std::function<void(uint32_t lead_ip, uint32_t pid, bool failover)>;
    using StatusFn = std::function<void(uint64_t status)>;
    // A file of a storage location ended: 0 when it is in place, else why not.
    using FileFn = std::function<void(uint64_t status, const std::string &name, uint32_t storage_loc)>;
    using LogFn = std::function<void(const std::string &)>;
    virtual ~Transport() = default;
    // Starts receiving; both callbacks run on `loop`. 0 or an errno value.
    virtual int start(reactor_t *loop, MessageFn message, LeadFn lead) = 0;
    // Starts the file side after start(): the storage locations and, on a
    // route processor, the install database's synchronisation. `file` runs
    // on `loop`. 0 or an errno value; a transport without files does nothing.
    virtual int start_files(reactor_t *, FileFn, LogFn) { return 0; }
    // Brings the install database in line with the lead's master file list
    // (on the loop; route processors).
    virtual void sync_mfl(const wirec_inst_sync_mfl &) {}
    // Sends one message to the lead (on the loop); `done` runs on the loop
    // with 0 once the lead acknowledged it, else the status of giving up.
    virtual void send(const std::string &bytes, StatusFn done) = 0;
    // An operation's log that holds its end here and that the lead's
    // differing copy did not replace (route processors): `fn` runs on the
    // loop with its id and text and says whether it handed it on.
    using EndedLogFn = std::function<bool(uint32_t op_id, const std::string &text)>;
    virtual void on_ended_log(EndedLogFn) {}
};

// One job at a time, in order, on a thread of its own.
class SerialWorker
{
  public:
    SerialWorker() = default;
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;
    ~SerialWorker() { stop(); }
    int start();
    void push(std::function<void()> job);
    // Ends after the job under way; jobs still queued are dropped. Waits
    // for the thread's end.
    void stop();
    // Waits `clock_ns` of the clock, or until stop() or a release;
    // true when stopped.
    bool pause(uint64_t clock_ns);
    // From begin_release() until its end_release(), a pause under way or
    // begun meanwhile ends at once: a job queued behind a pausing one
    // (clearing the faults) need not wait for the pause.
    void begin_release();
    void end_release();

  private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    uint32_t releases_ = 0;
    // Joined on stop, so that the thread has ended completely (its
    // thread-local state released) once stop() returns.
    std::thread thread_;
};

class AgentService
{
  public:
    // `crash` ends the process at once (a test may throw nothing and just
    // record it).
    AgentService(reactor_t *loop, AgentConfig conf, NodeOps &ops, Transport &transport, std::function<void()> crash,
                 std::function<void(const std::string &)> log = {});
    ~AgentService();
    AgentService(const AgentService &) = delete;
    AgentService &operator=(const AgentService &) = delete;

    // On the loop's thread: starts the worker, which loads the state and
    // boots the node; then the control socket, and the transport after a
    // slow-boot delay. 0 or an errno value.
    int start();
    // The exit status the service asked for (ZORV_EXIT_RESTART_ME), set
    // before it made the loop leave its block.
    std::optional<int> exit_status() const { return exit_status_; }
    const std::string &control_path() const { return control_path_; }
    // Has the timers compare their leaves with the clock now (on the loop,
    // after a test moved a manual clock).
    void recheck_timers() { timers_.recheck(); }
    // The agent is asked to end (SIGTERM): the node's processes end with it.
    // On the loop; the loop leaves its block afterwards.
    void shut_down();

  private:
    void log(const std::string &text) const;
    void on_message(const void *data, size_t size);
    void on_lead(uint32_t ip, uint32_t pid, bool failover);
    void on_file(uint64_t status, const std::string &name, uint32_t loc);
    void on_control(const std::string &line, std::function<void(const std::string &)> respond);
    void send_now(const std::string &bytes, uint32_t msg_id);
    void arm_status_retries();
    void job_started(uint32_t op, const std::string &action);
    void job_ended();
    void progress_tick();
    void send_progress(uint32_t state, uint32_t percent);
    void start_transport();
    void watch_proc(int pid, int pidfd);
    AgentHooks hooks();

    reactor_t *loop_;
    AgentConfig conf_;
    NodeOps &ops_;
    Transport &transport_;
    std::function<void()> crash_;
    std::function<void(const std::string &)> log_fn_;
    std::unique_ptr<Agent> agent_;
    SerialWorker worker_;
    swd::TimerTree timers_;
    swd::TimerLeaf status_leaf_, cleanup_leaf_, reload_leaf_, progress_leaf_, boot_leaf_, respawn_leaf_;
    // The node's processes by pid: each watched until it ends.
    struct ProcWatch {
        swd::UniqueFd pidfd;
        swd::FdWatch watch;
    };
    std::map<uint64_t, std::unique_ptr<ProcWatch>> proc_watches_;
    uint64_t proc_watch_seq_ = 0;
    simcommon::ControlServer control_;
    std::string control_path_;
    std::optional<int> exit_status_;
    std::minstd_rand rng_;
    std::mutex rng_mu_;
    // Work posted to the loop runs only while this lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // On the loop.
    Snapshot snap_;
    bool snap_ready_ = false;
    // System statuses queued to the worker and not yet in the snapshot: a
    // show meanwhile waits its turn behind them, so that it never answers
    // the sets they change from before them (loop thread only).
    uint32_t statuses_queued_ = 0;
    uint32_t status_retries_ = 0;
    uint32_t lead_ip_ = 0, lead_pid_ = 0;
    // The job of an operation under way, for progress messages.
    struct Progress {
        bool running = false;
        uint32_t op = 0;
        std::string action;
        uint32_t ticks = 0;
        uint32_t sent = 0;
        uint32_t last_pct = 0; // the last percentage sent
        uint32_t interval_secs = 1;
        uint32_t expected_secs = 0; // known length (delay fault), 0: unknown
    } progress_;
};

} // namespace swagent
