/*
 * Follows error texts from the calls that build them to the stack shown to an operator, then
 * checks transfer messages, progress records and small key files. Errors and tips are appended as
 * "E:" and "R:" segments, each ended by ";", to a string the caller owns and frees.
 * inst_parse_n_dump_err_str splits that string again and numbers its parts, so the builder and the
 * renderer must agree on tags and separators.
 */
#include "inst_err_str.h"
#include "instcomm_file.h"
#include "rcode.h"
#include "swcommon_test_util.h"

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace
{

class ErrTextTest : public swdtest::RootedTest
{
};

const std::string DASHES(80, '-');
// In the cases below this closes the stacks that offer no "R:" tip and is absent from the one that
// does.
const std::string FOOTER =
    "\n\tPlease collect 'show diagnostics install full' from Zorv and 'show diagnostics ringlog' from Admin and pass "
    "this information to your Brantel representative for support.\n\n";

std::string render(const std::string &text, uint32_t *flag = nullptr)
{
    // The parser takes a writable string, so it works on a copy and the caller's text stays as it
    // was.
    std::string copy = text;
    char buf[4096];
    // Zeroed, so that a call that writes nothing reads back as "".
    std::memset(buf, 0, sizeof buf);
    uint32_t f = 7;
    inst_parse_n_dump_err_str(copy.data(), "0/RP0/VM0", buf, sizeof buf, flag != nullptr ? flag : &f);
    return buf;
}

} // namespace

TEST_F(ErrTextTest, SegmentsAndTheFirstErrorWins)
{
    char *caller = nullptr;
    {
        swd::ErrText own(&caller);
        inst_err_str_add_error(own.own(), "Failed to stat() the file %s (%s)\n", "/x", "No such file or directory");
        inst_err_str_add_error(own.own(), "Failed to get file information for  %s\n", "/x");
    }
    // Checked after the block, because the text reaches `caller` only once `own` has gone out of
    // scope.
    ASSERT_NE(caller, nullptr);
    EXPECT_STREQ(caller, "E:Failed to stat() the file /x (No such file or directory);E:Failed to get file information "
                         "for  /x;");
    // A later text does not replace the one the caller holds.
    {
        swd::ErrText own(&caller);
        inst_err_str_add_error(own.own(), "other\n");
    }
    // Nine characters are enough to tell the texts apart: a replacement would begin "E:other;".
    EXPECT_EQ(std::string(caller).substr(0, 9), "E:Failed ");
    free(caller);

    // A message without a newline turns the last earlier newline into ";".
    char *t = nullptr;
    // Starting from a null pointer, the first call creates the text and later calls extend it
    // through the same pointer.
    inst_err_str_add_error(&t, "one");
    EXPECT_STREQ(t, "E:one;");
    inst_err_str_add_resolution(&t, "two\n");
    inst_err_str_add_error(&t, "three");
    EXPECT_STREQ(t, "E:one;R:two;E:three;");
    // Texts are cut at 2048 bytes.
    inst_err_str_add_error(&t, "%s\n", std::string(3000, 'x').c_str());
    // The terminator counts towards the 2048. The segments before it take 20 bytes, which leaves
    // 2027 for this one.
    EXPECT_EQ(std::strlen(t), 2047u);
    free(t);
}

TEST_F(ErrTextTest, FileFunctionsHandOverTheirText)
{
    root.write("/d/x", "");
    // The directory lists this entry, but stat follows the link and finds no target.
    symlink("/nonexistent-target", root.path("/d/dangling").c_str());
    uint32_t n = 0;
    char **list = nullptr;
    char *err = nullptr;
    EXPECT_EQ(instcomm_get_file_list_from_dir(root.path("/d").c_str(), &n, &list, &err), RC_INSTLIB_FAILED);
    std::string p = root.path("/d/dangling");
    // The inner failure comes first and the caller's own message after it, so the text reads from
    // cause to consequence.
    EXPECT_STREQ(err, ("E:Failed to stat() the file " + p +
                       " (No such file or directory);E:Failed to get file "
                       "information for  " +
                       p + ";")
                          .c_str());
    // One bad entry fails the whole call: no partial list is returned, although "x" was readable.
    EXPECT_EQ(list, nullptr);
    free(err);
}

