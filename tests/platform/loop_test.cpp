// The loop handles and the door between threads (swd/loop.hpp): posting from
// several threads, leaves and watches that end with their objects, and
// workers that are stopped, never cancelled, and whose late results never
// reach their owner.
#include "events_test_util.h"
#include "swd/loop.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <latch>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

using evtest::Latch;
using evtest::LoopThread;
using evtest::on_loop;

namespace
{

constexpr uint64_t k_sec = 1000000000ULL;

// Lets every callback queued on the loop so far run (a recheck of a tree
// included: it was activated before these items).
void settle(reactor_t *loop)
{
    on_loop(loop, [] {});
    on_loop(loop, [] {});
}

TEST(Post, FromFourThreadsEachThreadsItemsRunInOrderOnTheLoop)
{
    LoopThread lt;
    lt.start();
    static constexpr int threads = 4, per_thread = 2000;
    struct Seen {
        std::vector<std::vector<int>> order = std::vector<std::vector<int>>(threads);
        std::atomic<int> off_loop{0};
        std::atomic<int> total{0};
        Latch all;
    } seen;
    std::latch go(threads);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                // A move-only callable.
                auto n = std::make_unique<int>(i);
                EXPECT_EQ(swd::post(lt.loop(),
                                    [&seen, t, n = std::move(n), loop = lt.loop()] {
                                        if (!reactor_in_loop_thread(loop))
                                            ++seen.off_loop;
                                        seen.order[t].push_back(*n);
                                        if (++seen.total == threads * per_thread)
                                            seen.all.open();
                                    }),
                          0);
            }
        });
    }
    for (auto &p : posters)
        p.join();
    ASSERT_TRUE(seen.all.wait());
    EXPECT_EQ(seen.off_loop.load(), 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen.order[t].size(), static_cast<size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i)
            ASSERT_EQ(seen.order[t][i], i) << "thread " << t;
    }
}

TEST(Post, ItemsStillQueuedRunWhenTheLoopIsDestroyed)
{
    reactor_t *loop = reactor_create("gone", 0);
    ASSERT_NE(loop, nullptr);
    int runs = 0;
    ASSERT_EQ(swd::post(loop,
                        [&] {
                            SWD_ASSERT_ON_LOOP(loop);
                            ++runs;
                            // Queued while the loop goes: still run.
                            EXPECT_EQ(swd::post(loop, [&] { ++runs; }), 0);
                        }),
              0);
    reactor_destroy(loop);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(swd::post(nullptr, [] {}), EINVAL);
}

TEST(AssertOnLoop, AbortsOffTheLoopWithThePlaceAndTheLoopsName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoopThread lt("dispatch");
    lt.start();
    on_loop(lt.loop(), [&] { SWD_ASSERT_ON_LOOP(lt.loop()); });
    EXPECT_DEATH(SWD_ASSERT_ON_LOOP(lt.loop()), "loop_test.cpp:[0-9]+: .*: not on the thread of loop \"dispatch\"");
}

// A tree on a loop thread, driven by a manual clock.
class Timers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tstamp_set_manual(1000 * k_sec);
        ASSERT_EQ(tree.attach(lt.loop()), 0);
        lt.start();
    }
    void TearDown() override
    {
        lt.stop();
        tstamp_reset();
    }
    void advance(uint64_t ns)
    {
        tstamp_advance_ns(ns);
        ASSERT_EQ(tree.recheck(), 0);
        settle(lt.loop());
    }

    LoopThread lt;
    swd::TimerTree tree;
};

TEST_F(Timers, LeafFiresOncePerStartAtItsTime)
{
    int fired = 0;
    swd::TimerLeaf leaf;
    on_loop(lt.loop(), [&] {
        leaf = swd::TimerLeaf(tree, [&] { ++fired; });
        ASSERT_TRUE(leaf.valid());
        ASSERT_EQ(leaf.start(30 * k_sec), 0);
    });
    advance(29 * k_sec);
    EXPECT_EQ(fired, 0);
    on_loop(lt.loop(), [&] { EXPECT_EQ(leaf.remaining_ns(), k_sec); });
    advance(k_sec);
    EXPECT_EQ(fired, 1);
    advance(600 * k_sec);
    EXPECT_EQ(fired, 1);
    on_loop(lt.loop(), [&] { EXPECT_EQ(leaf.start(k_sec), 0); });
    advance(k_sec);
    EXPECT_EQ(fired, 2);
    on_loop(lt.loop(), [&] { leaf = swd::TimerLeaf(); });
}

