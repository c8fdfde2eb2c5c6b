// install activate on a whole router of real processes, in the new packaging
// format: a locally prepared package of process-restart type is activated on
// every node (software change begun, gone and ended by each node's agent)
// and the prepare checkpoint is consumed; a node's agent that refuses to
// begin the next change makes the daemon abort and every node roll back; a
// package that asks for a reboot ends with every node reloaded into the new
// set (the reboot sent by the respawned daemon when the one that announced
// it is killed before sending it, and sent again to the primary when its
// agent dies taking it in; the primary reloaded too when its agent is
// killed in the reload's grace time), the console told so before the
// success line; a package that asks for a manual reload runs once the
// operator has reloaded the nodes, and the reminder ends with that reload.
#include "e2e_router.hpp"
#include "rpm_fixture.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace
{

using e2e::Client;
using e2e::holds_in_order;
using e2e::Router;

using e2e::kNodes;

std::string op_log(const Router &r, int op)
{
    return swdtest::read_file(r.root(e2e::kRp0) + "/var/log/install/instdb/log/install_operation_" +
                              std::to_string(op) + ".log");
}

// Waits until operation `op` has ended (its log's last line) and the daemon
// is idle again; its log.
std::string wait_op_end(const Router &r, int op)
{
    const std::string end = "Ending operation " + std::to_string(op) + "\n";
    e2e::eventually([&] { return op_log(r, op).find(end) != std::string::npos; });
    EXPECT_TRUE(e2e::wait_idle(r));
    return op_log(r, op);
}

// The boots of `node` that an install operation's reload made, as its agent
// logs them.
size_t install_reloads(const Router &r, const std::string &node)
{
    const std::string log = r.agent_log(node);
    const std::string booted = "node reloaded (install), booting ";
    size_t boots = 0;
    for (size_t at = log.find(booted); at != std::string::npos; at = log.find(booted, at + 1))
        ++boots;
    return boots;
}

// The nodes named after `line` in the daemon log past `from`.
std::set<std::string> senders(const Router &r, const std::string &line, size_t from)
{
    const std::string w = r.log_since(from);
    std::set<std::string> out;
    for (size_t at = w.find(line); at != std::string::npos; at = w.find(line, at + 1))
        out.insert(w.substr(at + line.size(), w.find('\n', at) - at - line.size()));
    return out;
}

std::string ldpath(const Router &r, const std::string &node)
{
    return swdtest::read_file(r.root(node) + "/install/instdb/local/zorv_ldpath.txt");
}

// The node's rpm database: its packages, sorted.
std::string rpms(const Router &r, const std::string &node)
{
    std::string out;
    swdfixture::run_argv({"/usr/bin/rpm", "--root", r.root(node), "--dbpath", "/var/lib/rpm", "-qa", "--qf",
                          "%{NAME}-%{VERSION}-%{RELEASE}\\n"},
                         &out);
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        names.push_back(l);
    std::sort(names.begin(), names.end());
    out.clear();
    for (const std::string &n : names)
        out += n + "\n";
    return out;
}

TEST(ActivateE2E, ProcessRestartEndsOnEveryNodeARefusedBeginRollsBackAReloadBootsTheNewSet)
{
    // A grace time between a node reload's request and the reload long
    // enough for the primary's agent to be killed within it.
    Router r(84, 5, [](swd::RouterConf &conf) {
        e2e::with_fibd(conf);
        conf.simulation_keys.set("agent.grace_secs", "20");
    });
    ASSERT_NO_FATAL_FAILURE(r.up());
    // The running image's release, as the compatibility check reads it.
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    const std::string fibd = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(fibd.empty());
    for (const std::string &n : kNodes)
        ASSERT_NE(ldpath(r, n).find(e2e::kFibdOld), std::string::npos) << n;
    Client c(r);
    ASSERT_TRUE(c.connected());

    c.start("install prepare pkg 0 " + fibd);
    std::string log = wait_op_end(r, 1);
    ASSERT_TRUE(holds_in_order(log, {"The prepared software is set to be activated with process restart\n",
                                     "Install operation 1 finished successfully\n"}));

    size_t mark = r.log_mark();
    c.start("install activate noprompt");
    log = wait_op_end(r, 2);
    EXPECT_TRUE(holds_in_order(log, {"Action 1: install activate action completed successfully\n",
                                     "Install operation 2 finished successfully\n"}));
    // Each node's answer to the point of no return names the restarted
    // program.
    for (const std::string &n : kNodes)
        EXPECT_TRUE(
            holds_in_order(log, {" processes affected at node " + n + "\n", "  fibd                    (modified)\n"}));
    for (const char *m : {"INSTMSG_MSG_SWC_BEGIN", "INSTMSG_MSG_SWC_GO", "INSTMSG_MSG_SWC_END"})
        EXPECT_EQ(senders(r, std::string("Received ") + m + " from ", mark).size(), 4u) << m;
    for (const std::string &n : kNodes) {
        EXPECT_EQ(r.sim().wait(n, "active-contains=" + e2e::kFibdNew, e2e::kWaitNs), "") << n;
        EXPECT_NE(ldpath(r, n).find(e2e::kFibdNew), std::string::npos) << n;
        EXPECT_EQ(ldpath(r, n).find(e2e::kFibdOld), std::string::npos) << n;
    }
    // The plane's active profile names the new package's RPM as the nodes'
    // databases do.
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    ASSERT_TRUE(dump && (*dump)["ok"].as_bool());
    std::set<std::string> profile_rpms;
    for (const simcommon::Json &e : (*dump)["state"]["sdrs"]["default-sdr"]["active"]["packages"].as_array())
        for (const simcommon::Json &n : e["rpms"].as_array())
            profile_rpms.insert(n.as_string());
    EXPECT_EQ(profile_rpms, std::set<std::string>{e2e::kFibdNew});
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::eventually([&] {
            return !std::filesystem::exists(r.root(rp) + "/var/log/install/instdb/prepare_chkpt");
        })) << rp;

    // The next change: a line card's agent refuses to begin it. Every node
    // is told to abort and answers; no root changes.
    const std::string next = r.seed_package(e2e::node_package("quilvane-fibd", "1.2"));
    ASSERT_FALSE(next.empty());
    c.start("install prepare pkg 0 " + next);
    log = wait_op_end(r, 3);
    ASSERT_TRUE(holds_in_order(log, {"Install operation 3 finished successfully\n"}));
    std::map<std::string, std::pair<std::string, std::string>> before;
    for (const std::string &n : kNodes)
        before[n] = {ldpath(r, n), rpms(r, n)};
    ASSERT_EQ(r.fault(e2e::kLc1, "refuse msg=3 code=0x40101278ca100801 text=\"E:disk error;\""), "");
    mark = r.log_mark();
    c.start("install activate noprompt");
    log = wait_op_end(r, 4);
    EXPECT_TRUE(holds_in_order(log, {"ERROR! Node " + e2e::kLc1 + " refused the request: disk error\n",
                                     "Aborting current operation.\n", "Install operation 4 aborted\n"}))
        << log;
    EXPECT_EQ(senders(r, "Received INSTMSG_MSG_SWC_ABORT from ", mark).size(), 4u) << r.log_since(mark);
    EXPECT_EQ(senders(r, "Received INSTMSG_MSG_SWC_GO from ", mark).size(), 0u);
    for (const std::string &n : kNodes) {
        EXPECT_EQ(ldpath(r, n), before[n].first) << n;
        EXPECT_EQ(rpms(r, n), before[n].second) << n;
    }

    // A package that asks for a reboot: the change runs on every node,
    // then every node is reloaded into the new set and the daemon starts
    // afresh. The primary's daemon is killed once the final lines announced
    // the reboot and before its end sent it (the lock's release is held
    // back): the respawned daemon sends it. The primary's agent dies as it
    // takes the reboot in, before it noted it: the others reload, and the
    // daemon, which did not go down with its node, sends it again to the
    // primary alone. The primary's agent is then killed in the grace time of
    // its node's reload: started alone, it asks for the reload again, and the
    // primary reloads (its daemon goes with the reload it announced).
    ASSERT_EQ(r.clear_faults(e2e::kLc1), "");
    const std::string boot = r.seed_package(e2e::node_package("quilvane-rebootd", "1.0", "reboot"));
    ASSERT_FALSE(boot.empty());
    c.start("install prepare pkg 0 " + boot);
    log = wait_op_end(r, 5);
    ASSERT_TRUE(holds_in_order(log, {"The prepared software is set to be activated with system reboot\n",
                                     "Install operation 5 finished successfully\n"}));
    mark = r.log_mark();
    const size_t mark_rp1 = r.log_mark(e2e::kRp1);
    const uint32_t daemon_starts = r.sim().status()->proc("daemon", e2e::kRp0)->starts;
    ASSERT_TRUE(r.hold_lock_answer(0, 30000));
    ASSERT_EQ(r.fault(e2e::kRp0, "crash msg=1 count=1"), "");
    c.start("install activate noprompt");
    ASSERT_TRUE(e2e::eventually([&] {
        return op_log(r, 6).find("Install operation 6 finished successfully\n") != std::string::npos;
    })) << op_log(r, 6);
    EXPECT_EQ(r.daemon_log().find("Sending msg 1 to all nodes", mark), std::string::npos) << "sent before the kill";
    std::string err;
    ASSERT_TRUE(r.sim().call("daemon " + e2e::kRp0 + " kill -9", &err)) << err;
    ASSERT_EQ(r.wait_log({"Install operation 6 announced a reload of the nodes",
                          "The reload of install operation 6 has not come to this node; sending it again to node "},
                         mark),
              "");
    const std::string again = "The reload of install operation 6 has not come to this node; sending it again to node ";
    const std::set<std::string> resent_to = senders(r, again, mark);
    EXPECT_TRUE(resent_to.contains("127." + std::to_string(r.number()) + ".0.1"));
    // The reload sent again reaches those nodes alone: every other node,
    // which the first reload reached, boots once.
    const std::string done = "Simple message was sent with status=";
    ASSERT_EQ(r.wait_log({again, done}, mark), "");
    const std::string w = r.log_since(mark);
    const size_t at = w.find(done, w.rfind(again));
    ASSERT_NE(at, std::string::npos) << w;
    EXPECT_EQ(w.substr(at, w.find('\n', at) - at),
              swd::format("%s0, %zu nodes got the message", done.c_str(), resent_to.size()));
    ASSERT_EQ(r.sim().wait(e2e::kRp0, "agent-log=node reload (install) in 20 s", e2e::kWaitNs), "");
    ASSERT_TRUE(r.sim().call("agent " + e2e::kRp0 + " kill -9", &err)) << err;
    log = wait_op_end(r, 6);
    EXPECT_TRUE(holds_in_order(log, {"The software will be activated with system reboot\n",
                                     "The system will be rebooted to complete install operation 6\n",
                                     "Install operation 6 finished successfully\n"}));
    // The respawned daemon sent the reboot the end announced.
    EXPECT_EQ(
        r.wait_log({"FSM: entering state SWC_CFG_SAVE", "Install operation 6 announced a reload of the nodes"}, mark),
        "");
    // Started again after the kill, and after the reload.
    EXPECT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(daemon_starts + 2), e2e::kWaitNs), "")
        << "the primary did not reload";
    // The daemon that goes active after the reload (either RP's) starts afresh.
    const std::string fresh = "First spawn of swdeployd; Clear checkpoint\n";
    EXPECT_TRUE(e2e::eventually([&] {
        return e2e::holds(r.log_since(mark, e2e::kRp0), fresh) || e2e::holds(r.log_since(mark_rp1, e2e::kRp1), fresh);
    }));
    for (const char *m : {"INSTMSG_MSG_SWC_BEGIN", "INSTMSG_MSG_SWC_GO", "INSTMSG_MSG_SWC_END"})
        EXPECT_EQ(senders(r, std::string("Received ") + m + " from ", mark).size(), 4u) << m;
    for (const std::string &n : kNodes) {
        EXPECT_EQ(r.sim().wait(n, "agent-log=node reloaded (install), booting ", e2e::kWaitNs), "") << n;
        EXPECT_EQ(r.sim().wait(n, "active-contains=quilvane-rebootd-1.0-r701", e2e::kWaitNs), "") << n;
    }
    for (const std::string &n : kNodes)
        EXPECT_EQ(install_reloads(r, n), 1u) << n << ":\n" << r.agent_log(n);
}

