// The requires and release rules: the new format's check on package files
// whose kinds come from their own tags, the old format's check against a
// base list, the operator's messages and the kernel-supersede rule.
#include "compat_test_util.h"
#include "instcomm_compat.h"
#include "instcomm_rpm_iso_info.h"
#include "swp_builder.h"

#include <gtest/gtest.h>

using compattest::contains;
using compattest::Recipe;

namespace
{

// A hand-made require record with one requirement.
struct Req {
    // Zeroing the record keeps unset pointers null, so the destructor can free them without asking
    // which were filled.
    pkg_require_info_t rec{};
    // A null req_name gives a record without requirements, while a null req_ver or op leaves just
    // that field null. The file text is borrowed, as in the records the library builds; the other
    // texts are copied.
    Req(const char *name, const char *release, const char *file, const char *req_name, const char *req_ver,
        const char *op, const char *version = "1.0")
    {
        rec.name = strdup(name);
        rec.version = strdup(version);
        rec.release = strdup(release);
        rec.file = const_cast<char *>(file);
        if (req_name != nullptr) {
            rec.require_count = 1;
            rec.require_list = static_cast<provides_info_t *>(calloc(1, sizeof(provides_info_t)));
            rec.require_list[0].name = strdup(req_name);
            rec.require_list[0].version = req_ver ? strdup(req_ver) : nullptr;
            rec.require_list[0].rel_op = op ? strdup(op) : nullptr;
        }
    }
    // Also frees zorv_release, which the constructor leaves null and a test may fill with strdup.
    // The file field is skipped because it is not owned. Shallow copies of rec can be used as long
    // as this object outlives them and nobody frees their strings.
    ~Req()
    {
        free(rec.name);
        free(rec.version);
        free(rec.release);
        free(rec.zorv_release);
        if (rec.require_list != nullptr) {
            free(rec.require_list[0].name);
            free(rec.require_list[0].version);
            free(rec.require_list[0].rel_op);
            free(rec.require_list);
        }
    }
};

// One installed record (the check needs a non-empty list).
struct Installed {
    // The texts are borrowed and there is no destructor, so objects of this type can be passed by
    // value.
    installed_rpm_t rec{};
    explicit Installed(const char *name, const char *release = "r61", uint32_t smu = 0)
    {
        rec.name = const_cast<char *>(name);
        rec.release = const_cast<char *>(release);
        rec.is_smu = smu;
    }
};

struct RequiresVerdict {
    uint64_t rc = 0;
    // The start value 9 is neither verdict, so a 0 or 1 read later was written by the call.
    uint32_t compatible = 9;
    std::string text;
};

class RequiresTest : public compattest::CompatTest
{
  protected:
    // Runs the check for one package file, one record and one installed package. The installed
    // record comes in by value, so the pointer taken to it stays good for the whole call. A
    // release_check of 0 leaves out the release comparison that the vendor package test turns on.
    RequiresVerdict requires2(const std::string &file, pkg_require_info_t &req, std::vector<provides_info_t> provides,
                              const wirec_inst_sw_profile_sdr_ext *swp = nullptr, int release_check = 0,
                              Installed inst = Installed("quilvane-other"))
    {
        char *files[] = {const_cast<char *>(file.c_str())};
        installed_rpm_t *ip = &inst.rec;
        provides_info_t *pp = provides.data();
        RequiresVerdict v;
        char *text = nullptr;
        v.rc = instcomm_pkg_compat_check_requires2(1, files, &req, 1, &ip, static_cast<uint32_t>(provides.size()), &pp,
                                                   &v.compatible, &text, swp, nullptr, release_check);
        // The message is copied before it is freed, and a null message becomes an empty string.
        // Tests can therefore compare texts without a null check, but cannot tell null from empty
        // here.
        v.text = text ? text : "";
        free(text);
        return v;
    }
};

} // namespace

