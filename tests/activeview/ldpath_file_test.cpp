// Load-path files: names by VM type, exact content, reading back, and the
// whole-file replacement.
#include "ldpath_private.h"
#include "ldpath_str.h"
#include "ldpath_test_util.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace
{

using ldtest::take;

// Exercises the load-path files below the test's own node root: which file a VM type selects, the
// header and line the writer leaves, what the reader picks out, and what both return on failure.
// Tests write through the library or plant content with root.write, then judge the outcome through
// read_back and the file system. A file named like the target plus ".tmp" must be gone after every
// write that is checked for it, whether the write succeeded or not.
const char *const kZorvFile = "/install/instdb/local/zorv_ldpath.txt";

class LdpathFileTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        // The writer puts the short program name into the header, so a fixed "t" keeps the
        // expected text independent of the test binary's name. The variable is global to the
        // process, hence the saved pointer that TearDown puts back.
        saved_name_ = program_invocation_short_name;
        program_invocation_short_name = const_cast<char *>("t");
    }
    void TearDown() override { program_invocation_short_name = saved_name_; }

    // Reads the string of a VM type's file; "(none)" when it holds none.
    std::string read_back(int vm_type, uint64_t *rc_out = nullptr)
    {
        // Stays null both when the read fails and when the file has no load-path line, so a caller
        // that must tell the two apart passes rc_out.
        char *s = nullptr;
        uint64_t rc = instcomm_ldpath_get_local_ldpath_str(&s, nullptr, vm_type, nullptr);
        if (rc_out)
            *rc_out = rc;
        std::string out = s ? s : "(none)";
        free(s);
        return out;
    }

  private:
    char *saved_name_ = nullptr;
};

TEST_F(LdpathFileTest, PathsByVmType)
{
    // Types 3 and 4 share one file; the types with a null path have none and must be refused.
    struct Case {
        uint32_t vm_type;
        const char *path;
    } cases[] = {
        {2, "/x/install/instdb/local/tolvaran_ldpath.txt"},
        {3, "/x/install/instdb/local/zorv_ldpath.txt"},
        {4, "/x/install/instdb/local/zorv_ldpath.txt"},
        {6, "/x/install/instdb/local/zel_ldpath.txt"},
        {1, nullptr},
        {5, nullptr},
        {0, nullptr},
        {9, nullptr},
    };
    for (const Case &c : cases) {
        char *path = nullptr;
        uint64_t rc = instcomm_ldpath_get_local_ldpath_default_file("/x", &path, c.vm_type);
        if (c.path == nullptr) {
            EXPECT_EQ(rc, 0x40101278ca100801ULL) << c.vm_type;
            // A refusal must leave the output pointer alone, which also keeps the free below
            // harmless.
            EXPECT_EQ(path, nullptr);
        } else {
            ASSERT_EQ(rc, 0u) << c.vm_type;
            EXPECT_EQ(path, root.path(c.path)); // below the node root
        }
        free(path);
    }
}

TEST_F(LdpathFileTest, WritesTheExactFormatAndReadsItBack)
{
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("a:b", nullptr, 3, nullptr), 0u);
    std::string content = root.read(kZorvFile);
    // A pattern match is needed because the update time differs from run to run; the pid is known,
    // since the writer runs in this process.
    EXPECT_TRUE(ldtest::like(content, "# ZORV Loadpath \n# Updated on {T} \n# Updated by t (pid " +
                                          std::to_string(getpid()) + ") \n\na:b\n"))
        << content;
    EXPECT_EQ(read_back(3), "a:b");
    EXPECT_FALSE(std::filesystem::exists(root.path(std::string(kZorvFile) + ".tmp")));

    // Type 4 writes to the same file as type 3, so this replaces "a:b" and its header, and reading
    // as type 3 then gives "c".
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("c", nullptr, 4, nullptr), 0u);
    // The first header line is 20 characters long, newline included.
    EXPECT_EQ(root.read(kZorvFile).substr(0, 20), "# LC ZORV Loadpath \n");
    EXPECT_EQ(read_back(3), "c");

    char *err = nullptr;
    EXPECT_EQ(instcomm_ldpath_write_local_ldpath("a", nullptr, 1, &err), 0x40101278ca100801ULL);
    EXPECT_EQ(take(err), "E:Failed to get local loadpath filename;");
}

