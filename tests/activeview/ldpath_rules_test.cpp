// Activation and deactivation rules and the name rewrite.
#include "ldpath_rules.h"
#include "ldpath_services.h"
#include "ldpath_str.h"
#include "ldpath_test_util.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace
{

using ldtest::elements;
using ldtest::make_pkg;
using ldtest::take;
using Strings = std::vector<std::string>;

// New packages given to a rule; released with the object.
struct NewPkgs {
    // Owns the strings inside the records. The rules copy what they need, so these are freed here
    // whether or not a package ended up in a result.
    std::vector<ldpath_pkg> list;
    ~NewPkgs()
    {
        for (ldpath_pkg &p : list) {
            free(p.pkg_name);
            free(p.pkg_ver);
            free(p.install_path);
            free(p.pkg_rel);
        }
    }
    uint32_t count() const { return static_cast<uint32_t>(list.size()); }
};

// What a rule handed back.
struct Result {
    // Takes over all outputs of one rule call and frees them together, so a test can stop at a
    // failed assertion without leaking. A second call needs a fresh object, or the first call's
    // pointers would be lost.
    uint64_t rc = 0;
    ldpath_pkg *list = nullptr;
    uint32_t count = 0;
    char *replaced = nullptr;
    char *err = nullptr;
    ~Result()
    {
        instcomm_ldpath_pkg_list_delete(&list, static_cast<int32_t>(count));
        free(replaced);
        free(err);
    }
    // The qualified name is needed, since inside the class the member hides the free function.
    Strings elements() const { return ldtest::elements(list, count); }
    // Shows null as a word of its own, so "nothing replaced" can't pass for an empty text.
    std::string replaced_text() const { return replaced ? replaced : "(null)"; }
    std::string err_text() const { return err ? err : ""; }
};

// Joins the three parts into the element, so "a", "2.0" and "r1" give a-2.0-r1. Whether the
// package is an SMU decides how the replace rule treats active elements of the same name.
ldpath_pkg new_pkg(const char *name, const char *ver, const char *rel, bool smu = false)
{
    std::string element = std::string(name) + "-" + ver + "-" + rel;
    return make_pkg(name, ver, element.c_str(), rel, 0, false, false, smu);
}

class LdpathRulesTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { ldtest::set_new_format(true); }
    void TearDown() override { ldtest::set_new_format(false); }

    // Every active element of ldpath gets a build time in the cache.
    void known(const Strings &active, int64_t buildtime = 1)
    {
        for (const std::string &e : active)
            ldtest::seed_metadata(e, buildtime);
    }

    // Passes no build-time table, so the build times of kept elements have to come from the
    // metadata the tests seed.
    void replace(NewPkgs &n, const char *ldpath, Result &r)
    {
        r.rc = instcomm_ldpath_replace_pkg_list(n.list.data(), n.count(), ldpath, &r.list, &r.count, &r.replaced,
                                                nullptr, 0, nullptr, &r.err);
    }
};

