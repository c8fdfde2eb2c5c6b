// The verifications of a node: rpm output checks, the RPMs of a profile
// against the node's rpm database, the load-path file, the symbolic links of
// the package view and the package repository, each with and without a
// report.
#include "compat_test_util.h"
#include "inst_safety.h"
#include "instcomm_sig.h"
#include "instcomm_verify.h"
#include "ldpath_str.h"
#include "rcode.h"
#include "swp_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using compattest::contains;
using compattest::str;
using namespace swptest;

namespace
{

// Report mode on a memory stream for the scope of the object.
class Report
{
  public:
    // The reset comes first so that an anomaly flag from earlier work does not carry over.
    // gl_verify is shared by the whole process, so two live reports would overwrite each other's
    // stream.
    explicit Report(uint32_t vm_type = 3)
    {
        instcomm_reset_gl_verify();
        f_ = open_memstream(&buf_, &size_);
        gl_verify.report = f_;
        gl_verify.report_on = 1;
        gl_verify.vm_type = vm_type;
    }
    // The global is reset before the stream is closed, so it does not keep a pointer to a closed
    // stream. The buffer of open_memstream belongs to the caller and may be freed only after
    // fclose, which can still update it.
    ~Report()
    {
        instcomm_reset_gl_verify();
        fclose(f_);
        free(buf_);
    }
    // A copy would close the same stream and free the same buffer a second time.
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;
    // buf_ and size_ are current only after a flush, so reading them without it could miss the
    // latest output. The returned string is a copy and outlives the report.
    std::string text()
    {
        fflush(f_);
        return std::string(buf_, size_);
    }

  private:
    FILE *f_ = nullptr;
    // The stream keeps the addresses of this member and the next and writes to them on each flush,
    // so the object has to stay where it is.
    char *buf_ = nullptr;
    size_t size_ = 0;
};

// The verifications share the global gl_verify, so it is reset before and after each test.
// Otherwise a flag or stream set by one test could decide the outcome of the next.
class VerifyTest : public compattest::CompatTest
{
  protected:
    VerifyTest() { instcomm_reset_gl_verify(); }
    ~VerifyTest() override { instcomm_reset_gl_verify(); }

    // Writes the load path of VM type 3. ASSERT_EQ needs a function returning void and leaves just
    // this helper, so a calling test goes on after a failure here.
    void ldpath(const std::string &text) const
    {
        char *err = nullptr;
        ASSERT_EQ(instcomm_ldpath_write_local_ldpath(text.c_str(), nullptr, 3, &err), 0u) << str(err);
    }
    // Builds an RPM and returns its path; installing or copying it is up to the test. Without a
    // file list the package gets one file, so "quilvane-p1" owns /opt/quilvane-p1/data.txt, which
    // a test can delete to provoke a finding.
    std::string pkg_rpm(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files = {})
    {
        swdfixture::RpmRecipe s;
        s.name = name;
        s.version = "1.0";
        s.group = "YOSS-ZORV";
        s.files = files.empty()
                      ? std::vector<std::pair<std::string, std::string>>{{"/opt/" + name + "/data.txt", name + "\n"}}
                      : files;
        s.tags = {{"VMTYPE", "zorv"}, {"PACKAGETYPE", "PACKAGE"}, {"PACKAGEPRESENCE", "MANDATORY"}};
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }
};

} // namespace

