// End to end on a private rpm database under the node root: packages
// installed with the real rpm, the packaging format detected from their
// groups, and the installed-package list with its install paths.
#include "instcomm_pkgfmt.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_installed.h"
#include "rpm_db.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using rpmtest::contains;

namespace
{

class RpmInstalledTest : public swdtest::RootedTest
{
  protected:
    void TearDown() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    // Installs the packages into the node root with the real rpm (through
    // the front, which applies the root).
    void install(const std::vector<swdfixture::RpmRecipe> &recipes)
    {
        // All packages are built first and then installed in a single call.
        std::vector<std::string> files;
        for (const auto &s : recipes)
            files.push_back(swdfixture::build_rpm(s, root.path("/pkgs")));
        swdtest::install_rpms(files);
    }

    // name -> "version|install path|release|pi optional smu"
    std::map<std::string, std::string> listed(const installed_rpm_t *list, int32_t n)
    {
        // Keyed by name, so the tests do not depend on the order in which rpm lists its packages.
        // The map would hide a duplicate name, which is why callers check n as well.
        std::map<std::string, std::string> out;
        for (int32_t i = 0; i < n; ++i) {
            const auto &r = list[i];
            // The three flags compared below carry meaning only if the attributes were found.
            EXPECT_EQ(r.attr_known, 1u);
            out[r.name] = std::string(r.version) + "|" + r.install_path + "|" + (r.release ? r.release : "NULL") + "|" +
                          std::to_string(r.is_pi) + std::to_string(r.is_optional) + std::to_string(r.is_smu);
        }
        return out;
    }

    // A member, so it is set up before the test body and outlasts TearDown.
    rpmtest::ToolPath path;
};

} // namespace

TEST_F(RpmInstalledTest, NewFormatDetectedAndListed)
{
    // Starts from the opposite format, so the new format seen below can only come from the
    // detection.
    rpmtest::ScopedFormat start(false);
    // A package of another maker: three are installed, but the list must hold two.
    auto host = rpmtest::old_format_recipe("hostpkg", "1.0", "System/Base");
    install({rpmtest::new_format_recipe("quilvane-mgmt", "2.0.0.1", "r611", "SMU", "OPTIONAL"),
             rpmtest::new_format_recipe("yosszorv-base", "7.1.1", "r711", "PKG", "MANDATORY"), host});

    inst_pkg_fmt_info_t mine{};
    EXPECT_EQ(instcomm_get_pkg_fmt_info(&mine), 0u);
    EXPECT_EQ(mine.is_new_pkg_fmt, 1u);
    EXPECT_STREQ(mine.pkg_fmt_ver, "YOSS-ZORV");
    // The detection fills the caller's record and the global one that the other calls consult.
    EXPECT_EQ(g_inst_pkg_fmt_info.is_new_pkg_fmt, 1u);
    EXPECT_TRUE(contains(rpmtest::read_log(root), "we are in new packaging format\n"));

    installed_rpm_t *list = nullptr;
    // The count is read as well as written: 0 sets no limit, while a positive value is the
    // capacity, as the last call of this test shows.
    int32_t n = 0;
    provides_info_t *provides = nullptr;
    uint32_t np = 0;
    char *err = nullptr;
    ASSERT_EQ(instcomm_get_all_installed_rpms(&list, nullptr, &n, &provides, &np, &err), 0u) << (err ? err : "");
    ASSERT_EQ(n, 2);
    auto got = listed(list, n);
    // In the new format the install path is name-version-release. The flags 011 mean not PI,
    // optional and SMU; 100 in the next line means PI only.
    EXPECT_EQ(got["quilvane-mgmt"], "2.0.0.1|quilvane-mgmt-2.0.0.1-r611|r611|011");
    EXPECT_EQ(got["yosszorv-base"], "7.1.1|yosszorv-base-7.1.1-r711|r711|100");
    instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
    EXPECT_EQ(list, nullptr);
    // The provides of the router plane's packages.
    ASSERT_GE(np, 2u);
    bool seen = false;
    for (uint32_t i = 0; i < np; ++i) {
        // The flag is carried along without leaving the loop early, since the three texts of each
        // entry still have to be freed before the array.
        seen = seen || (std::string(provides[i].name) == "quilvane-mgmt" && std::string(provides[i].rel_op) == "=");
        free(provides[i].name);
        free(provides[i].version);
        free(provides[i].rel_op);
    }
    free(provides);
    EXPECT_TRUE(seen);

    // The classifiers ask the metadata cache about installed packages.
    EXPECT_EQ(is_optional_pkg(nullptr, "quilvane-mgmt", nullptr), 1u);
    EXPECT_EQ(is_optional_smu_pkg("quilvane-mgmt", nullptr, nullptr), 3u);
    EXPECT_EQ(is_optional_smu_pkg("yosszorv-base", nullptr, nullptr), 0u);
    // Starts at a value that is no valid answer, so the 0 below must have been written by the
    // call.
    uint32_t smu = 7;
    EXPECT_EQ(instcomm_is_smu_package(nullptr, "yosszorv-base", &smu, 1), 0u);
    EXPECT_EQ(smu, 0u);
    // A package that is not installed is an error, distinct from an installed one that is no SMU.
    EXPECT_NE(instcomm_is_smu_package(nullptr, "not-installed", &smu, 1), 0u);

    // A capacity smaller than the number of kept packages fails.
    n = 1;
    // Two packages are kept and there is room for one: the call fails as a whole instead of
    // returning a shortened list.
    EXPECT_EQ(instcomm_get_all_installed_rpms(&list, nullptr, &n, nullptr, nullptr, nullptr), 0x40101278ca100801u);
    EXPECT_EQ(list, nullptr);
}

