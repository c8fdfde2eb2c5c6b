// Exclude paths for the card types, the active package list and the
// preparation of a Zorv VM partition, on real package files.
#include "inst_safety.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_mdata.h"
#include "instcomm_rpm_vmprep.h"
#include "rcode.h"
#include "sp_packages.h"
#include "sp_test_util.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

using sptest::List;
using sptest::PackageFiles;
using sptest::pkg_recipe;
using sptest::Strings;

namespace
{

// A supported-card list past its 63-character field: "cardtype-05" would
// be cut at the field's end.
const char *const kLongCards = "rp,lc,cardtype-01,cardtype-02,cardtype-03,cardtype-04,cardtype-05,cardtype-06";

// Ten small package files are built once for the suite, and each test gets a freshly provisioned
// node root with the new packaging format switched on. The tests hand lists of package paths to
// the library and compare what comes back: exclude options, return codes, error texts, the install
// log and the arguments that fake tools recorded. Error texts belong to the caller, so the tests
// free them. The metadata cleanup runs after each test, and the package files stay in place until
// the suite ends.
class VmPrepTest : public swdtest::RootedTest
{
  protected:
    static void SetUpTestSuite()
    {
        // The card-type table of the library (its statistics may be
        // registered already; that result does not matter here).
        (void)instcomm_rpm_lib_init(0, nullptr);
        // Each entry differs in one respect the tests need, mostly the card list or the install
        // prefix. "tp" is the only package whose name lacks the platform prefix, which makes it
        // the thirdparty one.
        files_ = new PackageFiles({
            {"rplc", pkg_recipe("quilvane-rplc", "1.0", "rp,lc", "/opt/x")},
            {"allrplc", pkg_recipe("quilvane-allrplc", "1.0", "all,rp,lc", "/opt/x")},
            {"lconly", pkg_recipe("quilvane-lconly", "1.0", "lc", "/opt/x")},
            {"caseonly", pkg_recipe("quilvane-caseonly", "1.0", "RP,r", "/opt/x")},
            {"slash", pkg_recipe("quilvane-slash", "1.0", "rp,lc", "/")},
            {"admin", pkg_recipe("quilvane-sysadmin-p", "1.0", "rp,lc", "/opt/y", "Tolvaran")},
            {"nocards", pkg_recipe("quilvane-nocards", "1.0", "", "/opt/x")},
            {"hostile", pkg_recipe("quilvane-hostile", "1.0", "rp,lc,$(touch PWNED)", "/opt/x")},
            {"longcards", pkg_recipe("quilvane-longcards", "1.0", kLongCards, "/opt/x")},
            {"tp", pkg_recipe("tool", "1.0", "rp,lc", "/opt/t")},
        });
    }
    static void TearDownTestSuite()
    {
        // The suite owns the files through this static pointer, so they must outlive every test
        // and are deleted only here.
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override { swdtest::provision_node(root); }
    void TearDown() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    // Recording stand-ins of chroot, mount and umount: each writes its
    // arguments as one line into <root>/<tool>_args.
    std::string fake_tools()
    {
        // The scripts take effect only once the caller puts the returned directory on the tool
        // path.
        std::string dir = root.path("/fakebin");
        for (const char *tool : {"chroot", "mount", "umount"})
            sptest::write_script(dir + "/" + tool,
                                 "echo \"$*\" >> '" + root.path(std::string("/") + tool + "_args") + "'\n");
        // The scripts append, so a second call adds a line instead of replacing the first. "$*"
        // joins the arguments with single blanks, so the recorded line shows the words after the
        // shell has split them.
        return dir;
    }

    static PackageFiles *files_;
    // The new format is the default of the fixture; the old-format tests declare their own
    // ScopedFormat on top of it.
    sptest::ScopedFormat fmt{true};
    swdtest::ScopedEnv home{"HOME", root.dir()};
    sptest::ToolPath path;
};

PackageFiles *VmPrepTest::files_ = nullptr;

} // namespace

TEST_F(VmPrepTest, ExcludePathsPerPackage)
{
    const PackageFiles &f = *files_;
    // Seven packages go in and six entries come out: "tool" is passed over, while a package with
    // nothing to exclude keeps an empty entry. The results follow the input order.
    List pkgs({f["rplc"], f["allrplc"], f["tp"], f["lconly"], f["caseonly"], f["slash"], f["admin"]});
    List out;
    char *err = nullptr;
    ASSERT_EQ(instcomm_rpm_create_exclude_path(pkgs.count, pkgs.items, 0, &out.count, &out.items, &err), 0u);
    EXPECT_EQ(err, nullptr);
    // With local card 0, "rp" stays and "lc" is excluded; the word "all" yields no path of its
    // own. "RP,r" and the prefix "/" give empty entries. For the sysadmin package the name,
    // version and release come between prefix and card: /opt/y, then quilvane-sysadmin-p-1.0-r1,
    // then lc. Each option ends in a blank so that options can be strung together.
    EXPECT_EQ(out.strings(),
              (Strings{"--excludepath=/opt/x/lc ", "--excludepath=/opt/x/lc ",
                       // A single card other than the local one is still excluded.
                       "--excludepath=/opt/x/lc ", "", "", "--excludepath=/opt/y/quilvane-sysadmin-p-1.0-r1/lc "}));

    // Local card "lc": the other card is rp.
    List lc;
    List one({f["rplc"]});
    ASSERT_EQ(instcomm_rpm_create_exclude_path(1, one.items, 2, &lc.count, &lc.items, &err), 0u);
    EXPECT_EQ(lc.strings(), (Strings{"--excludepath=/opt/x/rp "}));

    // A card name from the package reaches the shell as part of one word.
    List hostile({f["hostile"]}), h;
    ASSERT_EQ(instcomm_rpm_create_exclude_path(1, hostile.items, 0, &h.count, &h.items, &err), 0u);
    // Only the path with shell characters is quoted; the plain /opt/x/lc stays bare.
    EXPECT_EQ(h.strings(), (Strings{"--excludepath=/opt/x/lc --excludepath='/opt/x/$(touch PWNED)' "}));

    // A card list longer than its field keeps whole names only: the name
    // the field would cut is dropped with those after it, and logged.
    List longcards({f["longcards"]}), lg;
    // The names up to cardtype-04 take 53 characters, and ",cardtype-05" would make 65, over the
    // 63 that fit. So four card types remain beside lc, and rp is left out as the local card.
    ASSERT_EQ(instcomm_rpm_create_exclude_path(1, longcards.items, 0, &lg.count, &lg.items, &err), 0u);
    EXPECT_EQ(lg.strings(), (Strings{"--excludepath=/opt/x/lc --excludepath=/opt/x/cardtype-01 "
                                     "--excludepath=/opt/x/cardtype-02 --excludepath=/opt/x/cardtype-03 "
                                     "--excludepath=/opt/x/cardtype-04 "}));
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "cards dropped: cardtype-05,cardtype-06\n"));

    // Only thirdparty packages: no entry at all.
    List tp({f["tp"]}), none;
    // An empty result counts as success here, although the partition preparation turns the same
    // case into a failure.
    EXPECT_EQ(instcomm_rpm_create_exclude_path(1, tp.items, 0, &none.count, &none.items, &err), 0u);
    EXPECT_EQ(none.count, 0u);

    // No supported-card list: 12, with the operator's text.
    List nocards({f["rplc"], f["nocards"]}), failed;
    // The first package is good, yet the failure of the second leaves no partial list behind.
    EXPECT_EQ(instcomm_rpm_create_exclude_path(2, nocards.items, 0, &failed.count, &failed.items, &err), 12u);
    EXPECT_EQ(failed.items, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(sptest::contains(err, "E:Failed to get list of supported cards for RPM " + f["nocards"])) << err;
    // The text is the caller's to free, and the pointer is cleared so that the next call starts
    // without a stale one.
    free(err);
    err = nullptr;
    List missing({root.path("/quilvane-nowhere.rpm")});
    EXPECT_EQ(instcomm_rpm_create_exclude_path(1, missing.items, 0, &failed.count, &failed.items, &err), 22u);
    free(err);
}

