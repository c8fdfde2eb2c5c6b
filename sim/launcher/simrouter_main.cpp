// simrouter: brings a simulated router up as processes and supervises them.
//   simrouter up <router.conf> [--roots DIR] [--foreground]
//   simrouter down <router.conf> [--roots DIR]
// "up" returns once every process has been started, leaving the supervisor
// in the background (--foreground: it stays in this process); "down" ends
// every process of the router by pid and then the supervisor. The supervisor
// holds the claim of the router's number (router_claim.hpp) while the router
// is up, so that tests started meanwhile take other numbers; "up" refuses a
// number that another process holds.
#include "router_claim.hpp"
#include "simctl_client.hpp"
#include "supervisor.hpp"

#include "reactor.h"
#include "swd/clock.hpp"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "swd/loop.hpp"
#include "tstamp.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

reactor_t *g_loop = nullptr;

int usage()
{
    std::fprintf(stderr, "usage: simrouter up <router.conf> [--roots DIR] [--foreground]\n"
                         "       simrouter down <router.conf> [--roots DIR]\n");
    return 2;
}

// Why the router cannot have a network namespace of its own, in one line:
// also what runs it in the host's network.
std::string netns_refusal(const simrouter::Launch &launch, int err)
{
    return launch.netns_written ? swd::format("cannot enter a network namespace of its own: %s\n", std::strerror(err))
                                : swd::format("router %u cannot run in a network namespace of its own (%s); write "
                                              "\"netns = no\" under [simulation] to run it in the host's network\n",
                                              launch.conf.number, std::strerror(err));
}

// Whether a process of this user may have a network namespace of its own:
// tried by a child that goes at once, so that a refused router makes nothing.
int probe_netns()
{
    pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0)
        ::_exit(simrouter::enter_own_netns());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return errno;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
}

// Claims the router's number as the tests claim theirs: "" or why not, in one
// line.
std::string claim_number(const simrouter::Launch &launch)
{
    const uint32_t n = launch.conf.number;
    simcommon::RouterClaim claim = simcommon::claim_router_number(n);
    if (claim.claimed)
        return "";
    if (claim.error != 0)
        return swd::format("cannot claim router number %u: %s\n", n, std::strerror(claim.error));
    std::string by = claim.holder != 0 ? swd::format("process %d", static_cast<int>(claim.holder)) : "another process";
    return swd::format("router number %u is claimed by %s on this host (a test or another router); write another "
                       "number under [router]\n",
                       n, by.c_str());
}

// Runs the supervisor on this process's loop until the router is taken
// down or a signal ends it. `ready` (or -1) hears "ok" or the reason it
// could not start. `probed`: the namespace was tried already.
int supervise(const simrouter::Launch &launch, int ready, bool probed)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: SIGTERM and SIGINT end the loop from the
    // loop's own thread (the router's processes start with no signal
    // blocked).
    swd::EndSignals ends;
    // Before the loop starts its threads: every process of the router is
    // started from this thread and shares its namespace.
    auto refuse = [ready](const std::string &answer) {
        if (ready >= 0) {
            (void)!::write(ready, answer.data(), answer.size());
            ::close(ready);
        }
        std::fputs(("simrouter: " + answer).c_str(), stderr);
        return 1;
    };
    // A router that cannot have its namespace is refused before anything,
    // its claim included; the claim is then taken in the host's namespace,
    // where every router's is.
    if (launch.netns && !probed)
        if (int err = probe_netns(); err != 0)
            return refuse(netns_refusal(launch, err));
    // The router's number is this process's for as long as the router is up,
    // unless the process that started it holds it (a test).
    if (std::string err = claim_number(launch); !err.empty())
        return refuse(err);
    if (launch.netns) {
        if (int err = simrouter::enter_own_netns(); err != 0)
            return refuse(netns_refusal(launch, err));
        // The loss rules, in this namespace only (the configuration refuses
        // loss without one).
        if (std::string err = simrouter::set_loss(launch); !err.empty())
            return refuse(err + "\n");
    }
    g_loop = reactor_create("simrouter", 0);
    if (g_loop == nullptr) {
        std::fprintf(stderr, "simrouter: cannot create the event loop\n");
        return 1;
    }
    int rc = 0;
    {
        simrouter::Supervisor sup(launch, simrouter::default_programs(), g_loop);
        if (int e = sup.become_subreaper(); e != 0)
            std::fprintf(stderr, "simrouter: cannot collect the processes its nodes leave: %s\n", std::strerror(e));
        std::string err = sup.start();
        std::string answer = err.empty() ? "ok\n" : err + "\n";
        if (ready >= 0) {
            (void)!::write(ready, answer.data(), answer.size());
            ::close(ready);
        }
        if (!err.empty()) {
            std::fprintf(stderr, "simrouter: %s\n", err.c_str());
            rc = 1;
        } else {
            sup.on_down([] { reactor_exit_from_block(g_loop); });
            if (int e = ends.watch(g_loop, [] { reactor_exit_from_block(g_loop); }); e != 0)
                std::fprintf(stderr, "simrouter: cannot watch for SIGTERM and SIGINT: %s\n", std::strerror(e));
            reactor_block(g_loop);
        }
    }
    reactor_destroy(g_loop);
    return rc;
}

