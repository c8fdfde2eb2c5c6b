// The lead's acknowledgement time-out check on its own (compiled in with the
// library's sources), on a manual tstamp clock: which outstanding control
// messages a check takes as due.
#include "pkgdist_ctrl_send_msg.hpp"
#include "pkgdist_ctrl_send_rx_thread.hpp"
#include "pkgdist_wire.hpp"

#include "swd_test_support.h"
#include "thrmark.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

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

// A message that a user thread adds and sends while a check waits for the
// message database was sent after the time the check started with: it is
// not due, and its first resend waits for its acknowledgement time.
TEST(LeadAckTimeout, MessageSentWhileTheCheckWaitsIsNotResentAtOnce)
{
    const uint32_t number = swdtest::claim_router(254);
    tx::G_my_node_ip.store((127u << 24) | (number << 16) | 1u);
    tx::G_ctrl_tx_mc_addr.store((239u << 24) | (255u << 16) | (number << 8) | 7u);
    tx::G_ctrl_tx_mc_port.store(wire::kCtrlMcPort);
    tstamp_set_manual(1000000 * kMs);
    ASSERT_EQ(tx::pkgdist_ctrl_send_mc_tx_port_init(), 0u);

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
        const char payload[] = "install message";
        ASSERT_EQ(
            tx::pkgdist_ctrl_send_msg_add(id, payload, sizeof payload, 2, wire::kCardClassAll, nullptr, 0, true, false),
            0u);
        ASSERT_EQ(tx::pkgdist_ctrl_send_msg_id_send(id, false), 0u);
    }
    check.join();
    {
        pkgdist::DbLock lk(tx::G_ctrl_send_msg_db->mu);
        auto it = tx::find_id(id);
        ASSERT_NE(it, tx::G_ctrl_send_msg_db->list.end());
        EXPECT_EQ((*it)->segments[0].count, 0u);
        EXPECT_FALSE((*it)->segments[0].retransmit);
    }
    // Due once its acknowledgement time has passed.
    tstamp_advance_ns(tx::G_ctrl_sto.ack_timeout_ns);
    tx::pkgdist_ctrl_send_chk_timeout();
    {
        pkgdist::DbLock lk(tx::G_ctrl_send_msg_db->mu);
        auto it = tx::find_id(id);
        ASSERT_NE(it, tx::G_ctrl_send_msg_db->list.end());
        EXPECT_EQ((*it)->segments[0].count, 1u);
    }
    tx::pkgdist_ctrl_send_msg_remove(id);
}

} // namespace
