// The kick-start: the decision of the awaited message's reply handler, taken
// when the last replies will not come.
#include "harness.hpp"
#include "steps.hpp"

#include "generic/instmgr_fsm_generic.h"

#include <gtest/gtest.h>

#include <functional>

using namespace chkpttest;

namespace
{
constexpr uint32_t kIp[] = {0x7f090001, 0x7f090102};
constexpr uint64_t k_short = 0x40101278ca10082dULL;
constexpr const char *k_first = "instmgr_kick_start_fsm simulate last received reply from all nodes\n";

class KickStart : public DaemonLib
{
};

TEST_F(KickStart, DecidesAsTheAwaitedReplyHandler)
{
    struct Case {
        const char *name;
        uint32_t msg_id;
        std::function<void(instmgr_fsm_operation &)> setup;
        std::vector<uint32_t> posted;
        std::vector<std::string> steps;
        bool timer_stopped;
        bool disk_text;
    };
    auto prepare = [](instmgr_fsm_operation &op) {
        op.fsm_input.action[0] = INSTMGR_ACT_PREPARE;
        op.fsm_input.action_cnt = 1;
        op.fsm_op.current_action = INSTMGR_ACT_PREPARE;
    };
    auto base_iso = [prepare](uint32_t rpms) {
        return [prepare, rpms](instmgr_fsm_operation &op) {
            prepare(op);
            op.fsm_prep_op.base_iso = strdup("/misc/disk1/full.iso");
            op.fsm_prep_op.rpm_cnt = rpms;
        };
    };
    auto node_failed = [](uint64_t rc) { return [rc](instmgr_fsm_operation &op) { op.node_tbl[1].last_error = rc; }; };
    auto nothing = [](instmgr_fsm_operation &) {};
    const std::vector<uint32_t> success = {EV_INST_STATE_SUCCESS};
    auto kase = [](const char *name, uint32_t id, std::function<void(instmgr_fsm_operation &)> setup,
                   std::vector<uint32_t> posted, std::vector<std::string> steps = {}, bool timer_stopped = false,
                   bool disk_text = false) {
        return Case{name, id, std::move(setup), std::move(posted), std::move(steps), timer_stopped, disk_text};
    };
    const Case cases[] = {
        kase("27 a node short of space", 27, node_failed(k_short), {EV_INST_ABORT}, {}, false, true),
        kase("27 short and forced", 27,
             [](instmgr_fsm_operation &op) {
                 op.node_tbl[0].last_error = k_short;
                 op.force = 1;
             },
             {EV_INST_OP_START}),
        kase(
            "27 the plane short", 27, [](instmgr_fsm_operation &) { gl.op_failure_rc = k_short; }, {EV_INST_ABORT}, {},
            false, true),
        kase("27 already aborted", 27,
             [](instmgr_fsm_operation &op) {
                 op.node_tbl[0].last_error = k_short;
                 op.aborted = 1;
             },
             {EV_INST_DONE}),
        kase("27 all fine", 27, nothing, {EV_INST_OP_START}),
        kase("2 base ISO, no RPMs", 2, base_iso(0), success, {}, true),
        kase("2 base ISO with RPMs", 2, base_iso(3), {}, {"prep_dnld_start"}),
        kase("2 RPMs only", 2, prepare, {}, {"prep_dnld_start"}),
        kase(
            "5 not a prepare", 5, [](instmgr_fsm_operation &op) { op.fsm_input.action[0] = INSTMGR_ACT_DEACTIVATE; },
            success),
        kase("26 before, a node failed", 26, node_failed(0x40101278ca100825ULL), {EV_INST_ABORT}),
        kase(
            "26 before, deactivate", 26,
            [](instmgr_fsm_operation &op) { op.fsm_op.current_action = INSTMGR_ACT_DEACTIVATE; },
            {EV_INST_START_DEACT_PRECHECK}, {}, true),
        kase("26 before, prepare", 26, prepare, {}, {"move_prepare_fsm"}),
        kase("26 before, prepare of a base ISO", 26, base_iso(0), {}, {"admin_sdr_comp_validate", "move_prepare_fsm"}),
        kase("26 before, commit", 26, [](instmgr_fsm_operation &op) { op.fsm_op.current_action = INSTMGR_ACT_COMMIT; },
             {}),
        kase(
            "26 after, passed", 26, [](instmgr_fsm_operation &) { gl.post_op_self_test_requested = 1; }, success),
        kase("26 after, a node failed", 26,
             [](instmgr_fsm_operation &op) {
                 // The node answered this round with an error: after the
                 // change, only this round's answers count.
                 gl.post_op_self_test_requested = 1;
                 op.node_tbl[0].error = 0x40101278ca100825ULL;
                 op.node_tbl[0].last_error = 0x40101278ca100825ULL;
             },
             {EV_INST_SELF_TEST_FAILED}),
        kase("26 after, aborted", 26,
             [](instmgr_fsm_operation &op) {
                 gl.post_op_self_test_requested = 1;
                 op.aborted = 1;
             },
             {EV_INST_DONE}),
        kase("3", 3, nothing, success),
        kase("12", 12, nothing, success),
        kase("15", 15, nothing, success),
        kase("18", 18, nothing, success),
        kase("19", 19, nothing, success),
        kase("4", 4, nothing, {}, {"swc_end_subop 0 4"}),
        kase("6", 6, nothing, {}, {"prep_abort_step2"}),
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_record();
        steps.clear();
        gl.op_failure_rc = 0;
        gl.post_op_self_test_requested = 0;
        instmgr_fsm_operation *op = start_op_with_nodes({kIp[0], kIp[1]}, c.msg_id);
        op->expected_msg_id = c.msg_id;
        c.setup(*op);
        std::string before = log();

        EXPECT_EQ(instmgr_kick_start_fsm(), 0u);

        EXPECT_EQ(log().substr(before.size()).find(k_first) != std::string::npos, true);
        EXPECT_EQ(rec.posted, c.posted);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(!rec.timers.empty() && rec.timers.back() == -1, c.timer_stopped);
        EXPECT_EQ(op_text().find("Error! Not enough free disk space for installation.") != std::string::npos,
                  c.disk_text);
        if (c.msg_id == 27) {
            EXPECT_EQ(gl.op_failure_rc, 0u);
        }
    }
}

// With the guard of the state visit already taken, nothing is posted again;
// the ids without a decision write only the first line.
TEST_F(KickStart, GuardAndIdsWithoutADecision)
{
    for (uint32_t id : {3u, 27u}) {
        SCOPED_TRACE(id);
        clear_record();
        instmgr_fsm_operation *op = start_op_with_nodes({kIp[0]}, id);
        op->event_sent = 1;
        instmgr_kick_start_fsm();
        EXPECT_TRUE(rec.posted.empty());
    }
    for (uint32_t id : {0u, 14u}) {
        SCOPED_TRACE(id);
        clear_record();
        instmgr_fsm_operation *op = start_op_with_nodes({kIp[0]}, 26);
        op->expected_msg_id = id;
        size_t lines = log_lines().size();
        instmgr_kick_start_fsm();
        std::vector<std::string> after = log_lines();
        ASSERT_EQ(after.size(), lines + 1);
        EXPECT_EQ(after.back() + "\n", k_first);
        EXPECT_TRUE(rec.posted.empty());
    }
}
} // namespace

