// Software profiles: text forms, RPM names and the comparisons.
#include "compat_test_util.h"
#include "inst_string_list.h"
#include "instcomm_swprofile.h"
#include "swp_builder.h"

#include <gtest/gtest.h>

#include <ctime>

using compattest::contains;
using namespace swptest;

namespace
{

// Builds software profiles in memory, hands them to the library's C functions and checks return
// codes, output arguments and log lines. The tests cover the printed text, the collected RPM names
// and comparisons of package lists, service pack names and whole profiles. Outputs are often
// preset to odd values such as 7 or 9, so a check can tell a written result from one left alone.
// Returned memory belongs to the test and has to be released in the way that suits the function
// that made it.
class ProfileTest : public swdtest::RootedTest
{
  protected:
    std::string log() const
    {
        // The log is named after the running test binary and is read afresh on each call, so call
        // this after the function whose messages are wanted.
        return swdtest::read_file(root.path("/var/log/install//") + program_invocation_short_name + ".log");
    }
    // A failed call is recorded without ending the test, and the returned buffer is copied before
    // it is freed. Passing NULL for the error text shows that this argument is optional.
    std::string sdr_text(wirec_inst_sw_profile_sdr_ext *p, uint32_t verbose = 1)
    {
        char *out = nullptr;
        EXPECT_EQ(instcomm_get_swprofile_sdr_str(p, &out, verbose, nullptr), 0u);
        std::string s = compattest::str(out);
        free(out);
        return s;
    }
};

// Copies the texts and leaves the list with the caller, who still has to free it. With n at 0 the
// list pointer is not touched, so it may be NULL.
std::vector<std::string> strings(char **list, uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i)
        out.emplace_back(list[i]);
    return out;
}

} // namespace

TEST_F(ProfileTest, TextForms)
{
    // The expected text holds a formatted build time, so the zone is pinned to UTC. tzset makes
    // the C library take up the changed variable.
    swdtest::ScopedEnv tz("TZ", "UTC");
    tzset();
    Profile empty;
    EXPECT_EQ(sdr_text(empty.get()), "Empty\n");
    EXPECT_EQ(sdr_text(nullptr), "Empty\n");

    Sdr s = simple("6.1.2", {"iso-a", "iso-b"}, {});
    s.checksum = "c0ffee";
    s.length = 42;
    s.vm_type = 3;
    s.sdr_key = "default-sdr";
    s.swp->lv_name = "lv0";
    s.swp->image->md5 = "abc";
    Pkg p1 = pkg("quilvane-mgmt", {"quilvane-mgmt-1.0-r1"});
    // 86400 seconds is one day after the epoch, which prints as 1970-01-02 00:00:00 in UTC. The
    // second package sets no build time and its line has no bracket.
    p1.build_time = 86400;
    s.swp->packages = std::vector<Pkg>{p1, pkg("quilvane-fix", {})};
    s.swp->sp_names = std::vector<std::string>{"quilvane-sp1-6.1.2"};
    Loc loc;
    // The first three numbers become the heading 0/1/2; the 7 does not show up in either text
    // form.
    loc.nodes = {{0, 1, 2, {7}}};
    loc.swp.packages = std::vector<Pkg>{pkg("loc-pkg", {"loc-rpm"})};
    s.locations = {loc};
    Profile p(s);
    // Spacing counts here, including the blank before some line ends. Indexes start at 0, and a
    // package without RPMs, such as quilvane-fix, gets its own line and nothing below it.
    EXPECT_EQ(sdr_text(p.get()), "Checksum: c0ffee\n"
                                 "Length: 42\n"
                                 "VM Type: 3 (ZORV) \n"
                                 "SDR Key: default-sdr\n"
                                 "lv_name: lv0\n"
                                 "Image: quilvane-mini-x-6.1.2\n"
                                 "Image md5: abc\n"
                                 "Version: 6.1.2\n"
                                 " -------- iso rpm 0: iso-a \n"
                                 " -------- iso rpm 1: iso-b \n"
                                 "Packages (2) : \n"
                                 " ---- 0: quilvane-mgmt [Build time: 1970-01-02 00:00:00]\n"
                                 " -------- pkg 0 rpm 0: quilvane-mgmt-1.0-r1 \n"
                                 " ---- 1: quilvane-fix \n"
                                 " ---- SP 0: quilvane-sp1-6.1.2\n"
                                 "------- Location SWP----- 0/1/2\n"
                                 "Packages (1) : \n"
                                 " ---- 0: loc-pkg \n"
                                 " -------- pkg 0 rpm 0: loc-rpm \n");
    // With verbose 0 the same profile shrinks to names: checksum, sizes, counts, build time and
    // version are left out, but the location heading stays as it was.
    EXPECT_EQ(sdr_text(p.get(), 0), "    quilvane-mini-x-6.1.2\n"
                                    "        iso-a \n"
                                    "        iso-b \n"
                                    "    quilvane-mgmt\n"
                                    "        quilvane-mgmt-1.0-r1 \n"
                                    "    quilvane-fix\n"
                                    "       quilvane-sp1-6.1.2 \n"
                                    "------- Location SWP----- 0/1/2\n"
                                    "    loc-pkg\n"
                                    "        loc-rpm \n");

    // Absent names and versions.
    Sdr bare;
    // An image that exists but has no name prints as none, while its MD5 is still shown. The
    // absent version prints as null, and no RPM or package heading appears.
    bare.swp = Swp{};
    bare.swp->image = Pkg{};
    bare.swp->image->rpms_present = false;
    bare.swp->image->md5 = "m";
    Profile b(bare);
    EXPECT_EQ(sdr_text(b.get()), "Image: none\nImage md5: m\nVersion: null\n");

    // An overlong profile is cut to the work buffer.
    std::vector<Pkg> many;
    for (int i = 0; i < 2000; ++i)
        many.push_back(pkg("package-with-a-long-name-" + std::to_string(i), {"rpm-" + std::to_string(i)}));
    Profile big(simple("6.1.2", {}, many));
    // Truncation still counts as success, since sdr_text expects a return of 0. The text ends one
    // byte short of the buffer size, which leaves room for the terminator.
    EXPECT_EQ(sdr_text(big.get()).size(), INSTCOMM_SWP_STR_SIZE - 1);

    // 64 bytes hold 63 characters: 26 for the image line, 15 for each of the two ISO lines, which
    // makes 56, and then 7 of the next line, giving "    qui".
    char buf[64];
    EXPECT_EQ(instcomm_get_swprofile_str(&p.swp(), nullptr, 10, 1), 0x40101278ca100803u);
    ASSERT_EQ(instcomm_get_swprofile_str(&p.swp(), buf, sizeof buf, 0), 0u);
    EXPECT_EQ(std::string(buf), std::string("    quilvane-mini-x-6.1.2\n        iso-a \n        iso-b \n    qui"));
    // A NULL output pointer is refused, and the reason comes back as allocated text that the
    // caller frees.
    char *err = nullptr;
    EXPECT_EQ(instcomm_get_swprofile_sdr_str(p.get(), nullptr, 1, &err), 0x40101278ca100803u);
    EXPECT_STREQ(err, "E:Hit an unexpected NULL pointer while getting ZORV software profile string;");
    free(err);
}

