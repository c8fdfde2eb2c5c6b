// "Which package provides a file": the package directories of the local
// load path searched in load-path order with find.
#include "ldpath_services.h"
#include "ldpath_str.h"
#include "ldpath_view.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;

const std::string kPackages = "/opt/ostrela/ZORV/packages";

class ViewWhichTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        ldtest::set_new_format(false);
        ASSERT_EQ(instcomm_ldpath_write_local_ldpath("a-1:b-1:c-1:d-1", nullptr, 3, nullptr), 0u);
        // a-1 has no directory at all.
        root.write(kPackages + "/b-1/bin/tool", "b");
        root.write(kPackages + "/c-1/bin/other", "c");
        root.write(kPackages + "/d-1/lib/tool", "d");
    }

    // The found path, or "(not found)"; rc receives the result.
    static std::string which(const char *name, uint64_t &rc, int vm_type = 3)
    {
        uint8_t found = 7;
        char *path = nullptr;
        rc = instcomm_get_full_filepath_from_ldpath(name, vm_type, &found, &path);
        EXPECT_EQ(found, path != nullptr ? 1 : 0);
        std::string out = path ? path : "(not found)";
        free(path);
        return out;
    }
};

TEST_F(ViewWhichTest, FirstPackageInLoadPathOrder)
{
    uint64_t rc = 1;
    EXPECT_EQ(which("tool", rc), kPackages + "/b-1/bin/tool"); // the node's own path
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(which("oth*", rc), kPackages + "/c-1/bin/other"); // a name pattern
    EXPECT_EQ(which("nowhere", rc), "(not found)");
    EXPECT_EQ(rc, 0u);

    // The name is one argument of find: shell text in it runs nothing.
    EXPECT_EQ(which("x'; touch pwned; '", rc), "(not found)");
    EXPECT_EQ(which("$(touch pwned)", rc), "(not found)");
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root.path("/install/tmp/show_which.txt")));

    // A long path comes back whole, not cut at 1023 characters.
    std::string deep = kPackages + "/b-1";
    while (deep.size() < 1100)
        deep += "/" + std::string(60, 'd');
    root.write(deep + "/longname", "x");
    EXPECT_EQ(which("longname", rc), deep + "/longname");
}

TEST_F(ViewWhichTest, Failures)
{
    uint64_t rc = 0;
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("z-1:z-2", nullptr, 6, nullptr), 0u);
    EXPECT_EQ(which("tool", rc, 6), "(not found)");
    EXPECT_EQ(rc, 0x40101278ca100801ULL); // no package root for VM type 6

    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
    EXPECT_EQ(which("tool", rc), "(not found)");
    EXPECT_EQ(rc, 0x40101278ca100801ULL); // no package
    fs::remove(root.path("/install/instdb/local/zorv_ldpath.txt"));
    EXPECT_EQ(which("tool", rc), "(not found)");
    EXPECT_EQ(rc, 0x40001278ca100000ULL | ENOENT);
}

} // namespace
