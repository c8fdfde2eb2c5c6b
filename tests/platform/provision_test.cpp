// A provisioned node root has what every node has, and what its own node of
// the router says.
#include "swd/provision.hpp"

#include "regtree.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace
{

class NodeRootTest : public swdtest::RootedTest
{
  protected:
    mode_t mode(const std::string &abs) const
    {
        struct stat st = {};
        return stat(root.path(abs).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

} // namespace

TEST_F(NodeRootTest, LineCardWithTheAdministrationPlane)
{
    swd::RouterConf r;
    r.add_node("0/RP0/VM0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
    r.add_node("0/0/CPU0", 0, 2, 0, 0, PLATFORM_CARD_LC).instances = "0,1";
    swd::NodeRootOptions options;
    options.admin_plane = true;
    ASSERT_EQ(swd::provision_node_root(root.dir(), r, "0/0/CPU0", options), "");

    EXPECT_EQ(mode("/tmp"), 01777u);
    for (const char *dir : {"/install/tmp", "/var/log/install"})
        EXPECT_TRUE(fs::is_directory(root.path(dir))) << dir;
    for (const char *script : {"/pkg/bin/swtasks.sh", "/pkg/bin/swtasks.py", "/pkg/bin/swlist.py", "/pkg/bin/swhook.py",
                               "/pkg/bin/swmeta.sh", "/pkg/bin/swfetch.sh", "/pkg/bin/swscrub.py",
                               "/pkg/sbin/fscopytool", "/opt/ostrela/tolvaran/bin/capsguide.py"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root.path(script)))) << script;
        EXPECT_EQ(mode(script), 0755u) << script;
    }
    EXPECT_EQ(regtree_library_present(), 1) << "the test's root is the current node root";
    EXPECT_EQ(root.read("/root/card_instances.txt"), "instances 0,1\n");
    EXPECT_FALSE(fs::is_empty(root.path("/var/lib/rpm")));

    // The same root as the route processor: no card instances of the line card.
    options.rpm_database = false;
    ASSERT_EQ(swd::provision_node_root(root.dir(), r, "", options), "");
    EXPECT_FALSE(fs::exists(root.path("/root/card_instances.txt")));

    EXPECT_EQ(swd::provision_node_root(root.dir(), r, "0/9/CPU0", options), "no node 0/9/CPU0 in the router");
}

// The image's packages are installed into the root: their files under the
// root and their records in the root's own database; a package file rpm
// refuses fails the provisioning with rpm's status.
TEST_F(NodeRootTest, ImagePackagesInstalledIntoTheRoot)
{
    swd::RouterConf r;
    swdfixture::RpmRecipe img;
    img.name = "img";
    img.version = "1.0";
    img.group = "YOSS-ZORV";
    img.files = {{"/opt/ostrela/ZORV/packages/img-1.0-r1/all/bin/img", "img\n"}};
    swdtest::ScopedEnv home("HOME", root.path("/pkgs"));
    swd::NodeRootOptions options;
    options.packages = {swdfixture::build_rpm(img, root.path("/pkgs"))};
    std::string node = root.path("/node");
    ASSERT_EQ(swd::provision_node_root(node, r, "", options), "");
    EXPECT_EQ(swdtest::read_file(node + "/opt/ostrela/ZORV/packages/img-1.0-r1/all/bin/img"), "img\n");
    std::string out;
    ASSERT_EQ(swdfixture::run_argv({"rpm", "--root", node, "--dbpath", "/var/lib/rpm", "-q", "img"}, &out), 0) << out;
    EXPECT_EQ(out, "img-1.0-r1.x86_64\n");
    // Provisioning again over the same root keeps the package installed.
    ASSERT_EQ(swd::provision_node_root(node, r, "", options), "");
    // The database is its owner's alone: no other user reads it or locks it.
    struct stat st = {};
    ASSERT_EQ(stat((node + "/var/lib/rpm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto &e : fs::directory_iterator(node + "/var/lib/rpm"))
        EXPECT_EQ(fs::status(e.path()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << e.path();

    root.write("/pkgs/broken.rpm", "not a package");
    options.packages = {root.path("/pkgs/broken.rpm")};
    EXPECT_EQ(swd::provision_node_root(root.path("/other"), r, "", options).rfind("rpm -i in ", 0), 0u);
}
