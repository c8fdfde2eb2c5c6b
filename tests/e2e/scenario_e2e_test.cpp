// The main job on a router of four nodes that run fibd from first boot
// (quilvane-fibd-1.0-r701): an operator's add, prepare, activation and
// commit of the new fibd through the command client on the primary RP, and
// what every node then holds and runs.
#include "e2e_views.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::holds_in_order;
using e2e::Router;

using e2e::kNodes;

// A line of the agent's status ("active ...", "committed ...", "proc fibd
// ..."): its words after the key, or "".
std::string agent_status(const Router &r, const std::string &node, const std::string &key)
{
    std::string answer = r.sim().agent(node, "status").value_or("");
    size_t at = answer.rfind("\n" + key + " ", std::string::npos);
    if (answer.rfind(key + " ", 0) == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    else
        return "";
    size_t from = at + key.size() + 1;
    return answer.substr(from, answer.find('\n', from) - from);
}

// Every node's row of the view lists `pkg`.
::testing::AssertionResult every_row_lists(const Router &r, const std::string &path, const std::string &pkg)
{
    std::vector<e2e::ViewRow> rows = e2e::view_rows(r, path);
    if (rows.size() != kNodes.size())
        return ::testing::AssertionFailure() << path << ": " << rows.size() << " rows";
    for (const e2e::ViewRow &row : rows)
        if (row.packages.find(pkg) == std::string::npos)
            return ::testing::AssertionFailure() << path << ": " << row.location << " lists\n" << row.packages;
    return ::testing::AssertionSuccess();
}

// Read at once after an operation's client was let go: every node lists
// `pkg`, or the one row says the operation is still ending; never the sets
// from before it.
::testing::AssertionResult lists_or_in_progress(const Router &r, const std::string &path, const std::string &pkg)
{
    std::vector<e2e::ViewRow> rows = e2e::view_rows(r, path);
    if (rows.size() == 1 && rows[0].error.rfind("Install operation is in progress.", 0) == 0)
        return ::testing::AssertionSuccess();
    return every_row_lists(r, path, pkg);
}

// Waits until operation `id` has ended on `node` (its log's last line) and,
// on the primary RP, until its daemon is idle again; its log.
std::string wait_end(const Router &r, int id, const std::string &node = e2e::kRp0)
{
    const std::string end = "Ending operation " + std::to_string(id) + "\n";
    e2e::eventually([&] { return r.op_log(id, node).find(end) != std::string::npos; });
    if (node == e2e::kRp0) {
        EXPECT_TRUE(e2e::wait_idle(r));
    }
    return r.op_log(id, node);
}

// Seeds release `version` of fibd into the plane's repository (unless it is
// there) and prepares it; the operation's id, or 0 with a test failure.
int prepare_release(const Router &r, Client &c, const std::string &version, bool seed = true)
{
    const std::string rpm = e2e::node_package("quilvane-fibd", version);
    const std::string name = seed ? r.seed_package(rpm) : fs::path(rpm).stem().string();
    if (name.empty())
        return 0;
    const int id = r.last_op_id() + 1;
    c.start("install prepare pkg 0 " + name);
    std::string log = wait_end(r, id);
    EXPECT_TRUE(holds(log, "Install operation " + std::to_string(id) + " finished successfully\n")) << log;
    return id;
}

// How often the node's agent started fibd in its log past `from`.
size_t fibd_starts(const Router &r, const std::string &node, size_t from)
{
    std::string log = r.agent_log(node);
    size_t n = 0;
    for (size_t at = log.find("process fibd started", std::min(from, log.size())); at != std::string::npos;
         at = log.find("process fibd started", at + 1))
        ++n;
    return n;
}

// Scenario 1: the main road with a process restart.
TEST(ScenarioE2E, MainRoadWithProcessRestart)
{
    const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
    ASSERT_FALSE(rpm.empty());
    Router r(82, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    std::map<std::string, std::string> old_pid;
    for (const std::string &node : kNodes) {
        ASSERT_TRUE(e2e::eventually([&] { return !agent_status(r, node, "proc fibd").empty(); })) << node;
        old_pid[node] = agent_status(r, node, "proc fibd");
    }
    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install add source /misc/disk1 " + r.onto_disk(rpm) + " synchronous");
    ASSERT_TRUE(holds(c.until_release(), "Install operation 1 finished successfully\n"));
    ASSERT_TRUE(e2e::wait_idle(r));

    c.start("install prepare pkg 0 " + e2e::kFibdNew + " synchronous");
    ASSERT_TRUE(
        holds_in_order(c.until_release(), {"The prepared software is set to be activated with process restart\n",
                                           "Install operation 2 finished successfully\n"}));
    for (const std::string &node : kNodes) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(holds_in_order(r.agent_log(node), {"message 28 of op ", "message 27 of op 2\n",
                                                       "message 2 of op 2\n", "message 25 of op 2\n"}));
        EXPECT_TRUE(e2e::eventually(
            [&] { return fs::exists(r.root(node) + "/install/swagent/prepared/" + e2e::kFibdNew + ".x86_64"); }));
    }
    ASSERT_TRUE(e2e::wait_idle(r));

    c.start("install activate noprompt synchronous");
    std::string text = c.until_release();
    EXPECT_TRUE(lists_or_in_progress(r, "active/0", e2e::kFibdNew));
    for (const std::string &node : kNodes)
        EXPECT_TRUE(holds_in_order(
            text, {"1 processes affected at node " + node + "\n", "  fibd                    (modified)"}));
    EXPECT_TRUE(holds_in_order(text, {"Action 1: install activate action completed successfully\n",
                                      "Install operation 3 finished successfully\n"}));
    for (const std::string &node : kNodes) {
        SCOPED_TRACE(node);
        EXPECT_EQ(r.sim().wait(node, "active-contains=" + e2e::kFibdNew, e2e::kWaitNs), "");
        EXPECT_NE(agent_status(r, node, "active").find(e2e::kFibdNew), std::string::npos);
        EXPECT_EQ(agent_status(r, node, "active").find(e2e::kFibdOld), std::string::npos);
        std::string pid = agent_status(r, node, "proc fibd");
        EXPECT_FALSE(pid.empty());
        EXPECT_NE(pid, old_pid[node]) << "fibd was not restarted";
    }
    ASSERT_TRUE(e2e::wait_idle(r));
    EXPECT_TRUE(every_row_lists(r, "active/0", e2e::kFibdNew));
    EXPECT_TRUE(every_row_lists(r, "committed/0", e2e::kFibdOld));

    // The commit reaches the agents before its client is let go: the
    // committed view right after it lists the new set (or says the operation
    // is still ending), and once the daemon is idle every row does.
    c.start("install commit synchronous");
    EXPECT_TRUE(holds(c.until_release(), "Install operation 4 finished successfully\n"));
    EXPECT_TRUE(lists_or_in_progress(r, "committed/0", e2e::kFibdNew));
    ASSERT_TRUE(e2e::wait_idle(r));
    EXPECT_TRUE(every_row_lists(r, "committed/0", e2e::kFibdNew));
    for (const std::string &node : kNodes)
        EXPECT_NE(agent_status(r, node, "committed").find(e2e::kFibdNew), std::string::npos)
            << node << ": " << agent_status(r, node, "committed");
}

// Scenarios 3, 5 and 6 on one router: a refused begin on the lead aborts at
// once; an agent that asks to be restarted at the end is waited for and the
// activation succeeds; a line card short of disk space aborts the prepare,
// with "force" too (the option is cleared with its warning). The refused begin
// on a line card is ActivateE2E's.
TEST(ScenarioE2E, FaultsOfTheActivationAndThePrepare)
{
    // At the real clock: the agent restart asked for at the end of the change
    // is a real process start, which the daemon's agent-down limit (45 s) must
    // allow for; at x5 a loaded host's restart could outlast its 9 s, and the
    // daemon then gives the restart up instead of waiting for it. Nothing here
    // waits for a limit to pass.
    Router r(84, 1, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    Client c(r);
    ASSERT_TRUE(c.connected());
    const std::string lc0_ip = [&] {
        uint32_t ip = r.sim().launch().find(e2e::kLc0)->ip;
        return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
               std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
    }();

    // The lead's own agent refuses to begin.
    ASSERT_NE(prepare_release(r, c, "1.1"), 0);
    ASSERT_EQ(r.fault(e2e::kRp0, "refuse msg=3 code=0x40101278ca100801 text=\"E:disk error;\""), "");
    int id = r.last_op_id() + 1;
    c.start("install activate noprompt");
    std::string log = wait_end(r, id);
    EXPECT_TRUE(holds_in_order(log, {"Agent on the lead has err'ed during SWC_BEGIN Aborting the operation\n",
                                     "Install operation " + std::to_string(id) + " aborted\n"}));
    ASSERT_EQ(r.clear_faults(e2e::kRp0), "");
    for (const std::string &node : kNodes)
        EXPECT_EQ(agent_status(r, node, "active").find(e2e::kFibdNew), std::string::npos) << node;

    // An agent restart asked for at the end of the change is awaited (the
    // abort above took the prepared software away).
    ASSERT_NE(prepare_release(r, c, "1.1", false), 0);
    ASSERT_EQ(r.fault(e2e::kLc0, "restart agent msg=3"), "");
    id = r.last_op_id() + 1;
    size_t mark = r.log_mark();
    c.start("install activate noprompt");
    log = wait_end(r, id);
    EXPECT_TRUE(holds(log, "Install operation " + std::to_string(id) + " finished successfully\n")) << log;
    EXPECT_EQ(r.wait_log({"Instagt process restart pending on node " + lc0_ip + " \n",
                          "All pending instagt restarts done, proceed. \n"},
                         mark),
              "");
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");

    // A line card short of disk space: the prepare aborts, with "force" too.
    const std::string next = r.seed_package(e2e::node_package("quilvane-fibd", "1.2"));
    ASSERT_FALSE(next.empty());
    // (No free space at all: the test packages need less than 100 KB.)
    ASSERT_EQ(r.fault(e2e::kLc1, "disk free_kb=0 msg=27"), "");
    for (const char *force : {"", " force"}) {
        SCOPED_TRACE(std::string("prepare") + force);
        id = r.last_op_id() + 1;
        c.start("install prepare pkg 0 " + next + force);
        log = wait_end(r, id);
        // (The operation log starts each line with its level, "I".)
        EXPECT_TRUE(holds_in_order(log, {"On Zorv Node " + e2e::kLc1 + ":\nI\t\tNot enough disk space on ",
                                         "Error! Not enough free disk space for installation.",
                                         "Install operation " + std::to_string(id) + " aborted\n"}));
        if (*force != '\0') {
            EXPECT_TRUE(holds(log, "Warning: 'force' option has been disabled. Install will perform package "
                                   "compatibility check\n"));
        }
    }
}

// Scenario 4 and a failover: the daemon that exits after sending SWC_GO (its
// marker in RP0's root) is respawned and resumes at SWC_GO: every agent
// answers it again from its cache, fibd is restarted once per node, and the
// activation succeeds. Then the primary fails over right after SWC_GO: the
// standby's daemon resumes from its mirrored checkpoint and ends it.
TEST(ScenarioE2E, ActivationResumesAfterARestartAndAFailover)
{
    Router r(85, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    {
        Client c(r);
        ASSERT_TRUE(c.connected());
        ASSERT_NE(prepare_release(r, c, "1.1"), 0);
        // A regular file of root's in the node's root: the daemon counts
        // only such a marker.
        swdtest::write_file(r.root(e2e::kRp0) + "/tmp/instmgr_restart_after_msg_swc_go", "");
        std::map<std::string, size_t> marks;
        for (const std::string &node : kNodes)
            marks[node] = r.agent_log(node).size();
        const int id = r.last_op_id() + 1;
        const uint32_t starts = r.sim().status()->proc("daemon", e2e::kRp0)->starts;
        c.start("install activate noprompt");
        ASSERT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(starts + 1), e2e::kWaitNs), "");
        EXPECT_NE(r.sim().status()->proc("daemon", e2e::kRp0)->last_end.find("exit 5"), std::string::npos);
        std::string log = wait_end(r, id);
        EXPECT_TRUE(holds(log, "Install operation " + std::to_string(id) + " finished successfully\n")) << log;
        for (const std::string &node : kNodes) {
            SCOPED_TRACE(node);
            EXPECT_TRUE(holds(r.agent_log(node).substr(marks[node]),
                              "message 12 of op " + std::to_string(id) + " answered again from the cache"));
            EXPECT_EQ(fibd_starts(r, node, marks[node]), 1u);
            EXPECT_NE(agent_status(r, node, "active").find(e2e::kFibdNew), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(r.root(e2e::kRp0) + "/tmp/instmgr_restart_after_msg_swc_go"));
    }

    // The failover right after every agent took SWC_GO.
    int id = 0;
    {
        Client c(r);
        ASSERT_TRUE(c.connected());
        ASSERT_NE(prepare_release(r, c, "1.2"), 0);
        id = r.last_op_id() + 1;
        c.start("install activate noprompt");
        for (const std::string &node : kNodes)
            ASSERT_TRUE(e2e::eventually([&] {
                return r.agent_log(node).find("message 12 of op " + std::to_string(id) + "\n") != std::string::npos;
            })) << node;
        std::string err;
        ASSERT_TRUE(r.sim().call("failover", &err)) << err;
    }
    std::string log = wait_end(r, id, e2e::kRp1);
    EXPECT_TRUE(holds(log, "Install operation " + std::to_string(id) + " finished successfully\n")) << log;
    for (const std::string &node : {e2e::kRp1, e2e::kLc0, e2e::kLc1})
        EXPECT_TRUE(e2e::eventually([&] {
            return agent_status(r, node, "active").find("quilvane-fibd-1.2-r701") != std::string::npos;
        })) << node;
}

} // namespace
