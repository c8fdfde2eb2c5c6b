/*
 * Checks timer leaves kept in a tree that a reactor loop watches: expiry order, stop, update,
 * restart from the handler, and leaf type and context. The fixture's tests set the clock by hand,
 * so hours pass without waiting. Their path is the same: leaf creates and starts a timer, advance
 * moves the clock and has the loop recheck the tree, on_expiry collects the types on the loop
 * thread, and advance hands them back. The last test uses a scaled clock and real waiting instead.
 */
#include "events_test_util.h"
#include "treetimer.h"
#include "tstamp.h"

#include <cerrno>
#include <vector>

using evtest::LoopThread;

namespace
{

constexpr uint64_t k_sec = 1000000000ULL;

timespec secs(long s)
{
    return timespec{s, 0};
}

// A tree on a loop thread, driven by a manual clock. The tree's callback
// records the type of every leaf it takes and restarts those of type 9.
class TreeTimer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The clock is put under manual control before the tree exists, so that no leaf is timed
        // against real time.
        tstamp_set_manual(1000 * k_sec);
        tree = treetimer_tree_new(0, 0);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(reactor_attach_tree_timer(lt.loop(), tree, on_expiry, this, 0, 0, nullptr), 0);
        lt.start();
    }
    void TearDown() override
    {
        // The loop stops first, since on_expiry could otherwise still be walking the tree while it
        // is freed.
        lt.stop();
        treetimer_tree_free(tree);
        tstamp_reset();
    }

    static void on_expiry(treetimer_tree_t *t, void *ctx)
    {
        auto *self = static_cast<TreeTimer *>(ctx);
        // One callback may cover several expired leaves, so it takes them until none is left.
        while (treetimer_leaf_t *leaf = treetimer_tree_first_expired(t)) {
            // taken is filled on the loop thread and read by advance on the test thread; m guards
            // both sides.
            std::lock_guard lk(self->m);
            self->taken.push_back(treetimer_leaf_get_type(leaf));
            if (treetimer_leaf_get_type(leaf) == 9) {
                // Timed from the clock at the moment of the callback. The new expiry lies 30 s
                // ahead, so the surrounding loop does not take the leaf again at once.
                timespec again = secs(30);
                treetimer_leaf_start(leaf, &again);
            }
        }
    }

    // Moves the clock and lets the loop look at the tree.
    std::vector<uint32_t> advance(uint64_t ns)
    {
        tstamp_advance_ns(ns);
        EXPECT_EQ(treetimer_tree_recheck(tree), 0);
        evtest::on_loop(lt.loop(), [] {}); // the recheck runs before this item
        evtest::on_loop(lt.loop(), [] {});
        std::lock_guard lk(m);
        auto out = taken;
        // Cleared under the same lock as the copy, so each call returns just the leaves taken
        // since the previous one.
        taken.clear();
        return out;
    }

    treetimer_leaf_t *leaf(uint32_t type, long start_s)
    {
        treetimer_leaf_t *l = treetimer_leaf_new(tree, treetimer_tree_get_root(tree), type, nullptr);
        EXPECT_NE(l, nullptr);
        // A negative start_s creates the leaf without starting it.
        if (start_s >= 0) {
            timespec d = secs(start_s);
            EXPECT_EQ(treetimer_leaf_start(l, &d), 0);
        }
        return l;
    }

    LoopThread lt;
    treetimer_tree_t *tree = nullptr;
    std::mutex m;
    std::vector<uint32_t> taken;
};

} // namespace

