/*
 * Tests handing work to a reactor loop, through a recipient that delivers contexts to one callback
 * and through a queue whose events carry their own callback. In both, what is sent waits in a list
 * until the loop side takes it; a recipient's reader drains the list and its pipe together. One
 * test calls that reader by hand with the loop idle, the other runs the loop on a second thread
 * between run() and stop().
 */
#include "inst_pulse.h"
#include "rcode.h"
#include "reactor.h"
#include "swcommon_test_util.h"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

class PulseTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        loop = reactor_create("pulse_test", 0);
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override { reactor_destroy(loop); }

    // Runs the loop on its own thread until stop().
    void run()
    {
        // Waiting for the id means loop_id is set before run() returns; the loop itself may not
        // have begun to block yet.
        std::promise<std::thread::id> started;
        loop_thread = std::thread([this, &started] {
            started.set_value(std::this_thread::get_id());
            reactor_block(loop);
        });
        loop_id = started.get_future().get();
    }
    void stop()
    {
        // The loop has to be told to leave first, or the join would never return.
        reactor_exit_from_block(loop);
        loop_thread.join();
    }

    reactor_t *loop = nullptr;
    std::thread loop_thread;
    std::thread::id loop_id;
};

struct Record {
    std::mutex m;
    std::vector<std::pair<int, std::thread::id>> runs;
    std::promise<void> all_done;
    size_t expected = 0;

    void add(int v)
    {
        std::lock_guard lk(m);
        runs.emplace_back(v, std::this_thread::get_id());
        // Equality makes the promise fire once, as a second set_value() would throw; expected must
        // be set before the first add().
        if (runs.size() == expected)
            all_done.set_value();
    }
};

// The callbacks are passed as lambdas without captures, so they reach the record through this.
Record *g_record = nullptr;

} // namespace

TEST_F(PulseTest, ContextsSentBeforeTheLoopRunsArriveTogetherInOrder)
{
    static std::vector<intptr_t> got;
    got.clear();
    inst_pulse_recipient_t *r = nullptr;
    ASSERT_EQ(inst_pulse_recipient_create(
                  loop, [](void *c) { got.push_back(reinterpret_cast<intptr_t>(c)); }, &r),
              0u);
    for (intptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(inst_pulse_send(r, reinterpret_cast<void *>(i)), 0u);
    EXPECT_EQ(inst_pulse_ctx_list_size(r->pending), 3u);
    // One run of the reader delivers all three, oldest first, and empties
    // the pipe.
    inst_pulse_reader_cb(r->read_fd, REACTOR_EV_READ, r);
    EXPECT_EQ(got, (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_EQ(r->pending, nullptr);
    char byte;
    // -1 instead of a blocked call shows that the pipe is empty and its read end non-blocking.
    EXPECT_EQ(read(r->read_fd, &byte, 1), -1);
    inst_pulse_reader_cb(r->read_fd, REACTOR_EV_READ, r);
    EXPECT_EQ(got.size(), 3u);

    EXPECT_EQ(inst_pulse_send(nullptr, nullptr), RC_INSTLIB_FAILED);
    inst_pulse_recipient_destroy(&r);
    EXPECT_EQ(r, nullptr);
    inst_pulse_recipient_destroy(&r);

    inst_pulse_ctx_node_t *head = nullptr;
    int a, b;
    // Nodes hold the bare pointers: a and b live on the stack, so the list must free its nodes and
    // leave ctx alone.
    inst_pulse_ctx_list_add_to_top(&a, &head);
    inst_pulse_ctx_list_add_to_top(&b, &head);
    EXPECT_EQ(head->ctx, &b);
    inst_pulse_ctx_list_remove_top(&head);
    EXPECT_EQ(head->ctx, &a);
    inst_pulse_ctx_list_clean(&head);
    EXPECT_EQ(head, nullptr);
}

TEST_F(PulseTest, QueueEventsRunOnceInOrderOnTheLoopThread)
{
    inst_pulse_queue_t *q = nullptr;
    ASSERT_EQ(inst_pulse_queue_create(loop, &q), 0u);
    Record rec;
    rec.expected = 3;
    g_record = &rec;
    run();

    // Hold the loop busy until the worker has sent all three.
    std::promise<void> sent;
    std::shared_future<void> sent_f = sent.get_future().share();
    // A heap copy, since the callback gets one pointer; the callback deletes it after the wait.
    auto hold = new std::shared_future<void>(sent_f);
    ASSERT_EQ(reactor_delayed_ev_item_enqueue(
                  loop,
                  [](void *f) {
                      auto *fut = static_cast<std::shared_future<void> *>(f);
                      fut->wait();
                      delete fut;
                  },
                  hold),
              0);
    std::thread worker([&] {
        for (intptr_t i = 1; i <= 3; ++i)
            inst_pulse_queue_send(
                q, [](void *arg) { g_record->add(static_cast<int>(reinterpret_cast<intptr_t>(arg))); },
                reinterpret_cast<void *>(i));
        sent.set_value();
    });
    worker.join();
    ASSERT_EQ(rec.all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Stopping first joins the loop thread, so rec.runs can be read without its lock, and the
    // event sent later stays unrun.
    stop();

    ASSERT_EQ(rec.runs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.runs[static_cast<size_t>(i)].first, i + 1);
        EXPECT_EQ(rec.runs[static_cast<size_t>(i)].second, loop_id);
    }
    // Events that ran are released at once.
    EXPECT_EQ(q->events, nullptr);

    // Events still waiting when the queue goes are released with it.
    inst_pulse_queue_send(
        q, [](void *) { ADD_FAILURE() << "ran after destroy"; }, nullptr);
    EXPECT_NE(q->events, nullptr);
    inst_pulse_queue_destroy(&q);
    EXPECT_EQ(q, nullptr);
    g_record = nullptr;
}
