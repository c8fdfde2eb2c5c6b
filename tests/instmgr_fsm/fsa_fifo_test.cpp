// The event FIFOs on a real loop: depth, order, refused and malformed items,
// concurrent posters, instance ids, undoing a failed set-up, events posted by
// entry actions and the items made stale by a direct time-out. The loop thread
// is held with a latch wherever a test needs items to wait in the queue.
#include "events_test_util.h"
#include "fsa_internal.h"
#include "fsm_recorder.h"
#include "fsm_table.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace
{

// Holds the loop's thread in a run-later item until release(); `inside` then
// runs on the loop's thread before the item returns.
class LoopHold
{
  public:
    // Returns only once the loop's thread is inside the item, so whatever the test posts after
    // construction stays queued. The item keeps a raw pointer to this object, which must therefore
    // outlive it.
    LoopHold(reactor_t *loop, std::function<void()> inside = {}) : inside_(std::move(inside))
    {
        EXPECT_EQ(reactor_delayed_ev_item_enqueue(
                      loop,
                      [](void *p) {
                          auto *h = static_cast<LoopHold *>(p);
                          h->entered_.open();
                          h->release_.wait();
                          if (h->inside_)
                              h->inside_();
                          h->done_.open();
                      },
                      this),
                  0);
        EXPECT_TRUE(entered_.wait());
    }
    ~LoopHold() { release(); }
    // Safe to call twice: the destructor calls it again after an explicit release. Waiting for
    // done_ makes sure the loop's thread has finished `inside` and no longer touches the latches
    // when they are destroyed. Calling it on the loop's own thread would wait forever.
    void release()
    {
        if (released_)
            return;
        released_ = true;
        release_.open();
        EXPECT_TRUE(done_.wait());
    }

  private:
    std::function<void()> inside_;
    evtest::Latch entered_, release_, done_;
    bool released_ = false;
};

class FsaFifo : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        // Resetting first also gives the engine its table, which the initialiser needs.
        fsmrec::reset();
        lt.start();
        set = fsa_schedulable_set_create(lt.loop(), 1, 20);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(instmgr_fsm_machine_init(&m, IDLE), 0);
        // Attach after init, because a successful init sets fifo_set back to null.
        ASSERT_EQ(fsa_schedulable_set_attach(&m, set), 0);
        ASSERT_EQ(fsa_get_schedulable_set(&m), set);
        // Init itself records "enter 0 IDLE"; dropping it lets each test start from an empty
        // record.
        fsmrec::reset();
    }
    void TearDown() override
    {
        // The loop stops before the set is destroyed, so no FIFO handler can still be using its
        // channels.
        lt.stop();
        fsa_schedulable_set_destroy(set);
        fsmrec::reset();
    }
    uint32_t free_items() { return itchan_count(set->fifos[0].free); }
    // Waits, one loop round at a time, until every item is back in the free
    // channel.
    void drain()
    {
        // The limit on rounds turns a lost item into a failed assertion instead of a hang.
        for (int i = 0; i < 10000 && free_items() != 20; ++i)
            evtest::on_loop(lt.loop(), [] {});
        ASSERT_EQ(free_items(), 20u);
        // The free count can reach 20 while the loop's callback has not yet returned. One more
        // round lets it finish before the test reads the machine's state.
        evtest::on_loop(lt.loop(), [] {});
    }
    std::vector<uint32_t> entered_transitions()
    {
        std::vector<uint32_t> out;
        // std::stoul stops at the space after the number, so "enter 8 ABORT" gives 8. Action and
        // guard records are skipped.
        for (const std::string &t : fsmrec::texts())
            if (t.rfind("enter ", 0) == 0)
                out.push_back(static_cast<uint32_t>(std::stoul(t.substr(6))));
        return out;
    }
    std::string install_log()
    {
        return root.read("/var/log/install/" + std::string(program_invocation_short_name) + ".log");
    }

    evtest::LoopThread lt{"fsm"};
    fsa_schedulable_set_t *set = nullptr;
    instmgr_fsm_instance_t m{};
};

// IDLE -> ABORT -> POST_OP_CHECK_AGENTS_STATUS -> DONE -> IDLE, over and over.
int32_t post_cycle(instmgr_fsm_instance_t *m, int i)
{
    // The index must start at 0 on a machine in IDLE and rise by one, or the machine refuses the
    // event. The result is that of the post, not of the transition.
    switch (i % 3) {
    case 0:
        return instmgr_fsm_post_ev_inst_abort(m, 0, 0);
    case 1:
        return instmgr_fsm_post_ev_inst_state_success(m, 0, 0);
    default:
        return instmgr_fsm_post_ev_inst_done(m, 0, 0);
    }
}
// Indexed by the same i % 3 as post_cycle(). The third event causes one more transition,
// t_op_done, because DONE moves on to IDLE without an event of its own.
const uint32_t cycle_transitions[] = {t_restart_abort, t_post_op_self_test_check_on_abort, t_abort_done};

