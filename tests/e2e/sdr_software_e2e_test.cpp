// A node that boots runs the SDR's active software, as a card gets it from
// the platform, on routers of real processes: a line card that was down
// during an activation, and the old primary that a failover early in an
// activation took down, come back in line and the next commit succeeds (and
// the card's reload lays again a file of its packages that went missing,
// from the plane's copy when its own repository file holds another
// package); a
// node out of line is named with the cause on the console of every refusal;
// and the whole router reloads to its committed software through the
// administration plane, after which the next activation succeeds. A line
// card that goes down just before an activation, a deactivation or a verify
// is named and the nodes that are up are changed or verified, and one back
// while the nodes change is named among the nodes to reload; one lost while
// the nodes change and back before the change ends, or reloaded between its
// switch and the change's end, is named among the nodes to reload, and its
// reload brings it in line. A boot lays the node's
// software in its rpm database too: a system reload during an activation,
// and a node reload after an rpm erase that failed, leave every database in
// line and the next operations succeed. A deactivation or a remove of a
// package that a node runs beyond the SDR's software names the node; one that
// names a package that is not active, or not in the repository, stops before
// any change, with its reason shown also to a client in the background.
#include "e2e_router.hpp"

#include "rpm_fixture.h"
#include "swd/clock.hpp"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace
{

using e2e::holds;
using e2e::holds_in_order;
using e2e::Router;

using e2e::kNodes;

std::string ldpath(const Router &r, const std::string &node)
{
    return swdtest::read_file(r.root(node) + "/install/instdb/local/zorv_ldpath.txt");
}

// The RPMs of the SDR's active software, as the plane hands them to a node
// that boots.
std::set<std::string> sdr_rpms(const Router &r)
{
    std::optional<simcommon::Json> a = r.plane({{"cmd", "sdr-software"}, {"node", e2e::kRp0}});
    if (!a || !(*a)["ok"].as_bool())
        return {};
    std::vector<std::string> v = simcommon::strings_of((*a)["rpms"]);
    return {v.begin(), v.end()};
}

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

// The node package `name` 1.0 put in the plane's repository, as an add
// would, and prepared; its repository name ("" with a test failure).
std::string prepared(const Router &r, const std::string &name)
{
    const std::string pkg = r.seed_package(e2e::node_package(name, "1.0"));
    if (pkg.empty())
        return "";
    e2e::Output o = op(r, "install prepare pkg 0 " + pkg);
    if (!finished(o)) {
        ADD_FAILURE() << o.out;
        return "";
    }
    return pkg;
}

// Boots the node through the supervisor ("up", "reload [--committed]") and
// waits until its new agent runs and, with `seen` (the primary stays up
// meanwhile), the primary's daemon has seen it.
void boot(const Router &r, const std::string &node, const std::string &action, bool seen = true)
{
    std::optional<simrouter::RouterStatus> st = r.sim().status();
    ASSERT_TRUE(st);
    const simrouter::ProcRow *agent = st->proc("agent", node);
    ASSERT_NE(agent, nullptr);
    const std::string primary = st->primary;
    const size_t mark = r.log_mark(primary);
    std::string err;
    ASSERT_TRUE(r.sim().call("node " + node + " " + action, &err)) << err;
    ASSERT_EQ(r.sim().wait(node, "agent-pid!=" + std::to_string(agent->pid), e2e::kWaitNs), "");
    ASSERT_EQ(r.sim().wait(node, "lead", e2e::kWaitNs), "");
    if (!seen)
        return;
    st = r.sim().status();
    ASSERT_TRUE(st);
    auto row = std::find_if(st->nodes.begin(), st->nodes.end(), [&](const auto &n) { return n.name == node; });
    ASSERT_NE(row, st->nodes.end());
    ASSERT_EQ(
        r.wait_log({swd::format("Node IP %s PID %d went UP.", row->address.c_str(), st->proc("agent", node)->pid)},
                   mark, primary),
        "");
}

// Whether the node's rpm database holds the package.
bool in_rpmdb(const Router &r, const std::string &node, const std::string &rpm)
{
    std::string out;
    return swdfixture::run_argv({"/usr/bin/rpm", "--root", r.root(node), "--dbpath", "/var/lib/rpm", "-q", "--", rpm},
                                &out) == 0;
}

// Takes the line card down and waits until the primary's inventory has
// said so; package distribution still counts its agent for a while.
void take_down(const Router &r, const std::string &node)
{
    const size_t mark = r.log_mark();
    std::string err;
    ASSERT_TRUE(r.sim().call("node " + node + " down", &err)) << err;
    ASSERT_EQ(r.wait_log({"Node to be removed : "}, mark), "");
}

// A line card that goes down just before an activation, a deactivation or a
// verify (package distribution still counts its agent for a while; the
// inventory has said it is down): the operation names the card and changes
// or verifies the nodes that are up (a verify of the card alone is refused
// by name), and the card comes back running the SDR's software. So for an
// activation with its own prepare, and after a prepare of every node; a card
// back while the nodes change is named among the nodes to reload.
TEST(SdrSoftwareE2E, LineCardDownBeforeAnActivationOrADeactivationComesBackInLine)
{
    Router r(74, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string bgpd = r.seed_package(e2e::node_package("quilvane-bgpd", "1.0"));
    ASSERT_FALSE(bgpd.empty());
    ASSERT_NO_FATAL_FAILURE(take_down(r, e2e::kLc1));
    // A verify of the card alone is refused by name; one of every node
    // verifies those that are up without waiting for the card.
    const std::pair<std::string, std::vector<std::string>> verifies[] = {
        {"install verify packages location " + e2e::kLc1,
         {e2e::kLc1 + " was down when verify started\n",
          "Invalid node " + e2e::kLc1 + " :Please enter a valid location\n", " aborted\n"}},
        {"install verify packages",
         {e2e::kLc1 + " was down when verify started\n", e2e::kRp0 + " completed verification successfully\n",
          e2e::kRp1 + " completed verification successfully\n", e2e::kLc0 + " completed verification successfully\n",
          " finished successfully\n"}},
    };
    for (const auto &[words, lines] : verifies) {
        e2e::Output v = op(r, words);
        for (const std::string &line : lines)
            EXPECT_TRUE(holds(v.out, line)) << v.out;
        EXPECT_FALSE(holds(v.out, e2e::kLc1 + " failed to complete verification")) << v.out;
    }
    e2e::Output o = op(r, "install activate pkg 0 " + bgpd + " noprompt");
    ASSERT_TRUE(holds_in_order(o.out, {e2e::kLc1 + " was down when ", " finished successfully\n"})) << o.out;

    ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "up"));
    EXPECT_NE(ldpath(r, e2e::kLc1).find("quilvane-bgpd-1.0-r701"), std::string::npos) << ldpath(r, e2e::kLc1);
    o = op(r, "install commit");
    EXPECT_TRUE(finished(o)) << o.out;
    for (const std::string &n : kNodes)
        EXPECT_EQ(r.sim().wait(n, "committed-contains=quilvane-bgpd-1.0-r701", e2e::kWaitNs), "") << n;

    // A file of an active package deleted in the card's root: the verify
    // names it, and a reload of the card lays it again, from the plane's
    // copy of the package where the card's repository holds another
    // package under its file name (which is left uninstalled).
    const std::string bgpd_rpm = "quilvane-bgpd-1.0-r701";
    const std::string file = "/opt/ostrela/ZORV/packages/" + bgpd_rpm + "/all/bin/bgpd";
    const std::string content = swdtest::read_file(r.root(e2e::kLc1) + file);
    ASSERT_FALSE(content.empty());
    ASSERT_TRUE(std::filesystem::remove(r.root(e2e::kLc1) + file));
    const std::string other = e2e::node_package("quilvane-ospfd", "1.0");
    ASSERT_FALSE(other.empty());
    // Under each name the repository may hold it by: the plane's
    // repository name, and the file name.
    const std::string repo = r.root(e2e::kLc1) + "/install/swagent/repo/";
    std::filesystem::create_directories(repo);
    for (const char *suffix : {".x86_64", ".x86_64.rpm"})
        std::filesystem::copy_file(other, repo + bgpd_rpm + suffix, std::filesystem::copy_options::overwrite_existing);
    o = op(r, "install verify packages");
    EXPECT_TRUE(holds_in_order(o.out, {"Anomaly Detected on " + e2e::kLc1 + " --> needs repair\n",
                                       e2e::kLc1 + ": RPM detected 'missing", file + "'\n"}))
        << o.out;
    ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "reload"));
    EXPECT_EQ(swdtest::read_file(r.root(e2e::kLc1) + file), content) << r.agent_log(e2e::kLc1);
    EXPECT_FALSE(in_rpmdb(r, e2e::kLc1, "quilvane-ospfd")) << r.agent_log(e2e::kLc1);
    o = op(r, "install verify packages");
    EXPECT_FALSE(holds(o.out, "Anomaly Detected on " + e2e::kLc1)) << o.out;

    const std::string ospfd = prepared(r, "quilvane-ospfd"), rpm = "quilvane-ospfd-1.0-r701";
    ASSERT_FALSE(ospfd.empty());
    const struct {
        std::string node, words, action;
        bool runs;
    } steps[] = {
        {e2e::kLc0, "install activate", "activate", true},
        {e2e::kLc1, "install deactivate pkg 0 " + ospfd, "deactivate", false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.words);
        ASSERT_NO_FATAL_FAILURE(take_down(r, s.node));
        o = op(r, s.words + " noprompt");
        EXPECT_TRUE(
            holds_in_order(o.out, {s.node + " was down when " + s.action + " started\n", " finished successfully\n"}))
            << o.out;
        EXPECT_FALSE(holds(o.out, "nodes responded to install manager")) << o.out;
        for (const std::string &n : kNodes) {
            if (n == s.node)
                continue;
            EXPECT_EQ(ldpath(r, n).find(rpm) != std::string::npos, s.runs) << n << ": " << ldpath(r, n);
        }
        ASSERT_NO_FATAL_FAILURE(boot(r, s.node, "up"));
        EXPECT_EQ(ldpath(r, s.node).find(rpm) != std::string::npos, s.runs) << ldpath(r, s.node);
    }

    // A card down when the operation starts and back while the change's
    // switch is held open by the other card boots the SDR's software of that
    // moment, the old one: its self test after the change names it, the
    // operation finishes with it among the nodes to reload (no failure past
    // the point of no return), and its reload brings it in line.
    const struct {
        std::string words, action;
        bool runs;
    } back_during[] = {
        {"install activate pkg 0 " + ospfd, "activate", true},
        {"install deactivate pkg 0 " + ospfd, "deactivate", false},
    };
    for (const auto &s : back_during) {
        SCOPED_TRACE(s.words + ", " + e2e::kLc1 + " back during the change");
        ASSERT_NO_FATAL_FAILURE(take_down(r, e2e::kLc1));
        ASSERT_TRUE(e2e::wait_idle(r));
        ASSERT_EQ(r.fault(e2e::kLc0, "delay msg=12 secs=600 count=1"), "");
        const int id = r.last_op_id() + 1;
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start(s.words + " noprompt synchronous");
        ASSERT_TRUE(e2e::eventually([&] {
            return holds(r.agent_log(e2e::kLc0), swd::format("message 12 of op %d\n", id));
        })) << r.agent_log(e2e::kLc0);
        ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "up"));
        ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
        const std::string text = c.until_release();
        EXPECT_TRUE(holds_in_order(text, {e2e::kLc1 + " was down when ", "Master & Local SWP mismatch found",
                                          " on " + e2e::kLc1 + "\n",
                                          ": install " + s.action +
                                              " action completed, however 1 node(s) encountered problems and should "
                                              "be reloaded to recover.\n",
                                          " finished successfully\n"}))
            << text;
        EXPECT_FALSE(holds(text, "point-of-no-return")) << text;
        EXPECT_EQ(sdr_rpms(r).count(rpm) == 1, s.runs);
        ASSERT_TRUE(e2e::wait_idle(r));
        ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "reload"));
        for (const std::string &n : kNodes)
            EXPECT_EQ(ldpath(r, n).find(rpm) != std::string::npos, s.runs) << n << ": " << ldpath(r, n);
    }
    o = op(r, "install commit");
    EXPECT_TRUE(finished(o)) << o.out;
}

