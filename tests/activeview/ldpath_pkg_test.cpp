// Package records: precedence order, the sort and its attribute pass, and
// the argument rules of the query from RPM files.
#include "ldpath_pkg.h"
#include "ldpath_services.h"
#include "ldpath_test_util.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{

using ldtest::make_pkg;
using ldtest::take;

// Checks the order in which packages stand in a load path: the pairwise comparison, the sort built
// on it with its attribute pass, and the argument rules of the query from RPM files. The records
// carry heap strings that need one owner: Pkgs frees them in its destructor, while the table test
// hands them to instcomm_ldpath_pkg_list_delete. The sort rearranges the caller's array in place,
// so its tests read the outcome back through names().
struct Pkgs {
    std::vector<ldpath_pkg> list;
    ~Pkgs()
    {
        // The records hold raw pointers that the vector would not free, so a record may sit in one
        // Pkgs only.
        for (ldpath_pkg &p : list) {
            free(p.pkg_name);
            free(p.pkg_ver);
            free(p.install_path);
            free(p.pkg_rel);
        }
    }
    // Leaves the attributes of every record to the attribute pass.
    void undecided()
    {
        // Zero means the flags are still to be looked up; a sort that succeeds leaves the field at
        // 1.
        for (ldpath_pkg &r : list)
            r.attrs_known = 0;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        // The version is joined on so that two versions of one package, such as base-7.10.1 and
        // base-7.3.2, can be told apart.
        for (const ldpath_pkg &p : list)
            out.push_back(std::string(p.pkg_name) + "-" + p.pkg_ver);
        return out;
    }
};

int sign(int v)
{
    // Reduces a comparison result to -1, 0 or 1, since only its sign matters: 7 gives 1 - 0 = 1
    // and -3 gives 0 - 1 = -1.
    return (v > 0) - (v < 0);
}

TEST(LdpathPrecedence, TableOfPairs)
{
    struct Case {
        const char *what;
        ldpath_pkg a, b;
        int expected; // sign: -1 a first, 1 b first, 0 either
    };
    // After the three strings and the null pointer, make_pkg takes the build time and then the PI,
    // optional and SMU flags. In the first pair the versions differ at 10 against 3, so 7.10.1
    // wins although it would lose as text. Several pairs are named against the alphabet, such as
    // optional "z" before mandatory "a", so that falling back to the name would give the wrong
    // sign.
    Case cases[] = {
        {"higher version first for the same non-SMU name", make_pkg("x", "7.10.1", "x-7.10.1"),
         make_pkg("x", "7.3.2", "x-7.3.2"), -1},
        {"shorter version against longer: not ordered", make_pkg("x", "7.3", "x-7.3"),
         make_pkg("x", "7.3.1", "x-7.3.1"), 0},
        {"longer version against shorter: not ordered", make_pkg("x", "7.3.1", "x-7.3.1"),
         make_pkg("x", "7.3", "x-7.3"), 0},
        {"PI after a non-PI SMU", make_pkg("a", "1", "a-1", nullptr, 0, true),
         make_pkg("z", "1", "z-1", nullptr, 0, false, false, true), 1},
        {"non-PI before PI", make_pkg("z", "1", "z-1"), make_pkg("a", "1", "a-1", nullptr, 0, true), -1},
        {"SMUs: later build time first", make_pkg("a", "1", "a-1", nullptr, 100, false, false, true),
         make_pkg("b", "1", "b-1", nullptr, 200, false, false, true), 1},
        {"SMUs with a zero build time: by name", make_pkg("a", "1", "a-1", nullptr, 0, false, false, true),
         make_pkg("b", "1", "b-1", nullptr, 200, false, false, true), -1},
        {"optional non-SMU before mandatory non-SMU", make_pkg("z", "1", "z-1", nullptr, 0, false, true),
         make_pkg("a", "1", "a-1"), -1},
        {"mandatory SMU before optional non-SMU", make_pkg("z", "1", "z-1", nullptr, 0, false, false, true),
         make_pkg("a", "1", "a-1", nullptr, 0, false, true), -1},
        {"same name SMUs: build time", make_pkg("x", "1", "x-1", nullptr, 300, false, false, true),
         make_pkg("x", "2", "x-2", nullptr, 200, false, false, true), -1},
        {"otherwise by name", make_pkg("b", "1", "b-1"), make_pkg("a", "1", "a-1"), 1},
    };
    for (Case &c : cases) {
        EXPECT_EQ(sign(inst_ldpath_pkg_package_compare(&c.a, &c.b)), c.expected) << c.what;
        // Swapping the arguments must flip the sign, and an unordered pair must stay 0 both ways.
        EXPECT_EQ(sign(inst_ldpath_pkg_package_compare(&c.b, &c.a)), -c.expected) << c.what << " (swapped)";
        // The delete function takes over the array as well as the strings in it, hence malloc; c.a
        // and c.b hold stale pointers after it.
        ldpath_pkg *pa = static_cast<ldpath_pkg *>(malloc(2 * sizeof(ldpath_pkg)));
        pa[0] = c.a;
        pa[1] = c.b;
        instcomm_ldpath_pkg_list_delete(&pa, 2);
        EXPECT_EQ(pa, nullptr);
    }
    EXPECT_EQ(inst_ldpath_pkg_package_compare(nullptr, nullptr), 0);
}

class LdpathSortTest : public swdtest::RootedTest
{
  protected:
    // The format flag is shared by the process, and TearDown runs even when an ASSERT ends a test
    // early.
    void TearDown() override { ldtest::set_new_format(false); }
};