TEST_F(FsaFifo, TwentyQueueInPostOrderAndTheTwentyFirstIsRefused)
{
    {
        LoopHold hold(lt.loop());
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(post_cycle(&m, i), 0) << i;
        // All 20 items are waiting in the queue, so the post finds no free item and fails at once
        // instead of blocking.
        EXPECT_EQ(instmgr_fsm_post_ev_inst_done(&m, 0, 0), -1);
        EXPECT_EQ(free_items(), 0u);
        EXPECT_TRUE(fsmrec::calls().empty());
    }
    drain();
    std::vector<uint32_t> expected;
    // Twenty events make six full cycles and two further events. With the six extra t_op_done
    // entries that is 26 transitions, and the last event, i = 19, is a success that leaves the
    // machine in POST_OP_CHECK_AGENTS_STATUS.
    for (int i = 0; i < 20; ++i) {
        expected.push_back(cycle_transitions[i % 3]);
        if (i % 3 == 2)
            expected.push_back(t_op_done);
    }
    EXPECT_EQ(entered_transitions(), expected);
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(POST_OP_CHECK_AGENTS_STATUS));

    // Completes the seventh cycle, which also shows that the refused post did not disturb the
    // FIFO.
    ASSERT_EQ(instmgr_fsm_post_ev_inst_done(&m, 0, 0), 0);
    drain();
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(IDLE));
}

TEST_F(FsaFifo, RefusedAndMalformedItemsGoBackToTheFreeChannel)
{
    // IDLE has no row for this event, so each item is refused on dispatch. A thousand posts pass
    // through 20 items; a single item not returned would already fail the batch's drain().
    for (int batch = 0; batch < 50; ++batch) {
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(instmgr_fsm_post_ev_inst_verify_done(&m, 0, 0), 0);
        drain();
    }
    const struct {
        uint32_t kind, event;
    } malformed[] = {{1, 0}, {1, 62}, {2, EV_INST_ABORT}};
    // Scheduling returns 0 for each of these, so the refusal happens on the loop's side, which
    // must still give the item back.
    for (const auto &c : malformed)
        ASSERT_EQ(fsa_internal_asynchronous_schedule(&m, 0, 0, 0, set, c.kind, c.event), 0);
    drain();
    EXPECT_TRUE(fsmrec::calls().empty());
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(IDLE));

    // Out of range, no set: nothing queued, nothing lost.
    EXPECT_EQ(fsa_internal_asynchronous_schedule(&m, 0, 1, 0, set, 1, EV_INST_ABORT), -1);
    // The set has one FIFO, so index 0 is the sole valid one: 1 is just past the end and -1 just
    // below.
    EXPECT_EQ(fsa_internal_asynchronous_schedule(&m, 0, -1, 0, set, 1, EV_INST_ABORT), -1);
    EXPECT_EQ(fsa_internal_asynchronous_schedule(&m, 0, 0, 0, nullptr, 1, EV_INST_ABORT), -1);
    instmgr_fsm_instance_t unattached{};
    EXPECT_EQ(instmgr_fsm_post_ev_inst_abort(&unattached, 0, 0), -1);
    EXPECT_EQ(instmgr_fsm_post_ev_inst_abort(nullptr, 0, 0), -1);
    // Checked without drain(): a refused call must leave the count at 20 by the time it returns.
    EXPECT_EQ(free_items(), 20u);

    ASSERT_EQ(instmgr_fsm_post_ev_inst_abort(&m, 0, 0), 0);
    drain();
    EXPECT_EQ(entered_transitions(), std::vector<uint32_t>{t_restart_abort});
}

