// The supervisor in the test process, with small stand-in programs for the
// agent, the daemon and the administration plane whose exits each test
// plans: the restart rules, node reloads asked through the request file,
// node down and up, failover, and the configuration it starts from.
#include "base_packages.hpp"
#include "launcher_test_util.hpp"
#include "supervisor.hpp"

#include "control.hpp"
#include "events_test_util.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace
{

using launchtest::kSec;

int count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Each start notes in <root>/<program>.boots whether it is the node's boot
// (SWDEPLOY_NODE_BOOT) and takes the next line of <root>/<program>.plan:
// "run" (or no line) keeps running, "child" runs and starts a program of its own (its pid
// in <root>/<program>.child), "term0" runs and ends with status 0 on SIGTERM (as the
// agent does; from before it notes its start), a number is the exit status.
constexpr const char *kStandIn = R"(#!/bin/sh
k=$(basename "$0")
n=$(( $(cat "$SWDEPLOY_ROOT/$k.starts" 2>/dev/null || echo 0) + 1 ))
act=$(sed -n "${n}p" "$SWDEPLOY_ROOT/$k.plan" 2>/dev/null)
if [ "$act" = term0 ]; then trap 'exit 0' TERM; fi
echo $n > "$SWDEPLOY_ROOT/$k.starts"
echo "${SWDEPLOY_NODE_BOOT:-0}" >> "$SWDEPLOY_ROOT/$k.boots"
case "$act" in
  ''|run) exec sleep 600 ;;
  term0) sleep 600 & wait $!; exit 0 ;;
  child) sleep 600 & echo $! > "$SWDEPLOY_ROOT/$k.child.new"; mv "$SWDEPLOY_ROOT/$k.child.new" "$SWDEPLOY_ROOT/$k.child"
         exec sleep 600 ;;
  *) exit "$act" ;;
esac
)";

class SupervisorTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        conf_path = launchtest::write_example_router(root.path("/r"), swdtest::claim_router(61));
        std::string err;
        launch = *simrouter::load_launch(conf_path, "", &err);
        for (const char *prog : {"agent", "daemon", "admin"}) {
            std::string path = root.path("/bin/") + prog;
            root.write(std::string("/bin/") + prog, kStandIn);
            ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        }
        programs = {root.path("/bin/agent"),
                    root.path("/bin/daemon"),
                    root.path("/bin/admin"),
                    std::string(SWD_BUILD_DIR) + "/bin/rpmfixture",
                    std::string(SWD_BUILD_DIR) + "/bin/simproc",
                    root.path("/bin")};
        loop.start();
    }
    void TearDown() override { down(); }

    void up()
    {
        sup = std::make_unique<simrouter::Supervisor>(launch, programs, loop.loop());
        std::string err;
        evtest::on_loop(loop.loop(), [&] { err = sup->start(); });
        ASSERT_EQ(err, "");
    }
    void down()
    {
        if (sup)
            evtest::on_loop(loop.loop(), [&] { sup.reset(); });
    }
    // Plans the exits of a program of a node (its start counter restarts).
    void plan(const std::string &node, const std::string &prog, const std::string &lines)
    {
        std::string dir = launch.find(node)->root;
        swdtest::make_dirs(dir);
        swdtest::write_file(dir + "/" + prog + ".plan", lines);
        ::unlink((dir + "/" + prog + ".starts").c_str());
        ::unlink((dir + "/" + prog + ".boots").c_str());
    }
    // Per start of a program of a node, whether it was the node's boot; read
    // once `starts` starts have noted it (each notes it as it begins).
    std::string boots(const std::string &node, const std::string &prog, uint32_t starts) const
    {
        const std::string path = launch.find(node)->root + "/" + prog + ".boots";
        std::string text = swdtest::read_file(path);
        for (uint64_t end = tstamp_get_stamp_fast() + 20 * kSec;
             count(text, "\n") < static_cast<int>(starts) && tstamp_get_stamp_fast() < end;
             text = swdtest::read_file(path))
            swd::clock_sleep(kSec / 20);
        return text;
    }
    simrouter::ProcRow row(const std::string &kind, const std::string &node)
    {
        std::optional<simrouter::RouterStatus> st = client().status();
        const simrouter::ProcRow *r = st ? st->proc(kind, node) : nullptr;
        return r ? *r : simrouter::ProcRow{};
    }
    simrouter::SimClient client() const { return simrouter::SimClient(launch); }
    std::string requests() const { return swdtest::read_file(launch.control_file()); }

    std::string conf_path;
    simrouter::Launch launch;
    simrouter::Programs programs;
    evtest::LoopThread loop{"supervisor_test"};
    std::unique_ptr<simrouter::Supervisor> sup;
};

