// How the runner starts a command: a simple command (words, quotes and
// redirections of the standard streams) as its program without a shell,
// anything else with /bin/sh, or with bash where only bash reads it right.
// Either way the command means what a shell makes of it.
#include "inst_runcmd.h"
#include "rcode.h"
#include "swcommon_test_util.h"

#include <filesystem>

using swctest::contains;

namespace
{

class RunShellTest : public swdtest::RootedTest
{
  protected:
    std::string log() const { return swctest::read_log(root); }
};

} // namespace

TEST_F(RunShellTest, ShellIsBashOnlyWhereTheCommandNeedsIt)
{
    struct Case {
        const char *cmd;
        const char *shell;
    } cases[] = {
        {"printf %s $0", "sh"},
        {"rpm_like --queryformat '[%{NAME} %{X}\\n]' 2>&1 | cat >/dev/null; printf %s $0", "sh"},
        {"x=\"a{b}\"; test $x = 'a{b}' && printf %s $0", "sh"},
        {"[[ a == a ]] && printf %s $0", "bash"},
        {"echo {x,y} >/dev/null; printf %s $0", "bash"},
        {"set -o pipefail; printf %s $0", "bash"},
        {"echo 'a\\tb' >/dev/null; printf %s $0", "bash"},
        {"cat <<< x >/dev/null; printf %s $0", "bash"},
        {"true &>/dev/null; printf %s $0", "bash"},
        {"source /dev/null; printf %s $0", "bash"},
        {"printf %s ${0}", "bash"},
        {"echo $BASH_VERSION >/dev/null; printf %s $0", "bash"},
    };
    // Both runners: the one that reads the whole output and the one that
    // reads it into a fixed buffer through a shell of its own.
    for (const auto &c : cases) {
        char buf[64] = "";
        EXPECT_EQ(inst_runcmd_outbuff(buf, sizeof buf, "%s", c.cmd), 0u) << c.cmd;
        EXPECT_EQ(std::filesystem::path(buf).filename().string(), c.shell) << c.cmd;
        char out[64] = "";
        EXPECT_EQ(inst_runcmd(out, sizeof out, "%s", c.cmd), 0u) << c.cmd;
        EXPECT_EQ(std::filesystem::path(out).filename().string(), c.shell) << c.cmd;
    }
}

TEST_F(RunShellTest, CommandsMeanWhatAShellMakesOfThem)
{
    root.write("/d/a b", "one\n");
    root.write("/d/x", "two\n");
    const std::string d = root.path("/d");
    struct Case {
        std::string cmd;
        uint64_t rc;
        std::string out;
    } cases[] = {
        // Simple commands.
        {"cat '" + d + "/a b' " + d + "/x", 0, "one\ntwo"},
        {"cat \"" + d + "/a b\" <'" + d + "/x'", 0, "one"},
        {"cat < " + d + "/x", 0, "two"},
        {"cat " + d + "/none 2>&1", RC_INSTLIB_FAILED, "cat: " + d + "/none: No such file or directory"},
        {"cat " + d + "/x " + d + "/none 2>&1 >" + d + "/o1", RC_INSTLIB_FAILED,
         "cat: " + d + "/none: No such file or directory"},
        {"cat " + d + "/x >" + d + "/o2 2>&1", 0, ""},
        {"cat " + d + "/x >>" + d + "/o2", 0, ""},
        {"cat " + d + "/x 2>/dev/null", 0, "two"},
        {"cat ''", RC_INSTLIB_FAILED, ""},
        {"env -i A=1", 0, "A=1"},
        {"no-such-program-here", RC_INSTLIB_FAILED, ""},
        {d + "/x", RC_INSTLIB_FAILED, ""},
        {"cat " + d + "/x > " + d + "/no/dir/f", RC_INSTLIB_FAILED, ""},
        // What only a shell does.
        {"ls -d " + d + "/[x]", 0, d + "/x"},
        {"A=1 env | grep '^A='", 0, "A=1"},
        {"cat " + d + "/x # " + d + "/none", 0, "two"},
        {"cat \"" + d + "/$NOPE\"x", 0, "two"},
        {"cat " + d + "/\\x", 0, "two"},
        {"true && cat " + d + "/x", 0, "two"},
        {"cd " + d + " && cat x", 0, "two"},

        {"exit 3", RC_INSTLIB_FAILED, ""},
    };
    for (const auto &c : cases) {
        char buf[256] = "x";
        EXPECT_EQ(inst_runcmd_outbuff(buf, sizeof buf, "%s", c.cmd.c_str()), c.rc) << c.cmd;
        EXPECT_EQ(std::string(buf), c.out) << c.cmd;
    }
    EXPECT_EQ(root.read("/d/o1"), "two\n");
    EXPECT_EQ(root.read("/d/o2"), "two\ntwo\n");
    // A program that cannot be started fails as in a shell, with the
    // shell's statuses and its message among the command's standard error.
    EXPECT_EQ(wsystem_debug("no-such-program-here", nullptr), RC_INSTLIB_FAILED);
    EXPECT_EQ(wsystem_debug(("cat " + d + "/x > " + d + "/no/dir/f").c_str(), nullptr), RC_INSTLIB_FAILED);
    std::string text = log();
    EXPECT_TRUE(contains(text, "no-such-program-here: not found\n")) << text;
    EXPECT_TRUE(contains(text, d + "/no/dir/f: cannot open: No such file or directory\n")) << text;
    EXPECT_TRUE(contains(text, "Exit status = 127\n")) << text;
    EXPECT_TRUE(contains(text, "Exit status = 126\n")) << text;
    EXPECT_TRUE(contains(text, "Exit status = 2\n")) << text;
}