TEST_F(RequiresTest, RelationalOperatorsAgainstProvides)
{
    // The package is marked optional because one like it without that mark is refused as input, as
    // MandatoryPackagesAreRefusedAsInput shows.
    std::string file = rpm({.name = "quilvane-app", .presence = "OPTIONAL"});
    swptest::Profile swp(swptest::simple("6.1.2", {}, {}));
    // Only as many numbers as the requirement has are compared, and the release after the dash
    // plays no part. So 2.0.5-r61 counts as equal to 2.0 and meets "<= 2.0", and 2.1.0-r61 meets
    // "= 2.1". By contrast 0.9 against ">= 1.0" is decided at the first number.
    struct Case {
        const char *op, *want, *provide;
        bool met;
    } cases[] = {
        {">=", "1.0", "1.0.1-r61", true}, {">=", "1.0", "0.9-r61", false}, {"=", "2.1", "2.1.0-r61", true},
        {"<", "2.0", "1.9-r61", true},    {">", "2.0", "2.0-r61", false},  {"<=", "2.0", "2.0.5-r61", true},
        {"!=", "2.0", "2.0-r61", false},
    };
    for (const auto &c : cases) {
        Req req("quilvane-app", "r61", "app.rpm", "quilvane-base", c.want, c.op);
        RequiresVerdict v = requires2(
            file, req.rec,
            {{const_cast<char *>("quilvane-base"), const_cast<char *>(c.provide), const_cast<char *>("=")}}, swp.get());
        ASSERT_EQ(v.rc, 0u) << c.op << c.want;
        EXPECT_EQ(v.compatible, c.met ? 1u : 0u) << c.op << " " << c.want << " by " << c.provide;
        // The message names the package by the file field, app.rpm, and not by its name
        // quilvane-app. A met requirement leaves no text at all.
        std::string want = c.met ? ""
                                 : std::string("Package Compatibility Check Failed.\nERROR: Package app.rpm "
                                               "requires quilvane-base of version ") +
                                       c.op + " " + c.want + " which is not present in the system";
        EXPECT_EQ(v.text, want);
    }
    // An unknown operator does not make the call fail: it returns 0 and counts the requirement as
    // unmet. Only the log tells this from a real version mismatch.
    EXPECT_TRUE(contains(log(), "invalid relational_op !=\n"));
}

TEST_F(RequiresTest, SmuEqualityNeedsTheSameTextAndParentRelease)
{
    std::string file = rpm({.name = "quilvane-fix", .version = "2.1", .release = "r61.DFXab12345", .type = "SMU"});
    swptest::Profile swp(swptest::simple("6.1.2", {}, {}));
    // Both provides are 2.1 as numbers and carry release r61. They differ only in the text before
    // the dash, "2.1" against "2.1.0", which is what matters for an SMU.
    provides_info_t same{const_cast<char *>("quilvane-base"), const_cast<char *>("2.1-r61"), const_cast<char *>("=")};
    provides_info_t longer{const_cast<char *>("quilvane-base"), const_cast<char *>("2.1.0-r61"),
                           const_cast<char *>("=")};
    {
        // The release without its identifier, r61, is the one in the provide, so only the version
        // text can decide in this block.
        Req req("quilvane-fix", "r61.DFXab12345", "fix.rpm", "quilvane-base", "2.1", "=");
        RequiresVerdict v = requires2(file, req.rec, {longer}, swp.get());
        EXPECT_EQ(v.compatible, 0u) << "2.1.0 does not equal 2.1 as text for an SMU";
        EXPECT_TRUE(contains(v.text, "requires quilvane-base of version = 2.1 which is not present"));
        v = requires2(file, req.rec, {same}, swp.get());
        EXPECT_EQ(v.compatible, 1u) << v.text;
    }
    {
        // Only the record says r62; the file was built as r61.DFXab12345. The [r62] in the message
        // therefore shows that the release comes from the record.
        Req req("quilvane-fix", "r62.DFXab12345", "fix.rpm", "quilvane-base", "2.1", "=");
        RequiresVerdict v = requires2(file, req.rec, {same}, swp.get());
        // The version text matches here, so it is the parent release, r62 against r61, that turns
        // the verdict.
        EXPECT_EQ(v.compatible, 0u);
        EXPECT_EQ(v.text, "Operation not allowed. Package quilvane-fix of version [r62] is incompatible with the "
                          "current active version [r61].\nPlease install package(s) of version [r61] or include an "
                          "ISO if you intend to upgrade to [r62]\n");
        // A later provide of equal number and other text withdraws the match.
        v = requires2(file, req.rec, {same, longer}, swp.get());
        EXPECT_EQ(v.compatible, 0u);
        // The verdict is 0 with or without the second provide, so the text is what tells the cases
        // apart: a release mismatch before, an unmet requirement now.
        EXPECT_TRUE(contains(v.text, "requires quilvane-base of version = 2.1 which is not present")) << v.text;
    }
}