TEST_F(VerifyTest, RpmOutputCheck)
{
    // A line such as "S.5....T." marks a changed file and is not treated as a finding; lines
    // starting with "missing" and a lock error are.
    root.write("/out/missing", "S.5....T.    /opt/a/x\nmissing     /opt/a/data.txt\nmissing /opt/a/y\n");
    root.write("/out/lock", "error: rpmdb: Lock is no longer valid\n");
    root.write("/out/clean", "S.5....T.    /opt/a/x\n");
    EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(root.path("/out/missing").c_str()), 0x40101278ca10080du);
    EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(root.path("/out/lock").c_str()), 0x40101278ca10080au);
    EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(root.path("/out/clean").c_str()), 0u);
    // An output file that does not exist counts as no finding.
    EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(root.path("/out/none").c_str()), 0u);
    EXPECT_TRUE(contains(log(), "RPM detected 'missing     /opt/a/data.txt'\n"));
    {
        // In report mode both missing files are written to the report, and the return value
        // changes from the specific code to a general one.
        Report rep;
        EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(root.path("/out/missing").c_str()), 0x40101278ca100801u);
        EXPECT_EQ(rep.text(), "RPM detected 'missing     /opt/a/data.txt'\nRPM detected 'missing /opt/a/y'\n");
        EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(root.path("/out/clean").c_str()), 0u);
    }
    // A finding on a line longer than any fixed buffer is reported whole.
    const std::string deep = "missing     /opt/" + std::string(600, 'd') + "/f";
    // The 700 dots put an overlong line without a finding ahead of the real one, which is 619
    // characters long. A reader that splits lines would lose its place or cut the path.
    root.write("/out/deep", std::string(700, '.') + "\n" + deep + "\n");
    {
        Report rep;
        EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(root.path("/out/deep").c_str()), 0x40101278ca100801u);
        EXPECT_EQ(rep.text(), "RPM detected '" + deep + "'\n");
    }
    EXPECT_EQ(
        instcomm_check_status_string(("/opt/" + std::string(600, 'd') + "/f").c_str(), root.path("/out/deep").c_str()),
        1);
    // The result is a yes or no, not an error code: 1 when the text occurs in the file, 0 when it
    // does not or when the file cannot be found.
    EXPECT_EQ(instcomm_check_status_string("Lock is", root.path("/out/lock").c_str()), 1);
    EXPECT_EQ(instcomm_check_status_string("absent", root.path("/out/lock").c_str()), 0);
    EXPECT_EQ(instcomm_check_status_string("x", root.path("/out/none").c_str()), 0);

    // The array and its strings are separate allocations, so each string is freed before the
    // array.
    char **farms = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(instcomm_find_symlink_farms(3, &farms, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(farms[0], "/pkg/");
    free(farms[0]);
    free(farms);
    ASSERT_EQ(instcomm_find_symlink_farms(2, &farms, &n), 0u);
    EXPECT_STREQ(farms[0], "/opt/ostrela/tolvaran/");
    free(farms[0]);
    free(farms);
    // farms still holds a freed address here, so the NULL check proves that the call clears it. A
    // VM type without farms is a success with nothing to free.
    ASSERT_EQ(instcomm_find_symlink_farms(6, &farms, &n), 0u);
    EXPECT_EQ(farms, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(instcomm_find_symlink_farms(3, nullptr, &n), 0x40101278ca100803u);
}

TEST_F(VerifyTest, LoadPathAgainstTheProfile)
{
    Profile p(simple("6.1.2", {"quilvane-os-6.1.2-r612"}, {pkg("a", {"quilvane-a-1.0-r612", "vendor-x-2.0-1"})}));
    // The new format compares names in both directions and leaves the other vendor's RPM out. The
    // old one compares counts first, so three profile RPMs against two load-path entries fail
    // without any name being listed.
    struct Case {
        bool new_fmt;
        const char *ldpath;
        const char *report; // between the start line and the end line
        bool anomaly;
    } cases[] = {
        {true, "quilvane-os-6.1.2-r612:quilvane-a-1.0-r612", "No inconsistencies found\n", false},
        {true, "quilvane-os-6.1.2-r612:quilvane-a-1.0-r612:quilvane-b-1.0-r612",
         "following packages from loadpath did not find a match in software profile\nquilvane-b-1.0-r612\n"
         "ERROR: Anomalies found \n",
         true},
        {true, "quilvane-os-6.1.2-r612",
         "following packages from swprofile did not find a match in loadpath \nquilvane-a-1.0-r612\n"
         "ERROR: Anomalies found \n",
         true},
        {false, "quilvane-os-6.1.2-r612:quilvane-a-1.0-r612",
         "rpm count in swprofile and rpm count in ldpath do not match\nERROR: Anomalies found \n", true},
        {false, "quilvane-os-6.1.2-r612:quilvane-a-1.0-r612:vendor-x-2.0-1", "No inconsistencies found\n", false},
    };
    for (const auto &c : cases) {
        // The format is switched before the load path is written, so writing and verifying run
        // under the same setting.
        compattest::ScopedFormat fmt(c.new_fmt);
        ldpath(c.ldpath);
        // A new report for each case clears the anomaly flag left by the one before.
        Report rep;
        // Anomalies do not change the return code; it stays 0 and the flag carries the verdict. A
        // nonzero code means that the check itself could not be done.
        EXPECT_EQ(instcomm_verify_ldpath(p.get(), 3), 0u) << c.ldpath;
        EXPECT_EQ(rep.text(), std::string("LOADPATH VERIFICATION START\n") + c.report + "LOADPATH VERIFICATION END\n")
            << c.ldpath;
        EXPECT_EQ(instcomm_is_anomoly_found(), c.anomaly ? 1u : 0u) << c.ldpath;
    }
    // The other vendor's RPM missing from the load path is no anomaly in the
    // new format.
    ldpath("quilvane-os-6.1.2-r612:quilvane-a-1.0-r612");
    {
        Report rep;
        EXPECT_EQ(instcomm_verify_ldpath(p.get(), 3), 0u);
        EXPECT_TRUE(contains(log(), "Ignore mismatch for vendor-x-2.0-1\n"));
        EXPECT_EQ(instcomm_is_anomoly_found(), 0u);
    }
    // Without a report the finding is only the flag.
    ldpath("quilvane-os-6.1.2-r612");
    // The last report has been destroyed, so gl_verify is back in its reset state and the finding
    // has no text to go to.
    EXPECT_EQ(instcomm_verify_ldpath(p.get(), 3), 0u);
    EXPECT_EQ(instcomm_is_anomoly_found(), 1u);

    // A file without a usable line cannot be split.
    root.write("/install/instdb/local/zorv_ldpath.txt", "# comment\n\n   \n");
    {
        Report rep;
        // The text is checked in two pieces around the return code, whose value is left open. The
        // end line is written even when the verification breaks off.
        EXPECT_NE(instcomm_verify_ldpath(p.get(), 3), 0u);
        EXPECT_TRUE(contains(rep.text(), "LOADPATH VERIFICATION START\nERROR: failed to get packages from loadpath "
                                         "loadpath may be corrupt\nERROR: could not do ldpat verification rc = ("));
        EXPECT_TRUE(contains(rep.text(), ")\nLOADPATH VERIFICATION END\n"));
        EXPECT_EQ(instcomm_is_anomoly_found(), 1u);
    }
    std::filesystem::remove(root.path("/install/instdb/local/zorv_ldpath.txt"));
    {
        Report rep;
        EXPECT_NE(instcomm_verify_ldpath(p.get(), 3), 0u);
        EXPECT_TRUE(
            contains(rep.text(), "ERROR: failed to retrive loadptah for the node loadpath file may be corrupt\n"));
    }
    // Reporting is switched on while no stream is set, which is refused with its own code before
    // anything is written.
    gl_verify.report_on = 1;
    EXPECT_EQ(instcomm_verify_ldpath(p.get(), 3), 0x40101278ca100819u);
    EXPECT_EQ(instcomm_verify_ldpath(nullptr, 3), 0x40101278ca100803u);
}

TEST_F(VerifyTest, SymbolicLinksOfThePackageView)
{
    // This is the one real target; the good links below reach it by a relative path, by its full
    // path on the test machine and by its path inside the node.
    root.write("/pkg/lib/real.so", "x");
    std::filesystem::create_symlink("real.so", root.path("/pkg/lib/good-relative"));
    std::filesystem::create_symlink(root.path("/pkg/lib/real.so"), root.path("/pkg/lib/good-absolute"));
    // As the node sees its files: below its root.
    std::filesystem::create_symlink("/pkg/lib/real.so", root.path("/pkg/lib/good-node-absolute"));
    // gone.so is not created, so this is the one link expected in the report.
    std::filesystem::create_symlink("gone.so", root.path("/pkg/lib/dangling"));
    {
        Report rep;
        // As with the load path, a dangling link leaves the return code at 0 and raises the flag.
        EXPECT_EQ(instcomm_symlink_verify(3), 0u);
        EXPECT_EQ(rep.text(), "SYMLINK VERIFICATION START\n" + root.path("/pkg/lib/dangling") +
                                  " : target for symlink does  not exist\nAbove inconsistencies were found\n"
                                  "SYMLINK VERIFICATION END\n");
        EXPECT_EQ(instcomm_is_anomoly_found(), 1u);
    }
    std::filesystem::remove(root.path("/pkg/lib/dangling"));
    {
        // With the link gone, a fresh report must show a clean result, flag included.
        Report rep;
        EXPECT_EQ(instcomm_symlink_verify(3), 0u);
        EXPECT_EQ(rep.text(), "SYMLINK VERIFICATION START\nNo inconsistencies found \n SYMLINK VERIFICATION END\n");
        EXPECT_EQ(instcomm_is_anomoly_found(), 0u);
    }
    // A dangling link of the service packs, and a VM type without farms.
    swdtest::make_dirs(root.path("/misc/disk1/tftpboot"));
    // The image file it names is not created, so this link dangles as well. It lies outside the
    // package view and is found even for a VM type that has no farms.
    std::filesystem::create_symlink("quilvane-sp1-6.1.2.iso", root.path("/misc/disk1/tftpboot/sp1"));
    {
        Report rep(4);
        // Here the call returns an error because no list of farms could be made, yet the finding
        // and the end line are still in the report.
        EXPECT_EQ(instcomm_symlink_verify(4), 0x40101278ca100801u);
        EXPECT_EQ(rep.text(), "SYMLINK VERIFICATION START\n" + root.path("/misc/disk1/tftpboot/sp1") +
                                  " : target for symlink does  not exist\nSYMLINK VERIFICATION END\n");
        EXPECT_TRUE(contains(log(), "could not get list of symlink farms\n"));
    }
    // The verification must not leave its temporary farm lists behind in the scratch directory.
    for (const auto &e : std::filesystem::directory_iterator(swd::scratch_dir()))
        EXPECT_FALSE(contains(e.path().filename().string(), "symlink_farm")) << e.path();
    gl_verify.report_on = 1;
    EXPECT_EQ(instcomm_symlink_verify(3), 0x40101278ca100819u);
}

TEST_F(VerifyTest, RpmsOfTheProfileAgainstTheDatabase)
{
    // Two real packages go into the node's rpm database. quilvane-host is named in the profile but
    // not installed, so the check would fail if class 5 packages were verified.
    install({pkg_rpm("quilvane-p1"), pkg_rpm("quilvane-p2")});
    Sdr s = simple("6.1.2", {"quilvane-p2-1.0-r1"},
                   {pkg("p1", {"quilvane-p1-1.0-r1"}, 3), pkg("host", {"quilvane-host-1.0-r1"}, 5), pkg("none", {}),
                    pkg("p2", {"quilvane-p2-1.0-r1"}, 3)});
    Profile p(s);
    EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u) << "host packages are not verified";
    // Deleting a file that the package owns makes rpm list it as missing, while the database entry
    // stays intact.
    std::filesystem::remove(root.path("/opt/quilvane-p1/data.txt"));
    EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0x40101278ca10080du);
    {
        Report rep;
        // With a report the loop goes on after the damaged package, so p2 is still verified and
        // the call returns 0. Without one, the line above shows the finding as the return code.
        EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
        std::string t = rep.text();
        EXPECT_TRUE(contains(t, "verifying quilvane-p1-1.0-r1\nRPM detected 'missing "));
        EXPECT_TRUE(contains(t, "/opt/quilvane-p1/data.txt'\nquilvane-p1-1.0-r1 : ANOMALIES found\n"));
        EXPECT_TRUE(contains(t, "verifying quilvane-p2-1.0-r1\nquilvane-p2-1.0-r1 : no anomalies found\n "));
        EXPECT_FALSE(contains(t, "quilvane-host"));
        EXPECT_EQ(instcomm_is_anomoly_found(), 1u);
    }
    {
        // The ISO check looks at the image's own RPM list, here just p2, so the damage to p1 does
        // not show. Its wording also differs slightly from the package check.
        Report rep;
        EXPECT_EQ(instcomm_verify_rpm_iso(p.get()), 0u);
        EXPECT_EQ(rep.text(), "Verifying quilvane-p2-1.0-r1\nquilvane-p2-1.0-r1: no anomalies found\n");
    }
    Profile empty;
    // An empty profile is refused by both functions, whereas the ISO check accepts a NULL pointer
    // and returns 0.
    EXPECT_EQ(instcomm_verify_rpm_rpmdb(empty.get()), 0x40101278ca100803u);
    EXPECT_EQ(instcomm_verify_rpm_iso(empty.get()), 0x40101278ca100803u);
    EXPECT_EQ(instcomm_verify_rpm_iso(nullptr), 0u);
}

