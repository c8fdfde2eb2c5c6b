// The state timers of verify and extract, taken through the state machine
// on the daemon's reactor thread with a manual clock: verify's one 7200-s
// timer, set at VERIFY_START, expires in VERIFY_EXECUTE and leads through
// VERIFY_ABORT (which tells the nodes still verifying to stop) to the end of
// the operation; the 60-s timers of the extract states have no time-out
// road and leave the operation where it is. Plane requests, agent messages
// and pushes to the other route processors are taken by the fixture.
#include "peers_fixture.hpp"

#include "instmgr_fsm_generic.h"
#include "instmgr_verify.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using peerstest::op_lines;

namespace
{
constexpr uint64_t k_second = 1'000'000'000ull;
constexpr uint32_t k_ip1 = 0x0a000005, k_ip2 = 0x0a000007;

class OpTimeoutsTest : public peerstest::DaemonTest
{
  protected:
    OpTimeoutsTest() : DaemonTest(swdtest::door_log | swdtest::door_agents | swdtest::door_plane | swdtest::door_push)
    {
    }
    void SetUp() override
    {
        DaemonTest::SetUp();
        gl.sdr_name = strdup("default-sdr");
    }
    // A fresh operation of one action, the machine put in `from` as the
    // steps before it would leave it.
    instmgr_fsm_operation *op_in(uint32_t action, uint32_t from)
    {
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
        instmgr_fsm_operation *op = start_op();
        on_reactor([&] {
            op->fsm_input.action[0] = action;
            op->fsm_input.action_cnt = 1;
            op->fsm_op.current_action = action;
            gl.operation_id = 9;
            gl.fsm_state = from;
            gl.fsm.current_state = from;
        });
        return op;
    }
    void post(uint32_t ev, instmgr_fsm_poster_t poster)
    {
        on_reactor([&] { ASSERT_EQ(instmgr_fsm_post_guarded("test", 0, poster, ev), 0); });
    }
    // Runs fn on the reactor and waits for it. The checkpoint writer pauses
    // on the clock after its push; while the reactor does not answer, the
    // clock moves on a second at a time.
    void on_reactor_moving_clock(std::function<void()> fn)
    {
        evtest::on_loop(reactor.loop(), std::move(fn), [] { tstamp_advance_ns(k_second); });
    }
    uint32_t state()
    {
        uint32_t s = 0;
        on_reactor([&] { s = gl.fsm.current_state; });
        return s;
    }
    // Waits until the machine is in `want`, moving the clock through the
    // checkpoint writer's pauses on the way.
    bool wait_state(uint32_t want)
    {
        for (int i = 0; i < 50000; ++i) {
            uint32_t s = 0;
            on_reactor_moving_clock([&] { s = gl.fsm.current_state; });
            if (s == want)
                return true;
        }
        return false;
    }
    // Seconds left on the state timer.
    int64_t timer_left()
    {
        timespec left{};
        on_reactor([&] { treetimer_leaf_remaining(gl.fsm_timer_leaf, &left); });
        return left.tv_sec + (left.tv_nsec > 0 ? 1 : 0);
    }
    // The clock moves on and the daemon's timers are looked at again.
    void advance(uint64_t seconds)
    {
        tstamp_advance_ns(seconds * k_second);
        on_reactor([] { treetimer_tree_recheck(gl.timer_tree); });
        on_reactor([] {});
    }
    bool wait_ended()
    {
        for (int i = 0; i < 50000; ++i) {
            bool done = false;
            on_reactor_moving_clock([&] { done = gl.op_in_progress == 0 && gl.fctx == nullptr; });
            if (done)
                return true;
        }
        return false;
    }
    static bool op_logged(const std::string &text)
    {
        for (const auto &l : op_lines)
            if (l.text == text)
                return true;
        return false;
    }
};

TEST_F(OpTimeoutsTest, VerifyTimeoutInExecuteAbortsAndStopsTheWaitingNodes)
{
    on_reactor([] {
        gl.node_inv_cnt = 2;
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        gl.node_inv_ip[0] = k_ip1;
        gl.node_inv_ip[1] = k_ip2;
    });
    op_in(INSTMGR_ACT_VERIFY, START);
    post(EV_INST_VERIFY, instmgr_fsm_post_ev_inst_verify);
    ASSERT_TRUE(wait_state(VERIFY_START));
    ASSERT_EQ(swdtest::sent.queued.size(), 1u);
    EXPECT_EQ(swdtest::sent.queued[0].cb, &instmgr_fsm_evt_tolv_instmgr_ol_update_master_swp);
    // The timer is set at VERIFY_START (after the checkpoint's pause); the
    // master profile comes late, and the timer runs on into VERIFY_EXECUTE.
    const int64_t left = timer_left();
    EXPECT_GT(left, 7100);
    EXPECT_LE(left, 7200);
    advance(1000);
    EXPECT_EQ(state(), static_cast<uint32_t>(VERIFY_START));
    post(EV_INST_STATE_SUCCESS, instmgr_fsm_post_ev_inst_state_success);
    ASSERT_TRUE(wait_state(VERIFY_EXECUTE));
    EXPECT_EQ(timer_left(), left - 1000);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, 14u);