TEST_F(Timers, LeafDestroyedBeforeItFiresNeverFires)
{
    std::vector<char> fired;
    std::unique_ptr<swd::TimerLeaf> a, b, c;
    on_loop(lt.loop(), [&] {
        // a expires first and destroys b, which has expired too and waits
        // behind a; c is destroyed long before its time.
        a = std::make_unique<swd::TimerLeaf>(tree, [&] {
            fired.push_back('a');
            b.reset();
        });
        b = std::make_unique<swd::TimerLeaf>(tree, [&] { fired.push_back('b'); });
        c = std::make_unique<swd::TimerLeaf>(tree, [&] { fired.push_back('c'); });
        ASSERT_EQ(a->start(5 * k_sec), 0);
        ASSERT_EQ(b->start(10 * k_sec), 0);
        ASSERT_EQ(c->start(60 * k_sec), 0);
    });
    on_loop(lt.loop(), [&] { c.reset(); });
    advance(20 * k_sec);
    EXPECT_EQ(fired, std::vector<char>{'a'});
    advance(120 * k_sec);
    EXPECT_EQ(fired, std::vector<char>{'a'});

    // A leaf that destroys itself in its own callback.
    on_loop(lt.loop(), [&] {
        c = std::make_unique<swd::TimerLeaf>(tree, [&] {
            fired.push_back('c');
            c.reset();
        });
        ASSERT_EQ(c->start(k_sec), 0);
    });
    advance(k_sec);
    EXPECT_EQ(fired, (std::vector<char>{'a', 'c'}));
    on_loop(lt.loop(), [&] { a.reset(); });
}

TEST(FdWatchTest, WatchEndsWithItsObjectAlsoInsideItsCallbackAndAfterTheLoop)
{
    LoopThread lt;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    int calls = 0;
    uint32_t bits = 0;
    Latch first;
    swd::FdWatch w;
    EXPECT_EQ(w.watch(lt.loop(), fds[0], 0, [](int, uint32_t) {}), EINVAL);
    EXPECT_EQ(w.watch(nullptr, fds[0], REACTOR_EV_READ, [](int, uint32_t) {}), EINVAL);
    // The pipe stays readable: only the end of the watch stops the calls.
    ASSERT_EQ(w.watch(lt.loop(), fds[0], REACTOR_EV_READ,
                      [&](int fd, uint32_t ev) {
                          EXPECT_EQ(fd, fds[0]);
                          bits = ev;
                          ++calls;
                          w.reset();
                          first.open();
                      }),
              0);
    lt.start();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_TRUE(first.wait());
    settle(lt.loop());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bits, REACTOR_EV_READ);
    EXPECT_FALSE(w.active());

    // A watch that outlives its loop is inert.
    reactor_t *brief = reactor_create("brief", 0);
    ASSERT_NE(brief, nullptr);
    ASSERT_EQ(w.watch(brief, fds[0], REACTOR_EV_READ, [&](int, uint32_t) { ++calls; }), 0);
    reactor_destroy(brief);
    EXPECT_TRUE(w.active());
    w.reset();
    EXPECT_EQ(calls, 1);
    close(fds[0]);
    close(fds[1]);
}

// SIGTERM and SIGINT sent to the process reach the callback on the loop's
// thread, and the process lives on to end the way the callback decides: exits
// with 0 when both arrived there.
[[noreturn]] void end_signals_child()
{
    swd::EndSignals ends; // before the loop's thread starts
    LoopThread lt;
    Latch term, intr;
    int seen = 0;
    bool on_loop = true;
    if (ends.watch(lt.loop(), [&] {
            on_loop = on_loop && reactor_in_loop_thread(lt.loop());
            (++seen == 1 ? term : intr).open();
        }) != 0)
        _exit(2);
    lt.start();
    kill(getpid(), SIGTERM);
    if (!term.wait())
        _exit(3);
    kill(getpid(), SIGINT);
    if (!intr.wait())
        _exit(4);
    _exit(on_loop && seen == 2 ? 0 : 5);
}

// In a child process of its own, since the signals stay blocked there.
TEST(EndSignalsDeathTest, TermAndIntRunTheCallbackOnTheLoop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_signals_child(), ::testing::ExitedWithCode(0), "");
}

