// The lead's transmit thread on its own (compiled in with the library's
// sources): the order in which the three queues go on the wire, and the
// pause after a batch that went out faster than batch_min_ns. The tstamp
// clock is manual, so a pause lasts until the test advances it. Also the
// order in which the file thread's pass queues take turns.
#include "pkgdist_data_send.h"
#include "pkgdist_data_send.hpp"
#include "pkgdist_wire.hpp"

#include "ship.h"
#include "swd_test_support.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace tx = pkgdist::tx;
namespace wire = pkgdist::wire;

namespace
{

constexpr uint64_t kMs = 1000000ULL;

class DataTxTest : public ::testing::Test
{
  protected:
    // Own addresses and group per test (ctest runs each in a process).
    void start(uint32_t wanted)
    {
        const uint32_t number = swdtest::claim_router(wanted);
        const uint32_t lead = (127u << 24) | (number << 16) | 1u;
        group_ = (239u << 24) | (255u << 16) | (number << 8) | 8u;
        tx::G_my_node_ip.store(lead);
        tx::G_data_tx_mc_addr.store(group_);
        tx::G_data_tx_mc_port.store(wire::kDataMcPort);
        tx::register_data_stats();
        tstamp_set_manual(1000000 * kMs);
        fd_ = wire::udp_socket();
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(wire::set_reuse_port(fd_), 0);
        ASSERT_EQ(wire::set_recv_buffer(fd_, 1 << 20), 0);
        ASSERT_EQ(wire::bind_to(fd_, group_, wire::kDataMcPort), 0);
        ASSERT_EQ(wire::join_group(fd_, group_, lead), 0);
    }
    void TearDown() override { close(fd_); }

    void queue(const std::string &text, uint32_t prio)
    {
        tx::Packet p = tx::packet_alloc(wire::kMaxPacket);
        ASSERT_TRUE(p.buf);
        memcpy(p.buf.get(), text.data(), text.size());
        p.len = text.size();
        ASSERT_EQ(tx::pkgdist_data_enqueue(p, prio), 0u);
    }
    std::string next()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return "";
        char b[wire::kMaxPacket];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
    }
    static uint64_t dst(tx::Dst c)
    {
        return ship_counter_get(ship_find("PKGDIST_DST", program_invocation_short_name), static_cast<uint32_t>(c));
    }
    static bool wait_for(uint64_t want, tx::Dst c, int limit_ms = 5000)
    {
        for (int ms = 0; ms < limit_ms; ++ms) {
            if (dst(c) == want)
                return true;
            poll(nullptr, 0, 1);
        }
        return false;
    }

    uint32_t group_ = 0;
    int fd_ = -1;
};

TEST_F(DataTxTest, HighQueueStandsAsideAfterTwentyInARow)
{
    start(251);
    tx::pkgdist_data_tx_hold(true);
    for (int i = 0; i < 25; ++i)
        queue("H" + std::to_string(i), 2);
    queue("M", 1);
    queue("L", 0);
    EXPECT_EQ(tx::pkgdist_data_queue_depth(2), 25u);
    EXPECT_EQ(tx::pkgdist_data_queue_depth(1), 1u);
    EXPECT_EQ(tx::pkgdist_data_queue_depth(3), 1u); // any other value is the low queue
    tx::pkgdist_data_tx_hold(false);
    std::string order;
    for (int i = 0; i < 27; ++i)
        order += next() + " ";
    std::string want;
    for (int i = 0; i < 20; ++i)
        want += "H" + std::to_string(i) + " ";
    want += "M ";
    for (int i = 20; i < 25; ++i)
        want += "H" + std::to_string(i) + " ";
    want += "L ";
    EXPECT_EQ(order, want);
    EXPECT_EQ(tx::pkgdist_data_queue_depth(2), 0u);
}

TEST_F(DataTxTest, AFastBatchIsFollowedByAPause)
{
    start(252);
    ASSERT_EQ(tx::G_data_sto.batch_size, 30u);
    // 30 packets at one instant of the clock: a pause of batch_min_ns.
    tx::pkgdist_data_tx_hold(true);
    for (int i = 0; i < 31; ++i)
        queue("P" + std::to_string(i), 0);
    tx::pkgdist_data_tx_hold(false);
    ASSERT_TRUE(wait_for(30, tx::Dst::mc_tx_sent));
    EXPECT_FALSE(wait_for(31, tx::Dst::mc_tx_sent, 200)) << "the 31st went out before the pause ended";
    EXPECT_EQ(dst(tx::Dst::mc_delay), 0u);
    tstamp_advance_ns(3 * kMs);
    EXPECT_TRUE(wait_for(1, tx::Dst::mc_delay));
    EXPECT_TRUE(wait_for(31, tx::Dst::mc_tx_sent));

    // A batch that took batch_min_ns or more: no pause (the clock runs
    // 100000 times faster than real time now).
    tstamp_set_scale(100000);
    tx::pkgdist_data_tx_hold(true);
    for (int i = 0; i < 31; ++i)
        queue("Q" + std::to_string(i), 0);
    tx::pkgdist_data_tx_hold(false);
    EXPECT_TRUE(wait_for(62, tx::Dst::mc_tx_sent));
    EXPECT_EQ(dst(tx::Dst::mc_delay), 1u);
}

