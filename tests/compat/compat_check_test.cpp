// The compatibility checks end to end: new RPMs and bundles against the
// packages installed into the node root's database, in both packaging
// formats, and the check before deactivation.
#include "compat_test_util.h"
#include "inst_safety.h"
#include "instcomm_compat.h"
#include "needs.h"
#include "swp_builder.h"

#include <gtest/gtest.h>

#include <filesystem>

using compattest::contains;
using compattest::str;

namespace
{

// Runs the library's compatibility calls on RPMs, bundles and an ISO that the tests build, and
// compares three results: return code, compatible flag and message. A test first installs RPMs or
// builds bundles, then describes the running software in a profile where the call takes one, and
// then makes its calls. The check function and the lambdas turn the C interface into a Verdict,
// copying the message before they free it. Return code and flag are separate answers: several
// refused calls return 22 and still leave the flag at 1. Two tests also look for work directories
// left behind by bundles.
struct Verdict {
    uint64_t rc = 0;
    // Starts at 9, which is neither verdict, so a call that leaves the flag unwritten fails an
    // expected 0 as well as an expected 1.
    uint32_t compatible = 9;
    std::string text;
};

// Checks that run against bundles: builds tar bundles with their
// information file, and watches the bundle work directories.
template <typename Base> class BundleChecks : public Base
{
  protected:
    // The name given here comes back in the expected messages: the bundle "going" becomes
    // /in/going.tar, and the check reports going.tar, not the RPM inside. Source directory and tar
    // are both derived from the name, so the bundles of one test need different names.
    std::string bundle(const std::string &name, const std::vector<std::string> &rpms,
                       const std::string &type = "PACKAGE")
    {
        // The explicit this is needed because root comes from a base that depends on the template
        // parameter, where an unqualified name is not looked up.
        return swdfixture::build_bundle(this->root.path("/bsrc/" + name), rpms, type,
                                        this->root.path("/in/" + name + ".tar"));
    }
    // The entries of "/install/tmp/" whose names start with "bundle".
    std::vector<std::string> bundle_dirs() const
    {
        std::vector<std::string> out;
        // The iterator throws if the directory does not exist; the tests that call this create an
        // entry in it beforehand.
        for (const auto &e : std::filesystem::directory_iterator(this->root.path("/install/tmp")))
            if (e.path().filename().string().rfind("bundle", 0) == 0)
                out.push_back(e.path().filename());
        // Directory iteration has no defined order, and the callers compare with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Tests on this fixture leave the second argument of rpm at its default, while those on
// OldCheckTest pass false for it.
class CheckTest : public BundleChecks<compattest::CompatTest>
{
};
class OldCheckTest : public BundleChecks<compattest::OldFormatTest>
{
};

// Files and names are parallel arrays with one count, taken from files, so names must hold at
// least as many entries. Both vectors come by value because the call takes non-const char
// pointers; these point straight into the copies and stay valid until the function returns.
Verdict check(std::vector<std::string> files, std::vector<std::string> names, const wirec_inst_sw_profile_sdr_ext *swp,
              const char *info_file = nullptr)
{
    std::vector<char *> f, n;
    for (auto &s : files)
        f.push_back(s.data());
    for (auto &s : names)
        n.push_back(s.data());
    Verdict v;
    char *text = nullptr;
    v.rc = instcomm_pkg_compat_check(info_file, static_cast<uint32_t>(f.size()), f.data(), n.data(), &v.compatible,
                                     &text, swp, nullptr);
    v.text = str(text);
    free(text);
    return v;
}

} // namespace

TEST_F(OldCheckTest, NewRpmsAgainstTheInstalledPackages)
{
    using compattest::Recipe;
    // Only quilvane-base is installed, so a requirement on it is met and one on quilvane-lib is
    // not.
    install({rpm({.name = "quilvane-base", .version = "6.1.2"}, false)});
    swptest::Profile swp(swptest::simple("6.1.2", {}, {}));
    std::string ok = rpm({.name = "quilvane-app", .version = "6.1.2", .requires_ = {"quilvane-base"}}, false);
    Verdict v = check({ok}, {"app.tar"}, swp.get());
    ASSERT_EQ(v.rc, 0u) << log();
    EXPECT_EQ(v.compatible, 1u);
    EXPECT_EQ(v.text, "NULL");
    EXPECT_TRUE(contains(log(), "No kernel RPMs are installed, Skipping supercede check \n"));

    std::string bad = rpm({.name = "quilvane-tool", .version = "6.1.2", .requires_ = {"quilvane-lib"}}, false);
    // The name carries a directory here, yet the message is expected to say tool.tar alone. The
    // requirement has no version of its own; the 6.1.2 in the message equals that of the RPM and
    // of the profile.
    v = check({bad}, {"/in/tool.tar"}, swp.get());
    ASSERT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_EQ(v.text, "Package Compatibility Check Failed.\nERROR: Package tool.tar requires quilvane-lib-6.1.2 which "
                      "is not present in the system");

    // Argument errors.
    EXPECT_EQ(check({}, {}, swp.get()).rc, 22u);
    // An ISO of the operation without new RPMs needs no check.
    v = check({}, {}, swp.get(), "/nonexistent/iso_info.txt");
    // The information file named here does not exist, so the 0 shows that passing its path is
    // enough to make the empty list acceptable; the same call without it returns 22.
    EXPECT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 1u);
}

TEST_F(OldCheckTest, NewRpmsAgainstTheIsoOfTheOperation)
{
    SWD_NEEDS(swdtest::image_mount_missing());
    // Nothing is installed in this test, so quilvane-base can be found only through the Package
    // line of this information file.
    swdfixture::write_tree(
        root.path("/isosrc"),
        {{"iso_info.txt", "Name: quilvane-mini-x Version: 6.1.2 Type: 1\nPackage: quilvane-base\n"}});
    std::string iso = swdfixture::build_iso(root.path("/isosrc"), root.path("/images/mini.iso"));
    // The profile says 6.1.1 while the RPMs and the ISO say 6.1.2, so the 6.1.2 in the expected
    // message cannot have been taken from the profile.
    swptest::Profile swp(swptest::simple("6.1.1", {}, {}));
    auto check_iso = [&](const std::string &file) {
        char *files[] = {const_cast<char *>(file.c_str())};
        // Both calls through this lambda use the same display name, which is why the message about
        // quilvane-tool speaks of app.rpm.
        char *names[] = {const_cast<char *>("app.rpm")};
        Verdict v;
        char *text = nullptr;
        v.rc = instcomm_pkg_compat_check_iso(iso.c_str(), 1, files, names, &v.compatible, &text, swp.get());
        v.text = str(text);
        free(text);
        return v;
    };
    Verdict v = check_iso(rpm({.name = "quilvane-app", .version = "6.1.2", .requires_ = {"quilvane-base"}}, false));
    ASSERT_EQ(v.rc, 0u) << log();
    EXPECT_EQ(v.compatible, 1u);
    v = check_iso(rpm({.name = "quilvane-tool", .version = "6.1.2", .requires_ = {"quilvane-lib"}}, false));
    ASSERT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_EQ(v.text,
              "Package Compatibility Check Failed.\nERROR: SMU app.rpm requires quilvane-lib-6.1.2 which is not "
              "part of the new software installation");
    // The information file went to a directory of the call, removed again.
    EXPECT_FALSE(std::filesystem::exists(root.path("/install/tmp/iso_info.txt")));
    // Names are matched by part, so a leftover with an added prefix or suffix is found too.
    for (const auto &e : std::filesystem::directory_iterator(swd::scratch_dir()))
        EXPECT_FALSE(contains(e.path().filename().string(), "iso_info")) << e.path();
}

TEST_F(OldCheckTest, InstalledKernelSmuSupersedesANewPackage)
{
    install({rpm({.name = "quilvane-base", .version = "6.1.2"}, false),
             rpm({.name = "thirdparty-kmod-1.0.DFXab12345", .type = "SMU", .obsoletes = {"thirdparty-kernel = 1.0"}},
                 false)});
    // The profile ties the name kmod-smu to the installed RPM by name, version, release and
    // architecture: thirdparty-kmod-1.0.DFXab12345, then 1.0, r1 and x86_64. The message reports
    // kmod-smu, so this string has to agree with the RPM built above.
    swptest::Profile swp(
        swptest::simple("6.1.2", {}, {swptest::pkg("kmod-smu", {"thirdparty-kmod-1.0.DFXab12345-1.0-r1.x86_64"})}));
    // Neither name nor version equals the SMU's Obsoletes entry: thirdparty-kernel-x at 6.1.2
    // against thirdparty-kernel = 1.0. The check is still expected to count the package as
    // superseded.
    std::string k = rpm({.name = "thirdparty-kernel-x", .version = "6.1.2"}, false);
    Verdict v = check({k}, {"kernel.tar"}, swp.get());
    ASSERT_EQ(v.rc, 0u) << log();
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_EQ(v.text, "Package Compatiblity Check Failed.\nERROR: SMU kmod-smu supercedes new software kernel.tar");
}

TEST_F(OldCheckTest, BundlesUseOnlyTheirOwnWorkDirectory)
{
    install({rpm({.name = "quilvane-base", .version = "6.1.2"}, false)});
    swptest::Profile swp(swptest::simple("6.1.2", {}, {}));
    std::string tar =
        bundle("app-bundle", {rpm({.name = "quilvane-app", .version = "6.1.2", .requires_ = {"quilvane-lib"}}, false)});
    // Another call's work directory stays where it is.
    swdtest::make_dirs(root.path("/install/tmp/bundle.other1"));
    char *bundles[] = {tar.data()};
    uint32_t compatible = 9;
    char *text = nullptr;
    // Asserted rather than expected, since the lines after it read and free the text.
    ASSERT_EQ(instcomm_pkg_compat_check_with_bundles(nullptr, 1, bundles, &compatible, &text, 254, swp.get()), 0u)
        << log();
    EXPECT_EQ(compatible, 0u);
    EXPECT_STREQ(text, "Package Compatibility Check Failed.\nERROR: Package app-bundle.tar requires "
                       "quilvane-lib-6.1.2 which is not present in the system");
    free(text);
    // A sole bundle.other1 shows two things: the call left no work directory of its own, and it
    // did not touch a foreign one with the same prefix.
    EXPECT_EQ(bundle_dirs(), std::vector<std::string>{"bundle.other1"});

    char *missing[] = {const_cast<char *>("/nonexistent.tar")};
    EXPECT_EQ(instcomm_pkg_compat_check_with_bundles(nullptr, 1, missing, &compatible, &text, 254, swp.get()), 22u);
    // Set back to 9 so that the 1 below must come from the next call. An empty bundle list
    // succeeds with 0, unlike the empty RPM list without an information file, which gives 22.
    compatible = 9;
    EXPECT_EQ(instcomm_pkg_compat_check_with_bundles(nullptr, 0, nullptr, &compatible, &text, 254, swp.get()), 0u);
    EXPECT_EQ(compatible, 1u);
}

TEST_F(CheckTest, NewFormatRequiresAndReleases)
{
    root.write("/etc/build-info.txt", "ZORV version = 6.1.2\n");
    // Version 1.0.1 lies between the two limits tested: it satisfies >= 1.0 for quilvane-app and
    // misses >= 2.0 for quilvane-mgmt.
    install({rpm({.name = "quilvane-base", .version = "1.0.1", .release = "r612"})});
    swptest::Profile swp(swptest::simple("6.1.2", {}, {}));
    std::string ok = rpm({.name = "quilvane-app",
                          .version = "2.0",
                          .release = "r612",
                          .presence = "OPTIONAL",
                          .requires_ = {"quilvane-base >= 1.0"}});
    Verdict v = check({ok}, {"app.rpm"}, swp.get());
    ASSERT_EQ(v.rc, 0u) << log();
    EXPECT_EQ(v.compatible, 1u) << v.text;

    std::string newer = rpm({.name = "quilvane-mgmt",
                             .version = "2.0",
                             .release = "r612",
                             .presence = "OPTIONAL",
                             .requires_ = {"quilvane-base >= 2.0"}});
    v = check({newer}, {"mgmt.rpm"}, swp.get());
    ASSERT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_EQ(v.text, "Package Compatibility Check Failed.\nERROR: Package mgmt.rpm requires quilvane-base of version "
                      ">= 2.0 which is not present in the system");

    // This RPM requires nothing, so its release, r613 against r612, is what the refusal has to
    // rest on.
    std::string other_release =
        rpm({.name = "quilvane-os", .version = "2.0", .release = "r613", .presence = "OPTIONAL"});
    v = check({other_release}, {"os.rpm"}, swp.get());
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_TRUE(contains(v.text, "Package quilvane-os of version [r613] is incompatible with the current active "
                                 "version [r612]"))
        << v.text;
}

TEST_F(CheckTest, DeactivationAsksRpmsEraseTest)
{
    // quilvane-app needs quilvane-base, so removing the base alone breaks a dependency, while
    // removing the app breaks none.
    install({rpm({.name = "quilvane-base"}), rpm({.name = "quilvane-app", .requires_ = {"quilvane-base"}})});
    // The packages to deactivate are named by paths that exist.
    for (const char *f : {"quilvane-base-1.0-r1.x86_64", "quilvane-app-1.0-r1.x86_64", "active.tar"})
        root.write(std::string("/deact/") + f, "x");
    auto deact = [&](const char *name) {
        std::string p = root.path(std::string("/deact/") + name);
        char *pkgs[] = {p.data()};
        // The active list is built with calloc and strdup because the call takes it over; the
        // lambda must not free it or keep it on the stack. The pkgs array stays with the lambda
        // and points into p.
        char **active = static_cast<char **>(calloc(1, sizeof(char *)));
        active[0] = strdup(root.path("/deact/active.tar").c_str());
        Verdict v;
        char *text = nullptr;
        v.rc = instcomm_pkg_compat_check_for_deact(1, pkgs, 1, active, &v.compatible, &text, 254);
        v.text = str(text);
        free(text);
        return v;
    };
    Verdict v = deact("quilvane-base-1.0-r1.x86_64");
    ASSERT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_TRUE(contains(v.text, "quilvane-base is needed by (installed) quilvane-app")) << v.text;
    EXPECT_TRUE(contains(swdtest::read_file(root.path("/var/log/rpm_cmd.log")), "Failed dependencies"));

    v = deact("quilvane-app-1.0-r1.x86_64");
    EXPECT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 1u);
    EXPECT_EQ(v.text, "NULL");