TEST_F(RequiresTest, MandatoryPackagesAreRefusedAsInput)
{
    // No presence is given for this package, and that is enough to count as mandatory; the other
    // one is explicitly optional.
    std::string a = rpm({.name = "quilvane-a", .file_name = "a.rpm"});
    std::string b = rpm({.name = "quilvane-b", .presence = "OPTIONAL", .file_name = "b.rpm"});
    Req ra("quilvane-a", "r1", "a.rpm", nullptr, nullptr, nullptr);
    Req rb("quilvane-b", "r1", "b.rpm", nullptr, nullptr, nullptr);
    // These are shallow copies whose strings still belong to ra and rb, so the array must not go
    // to free_pkg_require_info.
    pkg_require_info_t recs[2] = {ra.rec, rb.rec};
    char *files[] = {a.data(), b.data()};
    Installed inst("quilvane-other");
    installed_rpm_t *ip = &inst.rec;
    uint32_t compatible = 9;
    char *text = nullptr;
    ASSERT_EQ(instcomm_pkg_compat_check_requires2(2, files, recs, 1, &ip, 0, nullptr, &compatible, &text, nullptr,
                                                  nullptr, 0),
              0u);
    // One mandatory package turns the verdict for the whole set, but the text lists only a.rpm and
    // leaves the optional b.rpm out.
    EXPECT_EQ(compatible, 0u);
    EXPECT_STREQ(text, "Following packages are mandatory pkgs, Please don't provide mandatory packages as input, they "
                       "will be activated as part of ISO\n a.rpm\n");
    free(text);
    // An optional package alone passes; no installed packages is an argument error.
    text = nullptr;
    char *only_b[] = {b.data()};
    // Files and records are paired by index, so passing b.data() alone needs the address of the
    // second record.
    ASSERT_EQ(instcomm_pkg_compat_check_requires2(1, only_b, &recs[1], 1, &ip, 0, nullptr, &compatible, &text, nullptr,
                                                  nullptr, 0),
              0u);
    EXPECT_EQ(compatible, 1u);
    // A passing check allocates no message, so there is nothing to free before the next call.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(instcomm_pkg_compat_check_requires2(1, only_b, &recs[1], 0, &ip, 0, nullptr, &compatible, &text, nullptr,
                                                  nullptr, 0),
              22u);
}

TEST_F(RequiresTest, ReleaseOfAnotherVendorsPackageAgainstTheBaseVersion)
{
    std::string file = rpm({.name = "vendor-tool", .zorv_release = "612"});
    Req req("vendor-tool", "r1", "tool.rpm", nullptr, nullptr, nullptr);
    // The record is made by hand, so the value must be set here as well as in the package file.
    // The destructor of Req releases it.
    req.rec.zorv_release = strdup("612");
    // The dots are dropped from 6.1.2 to compare it with the 612 of the package. The line before
    // it and the blank after the number do no harm.
    root.write("/etc/build-info.txt", "Build\nZORV version = 6.1.2 \n");
    RequiresVerdict v = requires2(file, req.rec, {}, nullptr, 1);
    EXPECT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 1u) << v.text;

    // The base now reads as 613 against 612. Both appear in the message with an r in front, [r613]
    // and [r612], although neither text is stored that way.
    root.write("/etc/build-info.txt", "ZORV version = 6.1.3\n");
    v = requires2(file, req.rec, {}, nullptr, 1);
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_EQ(v.text, "Operation not allowed. Package vendor-tool of version [r612] is incompatible with the current "
                      "active version [r613].\nPlease install package(s) of version [r613] or include an ISO if you "
                      "intend to upgrade to [r612]\n");

    // An installed counterpart with another release decides first.
    v = requires2(file, req.rec, {}, nullptr, 1, Installed("vendor-tool", "r611"));
    // The build file still says 6.1.3, so the [r611] in the text can only come from the installed
    // package.
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_TRUE(contains(v.text, "current active version [r611]"));

    // No base release at all is a failure, not a verdict.
    std::filesystem::remove(root.path("/etc/build-info.txt"));
    v = requires2(file, req.rec, {}, nullptr, 1);
    // The verdict reads 1 although the call failed, so a caller must look at the return code
    // before trusting it.
    EXPECT_NE(v.rc, 0u);
    EXPECT_EQ(v.compatible, 1u);
    EXPECT_EQ(v.text, "");
    EXPECT_TRUE(contains(log(), "Failed to find out release for base image, using"));
}