// The work of the worker tests: waits for a stop for an hour of the clock,
// then records how it ended and returns 42.
struct Slow {
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> ended{false};
    Latch waiting;
};

auto slow_work(const std::shared_ptr<Slow> &s)
{
    return [s](const swd::StopToken &stop) {
        s->waiting.open();
        s->saw_stop = stop.pause(3600 * k_sec);
        // Once stopped, what the work writes no longer counts.
        EXPECT_FALSE(stop.unless_stopped([] { ADD_FAILURE() << "written after the stop"; }));
        s->ended = true;
        return 42;
    };
}

TEST(WorkerTest, ResultIsPostedToTheLoop)
{
    LoopThread lt;
    lt.start();
    swd::WorkerGroup group;
    swd::Worker<std::string> w;
    std::string got;
    bool on_loop_thread = false;
    Latch done;
    ASSERT_EQ(w.start(
                  lt.loop(), [](const swd::StopToken &) { return std::string("verified"); },
                  [&](std::string r) {
                      on_loop_thread = reactor_in_loop_thread(lt.loop());
                      got = std::move(r);
                      done.open();
                  },
                  &group),
              0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(got, "verified");
    EXPECT_TRUE(on_loop_thread);
    EXPECT_TRUE(group.wait_idle(30 * k_sec));
}

// The owner stops the worker when its deadline (a leaf on the loop) fires.
// The worker is not cancelled: it sees the stop and ends by itself, and its
// result, computed after the stop, is never delivered.
TEST(WorkerTest, StoppedAtItsDeadlineEndsByItselfAndItsLateResultIsDropped)
{
    tstamp_set_manual(1000 * k_sec);
    LoopThread lt;
    swd::TimerTree tree;
    ASSERT_EQ(tree.attach(lt.loop()), 0);
    lt.start();
    swd::WorkerGroup group;
    auto slow = std::make_shared<Slow>();
    int delivered = 0;
    swd::Worker<int> w;
    swd::TimerLeaf deadline;
    Latch stopped;
    on_loop(lt.loop(), [&] {
        ASSERT_EQ(w.start(
                      lt.loop(), slow_work(slow), [&](int) { ++delivered; }, &group),
                  0);
        deadline = swd::TimerLeaf(tree, [&] {
            SWD_ASSERT_ON_LOOP(lt.loop());
            w.stop();
            stopped.open();
        });
        ASSERT_EQ(deadline.start(600 * k_sec), 0);
    });
    ASSERT_TRUE(slow->waiting.wait());
    EXPECT_EQ(group.running(), 1u);
    tstamp_advance_ns(600 * k_sec);
    ASSERT_EQ(tree.recheck(), 0);
    ASSERT_TRUE(stopped.wait());

    // The clock stayed short of the work's hour: only the stop ended its
    // pause. Real time guards the wait for the thread's end.
    tstamp_reset();
    ASSERT_TRUE(group.wait_idle(60 * k_sec));
    EXPECT_TRUE(slow->saw_stop);
    EXPECT_TRUE(slow->ended);
    settle(lt.loop());
    EXPECT_EQ(delivered, 0);
    EXPECT_FALSE(w.started());
    on_loop(lt.loop(), [&] { deadline = swd::TimerLeaf(); });
}

TEST(WorkerTest, WaitWithoutALoopGivesTheResultOrStopsTheWorkerAtTheTime)
{
    swd::WorkerGroup group;
    swd::Worker<int> quick;
    ASSERT_EQ(quick.start([](const swd::StopToken &) { return 7; }, &group), 0);
    EXPECT_EQ(quick.wait(3600 * k_sec), 7);

    tstamp_set_scale(1000); // 1 real ms is a second of the clock
    auto slow = std::make_shared<Slow>();
    swd::Worker<int> w;
    ASSERT_EQ(w.start(slow_work(slow), &group), 0);
    ASSERT_TRUE(slow->waiting.wait());
    EXPECT_EQ(w.wait(5 * k_sec), std::nullopt);
    EXPECT_FALSE(w.started());
    tstamp_reset();
    ASSERT_TRUE(group.wait_idle(60 * k_sec));
    EXPECT_TRUE(slow->saw_stop);
    EXPECT_TRUE(slow->ended);
    EXPECT_EQ(w.wait(k_sec), std::nullopt);
}

} // namespace
