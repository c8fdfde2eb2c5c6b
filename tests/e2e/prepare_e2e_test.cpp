// install prepare on a whole router of real processes: a package that is
// already active ends the prepare without impact and without a node being
// asked anything; an inactive one is checked against the repository and the
// active profiles, every node cleans its package cache, and the plane
// uploads the file into the primary RP's package cache before the package
// check begins. In the new packaging format a prepare runs to every node's
// prepared store and both RPs' prepare checkpoint, is cleaned, and is
// undone by an abort; an activation that reboots asks the operator first.
#include "e2e_router.hpp"
#include "rpm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::holds_in_order;
using e2e::plane_kinds;
using e2e::Router;

using e2e::kNodes;

// The number of nodes (by address) whose answer `msg` the daemon logged past
// `mark`.
size_t answered(const Router &r, const std::string &msg, size_t mark)
{
    const std::string window = r.daemon_log().substr(mark), line = "Received " + msg + " from ";
    std::set<std::string> from;
    for (size_t at = window.find(line); at != std::string::npos; at = window.find(line, at + 1))
        from.insert(window.substr(at + line.size(), window.find('\n', at) - at - line.size()));
    return from.size();
}

std::string op_log(const Router &r, int id)
{
    const std::string path =
        r.root(e2e::kRp0) + "/var/log/install/instdb/log/install_operation_" + std::to_string(id) + ".log";
    return std::filesystem::exists(path) ? swdtest::read_file(path) : "";
}