TEST_F(LdpathFileTest, ReaderTakesTheFirstLoadpathLine)
{
    // Blank lines and lines whose first visible character is # are skipped, and the first other
    // line is returned as it stands: the third case keeps its leading blanks and "# note" and
    // ignores "c:d". A file without such a line is a success with no string, not an error.
    struct Case {
        const char *content;
        const char *ldpath;
    } cases[] = {
        {"# head \n\n   \n", "(none)"},
        {"# head\n  # a:b\n", "(none)"},
        {"#x\n\n  a:b # note\nc:d\n", "  a:b # note"},
        {"a:b", "a:b"},
    };
    for (const Case &c : cases) {
        root.write(kZorvFile, c.content);
        // Starts non-zero, so the zero expected below must come from the read itself.
        uint64_t rc = 1;
        EXPECT_EQ(read_back(3, &rc), c.ldpath) << c.content;
        EXPECT_EQ(rc, 0u);
    }
}

TEST_F(LdpathFileTest, ReadFailures)
{
    char *s = nullptr;
    char *err = nullptr;
    // The errno sits in the low bits of the code; ENOENT is 2 on Linux, which makes the value end
    // in 0002.
    EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&s, nullptr, 3, &err), 0x40001278ca100000ULL | ENOENT);
    EXPECT_EQ(take(err), "E:Failed to fopen() file " + root.path(kZorvFile) + " (No such file or directory);");
    // Type 5 has no file name, so this fails before anything is opened and carries no errno.
    EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&s, nullptr, 5, &err), 0x40101278ca100801ULL);
    EXPECT_EQ(take(err), "E:Failed to get the loadpath file;");
    EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(nullptr, nullptr, 3, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while getting local loadpath string;");
    EXPECT_EQ(s, nullptr);
}

// The forced open failure acts once; the file in place is never truncated,
// since the new content is written beside it and renamed over it.
TEST_F(LdpathFileTest, OpenMarkerFailsOnceAndKeepsTheOldFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "markers count only when owned by root";
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("old", nullptr, 3, nullptr), 0u);
    root.write("/tmp/err_msg_UT_stub_in_ldpath_file_open", "");
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_write_local_ldpath("new", nullptr, 3, &err);
    // The shift drops the low 16 bits, where the errno stands, because the test does not fix which
    // error the marker forces.
    EXPECT_EQ(rc >> 16, 0x40001278ca10ULL);
    // rfind with position 0 is a prefix test; it stops at the bracket for the same reason.
    EXPECT_EQ(take(err).rfind("E:Failed to fopen() loadpath file " + root.path(kZorvFile) + " (", 0), 0u);
    // The failing write removes the marker, which is why the second write of "new" goes through.
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/err_msg_UT_stub_in_ldpath_file_open")));
    EXPECT_EQ(read_back(3), "old");
    EXPECT_FALSE(std::filesystem::exists(root.path(std::string(kZorvFile) + ".tmp")));
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("new", nullptr, 3, nullptr), 0u);
    EXPECT_EQ(read_back(3), "new");
}

TEST_F(LdpathFileTest, MarkerThatIsALinkIsIgnored)
{
    // The link's target exists, so a check that followed links would find a marker. The write must
    // succeed and leave the link in place.
    root.write("/elsewhere", "");
    swdtest::make_dirs(root.path("/tmp"));
    ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), root.path("/tmp/err_msg_UT_stub_in_ldpath_file_open").c_str()),
              0);
    EXPECT_EQ(instcomm_ldpath_write_local_ldpath("a", nullptr, 6, nullptr), 0u);
    EXPECT_TRUE(std::filesystem::is_symlink(root.path("/tmp/err_msg_UT_stub_in_ldpath_file_open")));
}

TEST_F(LdpathFileTest, UnwritableDirectoryFails)
{
    // A regular file in place of the directory makes the open fail even for root, whom permission
    // bits would not stop.
    root.write("/install/instdb/local", "a file where the directory should be");
    root.write("/tmp/err_msg_UT_stub_in_ldpath_file_open", ""); // removed, the real error kept
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_write_local_ldpath("a", nullptr, 2, &err);
    EXPECT_EQ(rc, 0x40001278ca100000ULL | ENOTDIR);
    EXPECT_EQ(take(err), "E:Failed to fopen() loadpath file " + root.path("/install/instdb/local/tolvaran_ldpath.txt") +
                             " (Not a directory);");
    // As root the marker is consumed even though the open failed by itself; for another user it
    // does not count and stays.
    EXPECT_EQ(std::filesystem::exists(root.path("/tmp/err_msg_UT_stub_in_ldpath_file_open")), geteuid() != 0);
}

} // namespace
