// The verify operation: the location checks and the node choice of
// VERIFY_START, the agents' answers, the report of VERIFY_END and the stop
// message of VERIFY_ABORT.
#include "daemon_fixture.hpp"

#include "generic/instmgr_fsm_track.h"
#include "ops/verify/instmgr_verify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr uint64_t k_anomaly = 0x40101278ca100816ULL;
constexpr uint64_t k_restarted = 0x40101278ca100817ULL;
constexpr uint32_t k_ip1 = 0x0a000005, k_ip2 = 0x0a000007, k_ip3 = 0x0a000009;

class VerifyTest : public swdtest::DaemonFixture
{
  protected:
    size_t count(char level, uint32_t console, const std::string &text) const
    {
        size_t n = 0;
        for (const auto &l : swdtest::sent.op_lines)
            n += l.level == level && l.console == console && l.text == text;
        return n;
    }
    void locations(instmgr_fsm_operation *op, const std::vector<uint32_t> &locs)
    {
        op->verify_opt = 1;
        op->verify_location_cnt = static_cast<uint32_t>(locs.size());
        op->verify_locations = static_cast<uint32_t *>(std::calloc(locs.size() + 1, sizeof(uint32_t)));
        for (size_t i = 0; i < locs.size(); ++i)
            op->verify_locations[i] = locs[i];
    }
};

TEST_F(VerifyTest, StartRefusesTooManyOrRepeatedLocations)
{
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 33; ++i)
        many.push_back(i + 1);
    struct Case {
        std::vector<uint32_t> locs;
        const char *line;
    };
    const Case cases[] = {
        {many, "ERROR: Number of locations to verify  exceeds maximum allowed limit of 32 per operation\n"},
        {{5, 7, 5}, "ERROR: location \"5\" has been specified more than once\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        instmgr_fsm_operation *op = start_op();
        swdtest::clear_sent();
        locations(op, c.locs);
        instmgr_fsm_verify_zorv_start(nullptr);
        EXPECT_EQ(gl.resume_state, 6u);
        ASSERT_FALSE(swdtest::sent.timers.empty());
        EXPECT_EQ(swdtest::sent.timers.front(), 7200);
        EXPECT_EQ(count('D', 0, c.line), 1u);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
        EXPECT_TRUE(swdtest::sent.queued.empty());
        EXPECT_EQ(op->node_cnt, 0u);
    }
}

// A location that names no live node ends the verification with a line
// the operator sees, whether or not the command waits for it: by the node's
// name, or by the id given when it names no node.
TEST_F(VerifyTest, StartNamesALocationThatIsNoLiveNode)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {77, "Invalid node 0/77/CPU0 :Please enter a valid location\n"},
        {0, "Invalid node 0 :Please enter a valid location\n"},
    };
    for (const auto &[loc, line] : cases) {
        SCOPED_TRACE(line);
        TearDown();
        SetUp();
        instmgr_fsm_operation *op = start_op();
        gl.node_inv_cnt = 1;
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(1, sizeof(uint32_t)));
        gl.node_inv_ip[0] = k_ip1;
        gl.sync_op = 0;
        swdtest::clear_sent();
        locations(op, {loc});
        instmgr_fsm_verify_zorv_start(nullptr);
        EXPECT_EQ(count('I', 1, line), 1u);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    }
}

TEST_F(VerifyTest, StartWithoutLocationsWaitsOnEveryLiveNode)
{
    instmgr_fsm_operation *op = start_op();
    gl.node_inv_cnt = 2;
    gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
    gl.node_inv_ip[0] = k_ip1;
    gl.node_inv_ip[1] = k_ip2;
    swdtest::clear_sent();
    instmgr_fsm_verify_zorv_start(nullptr);
    ASSERT_EQ(op->node_cnt, 2u);
    EXPECT_EQ(op->node_tbl[0].nodeid, k_ip1);
    EXPECT_EQ(op->node_tbl[1].nodeid, k_ip2);
    EXPECT_EQ(op->node_tbl[1].state, static_cast<uint32_t>(INSTMGR_NODE_WAITING));
    EXPECT_EQ(op->expected_msg_id, 15u);
    EXPECT_EQ(op->pending_replies, 2u);
    ASSERT_EQ(swdtest::sent.queued.size(), 1u);
    EXPECT_EQ(swdtest::sent.queued[0].cb, &instmgr_fsm_evt_tolv_instmgr_ol_update_master_swp);
    EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 900u);
    EXPECT_TRUE(swdtest::sent.posted.empty());
}

