// Whole routers of real processes: simrouter in the foreground as a child
// of the test (ended by its pid at the end), the agents, the daemons and
// the administration-plane simulator it starts, driven through simctl's
// client and the simrouter program.
#include "launcher_test_util.hpp"
#include "needs.h"
#include "router_claim.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

extern char **environ;

namespace
{

using launchtest::kSec;

// Runs a program of the build to its end; its exit status.
int run(std::vector<std::string> args)
{
    args[0] = std::string(SWD_BUILD_DIR) + "/bin/" + args[0];
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class Router
{
  public:
    Router(const std::string &dir, uint32_t wanted)
        : number(swdtest::claim_router(wanted)), conf(launchtest::write_example_router(dir, number)),
          client(launchtest::client_of(conf))
    {
    }
    ~Router() { stop(); }
    // Starts the supervisor with the test's environment and `env` ("NAME=value"
    // entries) added. Its registry of routers is the test's own unless the
    // test names one. The router's processes run on a clock five times as
    // fast as the real one (as the e2e routers' do) unless `env` names a
    // scale: the failure detection and the timers the tests wait for end
    // sooner, and no check here depends on their pace.
    void start(const std::vector<std::string> &env = {})
    {
        std::string prog = std::string(SWD_BUILD_DIR) + "/bin/simrouter";
        char *argv[] = {prog.data(), const_cast<char *>("up"), conf.data(), const_cast<char *>("--foreground"),
                        nullptr};
        std::vector<std::string> all = env;
        if (std::none_of(env.begin(), env.end(),
                         [](const std::string &e) { return e.starts_with("SWDEPLOY_CLOCK_SCALE="); }))
            all.push_back("SWDEPLOY_CLOCK_SCALE=5");
        if (getenv("SIMROUTER_REGISTRY") == nullptr)
            all.push_back("SIMROUTER_REGISTRY=" + conf.substr(0, conf.rfind('/')) + "/registry");
        for (char **e = environ; *e != nullptr; ++e)
            all.emplace_back(*e);
        std::vector<char *> envp;
        for (std::string &e : all)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        ASSERT_EQ(client.wait("all", "up", 30 * kSec), "");
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Every pid of the router's processes, by "<kind> <node>".
    std::map<std::string, int> pids() const
    {
        std::map<std::string, int> out;
        if (std::optional<simrouter::RouterStatus> st = client.status())
            for (const simrouter::ProcRow &p : st->procs)
                out[p.kind + " " + p.node] = p.pid;
        return out;
    }

    // The router number claimed: another test may hold the one wanted.
    uint32_t number;
    std::string conf;
    simrouter::SimClient client;
    pid_t pid = -1;
};

bool gone(int pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Up: every agent adopts the primary's daemon as its lead, that daemon goes
// active and the standby's waits; status shows each node with its pids and
// agent state; supervision brings back a killed agent and a restarted daemon
// (a respawn) with new pids; failover makes the standby active;
// "simrouter down" leaves no process of the router, and the next start
// reuses the roots.
TEST(RouterProcess, UpSuperviseDownAndUpAgain)
{
    swdtest::TempRoot root;
    Router r(root.path("/r"), 41);
    ASSERT_NO_FATAL_FAILURE(r.start());
    ASSERT_EQ(r.client.wait("all", "lead", 30 * kSec), "");
    // Every node's first load path is the image its root was made with.
    ASSERT_EQ(r.client.wait("all", "active-contains=zorv-base-7.0.1-r1", 30 * kSec), "");
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "log=Instmgr has contacted all instagts, system stable", 30 * kSec), "");
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "log=Inst_mgr go active.", 30 * kSec), "");
    EXPECT_EQ(r.client.check("0/RP1/VM0", "daemon=running"), "");
    EXPECT_NE(r.client.check("0/RP1/VM0", "log=Inst_mgr go active."), "") << "the standby went active";
    std::map<std::string, int> first = r.pids();
    ASSERT_EQ(first.size(), 7u); // administration plane, four agents, two daemons
    std::string report = r.client.report("").value_or("");
    for (const char *node : {"0/RP0/VM0", "0/RP1/VM0", "0/0/VM1", "0/1/VM1"}) {
        EXPECT_NE(report.find(node), std::string::npos) << report;
        EXPECT_NE(report.find(std::to_string(first[std::string("agent ") + node])), std::string::npos) << report;
    }
    EXPECT_NE(report.find("lead 127."), std::string::npos) << report;
    EXPECT_NE(report.find("\n  active "), std::string::npos) << report;

