/*
 * Joins an Agent to the event loop, the transport, the node's processes and a control socket.
 * Incoming messages, files and control requests become jobs that one worker thread runs in order;
 * their results are posted back to the loop, where the timers, the progress state and the cached
 * snapshot are handled. Shows are the exception: they are answered on the loop from that snapshot,
 * so a long job does not hold them up. start() sets up the timers before the worker, and the
 * transport opens only after the agent's own start has run as the first job.
 */
#include "agent_service.hpp"

#include "swd/format.hpp"
#include "tstamp.h"
#include "zorv_os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace swagent
{

namespace
{

constexpr uint64_t kSec = 1000000000ULL;
constexpr uint64_t kStatusRetryNs = 60 * kSec;
constexpr uint32_t kStatusRetries = 5;
constexpr uint64_t kStatusAfterCleanupNs = 2 * kSec;
// A job that ends sooner reports no progress, unless the delay hook has restarted the timer with a
// shorter interval.
constexpr uint64_t kProgressAfterNs = 2 * kSec;
constexpr uint64_t kRespawnNs = 1 * kSec;
constexpr uint64_t kPlaneAskNs = 30 * kSec;
constexpr uint32_t kProgressRunning = 2;
constexpr uint32_t kProgressDone = 3;

// What a job does, as the progress messages name it.
std::string action_of(const Request &req)
{
    switch (req.id()) {
    case INSTMSG_MSG_SWC_BEGIN:
    case INSTMSG_MSG_V2_PARTITION_INFO: {
        // A missing field counts as activation; only an explicit zero gives "Deactivating".
        bool activate = !req.has(4) || !WIREC_HAS(&req.msg().swc_begin, 1) || req.msg().swc_begin.activate != 0;
        return (activate ? "Installing " : "Deactivating ") + simcommon::join_words(req.pkg_names());
    }
    case INSTMSG_MSG_SWC_GO:
        return "Restarting processes";
    case INSTMSG_MSG_SELF_TEST_START:
        return "Running self test";
    case INSTMSG_MSG_VERIFY_START:
        return "Verifying";
    case INSTMSG_MSG_SWC_ABORT:
        return "Rolling back";
    default:
        return swd::format("Processing message %u", req.id());
    }
}

// Asks the administration plane for the software of the node's SDR.
std::optional<SdrSoftware> sdr_software_of(const std::string &plane, const std::string &node, std::string *why)
{
    simcommon::Json cmd;
    cmd["cmd"] = "sdr-software";
    cmd["node"] = node;
    std::optional<simcommon::Json> a = simcommon::control_call(plane, cmd, why, kPlaneAskNs);
    if (!a)
        return std::nullopt;
    // The plane answered but refused: its own error text becomes the reason.
    if (!(*a)["ok"].as_bool()) {
        *why = (*a)["error"].as_string();
        return std::nullopt;
    }
    SdrSoftware s;
    s.rpms = simcommon::strings_of((*a)["rpms"]);
    // The file map is optional in the answer; without it only the RPM list is filled.
    if ((*a)["files"].is_object())
        for (const auto &[element, file] : (*a)["files"].as_object())
            s.files[element] = file.as_string();
    return s;
}

} // namespace

// ---- serial worker ------------------------------------------------------

int SerialWorker::start()
{
    // A second start would assign over a running thread, which ends the process, so it is refused
    // with EBUSY.
    if (thread_.joinable())
        return EBUSY;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        return e.code().value();
    }
    return 0;
}

// The job is taken under the lock but runs without it, so a job may itself push more work.
// Stopping is tested before the queue, so waiting jobs are not run once a stop is asked for.
void SerialWorker::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

