// The rules of the compatibility checks that need no package: dotted version
// comparison, SMU names and defect identifiers, the parent package of an SMU
// RPM in a profile.
#include "compat_test_util.h"
#include "instcomm_compat.h"
#include "swp_builder.h"

#include <gtest/gtest.h>

using compattest::contains;

namespace
{

struct VersionCase {
    const char *new_ver, *present;
    uint64_t rc;
    // Only the sign is fixed, so the comparison may return a difference of any size.
    int sign; // -1, 0, 1; ignored when rc != 0
};

class RulesTest : public swdtest::RootedTest
{
  protected:
    // Returns the whole log of the running program, found under the test root. A line that is
    // found may stem from an earlier call in the same test, so each check should look for a text
    // only its own case can write.
    std::string log() const
    {
        return swdtest::read_file(root.path("/var/log/install//") + program_invocation_short_name + ".log");
    }
};

} // namespace

TEST_F(RulesTest, CompareVersions)
{
    // Parts are compared as numbers, so 1.2.10 is above 1.2.9 although it sorts lower as text.
    // Extra parts of the new version are ignored, which makes 1.2.3 equal to 1.2. The reverse, 1.2
    // against 1.2.3, is an error, so the arguments cannot be swapped. An empty part is skipped, as
    // in 1..2, and x counts as 0.
    const VersionCase cases[] = {
        {"1.2.10", "1.2.9", 0, 1}, {"1.2", "1.10", 0, -1},
        {"1.2.3", "1.2", 0, 0},    {"1.2", "1.2", 0, 0},
        {"1..2", "1.2", 0, 0},     {"7.1.1", "7.1.2", 0, -1},
        {"2.1.0", "2.1", 0, 0},    {"1.0.1", "1.0", 0, 0},
        {"0.9", "1.0", 0, -1},     {"", "", 0, 0},
        {"1.x", "1.0", 0, 0},      {"1.2", "1.2.3", 0x40101278ca100801u, 0},
    };
    for (const auto &c : cases) {
        int32_t out = 12345;
        uint64_t rc = instcomm_compare_versions(c.new_ver, c.present, &out, nullptr);
        EXPECT_EQ(rc, c.rc) << c.new_ver << " vs " << c.present;
        if (c.rc != 0) {
            EXPECT_EQ(out, 12345) << "the int stays untouched";
        } else {
            // The expression reduces the result to -1, 0 or 1 for comparison with the expected
            // sign.
            EXPECT_EQ((out > 0) - (out < 0), c.sign) << c.new_ver << " vs " << c.present << " gave " << out;
        }
    }
    EXPECT_TRUE(contains(log(), "new_pkg_version length 2 not matches with present_version length 3\n"));

    // A missing text is no comparison and no failure.
    int32_t out = 7;
    // The return code is 0 although nothing was compared, so a caller that may pass null must give
    // the result a start value of its own.
    EXPECT_EQ(instcomm_compare_versions(nullptr, "1.0", &out, nullptr), 0u);
    EXPECT_EQ(out, 7);
    EXPECT_TRUE(contains(log(), "invailid input\n"));
}

