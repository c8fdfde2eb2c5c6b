// Process helpers of the runners and the abort seam of wsystem_wrap threads.
#include "icu_proc.h"
#include "inst_runcmd_spawn.h"

#include "swd/clock.hpp"
#include "zorv_os.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts child processes, collects their output and reaps them, and lets another thread abort a
// command in progress. A runner thread marks itself with set_wrap; ShellReader then puts its child
// in a process group of its own and records that group, which wsystem_wrap_abort kills. One mutex
// guards the abort flag and the recorded group, and a condition variable wakes sleeping threads.
extern char **environ;

namespace
{

std::mutex g_wrap_lock;
std::condition_variable g_wrap_cv;
// Per thread, so each runner sees only its own argument; null means the thread is not abortable.
thread_local wsystem_wrap_arg_t *t_wrap = nullptr;

} // namespace

namespace icu
{

pid_t wait_child(pid_t pid, int *status, int options)
{
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// After an explicit finish pid_ is -1 and nothing happens here; otherwise the child is reaped, so
// no zombie remains.
ShellReader::~ShellReader()
{
    if (pid_ > 0)
        finish();
}

bool ShellReader::start(const char *cmd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    bool own_group = in_wrap_thread();
    // As the spawning runner does: bash for a command that only bash runs as
    // meant ("source …", "[[ … ]]"), /bin/sh otherwise. Decided before the
    // fork, since the child may not allocate.
    const bool bash = cmd_needs_bash(cmd);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(p[0]);
        close(p[1]);
        errno = e;
        return false;
    }
    if (pid == 0) {
        // Parent and child both call setpgid, because either may run first: the group must exist
        // before exec and before child_started publishes it for a kill.
        if (own_group)
            setpgid(0, 0);
        // dup2 gives a descriptor without close-on-exec. If the pipe already sits on descriptor 1
        // there is nothing to duplicate, so the flag is cleared by hand; otherwise exec would
        // close the output.
        if (p[1] != STDOUT_FILENO)
            dup2(p[1], STDOUT_FILENO);
        else
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        if (bash)
            zorv_execl("/bin/bash", "bash", "-c", cmd, static_cast<char *>(nullptr));
        else
            zorv_execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (own_group)
        setpgid(pid, pid);
    // While the parent held a write end, the reader would never see end of file.
    close(p[1]);
    pid_ = pid;
    fd_ = p[0];
    if (own_group)
        child_started(pid);
    return true;
}

int ShellReader::finish()
{
    if (fd_ >= 0) {
        // Closed before the wait: a child blocked on a full pipe then gets SIGPIPE or a write
        // error instead of hanging the wait.
        close(fd_);
        fd_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    // Clears the recorded group before reaping, since the pid may be reused afterwards and a late
    // abort would hit a foreign group.
    child_ending();
    int status = 0;
    pid_t r = wait_child(pid_, &status, 0);
    pid_ = -1;
    return r < 0 ? -1 : status;
}

int run_shell(const char *cmd)
{
    const char *argv[] = {"sh", "-c", cmd, nullptr};
    pid_t pid;
    if (zorv_posix_spawnp(&pid, "/bin/sh", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return -1;
    int status = 0;
    return wait_child(pid, &status, 0) < 0 ? -1 : status;
}

// Either sink may be null; its stream is still read and thrown away, so the child does not block
// on it.
int run_argv(const std::vector<std::string> &argv, std::string *out, std::string *err)
{
    if (argv.empty())
        return -1;
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(pe, O_CLOEXEC) != 0) {
        close(po[0]);
        close(po[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, po[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, pe[1], STDERR_FILENO);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = zorv_posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(po[1]);
    close(pe[1]);
    if (rc != 0) {
        close(po[0]);
        close(pe[0]);
        errno = rc;
        return -1;
    }
    // Both pipes are polled together. Reading one to its end first could deadlock once the child
    // fills the other.
    struct pollfd pfd[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
    std::string *sinks[2] = {out, err};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfd[i].fd < 0 || pfd[i].revents == 0)
                continue;
            ssize_t n = read(pfd[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(pfd[i].fd);
                // poll skips a negative descriptor, so a finished stream no longer wakes the loop.
                pfd[i].fd = -1;
                --open_fds;
            } else if (sinks[i] != nullptr) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &p : pfd)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    return wait_child(pid, &status, 0) < 0 ? -1 : status;
}

bool in_wrap_thread()
{
    return t_wrap != nullptr;
}

void set_wrap(wsystem_wrap_arg_t *arg)
{
    t_wrap = arg;
}

void child_started(pid_t pgid)
{
    if (t_wrap == nullptr)
        return;
    std::lock_guard lk(g_wrap_lock);
    t_wrap->cmd_pgid = pgid;
    // The abort sets its flag and then looks for a group; this side stores the group and then
    // looks at the flag. Under the shared lock, whichever comes second does the kill.
    if (t_wrap->aborted)
        kill(-pgid, SIGKILL);
}

void child_ending()
{
    if (t_wrap == nullptr)
        return;
    std::lock_guard lk(g_wrap_lock);
    t_wrap->cmd_pgid = 0;
}

bool wrap_aborted()
{
    if (t_wrap == nullptr)
        return false;
    std::lock_guard lk(g_wrap_lock);
    return t_wrap->aborted != 0;
}

// The predicate is tested under the lock, so an abort just before the wait is not missed. Outside
// a wrap thread the full time passes and the result is true.
bool wrap_sleep(uint64_t clock_ns)
{
    std::unique_lock lk(g_wrap_lock);
    return !swd::clock_wait_for(lk, g_wrap_cv, clock_ns, [] { return t_wrap != nullptr && t_wrap->aborted; });
}

} // namespace icu

extern "C" void wsystem_wrap_abort(wsystem_wrap_arg_t *arg)
{
    if (arg == nullptr)
        return;
    {
        std::lock_guard lk(g_wrap_lock);
        arg->aborted = 1;
        if (arg->cmd_pgid > 0)
            kill(-arg->cmd_pgid, SIGKILL);
    }
    // All sleepers share one condition variable, so all are woken; those whose own argument is not
    // aborted go on waiting.
    g_wrap_cv.notify_all();
}