    std::string lc_agent = std::to_string(first["agent 0/1/VM1"]);
    ASSERT_EQ(r.client.call("agent 0/1/VM1 kill -9"), "ok " + lc_agent + "\n");
    ASSERT_EQ(r.client.wait("0/1/VM1", "agent-pid!=" + lc_agent, 5 * kSec), "");
    ASSERT_EQ(r.client.wait("0/1/VM1", "lead", 30 * kSec), "");
    // The lead's daemon sees the old agent go and the new one come.
    std::string lc_ip = "Node IP 127." + std::to_string(r.number) + ".3.2 PID ",
                lc_agent_now = std::to_string(r.pids()["agent 0/1/VM1"]);
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "log=" + lc_ip + lc_agent + " went DOWN.", 10 * kSec), "");
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "log=" + lc_ip + lc_agent_now + " went UP.", 10 * kSec), "");
    std::string daemon = std::to_string(first["daemon 0/RP0/VM0"]);
    ASSERT_EQ(r.client.call("daemon 0/RP0/VM0 restart"), "ok " + daemon + "\n");
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "daemon-pid!=" + daemon, 10 * kSec), "");
    EXPECT_EQ(r.client.check("0/RP0/VM0", "daemon-starts>=2"), "");
    // A respawn: it resumes instead of clearing the checkpoint as a first spawn.
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "log#2=Inst_mgr go active.", 30 * kSec), "");
    EXPECT_NE(r.client.check("0/RP0/VM0", "log#2=First spawn of swdeployd; Clear checkpoint"), "");

    // Failover: the primary's node goes down and the standby's daemon, the
    // same process, goes active.
    int standby = r.pids()["daemon 0/RP1/VM0"];
    ASSERT_EQ(r.client.call("failover"), "ok 0/RP1/VM0\n");
    EXPECT_EQ(r.client.check("0/RP0/VM0", "down"), "");
    // A wait for the lead right after the failover waits for the new one.
    ASSERT_EQ(r.client.wait("0/0/VM1", "lead", 60 * kSec), "");
    EXPECT_NE(r.client.agent("0/0/VM1", "status")
                  .value_or("")
                  .find("\nlead 127." + std::to_string(r.number) + ".1.1 pid " + std::to_string(standby) + "\n"),
              std::string::npos)
        << r.client.agent("0/0/VM1", "status").value_or("");
    ASSERT_EQ(r.client.wait("0/RP1/VM0", "log=Inst_mgr go active.", 60 * kSec), "");
    EXPECT_EQ(r.pids()["daemon 0/RP1/VM0"], standby);
    EXPECT_NE(r.client.check("0/RP1/VM0", "log=First spawn of swdeployd"), "");
    ASSERT_EQ(r.client.call("node 0/RP0/VM0 up"), "ok\n");
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "up", 10 * kSec), "");
    // So does one right after a reload of the primary asked of its agent.
    ASSERT_EQ(r.client.call("node 0/RP1/VM0 reload"), "ok\n");
    EXPECT_EQ(r.client.check("0/0/VM1", "lead"), "0/0/VM1: not lead") << "the reload is pending";
    ASSERT_EQ(r.client.wait("0/0/VM1", "lead", 60 * kSec), "");
    EXPECT_NE(r.pids()["daemon 0/RP1/VM0"], standby);
    EXPECT_NE(r.client.agent("0/0/VM1", "status")
                  .value_or("")
                  .find("\nlead 127." + std::to_string(r.number) + ".1.1 pid " +
                        std::to_string(r.pids()["daemon 0/RP1/VM0"]) + "\n"),
              std::string::npos)
        << r.client.agent("0/0/VM1", "status").value_or("");

    std::map<std::string, int> before_down = r.pids();
    ASSERT_EQ(run({"simrouter", "down", r.conf}), 0);
    int st = 0;
    ASSERT_EQ(waitpid(r.pid, &st, 0), r.pid);
    r.pid = -1;
    for (const auto &[what, pid] : before_down)
        EXPECT_TRUE(pid <= 0 || gone(pid)) << what << " pid " << pid << " still runs";

    std::string kept = r.client.launch().find("0/RP0/VM0")->root + "/kept";
    swdtest::write_file(kept, "x");
    ASSERT_NO_FATAL_FAILURE(r.start());
    EXPECT_EQ(swdtest::read_file(kept), "x");
    EXPECT_EQ(r.client.status()->procs.size(), 7u);
}