// The nodes whose answer the running operation waits for, as its request
// view names them.
std::set<std::string> waited_for(const Router &r)
{
    const std::string out = e2e::simctl_swctl(r, "show install request").out;
    const std::string head = "Waiting for the answer of node(s): ";
    std::set<std::string> nodes;
    size_t at = out.find(head);
    if (at == std::string::npos)
        return nodes;
    std::string line = out.substr(at + head.size(), out.find('\n', at) - at - head.size());
    for (size_t from = 0; from <= line.size();) {
        size_t end = std::min(line.find(", ", from), line.size());
        nodes.insert(line.substr(from, end - from));
        from = end + 2;
    }
    return nodes;
}

// The client's text of an operation that lost a node at its change step:
// the node named by `lost`, counted among those to reload, and the
// operation finished with no failure past the point of no return.
void expect_named_for_reload(const std::string &text, const std::string &lost, const std::string &action)
{
    EXPECT_TRUE(holds_in_order(text, {lost,
                                      ": install " + action +
                                          " action completed, however 1 node(s) encountered problems and should be "
                                          "reloaded to recover.\n",
                                      " finished successfully\n"}))
        << text;
    EXPECT_FALSE(holds(text, "point-of-no-return")) << text;
}

// A line card lost while the nodes change their software (its agent gone
// while its answer to the change's switch is awaited, or once its answer to
// the begin is in, until the wait for it ends or the switch is sent to it)
// and back before the change has ended: it boots the SDR's software of that
// moment, the old one. The activation and the deactivation name it, end
// with it among the nodes to reload and leave it out of the self test after
// the change; a reload of the card boots the SDR's new software, and the
// next operation runs. So for a node, the standby route processor too,
// reloaded between its switch and the change's end.
TEST(SdrSoftwareE2E, LineCardLostAtTheChangeStepIsNamedAndAReloadBringsItInLine)
{
    // A fast clock: the card's silence becomes its agent's loss after 150 s
    // and the wait for it 45 s more.
    Router r(74, 10, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string pkg = prepared(r, "quilvane-ripd"), rpm = "quilvane-ripd-1.0-r701";
    ASSERT_FALSE(pkg.empty());
    // The moment the card goes down: while its answer to the switch is
    // awaited, or once its answer to the begin is in while the other card
    // holds the begin open (that card let go only once the wait for the
    // lost card has ended, or as soon as the primary has seen its agent go
    // down, so that the switch is sent to a node that is down).
    enum class Down { awaited, answered, answered_then_next_step };
    const struct {
        std::string words, action;
        bool runs;
        Down down;
    } steps[] = {
        {"install activate noprompt", "activate", true, Down::awaited},
        {"install deactivate pkg 0 " + pkg + " noprompt", "deactivate", false, Down::awaited},
        {"install activate pkg 0 " + pkg + " noprompt", "activate", true, Down::answered},
        {"install deactivate pkg 0 " + pkg + " noprompt", "deactivate", false, Down::answered_then_next_step},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.words);
        ASSERT_TRUE(e2e::wait_idle(r));
        // The line cards hold their answer to the step (the lost card only
        // when it goes down while its answer is awaited); one goes down
        // meanwhile and comes back once the wait for it has ended, while the
        // other still holds the change open.
        const bool awaited = s.down == Down::awaited;
        const int msg = awaited ? 12 : 3;
        for (const std::string &lc : {e2e::kLc0, e2e::kLc1})
            if (lc == e2e::kLc0 || awaited) {
                ASSERT_EQ(r.fault(lc, swd::format("delay msg=%d secs=600 count=1", msg)), "");
            }
        const int id = r.last_op_id() + 1;
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start(s.words + " synchronous");
        const std::set<std::string> holding =
            awaited ? std::set<std::string>{e2e::kLc0, e2e::kLc1} : std::set<std::string>{e2e::kLc0};
        ASSERT_TRUE(e2e::eventually([&] {
            return waited_for(r) == holding &&
                   holds(r.agent_log(e2e::kLc1), swd::format("message %d of op %d\n", msg, id));
        })) << e2e::simctl_swctl(r, "show install request").out;
        std::optional<simrouter::RouterStatus> st = r.sim().status();
        ASSERT_TRUE(st);
        auto row = std::find_if(st->nodes.begin(), st->nodes.end(), [](const auto &n) { return n.name == e2e::kLc1; });
        ASSERT_NE(row, st->nodes.end());
        const std::string gone =
            swd::format("Node IP %s PID %d went DOWN.", row->address.c_str(), st->proc("agent", e2e::kLc1)->pid);
        const size_t mark = r.log_mark(st->primary);
        std::string err;
        ASSERT_TRUE(r.sim().call("node " + e2e::kLc1 + " down", &err)) << err;
        if (s.down == Down::answered_then_next_step) {
            ASSERT_EQ(r.wait_log({gone}, mark, st->primary), "");
            ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
        }
        const std::string lost = e2e::kLc1 + " went down during " + s.action + "\n";
        ASSERT_TRUE(e2e::eventually([&] { return holds(r.op_log(id), lost); })) << r.op_log(id);
        ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "up"));
        ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
        const std::string text = c.until_release();
        expect_named_for_reload(text, lost, s.action);
        EXPECT_EQ(sdr_rpms(r).count(rpm) == 1, s.runs);
        for (const std::string &n : kNodes) {
            if (n == e2e::kLc1)
                continue;
            EXPECT_EQ(ldpath(r, n).find(rpm) != std::string::npos, s.runs) << n << ": " << ldpath(r, n);
        }

        ASSERT_TRUE(e2e::wait_idle(r));
        ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "reload"));
        EXPECT_EQ(ldpath(r, e2e::kLc1).find(rpm) != std::string::npos, s.runs) << ldpath(r, e2e::kLc1);
        e2e::Output o = op(r, "install commit");
        EXPECT_TRUE(finished(o)) << o.out;
    }

    // A line card reloaded once it has answered the change's end, while the
    // other card still holds the change open and before the SDR's profile
    // takes the change: it boots the set of the change it ended, and the
    // self test after the change finds every node in line.
    const struct {
        std::string words;
        bool runs;
    } after_end[] = {
        {"install activate pkg 0 " + pkg + " noprompt", true},
        {"install deactivate pkg 0 " + pkg + " noprompt", false},
    };
    for (const auto &s : after_end) {
        SCOPED_TRACE(s.words + ", the card reloaded after the change's end");
        ASSERT_TRUE(e2e::wait_idle(r));
        ASSERT_EQ(r.fault(e2e::kLc0, "delay msg=4 secs=600 count=1"), "");
        const int id = r.last_op_id() + 1;
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start(s.words + " synchronous");
        ASSERT_TRUE(e2e::eventually([&] {
            return waited_for(r) == std::set<std::string>{e2e::kLc0} &&
                   holds(r.agent_log(e2e::kLc1), swd::format("message 4 of op %d\n", id));
        })) << e2e::simctl_swctl(r, "show install request").out;
        ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "reload"));
        EXPECT_TRUE(holds(r.agent_log(e2e::kLc1), "keeping the set of the change it had ended"))
            << r.agent_log(e2e::kLc1);
        ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
        const std::string text = c.until_release();
        EXPECT_TRUE(holds_in_order(text, {"action completed successfully\n", " finished successfully\n"})) << text;
        EXPECT_EQ(sdr_rpms(r).count(rpm) == 1, s.runs);
        for (const std::string &n : kNodes)
            EXPECT_EQ(ldpath(r, n).find(rpm) != std::string::npos, s.runs) << n << ": " << ldpath(r, n);
    }

    // A node reloaded between its switch and the change's end boots the
    // SDR's software of that moment, the old one: the standby route
    // processor just after it answered the switch (a line card still holds
    // the switch open), a line card just before the end (the end reached it
    // and went unanswered). The node refuses the rest of that change, and
    // the operation names it among the nodes to reload; its reload boots the
    // SDR's new software. So in a change that waits for the system's reboot
    // (the reload option): the operation finishes with the node named, and
    // the reboot it announced brings every node the SDR's new software.
    const struct {
        std::string words, action, node, holder, hold, moment;
        bool runs, system_reboot;
    } rebooted[] = {
        {"install activate pkg 0 " + pkg + " noprompt", "activate", e2e::kRp1, e2e::kLc0,
         "delay msg=12 secs=600 count=1", "message 12 of op %d\n", true, false},
        {"install deactivate pkg 0 " + pkg + " noprompt", "deactivate", e2e::kLc1, e2e::kLc1, "silent msg=4 count=1",
         "message 4 of op %d\n", false, false},
        {"install activate pkg 0x10000000 " + pkg + " noprompt", "activate", e2e::kLc1, e2e::kLc0,
         "delay msg=12 secs=600 count=1", "message 12 of op %d\n", true, true},
        {"install deactivate pkg 0x10000000 " + pkg + " noprompt", "deactivate", e2e::kRp1, e2e::kRp1,
         "silent msg=4 count=1", "message 4 of op %d\n", false, true},
    };
    for (const auto &s : rebooted) {
        SCOPED_TRACE(s.words + ", " + s.node + " reloaded between its switch and the change's end");
        ASSERT_TRUE(e2e::wait_idle(r));
        ASSERT_EQ(r.fault(s.holder, s.hold), "");
        const int id = r.last_op_id() + 1;
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start(s.words + " synchronous");
        ASSERT_TRUE(e2e::eventually([&] {
            return waited_for(r) == std::set<std::string>{s.holder} &&
                   holds(r.agent_log(s.node), swd::format(s.moment.c_str(), id));
        })) << e2e::simctl_swctl(r, "show install request").out;
        // The agents before the node's reload: the node's own reload frees a
        // hold it kept itself, so the operation may end, and the system
        // reboot it announces come, before that reload is over here (also
        // when the node's boot outlasts the wait for its agent: the node is
        // then lost to the operation, which ends the same). The primary may
        // then reboot before its daemon saw the node come back.
        std::optional<simrouter::RouterStatus> before = r.sim().status();
        ASSERT_TRUE(before);
        ASSERT_NO_FATAL_FAILURE(boot(r, s.node, "reload", !s.system_reboot));
        EXPECT_TRUE(holds(r.agent_log(s.node), "the boot undid the switched change")) << r.agent_log(s.node);
        ASSERT_EQ(r.clear_faults(s.holder), "");
        const std::string text = c.until_release();
        expect_named_for_reload(text, s.node + " went down during " + s.action + "\n", s.action);
        EXPECT_EQ(sdr_rpms(r).count(rpm) == 1, s.runs);
        if (s.system_reboot) {
            EXPECT_TRUE(holds(text, swd::format("The system will be rebooted to complete install operation %d\n", id)))
                << text;
            // The reloaded node's agent changed by its own reload already: the
            // system reboot shows on it by the software it boots.
            for (const std::string &n : kNodes) {
                if (n == s.node)
                    EXPECT_TRUE(e2e::eventually([&] {
                        return (ldpath(r, n).find(rpm) != std::string::npos) == s.runs;
                    })) << n;
                else
                    ASSERT_EQ(
                        r.sim().wait(n, "agent-pid!=" + std::to_string(before->proc("agent", n)->pid), e2e::kWaitNs),
                        "")
                        << n;
                ASSERT_EQ(r.sim().wait(n, "lead", e2e::kWaitNs), "") << n;
                EXPECT_EQ(ldpath(r, n).find(rpm) != std::string::npos, s.runs) << n << ": " << ldpath(r, n);
            }
            continue;
        }
        for (const std::string &n : kNodes)
            EXPECT_EQ(ldpath(r, n).find(rpm) != std::string::npos, n == s.node ? !s.runs : s.runs)
                << n << ": " << ldpath(r, n);

        ASSERT_TRUE(e2e::wait_idle(r));
        ASSERT_NO_FATAL_FAILURE(boot(r, s.node, "reload"));
        EXPECT_EQ(ldpath(r, s.node).find(rpm) != std::string::npos, s.runs) << ldpath(r, s.node);
    }

    // A node lost during the self test after the change has ended on every
    // node (its answer held back, then the node down or its agent stopped
    // until the wait for it ends) is one lost during the change: named with
    // the action, among the nodes to reload, and the operation finished with
    // no advice that undoes the change. A card that went down comes back
    // running the SDR's new software; one back before the wait for it ended
    // is asked again, answers, and nothing is lost. So for a node lost once
    // it answered the change's end, before the self test began (another card
    // holds the end open until the primary has seen the node's agent go
    // down): the self test waits for it and names it.
    enum class Loss { down, stopped, back_at_once };
    const struct {
        std::string words, action, node;
        Loss loss;
        bool runs;
        bool after_end = false;
    } in_self_test[] = {
        {"install activate pkg 0 " + pkg + " noprompt", "activate", e2e::kLc1, Loss::down, true},
        {"install deactivate pkg 0 " + pkg + " noprompt", "deactivate", e2e::kRp1, Loss::stopped, false},
        {"install activate pkg 0 " + pkg + " noprompt", "activate", e2e::kLc0, Loss::back_at_once, true},
        {"install deactivate pkg 0 " + pkg + " noprompt", "deactivate", e2e::kLc1, Loss::down, false, true},
        {"install activate pkg 0 " + pkg + " noprompt", "activate", e2e::kRp1, Loss::stopped, true, true},
    };
    for (const auto &s : in_self_test) {
        SCOPED_TRACE(s.words + ", " + s.node + " lost " +
                     (s.after_end ? "after its answer to the change's end" : "during the self test after the change"));
        ASSERT_TRUE(e2e::wait_idle(r));
        const int id = r.last_op_id() + 1;
        const size_t mark = r.log_mark();
        if (s.after_end) {
            ASSERT_EQ(r.fault(e2e::kLc0, "delay msg=4 secs=600 count=1"), "");
        }
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start(s.words + " synchronous");
        std::optional<simrouter::RouterStatus> st = r.sim().status();
        ASSERT_TRUE(st);
        auto row = std::find_if(st->nodes.begin(), st->nodes.end(), [&](const auto &n) { return n.name == s.node; });
        ASSERT_NE(row, st->nodes.end());
        const std::string gone =
            swd::format("Node IP %s PID %d went DOWN.", row->address.c_str(), st->proc("agent", s.node)->pid);
        if (s.after_end) {
            ASSERT_TRUE(e2e::eventually([&] {
                return waited_for(r) == std::set<std::string>{e2e::kLc0} &&
                       holds(r.agent_log(s.node), swd::format("message 4 of op %d\n", id));
            })) << e2e::simctl_swctl(r, "show install request").out;
        } else {
            // Once the change has begun (past a deactivation's self test
            // before it), the node holds its answer to the self test after it.
            ASSERT_TRUE(e2e::eventually([&] {
                return holds(r.agent_log(s.node), swd::format("message 3 of op %d\n", id));
            })) << r.agent_log(s.node);
            ASSERT_EQ(r.fault(s.node, "delay msg=25 secs=600 count=1"), "");
            ASSERT_EQ(r.wait_log({"POST_OP: Requesting agent on all nodes for self-test status."}, mark), "");
            ASSERT_TRUE(e2e::eventually([&] { return waited_for(r) == std::set<std::string>{s.node}; }))
                << e2e::simctl_swctl(r, "show install request").out;
        }
        const std::string lost = s.node + " went down during " + s.action + "\n";
        std::string err;
        if (s.loss == Loss::stopped) {
            ASSERT_TRUE(r.sim().call("agent " + s.node + " stop", &err)) << err;
            if (s.after_end) {
                ASSERT_EQ(r.wait_log({gone}, mark), "");
                ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
            }
            ASSERT_TRUE(e2e::eventually([&] { return holds(r.op_log(id), lost); })) << r.op_log(id);
        } else {
            ASSERT_TRUE(r.sim().call("node " + s.node + " down", &err)) << err;
            if (s.after_end) {
                ASSERT_EQ(r.wait_log({gone}, mark), "");
                ASSERT_EQ(r.clear_faults(e2e::kLc0), "");
            }
            if (s.loss == Loss::down) {
                ASSERT_TRUE(e2e::eventually([&] { return holds(r.op_log(id), lost); })) << r.op_log(id);
            }
            ASSERT_NO_FATAL_FAILURE(boot(r, s.node, "up"));
        }
        const std::string text = c.until_release();
        if (s.loss == Loss::stopped) {
            ASSERT_TRUE(r.sim().call("agent " + s.node + " cont", &err)) << err;
            ASSERT_EQ(r.clear_faults(s.node), "");
        }
        if (s.loss == Loss::back_at_once) {
            EXPECT_TRUE(holds_in_order(text, {"action completed successfully\n", " finished successfully\n"})) << text;
            EXPECT_FALSE(holds(text, "went down during")) << text;
        } else {
            expect_named_for_reload(text, lost, s.action);
        }
        EXPECT_FALSE(holds(text, "unknown")) << text;
        EXPECT_EQ(sdr_rpms(r).count(rpm) == 1, s.runs);
        for (const std::string &n : kNodes)
            EXPECT_EQ(ldpath(r, n).find(rpm) != std::string::npos, s.runs) << n << ": " << ldpath(r, n);
    }

    // The primary's daemon stopped (SIGSTOP) just after a commit started,
    // longer than a node's silence takes to be its agent's loss (150 s of
    // the router's clock): no node is silent while the daemon runs, none is
    // judged lost, and the commit goes on.
    ASSERT_TRUE(e2e::wait_idle(r));
    {
        const int id = r.last_op_id() + 1;
        std::optional<simrouter::RouterStatus> st = r.sim().status();
        ASSERT_TRUE(st);
        const simrouter::ProcRow *daemon = st->proc("daemon", st->primary);
        ASSERT_NE(daemon, nullptr);
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start("install commit synchronous");
        ASSERT_TRUE(e2e::eventually([&] { return !r.op_log(id).empty(); }));
        ASSERT_EQ(kill(daemon->pid, SIGSTOP), 0);
        // The stop itself is the fault: 160 s of the router's clock.
        swd::clock_sleep(16 * e2e::kSec);
        ASSERT_EQ(kill(daemon->pid, SIGCONT), 0);
        const std::string text = c.until_release();
        EXPECT_TRUE(holds(text, " finished successfully\n")) << text;
        EXPECT_FALSE(holds(text, "is not responding")) << text;
        for (const std::string &n : kNodes)
            EXPECT_EQ(r.sim().wait(n, "committed-contains=" + rpm, e2e::kWaitNs), "") << n;
    }
}

