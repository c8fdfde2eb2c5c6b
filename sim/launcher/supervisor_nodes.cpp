#include "supervisor.hpp"

#include "base_packages.hpp"
#include "control.hpp"
#include "rundir.h"
#include "sim_base.hpp"

#include "swd/clock.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/provision.hpp"
#include "tstamp.h"
#include "zorv_os.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace simrouter
{

namespace
{

constexpr uint64_t kMinuteNs = 60ull * 1000000000ull;
constexpr size_t kExitsPerMinute = 5;
constexpr int kPoliteEndMs = 3000; // real time a process gets to end after SIGTERM
// Real time the rest of an ended process group gets to be reaped, and the
// step of that wait.
constexpr uint64_t kGroupEndNs = 5ull * 1000000000ull;
constexpr uint64_t kGroupPollNs = 5ull * 1000000ull;
constexpr uint64_t kReloadPollNs = 2ull * 1000000000ull;
// Node roots made at the same time at most (each runs rpm as a process).
constexpr unsigned kRootWorkers = 8;

std::string ip_text(uint32_t ip)
{
    return swd::format("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::string file_name(const std::string &node)
{
    std::string s = node;
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

std::string end_text(int status)
{
    if (WIFSIGNALED(status))
        return swd::format("signal %d", WTERMSIG(status));
    return swd::format("exit %d", WEXITSTATUS(status));
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// Waits up to `ms` of real time for the process behind `pidfd` to end.
bool ended_within(int pidfd, int ms)
{
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc > 0;
}

// When the node roots were made, as a build's date reads.
std::string built_on()
{
    timespec now{};
    struct tm t {
    };
    char text[64] = "";
    if (swd::wall_now(now) && gmtime_r(&now.tv_sec, &t) != nullptr)
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S UTC %Y", &t);
    return text;
}

std::string host_name()
{
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

// Whether a process of group `id` runs (an ended one waiting to be
// collected does not count).
bool live_in_group(pid_t id)
{
    if (::kill(-id, 0) != 0)
        return false;
    swd::DirPtr d{::opendir("/proc")};
    while (struct dirent *e = d ? ::readdir(d.get()) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string stat;
        swd::UniqueFd fd(::open(swd::format("/proc/%s/stat", e->d_name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || swd::read_bounded(fd.get(), 4096, &stat) != 0)
            continue;
        // "pid (comm) state ppid pgrp ...": the name may hold anything but
        // ends at the last ')'.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == id &&
            state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

} // namespace

const char *kind_name(ProcKind k)
{
    switch (k) {
    case ProcKind::admin:
        return "admin";
    case ProcKind::agent:
        return "agent";
    case ProcKind::daemon:
        return "daemon";
    }
    return "?";
}

const char *state_name(ProcState s)
{
    switch (s) {
    case ProcState::running:
        return "running";
    case ProcState::paused:
        return "paused";
    case ProcState::down:
        return "down";
    case ProcState::exited:
        return "exited";
    case ProcState::failed:
        return "failed";
    }
    return "?";
}

Programs default_programs()
{
    std::string dir = program_dir();
    return Programs{dir + "/swagentd",   dir + "/swdeployd", dir + "/tolv_instmgr_sim",
                    dir + "/rpmfixture", dir + "/simproc",   dir + "/../platform-bin"};
}

Supervisor::Supervisor(Launch launch, Programs programs, reactor_t *loop)
    : launch_(std::move(launch)), programs_(std::move(programs)), loop_(loop)
{
    for (const LaunchNode &n : launch_.nodes)
        if (n.daemon && primary_.empty())
            primary_ = n.name;
    auto add = [this](ProcKind kind, const std::string &node) {
        auto p = std::make_unique<Proc>();
        p->kind = kind;
        p->node = node;
        procs_.push_back(std::move(p));
    };
    add(ProcKind::admin, "");
    for (const LaunchNode &n : launch_.nodes) {
        add(ProcKind::agent, n.name);
        if (n.daemon)
            add(ProcKind::daemon, n.name);
    }
}

Supervisor::~Supervisor()
{
    stop_all();
}

void Supervisor::note(const std::string &text) const
{
    std::fprintf(stderr, "simrouter %u: %s\n", launch_.conf.number, text.c_str());
    std::fflush(stderr);
}

void Supervisor::append(const std::string &line)
{
    if (int err = requests_.append(line); err != 0)
        note(swd::format("cannot append \"%s\" to the request file: %s", line.c_str(), std::strerror(err)));
}

std::string Supervisor::prepare_run_dir()
{
    std::error_code ec;
    std::filesystem::create_directories(launch_.roots, ec);
    if (ec)
        return launch_.roots + ": " + ec.message();
    // The run directory holds only what the processes of the last start
    // left (sockets, publications, respawn counts): a new start begins
    // without it.
    std::filesystem::remove_all(launch_.run_dir(), ec);
    // The run directory is the router's user's alone (mode 0750): no other
    // user plants a file, a link or a socket where its processes meet.
    if (int err = swd::make_run_dir(launch_.run_dir(), "log"); err != 0)
        return launch_.run_dir() + ": " + std::strerror(err);
    if (int err = swd::atomic_write_file(launch_.run_dir() + "/router.conf", run_conf().print()); err != 0)
        return launch_.run_dir() + "/router.conf: " + std::strerror(err);
    return "";
}

swd::RouterConf Supervisor::run_conf() const
{
    swd::RouterConf conf = launch_.conf;
    conf.simulation_keys.set("roots", launch_.roots);
    conf.simulation_keys.set("admin.root", launch_.admin_root);
    return conf;
}

std::string Supervisor::start_procs_of(const std::string &node)
{
    for (auto &p : procs_) {
        if (p->node != node)
            continue;
        p->boot = true;
        if (int err = spawn(*p); err != 0)
            return swd::format("cannot start %s: %s", kind_name(p->kind), std::strerror(err));
    }
    return "";
}

std::string Supervisor::make_roots_and_start()
{
    swd::RouterConf conf = run_conf();
    // Root 0 is the administration plane's, root i + 1 that of node i. A
    // root is made once; a later start finds the node as it was left.
    struct Root {
        std::string path, node;
        bool admin;
    };
    std::vector<Root> roots{{launch_.admin_root, "", true}};
    for (const LaunchNode &n : launch_.nodes)
        roots.push_back({n.root, n.name, false});
    std::vector<size_t> todo, ready; // roots to make; roots whose processes may start
    bool nodes_to_make = false;
    for (size_t i = 0; i < roots.size(); ++i) {
        if (std::filesystem::exists(roots[i].path + "/pkg/bin")) {
            ready.push_back(i);
            continue;
        }
        todo.push_back(i);
        nodes_to_make = nodes_to_make || !roots[i].admin;
    }
    // The baseline's package files are built once, before any node root
    // takes them.
    swd::NodeRootOptions node_opt;
    if (nodes_to_make)
        if (std::string err =
                base_package_files(launch_, {programs_.rpmfixture, programs_.simproc}, &node_opt.packages);
            !err.empty())
            return "base packages: " + err;

    // A bounded pool makes the missing roots; this thread starts the
    // processes of each root as it is ready (every process is started from
    // this thread, inside the router's namespace). The administration
    // plane starts first, as before: a node ready earlier waits for it.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<size_t, std::string>> done; // root, "" or what failed
    size_t next = 0;
    bool cancel = false;
    // The node's image says which release it runs, as a node's build
    // information does: the package checks compare a package's release
    // with its "ZORV" line, the version view reads its "Zorv" line and the
    // build details beside it.
    const simcommon::BaseImage image = simcommon::read_base_image(launch_.conf.simulation_keys);
    const std::string build_info = "ZORV version = " + image.version + "\n" + "Zorv version = " + image.version + "\n";
    const std::string show_version = "User = simrouter\nDate: " + built_on() + "\nHost = " + host_name() +
                                     "\nWorkspace = " + image.image + "\nProcessor = " + launch_.conf.platform +
                                     "\nProcessor Detail = simulated node\n";
    auto write_build_info = [&build_info, &show_version](const std::string &root) {
        std::error_code ec;
        std::filesystem::create_directories(root + "/etc", ec);
        if (ec)
            return ec.value();
        int err = swd::atomic_write_file(root + "/etc/build-info.txt", build_info);
        return err != 0 ? err : swd::atomic_write_file(root + "/etc/show_version.txt", show_version);
    };
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (cancel || next >= todo.size())
                    return;
                i = todo[next++];
            }
            const Root &r = roots[i];
            std::string err;
            if (r.admin) {
                swd::NodeRootOptions opt;
                opt.admin_plane = true;
                if (err = swd::provision_node_root(r.path, conf, "", opt); !err.empty())
                    err = "administration plane: " + err;
            } else if (err = swd::provision_node_root(r.path, conf, r.node, node_opt); !err.empty()) {
                err = r.node + ": " + err;
            } else if (int e = write_build_info(r.path); e != 0) {
                err = r.node + ": /etc/build-info.txt, /etc/show_version.txt: " + std::strerror(e);
            }
            std::lock_guard<std::mutex> lock(mu);
            done.emplace_back(i, std::move(err));
            cv.notify_one();
        }
    };
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    size_t width = std::min<size_t>(todo.size(), std::min(cores, kRootWorkers));
    std::vector<std::thread> workers;
    for (size_t w = 0; w < width; ++w)
        workers.emplace_back(work);

    bool admin_started = false;
    std::vector<size_t> held; // node roots ready before the plane started
    std::string err;
    for (size_t made = 0;;) {
        for (size_t i : ready) {
            if (!roots[i].admin && !admin_started) {
                held.push_back(i);
                continue;
            }
            if (err = start_procs_of(roots[i].node); !err.empty())
                break;
            if (roots[i].admin) {
                admin_started = true;
                for (size_t h : held)
                    if (err.empty())
                        err = start_procs_of(roots[h].node);
                held.clear();
            }
        }
        ready.clear();
        if (!err.empty() || made == todo.size())
            break;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !done.empty(); });
        auto [i, why] = std::move(done.front());
        done.pop_front();
        ++made;
        if (!why.empty()) {
            err = std::move(why);
            break;
        }
        ready.push_back(i);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        cancel = !err.empty();
    }
    for (std::thread &t : workers)
        t.join();
    return err;
}

std::string Supervisor::start()
{
    if (launch_.conf.admin_endpoint.empty())
        return "no admin_endpoint in [router]";
    if (std::string err = prepare_run_dir(); !err.empty())
        return err;
    if (int err = timers_.attach(loop_); err != 0)
        return std::string("timer tree: ") + std::strerror(err);
    if (int err = requests_.open(loop_, launch_.control_file(), [this](const RequestLine &r) { on_request(r); });
        err != 0)
        return launch_.control_file() + ": " + std::strerror(err);
    for (const LaunchNode &n : launch_.nodes)
        append("boot " + n.name);
    if (std::string err = make_roots_and_start(); !err.empty()) {
        stop_all();
        return err;
    }
    int err = control_.open_text(loop_, launch_.socket_path(),
                                 [this](const std::string &line, auto respond) { respond(command(line)); });
    if (err != 0) {
        stop_all();
        return launch_.socket_path() + ": " + std::strerror(err);
    }
    reload_poll_ = swd::TimerLeaf(timers_, [this] { poll_system_reloads(); });
    if (!reload_poll_.valid() || reload_poll_.start(kReloadPollNs) != 0)
        note("cannot poll the administration plane for system reloads");
    if (int err = register_router(launch_); err != 0)
        note(swd::format("not listed in the registry of routers (%s): simctl --router %u will not find it",
                         std::strerror(err), launch_.conf.number));
    note(swd::format("up, %zu processes, control %s", procs_.size(), launch_.socket_path().c_str()));
    return "";
}

std::vector<std::string> Supervisor::environment(const std::string &node, const std::string &root) const
{
    static const char *const kKept[] = {"SWDEPLOY_CLOCK_SCALE=", "SWDEPLOY_INSTALL_GROUP=", "SWDEPLOY_LIBDIR="};
    std::vector<std::string> env;
    std::string path = "/usr/bin:/bin";
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view v(*e);
        if (v.rfind("PATH=", 0) == 0) {
            path = v.substr(5);
            continue;
        }
        bool ours = v.rfind("SWDEPLOY_", 0) == 0;
        for (const char *k : kKept)
            ours = ours && v.rfind(k, 0) != 0;
        if (!ours)
            env.emplace_back(v);
    }
    env.push_back("PATH=" + programs_.path_prefix + ":" + path);
    env.push_back("SWDEPLOY_ROOT=" + root);
    if (!node.empty())
        env.push_back("SWDEPLOY_NODE=" + node);
    env.push_back("SWDEPLOY_ROUTER_CONF=" + launch_.run_dir() + "/router.conf");
    env.push_back("SWDEPLOY_RUN_DIR=" + launch_.run_dir());
    env.push_back("SWDEPLOY_SIM_CONTROL=" + launch_.control_file());
    return env;
}

int Supervisor::spawn(Proc &p)
{
    std::vector<std::string> argv;
    std::string root, log;
    if (p.kind == ProcKind::admin) {
        root = launch_.admin_root;
        argv = {programs_.admin, "--root", root};
        log = launch_.log_dir() + "/admin.log";
    } else {
        root = launch_.find(p.node)->root;
        argv = {p.kind == ProcKind::agent ? programs_.agent : programs_.daemon};
        log = launch_.log_dir() + "/" + file_name(p.node) + "." + kind_name(p.kind) + ".log";
    }
    std::vector<std::string> env = environment(p.node, root);
    if (p.boot && p.kind == ProcKind::agent)
        env.push_back("SWDEPLOY_NODE_BOOT=1");
    p.boot = false;
    std::vector<char *> args, envp;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    swd::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    swd::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!out || !in)
        return errno;
    pid_t group = group_of(p.node);
    if (group < 0)
        return errno;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The process dies with
        // the supervisor, so a killed supervisor leaves nothing behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (::setpgid(0, group) != 0 || ::chdir(root.c_str()) != 0)
            ::_exit(127);
        struct sigaction dfl {
        };
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in.get(), 0);
        ::dup2(out.get(), 1);
        ::dup2(out.get(), 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // Also from here: the process is in its node's group before anyone can
    // end the group (the child's own call fails once it has run exec).
    ::setpgid(pid, group);
    p.pid = pid;
    p.pidfd = swd::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    p.state = ProcState::running;
    ++p.starts;
    if (!p.pidfd) {
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        p.pid = -1;
        p.state = ProcState::down;
        return err;
    }
    Proc *raw = &p;
    p.watch.watch(loop_, p.pidfd.get(), REACTOR_EV_READ, [this, raw](int, uint32_t) { on_pidfd(*raw); });
    note(swd::format("%s%s%s started, pid %d", kind_name(p.kind), p.node.empty() ? "" : " of ", p.node.c_str(),
                     static_cast<int>(pid)));
    return 0;
}

void Supervisor::on_pidfd(Proc &p)
{
    int status = 0;
    pid_t got = ::waitpid(p.pid, &status, WNOHANG);
    if (got != p.pid)
        return;
    ended(p, status);
}

void Supervisor::ended(Proc &p, int status)
{
    pid_t old = p.pid;
    p.watch.reset();
    p.pidfd.reset();
    p.pid = -1;
    p.last_end = end_text(status);
    std::string who = swd::format("%s%s%s pid %d", kind_name(p.kind), p.node.empty() ? "" : " of ", p.node.c_str(),
                                  static_cast<int>(old));
    bool again = p.kind == ProcKind::daemon || WIFSIGNALED(status) ||
                 (WIFEXITED(status) && WEXITSTATUS(status) == ZORV_EXIT_RESTART_ME);
    if (!again) {
        p.state = ProcState::exited;
        note(swd::format("%s ended (%s); left down", who.c_str(), p.last_end.c_str()));
        return;
    }
    uint64_t now = tstamp_get_stamp_fast();
    p.exits.push_back(now);
    while (!p.exits.empty() && now - p.exits.front() > kMinuteNs)
        p.exits.pop_front();
    if (p.exits.size() > kExitsPerMinute) {
        p.state = ProcState::failed;
        // As the platform's process manager would: the primary's daemon that
        // keeps failing takes its node down and the standby's takes over.
        const LaunchNode *standby = p.kind == ProcKind::daemon && p.node == primary_ ? live_standby() : nullptr;
        if (standby == nullptr) {
            note(swd::format("%s ended (%s), its %zu. end within a minute; left down", who.c_str(), p.last_end.c_str(),
                             p.exits.size()));
            return;
        }
        note(swd::format("%s ended (%s), its %zu. end within a minute; failing over to the standby daemon of %s",
                         who.c_str(), p.last_end.c_str(), p.exits.size(), standby->name.c_str()));
        // Not inside the end's own handling: the failover ends this node's
        // processes.
        swd::post(loop_, [this] {
            Proc *d = find(ProcKind::daemon, primary_);
            if (const LaunchNode *to = live_standby(); to != nullptr && d != nullptr && d->state == ProcState::failed)
                failover_to(*to);
        });
        return;
    }
    note(swd::format("%s ended (%s); starting it again", who.c_str(), p.last_end.c_str()));
    if (int err = spawn(p); err != 0) {
        p.state = ProcState::failed;
        note(swd::format("cannot start %s again: %s", who.c_str(), std::strerror(err)));
    }
}

void Supervisor::kill_now(Proc &p)
{
    p.watch.reset();
    if (p.pid > 0) {
        ::kill(p.pid, SIGKILL);
        int status = 0;
        while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
        p.last_end = end_text(status);
    }
    p.pidfd.reset();
    p.pid = -1;
    p.state = ProcState::down;
    p.exits.clear();
}

pid_t Supervisor::group_of(const std::string &node)
{
    Group &g = groups_[node];
    if (g.pid > 0 && !ended_within(g.pidfd.get(), 0))
        return g.pid;
    if (g.pid > 0)
        ::waitpid(g.pid, nullptr, 0);
    g.pidfd.reset();
    g.pid = -1;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Only async-signal-safe calls: this is a copy of a threaded
        // process. Every signal but SIGKILL waits for sigwaitinfo, so the
        // parent-death signal is never lost between the calls below.
        sigset_t all;
        ::sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == parent) {
            ::prctl(PR_SET_NAME, "simrouter-group");
            // Nothing of the supervisor (its control socket least of all)
            // stays open in the keeper.
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            sigset_t ends;
            ::sigemptyset(&ends);
            for (int sig : {SIGTERM, SIGINT, SIGHUP})
                ::sigaddset(&ends, sig);
            while (::sigwaitinfo(&ends, nullptr) < 0) {
            }
        }
        // The supervisor is gone: so is every process of the node.
        ::kill(0, SIGKILL);
        ::_exit(0);
    }
    ::setpgid(pid, pid);
    g.pidfd = swd::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!g.pidfd) {
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        errno = err;
        return -1;
    }
    g.pid = pid;
    return pid;
}