// The install database of the primary route processor follows to the
// standby's root: a file made in RP0's instdb is listed in the daemon's master
// file list, RP1's agent pulls it into its own root and reaches its initial
// data sync. The processes run on a clock ten times as fast, so that the
// series' first list (a minute after the daemon's start) comes in seconds.
TEST(RouterProcess, InstallDatabaseReachesTheStandby)
{
    swdtest::TempRoot root;
    Router r(root.path("/r"), 44);
    ASSERT_NO_FATAL_FAILURE(r.start({"SWDEPLOY_CLOCK_SCALE=10"}));
    const std::string rp0 = r.client.launch().find("0/RP0/VM0")->root, rp1 = r.client.launch().find("0/RP1/VM0")->root;
    const std::string name = "/var/log/install/instdb/sync_probe.txt", text = "made on RP0\n";
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "file=/var/log/install/instdb", 30 * kSec), "");
    // Written whole before it is named, as the daemon writes its files.
    swdtest::write_file(rp0 + name + ".tmp", text);
    ASSERT_EQ(rename((rp0 + name + ".tmp").c_str(), (rp0 + name).c_str()), 0);

    ASSERT_EQ(r.client.wait("0/RP1/VM0", "file=" + name, 120 * kSec), "");
    EXPECT_EQ(swdtest::read_file(rp1 + name), text);
    ASSERT_EQ(r.client.wait("0/RP1/VM0", "agent-log=Node achieved Initial Data Sync (IDT)", 60 * kSec), "");
    EXPECT_EQ(r.client.check("0/RP0/VM0", "log=RP sync: sending MFL"), "");
    EXPECT_NE(r.client.check("0/0/VM1", "file=" + name), "") << "a line card keeps no install database";
}

// The network namespace of a process.
std::string netns_of(int pid)
{
    char link[64] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    return readlink(path.c_str(), link, sizeof link - 1) > 0 ? std::string(link) : std::string("?");
}

