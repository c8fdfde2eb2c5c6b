// The operation record, the one-event-per-state guard, the abort record, the
// node tracking table's answers and time-outs, the progress text and the
// refusals of the agent multicasts, on the daemon's library.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_fsm_track.h"
#include "instcomm_add_id.h"
#include "views/instmgr_edm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// The request-status text the progress reports rebuilt (no operation's
// request text is set in these tests).
std::string request_status()
{
    // Builds a fresh string from the global buffer at the call, so a result taken before a later
    // progress report does not change with it.
    return gl_req_status;
}
} // namespace

namespace
{
constexpr uint32_t kIp[] = {0x7f090001, 0x7f090101, 0x7f090201};

// The tests drive the daemon's functions directly and read the outcome from the global gl, the
// record at gl.fctx and the captured log. They share these globals, so values a test depends on
// are set in its own body or here.
class OpRecTest : public swdtest::DaemonFixture
{
  protected:
    // Every door keeps its production entry.
    OpRecTest() : DaemonFixture(0) {}
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // The request text is a global buffer: a progress report from an earlier test in the same
        // process could otherwise still be in it.
        gl_req_status[0] = '\0';
    }
    // A running operation whose table holds the given nodes.
    instmgr_fsm_operation *start_op(std::vector<uint32_t> ips, uint32_t op_id = 7)
    {
        // A fatal ASSERT needs a function returning void, so a failed start is recorded here and
        // the helper runs on.
        EXPECT_EQ(instmgr_fsm_op_init(), 0u);
        instmgr_fsm_operation *op = gl.fctx;
        // Answers are matched against this id, so it has to equal the op_id the test puts into its
        // messages: with 7 here, an answer for operation 6 is refused.
        gl.operation_id = op_id;
        set_nodes(op, ips);
        return op;
    }
    // Builds an agent's answer with the remaining fields zero, presence bits included; a test that
    // needs an optional field taken sets its bit with WIREC_SET. The text pointer is stored as it
    // is, so the caller's string must outlive the message; the tests pass literals.
    static wirec_instmsg_agt_msg answer(uint32_t msg_id, uint32_t op_id, uint64_t result = 0,
                                        const char *text = nullptr)
    {
        wirec_instmsg_agt_msg m{};
        m.msg_id = msg_id;
        m.op_id = op_id;
        m.result = result;
        m.error_text = const_cast<char *>(text);
        return m;
    }
};

TEST_F(OpRecTest, OperationStartAllocatesZeroedRecordOrLeavesOperationFlagForThePrestartAbort)
{
    instmgr_offline_buf.lines[0] = strdup("old line\n");
    instmgr_offline_buf.count = 1;
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    EXPECT_EQ(gl.op_in_progress, 1u);
    ASSERT_NE(gl.fctx, nullptr);
    EXPECT_STREQ(gl.fctx->cxt.desc, "instmgr fsm");
    EXPECT_EQ(gl.fctx->has_fsm_lock, 0u);
    EXPECT_EQ(gl.fctx->event_sent, 0u);
    // The buffer is global, so the struct is zeroed after the free to leave no dangling line
    // pointer to whatever runs next.
    std::free(instmgr_offline_buf.lines[0]);
    instmgr_offline_buf = {};

    // The template allows one context: a second operation finds it exhausted.
    instmgr_fsm_operation *first = gl.fctx;
    // Hides the first record without releasing it, so that the next start has to ask for a second
    // context while the first is still taken.
    gl.fctx = nullptr;
    gl.op_in_progress = 0;
    EXPECT_EQ(instmgr_fsm_op_init(), 0x4010133fca100e24ULL);
    // The flag is up although there is no record: code that sees op_in_progress at 1 cannot
    // conclude that gl.fctx is set.
    EXPECT_EQ(gl.op_in_progress, 1u);
    EXPECT_EQ(gl.fctx, nullptr);
    EXPECT_TRUE(logged("Failed to allocate memory in function instmgr_fsm_op_init:"));
    // Puts the live record back so that later clean-up can still reach it through gl.fctx.
    gl.fctx = first;
}

