/*
 * Checks how package names are classified: as service pack, as tp package and as kernel package.
 * The fixture sets up a router with a known platform name, because the answers depend on whether
 * and where that name occurs. The tp and kernel answers also depend on a global format flag, which
 * the tests switch between calls and the fixture clears afterwards.
 */
#include "instcomm_arch.h"
#include "instcomm_rpm_name_tests.h"
#include "swd_test_support.h"

#include <optional>

namespace
{

// A router whose platform is "quilvane", in the old or the new packaging
// format.
class PkgNameTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        swd::RouterConf r;
        r.platform = "quilvane";
        router_.emplace(root, r);
    }
    // The format flag is a global of the process, so it would otherwise carry over into the next
    // test.
    void TearDown() override { g_inst_pkg_fmt_info = inst_pkg_fmt_info_t{}; }
    void new_format() { g_inst_pkg_fmt_info.is_new_pkg_fmt = 1; }
    std::optional<swdtest::ScopedRouter> router_;
};

} // namespace

// A match needs the platform name, "-sp", one to 31 digits and then a '-', all in the last path
// component. No ".iso" ending is needed, as the second row shows.
TEST_F(PkgNameTest, ServicePackNames)
{
    struct Case {
        const char *path;
        int sp;
    } cases[] = {
        {"/r/quilvane-sp10-x.iso", 1},
        {"quilvane-sp1-7.1.1", 1},
        {"/quilvane/dir/other-sp10-x.iso", 0}, // the platform name only in the directory
        {"/r/quilvane-sp-x.iso", 0},           // no digits
        {"/r/quilvane-sp10a-x.iso", 0},        // a letter among the digits
        {"/r/quilvane-sp10", 0},               // no '-' after the number
        {"/r/quilvane-mini-x.iso", 0},
        {"/r/quilvane-sp12345678901234567890123456789012-x", 0}, // more than 31 digits
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(instcomm_is_sp(c.path), c.sp) << (c.path ? c.path : "NULL");
}

TEST_F(PkgNameTest, TpAndKernelPackagesDependOnTheFormat)
{
    struct Case {
        const char *name;
        int tp_old, tp_new, kernel_old, kernel_new;
    } cases[] = {
        {"tool-1.2-r0.1", 0, 1, 0, 1},
        {"quilvane-mgbl-1.0.0.0-r711", 0, 0, 0, 0},
        {"quilvane-thirdparty-1.0", 0, 0, 1, 1},
        {"thirdparty-lib-2.0", 0, 1, 1, 1},
    };
    for (const auto &c : cases) {
        // The previous row left the flag at 1, so each row has to go back to the old format first.
        g_inst_pkg_fmt_info.is_new_pkg_fmt = 0;
        EXPECT_EQ(instcomm_is_tp_pkg(c.name), c.tp_old) << c.name;
        EXPECT_EQ(instcomm_is_kernel_pkg(c.name), c.kernel_old) << c.name;
        new_format();
        EXPECT_EQ(instcomm_is_tp_pkg(c.name, 0), c.tp_new) << c.name;
        EXPECT_EQ(instcomm_is_kernel_pkg(c.name), c.kernel_new) << c.name;
    }
    EXPECT_EQ(instcomm_is_kernel_pkg(nullptr), 0);
    EXPECT_EQ(instcomm_is_tp_pkg(nullptr), 0);
}
