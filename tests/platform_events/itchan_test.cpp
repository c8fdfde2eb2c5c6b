/*
 * Checks a channel that carries pointers from any thread to a handler on the loop's thread. The
 * tests hold that thread inside a callback with two latches, act on the channel meanwhile, and
 * then release it. What the handler collects goes into a Drain, whose mutex and condition variable
 * let the test thread wait for it.
 */
#include "events_test_util.h"
#include "itchan.h"

#include <cerrno>
#include <vector>

using evtest::Latch;
using evtest::LoopThread;

namespace
{

struct Drain {
    std::mutex m;
    std::condition_variable cv;
    std::vector<intptr_t> got;
    int runs = 0;
    // Waits until `n` items arrived (with a real-time guard).
    bool wait_for(size_t n)
    {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
};

void drain(itchan_handle_t *c, void *p)
{
    auto *d = static_cast<Drain *>(p);
    // Held for the whole drain, so a waiter sees a complete batch and a run count that matches it.
    std::lock_guard lk(d->m);
    ++d->runs;
    void *item;
    while (itchan_get(c, &item) == 0)
        d->got.push_back(reinterpret_cast<intptr_t>(item));
    d->cv.notify_all();
}

} // namespace

TEST(Itchan, FullWhileTheLoopIsBusyThenDrainedInPutOrder)
{
    LoopThread lt;
    itchan_handle_t *c = itchan_handle_create(20);
    ASSERT_NE(c, nullptr);
    Drain d;
    ASSERT_EQ(reactor_attach_itchan_handle(lt.loop(), c, drain, 2, 0, &d), 0);
    lt.start();

    // Keep the loop's thread busy in a callback while the channel fills.
    Latch busy, release;
    struct Hold {
        Latch *busy, *release;
    } hold{&busy, &release};
    ASSERT_EQ(reactor_delayed_ev_item_enqueue(
                  lt.loop(),
                  [](void *p) {
                      auto *h = static_cast<Hold *>(p);
                      h->busy->open();
                      h->release->wait();
                  },
                  &hold),
              0);
    // From here the loop's thread sits in the callback and cannot drain, so 20 puts fill the 20
    // places and the next one gets EAGAIN.
    ASSERT_TRUE(busy.wait());
    for (intptr_t i = 1; i <= 20; ++i)
        ASSERT_EQ(itchan_put(c, reinterpret_cast<void *>(i)), 0);
    EXPECT_EQ(itchan_put(c, reinterpret_cast<void *>(21)), EAGAIN);
    EXPECT_EQ(itchan_count(c), 20u);
    release.open();
    ASSERT_TRUE(d.wait_for(20));
    {
        std::lock_guard lk(d.m);
        ASSERT_EQ(d.got.size(), 20u);
        for (intptr_t i = 0; i < 20; ++i)
            EXPECT_EQ(d.got[i], i + 1);
        EXPECT_EQ(d.runs, 1) << "one drain";
    }
    EXPECT_EQ(itchan_put(c, reinterpret_cast<void *>(22)), 0);
    ASSERT_TRUE(d.wait_for(21));
    // Joins the loop's thread before the handler is taken off and the channel destroyed.
    lt.stop();
    {
        std::lock_guard lk(d.m);
        EXPECT_EQ(d.got.back(), 22);
    }
    EXPECT_EQ(reactor_attach_itchan_handle(lt.loop(), c, nullptr, 2, 0, nullptr), 0);
    itchan_handle_destroy(c);
}

TEST(Itchan, EmptyAndBadArguments)
{
    void *item = nullptr;
    EXPECT_EQ(itchan_handle_create(0), nullptr);
    itchan_handle_t *c = itchan_handle_create(1);
    EXPECT_EQ(itchan_get(c, &item), -1);
    // An empty channel gives -1, a null argument EINVAL, so callers can tell the two apart.
    EXPECT_EQ(itchan_get(c, nullptr), EINVAL);
    EXPECT_EQ(itchan_put(nullptr, item), EINVAL);
    EXPECT_EQ(itchan_depth(c), 1u);
    EXPECT_GE(itchan_get_fd(c), 0);
    itchan_handle_destroy(c);
}

TEST(Itchan, DestroyedChannelIsNeverHandedToItsHandlerAgain)
{
    LoopThread lt;
    itchan_handle_t *c = itchan_handle_create(4);
    Drain d;
    ASSERT_EQ(reactor_attach_itchan_handle(lt.loop(), c, drain, 2, 0, &d), 0);
    Latch busy, release;
    struct Hold {
        Latch *busy, *release;
    } hold{&busy, &release};
    // Queued before the loop starts; the put below waits until this callback is running.
    reactor_delayed_ev_item_enqueue(
        lt.loop(),
        [](void *p) {
            auto *h = static_cast<Hold *>(p);
            h->busy->open();
            h->release->wait();
        },
        &hold);
    lt.start();
    ASSERT_TRUE(busy.wait());
    ASSERT_EQ(itchan_put(c, &d), 0);
    itchan_handle_destroy(c); // still attached: destroyed from another thread
    release.open();
    // The empty job shows that the loop has left the held callback and gone on working before it
    // is stopped.
    evtest::on_loop(lt.loop(), [] {});
    lt.stop();
    // Read without the mutex, as the loop's thread has been joined.
    EXPECT_EQ(d.runs, 0);
}