TEST_F(FsaFifo, TwoThreadsPostingAtOnceAreDispatchedInQueueOrder)
{
    instmgr_fsm_instance_t other{};
    // Both machines share one FIFO, so the test can check the order across machines and not just
    // within each.
    ASSERT_EQ(instmgr_fsm_machine_init(&other, IDLE), 0);
    ASSERT_EQ(fsa_schedulable_set_attach(&other, set), 0);
    fsmrec::reset();

    std::vector<std::pair<instmgr_fsm_instance_t *, uint32_t>> queued;
    {
        LoopHold hold(lt.loop());
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        auto poster = [&](instmgr_fsm_instance_t *mm) {
            ++ready;
            // Spins until both threads have arrived, so their posts overlap as much as possible.
            while (ready.load() < 2) {
            }
            // Nine posts from each thread make 18, which fits the 20 items while the loop is held,
            // so no post may fail. Nine is also three full cycles, which brings each machine back
            // to IDLE.
            for (int i = 0; i < 9; ++i)
                failures += post_cycle(mm, i) != 0;
        };
        std::thread a(poster, &m), b(poster, &other);
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);
        // The queue's order, read while the loop is held (and put back).
        itchan_handle_t *q = set->fifos[0].queue;
        std::vector<void *> items;
        void *it = nullptr;
        // Taking everything out and putting it back in the same order keeps the queue unchanged.
        // This works because both posters have been joined and the loop is held, so nobody else
        // uses the channel. The items must be read now, since they are reused after dispatch.
        while (itchan_get(q, &it) == 0)
            items.push_back(it);
        for (void *p : items) {
            auto *item = static_cast<fsa_event_item_t *>(p);
            queued.emplace_back(item->machine, item->event);
            ASSERT_EQ(itchan_put(q, p), 0);
        }
    }
    drain();
    ASSERT_EQ(queued.size(), 18u);
    std::vector<std::pair<instmgr_fsm_instance_t *, uint32_t>> dispatched;
    for (const fsmrec::Call &c : fsmrec::calls()) {
        // "enter 227 IDLE" follows from DONE and has no queued event of its own, so it would upset
        // the one-to-one comparison.
        if (c.text.rfind("enter ", 0) != 0 || c.text == "enter 227 IDLE")
            continue;
        uint32_t t = static_cast<uint32_t>(std::stoul(c.text.substr(6)));
        // Maps each transition back to the event that caused it: the abort and done transitions by
        // name, and the remaining one in the cycle to the success event.
        uint32_t ev = t == t_restart_abort ? EV_INST_ABORT : t == t_abort_done ? EV_INST_DONE : EV_INST_STATE_SUCCESS;
        dispatched.emplace_back(c.machine, ev);
    }
    EXPECT_EQ(dispatched, queued);
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(IDLE));
    EXPECT_EQ(other.current_state, static_cast<uint32_t>(IDLE));
}

TEST(FsaInstanceId, UniqueAndConsecutiveAcrossThreads)
{
    std::vector<uint32_t> ids[4];
    std::vector<std::thread> threads;
    uint32_t before = fsa_next_instance_id();
    for (auto &v : ids)
        threads.emplace_back([&v] {
            // Each thread fills its own vector, so only the id counter is shared.
            for (int i = 0; i < 1000; ++i)
                v.push_back(fsa_next_instance_id());
        });
    for (auto &t : threads)
        t.join();
    std::vector<uint32_t> all;
    for (auto &v : ids)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 4000u);
    // With `before` at 7, the sorted ids must run from 8 to 4007: a duplicate or a gap shifts the
    // sequence and fails. No other caller may take an id while the threads run.
    for (uint32_t i = 0; i < 4000; ++i)
        ASSERT_EQ(all[i], before + 1 + i);
}

// Channel operations that count the live channels and refuse the queue
// channel attachment of the second FIFO.
std::atomic<int> live_channels{0};
// Global because the replacement operations are plain function pointers, so their lambdas cannot
// capture anything.
fsa_channel_ops real_ops;

TEST(FsaSet, RefusedAttachOfTheSecondFifoLeavesNoChannel)
{
    evtest::LoopThread lt("fsm");
    real_ops = fsa_channel_ops_in_use;
    fsa_channel_ops_in_use = {
        [](uint32_t depth) {
            itchan_handle_t *c = real_ops.create(depth);
            // A failed create returns null and is not counted, which keeps the balance exact.
            live_channels += c != nullptr;
            return c;
        },
        [](itchan_handle_t *c) {
            live_channels -= c != nullptr;
            real_ops.destroy(c);
        },
        [](reactor_t *r, itchan_handle_t *c, reactor_itchan_handler_t cb, uint32_t mode, uint32_t index, void *ctx) {
            // Calls with a null callback pass through even for index 1, so the refusal hits
            // nothing but a real attachment.
            if (cb != nullptr && index == 1)
                return EINVAL;
            return real_ops.attach(r, c, cb, mode, index, ctx);
        },
    };
    // The first FIFO is already attached when the second is refused, so create has to undo both
    // before it returns null.
    EXPECT_EQ(fsa_schedulable_set_create(lt.loop(), 2, 20), nullptr);
    EXPECT_EQ(live_channels.load(), 0);

    fsa_schedulable_set_t *one = fsa_schedulable_set_create(lt.loop(), 1, 20);
    ASSERT_NE(one, nullptr);
    // One FIFO owns two channels, the free one and the queue.
    EXPECT_EQ(live_channels.load(), 2);
    EXPECT_EQ(fsa_schedulable_set_destroy(one), 0);
    EXPECT_EQ(live_channels.load(), 0);
    // The operations are process-wide, so later tests would otherwise run on the counting
    // versions.
    fsa_channel_ops_in_use = real_ops;
}

