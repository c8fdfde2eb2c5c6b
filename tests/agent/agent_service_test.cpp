// The agent as a service on a running event loop with a manual clock: a
// transport of the test in place of the lead's channel, the node in memory,
// the control socket in the test's run directory.
#include "agent_harness.hpp"
#include "agent_service.hpp"
#include "pkgdist_lead_harness.hpp"

#include "swd/format.hpp"
#include "tstamp.h"
#include "zorv_os.h"

#include <future>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace agenttest;
using swagent::Reply;

namespace
{

constexpr uint64_t kSec = 1000000000ULL;

// The lead's side: every message sent is an event ("reply <id> op=<op>
// rc=<result>", "progress state=<s> pct=<p>"); each send is acknowledged
// with `ack`.
struct TestTransport : swagent::Transport {
    pdtest::Events &ev;
    uint64_t ack = 0;
    MessageFn message;
    LeadFn lead;
    explicit TestTransport(pdtest::Events &e) : ev(e) {}
    int start(reactor_t *, MessageFn m, LeadFn l) override
    {
        message = std::move(m);
        lead = std::move(l);
        ev.push("transport up");
        return 0;
    }
    void send(const std::string &bytes, StatusFn done) override
    {
        std::optional<Reply> r = swagent::decode_reply(bytes);
        if (!r) {
            ev.push("undecodable");
        } else if (r->msg_id == INSTMSG_AGENT_PROGRESS) {
            bool fields = r->node_id && r->percent && r->progress_state && r->current_action;
            ev.push(swd::format("progress state=%u pct=%u fields=%d", r->progress_state.value_or(0),
                                r->percent.value_or(0), fields ? 1 : 0));
        } else {
            ev.push(swd::format("reply %u op=%u rc=%lx restart=%d", r->msg_id.value_or(0), r->op_id.value_or(0),
                                (unsigned long)r->result.value_or(0),
                                r->agent_restart_pending.value_or(false) ? 1 : 0));
        }
        done(ack);
    }
};

// A node whose first boot lays its load path.
struct FirstBootNode : FakeNode {
    FirstBootNode() { ldpath.clear(); }
    std::string first_ldpath() override
    {
        ldpath = "img-1.0-r1:fibd-1.0-r1";
        return ldpath;
    }
};

class ServiceTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        tstamp_set_manual(1000 * kSec);
        swd::RouterConf conf;
        conf.number = 9;
        conf.add_node("0/RP0/VM0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
        conf.add_node("0/0/VM1", 0, 2, 0, 1, PLATFORM_CARD_LC).card_class = 2;
        router.emplace(root, conf, "0/0/VM1");
        std::string why;
        std::optional<swagent::AgentConfig> c = swagent::agent_config(conf, "0/0/VM1", &why);
        ASSERT_TRUE(c) << why;
        config = *c;
        loop.emplace();
        boot();
    }
    void TearDown() override
    {
        stop();
        loop.reset();
        tstamp_reset();
    }

