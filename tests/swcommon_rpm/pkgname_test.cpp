// The package-name grammar: parsers, patterns, names built from parts and the
// architecture tests.
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_pkgname.h"
#include "platform.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Turns an unset field into "-", since building a std::string from a null pointer is undefined. An
// expected "-" in the tables below thus means a null field.
std::string f(const char *s)
{
    return s ? s : "-";
}

// "name|version|release|defect|plane|arch|ext" of a parse.
std::string fields(const rpm_mdata_t &md)
{
    // All seven fields are copied into one string of their own, so a single comparison checks both
    // what the parser set and what it left null. It has to run before free_rpm_mdata.
    return f(md.name) + "|" + f(md.version) + "|" + f(md.release) + "|" + f(md.defect) + "|" + f(md.plane) + "|" +
           f(md.arch) + "|" + f(md.ext);
}

// The platform name "quilvane" from the router configuration.
class PkgNameTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        swd::RouterConf r;
        r.platform = "quilvane";
        router.emplace(root, r);
    }
    // Optional because it can only be built in SetUp, once the configuration is filled in. As a
    // member of the derived class it is destroyed before the root it was built on.
    std::optional<swdtest::ScopedRouter> router;
};

} // namespace

// Image names carry no release of their own: it is made from the version without its dots, with
// "r" in front and a label appended after a dot. So 7.3.1 with "lbl" gives r731.lbl, and 612 gives
// r612.
TEST(PkgName, RpmAndImageNames)
{
    rpmtest::ScopedFormat fmt(false);
    struct Case {
        const char *name;
        int32_t rc;
        const char *fields;
    } cases[] = {
        {"quilvane-mgmt-2.0.0.1-r611.DFXab12345.x86_64", 0, "quilvane-mgmt|2.0.0.1|r611.DFXab12345|-|-|x86_64|-"},
        {"quilvane-mgmt-2.0.0.0-r611.x86_64", 0, "quilvane-mgmt|2.0.0.0|r611|-|-|x86_64|-"},
        // An SMU whose last component is a plane keeps it in its release.
        {"tool-a-1.2-r0.DFXab12345.host", 0, "tool-a|1.2|r0.DFXab12345.host|-|-|-|-"},
        {"quilvane-mini-x-6.1.2", 0, "quilvane-mini-x|6.1.2|r612|-|-|-|-"},
        {"host-612", 0, "host|612|r612|-|-|-|-"},
        {"qv-golden-x86_64-7.3.1", 0, "qv-golden-x86_64|7.3.1|r731|-|-|-|-"},
        // The image buffers hold 19 characters.
        {"quilvane-golden-x86_64-7.3.1", 0, "quilvane-golden-x86|7.3.1|r731|-|-|-|-"},
        {"qv-golden-x86_64-7.3.1-lbl", 0, "qv-golden-x86_64|7.3.1|r731.lbl|-|-|-|-"},
        {"quilvane-golden-x86_64", -1, "-|-|-|-|-|-|-"},
        {"nohyphen", -1, "-|-|-|-|-|-|-"},
    };
    for (const auto &c : cases) {
        // The struct is deliberately left uninitialised: the parser has to set each field, also
        // when it fails, or fields() would read garbage pointers. The rows with -1 therefore
        // expect seven times "-".
        rpm_mdata_t md;
        EXPECT_EQ(instcomm_get_rpm_mdata_from_rpmname(c.name, &md), c.rc) << c.name;
        EXPECT_EQ(fields(md), c.fields) << c.name;
        // The buffer is there after a failed parse too, so the caller has to free the struct
        // whatever the return code. Freeing puts the pointer back to null.
        EXPECT_NE(md.buf, nullptr);
        free_rpm_mdata(&md);
        EXPECT_EQ(md.buf, nullptr);
    }
    rpm_mdata_t md;
    EXPECT_EQ(instcomm_get_rpm_mdata_from_rpmname(nullptr, &md), -1);
}