TEST_F(ProfileTest, RpmNamesImageFirst)
{
    // The names come out image first, then package by package in profile order, so callers can
    // rely on a stable sequence.
    Profile p(simple("6.1.2", {"iso-1", "iso-2"}, {pkg("a", {"a-1"}), pkg("b", {"b-1", "b-2"})}));
    char **rpms = nullptr;
    int32_t n = 0;
    ASSERT_EQ(instcomm_get_rpms_in_swprofile(p.get(), &rpms, &n), 0u);
    EXPECT_EQ(strings(rpms, static_cast<uint32_t>(n)),
              (std::vector<std::string>{"iso-1", "iso-2", "a-1", "b-1", "b-2"}));
    // The count is signed in the collecting function and unsigned in the freeing one, hence the
    // cast. The list must be freed with the same count it was returned with.
    inst_free_string_list(static_cast<uint32_t>(n), &rpms);
    EXPECT_TRUE(contains(log(), "Total no. of RPM's in SWP: 5\n"));
    EXPECT_TRUE(contains(log(), "    - RPM's in ISO: 2\n"));
    EXPECT_TRUE(contains(log(), "    - RPM's in package(s): 3\n"));

    // No image: no RPMs, even with packages.
    Sdr no_image = simple("6.1.2", {}, {pkg("a", {"a-1"})});
    no_image.swp->image.reset();
    Profile q(no_image);
    // Starting from 7 proves that the 0 is written by the call and not left over.
    n = 7;
    ASSERT_EQ(instcomm_get_rpms_in_swprofile(q.get(), &rpms, &n), 0u);
    EXPECT_EQ(n, 0);

    // An empty profile leaves the outputs as they are.
    Profile empty;
    n = 7;
    // The address of n serves as a recognisable non-NULL marker and is not dereferenced. Because
    // an empty profile returns success without writing, callers must initialise both outputs
    // themselves.
    rpms = reinterpret_cast<char **>(&n);
    ASSERT_EQ(instcomm_get_rpms_in_swprofile(empty.get(), &rpms, &n), 0u);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(rpms, reinterpret_cast<char **>(&n));
    EXPECT_TRUE(contains(log(), "SWPROFILE is empty\n"));
    // NULL is an error here, although the text functions above print a NULL profile as Empty.
    EXPECT_EQ(instcomm_get_rpms_in_swprofile(nullptr, &rpms, &n), 0x40101278ca100803u);
}

