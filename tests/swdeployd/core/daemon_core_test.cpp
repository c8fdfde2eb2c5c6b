// The daemon's state timer, agent-down timers and its two dispatchers (timer
// leaves, agent messages), run inside the test process on the daemon's
// library with a manual clock, each test on a node root of its own.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_node.h"
#include "core/instmgr_fsm_op.h"
#include "daemon_fixture.hpp"
#include "events_test_util.h"
#include "generic/instmgr_fsm_track.h"
#include "ops/deactivate/instmgr_deact_rpm.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The manual clock counts nanoseconds, so `1000 * kSec` stands for 1000 seconds and an advance of
// `45 * kSec` moves time by 45 seconds.
constexpr uint64_t kSec = 1000000000ull;

// Builds the daemon's global state for one test: base fixture first, then the manual clock, the
// loop and the timer tree, with the last two published in `gl`. Nothing fires by itself when the
// clock moves. A test advances the time and then calls `instmgr_timer_cb` to run the leaves that
// are due.
class DaemonCoreTest : public swdtest::DaemonFixture
{
  protected:
    // Every door keeps its production entry; nothing here uses request
    // contexts.
    DaemonCoreTest() : DaemonFixture(0) {}
    void register_library() override {}
    void SetUp() override
    {
        DaemonFixture::SetUp();
        tstamp_set_manual(1000 * kSec);
        loop_ = reactor_create("instmgr_test", 0);
        gl.reactor_loop = loop_;
        gl.timer_tree = treetimer_tree_new(0, 0);
        ASSERT_NE(gl.timer_tree, nullptr);
        // This flag is a global outside `gl`. Clearing it keeps a state timer started by an
        // earlier test in the same process from counting as running here.
        instmgr_fsm_timer_running = 0;
    }
    void TearDown() override
    {
        // A test that never set up the state machine has no set to destroy. `gl` outlives the
        // test, so `gl.fsm` is emptied afterwards and the next teardown cannot meet the old
        // pointer.
        if (gl.fsm.fifo_set != nullptr)
            fsa_schedulable_set_destroy(gl.fsm.fifo_set);
        gl.fsm = {};
        treetimer_tree_free(gl.timer_tree);
        reactor_destroy(loop_);
        DaemonFixture::TearDown();
    }
    // The log lines written since the last call.
    std::string fresh()
    {
        // Reads the whole log again and cuts off what earlier calls returned. The `std::min` keeps
        // `substr` from throwing if the log is shorter than the remembered length. Tests also call
        // this without using the result, to discard setup lines before the step they check.
        std::string all = log();
        std::string out = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return out;
    }
    // The operation log of the current operation.
    std::string operation_log() const { return root.read("/var/log/install/instdb/log/install_operation_0.log"); }
    // The new leaf hangs directly under the tree's root and is not started. The test that asks for
    // it also frees it, before teardown frees the tree.
    treetimer_leaf_t *leaf(uint32_t type, void *ctx = nullptr)
    {
        return treetimer_leaf_new(gl.timer_tree, treetimer_tree_get_root(gl.timer_tree), type, ctx);
    }
    static void start(treetimer_leaf_t *l, long seconds)
    {
        // The delay is relative to the present manual time and has whole seconds only.
        struct timespec d = {seconds, 0};
        treetimer_leaf_start(l, &d);
    }