// Unlike the parse of an RPM name above, the file name parse splits the release further:
// r611.DFXab12345 becomes release r611 and defect DFXab12345, and a plane such as zorv gets its
// own field. With type 8 the name comes without an extension and "rpm" is filled in.
TEST(PkgName, FileNames)
{
    struct Case {
        const char *name;
        uint32_t type;
        int32_t rc;
        const char *fields;
        uint32_t vm;
    } cases[] = {
        {"quilvane-mgmt-2.0.0.1-r611.DFXab12345.x86_64.rpm", 0, 0, "quilvane-mgmt|2.0.0.1|r611|DFXab12345|-|x86_64|rpm",
         3},
        {"tool-1.2-r0.1.zorv.x86_64.rpm", 0, 0, "tool|1.2|r0.1|-|zorv|x86_64|rpm", 3},
        {"tool-1.2-r0.1.HOST.x86_64.rpm", 0, 0, "tool|1.2|r0.1|-|HOST|x86_64|rpm", 0},
        {"tool-1.2-r0.1.admin.x86_64.rpm", 0, 0, "tool|1.2|r0.1|-|admin|x86_64|rpm", 2},
        {"sysadmin-x-1.2-r0.1.x86_64.RPM", 0, 0, "sysadmin-x|1.2|r0.1|-|-|x86_64|RPM", 2},
        {"quilvane-mgmt-2.0.0.0-r611.x86_64", 8, 0, "quilvane-mgmt|2.0.0.0|r611|-|-|x86_64|rpm", 3},
        {"image.iso", 0, 0, "-|-|-|-|-|-|iso", 3},
        {"image.rpmx", 0, -1, "-|-|-|-|-|-|rpmx", 3},
        {"a-1-2.x86_64.rpm", 0, -1, "-|-|-|-|-|x86_64|rpm", 3},
        {"noext", 0, 0, "-|-|-|-|-|-|-", 3},
    };
    for (const auto &c : cases) {
        rpm_mdata_t md;
        EXPECT_EQ(instcomm_get_rpm_mdata_from_filename(c.name, &md, c.type), c.rc) << c.name;
        EXPECT_EQ(fields(md), c.fields) << c.name;
        // A return code of 0 does not promise a name: image.iso and noext parse without error but
        // leave it null. For those rows, and the failing ones, the vm column is not checked.
        if (c.rc == 0 && md.name != nullptr) {
            // No row expects 99, so a call that returns 0 without setting the type is noticed. The
            // type follows the plane (HOST 0, admin 2), but sysadmin-x has no plane and gets 2
            // from its name; the remaining names give 3.
            uint32_t vm = 99;
            EXPECT_EQ(instcomm_get_vm_type_for_repo(&md, &vm), 0u);
            EXPECT_EQ(vm, c.vm) << c.name;
        }
        free_rpm_mdata(&md);
    }
}

TEST(PkgName, ImageBuffersArePerThread)
{
    rpm_mdata_t mine;
    ASSERT_EQ(instcomm_get_rpm_mdata_from_rpmname("qv-golden-x86_64-7.3.1", &mine), 0);
    std::thread other([] {
        rpm_mdata_t md;
        EXPECT_EQ(instcomm_get_rpm_mdata_from_rpmname("qv-golden-arm-9.9.9-x", &md), 0);
        EXPECT_STREQ(md.release, "r999.x");
        free_rpm_mdata(&md);
    });
    // The other thread's parse must be finished before the checks below. If the buffers were
    // shared, mine.release would now read "r999.x" in place of "r731".
    other.join();
    EXPECT_STREQ(mine.name, "qv-golden-x86_64");
    EXPECT_STREQ(mine.release, "r731");
    free_rpm_mdata(&mine);
}

TEST_F(PkgNameTest, PatternsAndTheNewFormat)
{
    // The rows fix the pattern rules: "?" also accepts a missing character, as "a?c" matches "ac",
    // and a match must begin at the start of the name, as "b*" does not match "abc". With "*r611"
    // the trailing ".x86_64" prevents a match only in the old format.
    struct Case {
        bool new_fmt;
        const char *name;
        const char *pattern;
        uint32_t matched;
    } cases[] = {
        {true, "quilvane-mgmt-2.0.0.0-r611.x86_64", "quilvane-mgmt*", 1},
        {false, "quilvane-mgmt-2.0.0.0-r611.x86_64", "quilvane-mgmt*", 1},
        {true, "quilvane-mgmt-2.0.0.0-r611.x86_64", "*r611", 1},
        {false, "quilvane-mgmt-2.0.0.0-r611.x86_64", "*r611", 0},
        {true, "abc", "*", 1},
        {true, "abc", "a?c", 1},
        {true, "ac", "a?c", 1},
        {true, "abc", "b*", 0},
    };
    for (const auto &c : cases) {
        rpmtest::ScopedFormat fmt(c.new_fmt);
        // Reset for each row, because a call without a match leaves the flag alone and the 1 of an
        // earlier row would remain.
        uint32_t matched = 0;
        EXPECT_EQ(instcomm_pattern_match(c.name, c.pattern, &matched), 0u) << c.pattern;
        EXPECT_EQ(matched, c.matched) << c.name << " " << c.pattern << " " << c.new_fmt;
    }
    uint32_t matched = 7;
    EXPECT_EQ(instcomm_pattern_match("abc", "zz", &matched), 0u);
    EXPECT_EQ(matched, 7u); // no match leaves the flag
    // A pattern that cannot be compiled and one that is too long give the same error, while a null
    // name gives a different one.
    EXPECT_EQ(instcomm_pattern_match("abc", "(", &matched), 0x40101278ca100801u);
    EXPECT_EQ(instcomm_pattern_match("abc", std::string(260, 'a').c_str(), &matched), 0x40101278ca100801u);
    EXPECT_EQ(instcomm_pattern_match(nullptr, "a", &matched), 0x40101278ca100803u);

    // A thirdparty package (no platform name, new format) with two hyphens
    // takes the full form.
    rpmtest::ScopedFormat fmt(true);
    rpm_mdata_t md;
    ASSERT_EQ(instcomm_get_rpm_mdata_from_rpmname("tool-1.2-r0.1.x86_64", &md), 0);
    EXPECT_EQ(fields(md), "tool|1.2|r0.1|-|-|x86_64|-");
    free_rpm_mdata(&md);
}

