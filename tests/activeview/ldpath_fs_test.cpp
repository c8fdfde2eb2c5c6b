// Parent directories and symbolic links of the install view.
#include "ldpath_fs.h"
#include "ldpath_test_util.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// Checks the links of the install view on a real directory tree below the test's root:
// inst_symlink replacing what stands at a name, and instcomm_create_filepath_dirs making the
// directories above a file name. The tests plant files, directories or links, make the call and
// then inspect the tree, looking at links themselves where it matters. The two functions report
// differently: inst_symlink returns a 64-bit code with the errno in its low bits, the other 0 or
// -1.
class LdpathFsTest : public swdtest::RootedTest
{
  protected:
    std::string link_target(const std::string &p)
    {
        // With an error code the read does not throw: a path that is no link gives an empty string
        // and the comparison fails normally.
        std::error_code ec;
        return fs::read_symlink(p, ec).string();
    }
};

TEST_F(LdpathFsTest, SymlinkReplacesLinksAndFilesButNotDirectories)
{
    const std::string link = root.path("/view/bin/tool");
    // Missing parents are created (0755 through the umask).
    mode_t old_mask = umask(022);
    ASSERT_EQ(inst_symlink("/pkgs/a/tool", link.c_str()), 0u);
    // The mask belongs to the whole process, so it is put back at once. It was fixed because a
    // mask such as 077 would turn the expected 0755 into 0700.
    umask(old_mask);
    EXPECT_EQ(link_target(link), "/pkgs/a/tool");
    struct stat st = {};
    ASSERT_EQ(stat(root.path("/view/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ASSERT_EQ(inst_symlink("/pkgs/b/tool", link.c_str()), 0u); // over a link
    EXPECT_EQ(link_target(link), "/pkgs/b/tool");

    root.write("/view/bin/file", "x");
    ASSERT_EQ(inst_symlink("/pkgs/b/file", root.path("/view/bin/file").c_str()), 0u); // over a file
    EXPECT_EQ(link_target(root.path("/view/bin/file")), "/pkgs/b/file");

    swdtest::make_dirs(root.path("/view/bin/dir"));
    // The low bits 0x11 are 17, EEXIST on Linux: a directory in the way is kept and reported.
    EXPECT_EQ(inst_symlink("/pkgs/b/dir", root.path("/view/bin/dir").c_str()), 0x40001278ca100011ULL);
    EXPECT_TRUE(fs::is_directory(root.path("/view/bin/dir")));

    // No temporary names are left beside the links.
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(root.path("/view/bin"))) {
        (void)e;
        ++entries;
    }
    // The three are tool, file and dir; a leftover temporary name would make a fourth.
    EXPECT_EQ(entries, 3u);
}

TEST_F(LdpathFsTest, SymlinkThroughParentLinks)
{
    // A dangling link in the parent chain gives way to a real directory.
    swdtest::make_dirs(root.path("/v"));
    ASSERT_EQ(symlink(root.path("/nowhere").c_str(), root.path("/v/lib").c_str()), 0);
    ASSERT_EQ(inst_symlink("/t", root.path("/v/lib/x").c_str()), 0u);
    // symlink_status does not follow links, so this holds only if lib itself has become a
    // directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.path("/v/lib"))));
    EXPECT_EQ(link_target(root.path("/v/lib/x")), "/t");

    // A link to a directory stays: the link is made inside its target.
    swdtest::make_dirs(root.path("/real/sub"));
    ASSERT_EQ(symlink(root.path("/real").c_str(), root.path("/v/alias").c_str()), 0);
    // "sub" already exists in the link's target and "deeper" does not, so the walk must pass
    // through the alias and create the rest there.
    ASSERT_EQ(inst_symlink("/t", root.path("/v/alias/sub/deeper/y").c_str()), 0u);
    EXPECT_TRUE(fs::is_symlink(root.path("/v/alias")));
    EXPECT_EQ(link_target(root.path("/real/sub/deeper/y")), "/t");

    // A regular file in the parent chain: not a directory, nothing created.
    root.write("/v/plain", "x");
    EXPECT_EQ(inst_symlink("/t", root.path("/v/plain/z").c_str()), 0x40001278ca100000ULL | ENOTDIR);
    EXPECT_TRUE(fs::is_regular_file(root.path("/v/plain")));
}

TEST_F(LdpathFsTest, CreateFilepathDirs)
{
    // The relative paths below resolve against the working directory, so it is moved into the
    // test's root first.
    ASSERT_EQ(chdir(root.dir().c_str()), 0);
    // The last component counts as the file name and is not created.
    EXPECT_EQ(instcomm_create_filepath_dirs("a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(root.path("/a/b")));
    EXPECT_FALSE(fs::exists(root.path("/a/b/c")));
    // "d" is made although ".." leaves it again, since the path through it resolves only once it
    // exists; the double slash counts as one.
    EXPECT_EQ(instcomm_create_filepath_dirs("./d/../e//f/g"), 0);
    EXPECT_TRUE(fs::is_directory(root.path("/d")));
    EXPECT_TRUE(fs::is_directory(root.path("/e/f")));
    EXPECT_FALSE(fs::exists(root.path("/e/f/g")));
    EXPECT_EQ(instcomm_create_filepath_dirs("///"), 0);
    EXPECT_EQ(instcomm_create_filepath_dirs(""), 0);
    EXPECT_EQ(instcomm_create_filepath_dirs(nullptr), 0);

    root.write("/file", "x");
    EXPECT_EQ(instcomm_create_filepath_dirs(root.path("/file/x").c_str()), 0); // nothing below the file to make
    EXPECT_EQ(instcomm_create_filepath_dirs(root.path("/file/x/y").c_str()), -1);
    EXPECT_TRUE(fs::is_regular_file(root.path("/file")));
    // The name has no slash and so no directory to make; it is refused for its length, 5000
    // against Linux's path limit of 4096.
    EXPECT_EQ(instcomm_create_filepath_dirs(std::string(5000, 'a').c_str()), -1);
    // Later tests in this process would otherwise start inside this test's root.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(LdpathFsTest, DebugLinesOfDirectoriesAndFailures)
{
    swdtest::make_dirs(root.path("/d"));
    root.write("/file", "x");
    // The debug level and the capture must both be in place before the calls, whose results are
    // ignored because only the printed lines matter.
    ldtest::DebugLevel dl(1);
    ldtest::StderrCapture cap;
    instcomm_create_filepath_dirs(root.path("/d/x").c_str());
    inst_symlink("/t", root.path("/file/y").c_str());
    std::string out = cap.text();
    EXPECT_NE(out.find(" : directory\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" : Error! Can't create symlink from /t to " + root.path("/file/y") + ": Not a directory"),
              std::string::npos)
        << out;
}

} // namespace