    reactor_t *loop_ = nullptr;
    size_t seen_ = 0;
};

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Lines of `text`, in order, each somewhere after the previous one.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const auto &l : lines) {
        size_t found = text.find(l, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing, or out of order: " << l << "\nin:\n" << text;
        // Continuing behind the whole match means that a text listed twice must also occur twice.
        // Other output may stand between the expected pieces, so this checks order and presence,
        // not that nothing else was logged.
        at = found + l.size();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(DaemonCoreTest, StateTimerRestartsExtendsOnlyForwardAndTimesOut)
{
    ASSERT_EQ(instmgr_fsm_init(), 0u);
    fresh();
    instmgr_fsm_start_timer(1200);
    // Starting a timer that is already running replaces it: the log must show a stop between the
    // two starts, and the 600 seconds count from here.
    instmgr_fsm_start_timer(600);
    EXPECT_TRUE(in_order(fresh(), {"Timer started (1200s)\n", "Timer stopped\n", "Timer started (600s)\n"}));
    tstamp_advance_ns(100 * kSec);
    // Of the 600 seconds 100 are gone, so 500 remain. Asking for 300 would bring the expiry
    // nearer, and the request is turned down.
    instmgr_fsm_extend_op_timer(300);
    EXPECT_TRUE(in_order(fresh(), {"Did not extend timer by 300. Remain 500 secs\n"}));
    // 900 is more than the remaining 500, so the timer grows by the difference, 900 - 500 = 400.
    instmgr_fsm_extend_op_timer(900);
    EXPECT_TRUE(in_order(fresh(), {"Extended timer by 400, now expires in 900 secs\n"}));
    // The extension moved the expiry to exactly 900 s from now.
    tstamp_advance_ns(899 * kSec);
    // One second before the new expiry the callback must find nothing due; the next second makes
    // it fire.
    instmgr_timer_cb(gl.timer_tree, nullptr);
    EXPECT_EQ(fresh().find("Timeout happened"), std::string::npos);
    tstamp_advance_ns(1 * kSec);
    instmgr_timer_cb(gl.timer_tree, nullptr);
    EXPECT_TRUE(in_order(fresh(), {"Timeout happened\n"}));
    EXPECT_EQ(instmgr_fsm_timer_running, 0);
}

TEST_F(DaemonCoreTest, SecondAgentDownNoticeKeepsOneLeaf)
{
    instmgr_fsm_node_rec node{};
    node.nodeid = 0x7f010201;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(instmgr_start_agt_down_timer(&node, 0x7f010201, 77), 0u);
    // Both notices are logged as starts, so the log alone cannot show whether a second leaf was
    // made. The tree has to be drained to find out.
    EXPECT_EQ(count_of(fresh(), "Start agt down timer (45s) for node 127.1.2.1, pid=77\n"), 2u);
    tstamp_advance_ns(45 * kSec);
    std::vector<treetimer_leaf_t *> expired;
    while (treetimer_leaf_t *l = treetimer_tree_first_expired(gl.timer_tree)) {
        // The leaf must be stopped before the next lookup, since the loop ends only when the tree
        // has no expired leaf left to return.
        treetimer_leaf_stop(l);
        expired.push_back(l);
    }
    ASSERT_EQ(expired.size(), 1u);
    // The surviving leaf must be the one the node record points to; otherwise stopping the node's
    // timer would miss the leaf in the tree.
    EXPECT_EQ(expired[0], node.down_timer);
    EXPECT_EQ(treetimer_leaf_get_type(expired[0]), static_cast<uint32_t>(INSTMGR_TIMER_AGENT_DOWN));
    instmgr_stop_node_timer(&node);
}

TEST_F(DaemonCoreTest, TimerDispatcherRefusesUnknownTypesAndRunsTheLeavesAfterThem)
{
    // The types 0 and 8 have no handler and must give null. The second half of the test starts
    // real leaves of these two types to see what the dispatcher does with them.
    const std::pair<uint32_t, instmgr_leaf_handler_t> table[] = {
        {0, nullptr},
        {INSTMGR_TIMER_SERVICE, instmgr_service_timer_cb},
        {INSTMGR_TIMER_FSM, instmgr_fsm_timer_expired},
        {INSTMGR_TIMER_MFL, instmgr_rp_sync_mfl_timer_cb},
        {INSTMGR_TIMER_SHOW, instmgr_show_timer},
        {INSTMGR_TIMER_AGENT_DOWN, instmgr_agt_down_timer_cb},
        {INSTMGR_TIMER_RPM, instmgr_deact_rpm_timer_cb},
        {INSTMGR_TIMER_RELOAD, instmgr_reload_watch_timer_cb},
        {8, nullptr},
    };
    for (auto [type, handler] : table)
        EXPECT_EQ(instmgr_timer_handler_of(type), handler) << type;

    ASSERT_EQ(instmgr_fsm_init(), 0u);
    treetimer_leaf_t *zero = leaf(0), *eight = leaf(8);
    start(zero, 1);
    start(eight, 2);
    // The three timers fall due at 1, 2 and 3 seconds, and a single callback after 3 seconds meets
    // them all. The state timer comes last, so its line shows that a refused leaf does not end the
    // pass.
    instmgr_fsm_start_timer(3);
    fresh();
    tstamp_advance_ns(3 * kSec);
    instmgr_timer_cb(gl.timer_tree, nullptr);
    EXPECT_TRUE(in_order(fresh(), {"ERROR: instmgr_timer_cb invalid timer type: 0\n",
                                   "ERROR: instmgr_timer_cb invalid timer type: 8\n", "Timeout happened\n"}));
    // The dispatcher only reports leaves of unknown type and leaves them allocated, so the test
    // still owns both.
    treetimer_leaf_free(zero);
    treetimer_leaf_free(eight);
}

// The state timer's time-out is taken on the spot, while the events queued for
// the state it leaves are still waiting; they are dropped when the loop gets to
// them, and what the new states post runs.
TEST_F(DaemonCoreTest, StateTimeOutRunsAheadOfTheEventsAlreadyQueued)
{
    // This test needs a running loop, because queued events are delivered there. The loop blocks
    // its own thread while the test hands work to it.
    std::thread runner([this] { reactor_block(loop_); });
    uint32_t state_after_expiry = 0;
    evtest::on_loop(loop_, [&] {
        // A failed ASSERT inside this lambda returns from the lambda alone. The test body goes on,
        // so the loop is still told to exit and the thread is still joined.
        ASSERT_EQ(instmgr_fsm_init(), 0u);
        gl.fsm.current_state = ADD_PRECHECK;
        instmgr_fsm_start_timer(60);
        // The event is queued while the loop's thread is busy with this lambda, so it cannot be
        // delivered before the time-out below. Delivered in time, it would have led on to
        // ADD_DOWNLOAD, which the last check rules out.
        ASSERT_EQ(instmgr_fsm_post_ev_inst_state_success(&gl.fsm, 0, 0), 0);
        fresh();
        tstamp_advance_ns(60 * kSec);
        instmgr_timer_cb(gl.timer_tree, nullptr);
        // Read before the lambda returns, so a changed state can come only from the timer callback
        // and not from a queued event.
        state_after_expiry = gl.fsm.current_state;
    });
    const std::string dropped = "FSM: dropping EV_INST_STATE_SUCCESS, queued before the state timed out\n";
    // Each empty task gives the loop another turn to reach the old event. The limit of 1000 turns
    // a missing line into a failed check instead of a hang. `log()` is used because `fresh()`
    // would consume the lines checked below.
    for (int i = 0; i < 1000 && log().find(dropped) == std::string::npos; ++i)
        evtest::on_loop(loop_, [] {});
    // The loop must be released first, or the join would wait forever.
    reactor_exit_from_block(loop_);
    runner.join();
    EXPECT_NE(state_after_expiry, static_cast<uint32_t>(ADD_PRECHECK));
    std::string out = fresh();
    EXPECT_TRUE(in_order(out, {"Timeout happened\n", "FSM: entering state ADD_ABORT\n", dropped}));
    EXPECT_EQ(out.find("FSM: entering state ADD_DOWNLOAD"), std::string::npos) << out;
}

// The master file list after an agent came up (a route processor catches up
// from it): a second later with no operation running; while one runs none,
// then a second after its end. An operation's end with no agent come up
// keeps the minute of the series.
TEST_F(DaemonCoreTest, FileListFollowsAnAgentThatCameUpWithinASecond)
{
    ASSERT_EQ(instmgr_rp_sync_init(loop_), 0u);
    // Moves the clock, runs what is due and returns how many file lists were sent since the last
    // look at the log.
    const auto after = [this](uint64_t secs) {
        tstamp_advance_ns(secs * kSec);
        instmgr_timer_cb(gl.timer_tree, nullptr);
        return count_of(fresh(), "RP sync: sending MFL, cnt=0\n");
    };
    constexpr uint32_t k_rp = 0x7f010401;
    instmgr_recv_chng_hdlr(k_rp, 5, 1, nullptr);
    EXPECT_EQ(after(1), 1u);
    instmgr_rp_sync_restart_mfl();
    // With no new agent the restart begins a full minute: nothing after 59 seconds, one list at
    // 60.
    EXPECT_EQ(after(59), 0u);
    EXPECT_EQ(after(1), 1u);

    gl.op_in_progress = 1;
    instmgr_recv_chng_hdlr(k_rp, 6, 1, nullptr);
    // Sixty seconds pass and then one more, so neither the short delay after an agent's return nor
    // the minute of the series sends anything during the operation.
    EXPECT_EQ(after(60), 0u);
    EXPECT_EQ(after(1), 0u);
    gl.op_in_progress = 0;
    instmgr_rp_sync_restart_mfl(); // the operation's end
    // The agent's return was remembered through the operation, so the list follows after one
    // second and not after a minute.
    EXPECT_EQ(after(1), 1u);
    instmgr_rp_sync_reset();
}

// An operation waiting on two nodes' agents, as the tracking table leaves it.
struct WaitingOp {
    static constexpr uint32_t kA = 0x7f010201, kB = 0x7f010301;
    explicit WaitingOp(uint32_t msg_id)
    {
        nodes[0].nodeid = kA;
        nodes[1].nodeid = kB;
        for (auto &n : nodes)
            n.state = INSTMGR_NODE_WAITING;
        // The operation points into this object's own array, so the object must stay in place for
        // as long as `gl.fctx` refers to the operation.
        op->node_tbl = nodes;
        op->node_cnt = 2;
        op->expected_msg_id = msg_id;
        // Must agree with the number of nodes still in the waiting state; a test that marks a node
        // as answered lowers this count as well.
        op->pending_replies = 2;
        op->fsm_input.action[0] = INSTMGR_ACT_ACTIVATE;
        gl.fctx = op.get();
        gl.op_in_progress = 1;
    }
    ~WaitingOp()
    {
        // Agent-down leaves belong to the node records, so they are stopped while the records and
        // the timer tree still exist. The object is local to a test body and is therefore gone
        // before `TearDown` frees the tree.
        for (auto &n : nodes)
            instmgr_stop_node_timer(&n);
        gl.fctx = nullptr;
        gl.op_in_progress = 0;
    }
    std::unique_ptr<instmgr_fsm_operation> op = std::make_unique<instmgr_fsm_operation>();
    instmgr_fsm_node_rec nodes[2] = {};
};

TEST_F(DaemonCoreTest, AgentThatReturnsInTimeIsAskedAgainAndOneThatStaysDownCountsAsFailed)
{
    // Without an operation only the change itself is logged.
    instmgr_recv_chng_hdlr(WaitingOp::kA, 70, 0, nullptr);
    std::string alone = fresh();
    EXPECT_TRUE(in_order(alone, {"Node IP 127.1.2.1 PID 70 went DOWN.\n"}));
    // One newline means exactly one line: no timer start and no tracking table output.
    EXPECT_EQ(count_of(alone, "\n"), 1u) << alone;

    // The operation log is written below this directory and read back later in the test.
    std::filesystem::create_directories(root.path("/var/log/install/instdb/log"));
    WaitingOp w(99); // an id without a sender: the resend is refused by name
    instmgr_recv_chng_hdlr(WaitingOp::kA, 77, 0, nullptr);
    instmgr_recv_chng_hdlr(WaitingOp::kB, 88, 0, nullptr);
    EXPECT_TRUE(in_order(fresh(), {"Node IP 127.1.2.1 PID 77 went DOWN.\n",
                                   "Tracktable expects message 99, node_cnt=2, pending_replies=2\n",
                                   "Start agt down timer (45s) for node 127.1.2.1, pid=77\n",
                                   "Start agt down timer (45s) for node 127.1.3.1, pid=88\n"}));
    instmgr_recv_chng_hdlr(0x7f010401, 5, 1, nullptr);
    EXPECT_TRUE(in_order(fresh(), {"Node is not part of current operation, ignoring status change\n"}));

    // At 44 of 45 seconds the first agent is back, with a new process id. Its leaf must go before
    // the resend, and the second node's leaf keeps running.
    tstamp_advance_ns(44 * kSec);
    instmgr_recv_chng_hdlr(WaitingOp::kA, 78, 1, nullptr);
    EXPECT_TRUE(
        in_order(fresh(), {"Node IP 127.1.2.1 PID 78 went UP.\n", "Stopped and deleted timer for node IP 127.1.2.1 \n",
                           "WARNING: msg_id=99 not handled in instmgr_resend_uc_msg \n"}));
    EXPECT_EQ(w.nodes[0].down_timer, nullptr);

    // This completes the 45 seconds for the second node. The first node's timer would be due at
    // the same moment had it not been deleted.
    tstamp_advance_ns(1 * kSec);
    instmgr_timer_cb(gl.timer_tree, nullptr);
    std::string out = fresh();
    EXPECT_TRUE(in_order(out, {"Timeout wait for node up event from 127.1.3.1,treat as node down\n",
                               "Tracktable expects message Unknown Msg Id, node_cnt=2, pending_replies=2\n"}));
    EXPECT_TRUE(in_order(operation_log(), {" went down during activate\n"}));
    // The returned agent still owes its answer, so its node stays waiting without an error. Only
    // the failed node is taken off the count, 2 - 1 = 1.
    EXPECT_EQ(w.nodes[0].state, static_cast<uint32_t>(INSTMGR_NODE_WAITING));
    EXPECT_EQ(w.nodes[0].error, 0u);
    EXPECT_EQ(w.nodes[1].state, static_cast<uint32_t>(INSTMGR_NODE_FAILED));
    EXPECT_EQ(w.nodes[1].error, 0x4010133fca100e31u);
    EXPECT_EQ(w.nodes[1].last_error, 0x4010133fca100e31u);
    EXPECT_NE(std::string(w.nodes[1].last_text).find(" has become unresponsive during activate"), std::string::npos)
        << w.nodes[1].last_text;
    EXPECT_EQ(w.op->pending_replies, 1u);

    // An agent that comes back after its node was given up is not asked again.
    instmgr_recv_chng_hdlr(WaitingOp::kB, 89, 1, nullptr);
    EXPECT_TRUE(in_order(fresh(), {"Node is not part of current operation, ignoring status change\n"}));
}

TEST_F(DaemonCoreTest, RestartingAgentsOfASoftwareChangeSettleOnReturnOrTimeOut)
{
    // The first node answered, the second still waits; both agents restart.
    std::filesystem::create_directories(root.path("/var/log/install/instdb/log"));
    WaitingOp w(4);
    w.op->agent_restart_pending = 1;
    w.op->pending_replies = 1;
    w.nodes[0].state = INSTMGR_NODE_ANSWERED;
    // As the checks below show, 1 stands for a restart still awaited, 2 for an agent that is back
    // and 0 for a restart given up on.
    for (auto &n : w.nodes)
        n.restart_status = 1;
    instmgr_recv_chng_hdlr(WaitingOp::kA, 10, 1, nullptr);
    EXPECT_EQ(w.nodes[0].restart_status, 2u);
    // The flag covers the whole operation and stays set while the second node's restart is
    // outstanding.
    EXPECT_EQ(w.op->agent_restart_pending, 1u);
    // The second goes down for good: its node fails, its restart is given up
    // on and nothing else is pending.
    instmgr_recv_chng_hdlr(WaitingOp::kB, 20, 0, nullptr);
    fresh();
    tstamp_advance_ns(45 * kSec);
    instmgr_timer_cb(gl.timer_tree, nullptr);
    EXPECT_TRUE(
        in_order(fresh(), {"Timeout wait for node up event from 127.1.3.1,treat as node down\n",
                           "Unset instagt pending restart flag (timeout)\n", "No other instagt restarts pending.\n"}));
    EXPECT_TRUE(in_order(operation_log(), {" went down during activate\n"}));
    EXPECT_EQ(w.nodes[1].restart_status, 0u);
    EXPECT_EQ(w.nodes[1].state, static_cast<uint32_t>(INSTMGR_NODE_FAILED));
    // The time-out settles two things at once: the missing answer, 1 - 1 = 0, and the last awaited
    // restart, which clears the operation's flag.
    EXPECT_EQ(w.op->pending_replies, 0u);
    EXPECT_EQ(w.op->agent_restart_pending, 0u);

    // Both back in time: the last one ends the step.
    WaitingOp again(4);
    again.op->agent_restart_pending = 1;
    // Both answers are in, which leaves the agent restarts as the one thing the step waits for.
    again.op->pending_replies = 0;
    for (auto &n : again.nodes) {
        n.state = INSTMGR_NODE_ANSWERED;
        n.restart_status = 1;
    }
    instmgr_recv_chng_hdlr(WaitingOp::kA, 11, 1, nullptr);
    instmgr_recv_chng_hdlr(WaitingOp::kB, 21, 1, nullptr);
    std::string out = fresh();
    // The line must appear once and after the second agent's return, so the first return alone did
    // not end the step.
    EXPECT_EQ(count_of(out, "All pending instagt restarts done, proceed. \n"), 1u) << out;
    EXPECT_TRUE(
        in_order(out, {"Node IP 127.1.3.1 PID 21 went UP.\n", "All pending instagt restarts done, proceed. \n"}));
    EXPECT_EQ(again.op->agent_restart_pending, 0u);
}

// The bytes of an agent message.
std::vector<uint8_t> encoded(const wirec_instmsg_agt_msg &m)
{
    // The first call has no buffer and only yields the size needed; the second writes the message
    // into a buffer of that size.
    std::vector<uint8_t> buf(wirec_instmsg_agt_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0));
    wirec_instmsg_agt_msg_encode_ext(&m, buf.data(), buf.size(), nullptr, nullptr, 0);
    return buf;
}

wirec_instmsg_agt_msg agent_msg(uint32_t id, bool with_node_id)
{
    // The message holds pointers to this text and is returned by value, so the text must outlive
    // the function.
    static char text[] = "some text the dispatcher must free";
    wirec_instmsg_agt_msg m{};
    m.msg_id = id;
    // Marks a field as present by its number, separately from storing the value. The node id is
    // neither stored nor marked when the caller leaves it out.
    WIREC_SET(&m, 2);
    if (with_node_id) {
        m.node_id = 0x7f010201;
        WIREC_SET(&m, 1);
    }
    m.error_text = text;
    WIREC_SET(&m, 5);
    m.current_action = text;
    WIREC_SET(&m, 17);
    return m;
}

TEST_F(DaemonCoreTest, AgentMessagesReachTheirHandlerOrAreDroppedWithTheirReason)
{
    EXPECT_EQ(instmgr_uc_msg_handler_of(22), instmgr_fsm_progress_uc_handler);
    // The answers to the show requests share one handler, whichever of these ids they carry.
    for (uint32_t id : {9u, 21u, 31u, 35u, 37u, 39u})
        EXPECT_EQ(instmgr_uc_msg_handler_of(id), install_sh_active_resp_rcvd) << id;
    EXPECT_EQ(instmgr_uc_msg_handler_of(40), instmgr_ended_op_log_uc_handler);
    for (uint32_t id : {0u, 16u, 41u})
        EXPECT_EQ(instmgr_uc_msg_handler_of(id), nullptr) << id;

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *expected;
    };
    // Field 5 announces 16 bytes and brings one.
    const std::vector<uint8_t> garbage = {0x10, 0x16, 0x2a, 0x10, 'a'};
    // A missing node id is an error for a progress message but not for a show answer, which still
    // gets as far as its "Received" line. The last expected text stops at "rc=", so the decoder's
    // error number is left open.
    const Case cases[] = {
        {"progress", encoded(agent_msg(22, true)), "Received INSTMSG_AGENT_PROGRESS from 127.1.2.1\n"},
        {"no node id", encoded(agent_msg(22, false)),
         "ERROR! instmgr_uc_msg_hdlr instmsg_agt_msg from 127.1.2.1 is missing required fields\n"},
        {"show answer without node id", encoded(agent_msg(21, false)), "Received INSTMSG_SH_COMMITTED_RESP from"},
        {"unnamed id", encoded(agent_msg(16, true)), "Received Unknown Msg Id from 127.1.2.1\n"},
        {"id past the names", encoded(agent_msg(41, true)), "Received Unknown Msg Id from 127.1.2.1\n"},
        {"bad bytes", garbage, "ERROR! instmgr_uc_msg_hdlr failed to decode instmsg_agt_msg from 127.1.2.1, rc="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::vector<uint8_t> bytes = c.bytes; // the dispatcher takes a mutable payload
        instmgr_uc_msg_hdlr(bytes.data(), bytes.size(), 0x7f010201, nullptr);
        EXPECT_TRUE(in_order(fresh(), {c.expected}));
    }
}

TEST_F(DaemonCoreTest, SoftwareChangeGoWithTheRestartMarkerEndsTheProcessWithFive)
{
    std::vector<uint8_t> bytes = encoded(agent_msg(12, true));
    // Without the marker the message goes to its handler.
    instmgr_uc_msg_hdlr(bytes.data(), bytes.size(), 0x7f010201, nullptr);
    EXPECT_TRUE(in_order(fresh(), {"Received INSTMSG_MSG_SWC_GO from 127.1.2.1\n"}));
    root.write("/tmp/instmgr_restart_after_msg_swc_go2", "");
    // The call runs in a child process, so its exit does not end the test program.
    EXPECT_EXIT(instmgr_uc_msg_hdlr(bytes.data(), bytes.size(), 0x7f010201, nullptr), ::testing::ExitedWithCode(5), "");
    // Changes the child made in memory are lost to the parent; the line is visible because `log()`
    // reads what the child wrote out.
    EXPECT_TRUE(in_order(log(), {"Restarting due to /tmp/instmgr_restart_after_msg_swc_go2\n"}));
}
} // namespace

