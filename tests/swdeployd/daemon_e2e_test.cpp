// swdeployd as a process with a receiver of install messages per node
// (instmsg_rx_proc on libfilecast_rx): one route processor running the
// daemon and one line card, all on the router's own groups and addresses and
// on the same scaled clock.
#include "daemon_proc.h"
#include "pkgdist_rx_harness.hpp"

#include "platform.h"

#include <map>

using namespace swdproc;

namespace
{
struct Msg {
    std::map<std::string, std::string> f;
    long ms() const { return std::stol(f.at("t")); }
};

Msg parse(const std::string &line)
{
    Msg m;
    std::istringstream in(line.substr(line.find(' ') + 1));
    std::string kv;
    while (in >> kv)
        m.f[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return m;
}

class DaemonWithReceivers : public ::testing::Test
{
  protected:
    // With `silent` the inventory holds a third node that runs no receiver.
    void start(uint32_t router, uint32_t scale = 100, bool silent = false)
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "test markers count only when root owns them";
        root.emplace();
        swd::RouterConf conf = one_rp();
        conf.add_node("0/1/CPU0", 0, 1, 0, 0, PLATFORM_CARD_LC).card_class = 2;
        if (silent)
            conf.add_node("0/2/CPU0", 0, 2, 0, 0, PLATFORM_CARD_LC).card_class = 2;
        daemon.emplace(*root, router, conf);
        const swd::RouterConf &c = daemon->conf();
        rp_ip = c.nodes[0].address_in(c.number);
        lc_ip = c.nodes[1].address_in(c.number);
        // Ticks send nothing until both receivers follow the daemon.
        root->write("/tmp/inst_ut_skip_mfl_timer", "");
        daemon->start(scale);
        ASSERT_TRUE(daemon->wait_for("Pkgdist lib initialized")) << daemon->log();
        scale_ = scale;
        rp = spawn(0);
        lc = spawn(1);
        for (pdtest::LineProc *r : {rp.get(), lc.get()})
            ASSERT_EQ(r->next("lead", 20000), "lead " + pdtest::ip_text(rp_ip));
    }
    // The receiver of the configuration's node `i`.
    std::unique_ptr<pdtest::LineProc> spawn(size_t i) const
    {
        const swd::RouterConf &c = daemon->conf();
        const swd::RouterConf::Node &n = c.nodes[i];
        return std::make_unique<pdtest::LineProc>(
            "instmsg_rx_proc",
            std::vector<std::string>{pdtest::ip_text(*c.mcast(7)), pdtest::ip_text(n.address_in(c.number)),
                                     std::to_string(n.id()), std::to_string(n.card_class)},
            std::vector<std::string>{"SWDEPLOY_ROUTER_CONF=" + daemon->conf_path(),
                                     "SWDEPLOY_CLOCK_SCALE=" + std::to_string(scale_)});
    }
    void TearDown() override { stop(); }
    void stop()
    {
        rp.reset();
        lc.reset();
        daemon.reset();
        root.reset();
    }
    std::unique_ptr<pdtest::LineProc> rp, lc;
    std::optional<swdtest::TempRoot> root;
    std::optional<Daemon> daemon;
    uint32_t rp_ip = 0, lc_ip = 0, scale_ = 100;
};

// The file list goes to the route processors in a series of five, one tick
// apart, then stops; the marker shortens the ticks after the first.
TEST_F(DaemonWithReceivers, FileListSeriesReachesTheRouteProcessorOnly)
{
    // Times are taken where the messages arrive, so that each gap carries
    // the delivery's jitter at the clock's scale: the bounds allow half a
    // period either way, and the shortened ticks run on a slower clock.
    struct Case {
        const char *period_marker;
        long period_s;
        uint32_t scale;
        long max_gap_s;
    } cases[] = {{nullptr, 60, 100, 120}, {"5", 5, 20, 30}};
    uint32_t router = 81;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.period_marker ? c.period_marker : "60 s");
        ASSERT_NO_FATAL_FAILURE(start(router++, c.scale));
        if (IsSkipped())
            return;
        if (c.period_marker)
            root->write("/tmp/inst_ut_set_mfl_timer", c.period_marker);
        ASSERT_EQ(::unlink(root->path("/tmp/inst_ut_skip_mfl_timer").c_str()), 0);
        std::vector<Msg> got;
        for (int i = 0; i < 5; ++i) {
            std::string line = rp->next("msg", 30000);
            ASSERT_FALSE(line.empty()) << i << "\n" << daemon->log();
            got.push_back(parse(line));
        }
        ASSERT_TRUE(daemon->wait_for("Sent enough MFL for RP sync, shut off")) << daemon->log();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].f["id"], "7");
            EXPECT_EQ(got[i].f["op"], "57");
            EXPECT_EQ(got[i].f["lead"], pdtest::ip_text(rp_ip));
            // The nested list carries the install database's repository.
            EXPECT_EQ(got[i].f["mfl"], "1");
            // The first send may follow a skipped tick at any point of its
            // period; the others are one period apart.
            if (i >= 2) {
                long gap = got[i].ms() - got[i - 1].ms();
                EXPECT_GE(gap, c.period_s * 500) << i;
                EXPECT_LE(gap, c.max_gap_s * 1000) << i;
            }
        }
        EXPECT_GE(got[4].ms() - got[1].ms(), c.period_s * 2500);
        EXPECT_EQ(Daemon::occurrences(daemon->log(), "RP sync: sending MFL, cnt="), 5);
        EXPECT_EQ(rp->next("msg", 200), "");
        EXPECT_EQ(lc->next("msg", 200), "");
        stop();
    }
}

