// Set-up of libactiveview: debug lines, card types, roots, statistics, the
// packaging-format setter and the card-instance file.
#include "ldpath_private.h"
#include "ldpath_setup.h"
#include "ldpath_test_util.h"
#include "ship.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

using ldtest::DebugLevel;
using ldtest::StderrCapture;

// The card-type lookup of an invalid value writes a threshold-0 line, the
// root setter a threshold-1 line: which of them appear tells the gate.
std::string lines_at(unsigned level, int prefix = 0)
{
    // The level is set before the capture starts, and both last until the return value has been
    // built. The destructors then run in reverse, so standard error is back before the level drops
    // to 0.
    DebugLevel dl(level, prefix);
    StderrCapture cap;
    instcomm_ldpath_get_card_type_str(9);
    instcomm_set_install_view_root("/pkg");
    return cap.text();
}

// A line appears when the level is greater than its threshold. Level 0 therefore hides even the
// threshold-0 line, level 1 shows that one alone, and level 2 also lets the threshold-1 line of
// the root setter through.
TEST(LdpathDebug, LevelGatesLinesByThreshold)
{
    EXPECT_EQ(lines_at(0), "");
    std::string one = lines_at(1);
    EXPECT_NE(one.find("instcomm_ldpath_get_card_type_str: Invalid card type=9 is passed\n"), std::string::npos);
    EXPECT_EQ(one.find("Set install zorv view root"), std::string::npos);
    EXPECT_NE(lines_at(2).find("Set install zorv view root /pkg\n"), std::string::npos);
}

TEST(LdpathDebug, PrefixKinds)
{
    // The process id is known and compared exactly, while the thread id is only required to be a
    // number.
    const std::string pid = " pid " + std::to_string(getpid()) + ", tid {n}";
    const std::string msg = "instcomm_ldpath_get_card_type_str: Invalid card type=9 is passed\n";
    const std::string named = pid + ", instcomm_ldpath_get_card_type_str, {n} : " + msg;
    struct Case {
        int prefix;
        std::string pattern;
    } cases[] = {
        {0, "DEBUG {T} : " + msg}, {1, "DEBUG {T}" + pid + " : " + msg},
        {2, "DEBUG {T}" + named},  {5, "DEBUG {T}" + named},
        {-1, "DEBUG {T}" + named},
    };
    // Prefix 0 gives the time stamp alone and 1 adds the process and thread ids. The values 2, 5
    // and -1 share one pattern, so a value outside the small range still gets the fullest prefix,
    // with function name and a number.
    for (const Case &c : cases) {
        DebugLevel dl(1, c.prefix);
        StderrCapture cap;
        instcomm_ldpath_get_card_type_str(9);
        std::string out = cap.text();
        EXPECT_TRUE(ldtest::like(out, c.pattern)) << c.prefix << ": " << out;
    }
}

TEST(LdpathSetup, CardTypesAndLevels)
{
    EXPECT_STREQ(instcomm_ldpath_get_card_type_str(1), "drp");
    EXPECT_STREQ(instcomm_ldpath_get_card_type_str(0), "rp");
    EXPECT_STREQ(instcomm_ldpath_get_card_type_str(4), "sp");
    // A number outside the table gives an empty string, not null, both above the range and below
    // zero.
    EXPECT_STREQ(instcomm_ldpath_get_card_type_str(5), "");
    EXPECT_STREQ(instcomm_ldpath_get_card_type_str(-1), "");
    EXPECT_STREQ(ldpath_card_type_str[2], "lc");

    // The level is kept in 16 bits: 65538 is 65536 + 2, so 2 is read back.
    instcomm_ldpath_set_debug_verbosity_level(65538);
    EXPECT_EQ(instcomm_ldpath_get_debug_verbosity_level(), 2);
    // The level is process-wide; going back to 0 keeps later tests quiet.
    instcomm_ldpath_set_debug_verbosity_level(0);
}

TEST(LdpathSetup, PackageRoots)
{
    char *root = nullptr;
    ASSERT_EQ(instcomm_get_package_root_path(2, &root), 0u);
    EXPECT_STREQ(root, "/opt/ostrela/tolvaran/packages");
    free(root);
    root = nullptr;
    // An unknown card type fails and leaves the caller's pointer as it was, so there is nothing to
    // free.
    EXPECT_EQ(instcomm_get_package_root_path(6, &root), 0x40101278ca100801ULL);
    EXPECT_EQ(root, nullptr);

    // The setter keeps the pointer and makes no copy, so the text has to outlive its use; static
    // storage ensures that.
    static const char other[] = "/other/packages";
    const char *saved = g_install_zorv_package_root;
    instcomm_set_install_package_root(other);
    EXPECT_EQ(g_install_zorv_package_root, other); // the caller's text itself
    ASSERT_EQ(instcomm_get_package_root_path(3, &root), 0u);
    EXPECT_STREQ(root, "/other/packages");
    // The getter, unlike the setter, hands out a separate copy, which the caller frees.
    EXPECT_NE(root, other);
    free(root);
    // Later tests expect the default root, so the saved pointer goes back.
    instcomm_set_install_package_root(saved);
}

