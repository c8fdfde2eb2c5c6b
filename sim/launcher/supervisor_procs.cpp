// The supervisor's processes: their start in the node's group, their end
// and restart, the failing daemon's failover, the groups' keepers and their
// end, the collection of inherited processes, the router's end.
#include "supervisor.hpp"

#include "swd/clock.hpp"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/provision.hpp"
#include "tstamp.h"
#include "zorv_os.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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

// Waits up to `ms` of real time for the process behind `pidfd` to end.
bool ended_within(int pidfd, int ms)
{
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc > 0;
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
    if (p.boot && p.kind == ProcKind::agent) {
        env.push_back(p.alone ? "SWDEPLOY_NODE_BOOT=alone" : "SWDEPLOY_NODE_BOOT=1");
        // The node's boot time, as its platform reports it to the node's
        // processes (the uptime the version view shows).
        if (int err = swd::record_node_boot(root); err != 0)
            note(swd::format("cannot record the boot time of %s: %s", p.node.c_str(), std::strerror(err)));
    }
    p.boot = false;
    p.alone = false;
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
    // An agent that took a node reload and ends before it asked for it
    // leaves nothing to wait for.
    if (auto st = node_state_.find(p.node);
        p.kind == ProcKind::agent && st != node_state_.end() && st->second == "reloading")
        node_state_.erase(st);
    bool again = p.kind == ProcKind::daemon || std::exchange(p.restart_asked, false) || WIFSIGNALED(status) ||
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
    // While its agent was down the primary's pushes did not reach the
    // node's install database.
    if (p.kind == ProcKind::agent)
        mark_syncing(p.node, "had its agent started again");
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
    p.restart_asked = false;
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
    for (ReloadWaiter &w : std::exchange(reload_waiters_, {}))
        w.respond("error the router goes down\n");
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

} // namespace simrouter