void Supervisor::end_groups(const std::vector<std::string> &nodes)
{
    std::vector<pid_t> ids;
    for (const std::string &n : nodes)
        if (auto it = groups_.find(n); it != groups_.end() && it->second.pid > 0) {
            ::kill(-it->second.pid, SIGKILL);
            ids.push_back(it->second.pid);
        }
    for (auto &p : procs_)
        if (std::find(nodes.begin(), nodes.end(), p->node) != nodes.end())
            kill_now(*p);
    for (const std::string &n : nodes)
        if (auto it = groups_.find(n); it != groups_.end()) {
            if (it->second.pid > 0)
                while (::waitpid(it->second.pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            groups_.erase(it);
        }
    // The rest of a group (the node's programs) were the children of its
    // agent: they are reaped here when this process is their subreaper,
    // otherwise by the system. Real time, bounded.
    uint64_t deadline = tstamp_get_stamp_fast() + kGroupEndNs;
    for (pid_t id : ids) {
        while (live_in_group(id) && tstamp_get_stamp_fast() < deadline)
            if (::waitpid(-id, nullptr, WNOHANG) <= 0)
                swd::clock_sleep(kGroupPollNs);
        while (::waitpid(-id, nullptr, WNOHANG) > 0) {
        }
        if (live_in_group(id))
            note(swd::format("processes of group %d still run after it was ended", static_cast<int>(id)));
    }
}

void Supervisor::reap_orphans()
{
    if (!subreaper_)
        return;
    // One ended child at a time, looked at before it is collected: the
    // supervisor's own processes are collected where they are watched.
    for (;;) {
        siginfo_t si{};
        if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0)
            return;
        if (std::any_of(procs_.begin(), procs_.end(), [&si](const auto &p) { return p->pid == si.si_pid; }))
            return;
        ::waitpid(si.si_pid, nullptr, WNOHANG);
    }
}

int Supervisor::become_subreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return errno;
    subreaper_ = true;
    return 0;
}