TEST_F(ErrTextTest, RenderedErrorStacks)
{
    // The flag starts at 9 here and at 5 further down, values that differ from both results, so a
    // write to it shows.
    uint32_t flag = 9;
    EXPECT_EQ(render("E:disk full;", &flag),
              "\n" + DASHES + "\nError stack for location 0/RP0/VM0\n\n\t1# disk full\n" + FOOTER + DASHES + "\n");
    EXPECT_EQ(flag, 1u);
    // Tips are numbered afresh under each error. "more" has no tag, so it continues the tip before
    // it without a number.
    EXPECT_EQ(render("E:a;R:fix1;R:fix2;E:b;R:fix3;more;"),
              "\n" + DASHES +
                  "\nError stack for location 0/RP0/VM0\n\n\t1# a\n\t    Troubleshooting tips:\n\t\t1>fix1\n" +
                  "\t\t2>fix2\n\t2# b\n\t    Troubleshooting tips:\n\t\t1>fix3\n\t\t  more\n" + DASHES + "\n");
    // The empty segment is skipped, "cont" continues the error, and the tail is dropped because no
    // ";" ends it.
    EXPECT_EQ(render("E:a;;cont;tail-without-semicolon"),
              "\n" + DASHES + "\nError stack for location 0/RP0/VM0\n\n\t1# a\n\t   cont\n" + FOOTER + DASHES + "\n");
    // Text without a tag is passed through unchanged and the flag is cleared to 0.
    EXPECT_EQ(render("plain old text", &flag), "plain old text");
    EXPECT_EQ(flag, 0u);
    flag = 5;
    // No ";" completes the segment, so there is no output and the flag keeps its value.
    EXPECT_EQ(render("E:", &flag), "");
    EXPECT_EQ(flag, 5u);
    // A small buffer cuts the stack without overrunning it.
    std::string text = "E:" + std::string(100, 'y') + ";";
    char small[32];
    std::memset(small, 'Q', sizeof small);
    // The size passed is 20, not 32: 19 characters and the terminator fill indexes 0 to 19, and
    // the 'Q' at 20 must survive.
    inst_parse_n_dump_err_str(text.data(), "loc", small, 20, &flag);
    EXPECT_EQ(std::strlen(small), 19u);
    EXPECT_EQ(small[20], 'Q');
}

TEST_F(ErrTextTest, TransferFailuresInOperatorWords)
{
    // Direction 0 words the failure as zorv to admin, 1 as admin to zorv, and 2 as extracting the
    // base rpm; 7 stands for an unknown direction, which leaves the message alone. When a message
    // holds both known phrases, as in the first case, the one about space is used. An unrecognised
    // message is kept and gets a note appended.
    struct Case {
        uint32_t dir;
        const char *host;
        const char *msg;
        std::string want;
    } cases[] = {
        {0, "1.2.3.4", "scp: No space left on device; Connection refused",
         "No space left on device: (No space in /p to download pkgs from zorv (1.2.3.4) to admin)\nERROR! No enough "
         "space to proceed with ADD operation. \n \t1. Please ensure that the free space in 'harddisk:' of Sysadmin "
         "and SDR is at least twice the total size of all packages being added \n\t2. Please ensure that the free "
         "space in 'rootfs' of Sysadmin and SDR is enough to hold the total size of all the packages being installed "
         "\n\tPlease consider following steps to proceed :\n\t\t1. 'install remove' unwanted inactive packages and "
         "ISOs.\n\t\t2. Delete old core files from 'harddisk:' on Sysadmin and SDR .\n\t\t3. Remove unnecessary data "
         "from 'rootfs' and 'harddisk:' of Sysadmin and SDR\n\n"},
        {0, nullptr, "Connection timed out",
         "Connection timed out: (Connection timed out from zorv (null) to admin, please check ip and port are "
         "correct)\n"},
        {1, "h", "x Connection refused",
         "Connection refused: (Connection refused from admin to zorv (h), please check "
         "if sshd server is running in zorv)\n"},
        {1, "h", "No space left on device",
         "No space left on device: (No space in /p to upload pkgs from admin to "
         "zorv (h))\n"},
        {1, "h", "weird", "weird:(new user message need to be added)\n"},
        {2, "h", "base", "base:(base rpm be extracted to /p in admin)\n"},
        {7, "h", "same", "same"},
    };
    for (const auto &c : cases) {
        // The message is rewritten in place and can grow far beyond its input, so the buffer is
        // much larger than the text copied in.
        char msg[4096] = {};
        std::strcpy(msg, c.msg);
        EXPECT_EQ(instcomm_error_message_formating(c.dir, c.host, "/p", msg), 0u);
        EXPECT_EQ(std::string(msg), c.want) << c.msg;
    }
    EXPECT_EQ(instcomm_error_message_formating(0, "h", nullptr, nullptr), RC_INSTLIB_NULL_ARG);
}