// Waits until operation `id`'s log holds `text`.
::testing::AssertionResult op_log_has(const Router &r, int id, const std::string &text)
{
    if (e2e::eventually([&] { return op_log(r, id).find(text) != std::string::npos; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "operation " << id << "'s log lacks \"" << text << "\":\n" << op_log(r, id);
}

std::string agent_log(const Router &r, const std::string &node)
{
    std::string name = node;
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string path = r.sim().launch().log_dir() + "/" + name + ".agent.log";
    return std::filesystem::exists(path) ? swdtest::read_file(path) : "";
}

// The command lines the plane was asked to run (kind 28), in order.
std::vector<std::string> plane_commands(const Router &r)
{
    std::vector<std::string> lines;
    std::optional<simcommon::Json> j = r.plane({{"cmd", "journal"}});
    if (!j || !(*j)["ok"].as_bool())
        return lines;
    for (const simcommon::Json &e : (*j)["entries"].as_array())
        if (e["kind"].as_int() == 28)
            lines.push_back(e["fields"]["cmd"].as_string());
    return lines;
}

bool empty_dir(const std::string &path)
{
    return !std::filesystem::exists(path) || std::filesystem::is_empty(path);
}

TEST(PrepareE2E, ActivePackageEndsWithoutImpactInactiveOneReachesThePackageCheck)
{
    Router r(76);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string old_rpm = r.build_package("fibd", "1.0.0"), new_rpm = r.build_package("fibd", "1.1.0");
    std::optional<simcommon::Json> seeded = r.plane({{"cmd", "seed"}, {"path", old_rpm}, {"active", true}});
    ASSERT_TRUE(seeded && (*seeded)["ok"].as_bool());
    const std::string active = (*seeded)["name"].as_string();
    const std::string inactive = r.seed_package(new_rpm);
    ASSERT_FALSE(inactive.empty());
    Client c(r);
    ASSERT_TRUE(c.connected());

    // Already active: no node is asked to clean its cache.
    size_t mark = r.log_mark();
    c.start("install prepare pkg 0 " + active + " synchronous");
    std::string text = c.until_release();
    EXPECT_TRUE(holds_in_order(text, {"Prepare completed as all the packages are already active\n",
                                      "It is a NO IMPACT OPERATION\nas all packages are already active\n",
                                      "Install operation 1 finished successfully\n"}));
    ASSERT_EQ(r.wait_log({"FSM: entering state PREP_CMD_CHECK", "FSM: entering state SUCCESS"}, mark), "");
    EXPECT_EQ(r.daemon_log().find("Received INSTMSG_MSG_PREP_CLEAN_CACHE", mark), std::string::npos);

    // Inactive: repository, profiles, the nodes' caches, then the upload.
    mark = r.log_mark();
    const size_t before = plane_kinds(r, {16, 50, 8, 55}).size();
    c.start("install prepare pkg 0 " + inactive);
    ASSERT_EQ(r.wait_log({"FSM: entering state PREP_PKG_INFO", "FSM: entering state PREP_PKG_CHECK"}, mark), "");
    // One answer from each of the four nodes.
    EXPECT_EQ(answered(r, "INSTMSG_MSG_PREP_CLEAN_CACHE", mark), 4u) << r.daemon_log().substr(mark);
    std::vector<uint32_t> kinds = plane_kinds(r, {16, 50, 8, 55});
    kinds.erase(kinds.begin(), kinds.begin() + static_cast<long>(std::min(before, kinds.size())));
    EXPECT_EQ(kinds, (std::vector<uint32_t>{16, 50, 8, 55}));
    const std::string cached = r.root(e2e::kRp0) + "/install/instmgr_cache/" + inactive;
    EXPECT_TRUE(e2e::eventually([&] { return std::filesystem::exists(cached); }));
    EXPECT_EQ(swdtest::read_file(cached), swdtest::read_file(new_rpm));
}

// A router in the new packaging format (its nodes installed from base
// packages of the format's group), one operation after another:
// 1. a package given in two releases is refused;
// 2. two inactive packages that both allow a process restart pass the
//    package check with process restart, every node runs its self test and
//    holds both in its prepared store, and both RPs hold the same prepare
//    checkpoint, which swctl's prepare show reads;
// 3. the prepare clean takes them from every node and the checkpoint from
//    both RPs; 4. a second clean finds nothing;
// 5. an abort while the nodes hold back their cache-clean answers has every
//    node drop what it received, and frees the lock;
// 6. an activation of a package that asks for a reboot asks the operator
//    first, and a "no" aborts it; 7. its prepare alone is not asked, and of
//    two SMUs of one package prepared with it the plane's find_obsolete has
//    the newer replace the older in the prepare's list.
TEST(PrepareE2E, NewFormatPrepareCleanAbortAndRebootQuestion)
{
    swdtest::TempRoot pkgs;
    Router r(79, 5, [&](swd::RouterConf &conf) { conf.simulation_keys.set("base.rpm_dir", pkgs.dir()); });
    ASSERT_NO_FATAL_FAILURE(r.up());
    std::vector<std::string> names; // fibd 1.1, extra 1.1, extra 1.0, boot 1.0
    for (auto [base, version, restart] :
         {std::tuple{"quilvane-fibd", "1.1", "dependent"}, std::tuple{"quilvane-extra", "1.1", "dependent"},
          std::tuple{"quilvane-extra", "1.0", "dependent"}, std::tuple{"quilvane-boot", "1.0", "reboot"}}) {
        swdfixture::RpmRecipe rec;
        rec.name = base;
        rec.version = version;
        rec.release = "r701"; // built for the running image 7.0.1
        rec.group = "YOSS-ZORV";
        rec.files = {{std::string("/opt/zorv/") + base + ".txt", std::string(version) + "\n"}};
        rec.tags = {{"VMTYPE", "zorv"},
                    {"RESTARTTYPE", restart},
                    {"Installmethod", "parallel"},
                    {"PACKAGETYPE", "PKG"},
                    {"PACKAGEPRESENCE", "OPTIONAL"}};
        names.push_back(r.seed_package(swdfixture::build_rpm(rec, pkgs.dir())));
        ASSERT_FALSE(names.back().empty());
    }
    const std::string boot = names[3];
    // The running image's release, as the compatibility check reads it (the
    // packages above are built for it).
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    Client c(r);
    ASSERT_TRUE(c.connected());

    // 1. One package in two releases: the sanitiser's finding refuses it, and
    // no scratch directory of the check is left.
    c.start("install prepare pkg 0 " + names[2] + " " + names[1] + " synchronous");
    const std::string refused = c.until_release();
    EXPECT_TRUE(holds_in_order(refused, {"Following packages have instance from different releases in input list.\n "
                                         "\t\tPlease provide only one instance and retry.\n",
                                         "quilvane-extra (", "Action 1: install prepare action aborted\n",
                                         "ERROR!! failed while complete prepare checks on packages\n",
                                         "Install operation 1 aborted\n"}));
    EXPECT_EQ(r.wait_log({"we are in new packaging format"}, 0), "");
    for (const std::string &d : {std::string(), std::string("/var/run/swdeploy")})
        for (const auto &e : std::filesystem::directory_iterator(r.root(e2e::kRp0) + d))
            EXPECT_NE(e.path().filename().string().rfind("pkg.", 0), 0u) << e.path();

    // 2. A local prepare of two process-restart packages.
    size_t mark = r.log_mark();
    c.start("install prepare pkg 0 " + names[0] + " " + names[1]);
    EXPECT_TRUE(holds(c.until_release(), "Install operation will continue in the background\n"));
    ASSERT_EQ(r.wait_log({"FSM: entering state PREP_PKG_CHECK", "FSM_PREP_OP info: base_iso=NULL, rpm_cnt=2 (",
                          "FSM: entering state PRE_OP_CHECK_AGENTS_STATUS"},
                         mark),
              "");
    const std::string window = r.daemon_log().substr(mark);
    EXPECT_TRUE(op_log_has(r, 2, "The prepared software is set to be activated with process restart\n"));
    const size_t info = window.find("FSM_PREP_OP info:");
    const std::string line = window.substr(info, window.find('\n', info) - info);
    for (const std::string &n : {names[0], names[1]})
        EXPECT_NE(line.find("name=" + n), std::string::npos) << line;
    EXPECT_NE(line.find("vm=3, pkg 1:"), std::string::npos) << line;
    EXPECT_TRUE(e2e::eventually([&] { return answered(r, "INSTMSG_MSG_SELF_TEST_DONE", mark) == 4; }))
        << r.daemon_log().substr(mark);
    ASSERT_TRUE(op_log_has(r, 2, "Install operation 2 finished successfully\n"));
    EXPECT_EQ(r.wait_log({"FSM: entering state PREP_LOCAL", "FSM: entering state PREP_SUCCESS"}, mark), "");
    // Every node holds both packages in its prepared store.
    for (const std::string &node : kNodes)
        for (const std::string &n : {names[0], names[1]}) {
            SCOPED_TRACE(node + " " + n);
            EXPECT_TRUE(e2e::eventually(
                [&] { return agent_log(r, node).find("file " + n + " prepared (op 2, ") != std::string::npos; }));
            EXPECT_TRUE(std::filesystem::exists(r.root(node) + "/install/swagent/prepared/" + n));
        }
    // Both RPs hold the same prepare checkpoint, with the restart type.
    const std::string chkpt = "/var/log/install/instdb/prepare_chkpt";
    std::string written;
    EXPECT_TRUE(e2e::eventually([&] {
        written =
            std::filesystem::exists(r.root(e2e::kRp0) + chkpt) ? swdtest::read_file(r.root(e2e::kRp0) + chkpt) : "";
        return !written.empty() && std::filesystem::exists(r.root(e2e::kRp1) + chkpt) &&
               swdtest::read_file(r.root(e2e::kRp1) + chkpt) == written;
    }));
    for (const std::string &node : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::instdb_closed(r, node, {"prepare_chkpt"}));
    // In the prepare checkpoint's layout: no image, process restart, the
    // prepare alone, the two files, the four nodes, one package entry each.
    EXPECT_EQ(written, "operation_id 2\nbase_iso NONE\nrestart_type 1\nsystem_op 0\nis_optim_prepare 0\nprepare_only "
                       "1\nrpm_cnt 2\n" +
                           names[0] + " " + names[1] +
                           " is_host_iso_smu_present 0\n\nnode_cnt 4\n0 65536 131073 196609 "
                           "\npkg_count 2\n\nPackage_Name " +
                           names[0] + "\nPackage_type 8\nRPM_count 1\n" + names[0] + " \nPackage_Name " + names[1] +
                           "\nPackage_type 8\nRPM_count 1\n" + names[1] +
                           " \ncrvm_smu_op 0\nsdr_upgrade 0\nSP_COUNT 0\n");
    // swctl shows what the prepare left ready (the names without their
    // architecture) and the prepare's log.
    auto shown_name = [](const std::string &n) { return " " + n.substr(0, n.rfind(".x86_64")) + "\n"; };
    // The log's last line comes before the daemon lets the operation go;
    // until then the view answers that an operation is in progress.
    ASSERT_TRUE(e2e::wait_idle(r));
    e2e::Output shown = e2e::simctl_swctl(r, "show install prepare");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(holds_in_order(shown.out, {"Prepared Boot Image:  NONE\n", "Prepared Boot Partition:  NONE\n",
                                           "Restart Type: Process restart\n", "Prepared Packages:\n",
                                           shown_name(names[0]), shown_name(names[1]),
                                           "Use the \"install activate\" command to activate the prepared packages.\n",
                                           "Use the \"install prepare clean\" command to undo"}))
        << shown.out;
    shown = e2e::simctl_swctl(r, "show install log 2");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(holds_in_order(shown.out, {"Install operation 2 started by", "install prepare", names[0], names[1],
                                           "The prepared software is set to be activated with process restart\n",
                                           "Install operation 2 finished successfully\n"}))
        << shown.out;

    // 3. The prepare clean.
    mark = r.log_mark();
    c.start("install prepare clean");
    c.until_release();
    ASSERT_TRUE(op_log_has(r, 3, "Install operation 3 finished successfully\n"));
    EXPECT_TRUE(holds_in_order(op_log(r, 3), {"Action 1: install prepare clean action completed successfully\n",
                                              "Install operation 3 finished successfully\n"}));
    EXPECT_EQ(answered(r, "INSTMSG_MSG_PREP_CLEAN_CACHE", mark), 4u) << r.daemon_log().substr(mark);
    for (const std::string &node : kNodes)
        EXPECT_TRUE(e2e::eventually([&] { return empty_dir(r.root(node) + "/install/swagent/prepared"); })) << node;
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        for (const std::string &file : {chkpt, std::string("/var/log/install/instdb/router.cfg")})
            EXPECT_TRUE(e2e::eventually([&] { return !std::filesystem::exists(r.root(rp) + file); })) << rp << file;

    // 4. Nothing left to clean.
    c.start("install prepare clean synchronous");
    std::string text = c.until_release();
    EXPECT_TRUE(holds_in_order(
        text, {"No pending install prepare operation found, abort this operation \n", "Install operation 4 aborted\n"}))
        << text;

    // 5. An abort while every node holds back its answer to the cache clean:
    // the prepare goes on to the end of the push, then every node drops what
    // it received.
    for (const std::string &node : kNodes)
        ASSERT_EQ(r.fault(node, "delay msg=2 secs=5"), "") << node;
    Client aborter(r);
    ASSERT_TRUE(aborter.connected());
    mark = r.log_mark();
    c.start("install prepare pkg 0 " + names[0] + " " + names[1]);
    c.until_release();
    ASSERT_EQ(r.wait_log({"FSM: entering state PREP_PKG_INFO", "Sending INSTMSG_MSG_PREP_CLEAN_CACHE msg"}, mark), "");
    aborter.start("install abort");
    EXPECT_TRUE(
        holds(aborter.until_release(), "Install operation 5 is set to abort, will continue in the background\n"));
    ASSERT_TRUE(op_log_has(r, 5, "Install operation 5 aborted\n"));
    EXPECT_TRUE(holds_in_order(op_log(r, 5), {"Start preparing software for local installation\n",
                                              "Action 1: install prepare action aborted by user\n"}));
    EXPECT_EQ(r.wait_log({"Package push to all nodes is now complete", "FSM: entering state PREP_LOCAL_ABORT"}, mark),
              "");
    EXPECT_EQ(answered(r, "INSTMSG_MSG_PREP_LOCAL_ABORT", mark), 4u) << r.daemon_log().substr(mark);
    for (const std::string &node : kNodes) {
        SCOPED_TRACE(node);
        EXPECT_NE(agent_log(r, node).find("file " + names[0] + " prepared (op 5, "), std::string::npos);
        for (const char *d : {"prepared", "cache"})
            EXPECT_TRUE(e2e::eventually([&] { return empty_dir(r.root(node) + "/install/swagent/" + d); })) << d;
        EXPECT_EQ(r.clear_faults(node), "");
    }

    // 6. An activation that reboots: the operator is asked, and "no" aborts
    // (the lock the abort above freed is taken again).
    c.start("install activate pkg 0 " + boot);
    const std::string question = c.next("yesno ");
    EXPECT_NE(question.find("This install operation will reboot the sdr, continue?"), std::string::npos) << question;
    c.send("yes 0");
    ASSERT_TRUE(op_log_has(r, 6, "Install operation 6 aborted\n"));
    EXPECT_TRUE(
        holds_in_order(op_log(r, 6), {"This install operation will reboot the sdr, continue?",
                                      "User aborted this install operation\n", "Install operation 6 aborted\n"}));

    // 7. The prepare alone is not asked. With it come two SMUs of one
    // package, the newer obsoleting the older: the daemon asks the plane (a
    // command, kind 28) which one survives and prepares the newer alone.
    std::vector<std::string> smus; // 1.0.0.3, 1.0.0.5
    for (const char *version : {"1.0.0.3", "1.0.0.5"}) {
        swdfixture::RpmRecipe rec;
        rec.name = "quilvane-extra";
        rec.version = version;
        rec.release = "r701.DFXab12345";
        rec.group = "YOSS-ZORV";
        rec.files = {{"/opt/zorv/quilvane-extra.txt", std::string(version) + "\n"}};
        if (smus.size() == 1)
            rec.obsoletes = {"quilvane-extra < " + std::string(version)};
        rec.tags = {{"VMTYPE", "zorv"},
                    {"RESTARTTYPE", "dependent"},
                    {"Installmethod", "parallel"},
                    {"PACKAGETYPE", "SMU"},
                    {"PACKAGEPRESENCE", "OPTIONAL"}};
        smus.push_back(r.seed_package(swdfixture::build_rpm(rec, pkgs.dir())));
        ASSERT_FALSE(smus.back().empty());
    }
    const size_t commands = plane_commands(r).size();
    c.start("install prepare pkg 0 " + boot + " " + smus[0] + " " + smus[1]);
    EXPECT_TRUE(op_log_has(r, 7, "The prepared software is set to be activated with system reboot\n"));
    EXPECT_TRUE(op_log_has(r, 7, "Install operation 7 finished successfully\n"));
    std::vector<std::string> asked = plane_commands(r);
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(std::min(commands, asked.size())));
    EXPECT_EQ(asked, std::vector<std::string>{"source /opt/ostrela/tolvaran/bin/swtasks.sh; find_obsolete '" + smus[1] +
                                              "' '" + smus[0] + "'"});
    const std::string log7 = op_log(r, 7);
    const size_t from = log7.find("Optimized package list:\n"),
                 to = log7.find("Action 1: install prepare action started\n");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << log7;
    const std::string list = log7.substr(from, to - from);
    EXPECT_TRUE(holds_in_order(list, {"    " + boot + "\n", "    " + smus[1] + "\n"}));
    EXPECT_FALSE(holds(list, smus[0]));
}
} // namespace

namespace
{
// A line card is down when a prepare starts (the inventory has said so,
// while package distribution still counts its agent until its silence is
// long enough): the console names it at once and no step waits for it; the
// prepare goes on with the nodes that are up. Meanwhile the request view
// says whose answer the operation waits for (the other line card holds its
// disk-space answer back).
TEST(PrepareE2E, NodeDownBeforeThePrepareIsNamedAtOnceAndTheWaitIsShown)
{
    Router r(77);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string pkg = r.seed_package(r.build_package("zorv-down-pkg"));
    ASSERT_FALSE(pkg.empty());
    ASSERT_EQ(r.fault(e2e::kLc1, "delay msg=27 secs=60"), "");
    const size_t mark = r.log_mark();
    std::string error;
    ASSERT_TRUE(r.sim().call("node " + e2e::kLc0 + " down", &error)) << error;
    ASSERT_EQ(r.wait_log({"Node to be removed : "}, mark), "");
    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install prepare pkg 0 " + pkg + " synchronous");
    // The nodes that are up answer at their pace (a loaded host may show
    // one of them awaited at first); the down card is awaited in no view.
    const std::string waiting = "Waiting for the answer of node(s): ";
    e2e::Output shown;
    std::string down_awaited;
    EXPECT_TRUE(e2e::eventually([&] {
        shown = e2e::simctl_swctl(r, "show install request");
        const size_t at = shown.out.find(waiting);
        if (at != std::string::npos &&
            shown.out.substr(at, shown.out.find('\n', at) - at).find(e2e::kLc0) != std::string::npos)
            down_awaited = shown.out;
        return holds_in_order(shown.out, {"The install operation 1 is ", waiting + e2e::kLc1 + "\n"});
    })) << shown.out;
    EXPECT_EQ(down_awaited, "");
    const std::string text = c.until_release();
    EXPECT_TRUE(holds_in_order(
        text, {e2e::kLc0 + " was down when prepare started\n", "Action 1: install prepare action started\n"}))
        << text;
    // No step waited for it: the nodes' rounds ended and the package check
    // came.
    EXPECT_EQ(r.wait_log({"FSM: entering state PREP_PKG_CHECK"}, mark), "");
    EXPECT_FALSE(holds(text, "went down during")) << text;
}
} // namespace