namespace
{
TEST_F(DaemonCoreTest, InstallAlarmIsDeclaredThenCleared)
{
    swdtest::ScopedRouter router(root, [] {
        swd::RouterConf conf;
        conf.number = 77;
        return conf;
    }());
    // Puts the run directory under the test's own root, where the alarm file is read back below.
    swdtest::ScopedEnv run_dir("SWDEPLOY_RUN_DIR", root.path("/run"));
    // The node id is needed before the fault calls, which pass it on as the place of the alarm.
    ASSERT_EQ(platform_get_my_nodeid(&gl.my_nodeid), 0u);
    event_manager_t *evm = event_manager_create(6, 0, 0, 0);
    ASSERT_NE(evm, nullptr);
    ASSERT_EQ(instmgr_fm_init(evm), 0u) << log();
    instmgr_fm_fault(gl.my_nodeid, 1);
    // The same call declares with 1 and clears with 0.
    instmgr_fm_fault(gl.my_nodeid, 0);
    std::string alarms = root.read("/run/sim/alarms");
    // The newline entries make the search pass a line end after DECLARED before it looks for
    // CLEARED, so the two must stand on separate lines.
    EXPECT_TRUE(in_order(alarms, {" 0/RP0/VM0 1 DECLARED ", "\n", " 0/RP0/VM0 2 CLEARED ", "\n"}));
    EXPECT_EQ(count_of(alarms, "\n"), 2u) << alarms;
    event_manager_destroy(evm);
}
} // namespace
