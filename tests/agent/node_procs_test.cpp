// The node's process lists and the confinement of the paths they name: a
// program starts only from a regular file of the node's own package tree.
#include "node_procs.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace
{

TEST(ProcsList, ProgramsOfTheViewWithTheirArguments)
{
    std::vector<swagent::Program> p = swagent::parse_procs_list("# comment\n"
                                                                "/pkg/bin/fibd\n"
                                                                "\n"
                                                                "  /pkg/bin/ribd --lib /pkg/lib/libx.so \n"
                                                                "/usr/bin/sh\n"
                                                                "/pkg/../etc/x\n"
                                                                "relative\n");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], (swagent::Program{"fibd", {"/pkg/bin/fibd"}}));
    EXPECT_EQ(p[1], (swagent::Program{"ribd", {"/pkg/bin/ribd", "--lib", "/pkg/lib/libx.so"}}));
}

class ViewPathTest : public swdtest::RootedTest
{
  protected:
    void link(const std::string &view, const std::string &target)
    {
        fs::create_directories(fs::path(root.path(view)).parent_path());
        fs::create_symlink(target, root.path(view));
    }
};

TEST_F(ViewPathTest, ResolvedOnlyToAFileOfTheNodesPackageTree)
{
    const std::string tree = "/opt/ostrela/ZORV/packages/p-1-r1/all/bin/";
    root.write(tree + "fibd", "x");
    link("/pkg/bin/fibd", tree + "fibd");
    link("/pkg/bin/host", "/usr/bin/env");
    link("/pkg/bin/dots", "/opt/ostrela/../../usr/bin/env");
    link("/pkg/bin/missing", tree + "none");
    link(tree + "link", "/usr/bin/env"); // a link inside the tree is not followed
    link("/pkg/bin/chain", tree + "link");
    root.write("/pkg/bin/plain", "x"); // not a link of the view
    link("/pkg/usr", "/usr");          // a directory of the view leading out of the root
    const struct {
        std::string view, want;
    } cases[] = {
        {"/pkg/bin/fibd", root.path(tree + "fibd")},
        {"/pkg/bin/host", ""},
        {"/pkg/bin/dots", ""},
        {"/pkg/bin/missing", ""},
        {"/pkg/bin/chain", ""},
        {"/pkg/bin/plain", ""},
        {"/pkg/usr/bin/env", ""},
        {"/pkg/../" + tree + "fibd", ""},
        {tree + "fibd", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(swagent::resolve_view_path(c.view), c.want) << c.view;
}

} // namespace
