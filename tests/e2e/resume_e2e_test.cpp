// An operation interrupted after START on a whole router: the daemon that
// comes back (the same RP's daemon started again, or the standby's after a
// failover) finds the checkpoint of a point it cannot resume from, aborts the
// operation and ends it, so that the plane's lock is free for the next one.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
using e2e::Client;
using e2e::Router;

std::string op_log(const Router &r, const std::string &node, int id)
{
    std::string path = r.root(node) + "/var/log/install/instdb/log/install_operation_" + std::to_string(id) + ".log";
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

TEST(ResumeE2E, OperationStoppedAfterStartIsAbortedByTheDaemonThatComesBack)
{
    struct Case {
        const char *name;
        bool failover;    // else the primary's daemon exits after START
        std::string node; // where the daemon that comes back runs
    } cases[] = {
        {"restart", false, e2e::kRp0},
        {"failover", true, e2e::kRp1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Router r(63);
        ASSERT_NO_FATAL_FAILURE(r.up());
        std::string pkg = r.seed_package(r.build_package("zorv-resume-pkg"));
        ASSERT_FALSE(pkg.empty());
        if (!c.failover)
            swdtest::write_file(r.root(e2e::kRp0) + "/tmp/instmgr_restart_after_op_start", "");
        size_t mark = r.log_mark(c.node), start_mark = r.log_mark(e2e::kRp0);
        {
            Client client(r);
            ASSERT_TRUE(client.connected());
            client.start("install prepare pkg 0 " + pkg);
            ASSERT_EQ(r.wait_log({"FSM: entering state START", "Operation checkpointed"}, start_mark), "");
            if (c.failover) {
                std::string error;
                ASSERT_TRUE(r.sim().call("failover", &error)) << error;
            }
        }
        ASSERT_EQ(r.wait_log({"Checkpoint file found, trying to recover from previous op",
                              "Can not resume install operation, aborting.", "Ending operation 1"},
                             mark, c.node),
                  "");
        EXPECT_TRUE(e2e::eventually([&] {
            std::string text = op_log(r, c.node, 1);
            return text.find("Install operation 1 aborted\n") != std::string::npos &&
                   text.find("Ending operation 1\n") != std::string::npos;
        })) << op_log(r, c.node, 1);
        if (c.failover)
            continue;
        // The lock is free: the next operation gets the next id and passes
        // the lock on its way to START.
        size_t next = r.log_mark(c.node);
        Client client(r);
        ASSERT_TRUE(client.connected());
        client.start("install prepare pkg 0 " + pkg);
        EXPECT_EQ(r.wait_log({"FSM: entering state START"}, next, c.node), "");
        EXPECT_NE(op_log(r, c.node, 2).find("Install operation 2 started by"), std::string::npos);
    }
}
} // namespace

namespace
{
// The nodes' disk-space precheck when a line card's agent does not answer:
// an agent that crashes before its answer is asked again when it is back; a
// node whose agent stays down counts as answered with an error after the
// agent-down time, and the kick-start lets the operation go on.
TEST(ResumeE2E, DiskPrecheckGoesOnWhenAnAgentIsLost)
{
    struct Case {
        const char *name;
        std::string fault;
        bool node_down; // the node is taken down once the other three answered
        // The router's clock scale. The crashed agent's restart takes real
        // time, which the daemon's agent-down limit (45 s) must allow for: at
        // x5 a loaded host's restart could outlast its 9 s.
        uint32_t scale;
        std::vector<std::string> logged;
    } cases[] = {
        {"agent crashes before its answer",
         "crash msg=27 point=before count=1",
         false,
         1,
         {"went DOWN.", "went UP.", "Resending INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV to node ",
          "FSM: entering state START", "Operation checkpointed"}},
        {"agent silent, then its node down",
         "silent msg=27",
         true,
         5,
         {"Timeout wait for node up event from ", ",treat as node down",
          "instmgr_kick_start_fsm simulate last received reply from all nodes", "FSM: entering state START",
          "Operation checkpointed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Router r(65, c.scale);
        ASSERT_NO_FATAL_FAILURE(r.up());
        std::string pkg = r.seed_package(r.build_package("zorv-resume-pkg"));
        ASSERT_FALSE(pkg.empty());
        ASSERT_EQ(r.fault(e2e::kLc0, c.fault), "");
        size_t mark = r.log_mark();
        Client client(r);
        ASSERT_TRUE(client.connected());
        client.start("install prepare pkg 0 " + pkg);
        if (c.node_down) {
            ASSERT_EQ(r.wait_log({"Received disk space precheck response", "Received disk space precheck response",
                                  "Received disk space precheck response"},
                                 mark),
                      "");
            std::string error;
            ASSERT_TRUE(r.sim().call("node " + e2e::kLc0 + " down", &error)) << error;
        }
        EXPECT_EQ(r.wait_log(c.logged, mark), "");
        if (c.node_down) {
            EXPECT_NE(op_log(r, e2e::kRp0, 1).find(e2e::kLc0 + " went down during prepare\n"), std::string::npos)
                << op_log(r, e2e::kRp0, 1);
        }
    }
}
} // namespace