// The nodes' status lines as the launcher reports them.
std::string status(const Router &r, const std::string &node)
{
    return r.sim().report(node).value_or("");
}

// A manual-reload package: the activation switches every node's load path
// but restarts nothing, and the end of every operation reminds that a
// reload is due, naming the activation; an upgrade of another package runs
// meanwhile. The reload as the operator's guide
// gives it (each node in turn, the route processor last) runs the package
// on every node and ends the reminder.
TEST(ActivateE2E, ManualReloadIsAskedForUntilTheNodesAreReloaded)
{
    const std::vector<std::string> nodes = {e2e::kRp0, e2e::kLc0, e2e::kLc1};
    Router r(86, 5, [](swd::RouterConf &conf) {
        e2e::with_fibd(conf);
        std::erase_if(conf.nodes, [](const swd::RouterConf::Node &n) { return n.name == e2e::kRp1; });
        conf.simulation_keys.set("admin.sdrs", "default-sdr:1:" + e2e::kRp0);
    });
    ASSERT_NO_FATAL_FAILURE(r.up());
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    const std::string pkg = r.seed_package(e2e::node_package("quilvane-mrld", "1.0", "manual-reload"));
    ASSERT_FALSE(pkg.empty());
    const std::string alarm = "Explicit system reload needed for [de]activation of software via op id 2.\n";
    {
        Client c(r);
        ASSERT_TRUE(c.connected());
        c.start("install prepare pkg 0 " + pkg);
        ASSERT_TRUE(holds_in_order(wait_op_end(r, 1), {"Install operation 1 finished successfully\n"}));
        c.start("install activate noprompt");
        EXPECT_TRUE(holds_in_order(wait_op_end(r, 2), {alarm, "Install operation 2 finished successfully\n"}));
    }
    for (const std::string &n : nodes) {
        EXPECT_EQ(r.sim().wait(n, "active-contains=quilvane-mrld-1.0-r701", e2e::kWaitNs), "") << n;
        EXPECT_EQ(status(r, n).find("proc mrld "), std::string::npos) << "not before the reload: " << n;
    }

    // A process-restart upgrade while the reload is due runs on every node
    // at once, and no node's database keeps the release it replaced.
    const std::string fibd = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(fibd.empty());
    {
        Client c(r);
        ASSERT_TRUE(c.connected());
        c.start("install prepare pkg 0 " + fibd);
        ASSERT_TRUE(holds_in_order(wait_op_end(r, 3), {"Install operation 3 finished successfully\n"}));
        c.start("install activate noprompt");
        const std::string log = wait_op_end(r, 4);
        EXPECT_TRUE(holds_in_order(log, {"Install operation 4 finished successfully\n"})) << log;
    }
    for (const std::string &n : nodes) {
        EXPECT_EQ(rpms(r, n).find(e2e::kFibdOld), std::string::npos) << n << ":\n" << rpms(r, n);
        EXPECT_NE(rpms(r, n).find(e2e::kFibdNew), std::string::npos) << n << ":\n" << rpms(r, n);
    }

    // The reload as the operator's page gives it: the line cards, then the
    // route processor, then one wait for all to be up, which waits for
    // these reloads.
    for (const std::string &n : nodes)
        ASSERT_EQ(r.sim().call("node " + n + " reload"), "ok\n") << n;
    ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
    for (const std::string &n : nodes)
        EXPECT_EQ(r.sim().check(n, "agent-starts>=2"), "") << n;
    EXPECT_EQ(r.sim().check(e2e::kRp0, "daemon-starts>=2"), "");
    for (const std::string &n : nodes)
        EXPECT_TRUE(e2e::eventually([&] { return status(r, n).find("proc mrld ") != std::string::npos; }))
            << n << ": " << status(r, n);
    ASSERT_EQ(r.wait_log({"First spawn of swdeployd; Clear checkpoint\n", "Instmgr server started"}), "");

    // The next operation raises no alarm.
    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install commit");
    const std::string log = wait_op_end(r, 5);
    EXPECT_TRUE(holds_in_order(log, {"Install operation 5 finished successfully\n"})) << log;
    EXPECT_EQ(log.find("Explicit system reload needed"), std::string::npos) << log;
}

