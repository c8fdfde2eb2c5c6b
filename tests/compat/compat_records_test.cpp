// Require, provides and supersede records built from real packages: the
// header road of the old packaging format, the metadata cache of the new one
// and the installed packages' obsoletes.
#include "compat_test_util.h"
#include "instcomm_compat.h"

#include <gtest/gtest.h>

#include <set>

using compattest::contains;
using compattest::str;

namespace
{

// Joins the three texts of a requirement with bars, so one vector comparison covers the count, the
// order and the contents. An operator the record lacks shows up as NULL, as in
// "quilvane-base|NULL|6.1.2".
std::vector<std::string> entries(const pkg_require_info_t &r)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < r.require_count; ++i)
        out.push_back(str(r.require_list[i].name) + "|" + str(r.require_list[i].rel_op) + "|" +
                      str(r.require_list[i].version));
    return out;
}

class RecordsTest : public compattest::CompatTest
{
};
class OldRecordsTest : public compattest::OldFormatTest
{
};

} // namespace

TEST_F(OldRecordsTest, SmuTakesTheParentVersionOfItsName)
{
    // The package's own version is 1.0 while its name carries 6.1.2, so the 6.1.2 expected below
    // can only have been cut from the name. The libc.so.6 requirement is there to be dropped:
    // three requirements go in and two entries come out.
    std::string smu = rpm({.name = "quilvane-fix-6.1.2.DFXab12345",
                           .version = "1.0",
                           .type = "SMU",
                           .requires_ = {"quilvane-base", "quilvane-lib", "libc.so.6()(64bit)"}},
                          false);
    std::string plain = rpm({.name = "quilvane-app", .version = "6.1.3", .requires_ = {"quilvane-base"}}, false);
    char *files[] = {smu.data(), plain.data()};
    // One name has a directory and one has none. Only the part after the last slash is kept, and
    // "/repo/" is six characters long, hence names[0] + 6 below.
    char *names[] = {const_cast<char *>("/repo/fix.tar"), const_cast<char *>("app.tar")};
    pkg_require_info_t *list = nullptr;
    char *err = nullptr;
    ASSERT_EQ(instcomm_get_require_info_from_files(2, files, names, &list, &err), 0u) << str(err);
    EXPECT_STREQ(list[0].name, "quilvane-fix-6.1.2.DFXab12345");
    EXPECT_STREQ(list[0].version, "6.1.2");
    EXPECT_STREQ(list[0].file, "fix.tar");
    // Since the field is borrowed, the names must outlive the list, and free_pkg_require_info must
    // leave the field alone: these names are string literals.
    EXPECT_EQ(list[0].file, names[0] + 6) << "the file field points into the caller's text";
    EXPECT_EQ(entries(list[0]), (std::vector<std::string>{"quilvane-base|NULL|6.1.2", "quilvane-lib|NULL|6.1.2"}));
    // A package that is not an SMU hands its own version, 6.1.3, to its requirements.
    EXPECT_STREQ(list[1].version, "6.1.3");
    EXPECT_EQ(entries(list[1]), (std::vector<std::string>{"quilvane-base|NULL|6.1.3"}));
    free_pkg_require_info(&list, 2);
    EXPECT_EQ(list, nullptr);

    // An SMU whose name carries no parent version fails with its text.
    std::string bad = rpm({.name = "quilvane-fix-DFXab12345", .type = "SMU"}, false);
    char *bad_files[] = {bad.data()};
    err = nullptr;
    // The array of names may be null. On failure the list stays null, and the message is the
    // caller's to free.
    EXPECT_EQ(instcomm_get_require_info_from_files(1, bad_files, nullptr, &list, &err), 22u);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(contains(str(err), "Failed to get version information for SMU quilvane-fix-DFXab12345"));
    free(err);
    // A count of zero is refused even though the file array is valid, and a null error pointer is
    // accepted.
    EXPECT_EQ(instcomm_get_require_info_from_files(0, bad_files, nullptr, &list, nullptr), 22u);
}

TEST_F(RecordsTest, NewFormatKeepsVersionAndTakesOperatorTokens)
{
    // This SMU has no version in its name, and here none is needed: the record keeps the package's
    // 2.0, and each requirement brings its own operator and version.
    std::string smu = rpm({.name = "quilvane-fix",
                           .version = "2.0",
                           .release = "r61.DFXab12345",
                           .type = "SMU",
                           .zorv_release = "612",
                           .requires_ = {"quilvane-base >= 1.0", "quilvane-lib = 2.1.0"}});
    char *files[] = {smu.data()};
    pkg_require_info_t *list = nullptr;
    ASSERT_EQ(instcomm_get_require_info_from_files(1, files, nullptr, &list, nullptr), 0u);
    EXPECT_STREQ(list[0].version, "2.0");
    EXPECT_STREQ(list[0].release, "r61.DFXab12345");
    EXPECT_STREQ(list[0].zorv_release, "612");
    std::vector<std::string> got = entries(list[0]);
    // Sorting makes the comparison independent of the order in which the requirements were read.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"quilvane-base|>=|1.0", "quilvane-lib|=|2.1.0"}));
    free_pkg_require_info(&list, 1);
}