void Supervisor::stop_all()
{
    unregister_router(launch_);
    reload_poll_.stop();
    reload_query_.stop();
    reload_query_busy_ = false;
    reload_asks_.clear();
    boot_leaves_.clear();
    node_state_.clear();
    for (auto &p : procs_) {
        p->watch.reset();
        if (p->pid > 0) {
            ::kill(p->pid, SIGTERM);
            ::kill(p->pid, SIGCONT);
        }
    }
    for (auto &p : procs_)
        if (p->pid > 0 && p->pidfd && !ended_within(p->pidfd.get(), kPoliteEndMs))
            note(swd::format("%s pid %d did not end on SIGTERM", kind_name(p->kind), static_cast<int>(p->pid)));
    std::vector<std::string> all;
    for (const auto &[node, g] : groups_)
        all.push_back(node);
    end_groups(all);
    for (auto &p : procs_)
        kill_now(*p);
}

Proc *Supervisor::find(ProcKind kind, const std::string &node)
{
    for (auto &p : procs_)
        if (p->kind == kind && p->node == node)
            return p.get();
    return nullptr;
}

void Supervisor::stop_node(const std::string &node)
{
    end_groups({node});
}

void Supervisor::start_node(const std::string &node)
{
    boot_leaves_.erase(node);
    node_state_.erase(node);
    append("boot " + node);
    for (ProcKind k : {ProcKind::agent, ProcKind::daemon})
        if (Proc *p = find(k, node); p != nullptr && p->pid < 0) {
            p->exits.clear();
            p->boot = true;
            if (int err = spawn(*p); err != 0)
                note(swd::format("cannot start %s of %s: %s", kind_name(k), node.c_str(), std::strerror(err)));
        }
}

