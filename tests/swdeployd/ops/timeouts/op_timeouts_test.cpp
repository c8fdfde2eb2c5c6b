// The state timers of verify and extract, taken through the state machine
// on the daemon's reactor thread with a manual clock: verify's one 7200-s
// timer, set at VERIFY_START, expires in VERIFY_EXECUTE and leads through
// VERIFY_ABORT (which tells the nodes still verifying to stop) to the end of
// the operation; the 60-s timers of the extract states have no time-out
// road and leave the operation where it is. Plane requests, agent messages
// and pushes to the other route processors are taken by the fixture.
//
// And one table of the time-outs of the other operations, each from its
// state through the machine to the operation's end: the state timers of the
// add's, the remove's, the prepare's, the activation's and the
// deactivation's steps, at and after the point of no return, and the limits
// of the plane's requests for the software profile and the superseded
// packages (there the plane's queue is the real one, with no plane online).
#include "ops/deactivate/instmgr_deactivate.h"
#include "peers_fixture.hpp"

#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "instcm.h"
#include "ops/verify/instmgr_verify.h"
#include "tstamp.h"
#include "yoss.h"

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
    explicit OpTimeoutsTest(uint32_t doors = swdtest::door_log | swdtest::door_agents | swdtest::door_plane |
                                             swdtest::door_push)
        : DaemonTest(doors)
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
        instmgr_fsm_operation *op = one_action_op(action, 9);
        on_reactor([&] {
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
    // The clock moves on and the daemon's timers and the plane requests'
    // limits are looked at again.
    void advance(uint64_t seconds) { DaemonTest::advance(seconds, true); }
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
    const int64_t left = state_timer_left();
    EXPECT_GT(left, 7100);
    EXPECT_LE(left, 7200);
    advance(1000);
    EXPECT_EQ(state(), static_cast<uint32_t>(VERIFY_START));
    post(EV_INST_STATE_SUCCESS, instmgr_fsm_post_ev_inst_state_success);
    ASSERT_TRUE(wait_state(VERIFY_EXECUTE));
    EXPECT_EQ(state_timer_left(), left - 1000);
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
        const int64_t left = state_timer_left();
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

namespace
{
// The time-outs taken through the machine to the end of the operation, the
// plane's requests waiting on a plane that is not there.
class TimeOutTable : public OpTimeoutsTest
{
  protected:
    TimeOutTable() : OpTimeoutsTest(swdtest::door_log | swdtest::door_agents | swdtest::door_push) {}
    size_t abort_records() const
    {
        const std::string all = ::access(root.path(YOSS_LOG_FILE).c_str(), F_OK) == 0 ? root.read(YOSS_LOG_FILE) : "";
        size_t n = 0;
        for (size_t at = all.find("OPERATION_ABORT"); at != std::string::npos; at = all.find("OPERATION_ABORT", at + 1))
            ++n;
        return n;
    }
};

// What runs out: the state timer the state's entry starts, a plane request's
// limit, or nothing (an abort arrives).
enum class Expires { state_timer, request, none };

TEST_F(TimeOutTable, TimeOutsEndTheOperationAbortedWithTheLockFree)
{
    struct Case {
        uint32_t action, state;
        Expires expires;
        int32_t limit_s;
        instcm_cb_t request;                    // for Expires::request
        uint32_t abort_id;                      // the abort handler the operation's earlier steps set
        std::vector<uint32_t> answered, silent; // the nodes of the state's round
        const char *line;                       // the time-out's line in the operation log
        const char *logged = nullptr;           // and in the daemon's log
    };
    const Case cases[] = {
        // Before any operation's own states: the nodes' disk space.
        {INSTMGR_ACT_PREPARE,
         DISK_SPACE_PRECHECK,
         Expires::state_timer,
         600,
         nullptr,
         0,
         {},
         {k_ip1},
         "Timeout while waiting for disk space information from nodes.\n"},
        {INSTMGR_ACT_ADD,
         ADD_VALIDATE,
         Expires::state_timer,
         2700,
         nullptr,
         INSTMGR_ABORT_ADD,
         {},
         {},
         "Timeout while validating the package(s) to be added\n"},
        {INSTMGR_ACT_ADD,
         ADD_DEPOSIT,
         Expires::state_timer,
         2400,
         nullptr,
         INSTMGR_ABORT_ADD,
         {},
         {},
         "Timeout while adding package(s) to repository\n"},
        {INSTMGR_ACT_ADD,
         ADD_DISTRIBUTE,
         Expires::state_timer,
         12000,
         nullptr,
         INSTMGR_ABORT_ADD,
         {},
         {},
         "Timeout while distributing the package(s) to other nodes\n"},
        {INSTMGR_ACT_REMOVE,
         REMOVE_PRECHECK,
         Expires::state_timer,
         1800,
         nullptr,
         0,
         {},
         {},
         "Timeout while performing checks on the package to be removed\n"},
        {INSTMGR_ACT_REMOVE,
         REMOVE,
         Expires::state_timer,
         1200,
         nullptr,
         0,
         {},
         {},
         "Timeout while removing the package(s)\n"},
        {INSTMGR_ACT_REMOVE,
         REMOVE_SUCCESS,
         Expires::state_timer,
         240,
         nullptr,
         0,
         {},
         {},
         "Timeout while cleaning up the remove operation\n"},
        {INSTMGR_ACT_PREPARE,
         PREP_PKG_CHECK,
         Expires::state_timer,
         600,
         nullptr,
         0,
         {},
         {},
         "Timeout while checking the meta-data of the package(s) to be prepared\n"},
        {INSTMGR_ACT_ACTIVATE,
         CROSS_VM_TOLV_ACT_START,
         Expires::state_timer,
         3600,
         nullptr,
         0,
         {},
         {},
         "Time out while performing activate operation in sysadmin\n"},
        {INSTMGR_ACT_ACTIVATE,
         ACT_RELOAD_PROMPT,
         Expires::state_timer,
         1200,
         nullptr,
         0,
         {},
         {},
         "Timeout while prompting the user during [de]activate reload\n"},
        {INSTMGR_ACT_DEACTIVATE,
         DEACT_RELOAD_PROMPT,
         Expires::state_timer,
         1200,
         nullptr,
         0,
         {},
         {},
         "Timeout while prompting the user during [de]activate reload\n"},
        {INSTMGR_ACT_ACTIVATE,
         ACT_ACTIVATE,
         Expires::state_timer,
         360,
         nullptr,
         0,
         {},
         {},
         "Timeout while performing the activate operation\n"},
        {INSTMGR_ACT_DEACTIVATE,
         DEACT_PRECHECK,
         Expires::state_timer,
         1800,
         nullptr,
         0,
         {},
         {k_ip1},
         "Timeout while performing prechecks for the deactivate operation\n"},
        {INSTMGR_ACT_ACTIVATE,
         SWC_PRECHECK,
         Expires::state_timer,
         600,
         nullptr,
         0,
         {},
         {},
         "Timeout while performing prechecks for the activate operation\n"},
        // At and after the point of no return: no node answered.
        {INSTMGR_ACT_ACTIVATE,
         SWC_GO,
         Expires::state_timer,
         2400,
         nullptr,
         0,
         {},
         {k_ip1, k_ip2},
         "Timeout while performing local software change\n"},
        {INSTMGR_ACT_ACTIVATE,
         SWC_END,
         Expires::state_timer,
         1200,
         nullptr,
         0,
         {},
         {k_ip1, k_ip2},
         "Timeout while ending local software change\n"},
        // The plane's requests.
        {INSTMGR_ACT_REMOVE,
         REMOVE_PRECHECK,
         Expires::request,
         600,
         instmgr_fsm_evt_tolv_instmgr_get_sw_profile,
         0,
         {},
         {},
         "Aborting install operation because of timeout\n",
         "Timed out getting sw profile from tolv_instmgr. Abort get sw profile\n"},
        {INSTMGR_ACT_DEACTIVATE,
         IDLE,
         Expires::request,
         600,
         instmgr_get_superseded_pkgs_req,
         0,
         {},
         {},
         nullptr,
         "Timed out getting reply for get superseded pkgsfrom tolv_instmgr.\n"},
        // An extract has no time-out; an abort ends it the same way.
        {INSTMGR_ACT_EXTRACT,
         EXTRACT_START,
         Expires::none,
         0,
         nullptr,
         INSTMGR_ABORT_EXTRACT_START,
         {},
         {},
         nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(instmgr_fsm_state_name(c.state)) + (c.expires == Expires::request ? " request" : ""));
        instmgr_fsm_operation *op = op_in(c.action, c.state);
        swdtest::clear_sent();
        const size_t records = abort_records();
        on_reactor([&] {
            gl.sync_op = 1;
            gl.tolv_instmgr_connected = 0;
            op->has_fsm_lock = 0;
            if (c.abort_id != 0)
                instmgr_abort_handler_set(c.abort_id);
            std::vector<uint32_t> nodes = c.answered;
            nodes.insert(nodes.end(), c.silent.begin(), c.silent.end());
            if (!nodes.empty()) {
                set_nodes(op, nodes);
                for (uint32_t i = 0; i < op->node_cnt; ++i)
                    op->node_tbl[i].state = i < c.answered.size() ? INSTMGR_NODE_ANSWERED : INSTMGR_NODE_WAITING;
            }
            if (c.expires == Expires::state_timer)
                instmgr_fsm_start_timer(c.limit_s);
            if (c.expires == Expires::request) {
                EXPECT_EQ(instcm_evt_enqueue2(&gl.tolv_instmgr_online, &op->cxt, c.request, c.limit_s), 0);
            }
        });
        if (c.expires == Expires::none) {
            post(EV_INST_ABORT, instmgr_fsm_post_ev_inst_abort);
        } else {
            // Nothing before the limit.
            advance(static_cast<uint64_t>(c.limit_s - 1));
            EXPECT_EQ(state(), c.state);
            EXPECT_EQ(abort_records(), records);
            advance(1);
        }
        ASSERT_TRUE(wait_ended());
        if (c.line != nullptr) {
            EXPECT_TRUE(op_logged(c.line));
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged));
        }
        // The operation's last lines say it aborted (the log's push to the
        // other route processors follows), and the record is raised.
        std::vector<std::string> lines;
        for (const auto &l : op_lines)
            if (l.level != 'P')
                lines.push_back(l.text);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{"Install operation 9 aborted\n", "Ending operation 9\n"}));
        EXPECT_EQ(abort_records(), records + 1);
        // The lock is free: the next operation starts.
        on_reactor([] {
            EXPECT_EQ(gl.op_in_progress, 0u);
            EXPECT_EQ(instmgr_fsm_op_init(), 0u);
        });
    }
}