TEST_F(VerifyTest, RpmNamesThatReadAsOptionsAreRefused)
{
    // rpm evaluates --eval in every mode, -V included.
    const std::string marker = root.path("/M");
    // rpm expands %(...) by running the text as a shell command, so the marker file would appear
    // if this name were taken as an option.
    const std::string evil = "--eval=%(touch " + marker + ")";
    Profile p(simple("6.1.2", {evil}, {pkg("p1", {evil}, 3)}));
    // Without a report the refusal is the return code. With one, the name is listed as an anomaly
    // and the call returns 0.
    EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), RC_INSTLIB_FAILED);
    {
        Report rep;
        EXPECT_EQ(instcomm_verify_rpm_iso(p.get()), 0u);
        EXPECT_EQ(rep.text(), "Verifying " + evil + "\n" + evil + ": ANOMALIES found\n");
        EXPECT_EQ(instcomm_is_anomoly_found(), 1u);
    }
    // The absence of the marker shows that the embedded command did not run, whatever the codes
    // above say.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(VerifyTest, ServicePackRpmsUnderTheirHighestServicePack)
{
    // Both packages are installed undamaged, so the first report can contain no anomalies.
    install({pkg_rpm("quilvane-p1"), pkg_rpm("quilvane-p2")});
    Sdr s = simple("6.1.2", {}, {pkg("p1", {"quilvane-p1-1.0-r1"}, 3), pkg("p2", {"quilvane-p2-1.0-r1"}, 3)});
    s.swp->sp_names = std::vector<std::string>{"quilvane-sp2-6.1.2", "quilvane-sp1-6.1.2"};
    Profile p(s);
    // Both service packs list p2; p2 is verified only under the higher one.
    auto &swp = p.swp();
    swp.sp_detail_cnt = 2;
    // calloc leaves the fields that are not filled in below at zero.
    swp.sp_details = static_cast<wirec_sp_detail *>(calloc(2, sizeof(wirec_sp_detail)));
    // The details run from sp1 to sp2 while sp_names has sp2 first, so the order in the report
    // does not come from this array.
    const char *names[] = {"quilvane-sp1-6.1.2", "quilvane-sp2-6.1.2"};
    for (int i = 0; i < 2; ++i) {
        swp.sp_details[i].sp_name = strdup(names[i]);
        // The detail carries the full file name, but the report and the package list use
        // quilvane-p2-1.0-r1, so the ending has to be dropped before the names can agree.
        swp.sp_details[i].rpm_names = dup_list({"quilvane-p2-1.0-r1.x86_64.rpm"});
        swp.sp_details[i].rpm_cnt = 1;
        WIREC_SET(&swp.sp_details[i], 1);
        WIREC_SET(&swp.sp_details[i], 2);
    }
    WIREC_SET(&swp, 5);
    {
        Report rep;
        EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
        // p2 does not appear among the packages because a service pack covers it. It is checked
        // under sp2, and sp1 gets its own lines even though nothing is left to verify there.
        EXPECT_EQ(rep.text(), "verifying quilvane-p1-1.0-r1\nquilvane-p1-1.0-r1 : no anomalies found\n "
                              "Verifying quilvane-sp2-6.1.2\nquilvane-sp2-6.1.2 : no anomalies found\n "
                              "Verifying quilvane-sp1-6.1.2\nquilvane-sp1-6.1.2 : no anomalies found\n ");
    }
    // While this file exists, verification reports an anomaly although the installed files are
    // unchanged.
    root.write("/tmp/inst_ut_verify_fail", "");
    {
        Report rep;
        EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
        // The failing RPM is named, indented, below its service pack, and the service pack as a
        // whole is then marked as failed too.
        EXPECT_TRUE(contains(rep.text(), "Verifying quilvane-sp2-6.1.2\n      quilvane-p2-1.0-r1 : ANOMALIES found\n"
                                         "quilvane-sp2-6.1.2 : ANOMALIES found\n"));
    }
    // Without a report the same failure comes back as an error code.
    EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0x40101278ca100801u);
}

