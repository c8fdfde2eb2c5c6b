// ISO images built by the tests: their information through a mount and with
// isoinfo, validation, golden-ISO labels, the RPMs inside, the image-metadata
// query, the common library's mounts and install areas.
#include "inputfiles_test_util.h"
#include "inst_string_list.h"
#include "instcomm_iso_mount.h"
#include "instcomm_rpm_installed.h"
#include "instcomm_rpm_iso_info.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <filesystem>

using inputtest::contains;
using inputtest::str;

namespace
{

// These tests build real ISO images from file trees and read them back through the library, by
// mounting them and with isoinfo. iso() writes the information text, the initrd and any further
// files into a tree and turns it into an image; a test then checks the record, the error text and
// that no mount or temporary entry is left. The fixture owns info and err across calls, so a test
// that expects a new error after an earlier one frees and clears err first. Where a call leaves an
// image mounted, the test has to unmount it itself. These bytes are shared by iso() and
// initrd_md5(), which is what makes the checksum match.
constexpr const char *INITRD = "initrd image bytes\n";

class IsoReadTest : public inputtest::InputTest
{
  protected:
    explicit IsoReadTest(bool admin = false) : InputTest(admin) {}
    // The mount requirement is checked before each test of this fixture and of AdminIsoReadTest,
    // which inherits it.
    void SetUp() override { SWD_NEEDS(swdtest::image_mount_missing()); }
    ~IsoReadTest() override
    {
        free_iso_info(&info);
        free(err);
    }

    // An image with "iso_info.txt" (type, packages, the initrd's checksum)
    // and the given further files.
    std::string iso(const std::string &name, int type, const std::string &initrd_md5,
                    const std::vector<std::pair<std::string, std::string>> &files = {})
    {
        // The tree is kept per image name. Building the same name twice in one test therefore adds
        // to the earlier tree unless that is removed first.
        const std::string src = root.path("/isosrc/" + name);
        std::string text = "PKG_FORMAT_VER: 2.0\nName: quilvane-mini-x Version: 6.1.2 Type: " + std::to_string(type) +
                           "\nPackage: quilvane-a-1.0-r1\nPackage: quilvane-b-1.0-r1\n";
        // An empty checksum leaves the line out altogether; such an image is still accepted by the
        // readers, so only tests of the validation need a real one.
        if (!initrd_md5.empty())
            text += "Initrd md5sum: " + initrd_md5 + "\n";
        // This package comes after the checksum line on purpose: expect_record() wants three
        // packages, so a parser that stopped at the checksum would fail there.
        text += "Package: quilvane-c-1.0-r1\n";
        std::vector<std::pair<std::string, std::string>> all = {{"iso_info.txt", text}, {"boot/initrd.img", INITRD}};
        all.insert(all.end(), files.begin(), files.end());
        swdfixture::write_tree(src, all);
        return swdfixture::build_iso(src, root.path("/images/" + name));
    }
    // Computes the checksum from a file with the same bytes that iso() stores as boot/initrd.img,
    // so validation of the image succeeds.
    std::string initrd_md5()
    {
        root.write("/initrd.tmp", INITRD);
        return swdfixture::md5_of(root.path("/initrd.tmp"));
    }
    // Fits images built with type 1. A failed ASSERT here returns only from this helper; the
    // calling test goes on, so it must not rely on info being set afterwards.
    void expect_record()
    {
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(str(info->pkg_fmt_ver), "2.0");
        EXPECT_EQ(str(info->name), "quilvane-mini-x");
        EXPECT_EQ(str(info->version), "6.1.2");
        EXPECT_EQ(info->type, 1u);
        ASSERT_EQ(info->package_count, 3u);
        EXPECT_STREQ(info->packages[0], "quilvane-a-1.0-r1");
        EXPECT_STREQ(info->packages[1], "quilvane-b-1.0-r1");
        EXPECT_STREQ(info->packages[2], "quilvane-c-1.0-r1");
    }
    // Nothing mounted under the node root and no mount point left in /tmp.
    void expect_nothing_left()
    {
        // Comparing with an empty string makes a failure print the whole mount line. The loop then
        // reports any entry in the root's /tmp, not only mount points, so a test must not keep
        // files of its own there when it calls this.
        EXPECT_EQ(inputtest::mounts_below(root.dir()), "");
        for (const auto &e : std::filesystem::directory_iterator(root.path("/tmp")))
            ADD_FAILURE() << "left behind: " << e.path();
    }
    // umount fails on a directory with nothing mounted, so this also proves that the image was
    // still mounted.
    void unmount(const std::string &dir) { EXPECT_EQ(swdfixture::run_argv({"umount", dir}), 0) << dir; }