// Which exits bring a process back: "restart me" or any exit of the daemon
// does; another exit of an agent leaves it down; more than five exits in a
// minute leave any process down.
TEST_F(SupervisorTest, RestartRules)
{
    struct Case {
        const char *what, *kind, *node, *plan, *state;
        uint32_t starts;
        const char *last_end;
    } cases[] = {
        {"agent asks for a restart", "agent", "0/0/VM1", "75\nrun\n", "running", 2, "exit 75"},
        {"agent exits otherwise", "agent", "0/0/VM1", "1\n", "exited", 1, "exit 1"},
        {"daemon: failed go-active, test hook", "daemon", "0/RP0/VM0", "1\n5\nrun\n", "running", 3, "exit 5"},
        {"agent in a loop of restarts", "agent", "0/1/VM1", "75\n75\n75\n75\n75\n75\n75\n75\n", "failed", 6, "exit 75"},
        {"standby daemon in a loop of exits", "daemon", "0/RP1/VM0", "1\n1\n1\n1\n1\n1\n1\n1\n", "failed", 6, "exit 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plan(c.node, c.kind, c.plan);
        up();
        simrouter::SimClient cl = client();
        std::string k = c.kind;
        ASSERT_EQ(cl.wait(c.node, k + "-starts>=" + std::to_string(c.starts), 20 * kSec), "");
        ASSERT_EQ(cl.wait(c.node, k + "=" + c.state, 20 * kSec), "");
        simrouter::ProcRow r = row(c.kind, c.node);
        EXPECT_EQ(r.starts, c.starts);
        EXPECT_EQ(r.last_end, c.last_end);
        // Only the agent's start with its node boots the node.
        std::string boot_lines = k == "agent" ? "1\n" : "0\n";
        for (uint32_t i = 1; i < c.starts; ++i)
            boot_lines += "0\n";
        EXPECT_EQ(boots(c.node, k, c.starts), boot_lines);
        EXPECT_EQ(row("agent", "0/RP1/VM0").starts, 1u) << "another node was disturbed";
        down();
        plan(c.node, c.kind, "");
    }
}

// The primary's daemon that ends a sixth time within a minute: with the
// standby's daemon running, the supervisor fails over to it (the primary's
// node goes down, the standby's daemon is promoted as a respawn) and says
// why; with the standby's daemon left down too, or with a standby that
// booted into the running router and has not caught up with the primary, the
// primary's stays down.
TEST_F(SupervisorTest, PrimaryDaemonInALoopOfExitsFailsOverToALiveStandby)
{
    struct Case {
        const char *what, *standby_plan;
        bool standby_rejoins, fails_over;
    } cases[] = {
        {"standby daemon runs", "", false, true},
        {"standby daemon failed", "1\n1\n1\n1\n1\n1\n1\n1\n", false, false},
        {"standby syncing", "", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Its first start runs, the next ones exit at once.
        plan("0/RP0/VM0", "daemon", "run\n1\n1\n1\n1\n1\n1\n1\n");
        plan("0/RP1/VM0", "daemon", c.standby_plan);
        testing::internal::CaptureStderr();
        up();
        simrouter::SimClient cl = client();
        ASSERT_EQ(cl.wait("0/RP1/VM0", *c.standby_plan == '\0' ? "daemon=running" : "daemon=failed", 20 * kSec), "");
        if (c.standby_rejoins) {
            ASSERT_EQ(cl.call("node 0/RP1/VM0 down"), "ok\n");
            ASSERT_EQ(cl.call("node 0/RP1/VM0 up"), "ok\n");
            ASSERT_EQ(cl.wait("0/RP1/VM0", "daemon=running", 20 * kSec), "");
        }
        int standby = row("daemon", "0/RP1/VM0").pid;
        // Ended once it has counted its first start, so that the next one
        // takes the plan's next line.
        const std::string starts = launch.find("0/RP0/VM0")->root + "/daemon.starts";
        for (uint64_t guard = tstamp_get_stamp_fast() + 20 * kSec;
             swdtest::read_file(starts) != "1\n" && tstamp_get_stamp_fast() < guard;)
            swd::clock_sleep(kSec / 100);
        ASSERT_EQ(cl.call("daemon 0/RP0/VM0 kill").value_or("").rfind("ok ", 0), 0u);
        if (c.fails_over) {
            ASSERT_EQ(cl.wait("0/RP0/VM0", "down", 20 * kSec), "");
            EXPECT_EQ(client().status()->primary, "0/RP1/VM0");
            EXPECT_EQ(row("daemon", "0/RP1/VM0").pid, standby) << "the standby daemon is promoted, not restarted";
            EXPECT_EQ(count(requests(), "node 0/RP0/VM0 down\nrespawn 0/RP1/VM0 2\nprimary 0/RP1/VM0\n"), 1);
        } else {
            ASSERT_EQ(cl.wait("0/RP0/VM0", "daemon=failed", 20 * kSec), "");
            EXPECT_EQ(client().status()->primary, "0/RP0/VM0");
            EXPECT_EQ(cl.check("0/RP0/VM0", "agent=running"), "") << "the node was not taken down";
        }
        EXPECT_EQ(row("daemon", "0/RP0/VM0").starts, 6u);
        down();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(log, "its 6. end within a minute; failing over to the standby daemon of 0/RP1/VM0"),
                  c.fails_over ? 1 : 0)
            << log;
        plan("0/RP0/VM0", "daemon", "");
        plan("0/RP1/VM0", "daemon", "");
    }
}

// A signal ends an agent: it comes back with a new pid, and so does one that
// ends with status 0 on the restart asked for. A stopped agent is shown
// paused and runs on after cont.
TEST_F(SupervisorTest, AgentSignalsFromSimctl)
{
    plan("0/0/VM1", "agent", "term0\n");
    up();
    simrouter::SimClient cl = client();
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    int old = row("agent", "0/1/VM1").pid;
    EXPECT_EQ(cl.call("agent 0/1/VM1 kill -9"), "ok " + std::to_string(old) + "\n");
    ASSERT_EQ(cl.wait("0/1/VM1", "agent-pid!=" + std::to_string(old), 5 * kSec), "");
    EXPECT_EQ(row("agent", "0/1/VM1").last_end, "signal 9");
    // Once its start is noted, the agent ends with status 0 on SIGTERM.
    ASSERT_EQ(count(boots("0/0/VM1", "agent", 1), "\n"), 1);
    old = row("agent", "0/0/VM1").pid;
    EXPECT_EQ(cl.call("agent 0/0/VM1 restart"), "ok " + std::to_string(old) + "\n");
    ASSERT_EQ(cl.wait("0/0/VM1", "agent-pid!=" + std::to_string(old), 5 * kSec), "");
    EXPECT_EQ(row("agent", "0/0/VM1").last_end, "exit 0");
    EXPECT_EQ(cl.check("0/0/VM1", "agent=running"), "");

    EXPECT_EQ(cl.call("agent 0/0/VM1 stop").value_or("").rfind("ok ", 0), 0u);
    EXPECT_EQ(row("agent", "0/0/VM1").state, "paused");
    EXPECT_EQ(cl.call("agent 0/0/VM1 cont").value_or("").rfind("ok ", 0), 0u);
    EXPECT_EQ(cl.check("0/0/VM1", "agent=running"), "");

    for (const char *bad : {"agent 0/9/VM9 kill", "daemon 0/0/VM1 restart", "node 0/9/VM9 down", "agent 0/0/VM1 dance",
                            "launch", "node 0/0/VM1 reload --fast", "node 0/0/VM1 reload --boot-secs 1x",
                            "node 0/0/VM1 reload --boot-secs 3601", "node 0/0/VM1 reload --boot-secs"})
        EXPECT_EQ(cl.call(bad).value_or("").rfind("error ", 0), 0u) << bad;
}

// A node's processes end with the node: what its agent started (a child
// of the stand-in here), also when it was kept across the agent's restart,
// is gone once node down, a reload or the router's down is done. Every
// process of a node runs in the node's root.
TEST_F(SupervisorTest, NodeProcessesEndWithTheirNode)
{
    struct Case {
        const char *what, *node, *command, *until;
        bool agent_killed_first;
    } cases[] = {
        {"node down", "0/0/VM1", "node 0/0/VM1 down", "down", false},
        {"node down after the agent was killed", "0/1/VM1", "node 0/1/VM1 down", "down", true},
        {"node reload", "0/RP1/VM0", "node 0/RP1/VM0 reload --boot-secs 0", "agent-starts>=2", false},
        {"router down", "0/RP0/VM0", "down", nullptr, true},
    };
    for (const Case &c : cases)
        plan(c.node, "agent", "child\nrun\nrun\n");
    up();
    simrouter::SimClient cl = client();
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    // Runs: a process that ended waiting to be collected (by the system:
    // this test process is not the subreaper) does not count.
    auto alive = [](pid_t pid) {
        std::string stat = swdtest::read_file(swd::format("/proc/%d/stat", static_cast<int>(pid)));
        size_t close = stat.rfind(") ");
        return close != std::string::npos && stat[close + 2] != 'Z';
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = launch.find(c.node)->root;
        const std::string child_file = root + "/agent.child";
        for (uint64_t guard = tstamp_get_stamp_fast() + 20 * kSec;
             swdtest::read_file(child_file).empty() && tstamp_get_stamp_fast() < guard;)
            swd::clock_sleep(kSec / 100);
        pid_t child = std::atoi(swdtest::read_file(child_file).c_str());
        ASSERT_GT(child, 0);
        int agent = row("agent", c.node).pid;
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(swd::format("/proc/%d/cwd", agent), ec),
                  std::filesystem::canonical(root));
        if (c.agent_killed_first) {
            ASSERT_EQ(cl.call(swd::format("agent %s kill -9", c.node)), swd::format("ok %d\n", agent));
            ASSERT_EQ(cl.wait(c.node, "agent-pid!=" + std::to_string(agent), 10 * kSec), "");
            EXPECT_TRUE(alive(child)) << "an agent's end leaves the node's programs running";
        }
        ASSERT_EQ(cl.call(c.command), "ok\n");
        if (c.until != nullptr) {
            ASSERT_EQ(cl.wait(c.node, c.until, 20 * kSec), "");
        }
        EXPECT_FALSE(alive(child));
    }
}