// A child that listens for the router's control group on the route
// processor's loopback address, in the network namespace of process
// `ns_pid` (> 0) or in the host's. Its socket shares the group's port as the
// agents' do (bound before the child becomes user 65534); it writes 'b' to
// `out` once it listens and 'h' when a datagram comes.
pid_t group_listener(uint32_t group, uint32_t ifaddr, int ns_pid, int out)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (ns_pid > 0) {
        int ns = open(("/proc/" + std::to_string(ns_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
            _exit(10);
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5010);
    a.sin_addr.s_addr = htonl(group);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(ifaddr);
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        _exit(11);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(12);
    char buf[2048];
    if (write(out, "b", 1) != 1 || recv(s, buf, sizeof buf, 0) < 0 || write(out, "h", 1) != 1)
        _exit(13);
    _exit(0);
}

// The next byte from `fd` within `ms` of real time, or 0.
char byte_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1 ? c : 0;
}

// What user 65534 gets from `fn` run in a child as that user: 0 or an errno
// value.
int as_other_user(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(255);
        _exit(fn());
    }
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A router runs in a network namespace of its own by default: every process
// of it shares one that is not the host's, and on that namespace's loopback
// the agents hear the daemon's groups and it goes active. Another user of the
// host hears none of its datagrams, and finds its run directory closed: it
// can plant no FIFO where a node reads its respawn count, nor a socket where
// the daemon meets the administration plane.
TEST(RouterProcess, OwnNetworkNamespaceAndRunDirectory)
{
    if (!swdtest::can_make_netns())
        SWD_NEEDS("a network namespace of its own (root)");
    swdtest::TempRoot root;
    Router r(root.path("/r"), 45);
    ASSERT_EQ(swd::RouterConf::parse(swdtest::read_file(r.conf))->simulation_keys.find("netns"), nullptr);
    ASSERT_NO_FATAL_FAILURE(r.start());
    ASSERT_EQ(r.client.wait("all", "lead", 30 * kSec), "");
    ASSERT_EQ(r.client.wait("0/RP0/VM0", "log=Inst_mgr go active.", 30 * kSec), "");
    std::map<std::string, int> pids = r.pids();
    std::string ns = netns_of(pids["agent 0/0/VM1"]);
    EXPECT_NE(ns, netns_of(getpid()));
    for (const auto &[what, pid] : pids)
        EXPECT_EQ(netns_of(pid), ns) << what;

    const simrouter::Launch &l = r.client.launch();
    uint32_t group = l.conf.mcast(7).value_or(0), rp0 = l.find("0/RP0/VM0")->ip;
    int host_out[2], ns_out[2];
    ASSERT_EQ(pipe2(host_out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ns_out, O_CLOEXEC), 0);
    pid_t host = group_listener(group, rp0, 0, host_out[1]);
    ASSERT_EQ(byte_within(host_out[0], 10000), 'b');
    // The same listener in the router's namespace hears the lead's pings
    // while the host's listens.
    pid_t inside = group_listener(group, rp0, pids["agent 0/0/VM1"], ns_out[1]);
    EXPECT_EQ(byte_within(ns_out[0], 10000), 'b');
    EXPECT_EQ(byte_within(ns_out[0], 30000), 'h');
    EXPECT_EQ(byte_within(host_out[0], 0), 0) << "the host's namespace carried the router's group";
    for (pid_t pid : {host, inside}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {host_out[0], host_out[1], ns_out[0], ns_out[1]})
        close(fd);

    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
    const std::string run = l.run_dir();
    for (const char *sub : {"", "/sim", "/msgchan", "/ds", "/swagent", "/log"}) {
        struct stat st {
        };
        ASSERT_EQ(lstat((run + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
        EXPECT_EQ(st.st_uid, geteuid()) << sub;
        EXPECT_TRUE((st.st_mode & 07777) == 0700 || (st.st_mode & 07777) == 0750)
            << sub << " " << std::oct << (st.st_mode & 07777);
    }
    EXPECT_EQ(as_other_user([&] { return mkfifo((run + "/sim/respawn.0_RP1_VM0").c_str(), 0666) == 0 ? 0 : errno; }),
              EACCES);
    std::string plane = run + "/msgchan/" + l.conf.admin_endpoint.substr(0, l.conf.admin_endpoint.find(':')) + "_x";
    EXPECT_EQ(as_other_user([&] {
                  int s = socket(AF_UNIX, SOCK_STREAM, 0);
                  sockaddr_un a{};
                  a.sun_family = AF_UNIX;
                  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", plane.c_str());
                  return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
              }),
              EACCES);
}

struct UpResult {
    int status = -1; // as waitpid gives it
    std::string err; // what it wrote on standard error
};

// "simrouter up" of the configuration (`mode`: "--foreground" or nullptr)
// in a child process, as user 65534 when `other_user`.
UpResult simrouter_up(const std::string &conf, const char *mode, bool other_user)
{
    UpResult r;
    int err[2];
    if (pipe(err) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], 2);
        if (other_user && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(255);
        std::string prog = std::string(SWD_BUILD_DIR) + "/bin/simrouter";
        execl(prog.c_str(), prog.c_str(), "up", conf.c_str(), mode, static_cast<char *>(nullptr));
        _exit(254);
    }
    close(err[1]);
    char buf[512];
    for (ssize_t k; (k = read(err[0], buf, sizeof buf)) > 0;)
        r.err.append(buf, static_cast<size_t>(k));
    close(err[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// Where this process may make no network namespace (user 65534 here),
// "simrouter up" says so in one line and starts nothing, unless the
// configuration writes "netns = no".
TEST(RouterProcess, RefusedWithoutANamespaceUnlessNetnsNoIsWritten)
{
    if (geteuid() != 0)
        SWD_NEEDS("root, to run simrouter as another user");
    swdtest::TempRoot root;
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
    Router r(root.path("/r"), 47);
    // In the foreground and in the background alike: the background's log
    // and roots are not made either.
    for (const char *mode : {"--foreground", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(mode != nullptr ? mode : "background");
        UpResult up = simrouter_up(r.conf, mode, true);
        EXPECT_TRUE(WIFEXITED(up.status) && WEXITSTATUS(up.status) == 1) << up.status;
        EXPECT_EQ(up.err,
                  "simrouter: router " + std::to_string(r.number) +
                      " cannot run in a network namespace of its own (Operation not permitted); write \"netns = "
                      "no\" under [simulation] to run it in the host's network\n");
        EXPECT_FALSE(std::filesystem::exists(r.client.launch().roots)) << "nothing was made";
    }
}

// A number that another process holds (not one that started simrouter)
// refuses "simrouter up" in one line naming the holder, before anything is
// made: in the background neither its roots folder nor its log.
TEST(RouterProcess, RefusedNumberMakesNothing)
{
    swdtest::TempRoot root;
    int up[2], release[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(up[0]);
        close(release[1]);
        uint32_t n = simcommon::claim_free_router(61);
        (void)!write(up[1], &n, sizeof n);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(up[1]);
    close(release[0]);
    uint32_t n = 0;
    ASSERT_EQ(read(up[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    ASSERT_NE(n, 0u);
    const std::string conf = launchtest::write_example_router(root.path("/r"), n);
    const std::string roots = launchtest::client_of(conf).launch().roots;
    for (const char *mode : {"--foreground", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(mode != nullptr ? mode : "background");
        UpResult up = simrouter_up(conf, mode, false);
        EXPECT_TRUE(WIFEXITED(up.status) && WEXITSTATUS(up.status) == 1) << up.status;
        EXPECT_EQ(up.err, "simrouter: router number " + std::to_string(n) + " is claimed by process " +
                              std::to_string(holder) +
                              " on this host (a test or another router); write another number under [router]\n");
        EXPECT_FALSE(std::filesystem::exists(roots)) << "nothing was made";
    }
    close(release[1]);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    close(up[0]);
}

// Two routers side by side, each with its own number, groups and run
// directory: both come up, and a node reload in the second, named by its
// number, leaves every process of the first as it was. The reloaded node's
// agent keeps that it boots the committed set.
TEST(RouterProcess, TwoRoutersSideBySide)
{
    swdtest::TempRoot root;
    swdtest::ScopedEnv registry("SIMROUTER_REGISTRY", root.path("/registry"));
    Router one(root.path("/one"), 42), two(root.path("/two"), 43);
    ASSERT_NO_FATAL_FAILURE(one.start());
    ASSERT_NO_FATAL_FAILURE(two.start());
    ASSERT_EQ(one.client.wait("all", "lead", 30 * kSec), "");
    ASSERT_EQ(two.client.wait("all", "lead", 30 * kSec), "");
    std::map<std::string, int> before = one.pids();
    std::string old = std::to_string(two.pids()["agent 0/0/VM1"]);
    std::string number = std::to_string(two.client.launch().conf.number);
    ASSERT_EQ(run({"simctl", "--router", number, "node", "0/0/VM1", "reload", "--committed"}), 0);
    ASSERT_EQ(two.client.wait("0/0/VM1", "agent-pid!=" + old, 30 * kSec), "");
    ASSERT_EQ(two.client.wait("0/0/VM1", "lead", 30 * kSec), "");
    EXPECT_EQ(two.client.check("0/0/VM1", "agent-log=node reloaded (committed)"), "");
    EXPECT_NE(run({"simctl", "--router", "254", "status"}), 0) << "no router 254 runs";
    EXPECT_EQ(one.pids(), before);
    EXPECT_EQ(one.client.check("all", "lead"), "");
}

} // namespace