    iso_info_t *info = nullptr;
    char *err = nullptr;
};

// Derives from InputTest directly, because its test mounts no image and so can run where image
// mounts are not possible.
class InstallAreaTest : public inputtest::InputTest
{
};

class AdminIsoReadTest : public IsoReadTest
{
  protected:
    // Passes true down to the base fixture to get the administration plane's view, which the
    // golden-image and metadata tests run with.
    AdminIsoReadTest() : IsoReadTest(true) {}
};

} // namespace

TEST_F(IsoReadTest, InformationThroughAMountAndWithIsoinfo)
{
    const std::string image = iso("quilvane-mini-x-6.1.2.iso", 1, initrd_md5());
    // With no mount directory given, the library picks its own below /tmp and must unmount and
    // remove it before it returns, which expect_nothing_left() checks.
    ASSERT_EQ(instcomm_get_iso_info_from_iso(image.c_str(), nullptr, &info, nullptr, &err), 0u) << str(err);
    EXPECT_EQ(err, nullptr);
    expect_record();
    expect_nothing_left();
    // Reading through the mount must not leave a copy at the default place. Only the explicit
    // instcomm_get_iso_info_file() call further down writes one there.
    EXPECT_FALSE(std::filesystem::exists(root.path("/install/tmp//iso_info.txt")));

    // The first record is released before the second reader runs, so the next expect_record()
    // judges what isoinfo delivered.
    free_iso_info(&info);
    ASSERT_EQ(instcomm_get_iso_info_by_isoinfo(image.c_str(), nullptr, &info, &err), 0u) << str(err);
    expect_record();

    // The default place of the information file, for callers that read it.
    ASSERT_EQ(instcomm_get_iso_info_file(image.c_str(), nullptr), 0u);
    EXPECT_TRUE(contains(root.read("/install/tmp//iso_info.txt"), "Name: quilvane-mini-x Version: 6.1.2"));
    expect_nothing_left();

    // isoinfo answers a missing file with nothing: that is a failure.
    swdfixture::write_tree(root.path("/isosrc/empty"), {{"readme.txt", "x"}});
    const std::string bare = swdfixture::build_iso(root.path("/isosrc/empty"), root.path("/images/bare.iso"));
    EXPECT_EQ(instcomm_get_iso_info_file_by_isoinfo(bare.c_str(), root.path("/out").c_str(), &err),
              0x40001278ca100002u);
    // The failed call must not leave an empty iso_info.txt either, which a later reader could take
    // for an answer.
    EXPECT_FALSE(std::filesystem::exists(root.path("/out/iso_info.txt")));
}

