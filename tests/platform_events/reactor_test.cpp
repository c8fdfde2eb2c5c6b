/*
 * Exercises the reactor's event loop from outside and from inside its own callbacks: items queued
 * by other threads, descriptor and channel callbacks, stop requests, and destruction with work
 * still pending. LoopThread runs the loop on a thread of its own, while the test body acts as
 * another thread and uses latches or on_loop to know when something has run there. Counters
 * touched by callbacks are mostly atomic, and results are checked after the loop has been stopped.
 * Handlers that share one Exclusive record whether two of them were ever active together.
 */
#include "events_test_util.h"
#include "itchan.h"
#include "swd_test_support.h"
#include "treetimer.h"
#include "tstamp.h"

#include <atomic>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

using evtest::Latch;
using evtest::LoopThread;

namespace
{

// Counts callbacks that overlap: any value above 1 is a fault.
struct Exclusive {
    // Number of callbacks currently between enter and leave.
    std::atomic<int> inside{0};
    // Highest value inside has reached. It never goes down, so one brief overlap is still visible
    // at the end of the test.
    std::atomic<int> worst{0};
    void enter()
    {
        int n = ++inside;
        // Raises worst to n without losing a larger value stored by another thread. A failed
        // exchange reloads w, so with n = 2 the loop ends as soon as w is 2 or more.
        int w = worst.load();
        while (n > w && !worst.compare_exchange_weak(w, n)) {
        }
    }
    void leave() { --inside; }
};

// State shared by the queued items. The pointers refer to locals of the test, which therefore has
// to wait for all_done before it returns.
struct RunLater {
    Exclusive *ex;
    pthread_t loop_thread;
    std::vector<std::atomic<int>> *runs;
    std::atomic<int> wrong_thread{0};
    std::atomic<int> total{0};
    Latch all_done;
    int expected = 0;
};

// Argument of one queued call. Its index selects the counter in runs, so a lost or repeated item
// can be named.
struct Item {
    RunLater *state;
    int index;
};

void run_item(void *p)
{
    auto *it = static_cast<Item *>(p);
    RunLater *s = it->state;
    s->ex->enter();
    if (!pthread_equal(pthread_self(), s->loop_thread))
        ++s->wrong_thread;
    // Counting per item matters because total alone could hide one item lost and another run
    // twice.
    ++(*s->runs)[it->index];
    s->ex->leave();
    // The pre-increment gives each call a distinct total, so exactly one call sees the expected
    // value and opens the latch.
    if (++s->total == s->expected)
        s->all_done.open();
}

} // namespace

TEST(Reactor, RunLaterFromEightThreadsRunsEachOnceOnTheLoopThreadAlone)
{
    LoopThread lt;
    constexpr int threads = 8, per_thread = 1250;
    std::vector<std::atomic<int>> runs(threads * per_thread);
    Exclusive ex;
    RunLater state;
    state.ex = &ex;
    state.runs = &runs;
    state.expected = threads * per_thread;
    std::vector<Item> items(runs.size());
    // The queue receives pointers into items, so the vector is filled before any producer starts
    // and is not resized afterwards.
    for (size_t i = 0; i < items.size(); ++i)
        items[i] = {&state, static_cast<int>(i)};

    // Other callbacks compete with the run-later items on the same loop: a
    // pipe that stays readable and a channel that is fed continuously.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    // This byte is never read back, which keeps the pipe readable and its callback competing for
    // the loop throughout the test.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(reactor_attach_fd(
                  lt.loop(), fds[0], 0,
                  [](int, uint32_t ev, void *p) {
                      auto *e = static_cast<Exclusive *>(p);
                      e->enter();
                      EXPECT_TRUE(ev & REACTOR_EV_READ);
                      e->leave();
                  },
                  REACTOR_EV_READ, 0, &ex, 0),
              0);
    itchan_handle_t *chan = itchan_handle_create(64);
    ASSERT_EQ(reactor_attach_itchan_handle(
                  lt.loop(), chan,
                  [](itchan_handle_t *c, void *p) {
                      auto *e = static_cast<Exclusive *>(p);
                      e->enter();
                      void *item;
                      // Empties the channel on each call. The items carry no meaning here; only
                      // the load on the loop counts.
                      while (itchan_get(c, &item) == 0) {
                      }
                      e->leave();
                  },
                  2, 0, &ex),
              0);

    lt.start();
    // Recorded on the loop itself before any producer exists, so run_item never compares against
    // an unset thread id.
    evtest::on_loop(lt.loop(), [&] { state.loop_thread = pthread_self(); });
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding)
            itchan_put(chan, &feeding);
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&, t] {
            // Each producer owns a separate slice of items: thread 3 with i = 10 queues item 3 *
            // 1250 + 10 = 3760.
            for (int i = 0; i < per_thread; ++i)
                ASSERT_EQ(reactor_delayed_ev_item_enqueue(lt.loop(), run_item, &items[t * per_thread + i]), 0);
        });
    for (auto &p : producers)
        p.join();
    // Joining the producers only proves that the items were queued; this waits until the last of
    // the 10000 has run.
    ASSERT_TRUE(state.all_done.wait());
    // The feeder is ended and joined before the loop stops and the channel is destroyed, because
    // it uses the channel until then.
    feeding = false;
    feeder.join();
    lt.stop();
    EXPECT_EQ(lt.rc(), 0u);
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    EXPECT_EQ(state.wrong_thread.load(), 0);
    // Exactly 1 is expected: 0 would mean that no callback had entered, 2 or more that some
    // overlapped.
    EXPECT_EQ(ex.worst.load(), 1) << "callbacks of one loop overlapped";
    // Both sources are detached before the channel is destroyed and the pipe closed, so the loop
    // keeps no reference to them. For the channel, attaching a null callback does this.
    reactor_disable_fd(lt.loop(), fds[0]);
    reactor_attach_itchan_handle(lt.loop(), chan, nullptr, 2, 0, nullptr);
    itchan_handle_destroy(chan);
    close(fds[0]);
    close(fds[1]);
}

