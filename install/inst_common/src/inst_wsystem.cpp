// wsystem (bash in a child of its own process group), the signal handlers of
// its child, and thread creation.
#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "zorv_os.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs shell commands through a forked bash and starts detached threads. wsystem opens a
// close-on-exec pipe, forks, and lets the child make its own process group, install the handlers
// and exec. The parent reads the pipe to learn whether the exec worked, then reaps the child and
// returns its wait status.
extern "C" void instcomm_parent_signal_handler(int, siginfo_t *, void *)
{
    pid_t pgid = getpgrp();
    printf("Sending SIGTERM to all processes with pgid=%d\n", pgid);
    if (killpg(pgid, SIGTERM) != 0)
        perror("instcomm_parent_signal_handler() killpg");
}

extern "C" void instcomm_child_signal_handler(int, siginfo_t *info, void *)
{
    if (info == nullptr || (info->si_code != CLD_KILLED && info->si_code != CLD_DUMPED))
        return;
    // The group id is read before the move, because getpgrp() would afterwards give the parent's
    // group. Leaving the group first keeps the SIGTERM below from hitting this process as well.
    pid_t old_pgid = getpgrp();
    if (setpgid(0, getppid()) != 0)
        perror("instcomm_child_signal_handler() setpgid");
    printf("Sending SIGTERM to processes with pgid=%d\n", old_pgid);
    if (killpg(old_pgid, SIGTERM) != 0)
        perror("instcomm_child_signal_handler() killpg");
}

namespace
{

// The child of wsystem up to its exec. A failed exec sends errno back on the
// close-on-exec pipe, so that the parent logs it: the child never touches the
// log lock, which another thread may have held at the fork.
[[noreturn]] void wsystem_child(const char *cmd, int report_fd)
{
    if (setpgid(0, 0) != 0)
        perror("setpgid");
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = instcomm_parent_signal_handler;
    bool ok = sigaction(SIGHUP, &sa, nullptr) == 0;
    sa.sa_sigaction = instcomm_child_signal_handler;
    ok = sigaction(SIGCHLD, &sa, nullptr) == 0 && ok;
    if (!ok)
        perror("sigaction");
    if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0)
        perror("prctl");
    zorv_execl("/bin/bash", "bash", "-c", cmd, static_cast<char *>(nullptr));
    int err = errno;
    ssize_t w = write(report_fd, &err, sizeof err);
    (void)w;
    // _exit skips the exit handlers and the stdio buffers inherited at the fork, which belong to
    // the parent.
    _exit(255);
}

} // namespace

extern "C" int wsystem(const char *cmd)
{
    if (cmd == nullptr) {
        ICU_ERR("%s : Command argument is NULL\n", "wsystem");
        return -1;
    }
    if (!inst_cmd_carries_secret(cmd))
        ICU_LOG("%s: %s\n", "wsystem", cmd);
    int report[2];
    // The flag is set as the pipe is made, so a command started by another thread cannot carry the
    // write end through its exec and hold up the read below.
    if (pipe2(report, O_CLOEXEC) != 0) {
        ICU_ERR("%s(): Failed to fork --> %s\n", "wsystem", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ICU_ERR("%s(): Failed to fork --> %s\n", "wsystem", strerror(errno));
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0)
        wsystem_child(cmd, report[1]);
    // Done on both sides of the fork, so the group exists whichever process runs first. Once the
    // child has called exec this call fails, but by then the child has set the group itself.
    setpgid(pid, pid);
    icu::child_started(pid);
    // Must come before the read: with a write end still open here, a successful exec would never
    // show as end of file.
    close(report[1]);
    int exec_err = 0;
    ssize_t n;
    do {
        n = read(report[0], &exec_err, sizeof exec_err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means the exec failed; a successful exec closes the pipe and read returns 0.
    if (n == static_cast<ssize_t>(sizeof exec_err))
        ICU_ERR("%s: execl failed - %s\n", "wsystem", strerror(exec_err));

    icu::child_ending();
    int status = 0;
    pid_t r = icu::wait_child(pid, &status, 0);
    if (r < 0) {
        ICU_ERR("ERROR: waitpid() returned error - %s\n", strerror(errno));
        return -1;
    }
    if (r != pid) {
        ICU_ERR("ERROR: waitpid returned for a different PID(%d)\n", r);
        return -1;
    }
    // The raw wait status is returned, not the exit code: exit 1 gives 256, and only exit 0 gives
    // 0.
    if (WIFEXITED(status))
        return status;
    ICU_ERR("Cmd killed by signal. Waitpid status = 0x%04X\n", WIFSIGNALED(status) ? WTERMSIG(status) : status);
    return -1;
}

extern "C" int inst_pthread_create(void *(*start)(void *), void *arg)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
        // A new thread inherits the signal mask of its creator, so both signals are blocked here
        // before pthread_create. They stay blocked in the calling thread too.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGRTMIN + 6);
        sigaddset(&set, SIGRTMIN + 10);
        rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    if (rc == 0) {
        pthread_t tid;
        rc = pthread_create(&tid, &attr, start, arg);
    }
    pthread_attr_destroy(&attr);
    return rc;
}
