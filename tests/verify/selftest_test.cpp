// The self test end to end on a private rpm database under the node root:
// packages installed with the real rpm, master and local profiles, with and
// without a report; its deadline driven through the time seam.
#include "compat_test_util.h"
#include "icu_verify.h"
#include "instcomm_verify.h"
#include "ldpath_str.h"
#include "swp_builder.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <filesystem>

using compattest::contains;
using compattest::str;
using namespace swptest;

namespace
{

// The suffix ULL keeps the arithmetic in 64 bits: the 60-second waits below come to
// 60,000,000,000, which would not fit in 32.
constexpr uint64_t NS_PER_SEC = 1000000000ULL;
// Name, version and release as the installed package reports them. pkg_rpm sets just the name and
// "1.0", so the "r1" has to match the release the recipe uses by default.
const char *const P1 = "quilvane-p1-1.0-r1";
const char *const P2 = "quilvane-p2-1.0-r1";

class SelfTestTest : public compattest::CompatTest
{
  protected:
    // Brings the database, the local load path and the default profile() into agreement, so that a
    // test starts from a passing state and breaks one thing at a time. The load path lists both
    // packages joined by a colon. EXPECT is used because googletest's ASSERT macros return from
    // the function, which a constructor does not allow.
    SelfTestTest()
    {
        instcomm_reset_gl_verify();
        install({pkg_rpm("quilvane-p1"), pkg_rpm("quilvane-p2")});
        char *err = nullptr;
        EXPECT_EQ(instcomm_ldpath_write_local_ldpath((std::string(P1) + ":" + P2).c_str(), nullptr, 3, &err), 0u);
        free(err);
    }
    // This body runs before the base class is torn down, so the workers can still use the node
    // root. The clock goes back to normal first: under a scale of 1000, a wait measured on that
    // clock would shrink from 60 s to 60 ms. The verification state is reset last, once no worker
    // should be using it.
    ~SelfTestTest() override
    {
        // A worker left to end by itself ends before the node root goes.
        tstamp_reset();
        EXPECT_TRUE(instcomm_wait_self_test_workers(60 * NS_PER_SEC));
        instcomm_reset_gl_verify();
    }