// A line card reloaded into its own committed set runs other software than
// the SDR: the refusal of the next operation names it and the cause. The
// system reload to the committed software brings the plane and every node
// back to it, the image's own release of fibd included, and the next
// operation runs.
TEST(SdrSoftwareE2E, OutOfLineNodeNamedThenTheSystemReloadsToItsCommittedSoftware)
{
    Router r(74, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string ospfd = r.seed_package(e2e::node_package("quilvane-ospfd", "1.0"));
    const std::string fibd = r.seed_package(e2e::node_package("quilvane-fibd", "1.1"));
    ASSERT_FALSE(ospfd.empty() || fibd.empty());
    e2e::Output o = op(r, "install prepare pkg 0 " + ospfd + " " + fibd);
    ASSERT_TRUE(finished(o)) << o.out;
    o = op(r, "install activate noprompt");
    ASSERT_TRUE(finished(o)) << o.out;
    ASSERT_EQ(sdr_rpms(r).count("quilvane-ospfd-1.0-r701"), 1u);
    ASSERT_EQ(sdr_rpms(r).count(e2e::kFibdNew), 1u);

    ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "reload --committed"));
    o = op(r, "install commit");
    EXPECT_TRUE(holds_in_order(o.out, {"Master & Local SWP mismatch found",
                                       "quilvane-ospfd-1.0-r701 not active; " + e2e::kFibdOld +
                                           " active beyond the SDR's software on " + e2e::kLc1 + "\n",
                                       " aborted\n"}))
        << o.out;

    std::optional<simrouter::RouterStatus> st = r.sim().status();
    ASSERT_TRUE(st);
    const std::string primary = st->primary;
    const size_t mark = r.log_mark(primary);
    ASSERT_EQ(r.sim().reload_committed(), "");
    for (const std::string &n : kNodes) {
        ASSERT_EQ(r.sim().wait(n, "agent-pid!=" + std::to_string(st->proc("agent", n)->pid), e2e::kWaitNs), "") << n;
        EXPECT_EQ(r.sim().wait(n, "lead", e2e::kWaitNs), "") << n;
        EXPECT_EQ(ldpath(r, n).find("quilvane-ospfd"), std::string::npos) << n << ": " << ldpath(r, n);
        EXPECT_NE(ldpath(r, n).find(e2e::kFibdOld), std::string::npos) << n << ": " << ldpath(r, n);
        EXPECT_FALSE(in_rpmdb(r, n, e2e::kFibdNew)) << n;
    }
    EXPECT_EQ(sdr_rpms(r).count("quilvane-ospfd-1.0-r701"), 0u);
    EXPECT_EQ(sdr_rpms(r).count(e2e::kFibdOld), 1u);
    ASSERT_EQ(r.wait_log({"Inst_mgr go active."}, mark, primary), "");

    o = op(r, "install prepare pkg 0 " + ospfd);
    EXPECT_TRUE(finished(o)) << o.out;
    o = op(r, "install activate noprompt");
    EXPECT_TRUE(finished(o)) << o.out;
    for (const std::string &n : kNodes)
        EXPECT_EQ(r.sim().wait(n, "active-contains=quilvane-ospfd-1.0-r701", e2e::kWaitNs), "") << n;
}