TEST_F(LdpathRulesTest, ReplaceRuleCases)
{
    struct Case {
        const char *what;
        std::vector<ldpath_pkg> fresh;
        const char *ldpath;
        Strings result;
        const char *replaced;
    };
    // A package that is no SMU pushes out all active elements of its name, and so does a host-OS
    // SMU; another SMU pushes out none. In the host-OS case 1.0 and 1.1 both go and are reported
    // in load-path order, joined by a colon, while b stays.
    Case cases[] = {
        {"non-SMU replaces the same name", {new_pkg("a", "2.0", "r1")}, "a-1.0-r1", {"a-2.0-r1"}, "a-1.0-r1"},
        {"non-host-OS SMU keeps both",
         {new_pkg("a", "2.0", "r2", true)},
         "a-1.0-r1",
         {"a-2.0-r2", "a-1.0-r1"},
         nullptr},
        {"host-OS SMU replaces every element of its name",
         {new_pkg("sysadmin-hostos", "2.0", "r2", true)},
         "sysadmin-hostos-1.0-r1:b-1.0-r1:sysadmin-hostos-1.1-r1",
         {"sysadmin-hostos-2.0-r2", "b-1.0-r1"},
         "sysadmin-hostos-1.0-r1:sysadmin-hostos-1.1-r1"},
        {"two of one name and one non-SMU",
         {new_pkg("a", "3.0", "r1")},
         "a-1.0-r1:b-1-r1:a-2.0-r1",
         {"a-3.0-r1", "b-1-r1"},
         "a-1.0-r1:a-2.0-r1"},
        {"the same new package twice is placed once",
         {new_pkg("n", "1", "r1"), new_pkg("n", "1", "r1")},
         "b-1-r1",
         {"n-1-r1", "b-1-r1"},
         nullptr},
        {"an active element given again as non-SMU", {new_pkg("a", "1.0", "r1")}, "a-1.0-r1", {"a-1.0-r1"}, "a-1.0-r1"},
        {"an active element given again as SMU",
         {new_pkg("a", "1.0", "r1", true)},
         "a-1.0-r1",
         {"a-1.0-r1", "a-1.0-r1"},
         nullptr},
        {"no new packages", {}, "b-1-r1:a-2-r1", {"b-1-r1", "a-2-r1"}, nullptr},
        {"empty load path", {new_pkg("n", "1", "r1")}, "", {"n-1-r1"}, nullptr},
        {"nothing at all", {}, "", {}, nullptr},
    };
    for (Case &c : cases) {
        NewPkgs n;
        // The copy shares its string pointers with the case table, and n frees them at the end of
        // the iteration, so a case can be run only once.
        n.list = c.fresh;
        char **active = nullptr;
        int32_t count = 0;
        ASSERT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(c.ldpath, &active, &count, nullptr), 0u);
        for (int32_t i = 0; i < count; ++i) {
            // Each kept element needs a build time, or the rule would fail. An element that occurs
            // twice would simply be seeded twice.
            ldtest::seed_metadata(active[i], 100 + i);
            free(active[i]);
        }
        free(active);
        Result r;
        replace(n, c.ldpath, r);
        ASSERT_EQ(r.rc, 0u) << c.what << ": " << r.err_text();
        EXPECT_EQ(r.elements(), c.result) << c.what;
        EXPECT_EQ(r.replaced_text(), c.replaced ? c.replaced : "(null)") << c.what;
        EXPECT_EQ(r.err_text(), "") << c.what;
    }
}

TEST_F(LdpathRulesTest, ReplaceFillsKeptElements)
{
    ldtest::seed_metadata("mgmt-1.2-r3", 4242);
    NewPkgs n;
    n.list = {new_pkg("a", "2", "r1")};
    // These values are set by hand to show that a new package's record is taken over as given.
    n.list[0].buildtime = 77;
    n.list[0].is_optional_pkg = 1;
    Result r;
    replace(n, "mgmt-1.2-r3", r);
    ASSERT_EQ(r.rc, 0u) << r.err_text();
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.list[0].buildtime, 77);
    EXPECT_EQ(r.list[0].is_optional_pkg, 1);
    EXPECT_STREQ(r.list[0].pkg_rel, "r1");
    // The element is split from its end: "r3" is the release, "1.2" the version, and "mgmt" is
    // what remains as the name.
    const ldpath_pkg &kept = r.list[1];
    EXPECT_STREQ(kept.pkg_name, "mgmt");
    EXPECT_STREQ(kept.pkg_ver, "1.2");
    EXPECT_STREQ(kept.pkg_rel, "r3");
    EXPECT_EQ(kept.buildtime, 4242);
    EXPECT_EQ(kept.attrs_known, 1);
    EXPECT_EQ(kept.is_optional_pkg, 1); // not installed: by its name
    EXPECT_EQ(kept.is_smu_pkg, 0);
}

// Takes over the record's strings and returns them without the release, to build a new-format
// package that lacks a part it must have.
ldpath_pkg without_release(ldpath_pkg p)
{
    free(p.pkg_rel);
    p.pkg_rel = nullptr;
    return p;
}

TEST_F(LdpathRulesTest, ReplaceFailures)
{
    // In "a-r1" the release is cut off first, which leaves "a" with no dash to find a version
    // behind; hence the message names "a" and not the whole element. "norelease" has no dash at
    // all and already fails at the release.
    struct Case {
        std::vector<ldpath_pkg> fresh;
        const char *ldpath;
        Strings known; // active elements with a build time
        uint64_t rc;
        const char *text;
    } cases[] = {
        // The build-time lookup's failure, with the rule's segment after its own.
        {{}, "gone-1-r1", {}, 0x40101278ca100803ULL, "E:Failed to get buildtime for package gone-1-r1;"},
        {{},
         "norelease",
         {"norelease"},
         0x40101278ca100801ULL,
         "E:Failed to parse package release for package norelease;"},
        {{}, "a-r1", {"a-r1"}, 0x40101278ca100801ULL, "E:Failed to parse package version for package a;"},
        {{without_release(new_pkg("a", "1", "r1"))}, "", {}, 0x40101278ca100803ULL, "E:Failed to allocate memory;"},
        // An absent load path is no failure; the split's segment stays.
        {{new_pkg("a", "1", "r1")},
         nullptr,
         {},
         0,
         "E:Hit an unexpected NULL pointer while getting packages from loadpath string;"},
    };
    for (Case &c : cases) {
        // Build times seeded for one case must not satisfy the lookup of the next, above all the
        // one that expects it to fail.
        ldtest::reset_metadata();
        known(c.known);
        NewPkgs n;
        n.list = c.fresh;
        Result r;
        replace(n, c.ldpath, r);
        EXPECT_EQ(r.rc, c.rc) << c.text;
        EXPECT_EQ(r.err_text(), c.text);
        // A list exists exactly when the call succeeded, and that includes the absent load path,
        // which succeeds with an error text.
        EXPECT_EQ(r.list == nullptr, c.rc != 0) << c.text;
    }
}