    // A package named like an option is refused: rpm evaluates nothing (here
    // in the root, the working directory of the call).
    const char *option_like = "--eval=%(touch M)-quilvane";
    // In an rpm macro, %(...) runs a shell command: were the name taken as an --eval option, touch
    // would create a file M in the working directory.
    root.write(std::string("/deact/") + option_like, "x");
    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it changes for this one call and is
    // restored before the results are examined. A file M would then show up directly in the root.
    std::filesystem::current_path(root.dir());
    v = deact(option_like);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(v.rc, 22u);
    // The flag is 1 although the package was refused, so a caller has to look at the return code
    // first.
    EXPECT_EQ(v.compatible, 1u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/M")));

    // Argument errors keep the verdict compatible (and take the array over).
    uint32_t compatible = 0;
    char *text = nullptr;
    char **active = static_cast<char **>(calloc(1, sizeof(char *)));
    // The missing active file is the argument error here; the package to deactivate was created
    // above.
    active[0] = strdup("/nonexistent.tar");
    std::string p = root.path("/deact/quilvane-app-1.0-r1.x86_64");
    char *pkgs[] = {p.data()};
    EXPECT_EQ(instcomm_pkg_compat_check_for_deact(1, pkgs, 1, active, &compatible, &text, 254), 22u);
    EXPECT_EQ(compatible, 1u);
    EXPECT_EQ(text, nullptr);
}

TEST_F(OldCheckTest, DeactivationComparesTheBundlesThatStay)
{
    // Dependencies among these four bundles: staying needs quilvane-base from going, and needs-smu
    // needs quilvane-lib from smu. The test installs nothing, so the answers rest on the bundles'
    // contents.
    std::string going = bundle("going", {rpm({.name = "quilvane-base"}, false)});
    std::string staying = bundle("staying", {rpm({.name = "quilvane-app", .requires_ = {"quilvane-base"}}, false)});
    // SMU is set twice, in the RPM recipe and as the type of the bundle.
    std::string smu = bundle("smu", {rpm({.name = "quilvane-lib", .type = "SMU"}, false)}, "SMU");
    std::string needs_smu = bundle("needs-smu", {rpm({.name = "quilvane-tool", .requires_ = {"quilvane-lib"}}, false)});
    swdtest::make_dirs(root.path("/install/tmp/bundle2.other"));
    auto deact = [&](const std::string &g, std::vector<std::string> act) {
        char *pkgs[] = {const_cast<char *>(g.c_str())};
        auto **active = static_cast<char **>(calloc(act.size(), sizeof(char *)));
        for (size_t i = 0; i < act.size(); ++i)
            active[i] = strdup(act[i].c_str());
        Verdict v;
        char *text = nullptr;
        v.rc = instcomm_pkg_compat_check_for_deact(1, pkgs, static_cast<uint32_t>(act.size()), active, &v.compatible,
                                                   &text, 254);
        v.text = str(text);
        free(text);
        return v;
    };
    // The bundle being deactivated is itself in the active list, yet the message names staying.tar
    // as the sole dependent.
    Verdict v = deact(going, {staying, going});
    ASSERT_EQ(v.rc, 0u) << log();
    EXPECT_EQ(v.compatible, 0u);
    EXPECT_EQ(v.text, "E:Package Compatibility Check Failed.\nERROR: package staying.tar requires going.tar which is "
                      "being deactivated;");
    // A requirement met by an SMU does not block.
    v = deact(smu, {needs_smu});
    EXPECT_EQ(v.rc, 0u);
    EXPECT_EQ(v.compatible, 1u);
    EXPECT_EQ(v.text, "NULL");
    EXPECT_EQ(bundle_dirs(), std::vector<std::string>{"bundle2.other"});

    // Bundles whose RPMs are kernel packages are not checked here.
    std::string kernel = bundle("kernel", {rpm({.name = "quilvane-kernel"}, false)});
    v = deact(kernel, {staying});
    // The refusal shows in the return code alone; the flag stays at 1 and the text gives no
    // reason.
    EXPECT_EQ(v.rc, 22u);
    EXPECT_EQ(v.compatible, 1u);
    EXPECT_EQ(v.text, "NULL");
}