// The leaves are started out of order to show that expiry decides. At 0.5 s nothing is due; at
// 10.5 s those of 1, 3 and 5 s are, while the one stopped before its 2 s stays away.
TEST_F(TreeTimer, LeavesComeOutInExpiryOrderAndAStoppedLeafNever)
{
    leaf(5, 5);
    leaf(1, 1);
    leaf(3, 3);
    treetimer_leaf_t *stopped = leaf(4, 2);
    ASSERT_EQ(treetimer_leaf_stop(stopped), 0);
    EXPECT_TRUE(advance(k_sec / 2).empty());
    EXPECT_EQ(advance(10 * k_sec), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_TRUE(advance(100 * k_sec).empty()) << "a started leaf is delivered once";
}

TEST_F(TreeTimer, UpdateMovesExpiryLaterAndRemainingReportsIt)
{
    treetimer_leaf_t *l = leaf(2, 2);
    timespec ten = secs(10), left{};
    // The update adds to the pending expiry instead of replacing it: 2 s + 10 s leaves 12 s, so
    // nothing comes at 11 s and the leaf comes at 12 s.
    ASSERT_EQ(treetimer_leaf_update(l, &ten), 0);
    ASSERT_EQ(treetimer_leaf_remaining(l, &left), 0);
    EXPECT_EQ(left.tv_sec, 12);
    EXPECT_EQ(left.tv_nsec, 0);
    EXPECT_TRUE(advance(11 * k_sec).empty());
    EXPECT_EQ(advance(k_sec), (std::vector<uint32_t>{2}));
    // After expiry the call still succeeds and reports zero seconds.
    ASSERT_EQ(treetimer_leaf_remaining(l, &left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    errno = 0;
    EXPECT_EQ(treetimer_leaf_update(l, &ten), -1) << "a leaf that is not running cannot be moved";
    EXPECT_EQ(errno, EINVAL);
    // The nanosecond part must stay below 1000000000, so this value is just out of range and the
    // start is refused.
    timespec bad{1, 1000000000L};
    EXPECT_EQ(treetimer_leaf_start(l, &bad), -1);
}

// The leaf expires at 10 s and is restarted for 30 s, so it is due at 40 s: silent at 39 s,
// delivered again at 40 s.
TEST_F(TreeTimer, HandlerRestartsItsOwnLeaf)
{
    leaf(9, 10);
    EXPECT_EQ(advance(10 * k_sec), (std::vector<uint32_t>{9}));
    EXPECT_TRUE(advance(29 * k_sec).empty());
    EXPECT_EQ(advance(k_sec), (std::vector<uint32_t>{9}));
}

TEST_F(TreeTimer, TwoHourLeafRunsOnTheTestClockAndTypeKeepsLow16Bits)
{
    // Only the low 16 bits of the type are kept: 0x12340007 becomes 7, both in the getter and in
    // what the handler records.
    treetimer_leaf_t *l = leaf(0x12340007, 7200);
    int ctx_value = 0;
    treetimer_leaf_t *with_ctx = treetimer_leaf_new(tree, treetimer_tree_get_root(tree), 1, &ctx_value);
    EXPECT_EQ(treetimer_leaf_get_context(with_ctx), &ctx_value);
    EXPECT_EQ(treetimer_leaf_get_type(l), 7u);
    EXPECT_TRUE(advance(7199 * k_sec).empty());
    EXPECT_EQ(advance(k_sec), (std::vector<uint32_t>{7}));
    // Leaves are freed one by one here, before TearDown frees the tree they belong to.
    treetimer_leaf_free(with_ctx);
    treetimer_leaf_free(l);
}

TEST(TreeTimerScaled, RealWaitFollowsTheClockScale)
{
    // With the clock 1000 times faster, a 60 s leaf expires after 60 ms of
    // real time, without a recheck.
    tstamp_set_scale(1000);
    LoopThread lt;
    treetimer_tree_t *tree = treetimer_tree_new(0, 0);
    evtest::Latch fired;
    ASSERT_EQ(reactor_attach_tree_timer(
                  lt.loop(), tree,
                  [](treetimer_tree_t *t, void *p) {
                      if (treetimer_tree_first_expired(t))
                          static_cast<evtest::Latch *>(p)->open();
                  },
                  &fired, 0, 0, nullptr),
              0);
    treetimer_leaf_t *l = treetimer_leaf_new(tree, treetimer_tree_get_root(tree), 1, nullptr);
    timespec d{60, 0};
    ASSERT_EQ(treetimer_leaf_start(l, &d), 0);
    lt.start();
    // The 20 s are only an upper bound for a slow machine; the latch normally opens far earlier.
    EXPECT_TRUE(fired.wait(std::chrono::seconds(20)));
    lt.stop();
    treetimer_tree_free(tree); // frees the leaf too
    tstamp_reset();
}
