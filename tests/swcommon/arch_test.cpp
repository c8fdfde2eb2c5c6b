/*
 * Checks which architecture lists, platform name, package format record and card architecture the
 * library reports for a given router configuration. A test writes its configuration through use(),
 * or points the environment at a missing file, then calls the library and compares. Lists live in
 * a plat_arch_info that is filled first and released with free_plat_arch_info at the end.
 */
#include "install_test_util.h"
#include "instcomm_arch.h"
#include "instcomm_pkgfmt.h"
#include "platform.h"
#include "swcommon_test_util.h"

#include <cstring>
#include <optional>

namespace
{

class ArchTest : public swdtest::RootedTest
{
  protected:
    // As a member of the derived class the router is destroyed before the root, so its environment
    // is restored while the directory still exists.
    void use(const swd::RouterConf &r) { router_.emplace(root, r); }
    std::optional<swdtest::ScopedRouter> router_;
};

std::vector<std::string> arch_list(uint32_t vm, plat_arch_info *info)
{
    uint8_t n = 0;
    // The names are copied into strings, so the result stays valid after free_plat_arch_info.
    char **l = instcomm_get_arch_list(vm, info, &n);
    return std::vector<std::string>(l, l + n);
}

using Archs = std::vector<std::string>;

} // namespace

TEST_F(ArchTest, ListsPerVmType)
{
    swd::RouterConf r;
    r.set_archs("TOLV_SUPPORTED_ARCHS", {"x86_64", "arm"});
    r.set_archs("ZORV_SUPPORTED_ARCHS", {"arm"});
    use(r);
    plat_arch_info info{};
    instcomm_get_arch_info(&info);
    // Types 1 and 2 share the TOLV list, and 3 and 4 the ZORV list; the values outside that range
    // tried below get plain x86_64.
    EXPECT_EQ(arch_list(2, &info), (Archs{"x86_64", "arm"}));
    EXPECT_EQ(arch_list(1, &info), (Archs{"x86_64", "arm"}));
    // The local list is the same pointer as the TOLV one, not a copy, so freeing both separately
    // would be a double free.
    EXPECT_EQ(info.local_arch_list, info.tolv_arch_list);
    EXPECT_EQ(arch_list(3, &info), (Archs{"arm"}));
    EXPECT_EQ(arch_list(4, &info), (Archs{"arm"}));
    for (uint32_t vm : {0u, 5u, 6u})
        EXPECT_EQ(arch_list(vm, &info), (Archs{"x86_64"})) << vm;
    free_plat_arch_info(&info);
    EXPECT_EQ(info.tolv_arch_list, nullptr);
    EXPECT_EQ(info.zorv_arch_list, nullptr);
    EXPECT_EQ(info.local_arch_list, nullptr);
}

TEST_F(ArchTest, PlatformWithoutAnswerFallsBackToX86)
{
    swdtest::ScopedEnv conf("SWDEPLOY_ROUTER_CONF", root.path("/etc/missing.conf"));
    plat_arch_info info{};
    instcomm_get_arch_info(&info);
    EXPECT_EQ(arch_list(3, &info), (Archs{"x86_64"}));
    EXPECT_EQ(arch_list(4, &info), (Archs{"x86_64"}));
    EXPECT_EQ(arch_list(2, &info), (Archs{"x86_64"}));
    std::string log = swctest::read_log(root);
    EXPECT_TRUE(swctest::contains(log, "Warning! Could not read supported archs for ZORV, defaulting to x86_64 \n"));
    EXPECT_TRUE(swctest::contains(log, "instcomm_get_arch_list: Failed to get proper architectures count\n"));
    free_plat_arch_info(&info);
    // A null info is accepted as well and gives the default list.
    EXPECT_EQ(arch_list(3, nullptr), (Archs{"x86_64"}));
}

TEST_F(ArchTest, PlatformNamesAndFormatRecord)
{
    struct Case {
        const char *reported;
        const char *used;
    } cases[] = {{"quilvane", "quilvane"}, {"xmoravin-9", "zibkes"}, {"vethane", "zibgor"}};
    for (const auto &c : cases) {
        // Each round replaces the configuration within one process, so a platform name cached from
        // the first round would fail the second.
        swd::RouterConf r;
        r.platform = c.reported;
        use(r);
        EXPECT_STREQ(instcomm_platform_get_name(), c.used) << c.reported;
    }

    inst_pkg_fmt_info_t rec{};
    // All 16 characters are text, so the stored copy gives up the last one for its terminator and
    // ends in "LONGE".
    std::memcpy(rec.pkg_fmt_ver, "YOSS-ZORV-LONGER", 16); // not terminated
    rec.is_new_pkg_fmt = 1;
    rec.async_opt1 = 77;
    // The global starts at 5 and the record holds 77; finding 5 afterwards shows that the setter
    // leaves this field alone.
    g_inst_pkg_fmt_info.async_opt1 = 5;
    instcomm_utils_set_pkg_fmt_info(&rec);
    EXPECT_STREQ(g_inst_pkg_fmt_info.pkg_fmt_ver, "YOSS-ZORV-LONGE");
    EXPECT_EQ(g_inst_pkg_fmt_info.is_new_pkg_fmt, 1u);
    EXPECT_EQ(g_inst_pkg_fmt_info.async_opt1, 5u);
    // A null record changes nothing: the flag set above is still 1.
    instcomm_utils_set_pkg_fmt_info(nullptr);
    EXPECT_EQ(g_inst_pkg_fmt_info.is_new_pkg_fmt, 1u);
    // Without this reset the flag would still be 1, and the check after the failed query could not
    // show that nothing was set.
    g_inst_pkg_fmt_info = inst_pkg_fmt_info_t{};

    char *arch = nullptr;
    instcomm_get_local_card_arch(&arch);
    ASSERT_NE(arch, nullptr);
    EXPECT_STREQ(arch, "x86_64");
    free(arch);

    // A group query that fails sets no format, whatever it printed.
    swdtest::write_script(root.path("/bin/rpm"), "echo YOSS-ZORV\nexit 1\n");
    {
        swdtest::ToolPath path({root.path("/bin")});
        inst_pkg_fmt_info_t mine{};
        EXPECT_NE(instcomm_get_pkg_fmt_info(&mine), 0u);
        // Both the caller's record and the global one must stay unset.
        EXPECT_EQ(mine.is_new_pkg_fmt, 0u);
        EXPECT_EQ(g_inst_pkg_fmt_info.is_new_pkg_fmt, 0u);
    }

    // The running kernel's machine, not an "arch" program found on PATH.
    swdtest::write_script(root.path("/bin/arch"), "echo arm\n");
    swdtest::ToolPath path({root.path("/bin")});
    arch = nullptr;
    instcomm_get_local_card_arch(&arch);
    ASSERT_NE(arch, nullptr);
    // This holds only where the running kernel reports x86_64, so the test depends on its host.
    EXPECT_STREQ(arch, "x86_64");
    free(arch);
}