    // Builds a package with one file under a directory of its own, so several of them install side
    // by side without file conflicts, and returns what install() takes.
    std::string pkg_rpm(const std::string &name)
    {
        swdfixture::RpmRecipe s;
        s.name = name;
        s.version = "1.0";
        s.group = "YOSS-ZORV";
        s.files = {{"/opt/" + name + "/data.txt", name + "\n"}};
        s.tags = {{"VMTYPE", "zorv"}, {"PACKAGETYPE", "PACKAGE"}, {"PACKAGEPRESENCE", "MANDATORY"}};
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

    // The defaults describe exactly the two packages the constructor installs. A test passes one
    // changed argument to get a profile that differs from the master in that point alone.
    static Sdr profile(const std::string &version = "6.1.2", const std::string &image = "quilvane-mini-x-6.1.2",
                       std::vector<Pkg> pkgs = {pkg("quilvane-p1", {P1}, 3), pkg("quilvane-p2", {P2}, 3)})
    {
        return simple(version, {}, pkgs, image);
    }

    // The self test in report mode on a memory stream: its result and report.
    std::pair<uint64_t, std::string> with_report(const wirec_inst_sw_profile_sdr_ext *master,
                                                 const wirec_inst_sw_profile_sdr_ext *local)
    {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        inst_verify_info_t rec{};
        rec.report = f;
        rec.report_on = 1;
        rec.vm_type = 3;
        uint64_t rc = instcomm_do_self_test(master, local, nullptr, &rec, 0, 0);
        // A memory stream settles buf and size on flush or close, so the stream has to be closed
        // before the text is copied. The buffer belongs to the caller and is freed after the copy.
        fclose(f);
        std::string text(buf, size);
        free(buf);
        return {rc, text};
    }

    // Uses --nodeps so that no dependency can hold the package in the database. A failed ASSERT
    // leaves just this helper; the calling test carries on.
    void erase(const char *name) const
    {
        std::string out;
        ASSERT_EQ(swdfixture::run_argv({compattest::platform_bin() + "/rpm", "-e", "--nodeps", name}, &out), 0) << out;
    }
};

// Section lines in the order a report run writes them.
const char *const SECTIONS[] = {"SOFTWARE PROFILE VERIFICATION START\n",
                                "SOFTWARE PROFILE VERIFICATION END\n",
                                " PACKAGE VERIFICATION START\n",
                                " PACKAGE VERIFICATION END\n",
                                "RPMDB VERIFICATION START\n",
                                "RPMDB VERIFICATION END\n",
                                "SYMLINK VERIFICATION START\n",
                                "SYMLINK VERIFICATION END\n",
                                "LOADPATH VERIFICATION START\n",
                                "LOADPATH VERIFICATION END\n"};

// Each search begins where the previous section line was found, so a line that appears only
// earlier in the text counts as missing. A miss leaves the position unchanged, and the remaining
// sections are still checked against the last one found.
void expect_sections(const std::string &text)
{
    size_t at = 0;
    for (const char *s : SECTIONS) {
        size_t found = text.find(s, at);
        EXPECT_NE(found, std::string::npos) << s << " in\n" << text;
        if (found != std::string::npos)
            at = found;
    }
}

} // namespace

TEST_F(SelfTestTest, DatabaseInSyncWithTheProfiles)
{
    Profile master(profile()), local(profile());
    // Without a report record the findings go to the log, which is why this run is checked through
    // log() and the next through the returned text.
    EXPECT_EQ(instcomm_do_self_test(master.get(), local.get(), nullptr, nullptr, 0, 0), 0u) << log();
    EXPECT_TRUE(contains(log(), "RPMDB is in sync with ACTIVE SWP\n"));
    EXPECT_TRUE(contains(log(), "RPM Verify thread done, back in main thread\n"));

    auto [rc, text] = with_report(master.get(), local.get());
    EXPECT_EQ(rc, 0u);
    expect_sections(text);
    EXPECT_TRUE(contains(text, "SUCCESS: local and master software profile MATCH\n"));
    EXPECT_TRUE(contains(text, "RPMDB VERIFICATION START\nNo inconsistencies found\nRPMDB VERIFICATION END\n"));
    EXPECT_EQ(instcomm_is_anomoly_found(), 0u);

    // A package the profile lists that is gone from the database.
    erase("quilvane-p2");
    // The profile still lists two packages and the database now holds one. Without a report this
    // difference decides the result.
    EXPECT_EQ(instcomm_do_self_test(master.get(), local.get(), nullptr, nullptr, 0, 0), 0x40101278ca10080cu);
    EXPECT_TRUE(contains(log(), "ERROR: quilvane-p2-1.0-r1 RPM is present in the SWP but not in the installed list\n"));
    // ... unless it is tolerated.
    EXPECT_EQ(instcomm_do_self_test(master.get(), local.get(), "x quilvane-p2-1.0-r1 y", nullptr, 0, 0), 0u);

    // The tolerated list is not passed here, so the missing package is found again. In report mode
    // the run still goes through all the sections and returns 0; the finding shows up in the text
    // and in the anomaly flag, so a caller must not rely on the result alone.
    auto [rc2, text2] = with_report(master.get(), local.get());
    EXPECT_EQ(rc2, 0u) << "the result is the load-path check's";
    expect_sections(text2);
    EXPECT_TRUE(contains(text2, "ERROR: number of packages in rpmdb and SWP do not match\nRPMDB VERIFICATION END\n"));
    EXPECT_EQ(instcomm_is_anomoly_found(), 1u);
}

// The reverse of a missing package: the database holds p1, p2 and p3 while the profile lists p1
// and p2. The code is the same for both directions, and the message tells them apart.
TEST_F(SelfTestTest, OwnPackagesOutsideTheProfile)
{
    Profile master(profile()), local(profile());
    install({pkg_rpm("quilvane-p3")});
    EXPECT_EQ(instcomm_do_self_test(master.get(), local.get(), nullptr, nullptr, 0, 0), 0x40101278ca10080cu);
    auto [rc, text] = with_report(master.get(), local.get());
    EXPECT_TRUE(contains(text, "ERROR:installed rpm quilvane-p3-1.0-r1 is NOT present in SWP\n")) << text;
}

TEST_F(SelfTestTest, ProfileDifferences)
{
    Profile master(profile());
    Profile version(profile("6.1.3")), image(profile("6.1.2", "other-image")),
        pkgs(profile("6.1.2", "quilvane-mini-x-6.1.2", {pkg("quilvane-p1", {P1}, 3)}));
    // Each local profile differs from the master in one respect (version, image or package list),
    // and each difference has its own result code.
    EXPECT_EQ(instcomm_do_self_test(master.get(), version.get(), nullptr, nullptr, 0, 0), 0x40101278ca10081du);
    EXPECT_TRUE(contains(log(), "BIV: Version Mismatch\n"));
    EXPECT_EQ(instcomm_do_self_test(master.get(), image.get(), nullptr, nullptr, 0, 0), 0x40101278ca10081bu);
    EXPECT_TRUE(contains(log(), "ERROR! Master & Local SWP Image mismatch found\n"));
    EXPECT_EQ(instcomm_do_self_test(master.get(), pkgs.get(), nullptr, nullptr, 0, 0), 0x40101278ca10080bu);
    EXPECT_EQ(instcomm_do_self_test(nullptr, pkgs.get(), nullptr, nullptr, 0, 0), 0x40101278ca100803u);

    auto [rc, text] = with_report(master.get(), pkgs.get());
    EXPECT_TRUE(contains(text, "SOFTWARE PROFILE VERIFICATION START\nERROR! Master & Local SWP mismatch found\n"
                               "SOFTWARE PROFILE VERIFICATION END\n"))
        << text;
    EXPECT_EQ(instcomm_is_anomoly_found(), 1u);

    // Report mode without a local profile writes its sections and ends with
    // the profile's RPM listing failure.
    auto [rc2, text2] = with_report(master.get(), nullptr);
    EXPECT_EQ(rc2, 0x40101278ca100803u);
    EXPECT_TRUE(contains(text2, "SOFTWARE PROFILE VERIFICATION START\nSOFTWARE PROFILE VERIFICATION END\n"));
    // The package checks get no profile: the database check fails, the image
    // check has nothing to check.
    EXPECT_TRUE(contains(text2, " PACKAGE VERIFICATION START\nERROR: failed to verify RPM(s)/RPMDB\n"
                                " PACKAGE VERIFICATION END\n"))
        << text2;
    EXPECT_EQ(instcomm_is_anomoly_found(), 1u);
}

TEST_F(SelfTestTest, MarkerFiles)
{
    // The 9.9 profile cannot match the 6.1.2 master, so a result of 0 below can come only from a
    // marker. The mismatch code for the symlink shows that the comparison really ran.
    Profile master(profile()), other(profile("9.9"));
    // Honoured only as root-owned regular files.
    std::filesystem::create_symlink(root.path("/etc"), root.path("/install/inst_ut_skip_self_test"));
    EXPECT_EQ(instcomm_do_self_test(master.get(), other.get(), nullptr, nullptr, 0, 0), 0x40101278ca10081du);
    // Removes the link itself, not the directory it points to, and frees the name for the regular
    // file written next.
    std::filesystem::remove(root.path("/install/inst_ut_skip_self_test"));
    root.write("/install/inst_ut_skip_self_test", "");
    EXPECT_EQ(instcomm_do_self_test(master.get(), other.get(), nullptr, nullptr, 0, 0), 0u);
    EXPECT_TRUE(contains(log(), "UT: skip self-test\n"));
    std::filesystem::remove(root.path("/install/inst_ut_skip_self_test"));

    root.write("/tmp/inst_ut_force_self_test_ok", "");
    EXPECT_EQ(instcomm_do_self_test(master.get(), other.get(), nullptr, nullptr, 0, 0), 0u);
    EXPECT_TRUE(contains(log(), "UT: forcing self-test result to be OK\n"));
    root.write("/tmp/inst_ut_force_self_test_failure", "");
    // Here the master is compared with itself, which would otherwise pass, so the failure comes
    // from the marker. That marker is used up by the run.
    EXPECT_EQ(instcomm_do_self_test(master.get(), master.get(), nullptr, nullptr, 0, 0), 0x40101278ca100810u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/inst_ut_force_self_test_failure")));
}

TEST_F(SelfTestTest, StalledVerificationMissesItsDeadline)
{
    Profile master(profile()), local(profile());
    // 1 ms of real time counts as a second of the clock.
    tstamp_set_scale(1000);
    root.write("/tmp/inst_ut_agt_block_rpm_verify", "");
    // At this scale the 600 s limit passes in about 0.6 s of real time, and the 900 s limit of the
    // report run in about 0.9 s.
    EXPECT_EQ(instcomm_do_self_test(master.get(), local.get(), nullptr, nullptr, 0, 0), 0x40101278ca10080fu);
    EXPECT_TRUE(contains(log(), "ERROR! RPM self-test thread stalled more than 600 s, database must be corrupted\n"));
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/inst_ut_agt_block_rpm_verify")));
    // The first worker has to be gone before the second run starts, and it is awaited on the
    // normal clock. The scale is then set again, and the marker is written again because the first
    // run removed it.
    tstamp_reset();
    ASSERT_TRUE(instcomm_wait_self_test_workers(60 * NS_PER_SEC));
    tstamp_set_scale(1000);

    root.write("/tmp/inst_ut_agt_block_rpm_verify", "");
    auto [rc, text] = with_report(master.get(), local.get());
    EXPECT_EQ(rc, 0x40101278ca10080fu);
    EXPECT_TRUE(contains(log(), "stalled more than 900 s"));
    // The stopped worker wrote nothing after the deadline.
    EXPECT_FALSE(contains(text, " PACKAGE VERIFICATION START\n")) << text;
}