TEST_F(ErrTextTest, PercentCompleteAndKeyFiles)
{
    instcomm_progress_t p{};
    // The share is an integer division, 100 / 3 = 33. The sub-operation below adds its own share
    // to that: 33 + 40 / 2 = 53.
    instcomm_update_absolute_percent_complete(&p, 3, 100, 4, "activating");
    EXPECT_EQ(p.percent_complete, 33u);
    EXPECT_EQ(p.op_state, 4);
    EXPECT_STREQ(p.action, "activating");
    EXPECT_EQ(p.present_mask, 50u);
    instcomm_update_sub_op_percent_complete(&p, 2, 40, 5, "x");
    EXPECT_EQ(p.percent_complete, 53u);
    // A count of zero must not be divided by. The sub-operation update then changes nothing, state
    // included, while the absolute one sets the percentage to 0.
    instcomm_update_sub_op_percent_complete(&p, 0, 40, 6, "y");
    EXPECT_EQ(p.percent_complete, 53u);
    EXPECT_EQ(p.op_state, 5);
    instcomm_update_absolute_percent_complete(&p, 0, 40, 6, "y");
    EXPECT_EQ(p.percent_complete, 0u);
    EXPECT_TRUE(swctest::contains(swctest::read_log(root), "Updated %complete -> [33]; op_state -> [4]; action -> "
                                                           "[activating]\n"));

    std::string dir = root.path("/keys/");
    swdtest::make_dirs(dir);
    // The arguments are old, then new, but the file lists the new value first.
    EXPECT_EQ(instcomm_write_preference_file(1, 2, dir.c_str(), "pref"), 0u);
    EXPECT_EQ(root.read("/keys/pref"), "New Preference Val: 2\nOld Preference Val: 1\n");
    int32_t o = 0, n = 0;
    EXPECT_EQ(instcomm_read_preference_file(&o, &n, dir.c_str(), "pref"), 0u);
    EXPECT_EQ(o, 1);
    EXPECT_EQ(n, 2);
    // With the old value's line missing the read fails as a whole; a file that does not exist is
    // told apart by its ENOENT code.
    root.write("/keys/bad", "New Preference Val: 2\n");
    EXPECT_EQ(instcomm_read_preference_file(&o, &n, dir.c_str(), "bad"), RC_INSTLIB_FAILED);
    EXPECT_EQ(instcomm_read_preference_file(&o, &n, dir.c_str(), "none"), RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT));

    EXPECT_EQ(instcomm_write_rack_sl_num("FOX123", dir.c_str(), "rack"), 0u);
    EXPECT_EQ(root.read("/keys/rack"), "Rack Serial No: FOX123\n");
    char serial[256] = {};
    EXPECT_EQ(instcomm_read_rack_sl_num(serial, dir.c_str(), "rack"), 0u);
    EXPECT_STREQ(serial, "FOX123");
    root.write("/keys/empty", "");
    EXPECT_EQ(instcomm_read_rack_sl_num(serial, dir.c_str(), "empty"), RC_INSTLIB_FAILED);
    EXPECT_EQ(instcomm_write_rack_sl_num("x", root.path("/no/such/").c_str(), "f"),
              RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT));

    // A write that fails part way is reported and leaves the old file whole
    // (the file-size limit stands for a full disk).
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG and the
    // library can report it.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {40, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const uint64_t rc = instcomm_write_rack_sl_num(std::string(100, 'N').c_str(), dir.c_str(), "rack");
    const uint64_t pref_rc = instcomm_write_preference_file(123456789, 987654321, dir.c_str(), "pref");
    // The limit covers every file this process writes, test output included, so it is lifted
    // before any result is checked.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(root.read("/keys/rack"), "Rack Serial No: FOX123\n");
    EXPECT_NE(pref_rc, 0u);
    EXPECT_EQ(root.read("/keys/pref"), "New Preference Val: 2\nOld Preference Val: 1\n");
}
