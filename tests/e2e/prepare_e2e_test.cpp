// install prepare on a whole router of real processes: a package that is
// already active ends the prepare without impact and without a node being
// asked anything; an inactive one is checked against the repository and the
// active profiles, every node cleans its package cache, and the plane
// uploads the file into the primary RP's package cache before the package
// check begins.
#include "e2e_router.hpp"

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
