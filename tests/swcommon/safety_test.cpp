/*
 * Checks how words are quoted for a shell command, which marker files count, and how scratch files
 * and directories are made and removed. The tests hand the helpers paths such as /tmp/wise, while
 * the files themselves are made under the root of the fixture, so the helpers have to place their
 * paths under that root. Some cases hand a file or directory to another owner with chown, so the
 * tests need the privilege for that.
 */
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "rcode.h"
#include "swcommon_test_util.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

class SafetyTest : public swdtest::RootedTest
{
};

} // namespace

TEST_F(SafetyTest, ShellQuoting)
{
    // Words of plain characters come back bare. An empty word has to become '' or the argument
    // would vanish from the command. A single quote closes the quoted part, stands escaped, and
    // opens a new one: it's gives 'it'\''s'.
    struct Case {
        const char *word;
        const char *quoted;
    } cases[] = {
        {"/install/tmp/quilvane-mini-x-7.1.1.iso", "/install/tmp/quilvane-mini-x-7.1.1.iso"},
        {"a.b_c+d:e/f=g@h%i,j-k", "a.b_c+d:e/f=g@h%i,j-k"},
        {"", "''"},
        {"a b", "'a b'"},
        {"x;rm -rf /", "'x;rm -rf /'"},
        {"$(id)", "'$(id)'"},
        {"it's", "'it'\\''s'"},
        {"new\nline", "'new\nline'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(swd::shell_quote(c.word), c.quoted) << c.word;
        char buf[64];
        EXPECT_STREQ(inst_shell_quote(c.word, buf, sizeof buf), c.quoted);
        // The duplicate is on the heap and belongs to the caller, who frees it.
        char *dup = inst_shell_quote_dup(c.word);
        EXPECT_STREQ(dup, c.quoted);
        free(dup);
    }
    // Hostile words stay one word and run nothing.
    std::string marker = root.path("/pwned");
    std::string hostile = "x; touch " + marker + "; $(touch " + marker + ") `touch " + marker + "` '";
    char out[512];
    // The runner formats the command first, so %%s reaches the shell as %s and printf gives back
    // its one argument unchanged. Equal output shows that the quoting kept every character.
    EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "printf '%%s' %s", swd::shell_quote(hostile).c_str()), 0u);
    EXPECT_EQ(std::string(out), hostile);
    EXPECT_FALSE(fs::exists(marker));

    char small[4];
    // The quoted form 'a b' takes 5 characters and the terminator, 6 bytes in all. With 4 bytes
    // the result is null and the buffer an empty string, never a cut word.
    EXPECT_EQ(inst_shell_quote("a b", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(inst_shell_quote(nullptr, small, sizeof small), nullptr);
}

TEST_F(SafetyTest, MarkerFilesCountOnlyAsRootOwnedRegularFiles)
{
    EXPECT_EQ(inst_marker_exists("/tmp/wise"), 0);
    root.write("/tmp/wise", "");
    EXPECT_EQ(inst_marker_exists("/tmp/wise"), 1);
    root.write("/tmp/real", "");
    // The target is a regular file that would count by itself, so the 0 below comes from the link.
    symlink(root.path("/tmp/real").c_str(), root.path("/tmp/linked").c_str());
    EXPECT_EQ(inst_marker_exists("/tmp/linked"), 0);
    swdtest::make_dirs(root.path("/tmp/adir"));
    EXPECT_EQ(inst_marker_exists("/tmp/adir"), 0);
    root.write("/tmp/foreign", "");
    ASSERT_EQ(chown(root.path("/tmp/foreign").c_str(), 1234, 1234), 0);
    EXPECT_EQ(inst_marker_exists("/tmp/foreign"), 0);
    EXPECT_EQ(inst_marker_exists(nullptr), 0);
}

TEST_F(SafetyTest, ScratchDirectoryIsRootOnly)
{
    char dir[4096];
    ASSERT_EQ(inst_scratch_dir(dir, sizeof dir), 0u);
    EXPECT_EQ(std::string(dir), root.path("/var/run/swdeploy"));
    struct stat st;
    ASSERT_EQ(lstat(dir, &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A loose mode is tightened; a directory of another owner is refused.
    chmod(dir, 0777);
    ASSERT_EQ(inst_scratch_dir(dir, sizeof dir), 0u);
    lstat(dir, &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    char path[4096];
    int fd = inst_scratch_mkstemp("std_err.log", path, sizeof path);
    ASSERT_GE(fd, 0);
    close(fd);
    // rfind with position 0 can match only at the start, so this tests for a prefix: the name
    // asked for, a dot, then a suffix.
    EXPECT_EQ(std::string(path).rfind(std::string(dir) + "/std_err.log.", 0), 0u);

    fd = inst_scratch_open("fixed", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    symlink("/etc/passwd", (std::string(dir) + "/link").c_str());
    EXPECT_EQ(inst_scratch_open("link", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(inst_scratch_open("../escape", O_WRONLY | O_CREAT, 0600), -1);

    // Scratch directories: private, and removed with their holder, links
    // inside removed rather than followed.
    ASSERT_EQ(inst_scratch_mkdtemp("work", path, sizeof path), 0);
    EXPECT_EQ(std::string(path).rfind(std::string(dir) + "/work.", 0), 0u);
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    root.write("/outside/keep", "x");
    std::string held;
    {
        // The inner block ends the life of both holders before the checks after it, which look at
        // what their destructors left.
        swd::ScratchDir work("work");
        ASSERT_TRUE(work.ok());
        held = work.path();
        fs::create_directories(held + "/a");
        swdtest::write_file(held + "/a/b", "y");
        fs::create_directory_symlink(root.path("/outside"), held + "/a/out");
        swd::ScratchDir kept(root.path("/outside"), "kept");
        ASSERT_TRUE(kept.ok());
        // release() hands over the path and ends the holder's duty to remove the directory.
        EXPECT_EQ(kept.release().rfind(root.path("/outside/kept."), 0), 0u);
    }
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(root.path("/outside/keep")));
    size_t left = 0;
    // The file keep does not begin with "kept.", so only the released directory is counted.
    for (const auto &e : fs::directory_iterator(root.path("/outside")))
        left += e.path().filename().string().rfind("kept.", 0) == 0 ? 1 : 0;
    EXPECT_EQ(left, 1u) << "a released directory stays";

    // This comes last because with a foreign owner the scratch calls below fail.
    ASSERT_EQ(chown(dir, 1234, 1234), 0);
    EXPECT_EQ(inst_scratch_dir(dir, sizeof dir), RC_INSTLIB_OPEN_FAILED);
    EXPECT_EQ(inst_scratch_mkstemp("x", path, sizeof path), -1);
    EXPECT_EQ(inst_scratch_mkdtemp("x", path, sizeof path), -1);
}