TEST_F(ProfileTest, RpmsOfOnePackageLastEntryWins)
{
    // The name "a" occurs twice, with a-1 in the first entry and a-2 and a-3 in the last. The
    // result is the last entry's list, not a merge of both.
    Profile p(simple("6.1.2", {}, {pkg("a", {"a-1"}), pkg("b", {}), pkg("a", {"a-2", "a-3"})}));
    uint32_t found = 0, n = 0;
    char **rpms = nullptr;
    ASSERT_EQ(instcomm_get_swprofile_pkg_rpms(p.get(), "a", &found, &rpms, &n), 0u);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(strings(rpms, n), (std::vector<std::string>{"a-2", "a-3"}));
    inst_free_string_list(n, &rpms);
    found = 0;
    n = 9;
    // Finding the package and having RPMs to return are separate answers: found becomes 1 while n
    // keeps its 9. A caller that does not preset n would read a stale count.
    ASSERT_EQ(instcomm_get_swprofile_pkg_rpms(p.get(), "b", &found, &rpms, &n), 0u);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(n, 9u) << "a package without RPMs copies nothing";
    // An unknown name also returns success, so the return code alone does not tell a hit from a
    // miss.
    ASSERT_EQ(instcomm_get_swprofile_pkg_rpms(p.get(), "c", &found, &rpms, &n), 0u);
    EXPECT_STREQ(instcomm_version_str_from_wirec_inst_sw_profile_sdr_ext(p.get()), "6.1.2");
}

TEST_F(ProfileTest, PackageSetsMatchBySubstring)
{
    // The match works in both directions: "foo" lies inside B's "foo-1.0-r1", and B's "bar" lies
    // inside "bar-1.0-r1". That leaves "baz", which has no counterpart.
    std::vector<const char *> a = {"foo", "bar-1.0-r1", "baz"}, b = {"foo-1.0-r1", "bar", "qux"};
    char **pa = const_cast<char **>(a.data()), **pb = const_cast<char **>(b.data());
    char **out = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(instcomm_compare_package_sets(&pa, 3, &pb, 3, &out, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0], a[2]) << "the unmatched texts are A's own";
    // Just the array is freed, because its entries point into A's texts. Freeing the entries as
    // well would release string literals.
    free(out);
    out = nullptr;
    n = 0;
    // Without "baz" every text of A finds a partner, and no array is allocated.
    ASSERT_EQ(instcomm_compare_package_sets(&pa, 2, &pb, 3, &out, &n), 0);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(instcomm_compare_package_sets(&pa, 3, &pb, 0, &out, &n), 0);
    EXPECT_EQ(n, 3u) << "with B empty nothing matches";
    free(out);
}