void Supervisor::reload_node(const std::string &node, const std::string &how)
{
    if (std::find(nodes_down_.begin(), nodes_down_.end(), node) != nodes_down_.end())
        return;
    uint32_t secs = launch_.boot_secs;
    if (auto it = next_boot_secs_.find(node); it != next_boot_secs_.end()) {
        secs = it->second;
        next_boot_secs_.erase(it);
    }
    note(swd::format("reloading node %s (%s), boot time %u s", node.c_str(), how.c_str(), secs));
    stop_node(node);
    if (secs == 0) {
        start_node(node);
        return;
    }
    // The node stays down for its boot time: the lead sees its agent go, and
    // the inventory still counts it.
    node_state_[node] = "booting";
    swd::TimerLeaf leaf(timers_, [this, node] { start_node(node); });
    if (!leaf.valid() || leaf.start(secs * 1000000000ull) != 0) {
        note("cannot wait for the boot time of " + node + "; starting it now");
        start_node(node);
        return;
    }
    boot_leaves_[node] = std::move(leaf);
}

void Supervisor::ask_agent_reload(const std::string &node, bool committed)
{
    const LaunchNode *n = launch_.find(node);
    std::string path = swd::format("%s/swagent/%s.ctl", launch_.run_dir().c_str(), ip_text(n->ip).c_str());
    std::string line = committed ? "reload committed" : "reload";
    swd::Worker<std::string> ask;
    // The agent keeps the set to boot and asks for the reload through the
    // request file; off the loop, since an agent may be slow to answer.
    int err = ask.start(
        loop_,
        [path, line](swd::StopToken &) {
            std::string why;
            std::optional<std::string> a = simcommon::control_text(path, line, &why);
            return a ? *a : "error " + why;
        },
        [this, node](std::string answer) {
            if (answer == "ok\n")
                return;
            note(swd::format("the agent of %s did not take the reload (%s); reloading the node now", node.c_str(),
                             answer.c_str()));
            reload_node(node, "simctl");
        });
    if (err != 0) {
        reload_node(node, "simctl");
        return;
    }
    reload_asks_[node] = std::move(ask);
}