int up(const simrouter::Launch &launch, bool foreground)
{
    simrouter::SimClient client(launch);
    if (client.status()) {
        std::fprintf(stderr, "simrouter: router %u is already up (%s)\n", launch.conf.number,
                     launch.socket_path().c_str());
        return 1;
    }
    if (foreground)
        return supervise(launch, -1, false);
    if (launch.netns) {
        if (int err = probe_netns(); err != 0) {
            std::fputs(("simrouter: " + netns_refusal(launch, err)).c_str(), stderr);
            return 1;
        }
    }
    // Nothing is made for a router whose number another process holds: the
    // claim is taken here and the supervisor forked below keeps it.
    if (std::string err = claim_number(launch); !err.empty()) {
        std::fputs(("simrouter: " + err).c_str(), stderr);
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(launch.roots, ec);
    std::string log = launch.roots + "/simrouter.log";
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    int pipefd[2];
    if (out < 0 || ::pipe2(pipefd, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "simrouter: %s: %s\n", log.c_str(), std::strerror(errno));
        return 1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "simrouter: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        ::close(pipefd[0]);
        ::setsid();
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::_exit(supervise(launch, pipefd[1], true));
    }
    ::close(pipefd[1]);
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            answer.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    if (answer != "ok\n") {
        std::fprintf(stderr, "simrouter: %s", answer.empty() ? "the supervisor ended at once\n" : answer.c_str());
        return 1;
    }
    std::printf("router %u up: supervisor pid %d, control %s, log %s\n", launch.conf.number, static_cast<int>(pid),
                launch.socket_path().c_str(), log.c_str());
    return 0;
}

int down(const simrouter::Launch &launch)
{
    simrouter::SimClient client(launch);
    std::string err;
    std::optional<simrouter::RouterStatus> st = client.status(&err);
    if (!st) {
        std::fprintf(stderr, "simrouter: router %u is not up (%s)\n", launch.conf.number, err.c_str());
        return 1;
    }
    std::optional<std::string> a = client.call("down", &err);
    if (!a || *a != "ok\n") {
        std::fprintf(stderr, "simrouter: %s\n", a ? a->c_str() : err.c_str());
        return 1;
    }
    // Every process of the router has ended; the supervisor follows. Its end
    // is awaited on a pidfd, which tells an end that nobody has collected yet
    // (a supervisor in the foreground of its caller stays a zombie until the
    // caller waits for it, and a zombie still answers kill(pid, 0)).
    uint64_t deadline = tstamp_get_stamp_fast() + 10ull * 1000000000ull;
    swd::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, st->supervisor, 0)));
    if (ended.get() >= 0) {
        pollfd p{ended.get(), POLLIN, 0};
        for (uint64_t ns; (ns = swd::clock_slice_ns(deadline)) > 0;)
            if (::poll(&p, 1, static_cast<int>(ns / 1000000ull) + 1) > 0)
                break;
    } else {
        while (::kill(st->supervisor, 0) == 0 && tstamp_get_stamp_fast() < deadline)
            swd::clock_sleep(20ull * 1000000ull);
    }
    std::printf("router %u down\n", launch.conf.number);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string verb = argv[1], conf = argv[2], roots;
    bool foreground = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--roots") == 0 && i + 1 < argc)
            roots = argv[++i];
        else if (std::strcmp(argv[i], "--foreground") == 0)
            foreground = true;
        else
            return usage();
    }
    std::string err;
    std::optional<simrouter::Launch> launch = simrouter::load_launch(conf, roots, &err);
    if (!launch) {
        std::fprintf(stderr, "simrouter: %s\n", err.c_str());
        return 1;
    }
    if (verb == "up")
        return up(*launch, foreground);
    if (verb == "down")
        return down(*launch);
    return usage();
}