// A route processor whose agent comes back gets the file list within a
// second of the router's clock (it catches up from it), not at the series'
// next tick a minute after the last send.
TEST_F(DaemonWithReceivers, AgentThatComesBackGetsTheFileListAtOnce)
{
    constexpr uint32_t scale = 5;
    ASSERT_NO_FATAL_FAILURE(start(84, scale));
    if (IsSkipped())
        return;
    ASSERT_EQ(::unlink(root->path("/tmp/inst_ut_skip_mfl_timer").c_str()), 0);
    ASSERT_FALSE(rp->next("msg", 30000).empty()) << daemon->log();
    rp.reset();
    rp = spawn(0);
    ASSERT_EQ(rp->next("lead", 20000), "lead " + pdtest::ip_text(rp_ip));
    // 10 s of the router's clock.
    const std::string line = rp->next("msg", 10 * 1000 / scale);
    ASSERT_FALSE(line.empty()) << daemon->log();
    EXPECT_EQ(parse(line).f["id"], "7");
    EXPECT_TRUE(daemon->wait_for("RP Sync: an agent came up, sending MFL in 1s")) << daemon->log();
}

// Agent messages from a line card reach the daemon's dispatcher; a request
// for the system status is held back while the daemon is not serving yet:
// it waits for the agent of a silent node (300 s, 30 s of real time here).
TEST_F(DaemonWithReceivers, LineCardMessagesReachTheDispatcher)
{
    ASSERT_NO_FATAL_FAILURE(start(83, 10, true));
    if (IsSkipped())
        return;
    lc->cmd("send 22 0");
    EXPECT_EQ(lc->next("sent"), "sent 0");
    EXPECT_EQ(lc->next("acked"), "acked 0");
    ASSERT_TRUE(daemon->wait_for("Received INSTMSG_AGENT_PROGRESS from " + pdtest::ip_text(lc_ip))) << daemon->log();
    lc->cmd("send 11");
    ASSERT_TRUE(daemon->wait_for("Instmgr not ready yet, not sending SystemStatus msg")) << daemon->log();
    EXPECT_EQ(daemon->log().find("Inst_mgr go active."), std::string::npos);
    EXPECT_EQ(lc->next("msg", 200), "");
    EXPECT_TRUE(daemon->alive());
}
} // namespace
