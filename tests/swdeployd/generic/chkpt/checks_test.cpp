// The per-node checks: the agents' disk-space precheck, their service-pack
// replies and their self test, answered through the tracking table.
#include "harness.hpp"

#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "platform.h"
#include "swd/router_conf.hpp"
#include "treetimer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace chkpttest;

namespace
{
// The index is the node number used throughout, one less than the slot in the printed name: kIp[0]
// shows up in the operation's text as 0/1/CPU0, kIp[1] as 0/2/CPU0 and kIp[2] as 0/3/CPU0.
constexpr uint32_t kIp[] = {0x7f090001, 0x7f090102, 0x7f090203};
// The node result that counts as too little disk space: an operation not aborted then gets the
// "Not enough free disk space" text. Another failure code would not stand in for it in the cases
// below.
constexpr uint64_t k_short = 0x40101278ca10082dULL;

// The tests work on the daemon's global state gl and read what it did from rec. Both outlive a
// single pass of a case loop, so each loop frees the old operation and clears the record before it
// sets up the next case.
class ChecksTest : public DaemonLib
{
  protected:
    // The three nodes as the inventory knows them.
    void live_nodes()
    {
        // gl owns both arrays, so the previous pair is released before new ones are allocated;
        // that lets a loop call this once per case. Freeing a null pointer does nothing, so a
        // first call needs no check.
        free(gl.node_inv_ip);
        free(gl.node_inv_id);
        // The count must match the length of both arrays. A test may lower it later to make the
        // last node leave the inventory, and raise it back to 3, because the arrays keep their
        // third entry.
        gl.node_inv_cnt = 3;
        gl.node_inv_ip = static_cast<uint32_t *>(calloc(3, sizeof(uint32_t)));
        gl.node_inv_id = static_cast<uint32_t *>(calloc(3, sizeof(uint32_t)));
        // Address and id get the same value, which is why from() can put the address into an
        // answer's node_id.
        for (uint32_t i = 0; i < 3; ++i)
            gl.node_inv_ip[i] = gl.node_inv_id[i] = kIp[i];
    }
    // A fresh operation of `action` whose change has ended, on the three
    // live nodes, before its self test after the change.
    instmgr_fsm_operation *ended_change(uint32_t action)
    {
        // An operation left by an earlier case has to go before start_op() makes the new one.
        if (gl.fctx != nullptr)
            instmgr_fsm_free_op_ctx();
        clear_record();
        live_nodes();
        // The self test after a change sets this flag to 1 when it sends its request, and it lives
        // in gl rather than in the operation, so without the reset a later case would start with
        // the mark of the one before.
        gl.post_op_self_test_requested = 0;
        instmgr_fsm_operation *op = start_op();
        op->fsm_op.current_action = action;
        op->fsm_input.action[0] = action;
        op->fsm_input.action_cnt = 1;
        // With action_cnt at 1, an index of 1 means that the only action, action[0], is already
        // behind the operation. The texts then speak of it as "Action 1".
        op->fsm_op.action_index = 1;
        return op;
    }
    // Answer of node i (its node id is its address).
    static wirec_instmsg_agt_msg from(uint32_t i, uint32_t msg_id, uint64_t result = 0, const char *text = nullptr)
    {
        // 300 is the operation id that the requests of these tests carry; an answer with another
        // id is taken as one of another operation.
        wirec_instmsg_agt_msg m = answer(msg_id, 300, result, text);
        m.node_id = kIp[i];
        return m;
    }
};

// Sends the precheck to three nodes and feeds their answers straight into the handler. Node 1 is
// the one that may fail; the event may come only with the third answer.
TEST_F(ChecksTest, DiskSpaceAnswersDecideOnceAllNodesAnswered)
{
    // plane_rc is put into gl.op_failure_rc before the precheck, node_rc is the result in node 1's
    // answer. Force changes only the event, from EV_INST_ABORT to EV_INST_OP_START: the error text
    // is expected either way. An aborted operation ends with EV_INST_DONE and gets neither summary
    // text.
    struct Case {
        const char *name;
        uint32_t force;
        uint64_t plane_rc;
        uint64_t node_rc;
        uint32_t aborted;
        bool short_text, retry_text;
        uint32_t event;
    } cases[] = {
        {"short", 0, 0, k_short, 0, true, false, EV_INST_ABORT},
        {"short forced", 1, 0, k_short, 0, true, false, EV_INST_OP_START},
        {"plane failed", 0, 0x40101278ca10082fULL, 0, 0, false, true, EV_INST_ABORT},
        {"plane failed forced", 1, 0x40101278ca10082fULL, 0, 0, false, true, EV_INST_OP_START},
        {"all fine", 0, 0, 0, 0, false, false, EV_INST_OP_START},
        {"after abort", 0, 0, k_short, 1, false, false, EV_INST_DONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (gl.fctx != nullptr)
            instmgr_fsm_free_op_ctx();
        clear_record();
        live_nodes();
        instmgr_fsm_operation *op = start_op();
        op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
        op->fsm_input.action_cnt = 1;
        op->force = c.force;
        op->aborted = c.aborted;
        // This failure is known before any agent is asked, yet the request still goes out to all
        // three nodes; it counts only when the answers are weighed.
        gl.op_failure_rc = c.plane_rc;
        ASSERT_EQ(instmgr_install_disk_space_precheck_zorv("need 10 MB"), 0u);
        ASSERT_EQ(rec.multicasts.size(), 1u);
        const wirec_instmsg_mgr_msg &m = rec.multicasts[0].msg;
        EXPECT_EQ(m.msg_id, 27u);
        EXPECT_EQ(m.op_id, 300u);
        EXPECT_STREQ(m.disk_space_data, "need 10 MB");
        EXPECT_EQ(m.action, 2u);
        EXPECT_EQ(rec.multicasts[0].dests.size(), 3u);
        // One wait of 600 is started for the whole round, not one for each node.
        EXPECT_EQ(rec.timers, std::vector<int32_t>{600});

        wirec_instmsg_agt_msg a0 = from(0, 27), a1 = from(1, 27, c.node_rc, "only 2 MB free"), a2 = from(2, 27);
        // An answer of another operation is refused and counts for nothing.
        wirec_instmsg_agt_msg stray = from(2, 27);
        // 299 against the running operation's 300. If this answer were counted for node 2, the
        // event would already be posted after the answers of nodes 0 and 1, and the check for an
        // empty list below would fail.
        stray.op_id = 299;
        instmgr_fsm_disk_space_precheck_zorv_uc_handler(&stray, kIp[2], nullptr);
        instmgr_fsm_disk_space_precheck_zorv_uc_handler(&a0, kIp[0], nullptr);
        instmgr_fsm_disk_space_precheck_zorv_uc_handler(&a1, kIp[1], nullptr);
        EXPECT_TRUE(rec.posted.empty());
        // The third node's answer completes the round, so exactly one event is expected from here
        // on.
        instmgr_fsm_disk_space_precheck_zorv_uc_handler(&a2, kIp[2], nullptr);
        EXPECT_EQ(rec.posted, std::vector<uint32_t>{c.event});
        std::string text = op_text();
        // The node's own message is passed on whenever its result is not zero, even after an
        // abort, where the summary texts are left out.
        EXPECT_EQ(text.find("On Zorv Node 0/2/CPU0:\n\t\tonly 2 MB free\n") != std::string::npos, c.node_rc != 0);
        EXPECT_EQ(text.find("Error! Not enough free disk space for installation.\n\t\tPlease free") !=
                      std::string::npos,
                  c.short_text);
        EXPECT_EQ(text.find("Error! disk space check failed. Please try again after some time.\n") != std::string::npos,
                  c.retry_text);
        // Deciding uses up the stored failure: in the "plane failed" cases it was
        // 0x40101278ca10082f before the precheck and must read 0 now, so that it does not reach a
        // later step. The aborted case is left out of this check.
        if (c.event != EV_INST_DONE) {
            EXPECT_EQ(gl.op_failure_rc, 0u);
        }
    }
}

// Covers two ways for the send to fail, a stored failure code that stops it before the multicast
// and a failing multicast. No agent will answer in either case, so the event has to be posted by
// the call itself.
TEST_F(ChecksTest, DiskSpaceCheckThatCannotBeSentEndsAtOnce)
{
    live_nodes();
    instmgr_fsm_operation *op = start_op();
    gl.op_failure_rc = 0x40101278ca10081aULL;
    EXPECT_NE(instmgr_install_disk_space_precheck_zorv("x"), 0u);
    EXPECT_TRUE(rec.multicasts.empty());
    EXPECT_STREQ(op->error_text, "ERROR!! failed to send disk space precheck message to agents.\n");
    EXPECT_EQ(rec.posted, std::vector<uint32_t>{EV_INST_ABORT});

    // The same operation is used again. Its mark of an event already sent is cleared, and so is
    // the recorded list, so that the second event can be posted and seen alone.
    op->event_sent = 0;
    rec.posted.clear();
    op->force = 1;
    gl.op_failure_rc = 0;
    // With the stored failure back at 0, the nonzero multicast result is the only thing left to
    // fail the call. Since force is now set, the operation goes on instead of aborting.
    rec.mc_rc = 0x4010133fca100e27ULL;
    EXPECT_NE(instmgr_install_disk_space_precheck_zorv("x"), 0u);
    EXPECT_EQ(rec.posted, std::vector<uint32_t>{EV_INST_OP_START});
}

TEST_F(ChecksTest, ServicePackAnswers)
{
    // Success posts no event: it queues one more piece of work instead, so posted is empty and
    // queued is 1. A failure or an earlier abort posts its event and queues nothing.
    struct Case {
        const char *name;
        uint64_t node_rc;
        uint32_t aborted;
        std::vector<uint32_t> posted;
        size_t queued;
    } cases[] = {
        {"one failed", 0x40101278ca100bbbULL, 0, {EV_INST_ABORT}, 0},
        {"all good", 0, 0, {}, 1},
        {"after abort", 0, 1, {EV_INST_DONE}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (gl.fctx != nullptr)
            instmgr_fsm_free_op_ctx();
        clear_record();
        gl.sync_op = 1;
        // No request is sent in this test, so the three nodes are entered as awaited for message
        // 29 directly; the answers below carry the same message id.
        instmgr_fsm_operation *op = start_op_with_nodes({kIp[0], kIp[1], kIp[2]}, 29);
        op->aborted = c.aborted;
        wirec_instmsg_agt_msg a0 = from(0, 29), a1 = from(1, 29, c.node_rc, "no room"), a2 = from(2, 29);
        instmgr_fsm_knock_or_add_sp_uc_handler(&a0, kIp[0], nullptr);
        instmgr_fsm_knock_or_add_sp_uc_handler(&a1, kIp[1], nullptr);
        instmgr_fsm_knock_or_add_sp_uc_handler(&a2, kIp[2], nullptr);
        // The whole list is compared, so an event too many fails the case as much as a missing
        // one.
        EXPECT_EQ(rec.posted, c.posted);
        ASSERT_EQ(rec.queued.size(), c.queued);
        // The index below is valid only when something was queued; the ASSERT on the size above
        // has already ended the test if the count was wrong.
        if (c.queued != 0) {
            EXPECT_EQ(rec.queued[0].cb, instmgr_tolv_update_sps_in_swp);
            EXPECT_EQ(rec.queued[0].timeout_s, 600u);
        }
        std::string text = op_text();
        EXPECT_EQ(text.find("Failed to update Software information on 0/2/CPU0:\n\t\tno room\n") != std::string::npos,
                  c.node_rc != 0);
        EXPECT_EQ(text.find("ERROR: Failed to update software information for SP\n") != std::string::npos,
                  c.node_rc != 0);
    }
}

// Follows the self test before an operation from its request, message 25, to the nodes' answers,
// message 26. The event on success depends on the action, while a failing node leads to
// EV_INST_ABORT.
TEST_F(ChecksTest, PreOperationSelfTest)
{
    struct Case {
        const char *name;
        uint32_t action;
        uint64_t bad_rc;
        std::vector<uint32_t> posted;
    } cases[] = {
        {"deactivate passes", INSTMGR_ACT_DEACTIVATE, 0, {EV_INST_START_DEACT_PRECHECK}},
        {"commit passes", INSTMGR_ACT_COMMIT, 0, {EV_INST_COMMIT_PRECHECK_SUCCESS}},
        {"deactivate with an error", INSTMGR_ACT_DEACTIVATE, 0x40101278ca100825ULL, {EV_INST_ABORT}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (gl.fctx != nullptr)
            instmgr_fsm_free_op_ctx();
        clear_record();
        live_nodes();
        instmgr_fsm_operation *op = start_op();
        op->fsm_op.current_action = c.action;
        instmgr_fsm_pre_op_check_self_check_status(nullptr);
        EXPECT_EQ(rec.timers, std::vector<int32_t>{1200});
        ASSERT_EQ(rec.multicasts.size(), 1u);
        const wirec_instmsg_mgr_msg &m = rec.multicasts[0].msg;
        EXPECT_EQ(m.msg_id, 25u);
        for (uint32_t f : {11, 13, 15})
            EXPECT_TRUE(WIREC_HAS(&m, f)) << f;
        // Field 18 sets the two self tests apart: it is absent from the request before an
        // operation and present, with new_request at 1, in the one after a change.
        EXPECT_FALSE(WIREC_HAS(&m, 18));
        // Of the two actions tried here, only commit asks for the check across VMs.
        EXPECT_EQ(m.cross_vm, c.action == INSTMGR_ACT_COMMIT ? 1u : 0u);
        wirec_instmsg_agt_msg a0 = from(0, 26), a1 = from(1, 26, c.bad_rc, "fs check failed"), a2 = from(2, 26);
        instmgr_fsm_self_test_done_uc_handler(&a0, kIp[0], nullptr);
        instmgr_fsm_self_test_done_uc_handler(&a1, kIp[1], nullptr);
        EXPECT_TRUE(rec.posted.empty());
        instmgr_fsm_self_test_done_uc_handler(&a2, kIp[2], nullptr);
        EXPECT_EQ(rec.posted, c.posted);
        // On a pass, the 1200 recorded at the start must be followed by a last timer entry of -1.
        // A failure is judged by its texts instead, which name the failing node and the command to
        // recover it.
        if (c.bad_rc == 0) {
            EXPECT_EQ(rec.timers.back(), -1);
        } else {
            EXPECT_NE(op_text().find("fs check failed on 0/2/CPU0\n"), std::string::npos);
            EXPECT_NE(op_text().find("Use 'reload location 0/2/CPU0 force' to recover\n"), std::string::npos);
        }
    }
}

// Result 0x40101278ca100825 gives the "reload location" hint in an ordinary operation, as the next
// test shows; with crvm_smu_op set, the same answer must give no hint at all.
TEST_F(ChecksTest, RecoveryHintIsLeftOutForACrossVmChange)
{
    instmgr_fsm_operation *op = start_op_with_nodes({kIp[0]}, 26);
    op->fsm_op.crvm_smu_op = 1;
    wirec_instmsg_agt_msg a = from(0, 26, 0x40101278ca100825ULL, "bad");
    instmgr_fsm_self_test_done_uc_handler(&a, kIp[0], nullptr);
    EXPECT_EQ(op_text().find("to recover"), std::string::npos);
}

// The hint a failed self test gives follows the result and whether the agent
// named its administration-plane node.
TEST_F(ChecksTest, RecoveryHintByResultAndAdministrationNode)
{
    const std::string admin = "Login to Admin and execute 'card location 0/RP0 reload force' to recover\n";
    const std::string local = "Use 'reload location 0/1/CPU0 force' to recover\n";
    // Results ending in 826 and 827 point to the administration plane, but only when the agent
    // named its node there; 826 without that name gives no hint. 825 gives the local reload with
    // or without the name, and bbb gives none even with it.
    struct Case {
        uint64_t rc;
        const char *admin_node;
        std::string hint; // empty: no hint
    } cases[] = {
        {0x40101278ca100826ULL, "0/RP0", admin}, {0x40101278ca100827ULL, "0/RP0", admin},
        {0x40101278ca100826ULL, nullptr, ""},    {0x40101278ca100825ULL, "0/RP0", local},
        {0x40101278ca100825ULL, nullptr, local}, {0x40101278ca100bbbULL, "0/RP0", ""},
    };
    for (const Case &c : cases) {
        // Labels the case with the low twelve bits in decimal: 0x826 appears as "2086", or as
        // "2086 admin" when the node is named.
        SCOPED_TRACE(std::to_string(c.rc & 0xfff) + (c.admin_node != nullptr ? " admin" : ""));
        if (gl.fctx != nullptr)
            instmgr_fsm_free_op_ctx();
        clear_record();
        start_op_with_nodes({kIp[0]}, 26);
        wirec_instmsg_agt_msg a = from(0, 26, c.rc, "bad");
        if (c.admin_node != nullptr) {
            a.admin_node_name = const_cast<char *>(c.admin_node);
            // The answer carries a separate mark for each field that is present, so setting the
            // pointer is not enough; field 15 has to be marked as well.
            WIREC_SET(&a, 15);
        }
        instmgr_fsm_self_test_done_uc_handler(&a, kIp[0], nullptr);
        const std::string text = op_text();
        EXPECT_NE(text.find("bad on 0/1/CPU0\n"), std::string::npos);
        if (c.hint.empty())
            EXPECT_EQ(text.find("to recover"), std::string::npos) << text;
        else
            EXPECT_NE(text.find(c.hint), std::string::npos) << text;
        // The wrong hint must be missing too: the local one where the administration hint is due,
        // the administration one in every other case.
        EXPECT_EQ(text.find(c.hint == admin ? local : admin), std::string::npos) << text;
    }
}

// Calls the entry function twice for one operation. The first call sends the request and leaves
// post_op_self_test_requested at 1; the second, after a failed test, must end the operation
// without asking the nodes again.
TEST_F(ChecksTest, PostOperationSelfTestRunsOncePerOperation)
{
    live_nodes();
    instmgr_fsm_operation *op = start_op();
    op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
    instmgr_fsm_post_op_check_self_check_status(nullptr);
    EXPECT_EQ(gl.send_sw_change, 1u);
    EXPECT_EQ(gl.post_op_self_test_requested, 1u);
    ASSERT_EQ(rec.multicasts.size(), 1u);
    EXPECT_TRUE(WIREC_HAS(&rec.multicasts[0].msg, 18));
    EXPECT_EQ(rec.multicasts[0].msg.new_request, 1u);
    wirec_instmsg_agt_msg a0 = from(0, 26, 0x40101278ca100bbbULL), a1 = from(1, 26), a2 = from(2, 26);
    instmgr_fsm_self_test_done_uc_handler(&a0, kIp[0], nullptr);
    instmgr_fsm_self_test_done_uc_handler(&a1, kIp[1], nullptr);
    instmgr_fsm_self_test_done_uc_handler(&a2, kIp[2], nullptr);
    // A failure after the change has its own event, unlike the self test before the operation,
    // which posts EV_INST_ABORT.
    EXPECT_EQ(rec.posted, std::vector<uint32_t>{EV_INST_SELF_TEST_FAILED});

    // After the abort handling the state is entered again: straight to DONE.
    op->event_sent = 0;
    op->abort = 1;
    rec.posted.clear();
    instmgr_fsm_post_op_check_self_check_status(nullptr);
    EXPECT_EQ(rec.posted, std::vector<uint32_t>{EV_INST_DONE});
    EXPECT_TRUE(logged("Post op self test check is done, moving to done\n"));
    // Still the one request from the first call, which shows that the nodes were not asked a
    // second time.
    EXPECT_EQ(rec.multicasts.size(), 1u);
}

// A node lost during the self test after the change (its agent down past
// the wait for it) is, as one lost during the change, named with the
// operation's last action and one to reload: the test passes on the other
// nodes' answers, whether the loss ends the wait before them or after them;
// another node's failure still fails it. So for a node whose agent went down
// once it had answered the change's end, before the test began, whether the
// node left the inventory or only its agent is gone: the test waits for it
// on its agent-down wait, and a node back within that wait is asked and
// answers as any other. A node the change lost, its agent still gone, keeps
// the test from none of the others.
TEST_F(ChecksTest, NodeLostInTheSelfTestAfterTheChangeIsOneToReload)
{
    // When node 2 is lost: while the self test waits for it, after the change ended but before the
    // test began, or during the change itself.
    enum class Down { in_test, after_end, lost_in_change };
    struct Case {
        const char *name;
        uint32_t action;
        Down down;
        bool agent_only; // the node stays in the inventory, its agent gone
        bool last;       // the node's loss or answer comes after the others' answers
        bool back;       // its agent comes back within its wait
        uint64_t other_rc;
        uint32_t posted;
        bool reload_line; // the test's end counts the node among those to reload
    } cases[] = {
        {"lost before the others answer", INSTMGR_ACT_ACTIVATE, Down::in_test, false, false, false, 0,
         EV_INST_STATE_SUCCESS, true},
        {"lost last", INSTMGR_ACT_ACTIVATE, Down::in_test, false, true, false, 0, EV_INST_STATE_SUCCESS, true},
        {"another node failed", INSTMGR_ACT_ACTIVATE, Down::in_test, false, true, false, 0x40101278ca100bbbULL,
         EV_INST_SELF_TEST_FAILED, false},
        {"down after the end, lost first", INSTMGR_ACT_ACTIVATE, Down::after_end, false, false, false, 0,
         EV_INST_STATE_SUCCESS, true},
        {"down after the end, lost last", INSTMGR_ACT_DEACTIVATE, Down::after_end, false, true, false, 0,
         EV_INST_STATE_SUCCESS, true},
        {"agent down after the end, lost last", INSTMGR_ACT_ACTIVATE, Down::after_end, true, true, false, 0,
         EV_INST_STATE_SUCCESS, true},
        {"down after the end, back in time", INSTMGR_ACT_ACTIVATE, Down::after_end, false, false, true, 0,
         EV_INST_STATE_SUCCESS, false},
        {"agent down after the end, back in time", INSTMGR_ACT_DEACTIVATE, Down::after_end, true, true, true, 0,
         EV_INST_STATE_SUCCESS, false},
        {"lost in the change, its agent still gone", INSTMGR_ACT_ACTIVATE, Down::lost_in_change, true, false, false, 0,
         EV_INST_STATE_SUCCESS, false},
    };
    // Some cases replace this function with one that reports two agents, so the original is kept
    // here, to be put back when the node returns and at the end of each case.
    const auto all_agents = instmgr_ports.agent_nodes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = ended_change(c.action);
        const std::string word = c.action == INSTMGR_ACT_ACTIVATE ? "activate" : "deactivate";
        // The wait for a lost agent is a timer in this tree, so the tree must exist before the
        // first change handler runs.
        gl.timer_tree = treetimer_tree_new(0, 0);
        if (c.down != Down::in_test) {
            // The table as the change's end left it; the node's agent goes
            // down (past its wait when the change lost it) and the node
            // leaves the inventory, or only its agent is no longer live.
            ASSERT_EQ(instmgr_fsm_track_tbl_init(0), 0u);
            // A node lost in the change is marked as lost at once, with no wait left to run.
            // Otherwise the change handler gets 0 for down, which starts the agent-down wait that
            // the test must later take up.
            if (c.down == Down::lost_in_change)
                instmgr_fsm_node_lost(&op->node_tbl[2], INSTMGR_RC_UNRESPONSIVE);
            else
                instmgr_recv_chng_hdlr(kIp[2], 77, 0, nullptr);
            instmgr_fsm_track_tbl_reset();
            if (c.agent_only)
                instmgr_ports.agent_nodes = [](uint32_t, uint32_t **ips) -> uint64_t {
                    *ips = static_cast<uint32_t *>(calloc(2, sizeof(uint32_t)));
                    (*ips)[0] = kIp[0];
                    (*ips)[1] = kIp[1];
                    // Reports two live agents, nodes 0 and 1: the return value is the count and
                    // the new array goes out through ips. Node 2 stays in the inventory.
                    return 2;
                };
            else
                gl.node_inv_cnt = 2;
        }
        instmgr_fsm_post_op_check_self_check_status(nullptr);
        ASSERT_EQ(rec.multicasts.size(), 1u);
        // A node already down is not asked, so the request goes to two nodes; only a node still up
        // at this point makes it three.
        EXPECT_EQ(rec.multicasts[0].dests.size(), c.down == Down::in_test ? 3u : 2u);
        if (c.down == Down::in_test)
            instmgr_recv_chng_hdlr(kIp[2], 77, 0, nullptr);
        // The index is looked up afresh because the table was reset and built again for the self
        // test, so the node need not be at entry 2. A node lost in the change may have no entry,
        // which is why the checks below leave it out.
        const int32_t i = instmgr_fsm_track_tbl_find_node(kIp[2]);
        if (c.down != Down::lost_in_change) {
            ASSERT_GE(i, 0);
            ASSERT_NE(op->node_tbl[i].down_timer, nullptr);
        }
        // Inventory and agent list are restored before the handler reports the node as up. The
        // test must then send message 25 once more, to this node alone, since the others already
        // have theirs.
        if (c.back) {
            gl.node_inv_cnt = 3;
            instmgr_ports.agent_nodes = all_agents;
            instmgr_recv_chng_hdlr(kIp[2], 78, 1, nullptr);
            ASSERT_EQ(rec.multicasts.size(), 2u);
            EXPECT_EQ(rec.multicasts[1].msg.msg_id, 25u);
            EXPECT_EQ(rec.multicasts[1].dests, std::vector<uint32_t>{kIp[2]});
        }
        // Settles node 2 in the way the case asks for: by its answer when it is back, or by
        // calling the timer's callback directly, so no real time passes. For a node lost in the
        // change there is nothing left to settle.
        const auto node_ends = [&] {
            if (c.back) {
                wirec_instmsg_agt_msg a2 = from(2, 26);
                instmgr_fsm_self_test_done_uc_handler(&a2, kIp[2], nullptr);
            } else if (c.down != Down::lost_in_change) {
                instmgr_agt_down_timer_cb(op->node_tbl[i].down_timer, nullptr);
            }
        };
        if (!c.last)
            node_ends();
        wirec_instmsg_agt_msg a0 = from(0, 26, c.other_rc), a1 = from(1, 26);
        instmgr_fsm_self_test_done_uc_handler(&a0, kIp[0], nullptr);
        instmgr_fsm_self_test_done_uc_handler(&a1, kIp[1], nullptr);
        if (c.last) {
            // Both other nodes have answered, yet the test must hold its event back until node 2
            // has answered or its wait has ended.
            EXPECT_TRUE(rec.posted.empty());
            node_ends();
        }
        EXPECT_EQ(rec.posted, std::vector<uint32_t>{c.posted});
        const std::string text = op_text();
        // The line is due in every case where the node stays away, also when another node's
        // failure fails the test. It is written with the action's own word, "activate" or
        // "deactivate".
        EXPECT_EQ(text.find(" went down during " + word + "\n") != std::string::npos, !c.back) << text;
        EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
        EXPECT_EQ(text.find("not responding"), std::string::npos) << text;
        // This line counts only nodes lost to the self test, and only when the test passes. So it
        // is missing when another node failed and also for the node lost in the change, although
        // that case passes.
        EXPECT_EQ(text.find("Action 1: install " + word +
                            " action completed, however 1 node(s) encountered problems and should be reloaded to "
                            "recover.\n") != std::string::npos,
                  c.reload_line)
            << text;
        instmgr_ports.agent_nodes = all_agents;
        // The table goes before the tree, because its entries hold timers that belong to the tree.
        instmgr_fsm_track_tbl_reset();
        treetimer_tree_free(gl.timer_tree);
        gl.timer_tree = nullptr;
    }
}

// A node that took no part in the change (down when the operation took its
// nodes, back since) and fails the self test after it booted the SDR's
// software of its return: it is one to reload, and the test passes on the
// other nodes' answers. A node of the change that fails it still fails it.
TEST_F(ChecksTest, NodeOutsideTheChangeFailingTheSelfTestAfterItIsOneToReload)
{
    std::optional<swd::RouterConf> conf = swd::RouterConf::parse("[router]\nnumber = 9\n"
                                                                 "[node 0/RP0/VM0]\nslot = 0\ncard_type = rp\n"
                                                                 "[node 0/1/VM1]\nslot = 1\nvm = 1\ncard_type = lc\n"
                                                                 "[node 0/2/VM2]\nslot = 2\nvm = 2\ncard_type = lc\n");
    ASSERT_TRUE(conf);
    swdtest::ScopedRouter router(root, *conf);
    const uint64_t k_mismatch = 0x40101278ca100bbbULL;
    // outside_rc is the result of node 2, which the change did not include, and inside_rc that of
    // node 1, which it did. The same mismatch code is used for both, so only membership in the
    // change can decide the event.
    struct Case {
        const char *name;
        uint64_t outside_rc, inside_rc;
        uint32_t posted;
    } cases[] = {
        {"the node outside fails", k_mismatch, 0, EV_INST_STATE_SUCCESS},
        {"a node of the change fails", 0, k_mismatch, EV_INST_SELF_TEST_FAILED},
        {"both fail", k_mismatch, k_mismatch, EV_INST_SELF_TEST_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = ended_change(INSTMGR_ACT_DEACTIVATE);
        // The change took the first two nodes; the third was down then.
        auto *ids = static_cast<uint32_t *>(calloc(2, sizeof(uint32_t)));
        // The operation's list holds node ids, so the addresses are converted first; node 2 is
        // left out, and that alone makes it a node outside the change.
        for (uint32_t i = 0; i < 2; ++i)
            ASSERT_EQ(nodeid_from_InternalEtherIPAddr(kIp[i], &ids[i]), 0u);
        op->fsm_prep_op.nodeid_list = ids;
        op->fsm_prep_op.nodeid_cnt = 2;
        instmgr_fsm_post_op_check_self_check_status(nullptr);
        wirec_instmsg_agt_msg a0 = from(0, 26), a1 = from(1, 26, c.inside_rc, "bad"),
                              a2 = from(2, 26, c.outside_rc, "Master & Local SWP mismatch found");
        instmgr_fsm_self_test_done_uc_handler(&a0, kIp[0], nullptr);
        // Node 2 answers before node 1, so its failure is already in when the last answer decides.
        // In "both fail" the failure from inside the change must still win.
        instmgr_fsm_self_test_done_uc_handler(&a2, kIp[2], nullptr);
        instmgr_fsm_self_test_done_uc_handler(&a1, kIp[1], nullptr);
        EXPECT_EQ(rec.posted, std::vector<uint32_t>{c.posted});
        const std::string text = op_text();
        if (c.outside_rc != 0) {
            EXPECT_NE(text.find("Master & Local SWP mismatch found on 0/3/CPU0\n"), std::string::npos) << text;
        }
        // The reload line goes with a pass only. When both fail, node 2's mismatch text is still
        // written, but no node is counted as one to reload.
        EXPECT_EQ(text.find("Action 1: install deactivate action completed, however 1 node(s) encountered problems "
                            "and should be reloaded to recover.\n") != std::string::npos,
                  c.posted == EV_INST_STATE_SUCCESS)
            << text;
    }
}

// The mere presence of the file shortens the wait, since it is written empty: 120 is recorded here
// where the self test before an operation otherwise records 1200.
TEST_F(ChecksTest, ForcedShortSelfTestTimeout)
{
    live_nodes();
    instmgr_fsm_operation *op = start_op();
    op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
    root.write("/tmp/inst_ut_force_self_test_timeout", "");
    instmgr_fsm_pre_op_check_self_check_status(nullptr);
    EXPECT_EQ(rec.timers, std::vector<int32_t>{120});
    // The timeout handler is called directly, so the test checks its message without waiting for
    // the 120 to run out.
    instmgr_fsm_self_test_timeout(nullptr);
    EXPECT_NE(op_text().find("Timeout while waiting for self-test status\n"), std::string::npos);
}
} // namespace
