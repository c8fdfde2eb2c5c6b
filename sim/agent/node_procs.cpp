/*
 * Keeps a node's processes matched to the programs its process lists name. A sync pass drops ended
 * processes from the table, adopts running ones found in /proc, reads the lists, then stops what
 * is surplus and starts what is missing. Matching is by program name alone. The table, the
 * callback and the down flag are guarded by mu_: the public methods take it, except wanted(),
 * while adopt, reap, stop and start expect the caller to hold it.
 */
#include "node_procs.hpp"

#include "noderoot.h"
#include "sim_base.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace swagent
{

namespace
{

constexpr std::string_view kPackageTree = "/opt/ostrela/";
constexpr std::string_view kView = "/pkg/";
constexpr std::string_view kDeleted = " (deleted)";

// Compares whole steps between slashes, so "/pkg/../x" is caught at its ".." step while
// "/pkg/a..b" passes. Empty steps, as in "//" or after a trailing slash, are accepted.
bool has_dot_step(std::string_view path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return true;
        start = end + 1;
    }
    return false;
}

std::string base_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The node root as the kernel names it (no links), without a trailing '/'.
std::string real_root()
{
    std::string root = swd::root_path("/");
    char buf[PATH_MAX];
    if (::realpath(root.c_str(), buf) == nullptr)
        return {};
    std::string out = buf;
    // Callers append paths that begin with '/', so a root of "/" has to become empty: "/" + "/pkg"
    // would give "//pkg", which no resolved path starts with.
    if (out == "/")
        out.clear();
    return out;
}

// Gives -1 with errno set on failure. The kernel makes the descriptor close-on-exec.
int pidfd_of(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd becomes readable once its process terminates, even before the parent collects it. The
// zero timeout makes this a check that never blocks.
bool ended(int pidfd)
{
    struct pollfd p = {pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::string read_small_file(const std::string &path)
{
    swd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    std::string text;
    char buf[4096];
    ssize_t n;
    // The size is tested before each read: sixteen full reads of 4096 bytes reach 65536 and end
    // the loop, and the rest of a longer file is ignored.
    while (text.size() < 65536 && (n = ::read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

} // namespace

// Words are split at blanks only, with no quoting: "/pkg/bin/foo -v" gives the name "foo" and two
// argv entries. Blank lines, '#' lines and lines whose program is outside the view are dropped
// without an error.
std::vector<Program> parse_procs_list(const std::string &text)
{
    std::vector<Program> out;
    for (const std::string &line : simcommon::split_lines(text)) {
        Program p;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t b = line.find_first_not_of(" \t\r", pos);
            if (b == std::string::npos)
                break;
            size_t e = line.find_first_of(" \t\r", b);
            p.argv.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
            pos = e == std::string::npos ? line.size() : e;
        }
        if (p.argv.empty() || p.argv.front().front() == '#')
            continue;
        if (p.argv.front().rfind(kView, 0) != 0 || has_dot_step(p.argv.front()))
            continue; // only programs of the view
        p.name = base_name(p.argv.front());
        // A program path that ends in '/' has an empty base name and is dropped, since the name is
        // the key everywhere else.
        if (!p.name.empty())
            out.push_back(std::move(p));
    }
    return out;
}

std::string resolve_view_path(const std::string &view_path)
{
    if (view_path.rfind(kView, 0) != 0 || has_dot_step(view_path))
        return {};
    std::string host = swd::root_path(view_path);
    // The directories of the view are the node's own: none of them may lead
    // out of the root.
    std::string root = real_root();
    char parent[PATH_MAX];
    std::string dir = host.substr(0, host.rfind('/'));
    if (::realpath(dir.c_str(), parent) == nullptr || std::string(parent).rfind(root + "/pkg", 0) != 0)
        return {};
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A plain
    // file in the view fails here too, because only links are accepted.
    ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind(kPackageTree, 0) != 0 || has_dot_step(t))
        return {};
    std::string real = swd::root_path(t);
    struct stat st;
    // lstat rather than stat: the link's target must itself be a regular file, not one more link.
    if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return real;
}

void NodeProcs::log(const std::string &text) const
{
    if (log_)
        log_(text);
}

// The callback runs with mu_ held, for adopted processes as well as started ones, so it must not
// call a method here that locks. Processes already in the table are not reported again, so set it
// before the first sync().
void NodeProcs::on_started(StartedFn fn)
{
    std::lock_guard lk(mu_);
    started_ = std::move(fn);
}

std::vector<Program> NodeProcs::wanted() const
{
    std::vector<Program> out;
    std::string dir = swd::root_path(kProcsDir);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return out;
    std::vector<std::string> lists;
    if (swd::DirPtr d{::opendir(dir.c_str())}) {
        while (struct dirent *e = ::readdir(d.get()))
            if (e->d_name[0] != '.')
                lists.emplace_back(e->d_name);
    }
    // readdir promises no order, and the first entry with a given name wins. Sorting makes that
    // stable: if lists "10-a" and "20-b" both name foo, the one in "10-a" counts.
    std::sort(lists.begin(), lists.end());
    std::set<std::string> names;
    for (const std::string &l : lists) {
        std::string file = resolve_view_path(std::string(kProcsDir) + "/" + l);
        if (file.empty())
            continue;
        for (Program &p : parse_procs_list(read_small_file(file)))
            if (names.insert(p.name).second)
                out.push_back(std::move(p));
    }
    return out;
}

// Processes of this node that run an executable of its package tree and are
// not in the table yet (an earlier agent started them).
void NodeProcs::adopt()
{
    // With the root /n, only executables under /n/opt/ostrela/ match, so programs outside this
    // node's tree are left alone.
    std::string prefix = real_root() + std::string(kPackageTree);
    swd::DirPtr d{::opendir("/proc")};
    if (!d)
        return;
    while (struct dirent *e = ::readdir(d.get())) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        // A second entry for the same pid would look like a duplicate to sync(), which would then
        // stop the process. Callers run reap() first, so that an ended entry does not hide a new
        // process with the same number.
        if (std::any_of(procs_.begin(), procs_.end(), [pid](const Proc &p) { return p.pid == pid; }))
            continue;
        char target[PATH_MAX];
        ssize_t n = ::readlink(swd::format("/proc/%ld/exe", pid).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string_view exe(target, static_cast<size_t>(n));
        // The kernel adds this suffix when the executable's file has been unlinked. It is removed
        // so that a process whose package was replaced still gets its proper name.
        if (exe.ends_with(kDeleted))
            exe.remove_suffix(kDeleted.size());
        if (exe.rfind(prefix, 0) != 0)
            continue;
        swd::UniqueFd fd(pidfd_of(static_cast<pid_t>(pid)));
        if (!fd)
            continue;
        // child stays false, as this agent cannot wait for a process it did not start. The name
        // comes from the executable's real file, so sync() keeps the process only if that equals
        // the base name in the list.
        Proc p;
        p.name = base_name(exe);
        p.pid = static_cast<pid_t>(pid);
        p.pidfd = std::move(fd);
        log(swd::format("process %s pid %d of an earlier run kept", p.name.c_str(), p.pid));
        if (started_)
            started_(p.name, p.pid, p.pidfd.get());
        procs_.push_back(std::move(p));
    }
}

// Forgets the processes that ended (collecting the agent's own children).
void NodeProcs::reap()
{
    std::erase_if(procs_, [this](Proc &p) {
        if (!ended(p.pidfd.get()))
            return false;
        int status = 0;
        if (p.child)
            ::waitpid(p.pid, &status, WNOHANG);
        log(swd::format("process %s pid %d ended", p.name.c_str(), p.pid));
        return true;
    });
}

// Ends the process by its pidfd and waits until it has.
void NodeProcs::stop(Proc &p)
{
    if (::syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0) == 0) {
        struct pollfd w = {p.pidfd.get(), POLLIN, 0};
        while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
        }
    }
    if (p.child)
        while (::waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    log(swd::format("process %s pid %d stopped", p.name.c_str(), p.pid));
}

int NodeProcs::start(const Program &prog)
{
    std::vector<std::string> args;
    for (const std::string &a : prog.argv) {
        // Each argument that begins with /pkg/ is replaced by its host path, not just the program,
        // and one that does not resolve cancels the start. "--conf=/pkg/x" is passed on as
        // written.
        if (a.rfind(kView, 0) != 0) {
            args.push_back(a);
            continue;
        }
        std::string host = resolve_view_path(a);
        if (host.empty()) {
            log(swd::format("cannot start %s: %s is not a file of the node's packages", prog.name.c_str(), a.c_str()));
            return ENOENT;
        }
        args.push_back(host);
    }
    // These pointers refer into the strings of args, which must not change until the spawn is
    // done.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Nothing of the agent (its sockets least of all) reaches the process,
    // and it starts with the default signal dispositions and no mask.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Descriptors 1 and 2 are below the limit, so the process shares the agent's output and error
    // streams.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    // An exec resets caught signals but keeps ignored ones ignored, so these are reset explicitly.
    // Both signal sets take effect only through the flags below.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&dfl, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The error is the return value; posix_spawn does not report it through errno.
    int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        log(swd::format("cannot start %s: %s", prog.name.c_str(), std::strerror(err)));
        return err;
    }
    Proc p;
    p.name = prog.name;
    p.pid = pid;
    p.child = true;
    p.pidfd.reset(pidfd_of(pid));
    if (!p.pidfd) {
        // Saved first, because kill and waitpid may overwrite errno.
        err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        log(swd::format("cannot watch %s: %s", prog.name.c_str(), std::strerror(err)));
        return err;
    }
    log(swd::format("process %s started, pid %d", p.name.c_str(), p.pid));
    if (started_)
        started_(p.name, p.pid, p.pidfd.get());
    procs_.push_back(std::move(p));
    return 0;
}

void NodeProcs::sync()
{
    std::lock_guard lk(mu_);
    if (down_)
        return;
    reap();
    adopt();
    std::vector<Program> want = wanted();
    std::set<std::string> seen;
    // The first process with a wanted name stays, and its name goes into seen; later copies are
    // stopped. Changed arguments in a list do not replace a running process; that takes restart().
    std::erase_if(procs_, [&](Proc &p) {
        bool wanted_name = std::any_of(want.begin(), want.end(), [&p](const Program &w) { return w.name == p.name; });
        if (wanted_name && seen.insert(p.name).second)
            return false;
        stop(p); // no list asks for it, or a second copy
        return true;
    });
    for (const Program &w : want)
        if (seen.count(w.name) == 0)
            start(w);
}

int NodeProcs::restart(const std::vector<std::string> &names)
{
    {
        std::lock_guard lk(mu_);
        if (down_)
            return 0;
        reap();
        adopt();
        std::erase_if(procs_, [&](Proc &p) {
            if (std::find(names.begin(), names.end(), p.name) == names.end())
                return false;
            stop(p);
            return true;
        });
    }
    // sync() locks mu_ itself and the mutex is not recursive, so the block above has to release it
    // first.
    sync();
    std::lock_guard lk(mu_);
    // Only names that a list still asks for can fail here. A name in no list is simply stopped and
    // counts as success.
    for (const Program &w : wanted())
        if (std::find(names.begin(), names.end(), w.name) != names.end() &&
            std::none_of(procs_.begin(), procs_.end(), [&w](const Proc &p) { return p.name == w.name; }))
            return ENOENT;
    return 0;
}

void NodeProcs::stop_all()
{
    std::lock_guard lk(mu_);
    down_ = true;
    reap();
    // Processes left by an earlier agent are taken in first, so that they are stopped too.
    adopt();
    for (Proc &p : procs_)
        stop(p);
    procs_.clear();
}

// Only lifts the block; nothing starts until the next sync() or restart().
void NodeProcs::resume()
{
    std::lock_guard lk(mu_);
    down_ = false;
}

// Does not adopt, so processes of an earlier agent appear only after another call has taken them
// in.
std::vector<std::pair<std::string, pid_t>> NodeProcs::pids()
{
    std::lock_guard lk(mu_);
    reap();
    std::vector<std::pair<std::string, pid_t>> out;
    for (const Proc &p : procs_)
        out.emplace_back(p.name, p.pid);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace swagent
