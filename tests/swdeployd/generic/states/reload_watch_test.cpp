// The reload of the nodes that an operation's end sends, on the daemon's
// library: while this daemon runs on after the watch's wait its own node did
// not reload, and the reload goes again to the nodes it has not reached.
#include "core/instmgr_daemon.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "pkgdist_fake.hpp"
#include "reactor.h"
#include "swd/clock.hpp"
#include "treetimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t k_rp0 = 0x0a000101; // this node
constexpr uint32_t k_rp1 = 0x0a000102;
constexpr uint32_t k_lc0 = 0x0a000203;
constexpr uint32_t k_lc1 = 0x0a000204;

class ReloadWatchTest : public swdtest::DaemonFixture
{
  protected:
    ReloadWatchTest() : DaemonFixture(swdtest::door_all) {}

    void SetUp() override
    {
        DaemonFixture::SetUp();
        pkgdist_fake::reset();
        gl.reactor_loop = reactor_create("reload", 0);
        gl.timer_tree = treetimer_tree_new(0, 0);
        const std::vector<uint32_t> ips = {k_rp0, k_rp1, k_lc0, k_lc1};
        gl.node_inv_cnt = static_cast<uint32_t>(ips.size());
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(ips.size(), sizeof(uint32_t)));
        for (size_t i = 0; i < ips.size(); ++i)
            gl.node_inv_ip[i] = ips[i];
        gl.my_ip = k_rp0;
    }

    void TearDown() override
    {
        treetimer_tree_free(gl.timer_tree);
        gl.timer_tree = nullptr;
        reactor_destroy(gl.reactor_loop);
        gl.reactor_loop = nullptr;
        std::free(gl.node_inv_ip);
        gl.node_inv_ip = nullptr;
        DaemonFixture::TearDown();
    }

    // The destinations of each reload sent ({} for every agent).
    static std::vector<std::vector<uint32_t>> reloads()
    {
        std::vector<std::vector<uint32_t>> out;
        for (const swdtest::Multicast &m : swdtest::sent.multicasts)
            if (m.msg.msg_id == INSTMSG_MSG_ACT_RELOAD) {
                EXPECT_EQ(m.msg.op_id, 6u);
                out.push_back(m.dests);
            }
        return out;
    }

    // The operation's end time that every reload sent carries (0: one
    // without it, or sends that differ).
    static uint64_t end_time()
    {
        std::vector<uint64_t> times;
        for (const swdtest::Multicast &m : swdtest::sent.multicasts)
            if (m.msg.msg_id == INSTMSG_MSG_ACT_RELOAD)
                times.push_back(WIREC_HAS(&m.msg, 20) ? m.msg.end_time : 0);
        if (times.empty() || std::count(times.begin(), times.end(), times.front()) != std::ssize(times))
            return 0;
        return times.front();
    }

    static void watch_expires() { instmgr_reload_watch_timer_cb(gl.reload_watch.leaf, nullptr); }
};