    // One node answers; the other is still verifying when the time is up.
    on_reactor([] {
        wirec_instmsg_agt_msg m = swdtest::answer(15, gl.operation_id, 0);
        m.node_id = 5;
        instmgr_fsm_verify_zorv_uc_handler(&m, k_ip1, nullptr);
    });
    advance(static_cast<uint64_t>(left - 1000 - 1));
    EXPECT_EQ(state(), static_cast<uint32_t>(VERIFY_EXECUTE));
    EXPECT_EQ(swdtest::sent.multicasts.size(), 1u);
    advance(2);
    ASSERT_TRUE(wait_ended());
    EXPECT_TRUE(wait_logged("FSM: entering state VERIFY_ABORT\n"));
    ASSERT_GE(swdtest::sent.multicasts.size(), 2u);
    EXPECT_EQ(swdtest::sent.multicasts[1].msg.msg_id, 16u);
    EXPECT_EQ(swdtest::sent.multicasts[1].dests, std::vector<uint32_t>{k_ip2});
    size_t stops = 0;
    for (const auto &m : swdtest::sent.multicasts)
        stops += m.msg.msg_id == 16;
    EXPECT_EQ(stops, 1u);
    EXPECT_TRUE(op_logged("Action 1: install verify action aborted\n"));
    EXPECT_TRUE(op_logged("Install operation 9 aborted\n"));
}

TEST_F(OpTimeoutsTest, ExtractStateTimersLeaveTheOperationWhereItIs)
{
    struct Case {
        uint32_t from, event, state;
        instmgr_fsm_poster_t poster;
    };
    const Case cases[] = {
        {START, EV_INST_EXTRACT_PRE_CHECK, EXTRACT_PRE_CHECK, instmgr_fsm_post_ev_inst_extract_pre_check},
        {EXTRACT_PRE_CHECK, EV_INST_EXTRACT_START, EXTRACT_START, instmgr_fsm_post_ev_inst_extract_start},
        {EXTRACT_START, EV_INST_EXTRACT_DISTRIB, EXTRACT_DISTRIBUTE, instmgr_fsm_post_ev_inst_extract_distrib},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(instmgr_fsm_state_name(c.state));
        instmgr_fsm_operation *op = op_in(INSTMGR_ACT_EXTRACT, c.from);
        on_reactor([op] {
            auto &in = op->fsm_extract_input;
            in.extract_input_cnt = 1;
            in.extract_input_pkgs = static_cast<char **>(std::calloc(2, sizeof(char *)));
            in.extract_input_pkgs[0] = strdup("x-mini.tar");
        });
        swdtest::clear_sent();
        size_t refused = count_logged("FSA error state detected, on timer event.\n");
        post(c.event, c.poster);
        ASSERT_TRUE(wait_state(c.state));
        EXPECT_EQ(swdtest::sent.queued.size(), 1u) << "the state's request";
        const int64_t left = timer_left();
        EXPECT_GT(left, 50);
        EXPECT_LE(left, 60);
        advance(static_cast<uint64_t>(left + 1));
        EXPECT_TRUE(wait_logged("FSA error state detected, on timer event.\n", refused + 1));
        EXPECT_EQ(state(), c.state);
        bool intact = false;
        on_reactor([&] { intact = gl.fctx == op && op->aborted == 0 && op->event_sent == 0; });
        EXPECT_TRUE(intact);
    }
}
} // namespace