TEST_F(VerifyTest, StartWithoutLiveNodesAborts)
{
    instmgr_fsm_operation *op = start_op();
    gl.node_inv_cnt = 0;
    swdtest::clear_sent();
    instmgr_fsm_verify_zorv_start(nullptr);
    EXPECT_TRUE(logged("in instmgr_verify_ttbl_init: could not find any nodes \n"));
    EXPECT_EQ(op->node_cnt, 0u);
    EXPECT_TRUE(swdtest::sent.queued.empty());
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}

TEST_F(VerifyTest, AnswersAreReportedPerNodeAtTheEnd)
{
    instmgr_fsm_operation *op = start_op_with_nodes({k_ip1, k_ip2, k_ip3}, 15);
    struct Reply {
        uint32_t ip, id;
        uint64_t result;
    };
    const Reply replies[] = {{k_ip1, 5, k_anomaly}, {k_ip2, 7, k_restarted}, {k_ip3, 9, 0x40101278ca100801ULL}};
    for (const auto &r : replies) {
        EXPECT_TRUE(swdtest::sent.posted.empty()) << "before the last answer";
        wirec_instmsg_agt_msg m = swdtest::answer(15, gl.operation_id, r.result, "details");
        m.node_id = r.id;
        instmgr_fsm_verify_zorv_uc_handler(&m, r.ip, nullptr);
    }
    EXPECT_EQ(count('I', 1, "Anomaly Detected on 0/5/CPU0 --> needs repair\n"), 1u);
    EXPECT_EQ(count('D', 0,
                    "Either failover/restart happened or 0/7/CPU0 restarted during verification. please verify it "
                    "later\n"),
              1u);
    // The text of a failed node's answer stays out of the operation log.
    EXPECT_EQ(count('D', 0, "Node 0/9/CPU0 \n details\n"), 0u);
    EXPECT_EQ(count('D', 0, "Node 0/5/CPU0 \n details\n"), 1u);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});

    swdtest::clear_sent();
    op->event_sent = 0;
    instmgr_fsm_verify_zorv_end(nullptr);
    // The node that found anomalies is not reported as a clean success.
    EXPECT_EQ(count('I', 1, "10.0.0.5 completed verification with anomalies: needs repair\n"), 1u);
    EXPECT_EQ(count('I', 1, "10.0.0.5 completed verification successfully\n"), 0u);
    EXPECT_EQ(count('I', 1, "10.0.0.7 failed to complete verification successfully\n"), 1u);
    EXPECT_EQ(count('I', 1, "10.0.0.9 failed to complete verification successfully\n"), 1u);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_VERIFY_DONE});
}