TEST_F(RpmInstalledTest, OldFormatKeepsOwnGroupsAndNameVersionPaths)
{
    rpmtest::ScopedFormat start(false);
    // The maker's name appears in two spellings and both packages are kept; only "System/Base" is
    // left out.
    install({rpmtest::old_format_recipe("quilvane-mgmt", "6.1.2", "Yoss-Zorv/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/p/i"),
             rpmtest::old_format_recipe("quilvane-os", "6.1.2", "YOSS-ZORV/Zorv/quilvane/rp/PKG/MANDATORY/PD/p/i"),
             rpmtest::old_format_recipe("hostpkg", "1.0", "System/Base")});

    inst_pkg_fmt_info_t mine{};
    EXPECT_EQ(instcomm_get_pkg_fmt_info(&mine), 0u);
    EXPECT_EQ(mine.is_new_pkg_fmt, 0u);
    EXPECT_EQ(g_inst_pkg_fmt_info.is_new_pkg_fmt, 0u);
    // The old format is what remains when no package gives the group information of the new one;
    // the call itself still returns 0.
    EXPECT_TRUE(contains(rpmtest::read_log(root), "failed to get group info\n"));

    installed_rpm_t *list = nullptr;
    int32_t n = 0;
    ASSERT_EQ(instcomm_get_all_installed_rpms(&list, nullptr, &n, nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(n, 2);
    auto got = listed(list, n);
    // In the old format the path is name-version and the release stays null. The flags follow the
    // GROUP: PI, OPTIONAL and SMU give 111; PD, MANDATORY and PKG give 000.
    EXPECT_EQ(got["quilvane-mgmt"], "6.1.2|quilvane-mgmt-6.1.2|NULL|111");
    EXPECT_EQ(got["quilvane-os"], "6.1.2|quilvane-os-6.1.2|NULL|000");
    instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));

    char *group = nullptr;
    ASSERT_EQ(instcomm_rpm_get_group_str("quilvane-mgmt", "6.1.2", nullptr, &group), 0u);
    // The group text keeps the line end of rpm's output, so a comparison has to include it.
    EXPECT_STREQ(group, "Yoss-Zorv/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/p/i\n");
    free(group);
    // The name alone is not enough for this lookup; without a version it is refused.
    EXPECT_EQ(instcomm_rpm_get_group_str("quilvane-mgmt", nullptr, nullptr, &group), 12u);

    // The same through a root directory given by the caller.
    std::string other = root.path("/partition");
    // Calls the platform's rpm directly so that the package lands in the database under other and
    // not in the node root. --nodeps is needed because that database has nothing to satisfy
    // dependencies.
    std::vector<std::string> argv{
        rpmtest::platform_bin() + "/rpm",
        "--root",
        other,
        "-i",
        "--nodeps",
        swdfixture::build_rpm(rpmtest::old_format_recipe("quilvane-fwd", "1.1", "Zorv/x"), root.path("/pkgs"))};
    ASSERT_EQ(swdfixture::run_argv(argv), 0);
    // Room for five; the call replaces it with the number found.
    n = 5;
    ASSERT_EQ(instcomm_get_provides_from_installed_rpms(&list, other.c_str(), &n), 0u);
    // Just the one package from the given root: the two installed in the node root must not show
    // up.
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(list[0].install_path, "quilvane-fwd-1.1");
    instcomm_rpm_pkg_list_delete(&list, 1);
}