TEST(LdpathSetup, InitRegistersStatistics)
{
    ASSERT_EQ(instcomm_ldpath_init(), 0u);
    ASSERT_NE(icldph_rpm_op_counter_hdl, nullptr);
    ASSERT_NE(icldph_rpm_op_time_hdl, nullptr);
    // The group is registered under the running program's short name, and looking it up must give
    // the very handle that init stored.
    EXPECT_EQ(ship_find("INSTCOMM_LDPH", program_invocation_short_name), icldph_rpm_op_counter_hdl);
    ASSERT_EQ(ship_item_count(icldph_rpm_op_counter_hdl), 2u);
    // The trailing blanks belong to the registered names and are compared too.
    EXPECT_STREQ(ship_item_name(icldph_rpm_op_counter_hdl, 0), "GET FILES FROM RPM QUERY COUNTER     ");
    EXPECT_STREQ(ship_item_name(icldph_rpm_op_counter_hdl, 1), "GET PKG LIST FROM RPM QUERY COUNTER  ");
}

TEST(LdpathSetup, PackageFormatSetterCopiesWordAndFlagByte)
{
    inst_pkg_fmt_info_t saved = g_inst_pkg_fmt_info;
    // The 7 is a marker: it differs from the 99 passed in below, so the last check shows that this
    // field is not copied.
    g_inst_pkg_fmt_info.async_opt1 = 7;
    inst_pkg_fmt_info_t info{};
    strcpy(info.pkg_fmt_ver, "sysadmin");
    // Only the low byte of the flag is checked afterwards: 0x301 & 0xff is 1.
    info.is_new_pkg_fmt = 0x301;
    info.async_opt1 = 99;
    instcomm_ldpath_set_pkg_fmt_info(&info);
    EXPECT_STREQ(g_inst_pkg_fmt_info.pkg_fmt_ver, "sysadmin");
    EXPECT_EQ(g_inst_pkg_fmt_info.is_new_pkg_fmt & 0xffu, 1u);
    EXPECT_EQ(g_inst_pkg_fmt_info.async_opt1, 7u);

    // With no terminator in the source, the copy has to stop by itself: 15 characters are kept and
    // then ended.
    memset(info.pkg_fmt_ver, 'x', sizeof info.pkg_fmt_ver); // no terminator
    instcomm_ldpath_set_pkg_fmt_info(&info);
    EXPECT_EQ(strlen(g_inst_pkg_fmt_info.pkg_fmt_ver), 15u);
    instcomm_ldpath_set_pkg_fmt_info(nullptr);
    g_inst_pkg_fmt_info = saved;
}

class CardInstanceTest : public swdtest::RootedTest
{
};

TEST_F(CardInstanceTest, ReadsTheListAfterTheFirstBlank)
{
    struct Case {
        const char *content;
        uint64_t rc;
        const char *list;
    } cases[] = {
        {"inst 0,1\n", 0, "0,1"},
        {"0,1\n", 0x40101278ca100801ULL, "untouched"},
        {"inst 0,1", 0, "0,"}, // the last byte is taken for the line end
        {"", 0x40101278ca100801ULL, "untouched"},
    };
    // The list is what follows the first blank, less the final byte. "inst 0,1\n" gives "0,1"; a
    // line with no blank fails and leaves the buffer alone.
    for (const Case &c : cases) {
        root.write("/x/root/card_instances.txt", c.content);
        char buf[4096] = "untouched";
        EXPECT_EQ(read_card_instance_from_file(root.path("/x").c_str(), buf, sizeof buf), c.rc) << c.content;
        EXPECT_STREQ(buf, c.list) << c.content;
    }
    char buf[16] = "untouched";
    // A missing file counts as success, so a caller can tell it from an empty list only by the
    // untouched buffer.
    EXPECT_EQ(read_card_instance_from_file(root.path("/absent").c_str(), buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "untouched");
    root.write("/root/card_instances.txt", "inst 3\n"); // no root given: "/" below the node root
    EXPECT_EQ(read_card_instance_from_file(nullptr, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "3");
}

} // namespace