TEST_F(RulesTest, SmuParentVersionFromName)
{
    // The version lies between a dash and ".DFX", so quilvane-os-mgmt-7.0.1.DFXzz00001 gives 7.0.1
    // despite the dashes before it. The identifier is DFX, two small letters and five digits: a
    // capital letter or a missing digit is refused. A name with no identifier at all gets a
    // different return code from a malformed one.
    struct Case {
        const char *name;
        uint64_t rc;
        const char *version;
        const char *line;
    } cases[] = {
        {"quilvane-mgmt-6.1.2.DFXab12345-r612", 0, "6.1.2", nullptr},
        {"quilvane-os-mgmt-7.0.1.DFXzz00001", 0, "7.0.1", nullptr},
        {"quilvane-mgmt-6.1.2-DFXab12345", 22, nullptr, " is not a valid SMU name: failed to find parent version\n"},
        {"DFXab12345.quilvane", 22, nullptr, " is not a valid SMU name: failed to find parent version\n"},
        {"quilvane-mgmt-6.1.2.DFXAb12345", 22, nullptr, " is not a valid SMU name\n"},
        {"quilvane-mgmt-6.1.2.DFXab1234", 22, nullptr, " is not a valid SMU name\n"},
        {"quilvane-mgmt-6.1.2", 0x40101278ca100803u, nullptr, "Unexpected NULL pointer found in function"},
    };
    for (const auto &c : cases) {
        // Starting from null lets a failed case be compared with an expected null and then passed
        // to free without harm.
        char *v = nullptr;
        EXPECT_EQ(get_smu_parent_version_from_name(c.name, &v), c.rc) << c.name;
        EXPECT_EQ(compattest::str(v), compattest::str(c.version)) << c.name;
        free(v);
        if (c.line != nullptr) {
            EXPECT_TRUE(contains(log(), c.line)) << c.name;
        }
    }

    package_mdata_t m{};
    char name[] = "quilvane-mgmt-6.1.2-DFXab12345";
    char ver[] = "6.1.2";
    m.name = name;
    // The version field holds the very value that is wanted, and the call still fails: the field
    // is logged but does not stand in for the name.
    m.version = ver;
    char *v = nullptr;
    EXPECT_EQ(get_smu_parent_version_from_mdata(&m, &v), 22u);
    EXPECT_TRUE(contains(log(),
                         "Failed to find parent version for SMU: pkg_mdata->name=quilvane-mgmt-6.1.2-DFXab12345, "
                         "pkg_mdata->version=6.1.2\n"));
    char type[] = "SMU";
    // The name looks like an SMU, yet the answer is 0 until the package type is set. The name
    // plays no part.
    EXPECT_EQ(is_smu_package(&m), 0u);
    m.package_type = type;
    EXPECT_EQ(is_smu_package(&m), 1u);
}

TEST_F(RulesTest, DefectIdAndVersionOfAnSmu)
{
    char *id = nullptr, *ver = nullptr;
    // Here the identifier comes first and the version last, the reverse of the order in package
    // names.
    ASSERT_EQ(instcomm_get_dfid_and_version_from_smu("DFXab12345-6.1.2", &id, &ver), 0u);
    EXPECT_STREQ(id, "DFXab12345");
    EXPECT_STREQ(ver, "6.1.2");
    free(id);
    free(ver);
    // Cut at the last "-"; nothing after it gives no version.
    ASSERT_EQ(instcomm_get_dfid_and_version_from_smu("a-b-", &id, &ver), 0u);
    EXPECT_STREQ(id, "a-b");
    // The call succeeds without a version, so callers must be ready for null. The "a-b" also shows
    // that the first part is not checked for the form of an identifier.
    EXPECT_EQ(ver, nullptr);
    free(id);
    // The old pointer has been freed, and null lets the check below show that failed calls do not
    // write to it.
    id = ver = nullptr;
    EXPECT_EQ(instcomm_get_dfid_and_version_from_smu("DFXab12345", &id, &ver), 0x40101278ca100803u);
    EXPECT_EQ(instcomm_get_dfid_and_version_from_smu(nullptr, &id, &ver), 0x40101278ca100803u);
    EXPECT_EQ(id, nullptr);
}

TEST_F(RulesTest, StripDefectIdKeepsTheAllocation)
{
    // The separator next to the identifier goes with it. Text in front wins and everything after
    // the identifier is dropped, so "r612-DFXab12345-x" becomes "r612". With nothing in front, the
    // text after it is kept. An identifier cut short, "DFXab", is removed as well.
    struct Case {
        const char *in, *out;
    } cases[] = {{"6.1.2.DFXab12345", "6.1.2"},
                 {"DFXab12345.6.1.2", "6.1.2"},
                 {"r612", "r612"},
                 {"DFXab", ""},
                 {"r612-DFXab12345-x", "r612"}};
    for (const auto &c : cases) {
        // The text must be a writable heap copy, because it is shortened in place.
        char *text = strdup(c.in);
        char *before = text;
        strip_dfx_id(&text);
        EXPECT_STREQ(text, c.out) << c.in;
        EXPECT_EQ(text, before) << "the owner can still free the text";
        free(text);
    }
}