// A pause that ends late (a busy host wakes the thread late) is made up for
// in the next batch: that batch is timed from when the first was due to end,
// so the pacing keeps its rate.
TEST_F(DataTxTest, ALatePauseIsMadeUpInTheNextBatch)
{
    start(253);
    tx::pkgdist_data_tx_hold(true);
    for (int i = 0; i < 61; ++i)
        queue("P" + std::to_string(i), 0);
    tx::pkgdist_data_tx_hold(false);
    ASSERT_TRUE(wait_for(30, tx::Dst::mc_tx_sent));
    EXPECT_FALSE(wait_for(31, tx::Dst::mc_tx_sent, 200));
    tstamp_advance_ns(5 * kMs); // the first pause ends 2 ms late
    ASSERT_TRUE(wait_for(60, tx::Dst::mc_tx_sent));
    EXPECT_FALSE(wait_for(61, tx::Dst::mc_tx_sent, 200));
    tstamp_advance_ns(1 * kMs); // 6 ms after the first batch began
    EXPECT_TRUE(wait_for(61, tx::Dst::mc_tx_sent));
}

// Files in the pass queues of priority 1 and 2: after every prio_burst
// segments of the first, the second gets one; once the first is through,
// the second has the wire.
TEST_F(DataTxTest, PassQueuesTakeTurnsByPriority)
{
    start(240);
    swdtest::TempRoot root;
    root.write("/repo/one", std::string(30 * 1436, 'a'));
    root.write("/repo/two", std::string(30 * 1436, 'b'));
    const std::string repo = root.path("/repo/");
    ASSERT_EQ(instcomm_pkgdist_set_send_repository(repo.c_str(), 1), 0u);
    tstamp_set_scale(1000); // the pacing's pauses end by themselves
    const uint32_t node = (10u << 24) | 1u;
    tx::FilePtr one, two;
    {
        // Both announced before the file thread takes either.
        pkgdist::DbLock db(tx::G_file_send_db->mu);
        ASSERT_EQ(tx::pkgdist_file_send_add_file(tx::take_file_id(), 1, "one", 5, 1, 1, node, 0, one), 0u);
        ASSERT_EQ(tx::pkgdist_file_send_add_file(tx::take_file_id(), 2, "two", 5, 1, 2, node, 0, two), 0u);
        ASSERT_EQ(tx::pkgdist_file_queue_send_info(one, true), 0u);
        ASSERT_EQ(tx::pkgdist_file_queue_send_info(two, true), 0u);
    }
    std::string order, want;
    auto add = [](std::string &to, const char *file, uint32_t from, uint32_t to_seg) {
        for (uint32_t k = from; k < to_seg; ++k)
            to += file + std::to_string(k) + " ";
    };
    add(want, "one:", 0, 20);
    add(want, "two:", 0, 1);
    add(want, "one:", 20, 30);
    add(want, "two:", 1, 30);
    for (int n = 0; n < 60;) {
        const std::string d = next();
        ASSERT_FALSE(d.empty()) << order;
        wire::Frame f;
        ASSERT_EQ(wire::split(reinterpret_cast<const uint8_t *>(d.data()), d.size(), f), wire::FrameError::none);
        wire::Decoded<wirec_pkgdist_data_msg_hdr> h;
        ASSERT_EQ(h.decode(f.hdr, f.hdr_len), 0);
        if (h.rec.type != wire::kSegment)
            continue;
        wire::Decoded<wirec_pkgdist_data_send_segment> seg;
        ASSERT_EQ(seg.decode(f.body, f.body_len), 0);
        order += (seg.rec.file_id == one->file_id ? "one:" : "two:") + std::to_string(seg.rec.segment) + " ";
        ++n;
    }
    EXPECT_EQ(order, want);
}

// Threads of this process with the name.
int threads_named(const std::string &name)
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        n += c == name ? 1 : 0;
    }
    return n;
}

// The type of a data packet, 0 when it does not decode.
uint32_t data_type(const std::string &d)
{
    wire::Frame f;
    wire::Decoded<wirec_pkgdist_data_msg_hdr> h;
    if (wire::split(reinterpret_cast<const uint8_t *>(d.data()), d.size(), f) != wire::FrameError::none ||
        h.decode(f.hdr, f.hdr_len) != 0)
        return 0;
    return h.rec.type;
}

// The file and transmit threads end after their idle time without work; the
// next file queued starts both again and goes out.
TEST_F(DataTxTest, IdleThreadsEndAndTheNextFileStartsThemAgain)
{
    start(201);
    swdtest::TempRoot root;
    root.write("/repo/a", "first");
    root.write("/repo/b", "second");
    const std::string repo = root.path("/repo/");
    ASSERT_EQ(instcomm_pkgdist_set_send_repository(repo.c_str(), 1), 0u);
    const uint32_t node = (10u << 24) | 1u;
    for (const char *name : {"a", "b"}) {
        tx::FilePtr f;
        {
            pkgdist::DbLock db(tx::G_file_send_db->mu);
            ASSERT_EQ(tx::pkgdist_file_send_add_file(tx::take_file_id(), 1, name, 5, 1, 1, node, 0, f), 0u);
        }
        ASSERT_EQ(tx::pkgdist_file_queue_send_info(f, true), 0u);
        EXPECT_EQ(data_type(next()), wire::kFileInfo) << name;
        EXPECT_EQ(data_type(next()), wire::kSegment) << name;
        EXPECT_EQ(threads_named("DATA_FILE"), 1) << name;
        EXPECT_EQ(threads_named("DATA_TX"), 1) << name;
        // Past both idle times (stepped until both threads have seen one).
        bool ended = false;
        for (int step = 0; step < 500 && !ended; ++step) {
            tstamp_advance_ns(tx::G_data_sto.thread_idle_ns + kMs);
            poll(nullptr, 0, 10);
            ended = threads_named("DATA_FILE") == 0 && threads_named("DATA_TX") == 0;
        }
        ASSERT_TRUE(ended) << name;
    }
}

} // namespace
