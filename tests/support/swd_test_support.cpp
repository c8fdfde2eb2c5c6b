/*
 * Gives tests a private environment and takes it down again: a temporary node root, scoped
 * environment variables, a router configuration, mounts in a namespace of their own and a data
 * manager served from a thread. The scoped objects save the old value on construction and restore
 * it on destruction, so nested ones must end in reverse order. ScopedRouter builds on this by
 * writing a configuration below a TempRoot, pointing two variables at it and reloading the
 * platform. The rest are file, socket and process helpers.
 */
#include "swd_test_support.h"

#include "platform.h"
#include "router_claim.hpp"
#include "swd/env.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace fs = std::filesystem;

namespace swdtest
{

TempRoot::TempRoot()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/swdtest.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards. A throw
    // here leaves the environment unchanged.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    saved_root_ = swd::env("SWDEPLOY_ROOT");
    swd::set_env("SWDEPLOY_ROOT", dir_);
}

TempRoot::~TempRoot()
{
    swd::set_env("SWDEPLOY_ROOT", saved_root_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

void TempRoot::write(const std::string &abs, const std::string &content) const
{
    write_file(path(abs), content);
}
std::string TempRoot::read(const std::string &abs) const
{
    return read_file(path(abs));
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name), saved_(swd::env(name))
{
    swd::set_env(name, value);
}

ScopedEnv::~ScopedEnv()
{
    swd::set_env(name_.c_str(), saved_);
}

ScopedRouter::ScopedRouter(const TempRoot &root, const swd::RouterConf &conf, const std::string &self)
{
    // A file of its own each time, so that no reader mistakes it for the last.
    static int serial = 0;
    path_ = root.path("/etc/router-" + std::to_string(++serial) + ".conf");
    write_file(path_, conf.print());
    conf_ = std::make_unique<ScopedEnv>("SWDEPLOY_ROUTER_CONF", path_);
    node_ = std::make_unique<ScopedEnv>("SWDEPLOY_NODE", self);
    // The reload comes after both variables are set, so that the platform picks up the new file
    // and node name together.
    platform_reload();
}

ScopedRouter::~ScopedRouter()
{
    // Both variables go back to their former values before the reload; the other way round the
    // platform would reload this router's configuration.
    node_.reset();
    conf_.reset();
    platform_reload();
}

void provision_node(const TempRoot &root, const swd::RouterConf &conf, const std::string &node_name,
                    const swd::NodeRootOptions &options)
{
    std::string err = swd::provision_node_root(root.dir(), conf, node_name, options);
    if (!err.empty())
        throw std::runtime_error("cannot provision " + root.dir() + ": " + err);
}

// Returns a connected descriptor, or -1 with errno set. A path too long for sun_path is reached
// through a descriptor of its directory: with descriptor 7, "/long/dir/a.sock" becomes
// "/proc/self/fd/7/a.sock".
int connect_unix(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string name = path;
    int dirfd = -1;
    if (name.size() >= sizeof sa.sun_path) {
        size_t slash = path.rfind('/');
        dirfd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0)
            return -1;
        name = "/proc/self/fd/" + std::to_string(dirfd) + path.substr(slash);
    }
    int fd = -1;
    // Strictly less, so that the zeroed structure still supplies the terminating null byte. A file
    // name that is too long by itself ends in ENAMETOOLONG.
    if (name.size() < sizeof sa.sun_path) {
        std::memcpy(sa.sun_path, name.c_str(), name.size());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    } else {
        errno = ENAMETOOLONG;
    }
    // close may change errno, and the caller should see the reason the connection failed.
    int saved = errno;
    if (dirfd >= 0)
        close(dirfd);
    errno = saved;
    return fd;
}

void make_dirs(const std::string &path)
{
    fs::create_directories(path);
}

void write_file(const std::string &path, const std::string &content)
{
    fs::path p(path);
    // A bare file name has no parent, and create_directories would be given an empty path.
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void append_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << content;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void open_run_dir(const std::string &run)
{
    std::error_code ec;
    // Each directory is opened up before the iterator descends into it, since increment is what
    // enters it. Symbolic links are skipped so that chmod does not follow them out of the tree.
    chmod(run.c_str(), 0755);
    for (fs::recursive_directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0755);
}

// Tries it in a child, so the test process keeps its own network namespace.
bool can_make_netns()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs body in a child with private mounts and returns its text through a pipe. Exit status 3
// means the namespace could not be set up and becomes nullopt, which a caller can tell from a body
// that returned "".
std::optional<std::string> in_mount_namespace(const std::function<std::string()> &body)
{
    int p[2];
    if (pipe(p) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Making the whole tree private keeps mounts done by body from propagating back to the
        // parent namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(3);
        std::string out = body();
        bool ok = write(p[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        _exit(ok ? 0 : 4);
    }
    // Without this the read loop would never see end of file, as the parent would still hold a
    // write end.
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // Drained before waitpid, because a child with more output than the pipe holds would block in
    // write and never exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
}

bool mount_tmpfs(const std::string &path, unsigned kb, const std::string &options)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // 64 with "mode=0700" gives "size=64k,mode=0700".
    std::string data = "size=" + std::to_string(kb) + "k" + (options.empty() ? "" : "," + options);
    return mount("none", path.c_str(), "tmpfs", 0, data.c_str()) == 0;
}

uint32_t claim_router(uint32_t wanted)
{
    const uint32_t n = simcommon::claim_free_router(wanted);
    if (n == 0)
        throw std::runtime_error("claim_router: every router number is taken");
    return n;
}

// Returns "" once the thread is serving, otherwise the name of the step that failed. The get
// callback is always registered; list and datalist may be null.
std::string DataManagerThread::start(const char *root, regtree_edm_fn_t get, regtree_edm_fn_t list,
                                     regtree_edm_fn_t datalist)
{
    if (regtree_install_library_marker() != 0)
        return "system database marker";
    evm_ = event_manager_create(6, 0, 0, 0);
    if (evm_ == nullptr)
        return "event manager";
    regtree_edm_fns_t fns;
    if (_regtree_bind(&dm_, root, REGTREE_BIND_EDM) != 0)
        return "bind";
    if (regtree_edm_fns_init(&fns) != 0 || regtree_edm_fns_get_init(&fns, get) != 0 ||
        (list != nullptr && regtree_edm_fns_list_init(&fns, list) != 0) ||
        (datalist != nullptr && regtree_edm_fns_datalist_init(&fns, datalist) != 0) ||
        regtree_register_edm2(dm_, "", &fns, evm_, nullptr, 0, nullptr) != 0)
        return "register";
    server_ = std::thread([this] { reactor_block(event_manager_reactor_get(evm_)); });
    return "";
}

void DataManagerThread::stop()
{
    // The thread runs the reactor of evm_, so it is ended and joined before anything is released.
    // The checks and the reset to null let this run after a partial start, or twice.
    if (server_.joinable()) {
        reactor_exit_from_block(event_manager_reactor_get(evm_));
        server_.join();
    }
    if (dm_ != nullptr)
        _regtree_unbind(dm_);
    dm_ = nullptr;
    if (evm_ != nullptr)
        event_manager_destroy(evm_);
    evm_ = nullptr;
}

namespace
{
class ExitAfterResults : public ::testing::EmptyTestEventListener
{
    void OnTestProgramEnd(const ::testing::UnitTest &unit) override
    {
#if defined(__SANITIZE_ADDRESS__)
        // _Exit skips the exit handlers, among them the leak check normally done at exit, so it is
        // run by hand.
        __lsan_do_leak_check();
#endif
        // _Exit need not flush stdio, so buffered output could be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};
} // namespace

std::string own_node_name()
{
    uint32_t me = 0;
    char name[64] = "";
    if (platform_get_my_nodeid(&me) != 0 || nodeid_to_str_external(me, name, sizeof name) != 0)
        return "";
    return name;
}

double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis is searched for because the command name may contain some itself: in
    // "12 (a) b) S 1" the fields resume at S.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size())
        return -1;
    // Fields after the command name (which may hold blanks) start at state (3).
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // utime and stime, fields 14 and 15, count clock ticks: 250 ticks at 100 per second are 2.5
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void exit_after_results()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new ExitAfterResults);
}

} // namespace swdtest