namespace
{
// The agent of a node that has answered restarts during a software change
// and stays down: its down timer gives the restart up, and when nothing else
// is awaited the change goes on through the kick-start.
TEST_F(KickStart, AnsweredNodeWhoseAgentStaysDownDuringItsRestart)
{
    struct Case {
        const char *name;
        bool other_restarting;
        std::vector<std::string> steps;
    } cases[] = {
        {"last restart", false, {"swc_end_subop 0 4"}},
        {"another restart pending", true, {}},
    };
    treetimer_tree_t *tree = treetimer_tree_new(0, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_record();
        steps.clear();
        instmgr_fsm_operation *op = start_op_with_nodes({kIp[0], kIp[1]}, 4);
        for (uint32_t i = 0; i < 2; ++i)
            op->node_tbl[i].state = INSTMGR_NODE_ANSWERED;
        op->pending_replies = 0;
        op->agent_restart_pending = 1;
        op->node_tbl[1].restart_status = 1;
        op->node_tbl[0].restart_status = c.other_restarting ? 1 : 2;
        treetimer_leaf_t *leaf = treetimer_leaf_new(tree, treetimer_tree_get_root(tree), 5, &op->node_tbl[1]);

        instmgr_agt_down_timer_cb(leaf, nullptr);

        EXPECT_EQ(op->node_tbl[1].restart_status, 0u);
        EXPECT_EQ(op->agent_restart_pending, c.other_restarting ? 1u : 0u);
        EXPECT_EQ(steps, c.steps);
        EXPECT_TRUE(logged("Unset instagt pending restart flag (timeout)\n"));
        treetimer_leaf_free(leaf);
    }
    treetimer_tree_free(tree);
}
} // namespace