TEST_F(VmPrepTest, PartitionPreparationNewFormat)
{
    // With the recording tools first in use, nothing is really mounted or installed, and the test
    // needs no root rights.
    sptest::ToolPath tools({fake_tools()});
    // The package file "a.rpm" is the maker's by its directory's name.
    const std::string pkg = root.path("/quilvane/r/a.rpm");
    // copy_file does not create parent directories, so this has to come first.
    std::filesystem::create_directories(root.path("/quilvane/r"));
    std::filesystem::copy_file((*files_)["rplc"], pkg);
    // The staging directory is named relative to the working directory, so a leftover would show
    // up under /work.
    sptest::in_dir(root.path("/work"), [&] {
        List pkgs({pkg});
        char *err = nullptr;
        // The partition is given as the node sees it; the library puts the node root in front,
        // which is why the checks below use root.path("/mnt/p").
        ASSERT_EQ(instcomm_rpm_install_zorv_vm_prep("/mnt/p", 1, pkgs.items, 0, &err), 0u);
        EXPECT_EQ(err, nullptr);
        EXPECT_FALSE(std::filesystem::exists(root.path("/work/temp_loc_for_rpm")));
    });
    const std::string part = root.path("/mnt/p");
    // The log holds the command as text, with two blanks after the exclude option because the
    // entry carries its own trailing one. The recorded arguments below have just one, since the
    // shell has split the words by then.
    EXPECT_TRUE(
        sptest::contains(sptest::read_log(root), "D=/ chroot " + part +
                                                     " rpm -iv --ignoresize --nodeps --replacefiles --replacepkgs "
                                                     "--excludepath=/opt/x/lc  -- temp_loc_for_rpm//a.rpm "));
    EXPECT_EQ(swdtest::read_file(root.path("/chroot_args")),
              part + " rpm -iv --ignoresize --nodeps --replacefiles --replacepkgs --excludepath=/opt/x/lc -- "
                     "temp_loc_for_rpm//a.rpm\n");
    // The package files waited in a private directory of the scratch area,
    // bound at the partition's staging directory; it is gone afterwards.
    const std::string mounted = swdtest::read_file(root.path("/mount_args"));
    const std::string head = "-o bind -- " + swd::scratch_dir() + "/vmprep.";
    const std::string tail = " " + part + "/temp_loc_for_rpm/\n";
    // rfind with position 0 is a prefix test.
    ASSERT_EQ(mounted.rfind(head, 0), 0u) << mounted;
    // There must be something between head and tail, the unique part of the directory name. This
    // also keeps the unsigned subtractions below from wrapping around.
    ASSERT_GT(mounted.size(), head.size() + tail.size());
    EXPECT_EQ(mounted.substr(mounted.size() - tail.size()), tail) << mounted;
    const size_t from = std::string("-o bind -- ").size();
    // Cutting off "-o bind -- " in front and the mount point behind leaves the source directory of
    // the bind mount.
    EXPECT_FALSE(std::filesystem::exists(mounted.substr(from, mounted.size() - tail.size() - from)));
    EXPECT_EQ(swdtest::read_file(root.path("/umount_args")), "-d -- " + part + "/temp_loc_for_rpm/\n");
}