// A line card reloaded into its own committed set runs a package that the
// SDR's active software no longer holds: a deactivation of that package is
// not passed over as one without impact, the nodes' self test names the
// card and the package.
TEST(SdrSoftwareE2E, DeactivationOfAPackageANodeRunsBeyondTheSdrNamesTheNode)
{
    Router r(74, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string isisd = prepared(r, "quilvane-isisd");
    ASSERT_FALSE(isisd.empty());
    e2e::Output o = op(r, "install activate noprompt");
    ASSERT_TRUE(finished(o)) << o.out;
    o = op(r, "install commit");
    ASSERT_TRUE(finished(o)) << o.out;

    // A word where a package name belongs that names no active package (a
    // misspelled "noprompt") stops the deactivation before anything changes.
    o = op(r, "install deactivate pkg 0 " + isisd + " norpompt");
    EXPECT_TRUE(holds_in_order(o.out, {"ERROR: Following packages are not active:\n", "\tnorpompt\n", " aborted\n"}))
        << o.out;
    EXPECT_EQ(o.status, 40) << o.out;
    ASSERT_EQ(sdr_rpms(r).count("quilvane-isisd-1.0-r701"), 1u);
    // Without "synchronous" the first swctl is let go (status 0); the copy
    // left in the background shows the abort's reason before the abort, as
    // a synchronous one is shown it.
    ASSERT_TRUE(e2e::wait_idle(r));
    o = e2e::simctl_swctl(r, "install remove pkg 0 " + isisd);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(holds_in_order(o.out, {"Install operation will continue in the background\n",
                                       "ERROR: package 0 not found in software repository\n", " aborted\n"}))
        << o.out;

    o = op(r, "install deactivate pkg 0 " + isisd);
    ASSERT_TRUE(finished(o)) << o.out;
    ASSERT_EQ(sdr_rpms(r).count("quilvane-isisd-1.0-r701"), 0u);

    ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc1, "reload --committed"));
    ASSERT_NE(ldpath(r, e2e::kLc1).find("quilvane-isisd"), std::string::npos) << ldpath(r, e2e::kLc1);
    o = op(r, "install deactivate pkg 0 " + isisd);
    EXPECT_EQ(o.out.find("NO IMPACT OPERATION"), std::string::npos) << o.out;
    EXPECT_TRUE(
        holds_in_order(o.out, {"Master & Local SWP mismatch found",
                               "quilvane-isisd-1.0-r701 active beyond the SDR's software", e2e::kLc1, " aborted\n"}))
        << o.out;
}

