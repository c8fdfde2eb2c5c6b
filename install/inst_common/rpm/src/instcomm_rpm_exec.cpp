// The execution layer of the rpm command runner: one command line in a
// joinable worker thread with a deadline, recovery of a hung rpm, the simple
// retry runner and the removal of stale database locks.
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace
{

constexpr uint64_t SEC_NS = 1000000000ULL;
// After the deadline the command is killed; the thread then ends by itself.
// It is waited for this long more before it is left to finish on its own.
constexpr uint64_t ABORT_GRACE_NS = 10 * SEC_NS;

// The worker's argument. Owned jointly by the creator and the thread, so that
// it stays valid when the creator stops waiting before the thread ends.
struct WorkerCtx {
    std::string cmd;
    wsystem_wrap_arg_t arg{};
};

// Thread body: the rpm lock around wsystem_wrap, so that this process runs
// one rpm command at a time.
void *worker_body(void *p)
{
    std::unique_ptr<std::shared_ptr<WorkerCtx>> holder(static_cast<std::shared_ptr<WorkerCtx> *>(p));
    WorkerCtx &ctx = **holder;
    irpm::RpmLock lock;
    return wsystem_wrap(&ctx.arg);
}

struct timespec deadline_after(uint64_t clock_ns)
{
    return swd::realtime_after(tstamp_real_wait_ns(clock_ns));
}

} // namespace

extern "C" uint64_t instcomm_rpm_worker_thread(const char *cmd, uint32_t debug, uint32_t *timed_out)
{
    if (timed_out == nullptr || cmd == nullptr) {
        IRPM_ERR("invalid input\n");
        return irpm::RC_FAILED;
    }
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        IRPM_ERR("ERROR! pthread_attr_init failed for RPMDB Verification thread: %d(%s)\n", err, strerror(err));
        return swd::rc_errno(RC_FAC_INSTLIB, err);
    }
    err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (err != 0) {
        IRPM_ERR("ERROR! pthread_attr_setdetachstate failed for RPMDB Verification thread: %d(%s)\n", err,
                 strerror(err));
        pthread_attr_destroy(&attr);
        return swd::rc_errno(RC_FAC_INSTLIB, err);
    }
    struct timespec deadline = deadline_after(INSTCOMM_RPM_CMD_TIMEOUT_SEC * SEC_NS);
    std::shared_ptr<WorkerCtx> ctx;
    std::unique_ptr<std::shared_ptr<WorkerCtx>> thread_ref;
    try {
        ctx = std::make_shared<WorkerCtx>();
        ctx->cmd = cmd;
        ctx->arg.cmd = ctx->cmd.data();
        ctx->arg.debug = debug;
        thread_ref = std::make_unique<std::shared_ptr<WorkerCtx>>(ctx);
    } catch (const std::bad_alloc &) {
        pthread_attr_destroy(&attr);
        return irpm::RC_NOMEM;
    }

    // The new thread inherits the mask; the signals stay blocked here too.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 6);
    sigaddset(&set, SIGRTMIN + 10);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    pthread_t tid;
    err = pthread_create(&tid, &attr, worker_body, thread_ref.get());
    if (err != 0) {
        IRPM_ERR("ERROR! pthread_create failed for performing RPM command execution : %d(%s)\n", err, strerror(err));
        pthread_attr_destroy(&attr);
        return swd::rc_errno(RC_FAC_INSTLIB, err);
    }
    thread_ref.release(); // the thread owns its reference now
    uint64_t rc = 0;
    err = pthread_attr_destroy(&attr);
    if (err != 0) {
        IRPM_ERR("ERROR! pthread_attr_destroy failed. sys_ret = %d(%s)\n", err, strerror(err));
        rc = swd::rc_errno(RC_FAC_INSTLIB, err);
    }

    void *ret = nullptr;
    err = rc == 0 ? pthread_timedjoin_np(tid, &ret, &deadline) : ETIMEDOUT;
    if (err == 0) {
        rc = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ret));
        if (rc != 0)
            IRPM_ERR("RPM command thread returned error=%ld\n", static_cast<long>(rc));
    } else if (err != ETIMEDOUT) {
        IRPM_ERR("ERROR! rpm command thread returned %d\n", err);
        rc = swd::rc_errno(RC_FAC_INSTLIB, err);
        pthread_detach(tid);
    } else {
        if (rc == 0) {
            IRPM_ERR("ERROR! RPM CMD thread stalled more than %d s, database must be corrupted\n",
                     INSTCOMM_RPM_CMD_TIMEOUT_SEC);
            *timed_out = 1;
            rc = irpm::RC_FAILED;
        }
        // Kill the command's process group; the thread then ends by itself
        // (it is never cancelled: it may hold the log's or libc's locks).
        wsystem_wrap_abort(&ctx->arg);
        struct timespec grace = deadline_after(ABORT_GRACE_NS);
        if (pthread_timedjoin_np(tid, &ret, &grace) == 0) {
            IRPM_LOG("Killed the RPM  thread as it failed to join successfully\n");
        } else {
            IRPM_ERR("Failed to kill the RPM thread: %s\n", strerror(ETIMEDOUT));
            pthread_detach(tid);
        }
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
