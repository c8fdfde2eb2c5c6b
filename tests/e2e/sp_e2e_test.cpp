// Service packs on a whole router of real processes: a tar of one's
// information file and packages, and another's image, are added from the
// primary RP's disk (the plane expands each into its repository and its
// catalogue of service packs); a service pack is prepared by its name (its
// information file comes to the RP's own package cache and names the packages
// to prepare) and activated, and its packages run on every node; the other,
// activated after it, supersedes it on every node; both are deactivated by
// their names. Nothing of them reaches the host's /install.
#include "e2e_router.hpp"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::holds_in_order;
using e2e::Router;

using e2e::kNodes;

// The log of operation `op` once it has ended and the daemon is idle again:
// the log's last line is written before the daemon lets the operation go, and
// until then a show of the nodes' packages is answered "Install operation is
// in progress" and the next start is refused.
std::string wait_op_end(const Router &r, int op, uint64_t limit_ns = e2e::kWaitNs)
{
    const std::string end = "Ending operation " + std::to_string(op) + "\n";
    e2e::eventually([&] { return r.op_log(op).find(end) != std::string::npos; }, limit_ns);
    EXPECT_TRUE(e2e::wait_idle(r)) << "operation " << op;
    return r.op_log(op);
}

// The block of node `node` in the text of "show install superseded" (up to
// the next node's), or nothing when the text has none.
std::optional<std::string> node_block(const std::string &shown, const std::string &node)
{
    const size_t at = shown.find(" Node " + node + " [");
    if (at == std::string::npos)
        return std::nullopt;
    const size_t next = shown.find("\n Node ", at);
    return shown.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
}

TEST(ServicePackE2E, AddedFromATarAndAnImageActivatedSupersededAndDeactivatedOnEveryNode)
{
    Router r(94, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    // Two service packs that update fibd, whose base release every node
    // runs: one as a tar of its information file and package, one as its
    // image.
    const std::string sp1 = "quilvane-sp1-7.0.1", sp2 = "quilvane-sp2-7.0.1";
    const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
    ASSERT_FALSE(rpm.empty());
    const std::string file = fs::path(rpm).filename().string();
    const std::string dir = r.root(e2e::kRp0) + "/misc/disk1/sp";
    const auto info = [&file](const std::string &sp) {
        return "Name: " + sp + "\nZorvcount: 1\nPackagepath: zorv_rpms/" + file + "\n";
    };
    fs::create_directories(dir);
    fs::copy_file(rpm, dir + "/" + file, fs::copy_options::overwrite_existing);
    swdtest::write_file(dir + "/" + sp1, info(sp1));
    swdfixture::build_tar(dir, {sp1, file}, dir + "/" + sp1 + ".tar");
    const std::string image = r.root(e2e::kRp0) + "/misc/disk1/image";
    swdfixture::write_tree(image, {{"sp_info.txt", info(sp2)}, {"zorv_rpms/" + file, swdtest::read_file(rpm)}});
    swdfixture::build_iso(image, dir + "/" + sp2 + ".iso", "SERVICEPACK");

    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install add source /misc/disk1/sp " + sp1 + ".tar synchronous");
    std::string text = c.until_release();
    ASSERT_TRUE(holds_in_order(text, {"Packages added:\n", sp1 + "\n", "Install operation 1 finished successfully\n"}))
        << text;
    // The console is released before the daemon is idle again.
    ASSERT_TRUE(e2e::wait_idle(r));

    // The image's information, copied out of it, names its content.
    c.start("install add source /misc/disk1/sp " + sp2 + ".iso synchronous");
    text = c.until_release();
    ASSERT_TRUE(holds_in_order(text, {"Content of the SP will be added individually.\n",
                                      "SP " + sp2 + " contains the following SMU(s):\n", "    1. " + e2e::kFibdNew,
                                      "Install operation 2 finished successfully\n"}))
        << text;
    ASSERT_TRUE(e2e::wait_idle(r));

    c.start("install prepare pkg 0 " + sp1);
    text = wait_op_end(r, 3);
    ASSERT_TRUE(holds_in_order(text, {"Content of the SP will be prepared individually.\n",
                                      "SP " + sp1 + " contains the following SMU(s):\n", "    1. " + e2e::kFibdNew,
                                      "Install operation 3 finished successfully\n"}))
        << text;

    c.start("install activate noprompt");
    text = wait_op_end(r, 4, 2 * e2e::kWaitNs);
    EXPECT_TRUE(holds_in_order(text, {"Install operation 4 finished successfully\n"})) << text;
    for (const std::string &n : kNodes)
        EXPECT_EQ(r.sim().wait(n, "active-contains=" + e2e::kFibdNew, e2e::kWaitNs), "") << n;

    // The second service pack holds nothing that is not active: it becomes
    // the active one, and every node shows the first superseded by it.
    c.start("install activate pkg 0 " + sp2 + " noprompt");
    text = wait_op_end(r, 5, 2 * e2e::kWaitNs);
    EXPECT_TRUE(holds_in_order(text, {"These SMU(s) are now available as Service Pack " + sp2 + "\n",
                                      "Install operation 5 finished successfully\n"}))
        << text;
    e2e::Output shown = e2e::simctl_swctl(r, "show install superseded");
    EXPECT_EQ(shown.status, 0);
    for (const std::string &n : kNodes) {
        const std::optional<std::string> block = node_block(shown.out, n);
        if (!block) {
            ADD_FAILURE() << "no block of node " << n << " in the show:\n" << shown.out;
            continue;
        }
        EXPECT_TRUE(
            holds_in_order(*block, {"    Superseded Packages: 1\n", "      " + sp1 + " is fully superseded by " + sp2}))
            << n << "\n"
            << shown.out;
    }

    // The package view shows the active service pack and the active boot
    // image, as the active view names them.
    shown = e2e::simctl_swctl(r, "show install package " + sp2);
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(holds_in_order(shown.out, {"Name        : " + sp2 + "\nType        : service pack\n", e2e::kFibdNew}))
        << shown.out;
    shown = e2e::simctl_swctl(r, "show install active");
    std::smatch boot;
    ASSERT_TRUE(std::regex_search(shown.out, boot, std::regex(" +(\\S+) version=\\S+ \\[Boot image\\]\n")))
        << shown.out;
    const std::string boot_image = boot[1].str();
    shown = e2e::simctl_swctl(r, "show install package " + boot_image);
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(holds(shown.out, "Name        : " + boot_image + "\n")) << shown.out;
    EXPECT_TRUE(holds(shown.out, "Type        : boot image\n")) << shown.out;

    // Both deactivated by their names: the package they brought goes from
    // every node.
    c.start("install deactivate pkg 0 " + sp1 + " " + sp2);
    text = wait_op_end(r, 6, 2 * e2e::kWaitNs);
    EXPECT_TRUE(
        holds_in_order(text, {"Content of the SP will be deactivated individually.\n", "Packages to be deactivated:\n",
                              "    " + e2e::kFibdNew, "Install operation 6 finished successfully\n"}))
        << text;
    for (const std::string &n : kNodes)
        EXPECT_TRUE(e2e::eventually([&] {
            return swdtest::read_file(r.root(n) + "/install/instdb/local/zorv_ldpath.txt").find(e2e::kFibdNew) ==
                   std::string::npos;
        })) << n;
}

} // namespace