// On a router in line, a remove of an inactive package passes the nodes'
// self test and the package goes. A line card that refuses the point of no
// return of a deactivation of a package never committed keeps running it:
// the deactivation ends past that point, the SDR's software holds the package
// no more and the plane's repository still does. A deactivation of it again,
// and its remove, run the nodes' self test and are refused naming the card;
// the package stays in the repository.
TEST(SdrSoftwareE2E, RemoveOfAPackageALostCardStillRunsNamesTheNode)
{
    Router r(74, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string zorv = r.sim().launch().admin_root + "/install_repo/gl/zorv/";
    const std::string inactive = r.seed_package(e2e::node_package("quilvane-rsvpd", "1.0"));
    ASSERT_FALSE(inactive.empty());
    ASSERT_TRUE(std::filesystem::exists(zorv + inactive)) << zorv + inactive;
    e2e::Output o = op(r, "install remove pkg " + inactive);
    EXPECT_TRUE(finished(o)) << o.out;
    EXPECT_FALSE(std::filesystem::exists(zorv + inactive));

    const std::string pkg = prepared(r, "quilvane-pimd"), rpm = "quilvane-pimd-1.0-r701";
    ASSERT_FALSE(pkg.empty());
    o = op(r, "install activate noprompt");
    ASSERT_TRUE(finished(o)) << o.out;
    const std::string repo = zorv + pkg;
    ASSERT_TRUE(std::filesystem::exists(repo)) << repo;

    ASSERT_EQ(r.fault(e2e::kLc1, "refuse msg=12 count=1"), "");
    o = op(r, "install deactivate pkg 0 " + pkg);
    ASSERT_TRUE(holds(o.out, " aborted\n")) << o.out;
    ASSERT_EQ(sdr_rpms(r).count(rpm), 0u) << o.out;
    ASSERT_NE(ldpath(r, e2e::kLc1).find(rpm), std::string::npos) << ldpath(r, e2e::kLc1);

    for (const std::string &words : {"install deactivate pkg 0 " + pkg, "install remove pkg " + pkg}) {
        SCOPED_TRACE(words);
        o = op(r, words);
        EXPECT_EQ(o.out.find("NO IMPACT OPERATION"), std::string::npos) << o.out;
        EXPECT_TRUE(holds_in_order(o.out, {"Master & Local SWP mismatch found",
                                           rpm + " active beyond the SDR's software", e2e::kLc1, " aborted\n"}))
            << o.out;
    }
    EXPECT_TRUE(std::filesystem::exists(repo)) << repo;
}

TEST(SdrSoftwareE2E, OldPrimaryOfAFailoverEarlyInAnActivationComesBackInLine)
{
    Router r(74, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    ASSERT_FALSE(prepared(r, "quilvane-ripd").empty());
    const int id = r.last_op_id() + 1;
    // A line card holds its answer to the software change's begin: the
    // failover comes while the nodes begin it, once the standby holds the
    // checkpoint of that step.
    ASSERT_NO_FATAL_FAILURE(e2e::activation_cut_by_failover(r, id));
    // The new primary resumes without RP0, which counts as a node that went
    // down during the activation.
    std::string log;
    ASSERT_TRUE(e2e::eventually([&] {
        log = r.op_log(id, e2e::kRp1);
        return holds(log, "Ending operation " + std::to_string(id) + "\n");
    })) << log;
    EXPECT_TRUE(holds_in_order(log, {"Restart/failover detected, initiating install operation again.\n",
                                     e2e::kRp0 + " went down during activate\n",
                                     "Install operation " + std::to_string(id) + " finished successfully\n"}))
        << log;

    // A prepare on the new primary names the old one, the first node of the
    // inventory, as down; it prepares the nodes that are up.
    r.use_rp(e2e::kRp1);
    const std::string ospfd = r.seed_package(e2e::node_package("quilvane-ospfd", "1.0"));
    ASSERT_FALSE(ospfd.empty());
    e2e::Output o = op(r, "install prepare pkg 0 " + ospfd);
    EXPECT_TRUE(holds_in_order(o.out, {e2e::kRp0 + " was down when prepare started\n", " finished successfully\n"}))
        << o.out;

    ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kRp0, "up"));
    // Back, the old primary holds no prepare of the package: the activation
    // of the prepare ends at its begin on that node alone and leaves no
    // prepare in effect.
    o = op(r, "install activate noprompt");
    EXPECT_TRUE(holds_in_order(o.out, {"Node " + e2e::kRp0 + " encountered error(s) during operation.", " aborted\n"}))
        << o.out;
    for (const std::string &n : {e2e::kRp1, e2e::kLc0, e2e::kLc1})
        EXPECT_FALSE(holds(o.out, "Node " + n + " encountered error")) << o.out;
    o = op(r, "install commit");
    EXPECT_TRUE(finished(o)) << o.out;
    for (const std::string &n : kNodes) {
        EXPECT_EQ(r.sim().wait(n, "active-contains=quilvane-ripd-1.0-r701", e2e::kWaitNs), "") << n;
        EXPECT_EQ(r.sim().wait(n, "committed-contains=quilvane-ripd-1.0-r701", e2e::kWaitNs), "") << n;
    }
}

