// An operation interrupted after START on a whole router: the daemon that
// comes back (the same RP's daemon started again, or the standby's after a
// failover) finds the checkpoint of a point it cannot resume from, aborts the
// operation and ends it, so that the plane's lock is free for the next one.
#include "e2e_router.hpp"

#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>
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

// What the primary's daemon writes when a route processor's agent came back
// and it sends its master file list a second later (not at the next tick of
// its period, a minute later), and when it sends it.
const std::vector<std::string> kListOnReturn = {"RP Sync: an agent came up, sending MFL in ", "RP sync: sending MFL"};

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
// not resume the checkpoint of its last life, and numbers its operations past
// those the other RP ran while it was down (the plane tells the highest).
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

    // RP1 comes back and catches up: its agent's return brings the
    // primary's master file list a second later, not up to a minute later.
    size_t back = r.log_mark(e2e::kRp0);
    ASSERT_TRUE(r.sim().call("node " + e2e::kRp1 + " up", &err)) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp1, "lead", e2e::kWaitNs), "");
    EXPECT_EQ(r.wait_log(kListOnReturn, back, e2e::kRp0), "");
    EXPECT_EQ(r.sim().wait(e2e::kRp1, "synced", e2e::kWaitNs), "");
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
    // The list owed to the returned agent goes on the next second once the
    // hold is gone.
    back = r.log_mark(e2e::kRp0);
    ASSERT_EQ(::unlink(hold_rp0.c_str()), 0);
    EXPECT_EQ(r.wait_log({kListOnReturn[1]}, back, e2e::kRp0), "");
    EXPECT_EQ(r.sim().wait(e2e::kRp1, "synced", e2e::kWaitNs), "");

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
    o = op(r, "install prepare pkg 0 " + ripd);
    ASSERT_TRUE(finished(o)) << o.out;
    const int unseen = r.last_op_id(e2e::kRp1);
    ASSERT_EQ(unseen, act2 + 1);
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
    EXPECT_TRUE(holds(r.op_log(act2, e2e::kRp0), "aborted due to node reload/failover")) << r.op_log(act2, e2e::kRp0);
    // Its next operation does not take the id of the prepare RP1 ran while it
    // was down.
    o = op(r, "install prepare clean");
    EXPECT_TRUE(holds(o.out, "Install operation " + std::to_string(unseen + 1) + " started by")) << o.out;
    EXPECT_EQ(r.op_log(unseen, e2e::kRp0), "");
    // RP1 comes back and takes the log of the operation RP0 ran, under an id
    // of its own.
    back = r.log_mark(e2e::kRp0);
    ASSERT_TRUE(r.sim().call("node " + e2e::kRp1 + " up", &err)) << err;
    ASSERT_EQ(r.wait_log(kListOnReturn, back, e2e::kRp0), "");
    EXPECT_TRUE(e2e::eventually([&] { return r.op_log(unseen + 1, e2e::kRp1) == r.op_log(unseen + 1, e2e::kRp0); }))
        << r.op_log(unseen + 1, e2e::kRp1);
    // RP0 closed the activation as cut off, not knowing RP1 had ended it:
    // RP1 keeps its end and hands it to RP0, and both keep that one history.
    EXPECT_EQ(r.wait_log({"The log of install operation " + std::to_string(act2) + " is taken from "}, back, e2e::kRp0),
              "");
    EXPECT_TRUE(e2e::eventually([&] { return r.op_log(act2, e2e::kRp0) == r.op_log(act2, e2e::kRp1); }))
        << r.op_log(act2, e2e::kRp0) << "\n----\n"
        << r.op_log(act2, e2e::kRp1);
    EXPECT_EQ(count_of(r.op_log(act2, e2e::kRp0), ended2), 1u) << r.op_log(act2, e2e::kRp0);
    EXPECT_FALSE(holds(r.op_log(act2, e2e::kRp0), "aborted due to node reload/failover")) << r.op_log(act2, e2e::kRp0);
}
} // namespace

namespace
{
using e2e::holds;

// The install database's folder on a node.
std::string instdb(const Router &r, const std::string &node)
{
    return r.root(node) + "/var/log/install/instdb/";
}

// Where the last field of an encoded record that starts at or before `limit`
// begins (0 when none does but the first): bytes cut there decode without
// error, the fields after the cut missing, as when a power loss cut the file
// between two fields.
size_t field_start_before(const std::string &bytes, size_t limit)
{
    size_t at = 0, last = 0;
    const auto varint = [&](uint64_t &v) {
        v = 0;
        for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
            const auto b = static_cast<uint8_t>(bytes[at++]);
            v |= uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80u) == 0)
                return true;
        }
        return false;
    };
    while (at < bytes.size() && at <= limit) {
        last = at;
        uint64_t tag = 0, len = 0;
        if (!varint(tag))
            break;
        switch (tag & 7u) {
        case 0:
            varint(len);
            break;
        case 1:
            at += 8;
            break;
        case 2:
            if (varint(len))
                at += len;
            break;
        case 5:
            at += 4;
            break;
        default:
            return last;
        }
    }
    return last;
}