class OldRequiresTest : public compattest::OldFormatTest
{
  protected:
    // Runs the old check for one record. It takes no package file: the record, the base list, the
    // profile and an optional ISO are all it gets.
    RequiresVerdict check(pkg_require_info_t &req, std::vector<const char *> base,
                          const wirec_inst_sw_profile_sdr_ext *swp, const iso_info_t *iso = nullptr)
    {
        RequiresVerdict v;
        char *text = nullptr;
        v.rc = instcomm_pkg_compat_check_requires(1, &req, static_cast<uint32_t>(base.size()),
                                                  const_cast<char **>(base.data()), &v.compatible, &text, swp, iso);
        v.text = text ? text : "";
        free(text);
        return v;
    }
};

TEST_F(OldRequiresTest, RequirementsAgainstTheBaseList)
{
    // The last argument is the name of the active software, which the message for the 6.1.1 case
    // quotes.
    swptest::Profile swp(swptest::simple("6.1.2", {}, {}, "quilvane-mini-x-6.1.2"));
    // Base entries are name and version joined by a dash, so a requirement on quilvane-base with
    // 6.1.2 is met by "quilvane-base-6.1.2". An SMU already has its version in the name and gets
    // nothing appended.
    std::vector<const char *> base = {"quilvane-base-6.1.2", "quilvane-fix-6.1.2.DFXab12345"};
    // The two failing cases differ in text. Version 6.1.1 of a package the base holds as 6.1.2 is
    // answered with the active software, while a package the base lacks is answered with the
    // requirement itself.
    struct Case {
        const char *name, *version;
        const char *text; // nullptr: compatible
    } cases[] = {
        {"quilvane-base", "6.1.2", nullptr},
        {"quilvane-fix-6.1.2.DFXab12345", "9.9", nullptr}, // an SMU is found by name alone
        {"quilvane-base", "6.1.1",
         "Package Compatibility Check Failed.\nERROR: SMU app.rpm is not compatible with active software "
         "quilvane-mini-x-6.1.2"},
        {"quilvane-lib", "6.1.2",
         "Package Compatibility Check Failed.\nERROR: Package app.rpm requires quilvane-lib-6.1.2 which is not "
         "present in the system"},
    };
    for (const auto &c : cases) {
        // The operator is null because requirements of the old format have none; the version has
        // to match exactly.
        Req req("quilvane-app", "r1", "app.rpm", c.name, c.version, nullptr, "6.1.2");
        RequiresVerdict v = check(req.rec, base, swp.get());
        ASSERT_EQ(v.rc, 0u) << c.name;
        EXPECT_EQ(v.compatible, c.text ? 0u : 1u) << c.name;
        EXPECT_EQ(v.text, c.text ? c.text : "") << c.name;
    }
    // With an ISO in the operation the message names the new installation.
    iso_info_t iso{};
    // The same requirement gave "not present in the system" above. The ISO record is all zeroes,
    // so passing one is enough to change the wording.
    Req req("quilvane-app", "r1", "app.rpm", "quilvane-lib", "6.1.2", nullptr);
    RequiresVerdict v = check(req.rec, base, swp.get(), &iso);
    EXPECT_EQ(v.text, "Package Compatibility Check Failed.\nERROR: SMU app.rpm requires quilvane-lib-6.1.2 which is "
                      "not part of the new software installation");
    // A requirement without version is an argument error; so is an empty base.
    Req bad("quilvane-app", "r1", "app.rpm", "quilvane-lib", nullptr, nullptr);
    EXPECT_EQ(check(bad.rec, base, swp.get()).rc, 22u);
    // The record is the valid one from before, so the empty list alone causes the 22.
    EXPECT_EQ(check(req.rec, {}, swp.get()).rc, 22u);
}