// A node reload asked in the request file (as a node asks for it) starts
// that node's processes again as a first boot and leaves the others alone;
// node down and up; failover takes the primary down and promotes the
// standby as a respawn.
TEST_F(SupervisorTest, ReloadDownUpAndFailover)
{
    up();
    simrouter::SimClient cl = client();
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    int lc_agent = row("agent", "0/0/VM1").pid, rp_agent = row("agent", "0/RP0/VM0").pid,
        rp_daemon = row("daemon", "0/RP0/VM0").pid;

    swdtest::append_file(launch.control_file(), "reboot 0/RP0/VM0 1\n");
    ASSERT_EQ(cl.wait("0/RP0/VM0", "agent-pid!=" + std::to_string(rp_agent), 10 * kSec), "");
    ASSERT_EQ(cl.wait("0/RP0/VM0", "daemon-pid!=" + std::to_string(rp_daemon), 10 * kSec), "");
    EXPECT_EQ(row("agent", "0/0/VM1").pid, lc_agent);
    EXPECT_EQ(cl.check("0/RP0/VM0", "synced"), "") << "the primary's own reload";
    EXPECT_EQ(count(requests(), "boot 0/RP0/VM0\n"), 2);
    EXPECT_EQ(count(requests(), "boot 0/0/VM1\n"), 1);

    // A reload from simctl whose agent does not answer (these stand-ins have
    // no control socket) reloads the node at once; with a boot time the node
    // stays down that long, also when the agent was asked for the committed set.
    for (const char *how : {"node 0/1/VM1 reload --boot-secs 2", "node 0/1/VM1 reload --committed --boot-secs 2"}) {
        SCOPED_TRACE(how);
        int old = row("agent", "0/1/VM1").pid;
        ASSERT_EQ(cl.call(how), "ok\n");
        ASSERT_EQ(cl.wait("0/1/VM1", "booting", 20 * kSec), "");
        EXPECT_EQ(cl.check("0/1/VM1", "down"), "");
        ASSERT_EQ(cl.wait("0/1/VM1", "agent-pid!=" + std::to_string(old), 20 * kSec), "");
        EXPECT_EQ(cl.check("0/1/VM1", "up"), "");
    }
    EXPECT_EQ(row("agent", "0/0/VM1").pid, lc_agent);

    ASSERT_EQ(cl.call("node 0/0/VM1 down"), "ok\n");
    EXPECT_EQ(cl.check("0/0/VM1", "down"), "");
    EXPECT_EQ(cl.call("node 0/0/VM1 reload --committed").value_or("").rfind("error ", 0), 0u) << "the node is down";
    ASSERT_EQ(cl.call("node 0/0/VM1 up"), "ok\n");
    ASSERT_EQ(cl.wait("0/0/VM1", "up", 10 * kSec), "");
    EXPECT_EQ(count(requests(), "node 0/0/VM1 down\nnode 0/0/VM1 up\nboot 0/0/VM1\n"), 1);
    EXPECT_EQ(boots("0/0/VM1", "agent", 2), "1\nalone\n")
        << "the router's start and the node's are its boots, the node's its boot alone in the running router";

    int standby = row("daemon", "0/RP1/VM0").pid;
    ASSERT_EQ(cl.call("failover"), "ok 0/RP1/VM0\n");
    EXPECT_EQ(cl.check("0/RP0/VM0", "down"), "");
    EXPECT_EQ(client().status()->primary, "0/RP1/VM0");
    EXPECT_EQ(row("daemon", "0/RP1/VM0").pid, standby) << "the standby daemon is promoted, not restarted";
    EXPECT_EQ(count(requests(), "node 0/RP0/VM0 down\nrespawn 0/RP1/VM0 2\nprimary 0/RP1/VM0\n"), 1);
    EXPECT_EQ(cl.call("failover").value_or("").rfind("error ", 0), 0u) << "no standby left";

    // The old primary boots into the running router: no standby to fail over
    // to until its agent tells that its install database caught up with the
    // primary's; a line of another agent of the node says nothing.
    ASSERT_EQ(cl.call("node 0/RP0/VM0 up"), "ok\n");
    ASSERT_EQ(cl.wait("0/RP0/VM0", "up", 10 * kSec), "");
    EXPECT_NE(cl.check("0/RP0/VM0", "synced"), "");
    EXPECT_EQ(cl.call("failover"), "error standby 0/RP0/VM0 is not in sync with the primary yet\n");
    const int agent = row("agent", "0/RP0/VM0").pid, lc = row("agent", "0/1/VM1").pid;
    swdtest::append_file(launch.control_file(), swd::format("synced 0/RP0/VM0 %d\nreboot 0/1/VM1 1\n", agent + 1));
    ASSERT_EQ(cl.wait("0/1/VM1", "agent-pid!=" + std::to_string(lc), 10 * kSec), "");
    EXPECT_NE(cl.check("0/RP0/VM0", "synced"), "");
    swdtest::append_file(launch.control_file(), swd::format("synced 0/RP0/VM0 %d\n", agent));
    ASSERT_EQ(cl.wait("0/RP0/VM0", "synced", 10 * kSec), "");

    // Its agent alone starts again (the primary's pushes did not reach it
    // meanwhile): held back again until the new agent tells; the primary's
    // own agent's restart holds nothing back.
    for (const char *node : {"0/RP0/VM0", "0/RP1/VM0"}) {
        const int old = row("agent", node).pid;
        ASSERT_EQ(cl.call(swd::format("agent %s restart", node)), swd::format("ok %d\n", old));
        ASSERT_EQ(cl.wait(node, "agent-pid!=" + std::to_string(old), 10 * kSec), "");
    }
    EXPECT_EQ(cl.check("0/RP1/VM0", "synced"), "");
    EXPECT_EQ(cl.call("failover"), "error standby 0/RP0/VM0 is not in sync with the primary yet\n");
    swdtest::append_file(launch.control_file(), swd::format("synced 0/RP0/VM0 %d\n", row("agent", "0/RP0/VM0").pid));
    ASSERT_EQ(cl.wait("0/RP0/VM0", "synced", 10 * kSec), "");
    EXPECT_EQ(cl.call("failover"), "ok 0/RP0/VM0\n");

    // The operator's reload of the primary (its agent does not answer here:
    // the node reloads at once) hands over to the standby in sync, as does
    // the primary's node going down; the old primary boots as a standby.
    // With the standby still catching up, the primary keeps its role: no
    // install manager runs until it is back.
    ASSERT_EQ(cl.call("node 0/RP1/VM0 up"), "ok\n");
    ASSERT_EQ(cl.wait("0/RP1/VM0", "up", 10 * kSec), "");
    swdtest::append_file(launch.control_file(), swd::format("synced 0/RP1/VM0 %d\n", row("agent", "0/RP1/VM0").pid));
    ASSERT_EQ(cl.wait("0/RP1/VM0", "synced", 10 * kSec), "");
    const int handed = count(requests(), "respawn 0/RP1/VM0 2\nprimary 0/RP1/VM0\n");
    ASSERT_EQ(cl.call("node 0/RP0/VM0 reload --boot-secs 1"), "ok\n");
    ASSERT_EQ(cl.wait("0/RP0/VM0", "booting", 10 * kSec), "");
    EXPECT_EQ(client().status()->primary, "0/RP1/VM0");
    EXPECT_EQ(count(requests(), "respawn 0/RP1/VM0 2\nprimary 0/RP1/VM0\n"), handed + 1);
    ASSERT_EQ(cl.wait("0/RP0/VM0", "up", 10 * kSec), "");
    EXPECT_NE(cl.check("0/RP0/VM0", "synced"), "") << "the old primary boots as a standby";
    ASSERT_EQ(cl.call("node 0/RP1/VM0 down"), "ok\n");
    EXPECT_EQ(client().status()->primary, "0/RP1/VM0") << "no standby in sync";
    ASSERT_EQ(cl.call("node 0/RP1/VM0 up"), "ok\n");
    ASSERT_EQ(cl.wait("0/RP1/VM0", "up", 10 * kSec), "");
    swdtest::append_file(launch.control_file(), swd::format("synced 0/RP0/VM0 %d\n", row("agent", "0/RP0/VM0").pid));
    ASSERT_EQ(cl.wait("0/RP0/VM0", "synced", 10 * kSec), "");
    const std::string took_over = "node 0/RP1/VM0 down\nrespawn 0/RP0/VM0 2\nprimary 0/RP0/VM0\n";
    const int before = count(requests(), took_over);
    ASSERT_EQ(cl.call("node 0/RP1/VM0 down"), "ok\n");
    EXPECT_EQ(client().status()->primary, "0/RP0/VM0");
    EXPECT_EQ(count(requests(), took_over), before + 1);
}

