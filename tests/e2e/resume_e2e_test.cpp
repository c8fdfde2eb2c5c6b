// An operation interrupted after START on a whole router: the daemon that
// comes back (the same RP's daemon started again, or the standby's after a
// failover) finds the checkpoint of a point it cannot resume from, aborts the
// operation and ends it, so that the plane's lock is free for the next one.
#include "e2e_router.hpp"

#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace
{
using e2e::holds;
using e2e::holds_in_order;

// One operation through swctl on the primary RP, once the daemon is idle,
// followed to its end.
e2e::Output op(const Router &r, const std::string &words)
{
    EXPECT_TRUE(e2e::wait_idle(r)) << "before " << words;
    return e2e::simctl_swctl(r, words + " synchronous");
}

::testing::AssertionResult finished(const e2e::Output &o)
{
    return holds(o.out, " finished successfully\n");
}

// What a log holds past `mark`.
std::string since(const std::string &log, size_t mark)
{
    return log.size() > mark ? log.substr(mark) : "";
}

// How long a route processor that comes back, with no operation running,
// takes at most to catch up with the primary's install database: the
// primary's master file list follows its agent's return. On the test's clock;
// the router's runs five times as fast (20 s of it, a third of the list's
// period).
constexpr uint64_t kCatchUpNs = 4 * e2e::kSec;

// How often `part` appears in `text`.
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// An activation that a failover cut off is ended by the other route
// processor while the old primary is down; a deactivation and a prepare run
// there too. When the old primary comes back it is not made primary before
// its install database has caught up with the primary's (a failover at once
// is refused); once it has, it takes over with the primary's state: it
// resumes nothing, the package stays deactivated, it keeps the one log of
// the activation, the prepare made while it was down is the one in effect
// (the one the activation used up does not come back) and the next operation
// takes the next id. An RP that comes back with no operation running catches
// up within seconds; one whose agent alone started again is held back the
// same way; and one made primary before it caught up (the only RP left) does
// not resume the checkpoint of its last life.
TEST(ResumeE2E, ReturningRouteProcessorTakesOverWithThePrimarysState)
{
    Router r(67, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string ripd = r.seed_package(e2e::node_package("quilvane-ripd", "1.0"));
    const std::string ldpd = r.seed_package(e2e::node_package("quilvane-ldpd", "1.0"));
    ASSERT_FALSE(ripd.empty() || ldpd.empty());
    const std::string ripd_rpm = "quilvane-ripd-1.0-r701";
    e2e::Output o = op(r, "install prepare pkg 0 " + ripd);
    ASSERT_TRUE(finished(o)) << o.out;

    // The activation, cut off by a failover while the nodes begin it (a line
    // card holds its answer), once the standby holds its checkpoint.
    const int act = r.last_op_id() + 1;
    ASSERT_NO_FATAL_FAILURE(e2e::activation_cut_by_failover(r, act));
    const std::string ended = "Install operation " + std::to_string(act) + " finished successfully\n";
    ASSERT_TRUE(e2e::eventually([&] { return holds(r.op_log(act, e2e::kRp1), ended); })) << r.op_log(act, e2e::kRp1);

    // While RP0 is down: the package is deactivated and another is prepared.
    o = op(r, "install deactivate pkg 0 " + ripd);
    ASSERT_TRUE(finished(o)) << o.out;
    o = op(r, "install prepare pkg 0 " + ldpd);
    ASSERT_TRUE(finished(o)) << o.out;
    const int prep = r.last_op_id(e2e::kRp1);
    ASSERT_EQ(prep, act + 2);

    // RP0 comes back; a failover before the primary's master file list has
    // reached it (the primary holds its broadcast back meanwhile) finds its
    // install database behind.
    const std::string hold_mfl = r.root(e2e::kRp1) + "/tmp/inst_ut_skip_mfl_timer";
    swdtest::write_file(hold_mfl, "");
    std::string err;
    ASSERT_TRUE(r.sim().call("node " + e2e::kRp0 + " up", &err)) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp0, "lead", e2e::kWaitNs), "");
    const size_t mark = r.log_mark(e2e::kRp0);
    std::optional<std::string> early = r.sim().call("failover", &err);
    ASSERT_TRUE(early) << err;
    EXPECT_TRUE(holds(*early, "is not in sync with the primary")) << *early;
    if (early->rfind("ok", 0) != 0) {
        ASSERT_EQ(::unlink(hold_mfl.c_str()), 0);
        ASSERT_EQ(r.sim().wait(e2e::kRp0, "synced", e2e::kWaitNs), "");
        std::optional<std::string> later = r.sim().call("failover", &err);
        ASSERT_TRUE(later) << err;
        ASSERT_EQ(later->rfind("ok", 0), 0u) << *later;
    }
    ASSERT_EQ(r.wait_log({"Inst_mgr go active.", "heckpoint file found"}, mark, e2e::kRp0), "");
    EXPECT_TRUE(holds(since(r.daemon_log(e2e::kRp0), mark), "No checkpoint file found"));

    // The prepare in effect is the one made while RP0 was down, not the one
    // the activation used up; the next operation takes the next id.
    o = e2e::simctl_swctl(r, "show install prepare");
    EXPECT_TRUE(holds(o.out, "quilvane-ldpd")) << o.out;
    EXPECT_FALSE(holds(o.out, "quilvane-ripd")) << o.out;
    o = op(r, "install prepare clean");
    EXPECT_TRUE(finished(o)) << o.out;
    EXPECT_TRUE(holds(o.out, "Install operation " + std::to_string(prep + 1) + " started by")) << o.out;
    for (const std::string &n : {e2e::kRp0, e2e::kLc0, e2e::kLc1})
        EXPECT_NE(r.sim().check(n, "active-contains=" + ripd_rpm), "") << n;
    const std::string log = since(r.daemon_log(e2e::kRp0), mark);
    EXPECT_FALSE(holds(log, "Restart/failover detected")) << log;
    // One log of the activation, the primary's, resumed once.
    const std::string act_log = r.op_log(act, e2e::kRp0);
    EXPECT_EQ(act_log, r.op_log(act, e2e::kRp1));
    EXPECT_EQ(count_of(act_log, ended), 1u) << act_log;
    EXPECT_TRUE(holds_in_order(act_log, {"Restart/failover detected, initiating install operation again.\n", ended}))
        << act_log;

    // RP1 comes back and catches up within seconds: its agent's return
    // brings the primary's master file list at once, not up to a minute
    // later.
    ASSERT_TRUE(r.sim().call("node " + e2e::kRp1 + " up", &err)) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp1, "lead", e2e::kWaitNs), "");
    EXPECT_EQ(r.sim().wait(e2e::kRp1, "synced", kCatchUpNs), "");
    // Its agent alone starts again: the pushes of the meantime did not reach
    // its install database, so it is held back again until it caught up.
    const std::string hold_rp0 = r.root(e2e::kRp0) + "/tmp/inst_ut_skip_mfl_timer";
    swdtest::write_file(hold_rp0, "");
    std::optional<std::string> restarted = r.sim().call("agent " + e2e::kRp1 + " restart", &err);
    ASSERT_TRUE(restarted && restarted->rfind("ok ", 0) == 0) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp1, "agent-pid!=" + restarted->substr(3, restarted->find('\n') - 3), e2e::kWaitNs),
              "");
    early = r.sim().call("failover", &err);
    ASSERT_TRUE(early) << err;
    EXPECT_TRUE(holds(*early, "is not in sync with the primary")) << *early;
    ASSERT_EQ(::unlink(hold_rp0.c_str()), 0);
    EXPECT_EQ(r.sim().wait(e2e::kRp1, "synced", kCatchUpNs), "");

    // A standby that has not caught up made primary all the same (the
    // primary taken down first, it is the only RP left): its daemon does not
    // resume the checkpoint of its last life, of an activation the other RP
    // ended meanwhile.
    o = op(r, "install prepare pkg 0 " + ldpd);
    ASSERT_TRUE(finished(o)) << o.out;
    const int act2 = r.last_op_id() + 1;
    ASSERT_NO_FATAL_FAILURE(e2e::activation_cut_by_failover(r, act2));
    const std::string ended2 = "Install operation " + std::to_string(act2) + " finished successfully\n";
    ASSERT_TRUE(e2e::eventually([&] { return holds(r.op_log(act2, e2e::kRp1), ended2); })) << r.op_log(act2, e2e::kRp1);
    swdtest::write_file(hold_mfl, "");
    ASSERT_TRUE(r.sim().call("node " + e2e::kRp0 + " up", &err)) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp0, "lead", e2e::kWaitNs), "");
    const size_t mark2 = r.log_mark(e2e::kRp0);
    ASSERT_TRUE(r.sim().call("node " + e2e::kRp1 + " down", &err)) << err;
    std::optional<std::string> forced = r.sim().call("failover", &err);
    ASSERT_TRUE(forced && forced->rfind("ok", 0) == 0) << err << forced.value_or("");
    ASSERT_EQ(r.wait_log({"Inst_mgr go active.", "Checkpoint not resumed"}, mark2, e2e::kRp0), "");
    ASSERT_TRUE(e2e::wait_idle(r));
    const std::string log2 = since(r.daemon_log(e2e::kRp0), mark2);
    EXPECT_FALSE(holds(log2, "Restart/failover detected")) << log2;
    EXPECT_FALSE(holds(r.op_log(act2, e2e::kRp0), ended2)) << r.op_log(act2, e2e::kRp0);
}
} // namespace