// The system reload to the committed software while an activation runs, once
// every node's rpm database holds the package: every node boots with its
// database in line with the committed software, and the package is then
// prepared, activated and committed.
TEST(SdrSoftwareE2E, SystemReloadDuringAnActivationLeavesEveryRpmDatabaseInLine)
{
    Router r(74, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string pkg = prepared(r, "quilvane-ldpd"), rpm = "quilvane-ldpd-1.0-r701";
    ASSERT_FALSE(pkg.empty());
    std::optional<simrouter::RouterStatus> st = r.sim().status();
    ASSERT_TRUE(st);
    const size_t mark = r.log_mark(st->primary);
    {
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start("install activate noprompt");
        ASSERT_TRUE(e2e::eventually([&] {
            return std::all_of(kNodes.begin(), kNodes.end(), [&](const std::string &n) { return in_rpmdb(r, n, rpm); });
        }));
        ASSERT_EQ(r.sim().reload_committed(), "");
    }
    for (const std::string &n : kNodes) {
        ASSERT_EQ(r.sim().wait(n, "agent-pid!=" + std::to_string(st->proc("agent", n)->pid), e2e::kWaitNs), "") << n;
        ASSERT_EQ(r.sim().wait(n, "lead", e2e::kWaitNs), "") << n;
    }
    ASSERT_EQ(r.wait_log({"Inst_mgr go active."}, mark, st->primary), "");
    for (const std::string &n : kNodes) {
        EXPECT_FALSE(in_rpmdb(r, n, rpm)) << n << ": " << r.agent_log(n);
        EXPECT_EQ(ldpath(r, n).find(rpm), std::string::npos) << n;
    }

    e2e::Output o = op(r, "install prepare pkg 0 " + pkg);
    ASSERT_TRUE(finished(o)) << o.out;
    o = op(r, "install activate noprompt");
    ASSERT_TRUE(finished(o)) << o.out;
    o = op(r, "install commit");
    EXPECT_TRUE(finished(o)) << o.out;
    for (const std::string &n : kNodes)
        EXPECT_EQ(r.sim().wait(n, "committed-contains=" + rpm, e2e::kWaitNs), "") << n;
}

// An rpm run that fails on a line card during a deactivation (its database's
// lock held) leaves the package in that database: the next operation's self
// test names the package and the node, and a reload of the node lays its
// software in its database again, after which the operation succeeds.
TEST(SdrSoftwareE2E, NodeReloadLaysTheRpmDatabaseAfterAFailedErase)
{
    Router r(74, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string pkg = prepared(r, "quilvane-ripd"), rpm = "quilvane-ripd-1.0-r701";
    ASSERT_FALSE(pkg.empty());
    e2e::Output o = op(r, "install activate noprompt");
    ASSERT_TRUE(finished(o)) << o.out;

    // The line card holds its answer to the switch; meanwhile the test takes
    // its database's lock, so that the erase at the operation's end fails.
    ASSERT_EQ(r.fault(e2e::kLc0, "delay secs=60 msg=12 count=1"), "");
    const int id = r.last_op_id() + 1;
    swd::UniqueFd lock;
    {
        e2e::Client c(r);
        ASSERT_TRUE(c.connected());
        c.start("install deactivate pkg 0 " + rpm);
        ASSERT_TRUE(e2e::eventually([&] {
            return holds(r.agent_log(e2e::kLc0), swd::format("message 12 of op %d\n", id));
        })) << r.agent_log(e2e::kLc0);
        lock.reset(open((r.root(e2e::kLc0) + "/var/lib/rpm/.rpm.lock").c_str(), O_RDWR));
        ASSERT_TRUE(lock);
        struct flock fl {
        };
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(lock.get(), F_SETLK, &fl), 0);
        c.until_release();
    }
    ASSERT_TRUE(e2e::wait_idle(r));
    lock.reset();
    ASSERT_EQ(ldpath(r, e2e::kLc0).find(rpm), std::string::npos);
    ASSERT_TRUE(in_rpmdb(r, e2e::kLc0, rpm)) << "the erase did not fail";

    o = op(r, "install commit");
    EXPECT_TRUE(holds_in_order(o.out, {"Self test failed (0x40101278ca10080c)",
                                       rpm + " installed beyond it on " + e2e::kLc0 + "\n", " aborted\n"}))
        << o.out;
    ASSERT_NO_FATAL_FAILURE(boot(r, e2e::kLc0, "reload"));
    EXPECT_FALSE(in_rpmdb(r, e2e::kLc0, rpm)) << r.agent_log(e2e::kLc0);
    o = op(r, "install commit");
    EXPECT_TRUE(finished(o)) << o.out;
}

} // namespace