TEST_F(FsaFifo, AnEventPostedByAnEntryActionRunsAfterTheStateIsStored)
{
    // Starts at 1 so that an effect that did not run cannot pass for a successful post.
    std::atomic<int32_t> posted{1};
    fsmrec::on("instmgr_fsm_check_tolvaran_op",
               [&](instmgr_fsm_instance_t *mm) { posted = instmgr_fsm_post_ev_inst_disk_space_precheck(mm, 0, 0); });
    ASSERT_EQ(instmgr_fsm_post_ev_inst_check_tolvaran_op(&m, 0, 0), 0);
    // The fourth call is recorded before the machine stores its new state, so drain() must follow
    // before current_state is read.
    ASSERT_TRUE(fsmrec::wait_calls(4));
    drain();
    EXPECT_EQ(posted.load(), 0);
    std::vector<fsmrec::Call> calls = fsmrec::calls();
    ASSERT_EQ(fsmrec::texts(), (std::vector<std::string>{"enter 1 CHECK_TOLVARAN_OP", "check_tolvaran_op",
                                                         "enter 2 DISK_SPACE_PRECHECK", "disk_space_precheck"}));
    // The action runs while the machine is still in IDLE, which does not take the precheck event.
    // Dispatching it on the spot would be refused; waiting in the queue lets it find
    // CHECK_TOLVARAN_OP, as the next check shows.
    EXPECT_EQ(calls[1].current, static_cast<uint32_t>(IDLE));
    EXPECT_EQ(calls[2].current, static_cast<uint32_t>(CHECK_TOLVARAN_OP));
    EXPECT_EQ(m.current_state, static_cast<uint32_t>(DISK_SPACE_PRECHECK));
}

TEST_F(FsaFifo, ItemsQueuedBeforeADirectTimeoutAreDropped)
{
    const struct {
        const char *what;
        uint32_t state;
        int32_t (*post)(instmgr_fsm_instance_t *, uint32_t, uint32_t);
        int32_t timeout_rc;
        std::vector<std::string> calls;
        uint32_t final_state;
        bool dropped;
    } cases[] = {
        {"a worker's success queued just before the state timer fired",
         ADD_DOWNLOAD,
         instmgr_fsm_post_ev_inst_state_success,
         0,
         {"add_download_timeout", "enter 26 ADD_ABORT", "enter 41 ABORT", "op_abort",
          "enter 223 POST_OP_CHECK_AGENTS_STATUS", "post_op_check_self_check_status"},
         POST_OP_CHECK_AGENTS_STATUS,
         true},
        {"a refused time-out leaves the queue alone",
         CHECK_TOLVARAN_OP,
         instmgr_fsm_post_ev_inst_disk_space_precheck,
         -1,
         {"enter 2 DISK_SPACE_PRECHECK", "disk_space_precheck"},
         DISK_SPACE_PRECHECK,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fsmrec::reset();
        // The abort handling posts its own success from ABORT's entry: that
        // one belongs to the new state and must run.
        fsmrec::on("instmgr_fsm_op_abort",
                   [](instmgr_fsm_instance_t *mm) { EXPECT_EQ(instmgr_fsm_post_ev_inst_state_success(mm, 0, 0), 0); });
        // Puts the machine into the state without any transition, on the loop's thread so that it
        // cannot race with a dispatch.
        evtest::on_loop(lt.loop(), [&] { m.current_state = c.state; });
        // The log grows across the cases, so the search below starts at its old end.
        size_t log_before = install_log().size();
        // A value neither case expects, so a time-out that did not run is noticed.
        int32_t rc = 99;
        {
            // The order matters: the post below is queued while the loop is held, then release
            // runs the time-out, and the FIFO is served after that. In the first case two
            // successes are then waiting. The earlier one is dropped, and the one posted by
            // op_abort takes ABORT to POST_OP_CHECK_AGENTS_STATUS through transition 223. In the
            // second case the time-out returns -1 and the queued event runs as usual.
            LoopHold hold(lt.loop(), [&] { rc = instmgr_fsm_on_ev_inst_timeout(&m); });
            ASSERT_EQ(c.post(&m, 0, 0), 0);
        }
        drain();
        EXPECT_EQ(rc, c.timeout_rc);
        EXPECT_EQ(fsmrec::texts(), c.calls);
        EXPECT_EQ(m.current_state, c.final_state);
        bool logged =
            install_log()
                .substr(log_before)
                .find("FSM: dropping EV_INST_STATE_SUCCESS, queued before the state timed out\n") != std::string::npos;
        EXPECT_EQ(logged, c.dropped);
    }
}

} // namespace