TEST_F(LdpathRulesTest, ReleaseMarkerFailsTheFirstElementOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "markers count only when owned by root";
    known({"a-1.0-r1", "b-1-r1"});
    // The marker makes one release parse fail and is deleted by that. The message names a-1.0, the
    // first element, and the second is never reached.
    root.write("/tmp/err_msg_UT_stub_parse_pkg_rel", "");
    NewPkgs n;
    Result r;
    replace(n, "a-1.0-r1:b-1-r1", r);
    EXPECT_EQ(r.rc, 0x40101278ca100801ULL);
    EXPECT_EQ(r.err_text(), "E:Failed to parse package release for package a-1.0;");
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/err_msg_UT_stub_parse_pkg_rel")));

    // The first call used the marker up, so it is written again for the remove rule, which words
    // the same failure differently.
    root.write("/tmp/err_msg_UT_stub_parse_pkg_rel", "");
    Result removed;
    removed.rc = instcomm_ldpath_remove_pkg(nullptr, 0, "a-1.0-r1", &removed.list, &removed.count, &removed.err);
    EXPECT_EQ(removed.rc, 0x40101278ca100801ULL);
    EXPECT_EQ(removed.err_text(), "E:Hit an internal error while parsing the package name to extract release string;");

    // The same input now succeeds, which shows that the failures came from the marker alone.
    Result again;
    replace(n, "a-1.0-r1:b-1-r1", again);
    EXPECT_EQ(again.rc, 0u);
}

TEST_F(LdpathRulesTest, AddRuleOldFormat)
{
    ldtest::set_new_format(false);
    swprofile_pkg_info bt{};
    strcpy(bt.name, "a-1.0");
    bt.build_time = 555;
    // The null entry comes first, so the lookup has to step over it to reach the build time of
    // a-1.0.
    swprofile_pkg_info *table[] = {nullptr, &bt};
    NewPkgs n;
    // a-1.0 is already active and isn't added again. c-3 is given twice and added once, from the
    // first record, as its build time 9 and PI flag show below.
    n.list = {make_pkg("a", "1.0", "a-1.0"), make_pkg("c", "3", "c-3", nullptr, 9, true), make_pkg("c", "3", "c-3")};
    Result r;
    r.rc = instcomm_ldpath_add_pkg_list(n.list.data(), n.count(), "a-1.0:b-2", &r.list, &r.count, table, 2, &r.err);
    ASSERT_EQ(r.rc, 0u) << r.err_text();
    EXPECT_EQ(r.elements(), (Strings{"a-1.0", "b-2", "c-3"}));
    EXPECT_EQ(r.list[0].buildtime, 555);
    // b-2 isn't in the table; here that leaves the build time at 0 and is no failure.
    EXPECT_EQ(r.list[1].buildtime, 0);
    EXPECT_STREQ(r.list[1].pkg_name, "b");
    EXPECT_STREQ(r.list[1].pkg_ver, "2");
    EXPECT_EQ(r.list[1].attrs_known, 0);
    EXPECT_EQ(r.list[2].buildtime, 9);
    EXPECT_EQ(r.list[2].is_pi_pkg, 1);
    EXPECT_EQ(r.list[2].pkg_rel, nullptr);

    Result bad;
    bad.rc = instcomm_ldpath_add_pkg_list(nullptr, 0, "nodash", &bad.list, &bad.count, nullptr, 0, &bad.err);
    EXPECT_EQ(bad.rc, 0x40101278ca100801ULL);
    EXPECT_EQ(bad.err_text(), "E:Failed to parse package version for package nodash;");
}