int32_t g_posts;
int32_t g_post_rc;
// Stands in for the function that posts an event to the state machine: it counts the calls and
// returns the chosen code, so the guard is tested without a machine running.
int32_t fake_poster(instmgr_fsm_instance_t *, uint32_t, uint32_t)
{
    ++g_posts;
    return g_post_rc;
}

// The guard is the record's event_sent flag. A successful post closes it, a further post returns 1
// without calling the poster, and entering a state opens it again.
TEST_F(OpRecTest, GuardPostsOncePerStateVisitAndEntryHookFreesIt)
{
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    g_posts = 0;
    g_post_rc = 0;
    EXPECT_EQ(instmgr_fsm_post_guarded("first_poster", 11, fake_poster, EV_INST_ABORT), 0);
    EXPECT_EQ(instmgr_fsm_post_guarded("second_poster", 22, fake_poster, EV_INST_STATE_SUCCESS), 1);
    EXPECT_EQ(g_posts, 1);
    EXPECT_TRUE(logged("first_poster 11: send EV_INST_ABORT to state machine\n"));
    EXPECT_TRUE(logged("second_poster 22: event already sent to current state\n"));

    // Entering state 2 clears event_sent and also moves gl.fsm_state; without the clearing, no
    // event could be posted from the new state.
    instmgr_fsm_enter_state(&gl.fctx, 0, 2);
    EXPECT_EQ(gl.fctx->event_sent, 0u);
    EXPECT_EQ(gl.fsm_state, 2u);
    EXPECT_TRUE(logged(std::string("FSM: entering state ") + instmgr_fsm_state_name(2) + "\n"));

    // A failed post leaves the guard free for the next answer.
    g_post_rc = -1;
    EXPECT_EQ(instmgr_fsm_post_guarded("failing", 33, fake_poster, EV_INST_ABORT), -1);
    EXPECT_EQ(gl.fctx->event_sent, 0u);
    EXPECT_TRUE(logged("ERROR: failing failed to send EV_INST_ABORT to state machine, rc=-1\n"));
    g_post_rc = 0;
    EXPECT_EQ(instmgr_fsm_post_guarded("later", 44, fake_poster, EV_INST_ABORT), 0);
    // Three calls reached the poster: first_poster, failing and later. The one from second_poster
    // was stopped by the guard.
    EXPECT_EQ(g_posts, 3);
}