// Both cases return the same code, so the log text is what tells them apart. In the second, one
// package is staged before the next fails, and that copy must go too.
TEST_F(VmPrepTest, PartitionPreparationFailuresCleanUp)
{
    sptest::ToolPath tools({fake_tools()});
    struct Case {
        const char *what;
        Strings pkgs;
        uint32_t rc;
        const char *log;
    } cases[] = {
        {"only thirdparty packages", {(*files_)["tp"]}, 0xca100801u, "Couldn't get the exclude path \n"},
        {"a package that cannot be copied",
         {(*files_)["rplc"], root.path("/r/missing.rpm")},
         0xca100801u,
         "Failed to copy "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fake umount appends, so without this the second case would find two lines where one
        // is expected.
        std::filesystem::remove(root.path("/umount_args"));
        sptest::in_dir(root.path("/work"), [&] {
            List pkgs(c.pkgs);
            char *err = nullptr;
            EXPECT_EQ(instcomm_rpm_install_zorv_vm_prep("/mnt/p", pkgs.count, pkgs.items, 0, &err), c.rc);
            free(err);
            EXPECT_FALSE(std::filesystem::exists(root.path("/work/temp_loc_for_rpm")));
        });
        EXPECT_TRUE(sptest::contains(sptest::read_log(root), c.log));
        // Preparation failed before the install step, so chroot must not have run in either case.
        EXPECT_FALSE(std::filesystem::exists(root.path("/chroot_args")));
        // The unmount happens exactly once, on the failure path as well.
        EXPECT_EQ(swdtest::read_file(root.path("/umount_args")),
                  "-d -- " + root.path("/mnt/p") + "/temp_loc_for_rpm/\n");
    }
    List none;
    // A null partition is refused, even when the caller passes no place for an error text.
    EXPECT_EQ(instcomm_rpm_install_zorv_vm_prep(nullptr, 1, none.items, 0, nullptr), 22u);
}

TEST_F(VmPrepTest, PartitionPreparationOldFormatUsesRoot)
{
    sptest::ScopedFormat old(false);
    std::string dir = root.path("/rpmbin");
    // In the old format rpm is called directly with --root instead of through chroot, so rpm is
    // the tool to record.
    sptest::write_script(dir + "/rpm", "echo \"$*\" >> '" + root.path("/rpm_args") + "'\n");
    sptest::ToolPath tools({dir});
    // A thirdparty package alone fails in the new format for want of an exclude path. Here it
    // succeeds, and the expected command has no such option and names the package at its original
    // place.
    List pkgs({(*files_)["tp"]});
    char *err = nullptr;
    EXPECT_EQ(instcomm_rpm_install_zorv_vm_prep("/mnt/p", 1, pkgs.items, 0, &err), 0u);
    free(err);
    EXPECT_TRUE(sptest::contains(swdtest::read_file(root.path("/rpm_args")),
                                 "-iv --ignoresize --nodeps --replacefiles --replacepkgs --root=" +
                                     root.path("/mnt/p") + " -- " + (*files_)["tp"]));
}

TEST_F(VmPrepTest, ActivePackageListNewFormat)
{
    // The administration plane's packages when the database holds any (VM
    // type in any case), else the router plane's; none of either fails.
    auto install = [](const std::vector<std::string> &files) {
        // The arguments go to the program as a vector, without a shell. --nodeps lets these bare
        // packages install on their own.
        std::vector<std::string> argv{sptest::platform_bin() + "/rpm", "-i", "--nodeps"};
        argv.insert(argv.end(), files.begin(), files.end());
        std::string out;
        ASSERT_EQ(swdfixture::run_argv(argv, &out), 0) << out;
    };
    // The names are sorted because the order in which the database returns them is not part of the
    // check.
    auto listed = [](uint32_t want_rc) {
        List list;
        EXPECT_EQ(instcomm_rpm_get_active_pkg_list(&list.items, &list.count), want_rc);
        Strings got = list.strings();
        std::sort(got.begin(), got.end());
        return got;
    };
    // The steps build on one database and cannot be reordered: first empty, then router packages,
    // then an administration package as well.
    EXPECT_EQ(listed(0xca100801u), Strings{});
    install({(*files_)["rplc"], (*files_)["tp"]});
    EXPECT_EQ(listed(0), (Strings{"quilvane-rplc-1.0-r1", "tool-1.0-r1"}));
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "Failed to get group sysadmin.trying now to get Yoss-Zorv\n"));
    install({(*files_)["admin"]});
    // The two earlier packages are still installed, but one administration package is enough to
    // hide them from the list.
    EXPECT_EQ(listed(0), (Strings{"quilvane-sysadmin-p-1.0-r1"}));
}

TEST_F(VmPrepTest, ActivePackageListOldFormat)
{
    sptest::ScopedFormat old(false);
    std::vector<std::string> argv{sptest::platform_bin() + "/rpm", "-i", "--nodeps", (*files_)["rplc"],
                                  (*files_)["tp"]};
    std::string out;
    ASSERT_EQ(swdfixture::run_argv(argv, &out), 0) << out;
    List list;
    ASSERT_EQ(instcomm_rpm_get_active_pkg_list(&list.items, &list.count), 0u);
    Strings got = list.strings();
    std::sort(got.begin(), got.end());
    // The old format reports name and version only: "tool-1.0" here against "tool-1.0-r1" in the
    // new one.
    EXPECT_EQ(got, (Strings{"quilvane-rplc-1.0", "tool-1.0"}));
}