TEST_F(LdpathRulesTest, RemoveRule)
{
    // An element that isn't active is ignored, and one that is active twice loses both places.
    // Removing everything gives an empty list with success.
    struct Case {
        Strings remove;
        const char *ldpath;
        Strings result;
    } cases[] = {
        {{"b-1-r1"}, "a-1-r1:b-1-r1:c-1-r1", {"a-1-r1", "c-1-r1"}},
        {{"x-1-r1"}, "a-1-r1", {"a-1-r1"}},
        {{"a-1-r1"}, "a-1-r1:b-1-r1:a-1-r1", {"b-1-r1"}},
        {{"a-1-r1", "b-1-r1"}, "a-1-r1:b-1-r1", {}},
    };
    for (Case &c : cases) {
        std::vector<char *> remove = ldtest::c_texts(c.remove);
        Result r;
        r.rc = instcomm_ldpath_remove_pkg(remove.data(), static_cast<uint32_t>(remove.size()), c.ldpath, &r.list,
                                          &r.count, &r.err);
        ASSERT_EQ(r.rc, 0u) << c.ldpath;
        EXPECT_EQ(r.elements(), c.result) << c.ldpath;
    }
    Result r;
    // With nothing to remove, the element is still split into name, version and release, but it
    // isn't classified, and no build time had to be seeded for it.
    r.rc = instcomm_ldpath_remove_pkg(nullptr, 0, "a-1.2-r3", &r.list, &r.count, nullptr);
    ASSERT_EQ(r.count, 1u);
    EXPECT_STREQ(r.list[0].pkg_name, "a");
    EXPECT_STREQ(r.list[0].pkg_ver, "1.2");
    EXPECT_STREQ(r.list[0].pkg_rel, "r3");
    EXPECT_EQ(r.list[0].attrs_known, 0);

    Result bad;
    // After the release "r1" is cut off, "a" holds no version, and this fails even though the
    // caller passed nothing to remove.
    bad.rc = instcomm_ldpath_remove_pkg(nullptr, 0, "a-r1", &bad.list, &bad.count, &bad.err);
    EXPECT_EQ(bad.rc, 0x40101278ca100801ULL);
    EXPECT_EQ(bad.err_text(), "E:Hit an internal error while parsing the package name to extract version string;");
}

TEST(LdpathRewrite, RewritesAndMerges)
{
    // The last dotted part before the dash is dropped: pkg-1.2.3-r1 becomes pkg-1.2-r1 and x.y-z
    // becomes x-z. pkg-1.2.9-r1 then equals the first entry and is merged into it, and "pkg" gets
    // no entry of its own, so five names end as three.
    Strings in = {"pkg-1.2.3-r1", "pkg-r1", "pkg", "pkg-1.2.9-r1", "x.y-z"};
    // The list and its strings are heap blocks because the rewrite replaces them through the
    // pointer it is given; the test frees whatever it finds there afterwards.
    char **list = static_cast<char **>(calloc(in.size(), sizeof(char *)));
    for (size_t i = 0; i < in.size(); ++i)
        list[i] = strdup(in[i].c_str());
    uint32_t count = static_cast<uint32_t>(in.size());
    ASSERT_EQ(instcomm_ldpath_mod_pkg_list(&list, &count), 0u);
    Strings out(list, list + count);
    EXPECT_EQ(out, (Strings{"pkg-1.2-r1", "pkg-r1", "x-z"}));
    EXPECT_EQ(list[count], nullptr); // room for the old count, the rest null
    for (uint32_t i = 0; i < count; ++i)
        free(list[i]);
    free(list);

    char **empty = nullptr;
    uint32_t zero = 0;
    // An empty list with a null array is a valid request; only a missing address for the list or
    // the count is refused.
    EXPECT_EQ(instcomm_ldpath_mod_pkg_list(&empty, &zero), 0u);
    EXPECT_EQ(instcomm_ldpath_mod_pkg_list(nullptr, &zero), 0x40101278ca100803ULL);
    EXPECT_EQ(instcomm_ldpath_mod_pkg_list(&empty, nullptr), 0x40101278ca100803ULL);

    // A null name ends the walk; the caller holds what was rewritten.
    char **with_null = static_cast<char **>(calloc(3, sizeof(char *)));
    // Index 1 stays null from calloc. The walk rewrites a-1.0-r1 to a-1-r1, stops at the gap and
    // sets the count to 1, so the caller knows how many names are valid.
    with_null[0] = strdup("a-1.0-r1");
    with_null[2] = strdup("b-1-r1");
    uint32_t three = 3;
    EXPECT_EQ(instcomm_ldpath_mod_pkg_list(&with_null, &three), 0x40101278ca100803ULL);
    ASSERT_EQ(three, 1u);
    EXPECT_STREQ(with_null[0], "a-1-r1");
    free(with_null[0]);
    free(with_null);
}

} // namespace