TEST_F(IsoReadTest, ValidationFailureAndMountFailure)
{
    // The checksum has the 32 digits of an MD5 sum but is not that of the initrd in the image, so
    // mounting works and only the validation fails.
    const std::string image = iso("quilvane-mini-x-6.1.2.iso", 1, std::string(32, '0'));
    EXPECT_EQ(instcomm_get_iso_info_from_iso(image.c_str(), nullptr, &info, nullptr, &err), 0x40101278ca100821u);
    EXPECT_EQ(info, nullptr);
    // Error entries are appended, each as "E:text;", with the cause first and the outer step after
    // it.
    EXPECT_EQ(str(err),
              "E:Validation of ISO " + image + " failed, ISO is corrupt;E:Failed to get ISO information by mount;");
    EXPECT_TRUE(contains(log(), "The md5sum of initrd doesnt match. The iso is corrupted\n"));
    expect_nothing_left();

    // Not an image: three attempts, an unmount after each, and no mount
    // point left. The pauses between attempts run on a faster clock.
    tstamp_set_scale(20);
    // The reset sits in a destructor so that the normal clock also returns when an ASSERT leaves
    // the test early, and later tests are not sped up.
    struct ClockBack {
        ~ClockBack() { tstamp_reset(); }
    } clock_back;
    // An ISO 9660 volume descriptor starts at sector 16, byte 32768. At 70000 bytes the file
    // reaches past that point, so the mount fails for what it finds there and not because the file
    // is too short.
    root.write("/images/junk.iso", std::string(70000, 'j'));
    free(err);
    err = nullptr;
    uint32_t mounted = 0;
    EXPECT_NE(instcomm_get_iso_info_from_iso(root.path("/images/junk.iso").c_str(), nullptr, &info, &mounted, &err),
              0u);
    EXPECT_EQ(mounted, 0u);
    // Only the start of the message is compared, because the name of the mount directory that
    // follows is made up at run time.
    EXPECT_TRUE(
        contains(str(err), "E:Failed to mount the ISO " + root.path("/images/junk.iso") + " to the directory "));
    std::string l = log();
    size_t retries = 0;
    for (size_t p = l.find("Retrying mount\n"); p != std::string::npos; p = l.find("Retrying mount\n", p + 1))
        ++retries;
    EXPECT_EQ(retries, 3u);
    expect_nothing_left();
}

TEST_F(IsoReadTest, ACallersMountDirectoryStaysMounted)
{
    const std::string image = iso("quilvane-mini-x-6.1.2.iso", 1, "");
    swdtest::make_dirs(root.path("/mnt/iso"));
    uint32_t mounted = 0;
    // Given a directory by the caller, the function mounts there and leaves the image mounted. It
    // sets mounted to 1 to tell the caller that the unmount is now its job.
    ASSERT_EQ(instcomm_get_iso_info_from_iso(image.c_str(), root.path("/mnt/iso").c_str(), &info, &mounted, &err), 0u)
        << str(err);
    EXPECT_EQ(mounted, 1u);
    EXPECT_TRUE(std::filesystem::exists(root.path("/mnt/iso/iso_info.txt")));
    // This has to come before expect_nothing_left(), which would otherwise find the mount below
    // the node root.
    unmount(root.path("/mnt/iso"));
    expect_nothing_left();
}

TEST_F(AdminIsoReadTest, GoldenImagesAndTheirLabel)
{
    // A golden image must carry its metadata file.
    const std::string bad = iso("quilvane-golden-x-6.1.2.iso", 1, "");
    EXPECT_EQ(instcomm_get_iso_info_from_iso(bad.c_str(), nullptr, &info, nullptr, &err), 0x40101278ca100801u);
    expect_nothing_left();

    // The failed read above may have stored an error text, and a successful call is not relied on
    // to release it.
    free(err);
    err = nullptr;
    // Only the part of the label before the hyphen is kept: "lab_7-extra" is read as "lab_7".
    const std::string good = iso("quilvane-golden-y-6.1.2.iso", 1, "",
                                 {{"giso_info.txt", "golden\n"},
                                  {"yosszorv_image_mdata.yml", "giso_label: lab_7-extra\nzorv:\n  caps: mpls\n"}});
    ASSERT_EQ(instcomm_get_iso_info_from_iso(good.c_str(), nullptr, &info, nullptr, &err), 0u) << str(err);
    EXPECT_EQ(str(info->giso_label), "lab_7");
    expect_nothing_left();

    char *name = nullptr;
    // The name is put together from the information file, not from the file name. The image is
    // called quilvane-golden-y, but iso_info.txt says quilvane-mini-x, version 6.1.2, and the
    // label is added at the end.
    ASSERT_EQ(instcomm_get_iso_name_with_ver(good.c_str(), &name), 0u);
    EXPECT_EQ(str(name), "quilvane-mini-x-6.1.2-lab_7");
    free(name);

    // A label longer than the buffer is cut, not refused: of 200 letters, three and the
    // terminating NUL fit into four bytes, and the call still returns 0.
    char label[4] = "";
    root.write("/g.yml", "giso_label: " + std::string(200, 'L') + "\n");
    ASSERT_EQ(instcomm_get_giso_label(root.path("/g.yml").c_str(), label, sizeof label), 0u);
    EXPECT_STREQ(label, "LLL");
    root.write("/g.yml", "zorv:\n");
    EXPECT_EQ(instcomm_get_giso_label(root.path("/g.yml").c_str(), label, sizeof label), 0x40101278ca100801u);
}