TEST(Reactor, StopRequestsAndBusyLoop)
{
    LoopThread lt;
    // A request made before anyone blocks is kept: the next block returns at once.
    ASSERT_EQ(reactor_exit_from_block(lt.loop()), 0);
    EXPECT_EQ(reactor_block(lt.loop()), 0u);

    // A callback leaves the loop; a second thread cannot block in a running loop.
    lt.start();
    // The two latches hold the loop inside a callback, so it is certainly running when this thread
    // tries to block in it.
    Latch inside, release;
    struct Ctx {
        Latch *inside, *release;
    } ctx{&inside, &release};
    ASSERT_EQ(reactor_delayed_ev_item_enqueue(
                  lt.loop(),
                  [](void *p) {
                      auto *c = static_cast<Ctx *>(p);
                      c->inside->open();
                      c->release->wait();
                  },
                  &ctx),
              0);
    ASSERT_TRUE(inside.wait());
    EXPECT_NE(reactor_block(lt.loop()), 0u);
    EXPECT_FALSE(reactor_in_loop_thread(lt.loop()));
    release.open();
    evtest::on_loop(lt.loop(), [&] {
        EXPECT_TRUE(reactor_in_loop_thread(lt.loop()));
        reactor_exit_from_block(lt.loop());
    });
    lt.stop();
    EXPECT_EQ(lt.rc(), 0u);
}

TEST(Reactor, DescriptorAttachAndDisable)
{
    LoopThread lt;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    struct Ctx {
        std::atomic<int> calls{0};
        Latch first;
        reactor_t *r;
    } ctx;
    ctx.r = lt.loop();
    ASSERT_EQ(reactor_attach_fd(
                  lt.loop(), fds[0], 0,
                  [](int fd, uint32_t ev, void *p) {
                      auto *c = static_cast<Ctx *>(p);
                      char b[8];
                      // Equality, not a bit test: with one byte written and the write end open,
                      // read must be the only event reported.
                      EXPECT_EQ(ev, REACTOR_EV_READ);
                      EXPECT_EQ(read(fd, b, sizeof b), 1);
                      ++c->calls;
                      c->first.open();
                      reactor_disable_fd(c->r, fd); // from inside its own callback
                  },
                  REACTOR_EV_READ, 0, &ctx, 0),
              0);
    EXPECT_EQ(reactor_attach_fd(lt.loop(), fds[0], 0, nullptr, REACTOR_EV_READ, 0, nullptr, 0), EINVAL);
    lt.start();
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_TRUE(ctx.first.wait());
    // Leaves the pipe readable again. A descriptor that was still attached would be called a
    // second time and make calls 2.
    ASSERT_EQ(write(fds[1], "b", 1), 1);
    evtest::on_loop(lt.loop(), [] {}); // a full loop turn after the second write
    lt.stop();
    EXPECT_EQ(ctx.calls.load(), 1);
    // The callback already detached the descriptor, so a second disable finds nothing.
    EXPECT_EQ(reactor_disable_fd(lt.loop(), fds[0]), ENOENT);
    close(fds[0]);
    close(fds[1]);
}

TEST(Reactor, DestroyRunsQueuedReleases)
{
    reactor_t *r = reactor_create("rel", 0);
    ASSERT_NE(r, nullptr);
    int released = 0;
    // Nobody blocks in this loop, so the item is still queued when the reactor is destroyed, and
    // only the destroy can run it.
    ASSERT_EQ(reactor_delayed_ev_item_enqueue(
                  r, [](void *p) { ++*static_cast<int *>(p); }, &released),
              0);
    reactor_destroy(r);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(reactor_delayed_ev_item_enqueue(
                  nullptr, [](void *) {}, nullptr),
              EINVAL);
}