TEST_F(RpmInstalledTest, NameVersionSplitAndPackageDetails)
{
    // Buffers of strlen(text) + 1 bytes each (the documented room) between
    // guard bytes that must stay.
    struct Split {
        const char *text, *name, *version;
    } splits[] = {
        {"pkg-name-1.2.3", "pkg-name", "1.2.3"},
        {"", "", ""},
        {"nodash", "nodash", ""}, // all name, nothing lost
        {"-1.0", "", "1.0"},
        {"trailing-", "trailing", ""},
    };
    for (const auto &c : splits) {
        // Either part can be as long as the whole text, as with "nodash", so each buffer needs the
        // full length plus the terminator.
        size_t room = std::strlen(c.text) + 1;
        // One guard byte at each end. For "nodash" room is 7 and the string has 9 bytes: the call
        // may write to 1 through 7, while 0 and 8 must stay '#'.
        std::string name(room + 2, '#'), version(room + 2, '#');
        // The split is at the last dash: "pkg-name-1.2.3" gives "pkg-name" and "1.2.3", so a dash
        // inside the name survives.
        ASSERT_EQ(instcomm_rpm_get_name_version_from_rpm(c.text, name.data() + 1, version.data() + 1), 0u) << c.text;
        EXPECT_STREQ(name.c_str() + 1, c.name) << c.text;
        EXPECT_STREQ(version.c_str() + 1, c.version) << c.text;
        EXPECT_TRUE(name.front() == '#' && version.front() == '#' && name.back() == '#' && version.back() == '#')
            << c.text;
    }
    char name[64], version[64];
    EXPECT_EQ(instcomm_rpm_get_name_version_from_rpm(nullptr, name, version), 0x40101278ca100803u);

    rpmtest::ScopedFormat start(false);
    auto recipe = rpmtest::old_format_recipe("quilvane-mgmt", "6.1.2", "Zorv/x");
    recipe.description = std::string(5000, 'd'); // one line longer than any buffer
    install({recipe});
    // The second round would show lines left over from the first, in front of the name or in the
    // count.
    for (int call = 0; call < 2; ++call) {
        char **lines = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(instcomm_rpm_get_rpm_mdata_for_installed_pkg("quilvane-mgmt", nullptr, &lines, &count), 0u);
        // Each call reads a fresh answer: no lines of an earlier call.
        EXPECT_STREQ(lines[0], "Name        : quilvane-mgmt");
        // An upper bound, as the exact number of detail lines is up to rpm.
        EXPECT_LT(count, 40u);
        // Lines come whole.
        EXPECT_STREQ(lines[count - 1], recipe.description.c_str());
        // Each line is an allocation of its own, and so is the array freed after them.
        for (uint32_t i = 0; i < count; ++i)
            free(lines[i]);
        free(lines);
    }
}

// A listing whose rpm fails is an error, not an empty database; an empty
// database that rpm lists without error stays 0 with nothing.
TEST_F(RpmInstalledTest, AFailingListingIsNoEmptyDatabase)
{
    rpmtest::ScopedFormat start(true);
    for (bool fails : {true, false}) {
        rpmtest::ToolPath fake({rpmtest::install_recording_rpm(root, fails ? "exit 1" : "exit 0")});
        installed_rpm_t *list = nullptr;
        int32_t n = 0;
        char *err = nullptr;
        uint64_t rc = instcomm_get_all_installed_rpms(&list, nullptr, &n, nullptr, nullptr, &err);
        // Copied so that err can be freed at once and the text still compared below.
        std::string text = err ? err : "";
        free(err);
        EXPECT_EQ(list, nullptr);
        if (fails) {
            // Both rounds leave the list null, so a caller can tell a failed listing from an empty
            // database just by the return code and the error text.
            EXPECT_EQ(rc, 0x40101278ca100801u);
            EXPECT_TRUE(contains(text, "E:Failed to run the command: rpm -qa --queryformat ")) << text;
        } else {
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(text, "");
        }
    }
}