TEST_F(AdminIsoReadTest, ImageMetadataQuery)
{
    const std::string yml = "zorv:\n  caps: mpls\nsysadmin:\n  caps: fast\n";
    const std::string image = iso("quilvane-sysadmin-6.1.2.iso", 2, "", {{"yosszorv_image_mdata.yml", yml}});
    // Starts at a value that is neither of the two answers, so a call that did not set it would be
    // noticed.
    uint32_t supported = 7;
    char *out = nullptr;
    // With 0 as the fourth argument only the named section is returned, without its heading and
    // with its indentation removed. With 1, as in the next call, the whole file comes back
    // unchanged.
    EXPECT_EQ(instcomm_get_bundle_meta(image.c_str(), &supported, &out, 0, "sysadmin", &err), 0u);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(str(out), "caps: fast\n");
    free(out);
    out = nullptr;
    EXPECT_EQ(instcomm_get_bundle_meta(image.c_str(), &supported, &out, 1, "sysadmin", &err), 0u);
    EXPECT_EQ(str(out), yml);
    free(out);
    out = nullptr;
    EXPECT_EQ(err, nullptr);
    expect_nothing_left();

    const std::string missing = root.path("/images/none.iso");
    // A missing image still returns 0. Callers have to look at supported, which is 0 here, and at
    // the error text, not at the status alone.
    EXPECT_EQ(instcomm_get_bundle_meta(missing.c_str(), &supported, &out, 1, nullptr, &err), 0u);
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(str(err), "E:ERROR: instcomm_get_bundle_meta: File " + missing + " doesn't exist;");
}

// rpm expands macros in the package-file operands of a query even after
// "--", so a file of the image whose name holds '%' refuses the listing
// before rpm runs: with the real rpm (the platform's front refuses '%'
// itself) such a name would run its command.
TEST_F(IsoReadTest, FileNameThatRpmWouldExpandRefusesTheListing)
{
    const std::string marker = root.path("/M");
    // A file name cannot contain a slash, so the marker's path cannot be written into the name
    // itself. The command in the name reads it from this variable instead.
    swdtest::ScopedEnv mark("SWD_TEST_MARK", marker);
    swdtest::make_dirs(root.path("/fakebin"));
    // The real rpm is linked here because the platform's front would refuse the '%' itself, and a
    // listing that had lost its own check would still pass.
    ASSERT_EQ(symlink("/usr/bin/rpm", root.path("/fakebin/rpm").c_str()), 0);
    // One name ends in .rpm and the other does not: the suffix makes no difference to the refusal.
    for (const char *name : {"x%(touch $SWD_TEST_MARK).rpm", "x%(touch $SWD_TEST_MARK)"}) {
        SCOPED_TRACE(name);
        const std::string image = iso("evil.iso", 3, "", {{std::string("rpm/zorv/") + name, "not a package"}});
        iso_info_t kind = {};
        kind.type = 3;
        installed_rpm_t *rpms = nullptr;
        uint32_t n = 0;
        provides_info_t *provides = nullptr;
        uint32_t pn = 0;
        EXPECT_EQ(instcomm_get_installed_rpms_from_iso(&kind, image.c_str(), &rpms, &n, &provides, &pn),
                  0x40101278ca100801u);
        EXPECT_EQ(rpms, nullptr);
        EXPECT_FALSE(std::filesystem::exists(marker)) << "rpm ran the name's command";
        EXPECT_TRUE(contains(log(), "holds '%', which rpm would expand"));
        expect_nothing_left();
        // Both rounds build evil.iso from the same tree. Without this cleanup the second image
        // would also hold the first file, and its refusal would prove nothing about the second
        // name.
        std::filesystem::remove_all(root.path("/isosrc"));
        std::filesystem::remove(image);
    }
}