TEST_F(RulesTest, ParentPackageOfAnSmuRpm)
{
    using namespace swptest;
    // The first package holds exactly the RPM asked for, while the third holds one named
    // quilvane-mgmtx. Both share DFXab12345, and the search goes by that and not by the full name.
    Profile p(simple("6.1.2", {},
                     {pkg("quilvane-mgmt-smu1", {"quilvane-mgmt-6.1.2.DFXab12345-r612.x86_64"}),
                      pkg("other", {"quilvane-base-6.1.2-r612.x86_64"}),
                      pkg("quilvane-mgmt-smu2", {"quilvane-mgmtx-6.1.2.DFXab12345-r612.x86_64"})}));
    char *parent = nullptr;
    // Two packages hold RPMs with the same identifier tail: the later wins.
    ASSERT_EQ(instcomm_get_parent_pkg_for_rpm("quilvane-mgmt-6.1.2.DFXab12345-r612", p.get(), &parent), 0u);
    EXPECT_STREQ(parent, "quilvane-mgmt-smu2");
    free(parent);
    parent = nullptr;
    EXPECT_EQ(instcomm_get_parent_pkg_for_rpm("quilvane-mgmt-6.1.2.DFXcd99999", p.get(), &parent), 0u);
    // Success does not mean that a parent was found: an unknown identifier also returns 0, and
    // only the null tells. A name without any identifier is refused with 22 instead.
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(instcomm_get_parent_pkg_for_rpm("quilvane-mgmt-6.1.2", p.get(), &parent), 22u);
    Profile empty;
    EXPECT_EQ(instcomm_get_parent_pkg_for_rpm("x.DFXab12345", empty.get(), &parent), 0u);
    EXPECT_EQ(parent, nullptr);
    EXPECT_TRUE(contains(log(), "SWPROFILE is empty\n"));
    EXPECT_EQ(instcomm_get_parent_pkg_for_rpm(nullptr, p.get(), &parent), 0x40101278ca100803u);
}

TEST_F(RulesTest, PrintersFillTheDebugBufferOnly)
{
    provides_info_t reqs[2] = {{strdup("a"), strdup("1.0"), nullptr}, {strdup("b"), nullptr, nullptr}};
    pkg_require_info_t r{strdup("pkg"), nullptr, nullptr, nullptr, nullptr, 2, reqs};
    print_pkg_require_info(&r);
    // Each line printed replaces the one before, so after the call the buffer holds only the last
    // requirement, with its null version written as NULL.
    EXPECT_STREQ(rpm_debug_info_g, "require_list[1]: name=b, version=NULL\n");
    pkg_supercede_info_t s{strdup("k"), nullptr, 0, nullptr};
    print_pkg_supercede_info(&s);
    EXPECT_STREQ(rpm_debug_info_g, "print_pkg_supercede_info: Package name=k, version=NULL, supercede_count=0\n");
    // The free function releases the requirement array and the list itself, and both are on the
    // stack here, so each is copied to the heap first. The strings go along by pointer and must
    // not be used or freed afterwards.
    r.require_list = static_cast<provides_info_t *>(malloc(sizeof reqs));
    memcpy(r.require_list, reqs, sizeof reqs);
    pkg_require_info_t *list = static_cast<pkg_require_info_t *>(malloc(sizeof r));
    *list = r;
    free_pkg_require_info(&list, 1);
    EXPECT_EQ(list, nullptr);
    pkg_supercede_info_t *slist = static_cast<pkg_supercede_info_t *>(malloc(sizeof s));
    *slist = s;
    free_pkg_supercede_info(&slist, 1);
    EXPECT_EQ(slist, nullptr);
}

TEST_F(RulesTest, PackageNamesOfAProfile)
{
    using namespace swptest;
    // The first list of the profile, with iso-a, does not count towards the names. Package p2
    // does, although it holds no RPMs.
    Profile p(simple("6.1.2", {"iso-a"}, {pkg("p1", {"r1"}), pkg("p2", {})}));
    char **names = nullptr;
    uint32_t n = 9;
    ASSERT_EQ(instcomm_get_bundles_from_swprofile(p.get(), &names, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(names[0], "p1");
    EXPECT_STREQ(names[1], "p2");
    // Each name is an allocation of its own, so the names are freed before the array that holds
    // them.
    for (uint32_t i = 0; i < n; ++i)
        free(names[i]);
    free(names);
    Profile empty;
    // Any non-null address will do here: it shows that the call itself writes null for an empty
    // profile. The pointer must not be read or freed.
    names = reinterpret_cast<char **>(&n);
    ASSERT_EQ(instcomm_get_bundles_from_swprofile(empty.get(), &names, &n), 0u);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(n, 0u);
}