// A line card down when the reboot that ends an activation goes out, and up
// again before the route processors' daemons go active after their own
// reboot, boots the new set. The daemon that goes active soon after the
// boot the reboot made sends it again to the other nodes, for an agent that
// died as it took it in: the card, which booted after the operation's end,
// does not boot a second time, nor does any node the first send rebooted.
TEST(ActivateE2E, ANodeUpAfterTheRebootWentOutIsNotRebootedAgain)
{
    // A grace time before a node's reload long enough for the card to be up
    // before the route processors reboot.
    Router r(62, 5, [](swd::RouterConf &conf) {
        e2e::with_fibd(conf);
        conf.simulation_keys.set("agent.grace_secs", "10");
    });
    ASSERT_NO_FATAL_FAILURE(r.up());
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    const std::string boot = r.seed_package(e2e::node_package("quilvane-rebootd", "1.0", "reboot"));
    ASSERT_FALSE(boot.empty());
    {
        Client c(r);
        ASSERT_TRUE(c.connected());
        c.start("install prepare pkg 0 " + boot);
        ASSERT_TRUE(holds_in_order(wait_op_end(r, 1), {"Install operation 1 finished successfully\n"}));
        // The release of the lock, which comes before the reboot goes out,
        // is held back: the card goes down after the end's lines.
        ASSERT_TRUE(r.hold_lock_answer(0, 6000));
        const size_t mark = r.log_mark();
        c.start("install activate noprompt");
        ASSERT_TRUE(e2e::eventually([&] {
            return op_log(r, 2).find("Install operation 2 finished successfully\n") != std::string::npos;
        })) << op_log(r, 2);
        std::string err;
        ASSERT_TRUE(r.sim().call("node " + e2e::kLc0 + " down", &err)) << err;
        ASSERT_EQ(r.wait_log({"Sending msg 1 to all nodes"}, mark), "");
        // The card comes up once the reboot went out (right after that line),
        // and boots in a later second than the operation's end: times are
        // counted in whole seconds, and a node that booted in the end's
        // second reloads. The send's completion is not waited for: it waits
        // for the card, which is down.
        timespec sent{};
        ASSERT_TRUE(swd::wall_now(sent));
        ASSERT_TRUE(e2e::eventually([&] {
            timespec now{};
            return swd::wall_now(now) && now.tv_sec > sent.tv_sec;
        }));
        ASSERT_TRUE(r.sim().call("node " + e2e::kLc0 + " up", &err)) << err;
    }
    for (const std::string &n : kNodes)
        EXPECT_EQ(r.sim().wait(n, "active-contains=quilvane-rebootd-1.0-r701", e2e::kWaitNs), "") << n;
    const std::string again = "Install operation 2 sent a reload of the nodes before this node booted; sending it "
                              "again to the other nodes";
    const std::string skipped = "the node booted after the end of install operation 2; its reload is not carried out";
    ASSERT_TRUE(e2e::eventually([&] {
        return (e2e::holds(r.daemon_log(e2e::kRp0), again) || e2e::holds(r.daemon_log(e2e::kRp1), again)) &&
               e2e::holds(r.agent_log(e2e::kLc0), skipped);
    })) << r.agent_log(e2e::kLc0);
    // Every node but the card booted once with the reboot, the card never.
    for (const std::string &n : kNodes)
        EXPECT_EQ(install_reloads(r, n), n == e2e::kLc0 ? 0u : 1u) << n << ":\n" << r.agent_log(n);
}

} // namespace