TEST(PkgName, BuiltNamesVersionsAndProfileEntries)
{
    char buf[64];
    instcomm_calc_pkg_name("pkg", "1.2", "r1", "x86_64", buf, sizeof buf);
    EXPECT_STREQ(buf, "pkg-1.2-r1.x86_64");
    // The size counts the terminating null: of "pkg-1.2" only five characters fit into 6 bytes. A
    // null release and architecture are accepted.
    instcomm_calc_pkg_name("pkg", "1.2", nullptr, nullptr, buf, 6);
    EXPECT_STREQ(buf, "pkg-1");

    struct Iso {
        const char *name;
        uint64_t rc;
        const char *version;
    } isos[] = {
        {"quilvane-mini-x-6.1.2", 0, "6.1.2"},        {"quilvane-golden-x86_64-7.3.1-lbl", 0, "7.3.1"},
        {"quilvane-golden-x86_64-7.3.1", 0, "7.3.1"}, {"a-golden", 0x40101278ca100801, "golden"},
        {"noversion", 0x40101278ca100801, ""},
    };
    for (const auto &c : isos) {
        // The buffer is written on failure as well, so callers must look at the return code first:
        // "a-golden" fails yet leaves "golden". The next row then shows that a name without a
        // hyphen empties the buffer instead of keeping that old text.
        EXPECT_EQ(instcomm_get_version_from_iso_name(c.name, buf, sizeof buf), c.rc) << c.name;
        EXPECT_STREQ(buf, c.version) << c.name;
    }

    char *name = nullptr, *version = nullptr, *rel = nullptr, *err = nullptr;
    ASSERT_EQ(instcomm_split_swp_pkg_entry("pkgname-1.2.3-r1", &name, &version, &rel, &err), 0u);
    EXPECT_STREQ(name, "pkgname");
    EXPECT_STREQ(version, "1.2.3");
    EXPECT_STREQ(rel, "r1");
    // The parts are heap strings that belong to the caller.
    free(name);
    free(version);
    free(rel);
    // Cleared so that the next check cannot read the freed string if the call sets nothing.
    rel = nullptr;
    // Outputs the caller does not want may be null. Even this failing call hands back the release
    // and a message, and both have to be freed.
    EXPECT_EQ(instcomm_split_swp_pkg_entry("pkg-r1", nullptr, nullptr, &rel, &err), 0x40101278ca100801u);
    EXPECT_STREQ(rel, "r1");
    EXPECT_STREQ(err, "E:Failed to parse package name pkg-r1 in software profile;");
    free(rel);
    free(err);
    EXPECT_EQ(instcomm_split_swp_pkg_entry(nullptr, nullptr, nullptr, nullptr, nullptr), 0x40101278ca100803u);

    EXPECT_EQ(check_hypen_count("a-b-c"), 2u);
    EXPECT_EQ(check_hypen_count(nullptr), 0u);
    // The text is changed in place, so it needs a writable array and not a literal.
    char rel_buf[20] = "6.1.2";
    replace_dots(rel_buf);
    EXPECT_STREQ(rel_buf, "r612");
    std::vector<const char *> names{"b", "c", "a"};
    // qsort hands the comparator the addresses of the elements, so package_comp gets pointers to
    // the char pointers, not the strings themselves.
    qsort(names.data(), names.size(), sizeof(char *), package_comp);
    EXPECT_STREQ(names[0], "a");
}