// Seeds the global abort record with leftovers of an earlier operation, a func of 5 and a package
// list, and expects the init to drop them and fill in the running operation's values.
TEST_F(OpRecTest, AbortRecordIsRefilledForTheNewOperation)
{
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    gl.operation_id = 12;
    gl.my_nodeid = 0x100;
    gl.issu_op = 3;
    gl.fctx->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
    gl.abort_rec.func = 5;
    gl.abort_rec.add_info.pkg_names = static_cast<char **>(calloc(1, sizeof(char *)));
    gl.abort_rec.add_info.pkg_names[0] = strdup("old-pkg");
    gl.abort_rec.add_info.pkg_names_cnt = 1;
    EXPECT_EQ(instmgr_fsm_abort_info_init(), 0u);
    const wirec_instmgr_abort &a = gl.abort_rec;
    EXPECT_EQ(a.reason, 1u);
    EXPECT_EQ(a.op_id, 12u);
    EXPECT_EQ(a.action, 3u);
    EXPECT_EQ(a.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(a.nodeid, 0x100u);
    EXPECT_EQ(a.func, 0u);
    // Not a plain copy: gl.issu_op is 3 and the record holds 1.
    EXPECT_EQ(a.issu_op, 1u);
    EXPECT_EQ(a.add_info.pkg_names, nullptr);
    // The presence bits are checked apart from the values: 1 to 6 and 8 are set, 7 and 9 stay
    // clear.
    for (int k = 1; k <= 9; ++k)
        EXPECT_EQ(WIREC_HAS(&a, k), (k <= 6 || k == 8) ? 1u : 0u) << k;
}

TEST_F(OpRecTest, AddIdsAreCheckedAgainstTheirFiles)
{
    // Only the file locations matter here; the library's trace buffer, which
    // wants an event loop, is not needed.
    (void)instcomm_add_id_init(0, nullptr, "/var/log/install/instdb/", "add_ids/", 2);
    char path[4096];
    ASSERT_EQ(instcomm_add_id_get_file_path(5, path, sizeof path), 0u);
    // An add id counts as valid when its file exists: this write makes 5 valid, while 7 has no
    // file.
    swdtest::write_file(path, "pkg-a 1\n");
    char text[128] = "";
    // 9 is a value the check does not produce here, so finding it again after the call with no ids
    // shows that the output was left untouched.
    uint32_t valid = 9;
    uint32_t none[] = {5};
    EXPECT_EQ(instmgr_validate_add_ids(0, none, &valid, text, sizeof text), 0u);
    EXPECT_EQ(valid, 9u);
    uint32_t ids[] = {5, 7};
    // The return value is 0 even for a bad id; the verdict is in valid, and the text names the id
    // that failed. A caller that looks at the return code alone would miss it.
    EXPECT_EQ(instmgr_validate_add_ids(2, ids, &valid, text, sizeof text), 0u);
    EXPECT_EQ(valid, 0u);
    EXPECT_STREQ(text, "Invalid add operation id: 7\n");
    // With a count of 1 the list ends before the bad id 7, so the same array now passes.
    EXPECT_EQ(instmgr_validate_add_ids(1, ids, &valid, text, sizeof text), 0u);
    EXPECT_EQ(valid, 1u);
}

TEST_F(OpRecTest, AnswersOnlyChangeAWaitingNodeOfTheRunningOperation)
{
    instmgr_fsm_operation *op = start_op({kIp[0], kIp[1], kIp[2]});
    // Starting a phase names the message id to wait for, 15 here, and sets pending_replies to the
    // number of nodes waited for.
    ASSERT_EQ(instmgr_fsm_track_tbl_start(15, 0, nullptr), 0u);
    EXPECT_EQ(op->pending_replies, 3u);
    uint32_t err = 9, all = 9;
    // The result is not zero, yet the node ends as ANSWERED with err at 0: a code in the result
    // does not by itself make an answer a failure. The code ending in bbb further down does.
    wirec_instmsg_agt_msg good = answer(15, 7, 0x40101278ca100817ULL, "verified\n");
    ASSERT_EQ(instmgr_fsm_track_tbl_update(&good, kIp[0], &err, &all), 0u);
    EXPECT_EQ(op->node_tbl[0].state, (uint32_t)INSTMGR_NODE_ANSWERED);
    EXPECT_EQ(err, 0u);
    EXPECT_STREQ(op->node_tbl[0].last_text, "verified\n");

    // Four ways to be refused: another operation's id, a message id other than the awaited one, a
    // node that has already answered, and an address not in the table.
    struct Case {
        wirec_instmsg_agt_msg msg;
        uint32_t sender;
        const char *warning;
    } cases[] = {
        {answer(15, 6), kIp[1], "received reply with mismatch operation id, msg opr_id:6, my op_id:7\n"},
        {answer(22, 7), kIp[1],
         "received reply with mismatch msg id, msg:INSTMSG_AGENT_PROGRESS, expected "
         "msg_id:INSTMSG_MSG_VERIFY_AGT_DONE\n"},
        {answer(15, 7), kIp[0], "received reply but could not find matching node for update"},
        {answer(15, 7), 0x7f0909ff, "received reply but could not find matching node for update"},
    };
    // A refused answer must leave the table as it was: two replies stay pending and node 1 keeps
    // waiting, so a late or stray message cannot complete a phase.
    for (Case &c : cases) {
        EXPECT_EQ(instmgr_fsm_track_tbl_update(&c.msg, c.sender, &err, &all), 0x4010133fca100e27ULL) << c.warning;
        EXPECT_TRUE(logged(std::string("WARNING: instmgr_fsm_track_tbl_update ") + c.warning)) << c.warning;
        EXPECT_EQ(op->pending_replies, 2u);
        EXPECT_EQ(op->node_tbl[1].state, (uint32_t)INSTMGR_NODE_WAITING);
    }

    wirec_instmsg_agt_msg bad = answer(15, 7, 0x40101278ca100bbbULL, "disk full\n");
    ASSERT_EQ(instmgr_fsm_track_tbl_update(&bad, kIp[1], &err, &all), 0u);
    EXPECT_EQ(err, 1u);
    // A failure does not end the phase early: node 2 is still waiting, so all stays 0 until its
    // answer comes.
    EXPECT_EQ(all, 0u);
    EXPECT_EQ(op->node_tbl[1].state, (uint32_t)INSTMGR_NODE_FAILED);
    EXPECT_EQ(op->node_tbl[1].last_error, 0x40101278ca100bbbULL);

    wirec_instmsg_agt_msg last = answer(15, 7);
    ASSERT_EQ(instmgr_fsm_track_tbl_update(&last, kIp[2], &err, &all), 0u);
    EXPECT_EQ(all, 1u);

    // Kept across phases, a node whose answer carried a code is not waited
    // for again; the others are.
    ASSERT_EQ(instmgr_fsm_track_tbl_init(1), 0u);
    EXPECT_EQ(op->node_tbl[1].state, (uint32_t)INSTMGR_NODE_FAILED);
    EXPECT_EQ(op->node_tbl[2].state, (uint32_t)INSTMGR_NODE_IDLE);
    ASSERT_EQ(instmgr_fsm_track_tbl_start(29, 0, nullptr), 0u);
    // Node 2 alone is waited for: nodes 0 and 1 both answered with a code in the first phase, even
    // though node 0 counted as answered and not as failed.
    EXPECT_EQ(op->pending_replies, 1u);
    wirec_instmsg_agt_msg a2 = answer(29, 7);
    EXPECT_EQ(instmgr_fsm_track_tbl_update(&a2, kIp[1], &err, &all), 0x4010133fca100e27ULL);
    ASSERT_EQ(instmgr_fsm_track_tbl_update(&a2, kIp[2], &err, &all), 0u);
    EXPECT_EQ(all, 1u);
}

TEST_F(OpRecTest, SilentNodesTimeOutAndTheOutcomeDependsOnTheOthers)
{
    instmgr_fsm_operation *op = start_op({kIp[0], kIp[1], kIp[2]});
    // Makes the node that will stay silent the daemon's own address, which is what the lead node
    // check at the end turns on.
    gl.my_ip = kIp[2];
    ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
    uint32_t err, all;
    for (int i = 0; i < 2; ++i) {
        wirec_instmsg_agt_msg m = answer(3, 7);
        ASSERT_EQ(instmgr_fsm_track_tbl_update(&m, kIp[i], &err, &all), 0u);
    }
    // The call does more than report: it marks the silent node FAILED and gives it the time-out
    // code and text. It returns 0 because nodes 0 and 1 did answer.
    EXPECT_EQ(instmgr_fsm_did_all_nodes_timeout(), 0u);
    EXPECT_EQ(op->node_tbl[2].state, (uint32_t)INSTMGR_NODE_FAILED);
    EXPECT_EQ(op->node_tbl[2].last_error, 0x1010133fca100e28ULL);
    EXPECT_STREQ(op->node_tbl[2].last_text, "Operation aborted due to timeout\n");
    EXPECT_TRUE(logged("node[2] IP 127.9.2.1 timeout\n"));
    EXPECT_EQ(instmgr_fsm_did_lead_node_timeout(), 1u);

    // The reset makes the three nodes wait again; with no answer to message 4 the same call now
    // returns 1.
    ASSERT_EQ(instmgr_fsm_track_tbl_reset(), 0u);
    ASSERT_EQ(instmgr_fsm_track_tbl_start(4, 0, nullptr), 0u);
    EXPECT_EQ(instmgr_fsm_did_all_nodes_timeout(), 1u);
}

// The status moves from 0 to 1 (pending) to 2 (restarted). A jump from 0 to 2 is logged and
// ignored but still returns 0, whereas an unknown address returns an error.
TEST_F(OpRecTest, AgentRestartStatusTakesRestartedOnlyAfterPending)
{
    instmgr_fsm_operation *op = start_op({kIp[0], kIp[1]});
    EXPECT_EQ(instmgr_fsm_track_tbl_set_restart_status(kIp[0], 2), 0u);
    EXPECT_EQ(op->node_tbl[0].restart_status, 0u);
    EXPECT_TRUE(logged("WARNING: unexpected instagt_restart_status update, current status 0 \n"));
    EXPECT_EQ(instmgr_fsm_track_tbl_set_restart_status(kIp[1], 1), 0u);
    EXPECT_EQ(instmgr_fsm_track_tbl_restarts_done(), 0u);
    EXPECT_EQ(instmgr_fsm_track_tbl_set_restart_status(kIp[1], 2), 0u);
    EXPECT_EQ(op->node_tbl[1].restart_status, 2u);
    // Node 0 is still at 0 and does not hold this back: the check waits for nodes that are
    // pending, not for those that never announced a restart.
    EXPECT_EQ(instmgr_fsm_track_tbl_restarts_done(), 1u);
    EXPECT_EQ(instmgr_fsm_track_tbl_set_restart_status(0x7f0909ff, 1), 0x4010133fca100e27ULL);
}

TEST_F(OpRecTest, PendingReplyMarkerEndsTheProcessForARestartTest)
{
    start_op({kIp[0], kIp[1]});
    ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
    root.write("/tmp/instmgr_pend2", "");
    wirec_instmsg_agt_msg m = answer(3, 7);
    uint32_t err, all;
    if (geteuid() == 0) {
        // EXPECT_EXIT runs the call in a child process, so the exit with code 5 ends the child and
        // the test program goes on.
        EXPECT_EXIT(instmgr_fsm_track_tbl_update(&m, kIp[0], &err, &all), ::testing::ExitedWithCode(5), "");
    } else {
        // Marker files count only when root owns them.
        EXPECT_EQ(instmgr_fsm_track_tbl_update(&m, kIp[0], &err, &all), 0u);
    }
}

TEST_F(OpRecTest, ProgressTextListsEveryNodeAndGrowsPastItsFirstBuffer)
{
    std::vector<uint32_t> ips;
    for (uint32_t i = 0; i < 64; ++i)
        ips.push_back(0x7f090001 + (i << 8));
    instmgr_fsm_operation *op = start_op(ips, 31);
    gl.progress_pct = 40;
    wirec_instmsg_agt_msg m = answer(22, 31);
    m.percent = 55;
    m.progress_state = 2;
    m.current_action = const_cast<char *>("Installing");
    // The values count with their presence bits: 14 goes with the percentage, 16 and 17 with the
    // state and the action. The bare message below sets 14 alone and its row falls back to Idle
    // and None.
    WIREC_SET(&m, 14);
    WIREC_SET(&m, 16);
    WIREC_SET(&m, 17);
    instmgr_fsm_progress_uc_handler(&m, ips[1], nullptr);
    EXPECT_EQ(op->node_tbl[1].percent, 55u);
    const std::string head = "The install operation 31 is 40% complete.\n"
                             "Node(s)\t\t\tState\t\t\t%Completed\t\tAction\n" +
                             std::string(80, '-') + "\n";
    ASSERT_EQ(request_status().substr(0, head.size()), head);
    EXPECT_NE(request_status().find(":\tIn Progress\t\t   55%\t\t\tInstalling\n"), std::string::npos);
    size_t lines = 0;
    // The first row begins right at head.size(), so its preceding newline lies before the search
    // start and is not found. 64 rows give 63 matches, hence the one added below.
    for (size_t p = head.size(); (p = request_status().find("\nNode ", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines + 1, 64u);
    EXPECT_GT(request_status().size(), 2048u);

    wirec_instmsg_agt_msg bare = answer(22, 31);
    bare.percent = 10;
    WIREC_SET(&bare, 14);
    instmgr_fsm_progress_uc_handler(&bare, ips[1], nullptr);
    // The earlier "Installing" is replaced, not kept: a report without an action resets the node's
    // text.
    EXPECT_STREQ(op->node_tbl[1].action_text, "None");
    EXPECT_NE(request_status().find(":\tIdle       \t\t   10%\t\t\tNone\n"), std::string::npos);

    // The package being changed is named whole, however long its name.
    const std::string step = "Activating package 1 (" + std::string(250, 'p') + ".x86_64.rpm)\n";
    gl.cur_subop_text = strdup(step.c_str());
    instmgr_fsm_progress_uc_handler(&bare, ips[1], nullptr);
    std::free(gl.cur_subop_text);
    gl.cur_subop_text = nullptr;
    // The first line is 42 characters with its newline and "Node(s)\t" is 8. With the 285
    // characters of the step, 335 are compared, so a name cut short would shift the table heading
    // and fail.
    EXPECT_EQ(request_status().substr(0, 42 + step.size() + 8),
              "The install operation 31 is 40% complete.\n" + step + "Node(s)\t");
}

TEST_F(OpRecTest, SystemStatusIsHeldBackBeforeTheServerAndDuringAnOperation)
{
    instmgr_send_system_status_if_needed(0);
    EXPECT_TRUE(logged("Instmgr not ready yet, not sending SystemStatus msg\n"));
    // Opens the first gate, since the readiness check comes before the one for a running operation
    // and would otherwise hide it.
    gl.server_started = 1;
    gl.op_in_progress = 1;
    instmgr_send_system_status_if_needed(0);
    EXPECT_TRUE(logged("Operation in progress, not sending SystemStatus msg\n"));
    EXPECT_FALSE(logged("Sending INSTMSG_MSG_SYSTEM_STATUS"));
}

TEST_F(OpRecTest, ServicePackUpdateWithoutServicePacksFailsBeforeAnyTimer)
{
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    // The flag is global; clearing it first makes the check after the call show that this call
    // started no timer.
    instmgr_fsm_timer_running = 0;
    EXPECT_EQ(instmgr_fsm_knock_or_add_sp(0), 0x4010133fca100e27ULL);
    EXPECT_EQ(instmgr_fsm_timer_running, 0);
    EXPECT_TRUE(logged("SPERROR: instmgr_fsm_knock_or_add_sp Strange, FSM_SWC_INPUT should have some SP info"));
}

// These are plain lookups from number to text and need no daemon state, so no fixture is used. Ids
// with no message, whether between named ones or just past 40, give a fixed text instead of a null
// pointer.
TEST(OpRecTexts, MessageIdsAndRestartTypes)
{
    struct {
        uint32_t id;
        const char *name;
    } ids[] = {{16, "Unknown Msg Id"},
               {25, "Unknown Msg Id"},
               {36, "Unknown Msg Id"},
               {41, "Unknown Msg Id"},
               {40, "INSTMSG_MSG_ENDED_OP_LOG"},
               {29, "INSTMSG_MSG_KNOCK_OR_ADD_SP"},
               {18, "wirec_INSTMSG_MSG_SWC_ISSU_BEGIN"}};
    for (auto &c : ids)
        EXPECT_STREQ(instmgr_msg_id_to_str(c.id), c.name) << c.id;
    // The leading blank is part of the text, as are the trailing ones of the node status below,
    // which pad it to 11 characters, the width of "In Progress", to keep the progress columns in
    // line.
    EXPECT_STREQ(instmgr_restart_type_str(2), " manual reload");
    EXPECT_STREQ(instmgr_restart_type_str(0), "unknown");
    EXPECT_STREQ(instmgr_restart_type_str(5), "ISSU");
    EXPECT_STREQ(instmgr_node_status_str(9), "Unknown    ");
}

TEST(OpRecGroups, ReleasingClearsTheReference)
{
    auto *g = static_cast<instmgr_pkg_group *>(calloc(2, sizeof(instmgr_pkg_group)));
    g[0].pkg_name = strdup("a");
    g[0].rpm_names = static_cast<char **>(calloc(1, sizeof(char *)));
    g[0].rpm_names[0] = strdup("a-1.rpm");
    g[0].rpm_cnt = 1;
    // The second group is all zero from calloc, so the release has to cope with a null name and an
    // empty rpm list. It takes the pointer's address so that it can null the caller's reference.
    instmgr_free_pkg_groups(&g, 2);
    EXPECT_EQ(g, nullptr);
    g = static_cast<instmgr_pkg_group *>(calloc(1, sizeof(instmgr_pkg_group)));
    // A count of 0 with an allocated array must still clear the pointer.
    instmgr_free_pkg_groups(&g, 0);
    EXPECT_EQ(g, nullptr);
}
} // namespace
