// The client of an operation is shown that operation's end whatever happens to
// the daemon meanwhile: a daemon killed during a prepare comes back, aborts it
// and shows the waiting swctl the abort; one killed as the plane grants an
// operation its lock, before the operation's id, comes back and frees the
// lock the dead daemon was granted; a failover before the operation's
// first checkpoint leaves the new primary an operation id without a log, which
// it ends (its log, its client's lines, the plane's lock); `swctl respawn` by
// hand follows a running background activation to its end. Once an end has
// announced the system's reboot, no operation starts before it happens, and a
// client that comes back to that end after its daemon was killed is told the
// reboot too.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace
{

using e2e::holds;
using e2e::Output;
using e2e::Router;

constexpr int kAborted = 40, kRefused = 39;

// swctl with these words through simctl, on a thread of its own.
std::future<Output> swctl_async(const Router &r, const std::string &words)
{
    return std::async(std::launch::async, [&r, words] { return e2e::simctl_swctl(r, words); });
}

// The output once swctl ended (a test failure when it does not in time).
Output finished(std::future<Output> &f)
{
    if (f.wait_for(std::chrono::nanoseconds(e2e::kWaitNs)) != std::future_status::ready) {
        ADD_FAILURE() << "swctl did not end";
        return {};
    }
    return f.get();
}

bool lock_held(const Router &r)
{
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    return !dump || (*dump)["state"]["lock"]["held"].as_bool();
}

TEST(ClientEndE2E, KilledDaemonRespawnByHandAndAnnouncedReboot)
{
    Router r(66, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());

    // (1) The daemon killed once the prepare checkpointed: the one that comes
    // back aborts it, and the swctl that waited is shown the abort and exits
    // with the abort's status.
    const std::string pkg = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(pkg.empty());
    const uint32_t starts = r.sim().status()->proc("daemon", e2e::kRp0)->starts;
    size_t mark = r.log_mark();
    std::future<Output> waiting = swctl_async(r, "install prepare pkg 0 " + pkg + " synchronous");
    ASSERT_EQ(r.wait_log({"FSM: entering state START", "Operation checkpointed"}, mark), "");
    std::string err;
    ASSERT_TRUE(r.sim().call("daemon " + e2e::kRp0 + " kill -9", &err)) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(starts + 1), e2e::kWaitNs), "");
    Output o = finished(waiting);
    EXPECT_TRUE(holds(o.out, "Install operation 1 aborted\n")) << o.out;
    EXPECT_EQ(o.status, kAborted) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));

    // (1b) The daemon killed once it asked the plane for the lock, the
    // plane's answer held back: the plane granted the lock to the dead
    // daemon and the operation took no id. The daemon that comes back has
    // no operation to resume or close; it releases this SDR's lock all the
    // same, and the swctl that waited is told no operation runs.
    ASSERT_TRUE(r.hold_lock_answer(1, 8000));
    const uint32_t restarted = r.sim().status()->proc("daemon", e2e::kRp0)->starts;
    mark = r.log_mark();
    waiting = swctl_async(r, "install prepare pkg 0 " + pkg + " synchronous");
    ASSERT_EQ(r.wait_log({"Sent request to lock tolvaran state machine"}, mark), "");
    ASSERT_TRUE(lock_held(r));
    ASSERT_TRUE(r.sim().call("daemon " + e2e::kRp0 + " kill -9", &err)) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(restarted + 1), e2e::kWaitNs), "");
    o = finished(waiting);
    EXPECT_EQ(o.status, kRefused) << o.out;
    EXPECT_TRUE(e2e::eventually([&] { return !lock_held(r); })) << "the lock is left to the dead daemon";
    std::optional<simcommon::Json> cleared = r.plane({{"cmd", "clear"}});
    ASSERT_TRUE(cleared && (*cleared)["ok"].as_bool());
    ASSERT_TRUE(e2e::wait_idle(r));
    EXPECT_EQ(r.last_op_id(), 1);

    // (2) A background activation held at the point of no return by a line
    // card: `swctl respawn` given by hand takes its console and is shown its
    // end; the background copy it replaces is let go.
    o = e2e::simctl_swctl(r, "install prepare pkg 0 " + pkg + " synchronous");
    ASSERT_TRUE(holds(o.out, "Install operation 2 finished successfully\n")) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));
    ASSERT_EQ(r.fault(e2e::kLc1, "delay secs=100 msg=12"), "");
    mark = r.log_mark();
    std::future<Output> background = swctl_async(r, "install activate noprompt");
    ASSERT_EQ(
        r.wait_log({"instmgr_fsm_ready_go_background: to release instcmd", "Received reconnect request from swctl"},
                   mark),
        "");
    ASSERT_EQ(r.wait_log({"Received INSTMSG_MSG_SWC_GO from "}, mark), "");
    Output by_hand = e2e::simctl_swctl(r, "respawn");
    EXPECT_TRUE(holds(by_hand.out, "Install operation 3 finished successfully\n")) << by_hand.out;
    EXPECT_EQ(by_hand.status, 0) << by_hand.out;
    finished(background);
    ASSERT_EQ(r.clear_faults(e2e::kLc1), "");
    ASSERT_TRUE(e2e::wait_idle(r));
    o = e2e::simctl_swctl(r, "install commit synchronous");
    ASSERT_TRUE(holds(o.out, "Install operation 4 finished successfully\n")) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));

    // (3) An activation that ends by announcing the reboot of the system; the
    // nodes hold the reboot back (they ignore it). A command given meanwhile
    // is refused and starts nothing.
    const std::string boot = r.seed_package(e2e::node_package("quilvane-rebootd", "1.0", "reboot"));
    ASSERT_FALSE(boot.empty());
    o = e2e::simctl_swctl(r, "install prepare pkg 0 " + boot + " synchronous");
    ASSERT_TRUE(holds(o.out, "Install operation 5 finished successfully\n")) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));
    for (const std::string &n : e2e::kNodes)
        ASSERT_EQ(r.fault(n, "silent msg=1"), "") << n;
    mark = r.log_mark();
    o = e2e::simctl_swctl(r, "install activate noprompt synchronous");
    ASSERT_TRUE(holds(o.out, "Install operation 6 finished successfully\n")) << o.out;
    ASSERT_EQ(r.wait_log({"The system will be rebooted to complete install operation 6\n"}, mark), "");
    o = e2e::simctl_swctl(r, "install prepare clean");
    EXPECT_EQ(o.out, "a system reload is in progress\n");
    EXPECT_EQ(o.status, kRefused);
    EXPECT_EQ(r.last_op_id(), 6);
}