std::string Supervisor::admin_control() const
{
    return simcommon::plane_control_path(launch_.run_dir(), launch_.conf.admin_endpoint);
}

void Supervisor::poll_system_reloads()
{
    reload_poll_.start(kReloadPollNs);
    reap_orphans();
    if (reload_query_busy_)
        return;
    // Off the loop: the plane may be paused and answer late.
    int err = reload_query_.start(
        loop_,
        [path = admin_control()](swd::StopToken &) -> std::pair<int64_t, simcommon::Json> {
            simcommon::Json cmd;
            cmd["cmd"] = "reloads";
            std::optional<simcommon::Json> a = simcommon::control_call(path, cmd);
            if (!a || !(*a)["ok"].as_bool() || !(*a)["reloads"].is_array())
                return {-1, {}};
            const auto &list = (*a)["reloads"].as_array();
            return {static_cast<int64_t>(list.size()), list.empty() ? simcommon::Json{} : list.back()["boot"]};
        },
        [this](std::pair<int64_t, simcommon::Json> got) {
            reload_query_busy_ = false;
            auto &[count, boot] = got;
            if (count < 0)
                return;
            // What the plane had recorded before this start is not asked now.
            if (reloads_seen_ >= 0 && count > reloads_seen_)
                reload_system(count, boot);
            reloads_seen_ = count;
        });
    reload_query_busy_ = err == 0;
}

