// The execution layer of the rpm command runner: one command line run by a
// long-lived worker thread while the caller waits for it with a deadline,
// recovery of a hung rpm, the simple retry runner and the removal of stale
// database locks.
#include "instcomm_rpm_cmd.h"

#include "inst_runcmd.h"
#include "instcomm_disk.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpmdb.h"
#include "swd/clock.hpp"
#include "swd/rc.hpp"
#include "tstamp.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t SEC_NS = 1000000000ULL;
// After the deadline the command is killed; the worker then ends it by
// itself. It is waited for this long more before it is left to finish on its
// own.
constexpr uint64_t ABORT_GRACE_NS = 10 * SEC_NS;
// Idle workers kept for the next commands; one more ends after its command.
constexpr size_t IDLE_MAX = 4;

// One command. Shared by the caller and the worker, so that it stays valid
// when the caller stops waiting before the worker is done with it.
struct Job {
    std::string cmd;
    wsystem_wrap_arg_t arg{};
    uint64_t rc = 0;
    bool done = false;    // the worker is done with it
    bool overran = false; // the caller's deadline passed first: the worker ends after it
};

struct Worker {
    std::condition_variable wake;
    std::shared_ptr<Job> job; // handed over, not yet taken
};

// The workers of this process. Starting a thread per command cost about 2 ms
// a command, more on a loaded host; an idle worker takes the next one. A
// worker whose command overran the caller's deadline is never reused (it may
// be stuck for good); the next caller gets a fresh one.
struct Pool {
    std::mutex lock;
    std::condition_variable job_done;
    std::vector<std::shared_ptr<Worker>> idle;
};

// Never destroyed: detached workers wait on it until the process ends. A
// child of fork() has none of the parent's threads: it starts with an empty
// pool of its own.
Pool *g_pool = nullptr;

Pool &pool()
{
    static const bool made = [] {
        g_pool = new Pool;
        pthread_atfork(nullptr, nullptr, [] { g_pool = new Pool; });
        return true;
    }();
    (void)made;
    return *g_pool;
}

// The worker's loop: the rpm lock around wsystem_wrap for each command, so
// that this process runs one rpm command at a time.
void work(Pool &p, std::shared_ptr<Worker> self)
{
    std::unique_lock lk(p.lock);
    for (;;) {
        self->wake.wait(lk, [&] { return self->job != nullptr; });
        std::shared_ptr<Job> job = std::move(self->job);
        lk.unlock();
        uint64_t rc;
        {
            irpm::RpmLock rpm;
            rc = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(wsystem_wrap(&job->arg)));
        }
        lk.lock();
        job->rc = rc;
        job->done = true;
        const bool stay = !job->overran && p.idle.size() < IDLE_MAX;
        if (stay)
            p.idle.push_back(self);
        // The caller is woken after the lock is let go, so that it need not
        // wait for it again.
        lk.unlock();
        p.job_done.notify_all();
        if (!stay)
            return;
        lk.lock();
    }
}

// Hands the job to an idle worker or to a new one; false (with errno's
// code in `err`) when no thread could be started.
bool hand_over(Pool &p, const std::shared_ptr<Job> &job, int &err)
{
    std::shared_ptr<Worker> w;
    {
        std::lock_guard lk(p.lock);
        if (!p.idle.empty()) {
            w = std::move(p.idle.back());
            p.idle.pop_back();
            w->job = job;
            w->wake.notify_one();
            return true;
        }
    }
    try {
        w = std::make_shared<Worker>();
        w->job = job;
        std::thread(work, std::ref(p), w).detach();
    } catch (const std::system_error &e) {
        err = e.code().value();
        return false;
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
        return false;
    }
    return true;
}

} // namespace