// An activation that asks for a reboot, its daemon killed once the final
// lines are in the log and before the end released the client (the plane's
// answer to the lock's release held back): the daemon that comes back tells
// the returning swctl the end its log holds, the reboot the end announced
// included, sends that reboot and starts no operation before it comes.
TEST(ClientEndE2E, ClientBackAfterTheFinalLinesIsToldTheRebootTheyAnnounce)
{
    Router r(69, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string boot = r.seed_package(e2e::node_package("quilvane-rebootd", "1.0", "reboot"));
    ASSERT_FALSE(boot.empty());
    Output o = e2e::simctl_swctl(r, "install prepare pkg 0 " + boot + " synchronous");
    ASSERT_TRUE(holds(o.out, "Install operation 1 finished successfully\n")) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));
    ASSERT_TRUE(r.hold_lock_answer(0, 30000));
    // The nodes hold the reboot back (they ignore it), so that it cannot come
    // before the command below.
    for (const std::string &n : e2e::kNodes)
        ASSERT_EQ(r.fault(n, "silent msg=1"), "") << n;
    const uint32_t starts = r.sim().status()->proc("daemon", e2e::kRp0)->starts;
    const size_t mark = r.log_mark();
    std::future<Output> waiting = swctl_async(r, "install activate noprompt synchronous");
    ASSERT_EQ(r.wait_log({"Sent request to unlock tolvaran state machine"}, mark), "");
    std::string err;
    ASSERT_TRUE(r.sim().call("daemon " + e2e::kRp0 + " kill -9", &err)) << err;
    ASSERT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(starts + 1), e2e::kWaitNs), "");
    o = finished(waiting);
    EXPECT_TRUE(e2e::holds_in_order(o.out, {"The system will be rebooted to complete install operation 2\n",
                                            "Install operation 2 finished successfully\n", "Ending operation 2\n"}))
        << o.out;
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(r.wait_log({"Install operation 2 announced a reload of the nodes"}, mark), "");
    // The reboot it sent is under way: a command given meanwhile starts
    // nothing that the reboot would cut.
    o = e2e::simctl_swctl(r, "install prepare clean");
    EXPECT_EQ(o.out, "a system reload is in progress\n");
    EXPECT_EQ(o.status, kRefused);
    std::optional<simcommon::Json> cleared = r.plane({{"cmd", "clear"}});
    ASSERT_TRUE(cleared && (*cleared)["ok"].as_bool());
}