TEST_F(RecordsTest, ProvidesOfEveryFileOrNone)
{
    std::string a = rpm({.name = "quilvane-app", .version = "1.0", .release = "r1", .provides = {"quilvane-api = 3"}});
    std::string b = rpm({.name = "quilvane-lib", .version = "2.0", .release = "r2"});
    char *files[] = {a.data(), b.data()};
    provides_info_t *prov = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(instcomm_get_provides_info_from_files(2, files, &prov, &n, nullptr), 0u);
    // A set lets the checks ignore the order and tolerate provides beyond the three looked for.
    std::set<std::string> got;
    for (uint32_t i = 0; i < n; ++i) {
        got.insert(str(prov[i].name) + " " + str(prov[i].rel_op) + " " + str(prov[i].version));
        // The entries lie by value in one array, so the three strings of each entry are freed
        // first and the array itself once, after the loop.
        free(prov[i].name);
        free(prov[i].version);
        free(prov[i].rel_op);
    }
    free(prov);
    // A package also provides itself under version-release, so 1.0 and r1 give "1.0-r1". A
    // declared provide such as "quilvane-api = 3" keeps its version with no release added.
    EXPECT_TRUE(got.count("quilvane-app = 1.0-r1"));
    EXPECT_TRUE(got.count("quilvane-api = 3"));
    EXPECT_TRUE(got.count("quilvane-lib = 2.0-r2"));
    EXPECT_TRUE(contains(log(), "RPMINFO: total_provides_index = "));

    // A second file without metadata fails the whole gathering.
    std::string missing = root.path("/pkgs/none.rpm");
    char *with_missing[] = {a.data(), missing.data()};
    prov = nullptr;
    // The odd start value shows that a failed call leaves the count alone. The pointer stays null
    // too, although the first file could be read, so no partial result reaches the caller.
    n = 77;
    EXPECT_NE(instcomm_get_provides_info_from_files(2, with_missing, &prov, &n, nullptr), 0u);
    EXPECT_EQ(prov, nullptr);
    EXPECT_EQ(n, 77u);
    EXPECT_TRUE(contains(log(), "RPMERROR: instcomm_get_provides_info_from_files Failed to find provides inforc"));
}

TEST_F(RecordsTest, SupersedesOfInstalledPackages)
{
    install({rpm({.name = "thirdparty-kmod", .obsoletes = {"thirdparty-kernel = 1.0", "thirdparty-net = 2.5"}}),
             rpm({.name = "thirdparty-nover", .obsoletes = {"thirdparty-old"}})});
    char *names[] = {const_cast<char *>("thirdparty-kmod")};
    pkg_supercede_info_t *list = nullptr;
    ASSERT_EQ(instcomm_get_supercede_info_from_installed_rpms(1, names, &list), 0u);
    // This has to be an ASSERT, because the loop below indexes two entries without looking at the
    // count again.
    ASSERT_EQ(list[0].supercede_count, 2u);
    EXPECT_STREQ(list[0].name, "thirdparty-kmod");
    EXPECT_EQ(list[0].version, nullptr);
    std::set<std::string> got;
    for (uint32_t i = 0; i < 2; ++i) {
        got.insert(str(list[0].supercede_list[i].name) + " " + str(list[0].supercede_list[i].version));
        // The operator is not carried over: the package was built with "thirdparty-kernel = 1.0",
        // yet only the name and 1.0 arrive.
        EXPECT_EQ(list[0].supercede_list[i].rel_op, nullptr);
    }
    EXPECT_EQ(got, (std::set<std::string>{"thirdparty-kernel 1.0", "thirdparty-net 2.5"}));
    free_pkg_supercede_info(&list, 1);

    // An obsoletes entry without version, and a package not installed, fail.
    char *nover[] = {const_cast<char *>("thirdparty-nover")};
    EXPECT_EQ(instcomm_get_supercede_info_from_installed_rpms(1, nover, &list), 0x40101278ca100803u);
    EXPECT_EQ(list, nullptr);
    char *absent[] = {const_cast<char *>("thirdparty-kmod"), const_cast<char *>("not-installed")};
    // One unknown name fails the whole call, even though thirdparty-kmod is installed and gave a
    // good record above.
    EXPECT_NE(instcomm_get_supercede_info_from_installed_rpms(2, absent, &list), 0u);
    EXPECT_EQ(list, nullptr);
    // No packages: an empty array.
    ASSERT_EQ(instcomm_get_supercede_info_from_installed_rpms(0, names, &list), 0u);
    // The non-null pointer sets this result apart from a failure, which leaves null. It still has
    // to be released, with the same count of 0.
    EXPECT_NE(list, nullptr);
    free_pkg_supercede_info(&list, 0);
}