extern "C" uint64_t instcomm_rpm_worker_thread(const char *cmd, uint32_t debug, uint32_t *timed_out)
{
    if (timed_out == nullptr || cmd == nullptr) {
        IRPM_ERR("invalid input\n");
        return irpm::RC_FAILED;
    }
    std::shared_ptr<Job> job;
    try {
        job = std::make_shared<Job>();
        job->cmd = cmd;
        job->arg.cmd = job->cmd.data();
        job->arg.debug = debug;
    } catch (const std::bad_alloc &) {
        return irpm::RC_NOMEM;
    }

    // A new worker inherits the mask; the signals stay blocked here too.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 6);
    sigaddset(&set, SIGRTMIN + 10);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Pool &p = pool();
    int err = 0;
    if (!hand_over(p, job, err)) {
        IRPM_ERR("ERROR! pthread_create failed for performing RPM command execution : %d(%s)\n", err, strerror(err));
        return swd::rc_errno(RC_FAC_INSTLIB, err);
    }

    uint64_t rc = 0;
    std::unique_lock lk(p.lock);
    bool done = swd::clock_wait_for(lk, p.job_done, INSTCOMM_RPM_CMD_TIMEOUT_SEC * SEC_NS, [&] { return job->done; });
    if (!done)
        job->overran = true;
    lk.unlock();
    if (done) {
        rc = job->rc;
        if (rc != 0)
            IRPM_ERR("RPM command thread returned error=%ld\n", static_cast<long>(rc));
    } else {
        IRPM_ERR("ERROR! RPM CMD thread stalled more than %d s, database must be corrupted\n",
                 INSTCOMM_RPM_CMD_TIMEOUT_SEC);
        *timed_out = 1;
        rc = irpm::RC_FAILED;
        // Kill the command's process group; the worker then ends it by
        // itself (it is never cancelled: it may hold the log's or libc's
        // locks) and, having overrun, ends too.
        wsystem_wrap_abort(&job->arg);
        lk.lock();
        done = swd::clock_wait_for(lk, p.job_done, ABORT_GRACE_NS, [&] { return job->done; });
        lk.unlock();
        if (done)
            IRPM_LOG("Killed the RPM  thread as it failed to join successfully\n");
        else
            IRPM_ERR("Failed to kill the RPM thread: %s\n", strerror(ETIMEDOUT));
    }
    // What a command that changes the package database wrote reaches the
    // disk before the caller goes on (queries need no flush).
    swd::sync_node_fs_after(cmd);
    return rc;
}

extern "C" uint64_t instcomm_rpm_retry_on_failure(const char *cmd, uint32_t debug)
{
    uint32_t timed_out = 0;
    uint64_t rc = instcomm_rpm_worker_thread(cmd, debug, &timed_out);
    if (rc == 0 || !timed_out)
        return rc;
    IRPM_LOG("INFO: Retrying command %s upon timeout.\n", cmd);
    uint32_t in_use = 0;
    uint64_t check = instcomm_check_rpmdb_sanity(&in_use);
    if (check != 0 && in_use) {
        IRPM_LOG("INFO: RPMDB in use. Delay and retry\n");
        swd::clock_sleep(SEC_NS);
        check = instcomm_check_rpmdb_sanity(&in_use);
    }
    if (check != 0) {
        IRPM_ERR("ERROR: RPMDB still in use. Unable to continue\n");
        return check;
    }
    // The check removed the lock files that nobody holds.
    timed_out = 0;
    rc = instcomm_rpm_worker_thread(cmd, debug, &timed_out);
    if (rc != 0)
        IRPM_ERR("ERROR: Unable to run command %s upon retry.\n", cmd);
    return rc;
}

extern "C" uint32_t instcomm_rpm_retry(const char *cmd)
{
    if (cmd == nullptr) {
        IRPM_ERR("%s: Attempt to do null command", "instcomm_rpm_retry");
        return static_cast<uint32_t>(-1);
    }
    irpm::RpmLock lock;
    int status = wsystem(cmd);
    if (status == 0)
        return 0;
    IRPM_ERR("%s: First attempt to run command failed. rc = %d\n", "instcomm_rpm_retry", status);
    // rpm's verbose flag goes before the "--" that ends the options, else at
    // the end.
    std::string verbose = cmd;
    size_t end_of_options = verbose.find(" -- ");
    verbose.insert(end_of_options != std::string::npos ? end_of_options : verbose.size(), " -v");
    return static_cast<uint32_t>(wsystem_debug(verbose.c_str(), nullptr));
}

namespace
{

// 1 when a process whose name holds "rpm" runs.
int rpm_is_rpm_running()
{
    char *out = nullptr;
    if (inst_runcmd_buffer("ps -A -o comm=", &out) != 0 || out == nullptr) {
        std::free(out);
        return 0;
    }
    bool found = std::strstr(out, "rpm") != nullptr;
    std::free(out);
    return found ? 1 : 0;
}

} // namespace

extern "C" uint64_t rpm_remove_stale_db_lock(void)
{
    if (rpm_is_rpm_running())
        return irpm::RC_RPM_RUNNING;
    // The database check removes the lock files of both database locations
    // when no process holds them.
    uint32_t in_use = 0;
    uint64_t rc = instcomm_check_rpmdb_sanity(&in_use);
    if (rc != 0 && in_use)
        return irpm::RC_RPM_RUNNING;
    return 0;
}