// A failover before the operation's first checkpoint, as a prepare waits for
// a line card's disk space answer: the new primary has the operation's id and
// no checkpoint of it. It ends the operation (a log that says so), frees the
// plane's lock, and the swctl that waited is shown the end; the next
// operation runs on the new primary. The failover comes once the disk space
// answers are in, or the moment the operation shows its start: the standby
// holds the operation's id by then, and in the first case also the log of the
// operation's start (pushed once it started), which the log shown on the new
// primary keeps before the end.
TEST(ClientEndE2E, FailoverBeforeTheFirstCheckpoint)
{
    struct Case {
        const char *name;
        std::vector<std::string> seen; // the primary's log lines the failover follows
        bool start_logged;             // the standby holds the log's first lines
    };
    const Case cases[] = {
        {"while the disk space answer is awaited",
         {"Starting operation 1", "Received disk space precheck response"},
         true},
        {"as the operation starts", {"Starting operation 1"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Router r(68);
        ASSERT_NO_FATAL_FAILURE(r.up());
        const std::string pkg = r.seed_package(r.build_package("zorv-cutoff-pkg"));
        ASSERT_FALSE(pkg.empty());
        ASSERT_EQ(r.fault(e2e::kLc0, "silent msg=27"), "");
        size_t mark = r.log_mark();
        std::future<Output> waiting = swctl_async(r, "install prepare pkg 0 " + pkg + " synchronous");
        ASSERT_EQ(r.wait_log(c.seen, mark), "");
        EXPECT_EQ(swdtest::read_file(r.root(e2e::kRp1) + "/var/log/install/instdb/operation_id.txt"), "1");
        const std::vector<std::string> start = {"Install operation 1 started by", "Package list:\n", pkg};
        // Within the disk space check's own limit (600 s of the router's
        // clock, two minutes of the test's), which would end the operation.
        if (c.start_logged) {
            EXPECT_TRUE(
                e2e::eventually([&] { return e2e::holds_in_order(r.op_log(1, e2e::kRp1), start); }, 60 * e2e::kSec))
                << r.op_log(1);
        }
        ASSERT_TRUE(lock_held(r));
        std::string err;
        ASSERT_TRUE(r.sim().call("failover", &err)) << err;
        Output o = finished(waiting);
        EXPECT_TRUE(holds(o.out, "Install operation 1 aborted due to node reload/failover\n")) << o.out;
        EXPECT_EQ(o.status, kAborted) << o.out;
        EXPECT_TRUE(e2e::eventually([&] {
            return r.op_log(1, e2e::kRp1).find("Ending operation 1\n") != std::string::npos;
        })) << r.op_log(1, e2e::kRp1);
        if (c.start_logged) {
            std::vector<std::string> whole = start;
            whole.insert(whole.end(),
                         {"Install operation 1 aborted due to node reload/failover\n", "Ending operation 1\n"});
            const Output shown = e2e::simctl_swctl(r, "show install log 1");
            EXPECT_TRUE(e2e::holds_in_order(shown.out, whole)) << shown.out;
        }
        EXPECT_TRUE(e2e::eventually([&] { return !lock_held(r); }));

        // The next operation takes the next id and reaches its end.
        ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
        ASSERT_TRUE(e2e::wait_idle(r));
        o = e2e::simctl_swctl(r, "install prepare pkg 0 " + pkg + " synchronous");
        EXPECT_TRUE(holds(o.out, "Install operation 2 started by")) << o.out;
        EXPECT_TRUE(o.out.find("Install operation 2 finished successfully\n") != std::string::npos ||
                    o.out.find("Install operation 2 aborted\n") != std::string::npos)
            << o.out;
    }
}

// The copy that a client released to the background leaves on the terminal
// comes back, with its release's token, to whichever daemon holds its
// operation after its own went, and is shown the operation's end: the
// abort of a prepare whose daemon was killed, and the success of an
// activation whose daemon was killed and whose primary then failed over (the
// copy comes back twice). A synchronous client that comes back only after
// the daemon that ended its operation went too is told that end.
TEST(ClientEndE2E, BackgroundCopyIsToldTheEndByTheDaemonsThatTakeItsOperationOver)
{
    Router r(63, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string pkg = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(pkg.empty());
    const std::string chkpt = "/var/log/install/instdb/operation_checkpoint";
    std::string err;
    auto daemon_starts = [&r] { return r.sim().status()->proc("daemon", e2e::kRp0)->starts; };
    auto kill_primary_daemon = [&](uint32_t starts) {
        ASSERT_TRUE(r.sim().call("daemon " + e2e::kRp0 + " kill -9", &err)) << err;
        ASSERT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(starts + 1), e2e::kWaitNs), "");
    };

    // (1) A prepare in the background, its daemon killed as a line card
    // holds its answer to the cache clean: the daemon that comes back aborts
    // it, and the copy is shown the abort.
    ASSERT_EQ(r.fault(e2e::kLc0, "delay msg=2 secs=30 count=1"), "");
    size_t mark = r.log_mark();
    std::future<Output> background = swctl_async(r, "install prepare pkg 0 " + pkg);
    ASSERT_EQ(
        r.wait_log({"instmgr_fsm_ready_go_background: to release instcmd", "Received reconnect request from swctl"},
                   mark),
        "");
    ASSERT_EQ(r.wait_log({"Sending INSTMSG_MSG_PREP_CLEAN_CACHE msg"}, mark), "");
    ASSERT_NO_FATAL_FAILURE(kill_primary_daemon(daemon_starts()));
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
    Output o = finished(background);
    EXPECT_TRUE(holds(o.out, "Install operation will continue in the background\n")) << o.out;
    EXPECT_TRUE(holds(o.out, "Install operation 1 aborted\n")) << o.out;
    EXPECT_EQ(o.out.find("no install operation in progress"), std::string::npos) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));

    // (2) An activation in the background, held as a line card begins the
    // change: its daemon is killed, the copy comes back to the one that
    // resumes it; then the primary fails over, and the copy comes back to the
    // new primary, which ends the activation and shows the copy its success.
    o = e2e::simctl_swctl(r, "install prepare pkg 0 " + pkg + " synchronous");
    ASSERT_TRUE(holds(o.out, "Install operation 2 finished successfully\n")) << o.out;
    ASSERT_TRUE(e2e::wait_idle(r));
    // The line card's agent answers nothing for 15 s (75 s of the router's
    // clock), the resumed begins included: the activation cannot end before
    // the failover.
    ASSERT_EQ(r.fault(e2e::kLc0, "delay secs=75 msg=3 count=1"), "");
    mark = r.log_mark();
    background = swctl_async(r, "install activate noprompt");
    ASSERT_EQ(
        r.wait_log({"instmgr_fsm_ready_go_background: to release instcmd", "Received reconnect request from swctl"},
                   mark),
        "");
    ASSERT_TRUE(e2e::eventually([&] { return holds(r.op_log(3), "Activating Zorv packages\n"); })) << r.op_log(3);
    mark = r.log_mark();
    ASSERT_NO_FATAL_FAILURE(kill_primary_daemon(daemon_starts()));
    ASSERT_EQ(r.wait_log({"Received reconnect request from swctl"}, mark), "");
    ASSERT_TRUE(e2e::eventually([&] {
        const std::string own = swdtest::read_file(r.root(e2e::kRp0) + chkpt);
        return !own.empty() && swdtest::read_file(r.root(e2e::kRp1) + chkpt) == own;
    }));
    ASSERT_TRUE(r.sim().call("failover", &err)) << err;
    r.use_rp(e2e::kRp1);
    o = finished(background);
    EXPECT_TRUE(holds(o.out, "Install operation 3 finished successfully\n")) << o.out;
    EXPECT_EQ(o.out.find("no install operation in progress"), std::string::npos) << o.out;
    EXPECT_TRUE(e2e::eventually([&] { return holds(r.op_log(3, e2e::kRp1), "Ending operation 3\n"); }))
        << r.op_log(3, e2e::kRp1);
    // The new primary resumed the activation and took the copy back.
    EXPECT_EQ(r.wait_log({"Restart/failover detected, initiating install operation again.",
                          "Received reconnect request from swctl", "Transfering "},
                         0, e2e::kRp1),
              "");
    EXPECT_EQ(r.daemon_log(e2e::kRp1).find("Reconnect request of a client without an install operation refused"),
              std::string::npos);
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
    ASSERT_TRUE(e2e::wait_idle(r));

    // (3) A synchronous prepare whose client comes back only after two
    // failovers (swctl stopped meanwhile): the first new primary ends the
    // prepare, cut off as it starts, and goes in the second failover; the
    // daemon that is primary then, which neither ran nor ended it, tells
    // the client the end its log holds.
    auto rp_back = [&](const std::string &rp) {
        ASSERT_TRUE(r.sim().call("node " + rp + " up", &err)) << err;
        for (const char *cond : {"up", "lead", "synced"})
            ASSERT_EQ(r.sim().wait(rp, cond, e2e::kWaitNs), "") << cond;
    };
    ASSERT_NO_FATAL_FAILURE(rp_back(e2e::kRp0));
    const std::string next = r.seed_package(e2e::node_package("quilvane-fibd", "1.2"));
    ASSERT_FALSE(next.empty());
    ASSERT_EQ(r.fault(e2e::kLc0, "silent msg=27"), "");
    mark = r.log_mark(e2e::kRp1);
    e2e::RunningSwctl sync = e2e::start_simctl_swctl(r, "install prepare pkg 0 " + next + " synchronous");
    ASSERT_GT(sync.pid, 0);
    ASSERT_EQ(r.wait_log({"Starting operation 4"}, mark, e2e::kRp1), "");
    const std::string client_file = "/var/log/install/instdb/operation_client";
    ASSERT_TRUE(
        e2e::eventually([&] { return swdtest::read_file(r.root(e2e::kRp0) + client_file).rfind("4 ", 0) == 0; }));
    ASSERT_EQ(kill(sync.pid, SIGSTOP), 0);
    ASSERT_TRUE(r.sim().call("failover", &err)) << err;
    EXPECT_TRUE(e2e::eventually([&] { return holds(r.op_log(4, e2e::kRp0), "Ending operation 4\n"); }))
        << r.op_log(4, e2e::kRp0);
    ASSERT_NO_FATAL_FAILURE(rp_back(e2e::kRp1));
    mark = r.log_mark(e2e::kRp1);
    ASSERT_TRUE(r.sim().call("failover", &err)) << err;
    ASSERT_EQ(r.wait_log({"Inst_mgr go active."}, mark, e2e::kRp1), "");
    ASSERT_EQ(kill(sync.pid, SIGCONT), 0);
    o = finished(sync.output);
    EXPECT_TRUE(holds(o.out, "Install operation 4 aborted due to node reload/failover\n")) << o.out;
    EXPECT_TRUE(holds(o.out, "Ending operation 4\n")) << o.out;
    EXPECT_EQ(o.status, kAborted) << o.out;
    EXPECT_EQ(
        r.wait_log({"Reconnect request of operation 4's client: telling it the end its log holds"}, mark, e2e::kRp1),
        "");
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
    EXPECT_TRUE(e2e::wait_idle(r));
}

} // namespace