// Work pushed after stop() is dropped silently, so nobody may wait for a job's result without
// allowing for that.
void SerialWorker::push(std::function<void()> job)
{
    {
        std::lock_guard lk(mu_);
        if (stopping_)
            return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

// Jobs not yet begun are discarded, while the one under way is waited for; a pause inside it is
// woken by the flag. A repeated call finds no joinable thread and returns.
void SerialWorker::stop()
{
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // a job ends its own worker: it ends after the job
    else
        thread_.join();
}

// Holds the calling job for the given time. Stopping or a pending release cuts it short, while a
// push wakes the shared condition variable without ending the wait. True requires that the worker
// is stopping; a plain timeout or a release gives false.
bool SerialWorker::pause(uint64_t clock_ns)
{
    std::unique_lock lk(mu_);
    return swd::clock_wait_for(lk, cv_, clock_ns, [this] { return stopping_ || releases_ > 0; }) && stopping_;
}

// A counter and not a flag, because releases can overlap: with two pending, the first end_release
// leaves 1, and pauses are still cut short until the second.
void SerialWorker::begin_release()
{
    {
        std::lock_guard lk(mu_);
        ++releases_;
    }
    cv_.notify_all();
}

// Lowering the count cannot make a waiter's condition true, so nothing is notified.
void SerialWorker::end_release()
{
    std::lock_guard lk(mu_);
    --releases_;
}

// ---- service --------------------------------------------------------------

namespace
{
// Work posted to the loop runs only while the service lives.
template <typename Fn> void on_loop(reactor_t *loop, const std::shared_ptr<bool> &alive, Fn fn)
{
    // The weak pointer keeps queued work from prolonging the service's life; once the destructor
    // has reset alive_, the work does nothing. The test and fn are not under a lock, so this
    // relies on the service being destroyed on the loop's thread.
    swd::post(loop, [weak = std::weak_ptr<bool>(alive), fn = std::move(fn)]() mutable {
        if (!weak.expired())
            fn();
    });
}
} // namespace

// The hooks capture `this`, so the service must stay at one address. Nothing runs until start().
// Seeding with the process id gives agents in separate processes different draws.
AgentService::AgentService(reactor_t *loop, AgentConfig conf, NodeOps &ops, Transport &transport,
                           std::function<void()> crash, std::function<void(const std::string &)> log)
    : loop_(loop), conf_(std::move(conf)), ops_(ops), transport_(transport), crash_(std::move(crash)),
      log_fn_(std::move(log)), rng_(static_cast<unsigned>(::getpid()))
{
    agent_ = std::make_unique<Agent>(conf_.id, conf_.base, ops, hooks());
}

// The worker ends first because its jobs use the agent and the other members. Then the process
// callback, which holds `this`, is replaced, and last the work still queued on the loop is
// disarmed.
AgentService::~AgentService()
{
    worker_.stop();
    ops_.watch_procs({});
    alive_.reset();
}

// Called from the loop and from worker jobs alike, so log_fn_ has to cope with both threads.
void AgentService::log(const std::string &text) const
{
    if (log_fn_)
        log_fn_(text);
    else
        std::fprintf(stderr, "swagentd %s: %s\n", conf_.node_name.c_str(), text.c_str());
}

// The agent may call these from the worker, so hooks that touch timers or the transport post to
// the loop and return at once. Logging and crashing act on the calling thread, and delay blocks
// it.
AgentHooks AgentService::hooks()
{
    AgentHooks h;
    h.log = [this](const std::string &t) { log(t); };
    h.send = [this](const std::string &bytes, uint32_t msg_id) {
        on_loop(loop_, alive_, [this, bytes, msg_id] { send_now(bytes, msg_id); });
    };
    h.crash = [this] { crash_(); };
    h.restart_me = [this] {
        on_loop(loop_, alive_, [this] {
            log("leaving to be started again");
            // Set before the loop is told to leave, so that whoever reads the status after the
            // loop finds it.
            exit_status_ = ZORV_EXIT_RESTART_ME;
            reactor_exit_from_block(loop_);
        });
    };
    h.reload = [this](const std::string &how) {
        on_loop(loop_, alive_, [this, how] {
            log(swd::format("node reload (%s) in %u s", how.c_str(), conf_.grace_secs));
            reload_leaf_.start(conf_.grace_secs * kSec);
        });
    };
    h.schedule_status_request = [this] {
        on_loop(loop_, alive_, [this] { cleanup_leaf_.start(kStatusAfterCleanupNs); });
    };
    h.node_boot = conf_.node_boot;
    // Offered only when the node itself is booting and a plane is configured; otherwise the hook
    // stays empty. It captures copies and not `this`, as the call can block for up to kPlaneAskNs.
    if (conf_.node_boot && !conf_.plane_control.empty())
        h.sdr_software = [path = conf_.plane_control, node = conf_.node_name,
                          alone = conf_.node_alone](std::string *why) {
            std::optional<SdrSoftware> s = sdr_software_of(path, node, why);
            if (s)
                s->alone = alone;
            return s;
        };
    h.draw_pct = [this] {
        // The agent is entered from the loop for shows and from the worker for the rest, so the
        // generator is locked.
        std::lock_guard lk(rng_mu_);
        return static_cast<uint32_t>(rng_() % 100);
    };
    h.delay = [this](uint32_t secs, uint32_t progress_secs) {
        on_loop(loop_, alive_, [this, secs, progress_secs] {
            // Messages that are not tracked as jobs have no progress to adjust, but they are still
            // held by the pause below.
            if (!progress_.running)
                return;
            progress_.expected_secs = secs;
            // A zero interval would make the timer fire without a gap and is raised to one second.
            progress_.interval_secs = progress_secs ? progress_secs : 1;
            progress_.ticks = 0;
            progress_leaf_.start(progress_.interval_secs * kSec);
        });
        // This occupies the worker, so later jobs wait until the time is over or a fault clear
        // releases it.
        worker_.pause(secs * kSec);
    };
    return h;
}

// The timers get their callbacks before the worker starts, because jobs post work that arms them.
// Returns 0 or an error number.
int AgentService::start()
{
    if (int err = timers_.attach(loop_); err != 0)
        return err;
    // Each firing uses up one retry and arms the next only while some are left: five retries ask
    // at 60, 120, 180, 240 and 300 seconds after arming.
    status_leaf_ = swd::TimerLeaf(timers_, [this] {
        if (status_retries_ == 0)
            return;
        --status_retries_;
        log("no system status yet, asking again");
        agent_->send_status_request();
        if (status_retries_ > 0)
            status_leaf_.start(kStatusRetryNs);
    });
    cleanup_leaf_ = swd::TimerLeaf(timers_, [this] {
        agent_->send_status_request();
        arm_status_retries();
    });
    reload_leaf_ = swd::TimerLeaf(timers_, [this] {
        // The node goes down: its processes end before the supervisor
        // restarts it.
        worker_.push([this] {
            ops_.stop_procs();
            on_loop(loop_, alive_, [this] {
                if (zorv_reboot(0) != 0)
                    log(swd::format("cannot ask for the node reload: %s", std::strerror(errno)));
            });
        });
    });
    // Starting the processes goes through the worker, so it cannot overlap a job that is changing
    // them.
    respawn_leaf_ = swd::TimerLeaf(timers_, [this] { worker_.push([this] { ops_.respawn_procs(); }); });
    ops_.watch_procs([this](int pid, int pidfd) {
        // The watch gets a duplicate of its own, so it does not depend on how long the descriptor
        // passed in stays open.
        swd::UniqueFd own(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
        if (!own)
            return;
        // The shared holder keeps the closure copyable; release() then hands the descriptor to
        // watch_proc, which becomes its owner.
        on_loop(loop_, alive_,
                [this, pid, fd = std::make_shared<swd::UniqueFd>(std::move(own))] { watch_proc(pid, fd->release()); });
    });
    progress_leaf_ = swd::TimerLeaf(timers_, [this] { progress_tick(); });
    boot_leaf_ = swd::TimerLeaf(timers_, [this] { start_transport(); });
    if (int err = worker_.start(); err != 0)
        return err;
    control_path_ = control_socket_path(conf_.id.ip);
    // EIO stands in when errno is 0, so that this failure cannot be returned as success.
    if (control_path_.empty())
        return errno ? errno : EIO;
    if (int err = control_.open_text(loop_, control_path_,
                                     [this](const std::string &line, auto respond) { on_control(line, respond); });
        err != 0) {
        log(swd::format("cannot open the control socket %s: %s", control_path_.c_str(), std::strerror(err)));
        return err;
    }
    // Being first in the queue, this runs before any message or control request reaches the agent.
    // A failed start is only logged, and the service goes on.
    worker_.push([this] {
        if (agent_->start() != 0)
            log("starting from an empty state");
        uint32_t delay = agent_->boot_delay_secs();
        Snapshot snap = agent_->snapshot();
        on_loop(loop_, alive_, [this, delay, snap = std::move(snap)]() mutable {
            // Stored before the transport opens, so that the first show already has a snapshot to
            // be answered from.
            snap_ = std::move(snap);
            snap_ready_ = true;
            if (delay == 0) {
                start_transport();
            } else {
                log(swd::format("boot held back %u s", delay));
                boot_leaf_.start(delay * kSec);
            }
        });
    });
    return 0;
}

// Runs on the loop once the agent has started and any boot delay is over. Failures are only
// logged; without the transport, file reception is not tried.
void AgentService::start_transport()
{
    int err = transport_.start(
        loop_, [this](const void *data, size_t size) { on_message(data, size); },
        [this](uint32_t ip, uint32_t pid, bool failover) { on_lead(ip, pid, failover); });
    if (err != 0) {
        log(swd::format("cannot start the transport: %s", std::strerror(err)));
        return;
    }
    err = transport_.start_files(
        loop_, [this](uint64_t status, const std::string &name, uint32_t loc) { on_file(status, name, loc); },
        [this](const std::string &t) { log(t); });
    if (err != 0)
        log(swd::format("cannot start receiving files: %s", std::strerror(err)));
    // An operation's end that the lead missed (it took over before this
    // route processor's copy reached it) goes to the lead, which takes it
    // in place of a copy it closed without knowing that end.
    transport_.on_ended_log([this](uint32_t op_id, const std::string &text) {
        Reply r;
        r.node_id = conf_.id.node_id;
        r.msg_id = INSTMSG_MSG_ENDED_OP_LOG;
        r.op_id = op_id;
        r.op_log = text;
        log(swd::format("handing the lead the end of install operation %u", op_id));
        // The delivery result may arrive after the service is gone, so the callback tests the weak
        // pointer before it uses `this`.
        transport_.send(encode_reply(r), [this, op_id, alive = std::weak_ptr<bool>(alive_)](uint64_t status) {
            if (!alive.expired() && status != 0)
                log(swd::format("the end of install operation %u not delivered to the lead: 0x%lx", op_id,
                                (unsigned long)status));
        });
        return true;
    });
}

// A node process that ends is started again a second later.
void AgentService::watch_proc(int pid, int pidfd)
{
    auto w = std::make_unique<ProcWatch>();
    w->pidfd.reset(pidfd);
    // Keyed by a running number and not by pid, since the system may reuse a pid while an old
    // entry still waits to be erased.
    uint64_t key = ++proc_watch_seq_;
    int err = w->watch.watch(loop_, pidfd, REACTOR_EV_READ, [this, key](int, uint32_t) {
        auto it = proc_watches_.find(key);
        if (it == proc_watches_.end())
            return;
        // The descriptor of an ended process stays readable, so the watch must be dropped here or
        // it would fire again.
        it->second->watch.reset();
        // Released later: the watch is still running its callback.
        on_loop(loop_, alive_, [this, key] { proc_watches_.erase(key); });
        // Processes that end within the same second share one respawn, as a running timer is not
        // restarted.
        if (respawn_leaf_.remaining_ns() == 0)
            respawn_leaf_.start(kRespawnNs);
    });
    if (err != 0) {
        log(swd::format("cannot watch process %d: %s", pid, std::strerror(err)));
        return;
    }
    // Stored only once the watch stands; on the error path above, the local owner goes out of
    // scope with the descriptor.
    proc_watches_[key] = std::move(w);
}

void AgentService::shut_down()
{
    log("asked to end; stopping the node's processes");
    // With the worker gone, a queued respawn cannot bring back the processes that are stopped
    // next.
    worker_.stop();
    ops_.stop_procs();
    reactor_exit_from_block(loop_);
}

void AgentService::on_file(uint64_t status, const std::string &name, uint32_t loc)
{
    if (status != 0) {
        log(swd::format("file %s of location %u not received: 0x%lx", name.c_str(), loc, (unsigned long)status));
        return;
    }
    if (loc != 1)
        return; // the install database's files are the synchronisation's
    // Queued behind earlier messages, so a cleaning of the prepare store that came first has
    // already set the operation this file belongs to.
    worker_.push([this, name] { agent_->file_received(name); });
}

// Takes one message from the transport: a show may be answered here, anything else goes to the
// worker. A message that does not decode is still passed to the agent, but gets no progress or
// status bookkeeping.
void AgentService::on_message(const void *data, size_t size)
{
    auto req = std::make_shared<Request>();
    bool decoded = req->decode(data, size) == 0 && req->has(1);
    MsgRule rule = decoded ? msg_rule(req->id()) : MsgRule{};
    // A queued system status can change the committed set, so shows arriving behind it take the
    // worker's queue instead of being answered from the older snapshot.
    if (decoded && rule.kind == MsgKind::show && snap_ready_ && statuses_queued_ == 0) {
        // The agent asks for a save through its result; the save is queued so that it does not
        // overlap a job changing the state.
        if (agent_->show(data, size, snap_))
            worker_.push([this] { agent_->save(); });
        return;
    }
    if (decoded && (req->id() == INSTMSG_MSG_SYSTEM_STATUS || (rule.kind == MsgKind::job && req->op() != 0))) {
        status_retries_ = 0; // the daemon is talking: no more asking
        status_leaf_.stop();
    }
    // The master file list is pulled on the loop, where the synchronisation
    // of the install database runs; the lead node holds the master copy.
    if (decoded && req->id() == INSTMSG_MSG_MFL && req->has(6) && !(req->has(5) && req->msg().lead_ip == conf_.id.ip))
        transport_.sync_mfl(req->msg().mfl);
    // The job runs after this function has returned, so it needs its own copy of the buffer.
    std::string bytes(static_cast<const char *>(data), size);
    // Operation 0 is not tracked, so such a job sends no progress.
    bool tracked = decoded && rule.kind == MsgKind::job && req->op() != 0;
    bool status = decoded && req->id() == INSTMSG_MSG_SYSTEM_STATUS;
    statuses_queued_ += status ? 1 : 0;
    worker_.push([this, bytes = std::move(bytes), req, tracked, status] {
        if (tracked)
            on_loop(loop_, alive_, [this, op = req->op(), action = action_of(*req)] { job_started(op, action); });
        agent_->handle(bytes.data(), bytes.size());
        // Taken after every handled message, on the worker, so that later shows see what this one
        // changed.
        Snapshot snap = agent_->snapshot();
        on_loop(loop_, alive_, [this, tracked, status, snap = std::move(snap)]() mutable {
            snap_ = std::move(snap);
            // Lowered in the same loop step that installs the snapshot: a show cannot find the
            // count at zero while the old snapshot is still in place.
            statuses_queued_ -= status ? 1 : 0;
            if (tracked)
                job_ended();
        });
    });
}

// The address is kept on the loop for the status text, while the agent learns of the new lead in
// queue order. The retries are armed in case the new lead's daemon stays silent.
void AgentService::on_lead(uint32_t ip, uint32_t pid, bool failover)
{
    lead_ip_ = ip;
    lead_pid_ = pid;
    worker_.push([this, ip, pid, failover] { agent_->lead_changed(ip, pid, failover); });
    arm_status_retries();
}

// Starts the full series over, whatever was left of an earlier one; the first request goes out
// after the interval, not at once.
void AgentService::arm_status_retries()
{
    status_retries_ = kStatusRetries;
    status_leaf_.start(kStatusRetryNs);
}

// The bytes are kept until the outcome is known, because the agent is given them back with the
// status, on success as well as on failure.
void AgentService::send_now(const std::string &bytes, uint32_t msg_id)
{
    transport_.send(bytes, [this, bytes, msg_id, alive = std::weak_ptr<bool>(alive_)](uint64_t status) {
        if (alive.expired())
            return;
        if (status != 0)
            log(swd::format("message %u not delivered to the lead: 0x%lx", msg_id, (unsigned long)status));
        worker_.push([this, bytes, msg_id, status] { agent_->reply_status(msg_id, bytes, status); });
    });
}

// ---- progress -----------------------------------------------------------

void AgentService::job_started(uint32_t op, const std::string &action)
{
    // A fresh record also clears the last percentage and the sent counter, which would otherwise
    // hold back or falsely close this job's progress.
    progress_ = Progress{};
    progress_.running = true;
    progress_.op = op;
    progress_.action = action;
    progress_leaf_.start(kProgressAfterNs);
}

// The closing 100 is sent only if some progress went out before, so a short job stays silent.
void AgentService::job_ended()
{
    progress_leaf_.stop();
    if (progress_.running && progress_.sent > 0)
        send_progress(kProgressDone, 100);
    progress_.running = false;
}

void AgentService::progress_tick()
{
    if (!progress_.running)
        return;
    ++progress_.ticks;
    // With a known length of 20 seconds and a 5 second interval the ticks give 25, 50, 75 and 99;
    // without a length they give 10, 20 and so on up to 90. The caps leave 100 to job_ended.
    uint32_t pct =
        progress_.expected_secs
            ? std::min<uint32_t>(99, progress_.ticks * progress_.interval_secs * 100 / progress_.expected_secs)
            : std::min<uint32_t>(90, progress_.ticks * 10);
    // A job whose length became known late (its ticks start again) would
    // report a percentage already reported, or a lower one: the lead sees
    // progress only when it moves forward.
    if (pct > progress_.last_pct) {
        // If 30 was already reported when the length became known, the tick at 25 is withheld and
        // the one at 50 is sent.
        progress_.last_pct = pct;
        send_progress(kProgressRunning, pct);
    }
    progress_leaf_.start(progress_.interval_secs * kSec);
}

// Counting here is what lets job_ended know that the lead has seen this job.
void AgentService::send_progress(uint32_t state, uint32_t percent)
{
    Reply r;
    r.node_id = conf_.id.node_id;
    r.msg_id = INSTMSG_AGENT_PROGRESS;
    r.op_id = progress_.op;
    r.percent = percent;
    r.progress_state = state;
    r.current_action = progress_.action;
    ++progress_.sent;
    send_now(encode_reply(r), INSTMSG_AGENT_PROGRESS);
}

// ---- control socket -------------------------------------------------------

void AgentService::on_control(const std::string &line, std::function<void(const std::string &)> respond)
{
    // Jobs call this on the worker; the reply itself is posted, so the connection is used only on
    // the loop.
    auto answer = [this, respond](std::string text) {
        on_loop(loop_, alive_, [respond, text = std::move(text)] { respond(text); });
    };
    if (line == "status") {
        // Built here because the lead's address belongs to the loop; the agent's part is added
        // later on the worker.
        std::string lead =
            swd::format("lead %u.%u.%u.%u pid %u\nagent_pid %d\n", lead_ip_ >> 24, (lead_ip_ >> 16) & 0xff,
                        (lead_ip_ >> 8) & 0xff, lead_ip_ & 0xff, lead_pid_, static_cast<int>(::getpid()));
        worker_.push([this, answer, lead] { answer("ok\n" + lead + agent_->status_text()); });
    } else if (line.rfind("fault add ", 0) == 0) {
        // 10 is the length of "fault add ", so the rule text starts right behind the prefix.
        worker_.push([this, answer, rule = line.substr(10)] {
            std::string why;
            answer(agent_->add_fault(rule, &why) == 0 ? "ok\n" : "error " + why + "\n");
        });
    } else if (line == "fault clear") {
        // A delay under way ends with its rule: the held answer goes out
        // now, and this one need not wait for the delay.
        worker_.begin_release();
        // The release lasts until this job has run, so delays begun by messages queued ahead of it
        // are cut short too.
        worker_.push([this, answer] {
            agent_->clear_faults();
            worker_.end_release();
            answer("ok\n");
        });
    } else if (line == "fault list") {
        worker_.push([this, answer] {
            std::string out = "ok\n";
            for (const std::string &f : agent_->list_faults())
                out += f + "\n";
            answer(out);
        });
    } else if (line == "reload" || line == "reload committed") {
        // The ok means that the agent has taken the request, not that the node has gone down: the
        // reload hook only starts the grace timer.
        worker_.push([this, answer, committed = line != "reload"] {
            agent_->request_reload(committed ? "committed" : "node");
            answer("ok\n");
        });
    } else {
        // Nothing from the agent is needed, so the reply is given directly instead of through the
        // worker.
        respond("error unknown request\n");
    }
}

} // namespace swagent