void Supervisor::reload_system(int64_t count, const simcommon::Json &boot)
{
    note(swd::format("system reload recorded by the administration plane (%lld in all): reloading every node",
                     static_cast<long long>(count)));
    for (const LaunchNode &n : launch_.nodes)
        if (std::find(nodes_down_.begin(), nodes_down_.end(), n.name) == nodes_down_.end())
            stop_node(n.name);
    // After a system upgrade every node boots the upgraded image.
    if (boot.is_object())
        for (const LaunchNode &n : launch_.nodes) {
            std::string path = n.root + simcommon::kBootImageFile;
            std::error_code ec;
            std::filesystem::create_directories(path.substr(0, path.rfind('/')), ec);
            if (int err = swd::atomic_write_file(path, boot.dump() + "\n"); err != 0)
                note(swd::format("cannot write %s: %s", path.c_str(), std::strerror(err)));
        }
    for (const LaunchNode &n : launch_.nodes)
        reload_node(n.name, "system");
}

void Supervisor::on_request(const RequestLine &r)
{
    if (r.verb != "reboot")
        return; // the platform stand-ins' lines
    if (launch_.find(r.node) == nullptr) {
        note("reload asked for an unknown node " + r.node);
        return;
    }
    // Not from inside the file's own read: the reload appends to it.
    swd::post(loop_,
              [this, node = r.node, how = r.args.empty() ? std::string("-") : r.args[0]] { reload_node(node, how); });
}

