// Signature verification: the library's walk over every RPM of an input
// file, and the platform's verify_signature stand-in on packages the tests
// make, sign and corrupt.
#include "input_fixture.h"
#include "inst_safety.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_sig.h"
#include "rcode.h"
#include "sp_packages.h"
#include "sp_test_util.h"

#include <filesystem>
#include <fstream>
#include <string>

using sptest::PackageFiles;
using sptest::pkg_recipe;
using sptest::Strings;

namespace
{

// Checks that a bad signature stops an install input: instcomm_verify_signature is run on bundles,
// a single RPM and ISO images, and instcomm_verify_rpm_signature on single packages. Some tests
// write their own swtasks.sh, whose answer depends on the file name or on a prepared text, so the
// files need no real signature. The others run on a provisioned tree with a real RPM that is
// copied, signed with a key made on the spot, and damaged. That RPM is built once and shared by
// the suite, while the root directory, HOME and packaging format are set up again for each test.
// SIG_FAILED is the code expected for a refused package or input.
constexpr uint64_t SIG_FAILED = 0x40101278ca100820ULL;

class SigTest : public swdtest::RootedTest
{
  protected:
    // Runs once before the first test, because building a real RPM is slow. No test's root
    // directory exists yet, so PackageFiles builds in a temporary directory of its own and points
    // HOME there for the build.
    static void SetUpTestSuite()
    {
        files_ = new PackageFiles({{"good", pkg_recipe("quilvane-good", "1.0", "rp", "/opt/g")}});
    }
    static void TearDownTestSuite()
    {
        // Deleting the object also removes its directory from disk, so paths taken from it end
        // here. The pointer is cleared because a repeated run of the suite builds a new object.
        delete files_;
        files_ = nullptr;
    }
    void TearDown() override
    {
        // gpg starts an agent that outlives the command and keeps its sockets in the key
        // directory. It has to be stopped while that directory still exists. Tests that made no
        // key have no such directory and skip this.
        if (std::filesystem::exists(root.path("/gnupg")))
            swdfixture::run_argv({"gpgconf", "--homedir", root.path("/gnupg"), "--kill", "gpg-agent"});
        // The call takes no handle, so the list it clears belongs to the whole process and would
        // otherwise carry over from one test to the next.
        instcomm_rpm_cleanup_rpm_mdata_list();
    }

    // A stand-in install script whose verify_signature records each file and
    // answers "Failed" for names holding "-b-".
    void recording_script()
    {
        // The tests that use this script do not call provision_node, so the directories are made
        // here.
        for (const char *d : {"/pkg/bin", "/tmp", "/install/tmp", "/var/log/install"})
            swdtest::make_dirs(root.path(d));
        swdtest::write_file(root.path("/pkg/bin/swtasks.sh"),
                            "verify_signature() {\n"
                            "    echo \"${1##*/}\" >> '" +
                                root.path("/verified") +
                                "'\n"
                                "    case \"${1##*/}\" in *-b-*) echo Failed ;; *) echo Passed ;; esac\n"
                                "}\n");
    }

    // A bundle of the given RPM files (paths) with its information file.
    std::string bundle(const std::string &name, const Strings &rpms)
    {
        // Each bundle has a source directory named after it, so a name can be used only once in a
        // test when it has RPMs: copy_file throws if the target is already there. For the same
        // reason the RPMs of one bundle need different base names.
        const std::string src = root.path("/src/" + name);
        swdfixture::BundleInfoRecipe info;
        info.package_type = "PACKAGE";
        Strings members{"bundle_info.txt"};
        for (const auto &r : rpms) {
            std::string base = std::filesystem::path(r).filename();
            swdtest::make_dirs(src);
            std::filesystem::copy_file(r, src + "/" + base);
            members.push_back(base);
            info.packages.push_back({base, swdfixture::md5_of(r), "all", "PD"});
        }
        // Written after the loop because it lists the MD5 digest of each copied RPM, and before
        // the archive is built because it is one of its members. With no RPMs the archive holds
        // just this file.
        swdfixture::write_tree(src, {{"bundle_info.txt", swdfixture::bundle_info_text(info)}});
        return swdfixture::build_tar(src, members, root.path("/in/" + name));
    }