// Operation 6 ends with a reboot of the nodes; the agents' notices come, the
// watch's wait runs out with this daemon still running: the reboot goes again
// to this node (its daemon still runs, whatever its agent did) and to each
// node whose agent neither went down nor came up since, never to a node that
// may have gone down with the reboot. Renewed, the refusal of new operations
// holds; the watch gives up after its last try.
TEST_F(ReloadWatchTest, ReloadNotComeIsSentAgainToTheNodesNotHeardOfSince)
{
    struct Notice {
        uint32_t ip;
        bool up;
    };
    struct Case {
        const char *name;
        std::vector<Notice> notices;
        std::vector<uint32_t> took; // the nodes whose agent acknowledged the first send
        std::vector<uint32_t> again;
    };
    const Case cases[] = {
        {"this node's agent restarted, the others went down",
         {{k_rp0, false}, {k_rp0, true}, {k_rp1, false}, {k_lc0, false}, {k_lc1, false}, {k_lc1, true}},
         {},
         {k_rp0}},
        {"one line card not heard of", {{k_rp1, false}, {k_lc0, false}}, {}, {k_rp0, k_lc1}},
        {"a node that came up only", {{k_rp1, false}, {k_lc0, false}, {k_lc1, true}}, {}, {k_rp0}},
        {"nothing heard", {}, {}, {k_rp0, k_rp1, k_lc0, k_lc1}},
        // Their boots are not heard of yet: the agents' acknowledgements
        // count.
        {"every agent took it", {}, {k_rp0, k_rp1, k_lc0, k_lc1}, {k_rp0}},
        {"one line card took it", {{k_rp1, false}}, {k_lc0}, {k_rp0, k_lc1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        swdtest::clear_sent();
        gl.reload_announced_ns = 0;
        instmgr_fsm_operation *op = start_op(6);
        gl.op_in_progress = 1;
        op->success = 1;
        op->fsm_op.sdr_reboot = 1;
        timespec ended{};
        ASSERT_TRUE(swd::wall_now(ended));
        instmgr_fsm_op_end();
        ASSERT_EQ(reloads(), std::vector<std::vector<uint32_t>>{{}});
        ASSERT_NE(gl.reload_announced_ns, 0u);
        std::vector<pkgdist_node_status> acks;
        for (uint32_t ip : {k_rp0, k_rp1, k_lc0, k_lc1})
            acks.push_back(
                {std::find(c.took.begin(), c.took.end(), ip) != c.took.end() ? 0 : 0x40101278ca100bf1ULL, ip});
        const swdtest::Multicast &first = swdtest::sent.multicasts.back();
        ASSERT_NE(first.cb, nullptr);
        first.cb(c.took.empty() ? 0x40101278ca100bf1ULL : 0, first.ctx, acks.data(),
                 static_cast<uint32_t>(acks.size()));
        for (const Notice &n : c.notices)
            instmgr_recv_chng_hdlr(n.ip, 100, n.up ? 1 : 0, nullptr);
        gl.reload_announced_ns = 0;
        watch_expires();
        EXPECT_EQ(reloads(), (std::vector<std::vector<uint32_t>>{{}, c.again}));
        EXPECT_NE(gl.reload_announced_ns, 0u);
        EXPECT_TRUE(logged("The reload of install operation 6 has not come to this node; sending it again to node "
                           "10.0.1.1\n"));
        // A notice after a send again counts as well: the node is left out
        // of the next one.
        instmgr_recv_chng_hdlr(k_lc1, 101, 0, nullptr);
        watch_expires();
        watch_expires();
        watch_expires();
        std::vector<std::vector<uint32_t>> sent = reloads();
        ASSERT_EQ(sent.size(), 4u);
        std::vector<uint32_t> later = c.again;
        std::erase(later, k_lc1);
        EXPECT_EQ(sent[3], later);
        EXPECT_TRUE(logged("The reload of install operation 6 has not come; it is not sent again\n"));
        EXPECT_EQ(gl.reload_watch.op_id, 0u);
        // Every send names the time of the end, when the first went out: a
        // node that booted since does not reload again.
        timespec now{};
        ASSERT_TRUE(swd::wall_now(now));
        EXPECT_GE(end_time(), static_cast<uint64_t>(ended.tv_sec));
        EXPECT_LE(end_time(), static_cast<uint64_t>(now.tv_sec));
    }
}

// A daemon whose node booted since operation 6 ended, before the reboot went
// out, sends it to the other nodes alone. Its own node runs what the reboot
// boots: the watch never sends it there, and ends once every other node took
// it or went down. New operations are not held off: this daemon stays. The
// send is recorded first, and the record pushed to the other route
// processors.
TEST_F(ReloadWatchTest, ReloadSentToTheOtherNodesNeverGoesToThisNode)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> took; // the nodes whose agent acknowledged the first send
        std::vector<uint32_t> down; // the nodes whose agent went down since
        std::vector<uint32_t> again;
    };
    // The end's time that the record of the announced reload holds.
    constexpr uint64_t k_ended = 1797564000;
    const Case cases[] = {
        {"nothing heard", {}, {}, {k_rp1, k_lc0, k_lc1}},
        {"one line card not heard of", {k_rp1}, {k_lc0}, {k_lc1}},
        {"every other node took it or went down", {k_rp1, k_lc1}, {k_lc0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        swdtest::clear_sent();
        ::unlink(root.path("/var/log/install/instdb/reload_sent").c_str());
        gl.reload_announced_ns = 0;
        instmgr_fsm_send_node_reload_to_others(6, k_ended);
        ASSERT_EQ(reloads(), (std::vector<std::vector<uint32_t>>{{k_rp1, k_lc0, k_lc1}}));
        EXPECT_EQ(gl.reload_announced_ns, 0u);
        EXPECT_EQ(root.read("/var/log/install/instdb/reload_sent"), "6\n");
        EXPECT_EQ(instmgr_reload_sent_op(), 6u);
        ASSERT_FALSE(swdtest::sent.pushes.empty());
        EXPECT_EQ(swdtest::sent.pushes.back().names, std::vector<std::string>{"reload_sent"});
        std::vector<pkgdist_node_status> acks;
        for (uint32_t ip : {k_rp1, k_lc0, k_lc1})
            acks.push_back(
                {std::find(c.took.begin(), c.took.end(), ip) != c.took.end() ? 0 : 0x40101278ca100bf1ULL, ip});
        const swdtest::Multicast &first = swdtest::sent.multicasts.back();
        first.cb(0, first.ctx, acks.data(), static_cast<uint32_t>(acks.size()));
        for (uint32_t ip : c.down)
            instmgr_recv_chng_hdlr(ip, 100, 0, nullptr);
        watch_expires();
        if (c.again.empty()) {
            EXPECT_EQ(reloads().size(), 1u);
            EXPECT_EQ(gl.reload_watch.op_id, 0u);
            EXPECT_EQ(gl.reload_announced_ns, 0u);
            continue;
        }
        EXPECT_EQ(reloads(), (std::vector<std::vector<uint32_t>>{{k_rp1, k_lc0, k_lc1}, c.again}));
        EXPECT_EQ(gl.reload_announced_ns, 0u);
        // The watch gives up after its last try.
        watch_expires();
        watch_expires();
        watch_expires();
        EXPECT_EQ(reloads().size(), 4u);
        for (const std::vector<uint32_t> &dests : reloads())
            EXPECT_EQ(std::count(dests.begin(), dests.end(), k_rp0), 0);
        EXPECT_EQ(gl.reload_watch.op_id, 0u);
        EXPECT_EQ(gl.reload_announced_ns, 0u);
        EXPECT_EQ(end_time(), k_ended);
    }
}
} // namespace
