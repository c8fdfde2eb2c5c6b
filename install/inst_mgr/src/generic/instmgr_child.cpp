// Programs of the operations' workers, started with posix_spawn in their own
// process group and waited for without reaping until the group is released,
// so that a kill never reaches a reused process group.
#include "generic/instmgr_child.h"

#include "inst_safety.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one program at a time for a worker and lets another thread kill it, and keeps program
// output in a scratch file that is removed with its object. run() blocks until the program ends,
// while kill() works through the group id and killed flag that both share under the mutex. A
// secret travels through a pipe whose descriptor number is announced in the environment, so it
// shows up in neither the arguments nor the environment.
extern char **environ;

namespace instmgr_child
{

namespace
{
constexpr const char *k_secret_env = "SWD_SECRET_FD";
constexpr int k_secret_fd = 3;

// An inherited SWD_SECRET_FD entry is dropped first, so a program without a secret is not pointed
// at a descriptor it was never given, and one with a secret sees a single entry.
std::vector<std::string> env_with_secret(bool secret)
{
    std::vector<std::string> env;
    std::string prefix = std::string(k_secret_env) + "=";
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0)
            env.emplace_back(*e);
    if (secret)
        env.push_back(prefix + std::to_string(k_secret_fd));
    return env;
}

// The pointers borrow the strings' storage: v must outlive the result and stay unchanged. The
// closing null is the end mark that exec expects.
std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (std::string &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}
} // namespace

// Returns the raw wait status, so exit code 2 comes back as 512 and needs WEXITSTATUS. -1 means
// not started, ended by a signal or killed; err gets the spawn error.
int ChildSlot::run(const std::vector<std::string> &argv, int out_fd, const std::string *secret, int *err)
{
    if (err != nullptr)
        *err = 0;
    if (argv.empty())
        return -1;
    int pipefd[2] = {-1, -1};
    if (secret != nullptr) {
        // Close-on-exec keeps both pipe ends out of programs other threads start meanwhile; the
        // copy made by dup2 for this child does not inherit the flag.
        if (::pipe2(pipefd, O_CLOEXEC) != 0 || secret->size() > 4096) {
            if (err != nullptr)
                *err = secret->size() > 4096 ? E2BIG : errno;
            if (pipefd[0] >= 0) {
                ::close(pipefd[0]);
                ::close(pipefd[1]);
            }
            return -1;
        }
        // At most 4096 bytes: one write that the pipe takes whole.
        ssize_t n = ::write(pipefd[1], secret->data(), secret->size());
        ::close(pipefd[1]);
        if (n != static_cast<ssize_t>(secret->size())) {
            ::close(pipefd[0]);
            return -1;
        }
    }
    std::vector<std::string> args = argv;
    std::vector<char *> av = pointers(args);
    std::vector<std::string> env = env_with_secret(secret != nullptr);
    std::vector<char *> ev = pointers(env);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out_fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // File actions run in order, so stdout is already /dev/null when stderr is copied from it.
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    if (secret != nullptr)
        posix_spawn_file_actions_adddup2(&fa, pipefd[0], k_secret_fd);
    // Group 0 makes the child the leader of a new group, which is why its pid can be stored as
    // pgid_.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child inherits the caller's signal mask and ignored signals, so both are reset. The
    // attributes count only with the flags set below.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = 0;
    {
        // The lock covers the spawn and the storing of pgid_. A kill() comes either before, and
        // nothing is started, or after, and finds the group.
        std::lock_guard g(mu_);
        if (killed_) {
            rc = ECANCELED;
        } else {
            rc = argv[0].find('/') == std::string::npos ? posix_spawnp(&pid, av[0], &fa, &attr, av.data(), ev.data())
                                                        : posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
            if (rc == 0)
                pgid_ = pid;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pipefd[0] >= 0)
        ::close(pipefd[0]);
    if (rc != 0) {
        if (err != nullptr)
            *err = rc;
        return -1;
    }
    // Waits without reaping: the group stays reserved while kill() may use
    // it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    bool was_killed = false;
    {
        std::lock_guard g(mu_);
        // Cleared before waitpid reaps the child, because from then on the system may give the
        // number to another process.
        pgid_ = 0;
        was_killed = killed_;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (was_killed || !WIFEXITED(status))
        return -1;
    return status;
}

// The negative id signals the whole group, so helpers the program started die with it. The flag is
// set even when nothing runs, which makes a later run() end with ECANCELED.
void ChildSlot::kill()
{
    std::lock_guard g(mu_);
    killed_ = true;
    if (pgid_ > 0)
        ::kill(-pgid_, SIGKILL);
}

bool ChildSlot::killed()
{
    std::lock_guard g(mu_);
    return killed_;
}

// When no file could be made fd_ stays negative, and reading then gives an empty string while the
// destructor removes nothing.
OutputFile::OutputFile(const char *prefix)
{
    char path[PATH_MAX];
    fd_ = inst_scratch_mkstemp(prefix, path, sizeof path);
    if (fd_ >= 0)
        path_ = path;
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

std::string OutputFile::read(size_t max) const
{
    std::string out;
    if (fd_ < 0)
        return out;
    out.resize(max);
    // pread leaves the file offset alone. A program writing through a copy of this descriptor
    // shares that offset, so moving it would misplace its next output.
    ssize_t n = ::pread(fd_, out.data(), max, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string OutputFile::read() const
{
    struct stat st {
    };
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return {};
    return read(static_cast<size_t>(st.st_size));
}
} // namespace instmgr_child