    // Writes what rpm_lead() returns and nothing more. That is enough where the script answers
    // without opening the package; tests of real digests or signatures need a copy of the built
    // RPM instead.
    std::string lead_file(const std::string &name)
    {
        std::string p = root.path("/leads/" + name);
        swdtest::write_file(p, sptest::rpm_lead());
        return p;
    }

    // A signing key for the router's configuration; returns the public key.
    std::string make_key()
    {
        const std::string home = root.path("/gnupg");
        std::filesystem::create_directories(home);
        // gpg complains about a home directory that other users can reach, so access is cut down
        // to the owner.
        std::filesystem::permissions(home, std::filesystem::perms::owner_all);
        // "%no-protection" gives the key no passphrase; without it the batch run would need one
        // and could stop at a prompt. An expiry of 0 means the key does not expire.
        swdtest::write_file(root.path("/keyparams"), "%no-protection\nKey-Type: RSA\nKey-Length: 2048\n"
                                                     "Name-Real: Test Signer\nName-Email: signer@example.invalid\n"
                                                     "Expire-Date: 0\n%commit\n");
        // EXPECT is used rather than ASSERT because ASSERT returns without a value, which does not
        // compile in a function that returns a string.
        EXPECT_EQ(swdfixture::run_argv({"gpg", "--homedir", home, "--batch", "--gen-key", root.path("/keyparams")}), 0);
        std::string pub;
        EXPECT_EQ(swdfixture::run_argv(
                      {"gpg", "--homedir", home, "--batch", "--armor", "--export", "signer@example.invalid"}, &pub),
                  0);
        swdtest::write_file(root.path("/signer.asc"), pub);
        return root.path("/signer.asc");
    }

    // Needs make_key to have run first, since rpmsign looks for the secret key in the same
    // directory. It works on a copy because rpmsign rewrites the file in place, and the shared
    // package must stay unsigned for the cases that expect that.
    std::string signed_copy(const std::string &name)
    {
        std::string p = root.path("/pkgs/" + name);
        swdtest::make_dirs(root.path("/pkgs"));
        std::filesystem::copy_file((*files_)["good"], p);
        swdtest::ScopedEnv gnupg("GNUPGHOME", root.path("/gnupg"));
        std::string out;
        // The key is selected by the mail address given in make_key's parameters, so the two must
        // stay the same.
        EXPECT_EQ(swdfixture::run_argv({"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define",
                                        "_gpg_name signer@example.invalid", "--addsign", p},
                                       &out),
                  0)
            << out;
        return p;
    }

    // A copy of the file with bytes near its end changed (its payload).
    std::string corrupted(const std::string &from, const std::string &name)
    {
        std::string p = root.path("/pkgs/" + name);
        swdtest::make_dirs(root.path("/pkgs"));
        std::filesystem::copy_file(from, p);
        // Opening for both reading and writing keeps the contents; output mode alone would empty
        // the file.
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites four bytes starting 20 before the end, so in a file of 1000 bytes offsets 980
        // to 983 change and the size stays 1000. The stream closes on return, so the change is on
        // disk before the caller uses the path.
        f.seekp(-20, std::ios::end);
        f.write("XYZW", 4);
        return p;
    }

    // Shared by the tests of the suite, so they copy the package out and change the copy.
    static PackageFiles *files_;
    // Turns the new packaging format on for the length of a test. A nested ScopedFormat can switch
    // it off for a block.
    sptest::ScopedFormat fmt{true};
    // Tools that keep files under HOME write into the test's own tree. The root object belongs to
    // the base class, so it is already constructed when this member is.
    swdtest::ScopedEnv home{"HOME", root.dir()};
    sptest::ToolPath path;
};

PackageFiles *SigTest::files_ = nullptr;

} // namespace