TEST_F(ProfileTest, PackageCorrespondenceByType)
{
    // The third value is the package class, which the compare type filters on: type 0 looks at
    // class 5, type 1 leaves class 5 out, and type 2 compares by position.
    std::vector<Pkg> a_pkgs = {pkg("h1", {}, 5), pkg("z1", {}, 3), pkg("z2", {}, 2)};
    Profile pa(simple("1", {}, a_pkgs));
    const wirec_inst_sw_profile_pkg *A = pa.swp().packages;
    // Here b is the list checked against A. z2 is in none of the lists, yet several cases expect a
    // match, so A may hold packages that b lacks.
    struct Case {
        std::vector<Pkg> b;
        uint32_t type;
        uint32_t want;
    } cases[] = {
        {{pkg("h1", {}, 5), pkg("other", {}, 3)}, 0, 1}, // only host packages compared
        {{pkg("h2", {}, 5)}, 0, 0},
        {{pkg("z1", {}, 3), pkg("hx", {}, 5)}, 1, 1},
        {{pkg("z1", {}, 2)}, 1, 0}, // class differs
        {{pkg("h1", {}, 5), pkg("z1", {}, 3)}, 2, 1},
        {{pkg("z1", {}, 3), pkg("h1", {}, 5)}, 2, 0}, // positions differ
        {{}, 2, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Profile pb(simple("1", {}, cases[i].b));
        EXPECT_EQ(instcomm_compare_commitswp_activeswp(3, A, pb.swp().pkg_cnt, pb.swp().packages, cases[i].type),
                  cases[i].want)
            << "case " << i;
    }
    Profile one(simple("1", {}, {pkg("h1", {}, 5)}));
    // The reverse does not hold: one package in B against an empty A is a mismatch, while an empty
    // B matched above.
    EXPECT_EQ(instcomm_compare_commitswp_activeswp(0, nullptr, 1, one.swp().packages, 2), 0u);
    EXPECT_TRUE(contains(log(), "SWP Profile mismatch \n"));
    EXPECT_TRUE(contains(log(), "Compare type is 0 and pkg type is 3, skipping compare\n"));
}

TEST_F(ProfileTest, ServicePackNamesAsSets)
{
    // std::nullopt leaves the names unset, which the table uses to tell a profile without service
    // packs from one that lists some.
    auto sps = [](std::optional<std::vector<std::string>> names) {
        Swp s;
        s.sp_names = names;
        return s;
    };
    // The cases show that order is ignored, that a longer destination list fails, and that equal
    // counts with different names fail too. Two profiles without names agree.
    struct Case {
        std::optional<std::vector<std::string>> src, dst;
        uint32_t match;
    } cases[] = {
        {std::vector<std::string>{"sp1", "sp2"}, std::vector<std::string>{"sp2", "sp1"}, 1},
        {std::vector<std::string>{"sp1"}, std::vector<std::string>{"sp1", "sp2"}, 0},
        {std::vector<std::string>{"sp1", "sp3"}, std::vector<std::string>{"sp1", "sp2"}, 0},
        {std::nullopt, std::nullopt, 1},
        {std::vector<std::string>{"sp1"}, std::nullopt, 0},
    };
    for (const auto &c : cases) {
        Sdr a, b;
        a.swp = sps(c.src);
        b.swp = sps(c.dst);
        Profile pa(a), pb(b);
        // The verdict is in match, and the return code is 0 for equal and unequal sets alike.
        uint32_t match = 9;
        ASSERT_EQ(inst_compare_sps_in_swprofile(&pa.swp(), &pb.swp(), &match), 0u);
        EXPECT_EQ(match, c.match);
    }
    EXPECT_TRUE(contains(log(), "SPERROR: SW Profile compare: Src has sp and dest doesn't\n"));
}

TEST_F(ProfileTest, TwoProfilesByType)
{
    // Both profiles hold the same packages in opposite order, so type 1 accepts them and the
    // positional type 2 does not.
    Profile a(simple("1", {"i"}, {pkg("p", {"p-1"}, 3), pkg("h", {}, 5)}));
    Profile same(simple("1", {"i"}, {pkg("h", {}, 5), pkg("p", {"p-1"}, 3)}));
    uint32_t match = 9;
    ASSERT_EQ(instcomm_compare_swp_profiles(a.get(), same.get(), &match, 1), 0u);
    EXPECT_EQ(match, 1u);
    ASSERT_EQ(instcomm_compare_swp_profiles(a.get(), same.get(), &match, 2), 0u);
    EXPECT_EQ(match, 0u) << "positions differ";
    EXPECT_TRUE(contains(log(), "SPINFO: SW Profile compare: got a SP match\n"));

    Profile other_image(simple("1", {"i"}, {pkg("p", {"p-1"}, 3)}, "quilvane-mini-x-7.0"));
    ASSERT_EQ(instcomm_compare_swp_profiles(a.get(), other_image.get(), &match, 0), 0u);
    EXPECT_EQ(match, 0u);
    EXPECT_TRUE(contains(log(), "SW Profile compare: image quilvane-mini-x-6.1.2 != quilvane-mini-x-7.0\n"));

    Sdr with_loc = simple("1", {"i"}, {pkg("p", {"p-1"}, 3)});
    with_loc.locations = {Loc{}};
    Profile loc(with_loc);
    // The previous comparison left 0 here, so the value is reset to make the expected 0
    // meaningful. A location entry, even a default one, is enough to rule out a match.
    match = 9;
    ASSERT_EQ(instcomm_compare_swp_profiles(a.get(), loc.get(), &match, 1), 0u);
    EXPECT_EQ(match, 0u);
    EXPECT_TRUE(contains(log(), "Location specific profile exists. so returning failure. \n"));
    // An unknown compare type is not an error code: the call succeeds, reports no match and logs
    // the reason.
    ASSERT_EQ(instcomm_compare_swp_profiles(a.get(), same.get(), &match, 7), 0u);
    EXPECT_EQ(match, 0u);
    EXPECT_TRUE(contains(log(), "Failed to get comparison type\n"));
}

class SelfCompareTest : public compattest::CompatTest
{
  protected:
    // Holds the two plain numeric arguments at 0, so the tests vary just the profiles and the
    // outputs. The service pack result is optional and may be NULL.
    uint64_t cmp(Profile &src, Profile &dst, int32_t *match, int32_t *image, uint32_t *sp = nullptr)
    {
        return instcomm_cmp_swprofile_ext(src.get(), dst.get(), 0, match, image, 0, sp);
    }
};

TEST_F(SelfCompareTest, VersionsImagesAndPackages)
{
    int32_t match = 9, image = 9;
    Profile a(simple("6.1.2", {"i"}, {pkg("quilvane-a", {"a"})}));
    Profile v(simple("6.1.3", {"i"}, {pkg("quilvane-a", {"a"})}));
    // Different versions end in an error code, with both outputs still cleared to 0. A different
    // image name under the same version, tested next, returns success and reports the mismatch
    // through the outputs alone.
    EXPECT_EQ(cmp(a, v, &match, &image), 0x40101278ca10081du);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(image, 0);
    EXPECT_TRUE(contains(log(), "Version mismatch: src_image_version = 6.1.2, dest_image_cersion = 6.1.3 \n"));

    Profile img(simple("6.1.2", {"i"}, {pkg("quilvane-a", {"a"})}, "other-image"));
    match = image = 9;
    EXPECT_EQ(cmp(a, img, &match, &image), 0u);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(image, 0);

    // The new format leaves out other vendors' packages that do not apply to
    // this node (the listing tool finds none of them installed here), but a
    // destination package missing from the source breaks the match.
    Profile with_tp(simple("6.1.2", {"i"}, {pkg("quilvane-a", {"a"}), pkg("vendor-x", {"x"})}));
    Profile more(simple("6.1.2", {"i"}, {pkg("quilvane-a", {"a"}), pkg("quilvane-b", {"b"})}));
    uint32_t sp = 9;
    match = image = 9;
    // With vendor-x dropped, both sides hold just quilvane-a and match. In the second call
    // quilvane-b is missing from the source, so match falls to 0 while image stays 1, as the two
    // verdicts are separate.
    EXPECT_EQ(cmp(with_tp, a, &match, &image, &sp), 0u);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(image, 1);
    EXPECT_EQ(sp, 1u);
    EXPECT_TRUE(contains(log(), "Ignoring vendor-x from comparison as it doesn't apply to this node with arch "));
    EXPECT_EQ(cmp(a, more, &match, &image), 0u);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(image, 1);

    // The script is created in /fakebin and then copied to the path the library uses. The old copy
    // is removed first because copy_file fails when the target exists.
    auto listing_tool = [&](const std::string &body) {
        fake_tool("swlist.py", body);
        std::filesystem::remove(root.path("/pkg/bin/swlist.py"));
        std::filesystem::copy_file(root.path("/fakebin/swlist.py"), root.path("/pkg/bin/swlist.py"));
    };
    // A package of many RPMs: the listing (336 bytes) is read whole, and
    // identical profiles match.
    listing_tool("printf 'vendor-x-rpm-%03d.x86_64.rpm\\n' $(seq 1 12)\n");
    // The shell's printf repeats its format for each number, giving 12 lines of 28 bytes, or 336
    // in total.
    match = image = 9;
    EXPECT_EQ(cmp(with_tp, with_tp, &match, &image), 0u);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(image, 1);

    // A listing tool that fails gives no verdict.
    listing_tool("exit 1\n");
    // Even when the call fails, match is overwritten with 0, so a caller that ignores the code
    // does not see a stale match.
    match = 9;
    EXPECT_NE(cmp(with_tp, a, &match, &image), 0u);
    EXPECT_EQ(match, 0);

    // The old format compares package counts first.
    compattest::ScopedFormat old(false);
    // Both outputs are preset again, which shows that image is set to 1 even though the package
    // counts, 1 against 2, already rule out a match.
    match = image = 9;
    EXPECT_EQ(cmp(a, more, &match, &image), 0u);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(image, 1);
    EXPECT_TRUE(contains(log(), "SW Profile compare: pkg_num 1 != 2\n"));
}
