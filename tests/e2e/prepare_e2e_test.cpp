// install prepare on a whole router of real processes: a package that is
// already active ends the prepare without impact and without a node being
// asked anything; an inactive one is checked against the repository and the
// active profiles, every node cleans its package cache, and the plane
// uploads the file into the primary RP's package cache before the package
// check begins.
#include "e2e_router.hpp"
#include "rpm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace
{

using e2e::Client;
using e2e::holds_in_order;
using e2e::plane_kinds;
using e2e::Router;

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
    const std::string window = r.daemon_log().substr(mark);
    // One answer from each of the four nodes.
    const std::string line = "Received INSTMSG_MSG_PREP_CLEAN_CACHE from ";
    std::set<std::string> from;
    for (size_t at = window.find(line); at != std::string::npos; at = window.find(line, at + 1))
        from.insert(window.substr(at + line.size(), window.find('\n', at) - at - line.size()));
    EXPECT_EQ(from.size(), 4u) << window;
    std::vector<uint32_t> kinds = plane_kinds(r, {16, 50, 8, 55});
    kinds.erase(kinds.begin(), kinds.begin() + static_cast<long>(std::min(before, kinds.size())));
    EXPECT_EQ(kinds, (std::vector<uint32_t>{16, 50, 8, 55}));
    const std::string cached = r.root(e2e::kRp0) + "/install/instmgr_cache/" + inactive;
    EXPECT_TRUE(e2e::eventually([&] { return std::filesystem::exists(cached); }));
    EXPECT_EQ(swdtest::read_file(cached), swdtest::read_file(new_rpm));
}

} // namespace

namespace
{
// A router in the new packaging format (its nodes installed from base
// packages of the format's group): a package given in two releases is
// refused; two inactive packages that both allow a process restart pass the
// package check with process restart, every node runs its self test, and
// the prepare input names both router-plane packages.
TEST(PrepareE2E, PackageCheckInTheNewFormatChoosesProcessRestart)
{
    swdtest::TempRoot pkgs;
    Router r(79, 5, [&](swd::RouterConf &conf) { conf.simulation_keys.set("base.rpm_dir", pkgs.dir()); });
    ASSERT_NO_FATAL_FAILURE(r.up());
    std::vector<std::string> names; // fibd 1.1, extra 1.1, extra 1.0
    for (auto [base, version] :
         {std::pair{"quilvane-fibd", "1.1"}, {"quilvane-extra", "1.1"}, {"quilvane-extra", "1.0"}}) {
        swdfixture::RpmRecipe rec;
        rec.name = base;
        rec.version = version;
        rec.release = "r701"; // built for the running image 7.0.1
        rec.group = "YOSS-ZORV";
        rec.files = {{std::string("/opt/zorv/") + base + ".txt", std::string(version) + "\n"}};
        rec.tags = {{"VMTYPE", "zorv"},
                    {"RESTARTTYPE", "dependent"},
                    {"Installmethod", "parallel"},
                    {"PACKAGETYPE", "PKG"},
                    {"PACKAGEPRESENCE", "OPTIONAL"}};
        names.push_back(r.seed_package(swdfixture::build_rpm(rec, pkgs.dir())));
        ASSERT_FALSE(names.back().empty());
    }
    // The running image's release, as the compatibility check reads it (the
    // packages above are built for it).
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    Client c(r);
    ASSERT_TRUE(c.connected());

    // One package in two releases: the sanitiser's finding refuses it, and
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

    size_t mark = r.log_mark();
    c.start("install prepare pkg 0 " + names[0] + " " + names[1]);
    ASSERT_EQ(r.wait_log({"FSM: entering state PREP_PKG_CHECK", "FSM_PREP_OP info: base_iso=NULL, rpm_cnt=2 (",
                          "FSM: entering state PRE_OP_CHECK_AGENTS_STATUS"},
                         mark),
              "");
    const std::string window = r.daemon_log().substr(mark);
    const std::string op_log = r.root(e2e::kRp0) + "/var/log/install/instdb/log/install_operation_2.log";
    EXPECT_TRUE(e2e::eventually([&] {
        return swdtest::read_file(op_log).find("The prepared software is set to be activated with process restart\n") !=
               std::string::npos;
    })) << swdtest::read_file(op_log);
    const size_t info = window.find("FSM_PREP_OP info:");
    const std::string line = window.substr(info, window.find('\n', info) - info);
    for (const std::string &n : {names[0], names[1]})
        EXPECT_NE(line.find("name=" + n), std::string::npos) << line;
    EXPECT_NE(line.find("vm=3, pkg 1:"), std::string::npos) << line;
    const std::string self_test = "Received INSTMSG_MSG_SELF_TEST_DONE from ";
    EXPECT_TRUE(e2e::eventually([&] {
        const std::string w = r.daemon_log().substr(mark);
        std::set<std::string> from;
        for (size_t at = w.find(self_test); at != std::string::npos; at = w.find(self_test, at + 1))
            from.insert(w.substr(at + self_test.size(), w.find('\n', at) - at - self_test.size()));
        return from.size() == 4;
    })) << r.daemon_log().substr(mark);
    // The restart type reaches the standby RP's prepare checkpoint.
    const std::string standby = r.root(e2e::kRp1) + "/var/log/install/instdb/prepare_chkpt";
    EXPECT_TRUE(e2e::eventually([&] {
        return std::filesystem::exists(standby) &&
               swdtest::read_file(standby).find("\nrestart_type 1\n") != std::string::npos;
    }));

    // Once that prepare is cleaned, a package that asks for a reboot is
    // prepared for activation with a system reboot.
    ASSERT_TRUE(e2e::eventually([&] {
        return swdtest::read_file(op_log).find("Install operation 2 finished successfully\n") != std::string::npos;
    })) << swdtest::read_file(op_log);
    c.start("install prepare clean");
    const std::string op3 = r.root(e2e::kRp0) + "/var/log/install/instdb/log/install_operation_3.log";
    ASSERT_TRUE(e2e::eventually([&] {
        return swdtest::read_file(op3).find("Install operation 3 finished successfully\n") != std::string::npos;
    })) << swdtest::read_file(op3);
    swdfixture::RpmRecipe rec;
    rec.name = "quilvane-boot";
    rec.version = "1.0";
    rec.release = "r701";
    rec.group = "YOSS-ZORV";
    rec.files = {{"/opt/zorv/quilvane-boot.txt", "1.0\n"}};
    rec.tags = {{"VMTYPE", "zorv"},
                {"RESTARTTYPE", "reboot"},
                {"Installmethod", "parallel"},
                {"PACKAGETYPE", "PKG"},
                {"PACKAGEPRESENCE", "OPTIONAL"}};
    const std::string boot = r.seed_package(swdfixture::build_rpm(rec, pkgs.dir()));
    ASSERT_FALSE(boot.empty());
    c.start("install prepare pkg 0 " + boot);
    const std::string op4 = r.root(e2e::kRp0) + "/var/log/install/instdb/log/install_operation_4.log";
    EXPECT_TRUE(e2e::eventually([&] {
        return swdtest::read_file(op4).find("The prepared software is set to be activated with system reboot\n") !=
               std::string::npos;
    })) << swdtest::read_file(op4);
}
} // namespace
