/*
 * Runs an event manager from the test's own thread: a block collects pending events into a
 * message, and a dispatch then runs their callbacks. Drive repeats that pair until a condition
 * holds. One test feeds the loop from a second thread and checks on which thread and in which step
 * callbacks run. The other follows a connection whose callback fails before it succeeds, steered
 * through two global counters.
 */
#include "event_manager.h"
#include "events_test_util.h"
#include "itchan.h"
#include "rcode.h"
#include "tstamp.h"

#include <atomic>
#include <pthread.h>
#include <thread>

namespace
{

std::atomic<int> g_connects{0};
std::atomic<int> g_fail_first{0};

int connect_cb()
{
    int n = ++g_connects;
    // With g_fail_first at 2, calls 1 and 2 return -1 and call 3 returns 40 + 3 = 43, so the id
    // also tells which call connected.
    return n <= g_fail_first.load() ? -1 : 40 + n;
}

struct Drive {
    event_manager_t *evm;
    int dispatched = 0;
    // Blocks and dispatches until `until` holds (or a guard of blocks passes).
    template <typename F> bool run(F until, int max_blocks = 100000)
    {
        char buf[40];
        event_msg_t msg{evm, 0, buf, sizeof buf, 0, {0, 0}};
        // The condition is checked before each block, so one that already holds costs no block.
        // The bound counts blocks, not time.
        for (int i = 0; i < max_blocks && !until(); ++i) {
            if (event_block(&msg) == -1)
                continue;
            EXPECT_EQ(msg.kind, static_cast<uint32_t>(EVENT_KIND_CALLBACK));
            if (zorv_event_dispatch(&msg, 0) == 0)
                ++dispatched;
        }
        return until();
    }
};

} // namespace

TEST(EventManager, EventsRunOneByOneInsideDispatchOnTheDrivingThread)
{
    event_manager_t *evm = event_manager_create(6, 0, 0, 0);
    ASSERT_NE(evm, nullptr);
    reactor_t *loop = event_manager_reactor_get(evm);
    ASSERT_NE(loop, nullptr);
    itchan_handle_t *chan = itchan_handle_create(8);
    struct Seen {
        std::atomic<int> items{0};
        std::atomic<bool> off_thread{false};
        pthread_t driver;
    } seen;
    // Set before the handler is attached, since the handler compares its own thread with it.
    seen.driver = pthread_self();
    ASSERT_EQ(reactor_attach_itchan_handle(
                  loop, chan,
                  [](itchan_handle_t *c, void *p) {
                      auto *s = static_cast<Seen *>(p);
                      if (!pthread_equal(pthread_self(), s->driver))
                          s->off_thread = true;
                      void *item;
                      // Empties the channel, since one run of the handler may stand for several
                      // puts.
                      while (itchan_get(c, &item) == 0)
                          ++s->items;
                  },
                  2, 0, &seen),
              0);
    std::atomic<int> later{0};
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i)
            itchan_put(chan, &seen);
        reactor_delayed_ev_item_enqueue(
            loop, [](void *p) { ++*static_cast<std::atomic<int> *>(p); }, &later);
    });
    Drive d{evm};
    EXPECT_TRUE(d.run([&] { return seen.items == 3 && later == 1; }));
    producer.join();
    EXPECT_FALSE(seen.off_thread.load());

    // Collected events run in dispatch, not in block: block once, then check.
    int before = later;
    reactor_delayed_ev_item_enqueue(
        loop, [](void *p) { ++*static_cast<std::atomic<int> *>(p); }, &later);
    char buf[40];
    event_msg_t msg{evm, 0, buf, sizeof buf, 0, {0, 0}};
    ASSERT_GT(event_block(&msg), 0);
    EXPECT_EQ(later.load(), before);
    EXPECT_EQ(zorv_event_dispatch(&msg, 0), 0);
    EXPECT_EQ(later.load(), before + 1);
    EXPECT_EQ(zorv_event_dispatch(&msg, 0), -1) << "nothing left to dispatch";

    // A stop request makes a block return -1.
    reactor_exit_from_block(loop);
    EXPECT_EQ(event_block(&msg), -1);

    // Replaces the handler and its context, the local seen, before the channel goes away.
    reactor_attach_itchan_handle(loop, chan, nullptr, 2, 0, nullptr);
    itchan_handle_destroy(chan);
    event_manager_destroy(evm);
}

TEST(EventManager, ConnectCallbackRetriedUntilItConnectsAndRunAgainOnRequest)
{
    tstamp_set_scale(1000); // the 1 s retry delay passes in 1 ms
    g_connects = 0;
    g_fail_first = 2;
    event_manager_t *evm = event_manager_create(6, 0, 0, 0);
    event_conn_t *conn = nullptr;
    ASSERT_EQ(event_conn_create(&conn, evm, connect_cb, nullptr, 2), 0u);
    EXPECT_EQ(event_conn_get_id(conn), -1);
    ASSERT_EQ(event_conn_open(conn), 0u);
    EXPECT_EQ(event_conn_open(conn), EVENT_CONN_ALREADY_OPEN);
    Drive d{evm};
    EXPECT_TRUE(d.run([&] { return event_conn_get_id(conn) >= 0; }));
    EXPECT_EQ(g_connects.load(), 3);
    EXPECT_EQ(event_conn_get_id(conn), 43);

    // Runs the callback again although the connection is up: the fourth call gives id 44.
    ASSERT_EQ(event_conn_reestablish(evm), 0);
    EXPECT_TRUE(d.run([&] { return g_connects == 4; }));
    EXPECT_EQ(event_conn_get_id(conn), 44);
    event_conn_destroy(conn);
    event_manager_destroy(evm);
    // The clock scale outlives the test's objects, so it is put back for the tests that follow.
    tstamp_reset();

    event_conn_t *none = nullptr;
    EXPECT_NE(event_conn_create(&none, nullptr, connect_cb, nullptr, 2), 0u);
}