TEST_F(LdpathSortTest, SortsIntoPrecedenceOrder)
{
    Pkgs p;
    // The input is out of order for every rule: the SMUs must come first, build time 200 ahead of
    // 100, then the optional package, then base with 7.10.1 ahead of 7.3.2, and the PI package
    // moves from first to last.
    p.list = {make_pkg("pi", "1", "pi-1", nullptr, 0, true),
              make_pkg("base", "7.3.2", "base-7.3.2"),
              make_pkg("smu-old", "1", "smu-old-1", nullptr, 100, false, false, true),
              make_pkg("opt", "1", "opt-1", nullptr, 0, false, true),
              make_pkg("base", "7.10.1", "base-7.10.1"),
              make_pkg("smu-new", "1", "smu-new-1", nullptr, 200, false, false, true)};
    ASSERT_EQ(instcomm_ldpath_sort_package_list(p.list.data(), static_cast<int32_t>(p.list.size()), nullptr, nullptr),
              0u);
    EXPECT_EQ(p.names(),
              (std::vector<std::string>{"smu-new-1", "smu-old-1", "opt-1", "base-7.10.1", "base-7.3.2", "pi-1"}));
}

// Same-name versions that compare equal with each other but differently with
// a third record: the sort must still keep the order the comparison states
// between neighbours and never leave the array.
TEST_F(LdpathSortTest, SurvivesAComparisonThatIsNotAStrictWeakOrder)
{
    Pkgs p;
    for (const char *v : {"7.3", "1.0", "7.3.1", "2", "7", "7.3.0.5", "0.1", "7.3"})
        p.list.push_back(make_pkg("x", v, (std::string("x-") + v).c_str()));
    // Brings the list to 48 records full of duplicates: versions 0 to 4 appear six times each, 5
    // and 6 five times.
    for (int i = 0; i < 40; ++i)
        p.list.push_back(make_pkg("x", std::to_string(i % 7).c_str(), "x"));
    ASSERT_EQ(instcomm_ldpath_sort_package_list(p.list.data(), static_cast<int32_t>(p.list.size()), nullptr, nullptr),
              0u);
    // Only neighbours are compared, because ties here do not carry over from one pair to the next
    // and distant records may disagree.
    for (size_t i = 1; i < p.list.size(); ++i)
        EXPECT_LE(inst_ldpath_pkg_package_compare(&p.list[i - 1], &p.list[i]), 0) << i;
}

// Packages that are not installed: the new format's metadata lookup fails,
// the old format's group query fails and the names decide.
TEST_F(LdpathSortTest, AttributePassWithoutMetadata)
{
    {
        ldtest::set_new_format(true);
        Pkgs p;
        p.list = {make_pkg("gone", "1", "gone-1-r1"), make_pkg("b", "1", "b-1-r1")};
        p.undecided();
        EXPECT_EQ(instcomm_ldpath_sort_package_list(p.list.data(), 2, nullptr, nullptr), 0x40101278ca100803ULL);
        // By name "b" would come first, so the unchanged order shows that the failure came before
        // any sorting.
        EXPECT_EQ(p.names(), (std::vector<std::string>{"gone-1", "b-1"})); // not sorted
        EXPECT_EQ(p.list[0].attrs_known, 0);
        EXPECT_EQ(p.list[1].attrs_known, 0);
    }
    ldtest::set_new_format(false);
    Pkgs p;
    p.list = {make_pkg("nogroup-yosszorv", "1", "nogroup-yosszorv-1"), make_pkg("plain", "1", "plain-1")};
    p.undecided();
    ASSERT_EQ(instcomm_ldpath_sort_package_list(p.list.data(), 2, nullptr, nullptr), 0u);
    // By name "nogroup" would precede "plain"; it comes second because it is taken for a PI
    // package.
    EXPECT_EQ(p.names(), (std::vector<std::string>{"plain-1", "nogroup-yosszorv-1"}));
    EXPECT_EQ(p.list[1].is_pi_pkg, 1); // name keyword
    // Both records count as decided, even though the group query gave nothing.
    EXPECT_EQ(p.list[0].attrs_known + p.list[1].attrs_known, 2);

    char *err = nullptr;
    EXPECT_EQ(instcomm_ldpath_sort_package_list(nullptr, 1, nullptr, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected error while getting the list of packages to sort from loadpath;");
}

TEST(LdpathQueryArgs, ZeroCountAndNullPlaces)
{
    // An address that is never dereferenced, used with the count of 5 to show that the outputs
    // stay untouched.
    ldpath_pkg *list = reinterpret_cast<ldpath_pkg *>(0x1);
    uint32_t count = 5;
    char *err = nullptr;
    char *rpms[] = {const_cast<char *>("/a.rpm")};
    // A count of zero returns success and still sets an error text, so the return code alone does
    // not reveal it.
    EXPECT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&list, &count, nullptr, rpms, 0, &err), 0u);
    EXPECT_EQ(take(err), "E:An internal error occurred as the number of RPM packages is 0;");
    EXPECT_EQ(list, reinterpret_cast<ldpath_pkg *>(0x1));
    EXPECT_EQ(count, 5u);

    EXPECT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&list, nullptr, nullptr, rpms, 1, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected error while getting the list of packages from RPMs;");
    // The error place may be null too; the failure is then told by the code alone.
    EXPECT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&list, &count, nullptr, nullptr, 1, nullptr),
              0x40101278ca100803ULL);
    EXPECT_EQ(list, reinterpret_cast<ldpath_pkg *>(0x1));

    ldpath_pkg *none = nullptr;
    instcomm_ldpath_pkg_list_delete(&none, 3); // a null list does nothing
}

} // namespace
