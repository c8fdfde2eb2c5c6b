// Tools of the package check run by argument vector: no shell ever sees a
// package name, and the command logs are written by the daemon itself.
#include "generic/instmgr_prep_run.h"
#include "core/instmgr_gl.h"

#include "generic/instmgr_sp_lists.h"
#include "noderoot.h"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives the package checks their file and process helpers: log and cache paths, name checks,
// directory listing, copying, and running a command with its output logged. run() starts the child
// without a shell, drains its output through a pipe into the log and, on request, into the
// caller's string, then waits for it. list_dir() passes the names it keeps through name_ok()
// before handing out paths. The command logs are opened by open_log() for each use, and spawned
// tools inherit this environment.
extern char **environ;

namespace
{
constexpr size_t k_name_max = 255;
constexpr uint64_t k_refused = INSTMGR_RC_SYNTAX;
constexpr uint64_t k_cmd_failed = INSTCOMM_RC_FAILED;

// The command log opened for appending, made with its folder when missing.
int open_log(const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // A folder that could not be made is not reported by itself; this open then fails and returns
    // -1. O_APPEND puts each write at the current end even when the log is open more than once,
    // and O_NOFOLLOW refuses a link as the log file.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Owns one descriptor, with a negative value for none. Copying is barred because two owners would
// close the same number twice.
class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};
} // namespace

namespace prepchk
{
// A null name gives the cache folder itself. No slash is added between the two parts.
std::string cache_path(const char *name)
{
    return swd::root_path(INSTMGR_SP_CACHE) + (name != nullptr ? name : "");
}

std::string restart_type_log()
{
    return swd::root_path("/var/log/install/local/pkg_inst_restart_type_log");
}

std::string compat_log()
{
    return swd::root_path("/var/log/install/local/pkg_inst_compat_log");
}

bool name_ok(const char *name)
{
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    size_t len = 0;
    for (const char *p = name; *p != '\0'; ++p, ++len) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and refused as
        // control characters.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '/' || c == ' ' || c < 0x20 || c == 0x7f)
            return false;
    }
    return len <= k_name_max;
}

// Adds no quotes, so {"a b", "c"} and {"a", "b", "c"} give the same line.
std::string joined(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &a : argv) {
        if (!line.empty())
            line += ' ';
        line += a;
    }
    return line;
}

// Keeps the list null-terminated: with cnt 3 it grows to 5 slots, text in 3 and null in 4. A null
// list with cnt 0 starts a new one. If either allocation fails the old entries stay valid and
// owned by the caller, who also advances cnt.
bool push_str(char **&list, uint32_t cnt, const char *text)
{
    auto *grown = static_cast<char **>(std::realloc(list, sizeof(char *) * (cnt + 2)));
    if (grown == nullptr)
        return false;
    list = grown;
    list[cnt] = strdup(text != nullptr ? text : "");
    list[cnt + 1] = nullptr;
    return list[cnt] != nullptr;
}

uint64_t no_memory(const char *fn, int line)
{
    INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, line);
    return INSTMGR_RC_NOMEM;
}

uint64_t list_dir(const std::string &dir, bool (*keep)(const char *name), const char *fn, std::vector<std::string> &out)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        int e = errno;
        INSTMGR_LOG("%s: GET_RPM_PACKAGE_LIST opendir %s - %x\n", fn, dir.c_str(), e);
        return static_cast<uint64_t>(e);
    }
    uint64_t rc = 0;
    while (const dirent *ent = ::readdir(d)) {
        const char *n = ent->d_name;
        // The filter runs before the name check, so an odd name that is not wanted is passed over
        // instead of ending the listing.
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || !keep(n))
            continue;
        if (!name_ok(n)) {
            INSTMGR_LOG("ERROR: %s refused unpacked file name '%s'\n", fn, n);
            rc = k_refused;
            break;
        }
        out.push_back(dir + "/" + n);
    }
    if (::closedir(d) != 0)
        INSTMGR_LOG("%s: Failure installing rpm's close-dir %s, errno %x\n", fn, dir.c_str(), errno);
    return rc;
}

// Here name must not be null, although cache_path() accepts it, because it is also appended to the
// target folder.
uint64_t copy_to(const char *name, const std::string &dir, const std::string &log_path, const char *fn)
{
    const std::string path = cache_path(name);
    INSTMGR_LOG("cmd: %s \n", swd::format("cp %s %s", path.c_str(), dir.c_str()).c_str());
    std::error_code ec;
    std::filesystem::copy_file(path, dir + "/" + name, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec)
        return 0;
    log_append(log_path, swd::format("cp %s: %s\n", path.c_str(), ec.message().c_str()));
    INSTMGR_LOG("%s: cmd failed, %ld \n", fn, static_cast<long>(k_cmd_failed));
    return k_cmd_failed;
}

void log_append(const std::string &log_path, const std::string &text)
{
    Fd log(open_log(log_path));
    swd::write_all(log.get(), text);
}

// Returns the raw wait status, so an exit code of 1 comes back as 256 and needs the WIFEXITED and
// WEXITSTATUS macros. -1 means the command was not started or could not be waited for.
int run(const std::vector<std::string> &argv, const std::string &log_path, std::string *out, size_t keep, bool with_err)
{
    if (argv.empty())
        return -1;
    Fd log(open_log(log_path));
    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copies made by dup2 lose
    // the flag and stay open as its output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    Fd rd(pipe_fds[0]), wr(pipe_fds[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    // Standard error goes to the command log as it comes unless the caller
    // keeps it with the output.
    if (out == nullptr || with_err || log.get() < 0)
        posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
    else
        posix_spawn_file_actions_adddup2(&fa, log.get(), 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // A bare tool name is searched for in PATH; one with a slash is taken as a path.
    int rc = argv[0].find('/') == std::string::npos ? posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ)
                                                    : posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Must come before the read loop: while this write end is open the pipe does not reach its
    // end, and the loop would wait forever.
    wr.reset();
    if (rc != 0) {
        std::string why = argv[0] + ": " + std::strerror(rc) + "\n";
        swd::write_all(log.get(), why);
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        swd::write_all(log.get(), std::string_view(buf, static_cast<size_t>(n)));
        // Only the kept copy is limited: with keep 5000 and two reads of 4096 bytes, the second
        // adds 904. Reading goes on past the limit so that the child does not block on a full
        // pipe.
        if (out != nullptr && out->size() < keep)
            out->append(buf, std::min(static_cast<size_t>(n), keep - out->size()));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
} // namespace prepchk