TEST_F(SigTest, FirstFailingRpmEndsTheBundleCheck)
{
    recording_script();
    std::string in =
        bundle("three.tar", {lead_file("quilvane-a-1.0-r1.x86_64.rpm"), lead_file("quilvane-b-1.0-r1.x86_64.rpm"),
                             lead_file("quilvane-c-1.0-r1.x86_64.rpm")});
    char *err = nullptr;
    EXPECT_EQ(instcomm_verify_signature(in.c_str(), 3, &err), SIG_FAILED);
    // The list ends at the second package: the first one passed, the second failed, and the third
    // was never handed to the script.
    EXPECT_EQ(swdtest::read_file(root.path("/verified")),
              "quilvane-a-1.0-r1.x86_64.rpm\nquilvane-b-1.0-r1.x86_64.rpm\n");
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(sptest::contains(err, "E:Signature verification failed for ")) << err;
    free(err);

    // The old packaging format verifies nothing (the script is not run).
    std::filesystem::remove(root.path("/verified"));
    {
        // The record was deleted just before, so its absence afterwards shows that the script did
        // not run. The same input was refused above, which leaves the format as the only
        // difference.
        sptest::ScopedFormat old(false);
        EXPECT_EQ(instcomm_verify_signature(in.c_str(), 3, nullptr), 0u);
        EXPECT_FALSE(std::filesystem::exists(root.path("/verified")));
    }

    // A bundle of non-RPM members passes; an input of unknown type fails.
    std::string text = bundle("text.tar", {});
    EXPECT_EQ(instcomm_verify_signature(text.c_str(), 3, nullptr), 0u);
    // The same file passed one line earlier with 3, so the refusal comes from the last number
    // alone.
    EXPECT_EQ(instcomm_verify_signature(text.c_str(), 0, nullptr), SIG_FAILED);
    EXPECT_FALSE(std::filesystem::exists(root.path("/verified")));
}

// verify_signature answers "Failed" for a failed check and any other text for
// a pass: a long passing answer passes, read whole, not a refusal.
TEST_F(SigTest, ScriptAnswerOfAnyLength)
{
    for (const char *d : {"/pkg/bin", "/tmp", "/install/tmp", "/var/log/install"})
        swdtest::make_dirs(root.path(d));
    // The script prints a file's contents, so a case changes the answer by rewriting that file and
    // the script stays as it is.
    swdtest::write_file(root.path("/pkg/bin/swtasks.sh"),
                        "verify_signature() { cat '" + root.path("/answer") + "'; }\n");
    const std::string rpm = lead_file("quilvane-a-1.0-r1.x86_64.rpm");
    struct Case {
        std::string answer;
        uint64_t rc;
    } cases[] = {
        {"Passed\n", 0},
        {"Signature OK, key " + std::string(200, 'f') + "\n", 0},
        {"Failed\n", SIG_FAILED},
        {"", SIG_FAILED},
    };
    // The long answer is 18 + 200 characters and a newline, 219 in all. It would show up a reader
    // that takes a longer answer than its buffer for a failure.
    for (const Case &c : cases) {
        swdtest::write_file(root.path("/answer"), c.answer);
        EXPECT_EQ(instcomm_verify_rpm_signature(rpm.c_str()), c.rc) << c.answer;
    }
}