TEST_F(IsoReadTest, RpmsInsideAnImage)
{
    const std::string a = rpm("quilvane-a", "1.0", "r1", "PACKAGE");
    const std::string s = rpm("quilvane-s", "2.0", "r2.DFXab12345", "SMU");
    // The packages are read into strings because iso() takes the content of its further files, not
    // their paths.
    std::string a_data, s_data;
    swdfixture::run_argv({"cat", a}, &a_data);
    swdfixture::run_argv({"cat", s}, &s_data);
    const std::string image = iso("quilvane-zorv-6.1.2.iso", 3, "",
                                  {{"rpm/zorv/" + std::filesystem::path(a).filename().string(), a_data},
                                   {"rpm/zorv/" + std::filesystem::path(s).filename().string(), s_data}});
    EXPECT_EQ(instcomm_get_iso_vm_type(image.c_str()), 3u);

    iso_info_t kind = {};
    kind.type = 3;
    installed_rpm_t *rpms = nullptr;
    uint32_t n = 0;
    provides_info_t *provides = nullptr;
    uint32_t pn = 0;
    ASSERT_EQ(instcomm_get_installed_rpms_from_iso(&kind, image.c_str(), &rpms, &n, &provides, &pn), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(str(rpms[0].name), "quilvane-a");
    // The install path is name, version and release without the architecture.
    EXPECT_EQ(str(rpms[0].install_path), "quilvane-a-1.0-r1");
    EXPECT_EQ(rpms[0].is_smu, 0u);
    EXPECT_EQ(str(rpms[1].release), "r2.DFXab12345");
    EXPECT_EQ(rpms[1].is_smu, 1u);
    EXPECT_EQ(rpms[1].attr_known, 1u);
    EXPECT_NE(rpms[1].build_time, 0u);
    // An rpm package provides its own name with "=" and its version, so that entry must be in the
    // list. Other provides may be there as well and are ignored.
    bool found = false;
    for (uint32_t i = 0; i < pn; ++i)
        found = found || (str(provides[i].name) == "quilvane-a" && str(provides[i].rel_op) == "=");
    EXPECT_TRUE(found);
    instcomm_rpm_pkg_list_delete(&rpms, n);
    // The caller owns the three strings of every entry as well as the array, so the strings go
    // first.
    for (uint32_t i = 0; i < pn; ++i) {
        free(provides[i].name);
        free(provides[i].version);
        free(provides[i].rel_op);
    }
    free(provides);
    expect_nothing_left();

    // The common library's listing: per VM type, left mounted.
    swdtest::make_dirs(root.path("/mnt/a"));
    uint32_t mounted = 0, count = 0;
    char **list = nullptr;
    // This call passes 1 before the mounted flag, mounts the image and reports it. The second call
    // passes 0 and reads through the mount left by this one, so its flag stays 0.
    ASSERT_EQ(
        instcomm_extract_rpm_from_iso(image.c_str(), root.path("/mnt/a").c_str(), 3, 254, 1, &mounted, &count, &list),
        0u);
    EXPECT_EQ(mounted, 1u);
    ASSERT_EQ(count, 2u);
    std::vector<std::string> names = {list[0], list[1]};
    // Sorted first, because the test does not depend on the order in which the directory is
    // listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0], "quilvane-a-1.0-r1.x86_64.rpm");
    inst_free_string_list(count, &list);
    EXPECT_NE(inputtest::mounts_below(root.path("/mnt/a")), "");

    // VM type 4 lists "rpm", which holds no file: nothing is handed out.
    count = 99;
    mounted = 0;
    ASSERT_EQ(
        instcomm_extract_rpm_from_iso(image.c_str(), root.path("/mnt/a").c_str(), 4, 254, 0, &mounted, &count, &list),
        0u);
    // With nothing found the count is not written, so it still holds 99 although the call returned
    // 0. Callers must set it to 0 beforehand.
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(mounted, 0u);
    EXPECT_TRUE(contains(log(), "Read 0 RPMs from " + image + " directory " + root.path("/mnt/a") + "/rpm\n"));
    unmount(root.path("/mnt/a"));

    // A host image (type 4) is read from "rpm"; its VM type is 1.
    const std::string host = iso("host-6.1.2.iso", 4, "");
    // The ISO type and the VM type are different numbers: type 3 above gave VM type 3, but type 4
    // gives 1. A null path gives 0.
    EXPECT_EQ(instcomm_get_iso_vm_type(host.c_str()), 1u);
    EXPECT_EQ(instcomm_get_iso_vm_type(nullptr), 0u);
}

TEST_F(IsoReadTest, CommonLibraryMountsAndVersions)
{
    const std::string image = iso("quilvane-mini-x-6.1.2.iso", 1, "");
    char *dir = nullptr, *msg = nullptr;
    ASSERT_EQ(instcomm_mount_iso(image.c_str(), &dir, &msg), 0u);
    ASSERT_NE(dir, nullptr);
    // rfind() with position 0 can only match at the start, so this checks that the directory
    // begins with the root's /tmp/iso. prefix.
    EXPECT_EQ(std::string(dir).rfind(root.path("/tmp/iso."), 0), 0u) << dir;
    EXPECT_TRUE(std::filesystem::exists(std::string(dir) + "/iso_info.txt"));
    // The caller gets the mount, the directory and the string, and must release them in this
    // order: a mount point cannot be removed while in use, and both steps still need the path.
    unmount(dir);
    rmdir(dir);
    free(dir);
    EXPECT_EQ(msg, nullptr);

    char *version = nullptr;
    ASSERT_EQ(instcomm_get_version_from_iso(image.c_str(), &version), 0u);
    EXPECT_EQ(str(version), "6.1.2");
    free(version);
    version = nullptr;
    // For a file that is not an image the version is the text after the hyphen of its name, and
    // the extension stays on it: notiso-7.0.bin gives "7.0.bin".
    root.write("/images/notiso-7.0.bin", "x");
    ASSERT_EQ(instcomm_get_version_from_iso(root.path("/images/notiso-7.0.bin").c_str(), &version), 0u);
    EXPECT_EQ(str(version), "7.0.bin");
    free(version);
    char *name = nullptr;
    // Without a golden label the name ends after the version.
    ASSERT_EQ(instcomm_get_iso_name_with_ver(image.c_str(), &name), 0u);
    EXPECT_EQ(str(name), "quilvane-mini-x-6.1.2");
    free(name);
    expect_nothing_left();
}

TEST_F(InstallAreaTest, InstallAreasStayLocal)
{
    ASSERT_EQ(instcomm_mount_install_path("/install/instmgr_cache/", 3), 0u);
    // The directory is made below the node root, while the log messages show the path as the
    // caller gave it.
    EXPECT_TRUE(std::filesystem::is_directory(root.path("/install/instmgr_cache")));
    EXPECT_TRUE(contains(log(), "INFO: Local install path will be used /install/instmgr_cache/ \n"));
    EXPECT_TRUE(contains(log(), "DEBUG: local_hidden_dir = /.mgr_cache local_path = /install/instmgr_cache/ "
                                "vm_type = 3 use_pd = 1\n"));
    // The vm_type is the same as before, but the path is not the cache directory, so use_pd is
    // logged as 0 here and as 1 above.
    ASSERT_EQ(instcomm_mount_install_path("/install/tmp", 3), 0u);
    EXPECT_TRUE(contains(log(), "local_path = /install/tmp vm_type = 3 use_pd = 0\n"));
    EXPECT_EQ(instcomm_mount_install_path(nullptr, 3), 0x40101278ca100803u);
}
