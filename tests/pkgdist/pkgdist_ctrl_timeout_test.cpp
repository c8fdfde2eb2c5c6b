// The lead's acknowledgement time-out check on its own (compiled in with the
// library's sources), on a manual tstamp clock: which outstanding control
// messages a check takes as due, and how many it resends.
#include "pkgdist_ctrl_send_msg.hpp"
#include "pkgdist_ctrl_send_rx_thread.hpp"
#include "pkgdist_wire.hpp"

#include "swd_test_support.h"
#include "thrmark.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <vector>

namespace tx = pkgdist::tx;
namespace wire = pkgdist::wire;

namespace
{

constexpr uint64_t kMs = 1000000ULL;

uint64_t mutex_blocks()
{
    thrmark_counts_t c{};
    thrmark_get_counts(&c);
    return c.mutex_blocks;
}

class LeadAckTimeout : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const uint32_t number = swdtest::claim_router(254);
        tx::G_my_node_ip.store((127u << 24) | (number << 16) | 1u);
        tx::G_ctrl_tx_mc_addr.store((239u << 24) | (255u << 16) | (number << 8) | 7u);
        tx::G_ctrl_tx_mc_port.store(wire::kCtrlMcPort);
        tstamp_set_manual(1000000 * kMs);
        ASSERT_EQ(tx::pkgdist_ctrl_send_mc_tx_port_init(), 0u);
    }
    void TearDown() override
    {
        for (uint32_t id : ids_)
            tx::pkgdist_ctrl_send_msg_remove(id);
    }
    // Adds a multicast message for card class 3 (no receiver: no node entry)
    // and sends it once; the caller holds the database lock.
    void add_locked(uint32_t id)
    {
        const char payload[] = "install message";
        ASSERT_EQ(
            tx::pkgdist_ctrl_send_msg_add(id, payload, sizeof payload, 2, wire::kCardClassAll, nullptr, 0, true, false),
            0u);
        ASSERT_EQ(tx::pkgdist_ctrl_send_msg_id_send(id, false), 0u);
        ids_.push_back(id);
    }
    void add(uint32_t id)
    {
        pkgdist::DbLock lk(tx::G_ctrl_send_msg_db->mu);
        add_locked(id);
    }
    // Resends of the message's first segment so far.
    uint32_t resends(uint32_t id)
    {
        pkgdist::DbLock lk(tx::G_ctrl_send_msg_db->mu);
        auto it = tx::find_id(id);
        return it == tx::G_ctrl_send_msg_db->list.end() ? 99 : (*it)->segments[0].count;
    }

    std::vector<uint32_t> ids_;
};

// A message that a user thread adds and sends while a check waits for the
// message database was sent after the time the check started with: it is
// not due, and its first resend waits for its acknowledgement time.
TEST_F(LeadAckTimeout, MessageSentWhileTheCheckWaitsIsNotResentAtOnce)
{
    const uint32_t id = 77;
    std::thread check;
    {
        pkgdist::DbLock hold(tx::G_ctrl_send_msg_db->mu);
        const uint64_t before = mutex_blocks();
        check = std::thread([] { tx::pkgdist_ctrl_send_chk_timeout(); });
        bool waiting = false;
        for (int ms = 0; ms < 5000 && !waiting; ++ms) {
            waiting = mutex_blocks() > before;
            if (!waiting)
                poll(nullptr, 0, 1);
        }
        ASSERT_TRUE(waiting) << "the check never waited for the message database";
        tstamp_advance_ns(kMs);
        add_locked(id);
    }
    check.join();
    EXPECT_EQ(resends(id), 0u);
    // Due once its acknowledgement time has passed.
    tstamp_advance_ns(tx::G_ctrl_sto.ack_timeout_ns);
    tx::pkgdist_ctrl_send_chk_timeout();
    EXPECT_EQ(resends(id), 1u);
}

// One check resends at most max_resends_per_check messages; the others are
// resent by the next check.
TEST_F(LeadAckTimeout, OneCheckResendsAtMostThreeMessages)
{
    ASSERT_EQ(tx::G_ctrl_sto.max_resends_per_check, 3u);
    for (uint32_t id = 80; id < 85; ++id)
        add(id);
    tstamp_advance_ns(tx::G_ctrl_sto.ack_timeout_ns);
    const std::vector<std::vector<uint32_t>> after = {{1, 1, 1, 0, 0}, {1, 1, 1, 1, 1}};
    for (const auto &want : after) {
        tx::pkgdist_ctrl_send_chk_timeout();
        std::vector<uint32_t> got;
        for (uint32_t id = 80; id < 85; ++id)
            got.push_back(resends(id));
        EXPECT_EQ(got, want);
    }
}

} // namespace