TEST_F(OldRequiresTest, NoRequirementsComparesTheBootVersion)
{
    swptest::Profile swp(swptest::simple("6.1.2", {}, {}));
    Req same("quilvane-app", "r1", "app.rpm", nullptr, nullptr, nullptr, "6.1.2");
    // With nothing required, the package version is compared with the version of the profile. The
    // entry "x" matches nothing and is there because an empty base list is refused.
    RequiresVerdict v = check(same.rec, {"x"}, swp.get());
    EXPECT_EQ(v.compatible, 1u);
    Req other("quilvane-app", "r1", "app.rpm", nullptr, nullptr, nullptr, "6.1.3");
    v = check(other.rec, {"x"}, swp.get());
    // A mismatch is a verdict and not a failure: the return code stays 0 and the text carries the
    // reason.
    EXPECT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_EQ(v.text, "Package Compatibility Check Failed.\nERROR: Version mismatch");
    EXPECT_TRUE(contains(log(), "Boot Version = 6.1.2\n"));
    EXPECT_TRUE(contains(log(), "pkg version =6.1.3\n"));

    swptest::Profile empty;
    // Without requirements the profile is the only thing to compare with, so an empty one is an
    // error and not a mismatch.
    EXPECT_EQ(check(other.rec, {"x"}, empty.get()).rc, 22u);
    EXPECT_TRUE(contains(log(), "SDR sw profile doesn't exist.\n"));
    swptest::Sdr no_version = swptest::simple("6.1.2", {}, {});
    // This profile exists but has no version. The return code is the same 22 as for the empty
    // profile, and only the log line tells the two apart.
    no_version.swp->version.reset();
    swptest::Profile nv(no_version);
    EXPECT_EQ(check(other.rec, {"x"}, nv.get()).rc, 22u);
    EXPECT_TRUE(contains(log(), "ERROR, failed to get the boot version\n"));
}

TEST_F(OldRequiresTest, KernelSupersede)
{
    using namespace swptest;
    // The profile gives the message its SMU name: package kmod-smu holds the RPM that the
    // supersede record below is about, so kmod-smu is reported as its parent.
    Profile swp(simple("6.1.2", {}, {pkg("kmod-smu", {"thirdparty-kmod-1.0.DFXab12345-r1.x86_64"})}));
    package_mdata_t m{};
    // The name is longer than the superseded "thirdparty-kernel", so the rule does not ask for
    // equal names.
    m.name = const_cast<char *>("thirdparty-kernel-x");
    package_mdata_t *mdata[] = {&m};
    char *names[] = {const_cast<char *>("kernel-bundle.tar")};
    provides_info_t entry{const_cast<char *>("thirdparty-kernel"), const_cast<char *>("1.0"), nullptr};
    // The record and its entry live on the stack and point to literals, so they must not go to
    // free_pkg_supercede_info.
    pkg_supercede_info_t sup{const_cast<char *>("thirdparty-kmod-1.0.DFXab12345"), nullptr, 1, &entry};

    // The verdict must start at 1 here and not at a marker such as 9, because the call also reads
    // it: a 0 on entry means an earlier check has already failed.
    uint32_t compatible = 1;
    char *text = nullptr;
    ASSERT_EQ(instcomm_pkg_compat_check_kernel_supercede(1, mdata, names, 1, &sup, &compatible, &text, swp.get()), 0u);
    EXPECT_EQ(compatible, 0u);
    EXPECT_STREQ(text, "Package Compatiblity Check Failed.\nERROR: SMU kmod-smu supercedes new software "
                       "kernel-bundle.tar");
    free(text);

    // A verdict already reached stays as it is.
    compatible = 0;
    text = strdup("earlier");
    ASSERT_EQ(instcomm_pkg_compat_check_kernel_supercede(1, mdata, names, 1, &sup, &compatible, &text, swp.get()), 0u);
    // The earlier text is neither replaced nor freed, although the same input produced a message
    // of its own above. It remains the caller's to free.
    EXPECT_STREQ(text, "earlier");
    free(text);

    // No parent in the profile: passed over.
    Profile none(simple("6.1.2", {}, {pkg("other", {"x"})}));
    // The verdict has to go back to 1, or the call would keep the 0 from before and prove nothing
    // about the missing parent.
    compatible = 1;
    text = nullptr;
    ASSERT_EQ(instcomm_pkg_compat_check_kernel_supercede(1, mdata, names, 1, &sup, &compatible, &text, none.get()), 0u);
    // The superseded name still matches, but without a parent package there is no refusal. The
    // call returns 0 and only the log mentions it.
    EXPECT_EQ(compatible, 1u);
    EXPECT_TRUE(contains(log(), "Error! Cannot obtain parent package for RPM thirdparty-kmod-1.0.DFXab12345\n"));
}