std::string Supervisor::status_text() const
{
    std::string out = swd::format("ok\nrouter %u %s primary %s supervisor %d\n", launch_.conf.number,
                                  launch_.conf.name.empty() ? "-" : launch_.conf.name.c_str(), primary_.c_str(),
                                  static_cast<int>(::getpid()));
    for (const LaunchNode &n : launch_.nodes) {
        bool down = std::find(nodes_down_.begin(), nodes_down_.end(), n.name) != nodes_down_.end();
        auto state = node_state_.find(n.name);
        out += swd::format("node %s %s %s %s\n", n.name.c_str(), ip_text(n.ip).c_str(),
                           down                         ? "down"
                           : state != node_state_.end() ? state->second.c_str()
                                                        : "up",
                           n.root.c_str());
    }
    for (const auto &p : procs_)
        out += swd::format("proc %s %s %d %s %u %s\n", kind_name(p->kind), p->node.empty() ? "-" : p->node.c_str(),
                           static_cast<int>(p->pid), state_name(p->state), p->starts,
                           p->last_end.empty() ? "-" : p->last_end.c_str());
    return out;
}

std::string Supervisor::proc_command(ProcKind kind, const std::vector<std::string> &w)
{
    Proc *p = w.size() >= 3 ? find(kind, w[1]) : nullptr;
    if (p == nullptr)
        return "error no such " + std::string(kind_name(kind)) + "\n";
    const std::string &act = w[2];
    int sig = 0;
    if (act == "kill")
        sig = w.size() > 3 && w[3] == "-9" ? SIGKILL : SIGTERM;
    else if (act == "restart")
        sig = SIGTERM;
    else if (act == "stop" && kind == ProcKind::agent)
        sig = SIGSTOP;
    else if (act == "cont" && kind == ProcKind::agent)
        sig = SIGCONT;
    else
        return "error unknown action " + act + "\n";
    if (p->pid <= 0)
        return swd::format("error %s of %s is not running\n", kind_name(kind), w[1].c_str());
    if (act == "restart" && kind == ProcKind::agent)
        p->exits.clear(); // asked for: not counted against it
    pid_t pid = p->pid;
    ::kill(pid, sig);
    if (sig == SIGSTOP)
        p->state = ProcState::paused;
    else if (sig == SIGCONT)
        p->state = ProcState::running;
    return swd::format("ok %d\n", static_cast<int>(pid));
}