TEST_F(SigTest, SignatureLogsAndTheResultFile)
{
    recording_script();
    // Two of these logs must be gone after a check and the third must stay, which shows that files
    // are removed by name and the directory is not simply emptied.
    for (const char *log : {"/tmp/Debug1.log", "/tmp/Signature_verify.log", "/tmp/other.log"})
        swdtest::write_file(root.path(log), "x\n");
    std::string rpm = lead_file("quilvane-a-1.0-r1.x86_64.rpm");
    ASSERT_EQ(instcomm_verify_signature(rpm.c_str(), 8, nullptr), 0u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/Debug1.log")));
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/Signature_verify.log")));
    EXPECT_TRUE(std::filesystem::exists(root.path("/tmp/other.log")));

    // The result file is read at its name in the scratch directory, never
    // through a link, and never at the fixed place in "/tmp/".
    std::string result(99, 'r');
    const std::string result_file = swd::scratch_dir() + "/" + INSTCOMM_VERIFICATION_RESULT_NAME;
    swdtest::write_file(result_file, result + "\n");
    char *text = nullptr;
    ASSERT_EQ(verify_generate_err_string(&text), 0u);
    // The 99 characters come back complete and without the newline that was written after them.
    EXPECT_EQ(std::string(text), result);
    free(text);
    EXPECT_EQ(verify_generate_err_string(nullptr), RC_INSTLIB_NULL_ARG);
    // The regular file has to go first, as a symbolic link cannot be created under a name that is
    // in use.
    std::filesystem::remove(result_file);
    // If the function fell back to the fixed place it would return "stale", and if it followed the
    // link it would return "not a result". Either would break the two checks at the end.
    swdtest::write_file(root.path(INSTCOMM_VERIFICATION_RESULT_FILE), "stale\n");
    swdtest::write_file(root.path("/elsewhere"), "not a result\n");
    std::filesystem::create_symlink(root.path("/elsewhere"), result_file);
    // The old value points to freed memory. Starting from null lets the last check show that a
    // failed call hands out no text.
    text = nullptr;
    EXPECT_EQ(verify_generate_err_string(&text), RC_INSTLIB_FAILED);
    EXPECT_EQ(text, nullptr);
}

TEST_F(SigTest, StandInChecksDigestsAndTheConfiguredKey)
{
    swdtest::provision_node(root);
    const std::string good = root.path("/pkgs/quilvane-good.rpm");
    swdtest::make_dirs(root.path("/pkgs"));
    std::filesystem::copy_file((*files_)["good"], good);
    const std::string broken = corrupted(good, "quilvane-broken.rpm");
    {
        // Without a key the digests decide.
        swdtest::ScopedRouter conf(root, sptest::router({"x86_64"}, {"x86_64"}));
        EXPECT_EQ(instcomm_verify_rpm_signature(good.c_str()), 0u);
        EXPECT_EQ(instcomm_verify_rpm_signature(broken.c_str()), SIG_FAILED);
    }
    // The order matters: the key must exist before a package can be signed, and the damaged copy
    // is made from the signed one so that it carries a signature by the configured key over a
    // payload that has changed.
    const std::string key = make_key();
    const std::string signed_pkg = signed_copy("quilvane-signed.rpm");
    const std::string signed_broken = corrupted(signed_pkg, "quilvane-signed-broken.rpm");
    swd::RouterConf with_key = sptest::router({"x86_64"}, {"x86_64"});
    with_key.signing_key = key;
    swdtest::ScopedRouter conf(root, with_key);
    // The unsigned package passed above while no key was configured. With a key its correct
    // digests no longer suffice, so the same file is now refused.
    struct Case {
        std::string file;
        uint64_t rc;
    } cases[] = {{signed_pkg, 0}, {good, SIG_FAILED}, {signed_broken, SIG_FAILED}};
    for (const auto &c : cases)
        EXPECT_EQ(instcomm_verify_rpm_signature(c.file.c_str()), c.rc) << c.file;

    // An ISO image: its RPM directories and the RPMs of its boot image.
    const std::string src = root.path("/isosrc");
    swdfixture::write_tree(src, {{"iso_info.txt", "Name: quilvane-mini-x Version: 7.1 Type: 1\n"}});
    std::filesystem::create_directories(src + "/rpm/zorv");
    std::filesystem::copy_file(signed_pkg, src + "/rpm/zorv/quilvane-signed.rpm");
    const std::string iso_ok = swdfixture::build_iso(src, root.path("/in/ok.iso"));
    EXPECT_EQ(instcomm_verify_signature(iso_ok.c_str(), 1, nullptr), 0u);

    const std::string boot = root.path("/bootsrc");
    std::filesystem::create_directories(boot + "/zorv_rpms");
    std::filesystem::copy_file(good, boot + "/zorv_rpms/quilvane-good.rpm");
    std::filesystem::create_directories(src + "/boot");
    // "find" prints the directory before the file in it, so the archive holds the directory entry
    // first and the RPM has a place to be unpacked to.
    ASSERT_EQ(swdfixture::run_argv({"bash", "-c",
                                    "cd '" + boot + "' && find zorv_rpms | cpio -o -H newc --quiet | gzip > '" + src +
                                        "/boot/initrd.img'"}),
              0);
    // The source tree still holds the signed RPM that passed in the first image, so the new boot
    // image is the only thing that can cause the refusal.
    const std::string iso_unsigned_boot = swdfixture::build_iso(src, root.path("/in/boot.iso"));
    char *err = nullptr;
    EXPECT_EQ(instcomm_verify_signature(iso_unsigned_boot.c_str(), 1, &err), SIG_FAILED);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(sptest::contains(err, "quilvane-good.rpm")) << err;
    free(err);
}

TEST_F(SigTest, BootImageWithALinkOutIsRefusedUnwritten)
{
    swdtest::provision_node(root);
    // The boot image is unpacked into <root>/install/tmp/bundle.*/boot: its
    // link member leads to <root>/install/tmp/victim, and the next member is
    // written through it.
    const std::string victim = root.path("/install/tmp/victim");
    const std::string src = root.path("/isosrc"), boot = root.path("/bootsrc/a/b");
    swdtest::make_dirs(src + "/boot");
    swdtest::make_dirs(boot);
    // While the archive is made, "../../victim" leads from bootsrc/a/b to bootsrc/victim, so the
    // shell can write evil.rpm through the link. Unpacked two levels below install/tmp, the same
    // text leads to install/tmp/victim. printf names the link before the file, which fixes the
    // order of the members.
    ASSERT_EQ(swdfixture::run_argv({"bash", "-c",
                                    "cd '" + boot +
                                        "' && ln -s ../../victim giso_x.rpm && mkdir ../../victim && "
                                        "echo x > giso_x.rpm/evil.rpm && printf 'giso_x.rpm\\ngiso_x.rpm/"
                                        "evil.rpm\\n' | cpio -o -H newc --quiet | gzip > '" +
                                        src + "/boot/initrd.img'"}),
              0);
    // The target must exist: otherwise writing through the link would fail for lack of a directory
    // and prove nothing, and is_empty would throw.
    swdtest::make_dirs(victim);
    swdfixture::write_tree(src, {{"iso_info.txt", "Name: quilvane-mini-x Version: 7.1 Type: 1\n"}});
    const std::string iso = swdfixture::build_iso(src, root.path("/in/link.iso"));
    char *err = nullptr;
    EXPECT_EQ(instcomm_verify_signature(iso.c_str(), 1, &err), SIG_FAILED) << (err ? err : "");
    free(err);
    // The error code alone is not enough, since the image could also be refused after the file had
    // been written.
    EXPECT_TRUE(std::filesystem::is_empty(victim));
}

TEST_F(SigTest, HostIsoBundle)
{
    recording_script();
    const std::string iso_src = root.path("/hostsrc");
    swdtest::make_dirs(iso_src + "/rpm");
    swdtest::write_file(iso_src + "/rpm/host-os-1.0-r1.host.x86_64.rpm", sptest::rpm_lead());
    swdfixture::build_iso(iso_src, root.path("/leads/host.iso"));
    std::string in = bundle("host.tar", {root.path("/leads/host.iso")});
    // Makes one mkdir report a failure. The checks below expect its text in err although the call
    // returns 0, and expect this marker to be gone afterwards.
    swdtest::write_file(root.path("/tmp/err_msg_UT_stub_mkdir_failure"), "");
    char *err = nullptr;
    EXPECT_EQ(instcomm_verify_signature(in.c_str(), 6, &err), 0u);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(sptest::contains(err, "E:Failed to run the command 'mkdir ")) << err;
    EXPECT_TRUE(sptest::contains(err, "R:Check the error string, take necessary actions if applicable and retry the "
                                      "operation;"))
        << err;
    // Here the text comes with a return of 0, so a caller has to free it on success too.
    free(err);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/err_msg_UT_stub_mkdir_failure")));
    // The RPM sits in an ISO image inside the tar file, and it is still found and checked, exactly
    // once.
    EXPECT_EQ(swdtest::read_file(root.path("/verified")), "host-os-1.0-r1.host.x86_64.rpm\n");
}