bool plane_lock_held(const Router &r)
{
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    return !dump || (*dump)["state"]["lock"]["held"].as_bool();
}

// A file of the standby's install database that a power loss left empty or
// cut (the receiver renamed it into place before its bytes reached the
// disk), then a failover: the daemon that takes over tells the damaged file
// from an empty one. Each row damages files of the standby and fails over to
// it; the old primary comes back and catches up before the next row, and
// never takes a damaged copy from the primary. The rows run in order on one
// router, each with the state the rows before it left:
//  - the id file empty: the next operation gets a fresh id past the logs;
//  - an add id's record empty: a prepare of that add id is refused, naming
//    it, with a non-zero exit;
//  - the prepare checkpoint empty while a prepare is in effect: the prepare
//    clean removes it and the next prepare works;
//  - the checkpoint cut between two fields (it decodes, without its last
//    fields) while the nodes begin an activation: the operation is closed,
//    its client told the abort (40), the plane's lock freed, no node runs
//    the package.
// A command the daemon cannot give an id says why and exits non-zero. Last,
// a route processor made primary while it still catches up takes up the
// operation in flight by its own checkpoint (see below).
TEST(ResumeE2E, DamagedInstallDatabaseFileOnTheStandbyAtAFailover)
{
    Router r(70, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string ripd = r.seed_package(e2e::node_package("quilvane-ripd", "1.0"));
    const std::string ldpd = r.seed_package(e2e::node_package("quilvane-ldpd", "1.0"));
    const std::string ospfd_rpm = e2e::node_package("quilvane-ospfd", "1.0");
    ASSERT_FALSE(ripd.empty() || ldpd.empty() || ospfd_rpm.empty());
    std::string err;

    // The id cannot be given: the reason on the console, a non-zero exit.
    const std::string no_id = r.root(e2e::kRp0) + "/tmp/inst_ut_read_op_id_failure";
    swdtest::write_file(no_id, "");
    e2e::Output o = op(r, "install prepare pkg 0 " + ripd);
    EXPECT_TRUE(holds(o.out, "no operation id could be given")) << o.out;
    EXPECT_NE(o.status, 0) << o.out;
    ASSERT_EQ(::unlink(no_id.c_str()), 0);
    ASSERT_TRUE(e2e::eventually([&] { return !plane_lock_held(r); }));

    // An add whose id the rows use, and a prepare in effect.
    o = op(r, "install add source /misc/disk1 " + r.onto_disk(ospfd_rpm));
    ASSERT_TRUE(finished(o)) << o.out;
    const int added = r.last_op_id();
    o = op(r, "install prepare pkg 0 " + ripd);
    ASSERT_TRUE(finished(o)) << o.out;

    std::string primary = e2e::kRp0, standby = e2e::kRp1;
    // A failover finds one to three files of the standby damaged (to keep
    // the router's time short); what the new primary does is checked for
    // each.
    struct Damaged {
        std::string file; // below instdb
        off_t keep;       // bytes kept (-1: up to the field that starts at or before half the file)
    };
    struct Row {
        const char *name;
        std::vector<Damaged> files;
        std::function<void()> before, after;
    };
    std::future<e2e::Output> activation;
    int act = 0;
    Row rows[] = {
        {"the id file, an add id's record and the prepare checkpoint emptied",
         {{"operation_id.txt", 0}, {"add_ids/add_id." + std::to_string(added), 0}, {"prepare_chkpt", 0}},
         [] {},
         [&] {
             // The prepare clean removes the damaged prepare checkpoint (and
             // what it prepared), as the operation after the logs' last.
             const int next = r.last_op_id(standby) + 1;
             o = op(r, "install prepare clean");
             EXPECT_TRUE(finished(o)) << o.out;
             EXPECT_TRUE(holds(o.out, "Install operation " + std::to_string(next) + " started by")) << o.out;
             EXPECT_TRUE(holds(r.daemon_log(primary), "The operation id file"));
             EXPECT_FALSE(std::filesystem::exists(instdb(r, primary) + "prepare_chkpt"));
             // The damaged add id is refused, naming it; the next prepare
             // works.
             o = op(r, "install prepare id 0 " + std::to_string(added));
             EXPECT_FALSE(holds(o.out, "finished successfully")) << o.out;
             EXPECT_TRUE(holds(o.out, "Add operation id " + std::to_string(added) + " cannot be used")) << o.out;
             EXPECT_NE(o.status, 0) << o.out;
             o = op(r, "install prepare pkg 0 " + ldpd);
             EXPECT_TRUE(finished(o)) << o.out;
             EXPECT_TRUE(holds(o.out, "Install operation " + std::to_string(next + 1) + " started by")) << o.out;
         }},
        {"the checkpoint cut in the nodes' begin",
         {{"operation_checkpoint", -1}},
         [&] {
             // The nodes begin the activation of the prepared package; a line
             // card holds its answer, and the standby holds the primary's
             // checkpoint of that step.
             act = r.last_op_id(primary) + 1;
             ASSERT_EQ(r.fault(e2e::kLc0, "delay secs=20 msg=3 count=1"), "");
             activation = std::async(std::launch::async,
                                     [&] { return e2e::simctl_swctl(r, "install activate noprompt synchronous"); });
             const std::string chkpt = "operation_checkpoint";
             ASSERT_TRUE(e2e::eventually([&] {
                 const std::string own = swdtest::read_file(instdb(r, primary) + chkpt);
                 return holds(r.op_log(act, primary), "Activating Zorv packages\n") && !own.empty() &&
                        swdtest::read_file(instdb(r, standby) + chkpt) == own;
             })) << r.op_log(act, primary);
         },
         [&] {
             // The activation is closed: its client told the abort, the
             // plane's lock free, no node runs the package.
             ASSERT_EQ(activation.wait_for(std::chrono::nanoseconds(e2e::kWaitNs)), std::future_status::ready);
             const e2e::Output a = activation.get();
             const std::string aborted = "Install operation " + std::to_string(act) + " aborted";
             EXPECT_TRUE(holds(a.out, aborted)) << a.out;
             EXPECT_EQ(a.status, 40) << a.out;
             EXPECT_TRUE(e2e::eventually([&] {
                 const std::string log = r.op_log(act, primary);
                 return holds(log, aborted) && holds(log, "Ending operation " + std::to_string(act) + "\n");
             })) << r.op_log(act, primary);
             EXPECT_TRUE(e2e::eventually([&] { return !plane_lock_held(r); }));
             ASSERT_TRUE(e2e::wait_idle(r));
             for (const std::string &n : {primary, e2e::kLc0, e2e::kLc1})
                 EXPECT_NE(r.sim().check(n, "active-contains=quilvane-ldpd-1.0-r701"), "") << n;
             o = op(r, "install prepare pkg 0 " + ripd);
             EXPECT_TRUE(finished(o)) << o.out;
             EXPECT_TRUE(holds(e2e::simctl_swctl(r, "show install prepare").out, "quilvane-ripd"));
         }},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(row.before());
        for (const Damaged &d : row.files) {
            const std::string path = instdb(r, standby) + d.file;
            struct stat st {
            };
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            const off_t keep = d.keep < 0 ? static_cast<off_t>(field_start_before(swdtest::read_file(path),
                                                                                  static_cast<size_t>(st.st_size / 2)))
                                          : d.keep;
            if (d.keep < 0) {
                ASSERT_GT(keep, 0) << path;
            }
            ASSERT_EQ(::truncate(path.c_str(), keep), 0) << path;
        }
        const size_t mark = r.log_mark(standby);
        ASSERT_TRUE(r.sim().call("failover", &err)) << err;
        std::swap(primary, standby);
        r.use_rp(primary);
        ASSERT_EQ(r.wait_log({"Inst_mgr go active."}, mark, primary), "");
        ASSERT_NO_FATAL_FAILURE(row.after());
        // The old primary comes back and catches up: the damaged file is
        // the new primary's no more, and it holds no damaged copy either.
        ASSERT_TRUE(r.sim().call("node " + standby + " up", &err)) << err;
        ASSERT_EQ(r.sim().wait(standby, "synced", e2e::kWaitNs), "");
        for (const std::string &name : {std::string("operation_id.txt"), std::string("operation_checkpoint"),
                                        std::string("prepare_chkpt"), "add_ids/add_id." + std::to_string(added)}) {
            const std::string at_primary = instdb(r, primary) + name, at_standby = instdb(r, standby) + name;
            if (std::filesystem::exists(at_standby)) {
                EXPECT_GT(std::filesystem::file_size(at_standby), 0u) << standby << " " << name;
            }
            if (std::filesystem::exists(at_primary) && std::filesystem::file_size(at_primary) != 0) {
                EXPECT_EQ(swdtest::read_file(at_standby), swdtest::read_file(at_primary)) << name;
            }
        }
        if (act != 0) {
            EXPECT_EQ(r.op_log(act, standby), r.op_log(act, primary));
        }
    }

    // A route processor made primary while it still catches up: the
    // activation of the prepared package starts while it is down (its id
    // file stays behind), it comes back while the nodes begin the change (the
    // primary holds its file list back) and receives the checkpoint and the
    // log of the next step; the primary goes down with the nodes' change
    // held. The checkpoint is judged by its own operation: the activation is
    // taken up and ended, the next operation takes the next id, and once the
    // old primary is back both hold one history of the activation.
    SCOPED_TRACE("made primary while it catches up");
    ASSERT_TRUE(r.sim().call("node " + standby + " down", &err)) << err;
    ASSERT_EQ(r.sim().wait(standby, "down", e2e::kWaitNs), "");
    act = r.last_op_id(primary) + 1;
    ASSERT_EQ(r.fault(e2e::kLc0, "delay secs=60 msg=3 count=1"), "");
    ASSERT_EQ(r.fault(e2e::kLc1, "delay secs=40 msg=12 count=1"), "");
    activation =
        std::async(std::launch::async, [&] { return e2e::simctl_swctl(r, "install activate noprompt synchronous"); });
    ASSERT_TRUE(e2e::eventually([&] { return holds(r.op_log(act, primary), "Activating Zorv packages\n"); }))
        << r.op_log(act, primary);
    const std::string hold_mfl = r.root(primary) + "/tmp/inst_ut_skip_mfl_timer";
    swdtest::write_file(hold_mfl, "");
    const std::string behind = swdtest::read_file(instdb(r, standby) + "operation_id.txt");
    ASSERT_TRUE(r.sim().call("node " + standby + " up", &err)) << err;
    ASSERT_EQ(r.sim().wait(standby, "lead", e2e::kWaitNs), "");
    std::optional<std::string> early = r.sim().call("failover", &err);
    ASSERT_TRUE(early) << err;
    EXPECT_TRUE(holds(*early, "is not in sync with the primary")) << *early;
    ASSERT_TRUE(e2e::eventually([&] {
        const std::string own = swdtest::read_file(instdb(r, primary) + "operation_checkpoint");
        return !own.empty() && swdtest::read_file(instdb(r, standby) + "operation_checkpoint") == own &&
               holds(r.op_log(act, standby), "Activating Zorv packages\n");
    })) << r.op_log(act, primary);
    EXPECT_EQ(swdtest::read_file(instdb(r, standby) + "operation_id.txt"), behind);
    ASSERT_TRUE(r.sim().call("node " + primary + " down", &err)) << err;
    std::optional<std::string> forced = r.sim().call("failover", &err);
    ASSERT_TRUE(forced && forced->rfind("ok", 0) == 0) << err << forced.value_or("");
    std::swap(primary, standby);
    r.use_rp(primary);
    ASSERT_EQ(::unlink(hold_mfl.c_str()), 0);
    ASSERT_EQ(activation.wait_for(std::chrono::nanoseconds(e2e::kWaitNs)), std::future_status::ready);
    const e2e::Output a = activation.get();
    // Its client is told its end: the activation goes on past the point of
    // no return, and the route processor that was down when it started (not
    // prepared for it) is named for the reload that brings it in line.
    const std::string done = "Install operation " + std::to_string(act) + " finished successfully\n";
    const bool finished_here = holds(a.out, done);
    EXPECT_TRUE(finished_here || holds(a.out, "Install operation " + std::to_string(act) + " aborted")) << a.out;
    EXPECT_EQ(a.status, finished_here ? 0 : 40) << a.out;
    ASSERT_TRUE(e2e::eventually([&] {
        return holds(r.op_log(act, primary), "Ending operation " + std::to_string(act));
    })) << r.op_log(act, primary);
    for (const std::string &n : {e2e::kLc0, e2e::kLc1})
        EXPECT_EQ(r.sim().check(n, "active-contains=quilvane-ripd-1.0-r701"), "") << n;
    EXPECT_TRUE(r.sim().check(primary, "active-contains=quilvane-ripd-1.0-r701").empty() ||
                holds(a.out, "quilvane-ripd-1.0-r701 not active on " + primary))
        << a.out;
    o = op(r, "install prepare clean");
    EXPECT_TRUE(holds(o.out, "Install operation " + std::to_string(act + 1) + " started by")) << o.out;
    ASSERT_TRUE(r.sim().call("node " + standby + " up", &err)) << err;
    ASSERT_EQ(r.sim().wait(standby, "synced", e2e::kWaitNs), "");
    for (int id : {act, act + 1})
        EXPECT_EQ(r.op_log(id, standby), r.op_log(id, primary)) << id;
    EXPECT_EQ(swdtest::read_file(instdb(r, standby) + "operation_id.txt"), std::to_string(act + 1));
}
} // namespace
