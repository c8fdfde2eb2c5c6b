// The system-log stand-in: one line per message in the node's log file.
#include "yoss.h"
#include "zorv_os.h"

#include "swd_test_support.h"

#include <cerrno>
#include <unistd.h>

namespace
{
// With this format the whole message travels as an argument, so a "%s" inside it is printed as it
// stands.
const char k_fmt_text[] = "%s";
const char k_fmt_op[] = "Install operation %d aborted";
const yoss_msg_rec_t k_text_rec = {0,       k_fmt_text, nullptr,   "INSTMGR", "INSTALL", "SYS_UPGRADE_INFO",
                                   0x60000, 0,          0x133f0015};
const yoss_msg_rec_t k_op_rec = {0, k_fmt_op, nullptr, "INSTMGR", "INSTALL", "OPERATION_ABORT", 0x30000, 0, 0x133f0001};

using SyslogTest = swdtest::RootedTest;
} // namespace

TEST_F(SyslogTest, EveryMessageIsOneLineUnderTheNodeRoot)
{
    // Writing any file here creates /var/log under the test's root, where the log file is to
    // appear.
    root.write("/var/log/.keep", "");
    EXPECT_EQ(yoss_errmsg(&k_op_rec, 3, 7), 0);
    // The plane's text is an argument, never a format; inner newlines fold.
    EXPECT_EQ(yoss_errmsg(&k_text_rec, 6, "50%s done\nnext step\n"), 0);
    // A plain message gets its severity in front but no tag, and its own newline ends the line
    // without adding an empty one.
    zorv_syslog(6, "Skipped packages which were already active:\n");
    EXPECT_EQ(root.read(YOSS_LOG_FILE), "3 %INSTMGR-INSTALL-3-OPERATION_ABORT : Install operation 7 aborted\n"
                                        "6 %INSTMGR-INSTALL-6-SYS_UPGRADE_INFO : 50%s done next step\n"
                                        "6 Skipped packages which were already active:\n");
}

TEST_F(SyslogTest, TheLogFileIsNeverFollowedThroughALink)
{
    root.write("/var/log/.keep", "");
    root.write("/elsewhere", "");
    ASSERT_EQ(::symlink(root.path("/elsewhere").c_str(), root.path(YOSS_LOG_FILE).c_str()), 0);
    // The open error comes back as the return value. zorv_syslog below has no result to check, so
    // the link's target must still be empty after both calls.
    EXPECT_EQ(yoss_errmsg(&k_op_rec, 3, 1), ELOOP);
    zorv_syslog(3, "x");
    EXPECT_EQ(root.read("/elsewhere"), "");
}