std::string Supervisor::node_command(const std::vector<std::string> &w)
{
    if (w.size() < 3 || launch_.find(w[1]) == nullptr)
        return "error no such node\n";
    const std::string &node = w[1];
    auto down = std::find(nodes_down_.begin(), nodes_down_.end(), node);
    if (w[2] == "down") {
        boot_leaves_.erase(node);
        node_state_.erase(node);
        stop_node(node);
        if (down == nodes_down_.end())
            nodes_down_.push_back(node);
        append("node " + node + " down");
    } else if (w[2] == "up") {
        if (down != nodes_down_.end())
            nodes_down_.erase(down);
        append("node " + node + " up");
        start_node(node);
    } else if (w[2] == "reload") {
        if (down != nodes_down_.end())
            return "error node is down\n";
        bool committed = false;
        for (size_t i = 3; i < w.size(); ++i) {
            if (w[i] == "--committed") {
                committed = true;
            } else if (w[i] == "--boot-secs" && i + 1 < w.size()) {
                char *end = nullptr;
                unsigned long secs = std::strtoul(w[++i].c_str(), &end, 10);
                if (*end != '\0' || w[i].empty() || secs > 3600)
                    return "error --boot-secs takes seconds up to 3600\n";
                next_boot_secs_[node] = static_cast<uint32_t>(secs);
            } else {
                return "error unknown reload option " + w[i] + "\n";
            }
        }
        Proc *agent = find(ProcKind::agent, node);
        if (agent != nullptr && agent->state == ProcState::running)
            ask_agent_reload(node, committed);
        else if (committed)
            return "error the agent of " + node + " is not running: it keeps the committed set\n";
        else
            reload_node(node, "simctl");
    } else {
        return "error unknown action " + w[2] + "\n";
    }
    return "ok\n";
}

const LaunchNode *Supervisor::live_standby()
{
    for (const LaunchNode &n : launch_.nodes) {
        if (!n.daemon || n.name == primary_ ||
            std::find(nodes_down_.begin(), nodes_down_.end(), n.name) != nodes_down_.end())
            continue;
        if (Proc *d = find(ProcKind::daemon, n.name); d != nullptr && d->state == ProcState::running)
            return &n;
    }
    return nullptr;
}

std::string Supervisor::failover()
{
    const LaunchNode *next = nullptr;
    for (const LaunchNode &n : launch_.nodes)
        if (n.daemon && n.name != primary_ &&
            std::find(nodes_down_.begin(), nodes_down_.end(), n.name) == nodes_down_.end() && next == nullptr)
            next = &n;
    if (next == nullptr)
        return "error no standby route processor is up\n";
    return failover_to(*next);
}

std::string Supervisor::failover_to(const LaunchNode &to)
{
    const LaunchNode *next = &to;
    std::string old = primary_;
    node_command({"node", old, "down"});
    primary_ = next->name;
    // The promoted daemon is not a first start: it resumes.
    append("respawn " + primary_ + " 2");
    append("primary " + primary_);
    note(swd::format("failover: %s down, %s primary", old.c_str(), primary_.c_str()));
    return "ok " + primary_ + "\n";
}

std::string Supervisor::command(const std::string &line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "error empty request\n";
    if (w[0] == "status")
        return status_text();
    if (w[0] == "agent")
        return proc_command(ProcKind::agent, w);
    if (w[0] == "daemon")
        return proc_command(ProcKind::daemon, w);
    if (w[0] == "node")
        return node_command(w);
    if (w[0] == "failover")
        return failover();
    if (w[0] == "down") {
        note("going down");
        stop_all();
        if (on_down_)
            swd::post(loop_, [fn = on_down_] { fn(); });
        return "ok\n";
    }
    return "error unknown request " + w[0] + "\n";
}

} // namespace simrouter