TEST(PkgName, CardTokensOfTheOldFormat)
{
    rpmtest::ScopedFormat old_fmt(false);
    EXPECT_TRUE(is_package_matching("x.rp-1.rpm", 1));
    EXPECT_TRUE(is_package_matching("x.all_1.rpm", 2));
    EXPECT_FALSE(is_package_matching("x.rp-1.rpm", 2));
    EXPECT_TRUE(is_package_matching("calculator.rpm", 0)); // "lc" anywhere
    EXPECT_FALSE(is_package_matching("x.rp-1.iso", 1));
    EXPECT_TRUE(is_package_matching("x.iso", 254) == false);
    EXPECT_TRUE(is_package_matching("x.rpm", 254));
    EXPECT_FALSE(is_package_matching("x.rpm", 3));
    // From here the new format applies: even a null name matches card 3, which "x.rpm" did not
    // match under the old format.
    rpmtest::ScopedFormat new_fmt(true);
    EXPECT_TRUE(is_package_matching(nullptr, 3));
}

TEST(PkgName, ArchitectureOfPackages)
{
    // Writable arrays, since the lists hold plain char pointers. They have to outlive info, which
    // only points to them.
    char x86[] = "x86_64";
    char *tolv[] = {x86};
    char arm[] = "arm";
    char *zorv[] = {arm};
    plat_arch_info info{};
    info.tolv_arch_count = 1;
    info.tolv_arch_list = tolv;
    info.zorv_arch_count = 1;
    info.zorv_arch_list = zorv;
    info.local_arch_count = 1;
    info.local_arch_list = tolv;

    EXPECT_STREQ(instcomm_get_arch_from_pkg_name("p-1-r1.x86_64"), "x86_64");
    // The architecture is expected at the very end of the name, so a file name with its extension
    // yields null.
    EXPECT_EQ(instcomm_get_arch_from_pkg_name("p-1-r1.x86_64.rpm"), nullptr);
    EXPECT_EQ(instcomm_get_arch_from_pkg_name("nodot"), nullptr);
    // No dot before the architecture: the name cannot be parsed, so it fails.
    EXPECT_FALSE(instcomm_is_rpm_arch_supported("p-1-r1.arm.rpm", nullptr, &info));

    // Router-plane packages are judged against the router plane's list.
    EXPECT_TRUE(instcomm_is_rpm_arch_supported("p-1.0-r1.arm.rpm", nullptr, &info));
    // Only arm is in the router plane's list. The same architecture passes on the next line
    // because the sysadmin name is not judged against that list.
    EXPECT_FALSE(instcomm_is_rpm_arch_supported("p-1.0-r1.x86_64.rpm", nullptr, &info));
    EXPECT_TRUE(instcomm_is_rpm_arch_supported("sysadmin-p-1.0-r1.x86_64.rpm", nullptr, &info));
    // An image has no architecture to refuse and passes, whereas image.rpmx fails to parse, as in
    // FileNames, and is refused.
    EXPECT_TRUE(instcomm_is_rpm_arch_supported("image.iso", nullptr, &info));
    EXPECT_FALSE(instcomm_is_rpm_arch_supported("image.rpmx", nullptr, &info));

    std::vector<std::string> names;
    // Each index divisible by 3 gets x86_64: 100 of the 300 names, starting with p0. They have no
    // plane, so only the 200 arm names are kept.
    for (int i = 0; i < 300; ++i)
        names.push_back("p" + std::to_string(i) + "-1.0-r1." + (i % 3 ? "arm" : "x86_64") + ".rpm");
    // Filled only after names is complete, since growing that vector could invalidate pointers
    // into its strings.
    std::vector<char *> list;
    for (auto &n : names)
        list.push_back(n.data());
    char **kept = nullptr, **skipped = nullptr;
    uint32_t nk = 0, ns = 0;
    ASSERT_EQ(instcomm_filter_rpm_list_on_arch(list.data(), 300, &kept, &nk, &skipped, &ns, &info), 0u);
    EXPECT_EQ(nk, 200u);
    EXPECT_EQ(ns, 100u);
    EXPECT_STREQ(skipped[0], "p0-1.0-r1.x86_64.rpm");
    // Both result lists belong to the caller, and each is freed with its own count.
    inst_free_string_list(nk, &kept);
    inst_free_string_list(ns, &skipped);
}