// After the point of no return a time-out that some nodes answered before
// moves on with those nodes; the silent ones count as failed.
TEST_F(TimeOutTable, GoAndEndTimeOutsGoOnWithTheNodesThatAnswered)
{
    struct Case {
        uint32_t state, next;
        int32_t limit_s;
    };
    const Case cases[] = {{SWC_GO, SWC_END, 2400}, {SWC_END, SWC_SWP, 1200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(instmgr_fsm_state_name(c.state));
        instmgr_fsm_operation *op = op_in(INSTMGR_ACT_ACTIVATE, c.state);
        on_reactor([&] {
            set_nodes(op, {k_ip1, k_ip2});
            op->node_tbl[0].state = INSTMGR_NODE_ANSWERED;
            op->node_tbl[1].state = INSTMGR_NODE_WAITING;
            instmgr_fsm_start_timer(c.limit_s);
        });
        advance(static_cast<uint64_t>(c.limit_s - 1));
        EXPECT_EQ(state(), c.state);
        // The next state writes its checkpoint, whose writer pauses on the
        // clock.
        tstamp_advance_ns(k_second);
        on_reactor_moving_clock([] { treetimer_tree_recheck(gl.timer_tree); });
        ASSERT_TRUE(wait_state(c.next));
        on_reactor([op] {
            EXPECT_EQ(op->node_tbl[1].state, static_cast<uint32_t>(INSTMGR_NODE_FAILED));
            EXPECT_EQ(op->node_tbl[1].last_error, INSTMGR_RC_NODE_TIMEOUT);
        });
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
}
} // namespace