TEST_F(VerifyTest, Repository)
{
    const std::string repo = root.path("/repo");
    swdtest::make_dirs(repo);
    std::string good = pkg_rpm("quilvane-good");
    // The copy takes the usual name, version, release and architecture form, which the result
    // lines then repeat.
    std::filesystem::copy_file(good, repo + "/quilvane-good-1.0-r1.x86_64.rpm");
    // A package whose payload was damaged after signing.
    std::string bad = pkg_rpm("quilvane-bad");
    std::string bytes = swdtest::read_file(bad);
    // XOR with a nonzero mask is certain to change the byte. The payload comes last in an RPM, so
    // 20 bytes from the end damages it and leaves the headers and the file size alone.
    bytes[bytes.size() - 20] ^= 0x5a;
    swdtest::write_file(repo + "/quilvane-bad-1.0-r1.x86_64.rpm", bytes);
    swdtest::write_file(repo + "/notes.txt", "text\n");
    // The length is given because the sixth byte is a NUL; without it the string would stop after
    // five of the seven bytes.
    swdtest::write_file(repo + "/blob.bin", std::string("\x01\x02\x03\xff\xfe\x00\x10", 7));
    // Bundles: one whose information file has the right MD5, one a wrong MD5.
    for (const auto &[name, md5ok] : {std::pair<std::string, bool>{"ok-bundle", true}, {"bad-bundle", false}}) {
        std::string src = root.path("/bsrc/" + name);
        std::string r = pkg_rpm("quilvane-" + name);
        // The bare file name has to be the same in the information file and in the archive, since
        // that is how an entry is tied to its RPM.
        std::string base = std::filesystem::path(r).filename();
        swdtest::make_dirs(src);
        std::filesystem::copy_file(r, src + "/" + base);
        swdfixture::BundleInfoRecipe recipe;
        // The wrong entry has 32 characters, the length of an MD5 in hex, so it differs in value
        // and not in form.
        recipe.packages.push_back({base, md5ok ? swdfixture::md5_of(r) : std::string(32, '0'), "all", "PD"});
        swdfixture::write_tree(src, {{"bundle_info.txt", swdfixture::bundle_info_text(recipe)}});
        // The RPM and the information file must both be in the source directory by now, because
        // the archive is packed from there straight into the repository.
        swdfixture::build_tar(src, {"bundle_info.txt", base}, repo + "/" + name + ".tar");
    }
    char *dir = const_cast<char *>(repo.c_str());
    // With 0 as the second argument the function writes its own result file and signals the
    // inconsistencies through the return code.
    EXPECT_EQ(instcomm_do_repo_verify(&dir, 0), 0x40101278ca100816u) << log();
    std::string t = swdtest::read_file(swd::scratch_dir() + "/instagt_verification_result.txt");
    EXPECT_TRUE(contains(t, "REPOSITORY VERIFICATION START\n")) << t;
    EXPECT_TRUE(contains(t, "quilvane-good-1.0-r1.x86_64.rpm passed verification\n")) << t;
    EXPECT_TRUE(contains(t, "quilvane-bad-1.0-r1.x86_64.rpm failed verification:\n")) << t;
    EXPECT_TRUE(contains(t, "for quilvane-ok-bundle-1.0-r1.x86_64.rpm in ok-bundle.tar : current md5 is consistent "
                            "with md5 in bundle_info file\n"))
        << t;
    EXPECT_TRUE(contains(t, "for quilvane-bad-bundle-1.0-r1.x86_64.rpm in bad-bundle.tar : md5 is not consistent "
                            "with md5 in bundle_info\n"))
        << t;
    EXPECT_TRUE(contains(t, "blob.bin: file type can only be one of following 1.tar  2.iso 3.text . \nfile type for "
                            "above file is unknown\n"))
        << t;
    // Plain text is an accepted type and passes without a line of its own, unlike blob.bin.
    EXPECT_FALSE(contains(t, "notes.txt")) << t;
    EXPECT_TRUE(contains(t, "Above inconsistencies found\nREPOSITORY VERIFICATION END\n")) << t;
    // The result belongs in the scratch directory, so nothing may turn up under /tmp.
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/instagt_verification_result.txt")));
    // The reader of the result finds what the verification wrote.
    char *result = nullptr;
    // The returned text lacks the final newline of the file, which is added back for the
    // comparison. The caller owns it and frees it.
    ASSERT_EQ(verify_generate_err_string(&result), 0u);
    EXPECT_EQ(std::string(result) + "\n", t);
    free(result);

    // With the shared report the verdict is the anomaly flag.
    {
        Report rep;
        // With 1 the output goes to the stream in gl_verify, and the same repository now returns
        // 0.
        EXPECT_EQ(instcomm_do_repo_verify(&dir, 1), 0u);
        EXPECT_TRUE(contains(rep.text(), "REPOSITORY VERIFICATION START\n"));
        EXPECT_EQ(instcomm_is_anomoly_found(), 1u);
    }
    std::string none = root.path("/no-repo");
    // data() on a non-const string gives the writable pointer that the interface asks for. A
    // directory that does not exist has its own error code.
    char *nd = none.data();
    EXPECT_EQ(instcomm_do_repo_verify(&nd, 1), 0x40101278ca100814u);
}