// A node that needs repair is named with the files its report found wrong,
// on the console; the rest of the report stays in the detailed log, and a
// long list is cut with a pointer to it.
TEST_F(VerifyTest, AnomalyNamesTheFilesFoundWrongOnTheConsole)
{
    std::string report = "SOFTWARE PROFILE VERIFICATION START\n"
                         "verifying quilvane-fibd-1.0-r701\n"
                         "RPM detected 'missing     /opt/ostrela/fibd-1.0/bin/fibd'\n"
                         "quilvane-fibd-1.0-r701 : ANOMALIES found\n"
                         "SYMLINK VERIFICATION START\n"
                         "/pkg/bin/fibd : target for symlink does  not exist\n";
    for (int i = 0; i < 11; ++i)
        report += "RPM detected 'S.5....T.    /opt/ostrela/ripd-1.0/etc/f" + std::to_string(i) + "'\n";
    instmgr_fsm_operation *op = start_op_with_nodes({k_ip1, k_ip2}, 15);
    (void)op;
    wirec_instmsg_agt_msg m = swdtest::answer(15, gl.operation_id, k_anomaly, report.c_str());
    m.node_id = 5;
    instmgr_fsm_verify_zorv_uc_handler(&m, k_ip1, nullptr);
    std::vector<std::string> console;
    for (const auto &l : swdtest::sent.op_lines)
        if (l.console == 1)
            console.push_back(l.text);
    std::vector<std::string> want = {"Anomaly Detected on 0/5/CPU0 --> needs repair\n",
                                     "0/5/CPU0: RPM detected 'missing     /opt/ostrela/fibd-1.0/bin/fibd'\n",
                                     "0/5/CPU0: /pkg/bin/fibd : target for symlink does  not exist\n"};
    for (int i = 0; i < 8; ++i)
        want.push_back("0/5/CPU0: RPM detected 'S.5....T.    /opt/ostrela/ripd-1.0/etc/f" + std::to_string(i) + "'\n");
    want.push_back("0/5/CPU0: 3 more findings, see 'show install log " + std::to_string(gl.operation_id) +
                   " detail'\n");
    EXPECT_EQ(console, want);
    EXPECT_EQ(count('D', 0, "Node 0/5/CPU0 \n " + report + "\n"), 1u);

    // A clean answer's report names nothing on the console.
    swdtest::clear_sent();
    m = swdtest::answer(15, gl.operation_id, 0, "RPM detected 'missing /x'\n");
    m.node_id = 7;
    instmgr_fsm_verify_zorv_uc_handler(&m, k_ip2, nullptr);
    for (const auto &l : swdtest::sent.op_lines)
        EXPECT_EQ(l.console, 0u) << l.text;
}

// A node whose agent came back while its answer is owed is told to stop and
// counts as restarted during verification at once: an agent whose node went
// down before the verify's start reached it drops the stop without an
// answer, and the verify would wait out its two-hour timer. Its late answer
// is not taken again.
TEST_F(VerifyTest, NodeWhoseAgentCameBackCountsAsRestartedAtOnce)
{
    start_op_with_nodes({k_ip1, k_ip2}, 15);
    wirec_instmsg_agt_msg m = swdtest::answer(15, gl.operation_id, 0);
    m.node_id = 5;
    instmgr_fsm_verify_zorv_uc_handler(&m, k_ip1, nullptr);
    swdtest::clear_sent();
    EXPECT_EQ(instmgr_fsm_verify_agent_back(k_ip2), 0u);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, 16u);
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, std::vector<uint32_t>{k_ip2});
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    const size_t restarted = count('D', 0,
                                   "Either failover/restart happened or 10.0.0.7 restarted during verification. please "
                                   "verify it later\n");
    EXPECT_EQ(restarted, 1u);
    swdtest::clear_sent();
    wirec_instmsg_agt_msg late = swdtest::answer(15, gl.operation_id, k_restarted);
    late.node_id = 7;
    instmgr_fsm_verify_zorv_uc_handler(&late, k_ip2, nullptr);
    EXPECT_TRUE(swdtest::sent.posted.empty());
}

TEST_F(VerifyTest, AbortTellsTheWaitingNodesToStop)
{
    instmgr_fsm_operation *op = start_op_with_nodes({k_ip1, k_ip2}, 15);
    wirec_instmsg_agt_msg m = swdtest::answer(15, gl.operation_id, 0);
    m.node_id = 5;
    instmgr_fsm_verify_zorv_uc_handler(&m, k_ip1, nullptr);
    swdtest::clear_sent();
    op->fsm_op.current_action = 8;
    instmgr_fsm_verify_zorv_abort(nullptr);
    EXPECT_EQ(count('I', 0, "Action 1: install verify action aborted\n"), 1u);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, 16u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.op_id, gl.operation_id);
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, std::vector<uint32_t>{k_ip2});
}
} // namespace