// A node reload its agent takes (the agent is played here by the test's
// control socket) happens after the agent's grace time, when the agent asks
// for it: till then the node is reloading and not up, so that a wait for it
// to be up waits for the reload. An agent that ends before it asked leaves
// the node up again.
TEST_F(SupervisorTest, AWaitAfterANodeReloadWaitsForThatReload)
{
    up();
    simrouter::SimClient cl = client();
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    const simrouter::LaunchNode *lc = launch.find("0/1/VM1");
    const uint32_t ip = lc->ip;
    const std::string path = swd::format("%s/swagent/%u.%u.%u.%u.ctl", launch.run_dir().c_str(), ip >> 24,
                                         (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
    std::filesystem::create_directories(launch.run_dir() + "/swagent");
    std::optional<simcommon::ControlServer> agent;
    evtest::on_loop(loop.loop(), [&] {
        ASSERT_EQ(agent.emplace().open_text(loop.loop(), path,
                                            [](const std::string &line, auto answer) {
                                                answer(line.rfind("reload", 0) == 0 ? "ok\n" : "error\n");
                                            }),
                  0);
    });

    int old = row("agent", "0/1/VM1").pid;
    ASSERT_EQ(cl.call("node 0/1/VM1 reload --boot-secs 0"), "ok\n");
    EXPECT_EQ(cl.check("0/1/VM1", "reloading"), "");
    EXPECT_EQ(cl.check("all", "up"), "0/1/VM1: not up");
    EXPECT_EQ(row("agent", "0/1/VM1").pid, old) << "the node runs on till its agent asks";
    swdtest::append_file(launch.control_file(), "reboot 0/1/VM1 node\n");
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    EXPECT_NE(row("agent", "0/1/VM1").pid, old);

    old = row("agent", "0/1/VM1").pid;
    ASSERT_EQ(cl.call("node 0/1/VM1 reload"), "ok\n");
    EXPECT_EQ(cl.check("0/1/VM1", "up"), "0/1/VM1: not up");
    EXPECT_EQ(cl.call("agent 0/1/VM1 kill -9"), "ok " + std::to_string(old) + "\n");
    ASSERT_EQ(cl.wait("0/1/VM1", "up", 20 * kSec), "");
    EXPECT_EQ(cl.check("0/1/VM1", "reloading"), "0/1/VM1: not reloading");
    evtest::on_loop(loop.loop(), [&] { agent.reset(); });
}

// A system reload recorded by the administration plane (its control socket's
// "reloads" list, played here by the test) reloads every node in one go:
// every agent and daemon starts again as a first boot, the plane itself runs
// on. What the plane had recorded before is not acted on.
TEST_F(SupervisorTest, SystemReloadFromTheAdministrationPlane)
{
    up();
    simrouter::SimClient cl = client();
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    std::mutex mu;
    size_t recorded = 1;
    evtest::Latch answered;
    std::optional<simcommon::ControlServer> plane;
    std::string path =
        swd::format("%s/tolv_instmgr_sim_127.%u.255.1.ctl", launch.run_dir().c_str(), launch.conf.number);
    evtest::on_loop(loop.loop(), [&] {
        int err = plane.emplace().open(loop.loop(), path, [&](const simcommon::Json &cmd, auto answer) {
            simcommon::Json a;
            a["ok"] = cmd["cmd"].as_string() == "reloads";
            simcommon::Json::Array list;
            {
                std::lock_guard g(mu);
                for (size_t i = 0; i < recorded; ++i)
                    list.push_back(simcommon::Json(static_cast<int64_t>(i + 1)));
            }
            a["reloads"] = simcommon::Json(std::move(list));
            answer(a);
            answered.open();
        });
        ASSERT_EQ(err, 0);
    });
    ASSERT_TRUE(answered.wait(std::chrono::seconds(60)));
    int admin = row("admin", "-").pid;
    ASSERT_EQ(cl.check("all", "agent-starts>=2"), std::string("0/RP0/VM0: not agent-starts>=2"));
    {
        std::lock_guard g(mu);
        recorded = 2;
    }
    ASSERT_EQ(cl.wait("all", "agent-starts>=2", 60 * kSec), "");
    ASSERT_EQ(cl.wait("0/RP0/VM0", "daemon-starts>=2", 20 * kSec), "");
    ASSERT_EQ(cl.wait("0/RP1/VM0", "daemon-starts>=2", 20 * kSec), "");
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    EXPECT_EQ(row("admin", "-").pid, admin);
    for (const char *node : {"0/RP0/VM0", "0/RP1/VM0", "0/0/VM1", "0/1/VM1"})
        EXPECT_EQ(count(requests(), std::string("boot ") + node + "\n"), 2) << node;
    evtest::on_loop(loop.loop(), [&] { plane.reset(); });
}

// A system reload asked through simctl: every node's processes have ended
// before the plane (played here by the test) is asked to reboot and records
// it, so that none of them talks to the plane's next life; simctl returns
// once the nodes are booting for it, so that a wait for the nodes to be up
// waits for that reload. Each reload is done once; those the plane recorded
// before it started never, also when simctl asks before the supervisor's
// first look at the plane.
TEST_F(SupervisorTest, ASystemReloadAskedThroughSimctlIsUnderWayWhenItReturns)
{
    up();
    simrouter::SimClient cl = client();
    std::mutex mu;
    int64_t recorded = 2, queries = 0; // both recorded before the plane started
    std::vector<pid_t> before;         // the nodes' agents and daemons before a reload
    std::vector<pid_t> alive_at_reboot;
    std::optional<simcommon::ControlServer> plane;
    std::string path =
        swd::format("%s/tolv_instmgr_sim_127.%u.255.1.ctl", launch.run_dir().c_str(), launch.conf.number);
    evtest::on_loop(loop.loop(), [&] {
        int err = plane.emplace().open(loop.loop(), path, [&](const simcommon::Json &cmd, auto answer) {
            std::lock_guard g(mu);
            const std::string what = cmd["cmd"].as_string();
            if (what == "system-reload") {
                ++recorded;
                for (pid_t pid : before)
                    if (::kill(pid, 0) == 0)
                        alive_at_reboot.push_back(pid);
            } else if (what == "reloads")
                ++queries;
            else
                return answer(simcommon::control_error("unknown command " + what));
            simcommon::Json a = simcommon::control_ok();
            simcommon::Json::Array list;
            for (int64_t i = 0; i < recorded; ++i)
                list.push_back(simcommon::Json(i + 1));
            a["reloads"] = simcommon::Json(std::move(list));
            a["before_start"] = int64_t{2};
            answer(a);
        });
        ASSERT_EQ(err, 0);
    });
    ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    for (uint32_t reloads = 1; reloads <= 2; ++reloads) {
        SCOPED_TRACE(reloads);
        std::vector<pid_t> running;
        for (const char *node : {"0/RP0/VM0", "0/RP1/VM0", "0/0/VM1", "0/1/VM1"})
            for (const char *kind : {"agent", "daemon"})
                if (pid_t pid = row(kind, node).pid; pid > 0)
                    running.push_back(pid);
        ASSERT_EQ(running.size(), 6u);
        {
            std::lock_guard g(mu);
            before = running;
        }
        ASSERT_EQ(cl.reload_committed(), "");
        {
            std::lock_guard g(mu);
            EXPECT_TRUE(alive_at_reboot.empty()) << "a node's process ran on as the plane rebooted";
        }
        const std::string starts = "agent-starts>=" + std::to_string(reloads + 1);
        EXPECT_EQ(cl.check("all", starts), "") << "simctl returned before the reload";
        ASSERT_EQ(cl.wait("all", "up", 20 * kSec), "");
    }
    // The plane's next answers to the supervisor's polls change nothing.
    int64_t seen = 0;
    {
        std::lock_guard g(mu);
        seen = queries;
    }
    for (uint64_t end = tstamp_get_stamp_fast() + 20 * kSec; tstamp_get_stamp_fast() < end;) {
        {
            std::lock_guard g(mu);
            if (queries >= seen + 2)
                break;
        }
        swd::clock_sleep(kSec / 20);
    }
    for (const char *node : {"0/RP0/VM0", "0/RP1/VM0", "0/0/VM1", "0/1/VM1"})
        EXPECT_EQ(count(requests(), std::string("boot ") + node + "\n"), 3) << node;
    evtest::on_loop(loop.loop(), [&] { plane.reset(); });
}

// The launcher's view of a configuration: roots, node roots and addresses
// of the example router; node names that could leave the roots refused.
TEST(LaunchConf, ExampleRouterAndNodeNames)
{
    swdtest::TempRoot root;
    std::string err;
    std::optional<simrouter::Launch> l =
        simrouter::load_launch(std::string(SWD_SOURCE_DIR) + "/sim/examples/router-4node.conf", root.dir(), &err);
    ASSERT_TRUE(l) << err;
    EXPECT_EQ(l->roots, root.dir());
    EXPECT_EQ(l->admin_root, root.dir() + "/admin");
    EXPECT_EQ(l->rpm_dir, "") << "no package files named: roots without packages";
    EXPECT_EQ(l->boot_secs, 0u);
    std::vector<std::string> got;
    for (const simrouter::LaunchNode &n : l->nodes)
        got.push_back(swd::format("%s %s %08x %d", n.name.c_str(), n.root.c_str(), n.ip, n.daemon));
    EXPECT_EQ(got, (std::vector<std::string>{
                       swd::format("0/RP0/VM0 %s/0_RP0_VM0 7f010001 1", root.dir().c_str()),
                       swd::format("0/RP1/VM0 %s/0_RP1_VM0 7f010101 1", root.dir().c_str()),
                       swd::format("0/0/VM1 %s/0_0_VM1 7f010202 0", root.dir().c_str()),
                       swd::format("0/1/VM1 %s/0_1_VM1 7f010302 0", root.dir().c_str()),
                   }));

    // The large example: 64 line cards over three racks and two route
    // processors, each node with an address of its own.
    l = simrouter::load_launch(std::string(SWD_SOURCE_DIR) + "/sim/examples/router-66node.conf", root.dir(), &err);
    ASSERT_TRUE(l) << err;
    std::set<uint32_t> ips;
    size_t daemons = 0;
    for (const simrouter::LaunchNode &n : l->nodes) {
        ips.insert(n.ip);
        daemons += n.daemon;
    }
    EXPECT_EQ(l->nodes.size(), 66u);
    EXPECT_EQ(ips.size(), 66u);
    EXPECT_EQ(daemons, 2u);

    struct {
        const char *name;
        bool ok;
    } names[] = {{"0/RP0/VM0", true},   {"0/1/CPU0", true},     {"0/RP0", false},      {"0//VM0", false},
                 {"../RP0/VM0", false}, {"0/RP0/VM0/x", false}, {"0/R P0/VM0", false}, {"/0/RP0", false},
                 {"", false},           {"0/.../VM0", false}};
    for (const auto &c : names)
        EXPECT_EQ(simrouter::node_name_ok(c.name), c.ok) << c.name;

    root.write("/bad.conf", "[router]\nadmin_endpoint = 127.1.255.1:7950\n[node 0/../VM0]\ndaemon = yes\n");
    EXPECT_FALSE(simrouter::load_launch(root.path("/bad.conf"), root.dir(), &err));
    EXPECT_NE(err.find("0/../VM0"), std::string::npos) << err;
    for (const char *bad : {"boot_secs = 2x", "boot_secs = 3601", "netns = maybe", "loss = 101", "loss = -1",
                            "loss = 5%", "loss = 5\nnetns = no", "loss = 5\nloss.nodes = 0/9/VM1"}) {
        root.write("/boot.conf", std::string("[router]\n[simulation]\n") + bad + "\n");
        EXPECT_FALSE(simrouter::load_launch(root.path("/boot.conf"), root.dir(), &err)) << bad;
    }
    root.write("/boot.conf", "[router]\n[simulation]\nboot_secs = 2\nbase.rpm_dir = pkgs\nnetns = yes\n");
    l = simrouter::load_launch(root.path("/boot.conf"), root.dir(), &err);
    ASSERT_TRUE(l) << err;
    EXPECT_EQ(l->boot_secs, 2u);
    EXPECT_TRUE(l->netns);
    EXPECT_EQ(l->rpm_dir, root.dir() + "/pkgs") << "relative to the configuration's directory";
    EXPECT_EQ(simrouter::loss_rules(*l), "");

    // Loss: a drop rule on the input hook per node address named.
    std::string four = swdtest::read_file(std::string(SWD_SOURCE_DIR) + "/sim/examples/router-4node.conf");
    root.write("/loss.conf", four + "loss = 5\nloss.nodes = 0/0/VM1, 0/1/VM1\n");
    l = simrouter::load_launch(root.path("/loss.conf"), root.dir(), &err);
    ASSERT_TRUE(l) << err;
    EXPECT_EQ(simrouter::loss_rules(*l), "table ip simrouter_loss {\n"
                                         "    chain input {\n"
                                         "        type filter hook input priority 0; policy accept;\n"
                                         "        ip daddr 127.1.2.2 numgen random mod 100 < 5 drop\n"
                                         "        ip daddr 127.1.3.2 numgen random mod 100 < 5 drop\n"
                                         "    }\n}\n");
    root.write("/loss.conf", four + "loss = 1\n");
    l = simrouter::load_launch(root.path("/loss.conf"), root.dir(), &err);
    ASSERT_TRUE(l) << err;
    EXPECT_EQ(l->loss_nodes.size(), 4u) << "every node by default";
}

// Baseline package names: NAME-VERSION-RELEASE split at the last two dashes;
// a text that could leave the package directory or is not of that form is
// refused before it names a file.
TEST(LaunchConf, BasePackageNames)
{
    struct {
        const char *text, *want;
    } cases[] = {
        {"zorv-base-7.0.1-r1", "zorv-base 7.0.1 r1"},
        {"fibd-1.0-r1", "fibd 1.0 r1"},
        {"a_b+c-1.0~rc1-7", "a_b+c 1.0~rc1 7"},
        {"fibd-1.0", nullptr},
        {"fibd", nullptr},
        {"-1.0-r1", nullptr},
        {"../x-1.0-r1", nullptr},
        {"fibd-1.0-r1/..", nullptr},
        {"fi bd-1.0-r1", nullptr},
        {"fibd--r1", nullptr},
        {"fibd-1.0-", nullptr},
    };
    for (const auto &c : cases) {
        simrouter::Nvr n;
        bool ok = simrouter::parse_nvr(c.text, &n);
        EXPECT_EQ(ok, c.want != nullptr) << c.text;
        if (ok && c.want) {
            EXPECT_EQ(n.name + " " + n.version + " " + n.release, c.want);
        }
    }
}

} // namespace