    // Runs fn on the loop's thread and waits for it.
    void on_loop(std::function<void()> fn)
    {
        std::promise<void> done;
        swd::post(loop->get(), [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Starts (again) the agent on the same root, as a new process would.
    void boot()
    {
        on_loop([this] {
            svc = std::make_unique<swagent::AgentService>(
                loop->get(), config, node, transport, [] { FAIL() << "crash"; },
                [this](const std::string &t) { ev.push("log " + t); });
            ASSERT_EQ(svc->start(), 0);
        });
        ASSERT_TRUE(next("transport up").size());
    }
    void stop()
    {
        if (loop)
            on_loop([this] { svc.reset(); });
    }
    void send(const Req &r)
    {
        std::string b = r.encode();
        swd::post(loop->get(), [this, b] { transport.message(b.data(), b.size()); });
    }
    // Moves the clock and has the timers look at it.
    void advance(uint64_t ns)
    {
        tstamp_advance_ns(ns);
        on_loop([this] { svc->recheck_timers(); });
    }
    // The next event that is not a log line and starts with `prefix` ("": none within the time limit).
    std::string next(const std::string &prefix, int ms = pdtest::kWaitMs)
    {
        for (std::string e; !(e = ev.next(ms)).empty();)
            if (e.rfind("log ", 0) != 0 && e.rfind(prefix, 0) == 0)
                return e;
        return "";
    }
    // Waits for the agent's log line `text`; false if none came within the time limit.
    bool logged(const std::string &text)
    {
        for (std::string e; !(e = ev.next()).empty();)
            if (e == "log " + text)
                return true;
        return false;
    }
    std::string control(const std::string &line)
    {
        std::string why;
        std::optional<std::string> a = simcommon::control_text(svc->control_path(), line, &why);
        EXPECT_TRUE(a) << why;
        return a.value_or("");
    }

    swdtest::ScopedEnv run_dir{"SWDEPLOY_RUN_DIR", root.dir() + "/run"};
    swdtest::ScopedEnv sim_control{"SWDEPLOY_SIM_CONTROL", root.dir() + "/sim_control"};
    std::optional<swdtest::ScopedRouter> router;
    swagent::AgentConfig config;
    FirstBootNode node;
    pdtest::Events ev;
    TestTransport transport{ev};
    std::optional<pdtest::Loop> loop;
    std::unique_ptr<swagent::AgentService> svc;
};

Req change(uint32_t id, uint32_t restart_type)
{
    return Req{.id = id, .op = 7, .names = {"fibd-1.1-r1"}, .seq = 0, .restart_type = restart_type, .activate = true};
}

// A long job (held back by a delay fault) does not hold up shows, which are
// answered from the snapshot; the job reports progress with a rising
// percentage, then its end.
TEST_F(ServiceTest, ShowsAnswerDuringALongJobThatReportsProgress)
{
    node.prepared = {"fibd-1.1-r1"};
    EXPECT_EQ(control("fault add delay secs=5 progress=1 msg=3"), "ok\n");
    send(change(3, 1));
    send(Req{.id = 8, .ctx = 3, .txid = 42});
    EXPECT_EQ(next("reply"), "reply 9 op=0 rc=0 restart=0");

    std::vector<uint32_t> pcts;
    std::string e;
    for (int i = 0; i < 20 && e.rfind("reply", 0) != 0; ++i) {
        advance(kSec);
        while (!(e = next("", 200)).empty() && e.rfind("reply", 0) != 0) {
            uint32_t pct = 0;
            ASSERT_EQ(std::sscanf(e.c_str(), "progress state=2 pct=%u fields=1", &pct), 1) << e;
            pcts.push_back(pct);
        }
    }
    EXPECT_EQ(e, "reply 3 op=7 rc=0 restart=0");
    ASSERT_GE(pcts.size(), 3u);
    EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()) && pcts.front() < pcts.back());
    EXPECT_EQ(next("progress"), "progress state=3 pct=100 fields=1");
}

// Clearing the faults lets a delayed answer go at once, and the clear is
// answered without waiting for the delay (the clock does not move here).
TEST_F(ServiceTest, FaultClearEndsADelayUnderWay)
{
    node.prepared = {"fibd-1.1-r1"};
    EXPECT_EQ(control("fault add delay secs=600 msg=3"), "ok\n");
    send(change(3, 1));
    ASSERT_TRUE(logged("fault delay fires on message 3 of op 7"));
    EXPECT_EQ(control("fault clear"), "ok\n");
    EXPECT_EQ(next("reply"), "reply 3 op=7 rc=0 restart=0");
}

// GET_SYSTEM_STATUS goes out on a lead change and again every 60 s, five
// times at most; a SYSTEM_STATUS ends the asking.
TEST_F(ServiceTest, SystemStatusAskedAgainUntilAnswered)
{
    struct Case {
        bool answer;
        int expected;
    };
    for (const Case c : {Case{false, 5}, Case{true, 0}}) {
        on_loop([this] { transport.lead(0x7f090001, 100, false); });
        EXPECT_EQ(next("reply"), "reply 11 op=0 rc=0 restart=0");
        if (c.answer)
            send(Req{.id = 10, .profiles_equal = false});
        int again = 0;
        for (int i = 0; i < 7; ++i) {
            advance(60 * kSec);
            if (!next("reply 11", 300).empty())
                ++again;
        }
        EXPECT_EQ(again, c.expected) << "answered " << c.answer;
    }
}

// An agent restart asked at the end: the agent leaves its loop with the
// supervisor's "restart me" status once the lead has the reply.
TEST_F(ServiceTest, AgentRestartExitsWithRestartMeAfterTheAcknowledgement)
{
    node.prepared = {"fibd-1.1-r1"};
    EXPECT_EQ(control("fault add restart agent msg=3"), "ok\n");
    for (uint32_t id : {3u, 12u})
        send(change(id, 1));
    EXPECT_EQ(next("reply 3"), "reply 3 op=7 rc=0 restart=0");
    EXPECT_EQ(next("reply 12"), "reply 12 op=7 rc=0 restart=0");
    send(change(4, 1));
    EXPECT_EQ(next("reply 4"), "reply 4 op=7 rc=0 restart=1");
    ASSERT_TRUE(logged("leaving to be started again"));
    loop.reset();
    EXPECT_EQ(svc->exit_status(), ZORV_EXIT_RESTART_ME);
    svc.reset();
}

// A reload-type change sets the boot set; ACT_RELOAD asks the supervisor for
// the node reload after the grace time (asked again within it, the reload is
// put off, not doubled). An agent killed within that time and started alone
// boots nothing and asks for the reload again after a grace time of its own;
// the node's boot that follows boots the boot set, and a committed reload
// asked on the control socket boots the committed set.
TEST_F(ServiceTest, ReloadsBootTheBootSetThenTheCommittedSet)
{
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1"); // laid at the first boot
    node.prepared = {"fibd-1.1-r1"};
    for (uint32_t id : {3u, 12u, 4u}) {
        send(change(id, 3));
        EXPECT_EQ(next("reply"), swd::format("reply %u op=7 rc=0 restart=0", id));
    }
    EXPECT_NE(control("status").find("boot img-1.0-r1:fibd-1.1-r1\n"), std::string::npos);

    const std::string ctl = root.dir() + "/sim_control";
    send(Req{.id = 1, .op = 7});
    ASSERT_TRUE(logged("node reload (install) in 3 s"));
    advance(2 * kSec);
    // Asked again within the grace time (a daemon that went active sends the
    // reload its cut-off predecessor announced): the one reload is put off,
    // not asked twice.
    send(Req{.id = 1, .op = 7});
    ASSERT_TRUE(logged("node reload (install) in 3 s"));
    advance(2 * kSec);
    EXPECT_EQ(next("reboot", 300), "");
    EXPECT_FALSE(access(ctl.c_str(), F_OK) == 0) << "the first request's reload came as well";
    stop();
    node.ldpath = "img-1.0-r1:fibd-1.0-r1"; // the load path of the node's last boot
    boot();
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1") << "a start of the agent alone boots nothing";
    advance(2 * kSec);
    EXPECT_EQ(next("reboot", 300), "");
    EXPECT_FALSE(access(ctl.c_str(), F_OK) == 0);
    advance(kSec);
    // The request is appended to the control file: wait for the whole line,
    // not only for the file to exist.
    ASSERT_TRUE(pdtest::wait_until([&] { return swdtest::read_file(ctl).find('\n') != std::string::npos; }));
    EXPECT_EQ(swdtest::read_file(ctl), "reboot 0/0/VM1 0\n");

    stop();
    config.node_boot = true;                // the reload's start of the node
    node.ldpath = "img-1.0-r1:fibd-1.0-r1"; // a node that lost the change
    boot();
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.1-r1");
    std::string st = control("status");
    EXPECT_NE(st.find("boot \n"), std::string::npos) << st;
    EXPECT_NE(st.find("committed img-1.0-r1:fibd-1.0-r1\n"), std::string::npos) << st;

    EXPECT_EQ(control("reload committed"), "ok\n");
    advance(3 * kSec);
    ASSERT_TRUE(pdtest::wait_until([&] { return swdtest::read_file(ctl).size() > 17; }));
    stop();
    boot();
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1");
}

// The control socket: fault rules from the fault file read at the start
// (a slow-boot rule holds the transport back), rules added, listed and
// cleared, unknown requests refused, peers of another user closed unanswered.
TEST_F(ServiceTest, ControlSocketAndFaultFile)
{
    stop();
    root.write("/var/lib/swagent/faults", "# rules\nslow-boot secs=10 count=1\nrefuse msg=2 count=2\n");
    on_loop([this] {
        svc = std::make_unique<swagent::AgentService>(
            loop->get(), config, node, transport, [] {}, [this](const std::string &t) { ev.push("log " + t); });
        ASSERT_EQ(svc->start(), 0);
    });
    EXPECT_EQ(control("fault list"), "ok\nslow-boot msg=* count=0 secs=10\nrefuse msg=2 count=2\n");
    EXPECT_NE(access(root.path("/var/lib/swagent/faults").c_str(), F_OK), 0);
    advance(9 * kSec);
    EXPECT_EQ(next("transport", 300), "");
    advance(kSec);
    EXPECT_EQ(next("transport"), "transport up");

    EXPECT_EQ(control("fault add refuse code=zz"), "ok\n");
    EXPECT_EQ(control("fault add nonsense").rfind("error ", 0), 0u);
    EXPECT_EQ(control("bogus"), "error unknown request\n");
    EXPECT_EQ(control("fault clear"), "ok\n");
    EXPECT_EQ(control("fault list"), "ok\n");

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    chmod(root.dir().c_str(), 0755);
    swdtest::open_run_dir(root.dir() + "/run");
    const std::string path = svc->control_path();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = swdtest::connect_unix(path);
        if (fd < 0)
            _exit(11);
        (void)!::send(fd, "status\n", 7, MSG_NOSIGNAL);
        char c;
        _exit(recv(fd, &c, 1, 0) <= 0 ? 0 : 12); // closed (or reset) without an answer
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
