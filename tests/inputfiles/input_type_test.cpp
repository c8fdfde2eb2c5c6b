// What an input file is: bundle information of RPMs and tar bundles, reload
// and VM types, package types and package contents.
#include "inputfiles_test_util.h"
#include "inst_string_list.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm_input_file.h"

#include <gtest/gtest.h>

#include <filesystem>

using inputtest::contains;
using inputtest::str;

namespace
{

// Adds bundles with a chosen information file and a query for the file type. The error text is a
// member shared by file_type and the tests, and the destructor frees whatever text is left in it.
class InputTypeTest : public inputtest::InputTest
{
  protected:
    explicit InputTypeTest(bool admin = false) : InputTest(admin) {}

    // A tar bundle of the RPMs with an information file.
    std::string bundle(const std::string &name, const std::vector<std::string> &rpms,
                       swdfixture::BundleInfoRecipe recipe = {}, bool with_info = true)
    {
        // Each bundle name has a source directory of its own, so the RPM copies and information
        // files of several bundles in one test do not mix.
        const std::string src = root.path("/bsrc/" + name);
        std::filesystem::create_directories(src);
        std::vector<std::string> members;
        if (with_info)
            members.push_back("bundle_info.txt");
        // Collects the RPMs under their base names and enters each with its MD5 sum into the
        // recipe. The recipe is a copy, so the one of the caller is not changed.
        for (const auto &r : rpms) {
            std::string base = std::filesystem::path(r).filename();
            std::filesystem::copy_file(r, src + "/" + base, std::filesystem::copy_options::overwrite_existing);
            // A HOST-ISO bundle still carries its RPMs as archive members, but its information
            // file does not list them.
            if (recipe.package_type != "HOST-ISO")
                recipe.packages.push_back({base, swdfixture::md5_of(r), "all", "PD"});
            members.push_back(base);
        }
        // Comes after the loop because the text needs the packages gathered there. The file is
        // written in either case; without with_info it is missing from the member list and so
        // stays out of the archive.
        swdfixture::write_tree(src, {{"bundle_info.txt", swdfixture::bundle_info_text(recipe)}});
        return swdfixture::build_tar(src, members, root.path("/in/" + name + ".tar"));
    }
    // Builds a recipe that differs from the defaults in its package and restart types. For
    // HOST-ISO the bundle MD5 sum is emptied as well.
    swdfixture::BundleInfoRecipe typed(const std::string &type, const std::string &restart = "dependent")
    {
        swdfixture::BundleInfoRecipe s;
        s.package_type = type;
        s.restart_type = restart;
        if (type == "HOST-ISO")
            s.md5sum.clear();
        return s;
    }
    // Frees the error text of the previous query first, so it can be called in a loop. Both
    // results are preset to 99, a value that no test here expects, so a result that was not
    // written shows up.
    uint64_t file_type(const std::string &path, uint32_t &type, uint32_t &second)
    {
        free(err);
        err = nullptr;
        type = second = 99;
        return instcomm_get_file_package_type(path.c_str(), &type, &second, nullptr, nullptr, &err);
    }
    ~InputTypeTest() override { free(err); }
    char *err = nullptr;
};

class AdminInputTypeTest : public InputTypeTest
{
  protected:
    AdminInputTypeTest() : InputTypeTest(true) {}
};

} // namespace

TEST_F(InputTypeTest, AnRpmIsABundleOfItself)
{
    // The last two arguments, "SMU" and "reboot", return below as the package type and restart
    // type of the record: an RPM has no information file, so its own data must supply them.
    const std::string r = rpm("quilvane-one", "1.0", "r1", "SMU", "reboot");
    uint32_t flag = 0, count = 0;
    char **names = nullptr, **md5s = nullptr;
    char *bundle_md5 = nullptr;
    bundle_info_t *info = nullptr;
    time_t bt = 0;
    ASSERT_EQ(
        instcomm_get_bundle_info_all(r.c_str(), nullptr, &flag, &count, &names, &md5s, &bundle_md5, &info, &bt, &err),
        0u)
        << str(err);
    // One sum serves three checks, since the bundle consists of this single file: the entry in the
    // list, the sum of the whole bundle and the package in the record agree.
    const std::string md5 = swdfixture::md5_of(r);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(count, 1u);
    // The list keeps the path as it was given, while the package in the record further down
    // carries the bare file name.
    EXPECT_EQ(str(names[0]), r);
    EXPECT_EQ(str(md5s[0]), md5);
    EXPECT_EQ(str(bundle_md5), md5);
    EXPECT_NE(bt, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(str(info->name), "quilvane-one");
    EXPECT_EQ(str(info->package_type), "SMU");
    EXPECT_EQ(str(info->restart_type), "reboot");
    EXPECT_EQ(str(info->os), "zorv");
    // The record has an empty text here and not a null pointer, which str would show as "NULL".
    // The sum of the bundle reaches the caller through bundle_md5 alone.
    EXPECT_EQ(str(info->md5sum), "");
    ASSERT_EQ(info->package_count, 1u);
    EXPECT_EQ(str(info->packages[0].name), "quilvane-one-1.0-r1.x86_64.rpm");
    EXPECT_EQ(str(info->packages[0].cards), "all");
    EXPECT_EQ(str(info->packages[0].md5), md5);
    EXPECT_EQ(str(info->packages[0].pipd), "PD");
    EXPECT_EQ(str(info->packages[0].arch), "x86_64");
    // The results belong to the caller, and each kind has its own release: string lists with their
    // count, the sum with plain free, the record with free_bundle_info.
    inst_free_string_list(count, &names);
    inst_free_string_list(count, &md5s);
    free(bundle_md5);
    free_bundle_info(&info);

    // Both queries answer 3 for an RPM whose restart type is "reboot".
    EXPECT_EQ(instcomm_check_reload_type(r.c_str()), 3u);
    EXPECT_EQ(instcomm_get_bundle_vm_type(r.c_str()), 3u);
    uint32_t type = 0, second = 0;
    EXPECT_EQ(file_type(r, type, second), 0u);
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(second, 0u);
    uint32_t tp = 0;
    EXPECT_EQ(instcomm_has_thirdparty_smu(r.c_str(), &tp), 0u);
    EXPECT_EQ(tp, 0u);
}

TEST_F(InputTypeTest, PackageTypesOfBundles)
{
    const std::string a = rpm("quilvane-a"), b = rpm("quilvane-b"), k = rpm("quilvane-thirdparty-k");
    // The "smu" and "kernel" bundles share the declared type and differ in one RPM: with
    // quilvane-thirdparty-k inside, the type is 7 instead of 4. An unknown declared type gives 0
    // and a missing information file 2.
    const struct {
        std::string path;
        uint32_t type;
    } cases[] = {
        {bundle("pkg", {a, b}, typed("PACKAGE")), 3}, {bundle("smu", {a, b}, typed("SMU")), 4},
        {bundle("kernel", {a, k}, typed("SMU")), 7},  {bundle("hostiso", {a, b}, typed("HOST-ISO")), 6},
        {bundle("odd", {a, b}, typed("STRANGE")), 0}, {bundle("plain", {a, b}, {}, false), 2},
    };
    for (const auto &c : cases) {
        uint32_t type = 0, second = 0;
        // An unknown type or a missing information file is an answer and not a failure, so the
        // result is 0 for the whole table.
        EXPECT_EQ(file_type(c.path, type, second), 0u) << c.path << " " << str(err);
        EXPECT_EQ(type, c.type) << c.path;
        EXPECT_EQ(second, 0u);
    }
    EXPECT_TRUE(contains(log(), "no meta-data file found for tar file " + root.path("/in/plain.tar") + "\n"));

    // The bundle MD5 and the record go to the caller.
    char *md5 = nullptr;
    bundle_info_t *info = nullptr;
    uint32_t type = 0, second = 0;
    ASSERT_EQ(instcomm_get_file_package_type(cases[0].path.c_str(), &type, &second, &md5, &info, &err), 0u);
    root.write("/joined", "");
    std::string joined;
    // The MD5 sum of a bundle is that of its RPMs strung together, here a and then b, and not that
    // of the tar file. The loop builds the same bytes for comparison.
    for (const auto &r : {a, b}) {
        std::string data;
        swdfixture::run_argv({"cat", r}, &data);
        joined += data;
    }
    root.write("/joined", joined);
    EXPECT_EQ(str(md5), swdfixture::md5_of(root.path("/joined")));
    EXPECT_EQ(str(info->package_type), "PACKAGE");
    free(md5);
    free_bundle_info(&info);

    // This query numbers differently: SMU is 4 in both, but HOST-ISO is 1 instead of 6, and a
    // bundle without an information file gives 0 with an error text instead of 2.
    EXPECT_EQ(instcomm_get_bundle_package_type(cases[1].path.c_str(), nullptr), 4u);
    EXPECT_EQ(instcomm_get_bundle_package_type(cases[3].path.c_str(), nullptr), 1u);
    EXPECT_EQ(instcomm_get_bundle_package_type(cases[5].path.c_str(), &err), 0u);
    EXPECT_TRUE(contains(str(err), "E:No metadata information available for bundle " + cases[5].path + ";"));
    uint32_t tp = 0;
    // The table above gives this same bundle type 7 because of its third-party RPM, yet this query
    // answers 0.
    EXPECT_EQ(instcomm_has_thirdparty_smu(cases[2].path.c_str(), &tp), 0u);
    EXPECT_EQ(tp, 0u); // the first RPM in name order is quilvane-a
}

TEST_F(InputTypeTest, BundleQueriesAndTheirFailures)
{
    const std::string a = rpm("quilvane-a");
    const std::string reboot = bundle("reboot", {a}, typed("SMU", "reboot"));
    // Differs from the bundle above in one capital letter. The comparison is case-sensitive, so
    // "Reboot" gives 0, the same answer as a null path, and not 3.
    const std::string capital = bundle("capital", {a}, typed("SMU", "Reboot"));
    EXPECT_EQ(instcomm_check_reload_type(reboot.c_str()), 3u);
    EXPECT_EQ(instcomm_check_reload_type(capital.c_str()), 0u);
    EXPECT_EQ(instcomm_check_reload_type(nullptr), 0u);
    EXPECT_EQ(instcomm_get_bundle_vm_type(reboot.c_str()), 3u);

    // A HOST-ISO bundle: the record alone.
    const std::string host = bundle("host", {a}, typed("HOST-ISO"));
    // The count and the two pointers below start with values that are plainly wrong, so the checks
    // prove that the call itself sets them to zero and null. The made-up pointers must not be read
    // or freed.
    uint32_t flag = 0, count = 5;
    char **names = reinterpret_cast<char **>(1);
    char *md5 = reinterpret_cast<char *>(1);
    bundle_info_t *info = nullptr;
    ASSERT_EQ(
        instcomm_get_bundle_info_all(host.c_str(), nullptr, &flag, &count, &names, nullptr, &md5, &info, nullptr, &err),
        0u);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(md5, nullptr);
    free_bundle_info(&info);

    // A bundle whose unpacking fails is a failure, not a bundle without
    // metadata.
    const std::string cut = root.path("/in/cut.tar");
    // Two RPMs and an information file are packed and the copy is then halved, so the archive
    // begins properly but breaks off before its end.
    std::filesystem::copy_file(bundle("whole", {a, rpm("quilvane-b")}, typed("SMU")), cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    flag = 7;
    EXPECT_EQ(instcomm_get_bundle_info_all(cut.c_str(), nullptr, &flag, nullptr, nullptr, nullptr, nullptr, &info,
                                           nullptr, &err),
              0x40101278ca10082cu);
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(contains(str(err), "E:Failed to extract RPM packages from bundle " + cut + ";")) << str(err);

    // The temporary directories of the queries are gone.
    for (const auto &e : std::filesystem::directory_iterator(root.path("/install/tmp")))
        ADD_FAILURE() << "left behind: " << e.path();

    free(err);
    err = nullptr;
    // A path without a file and a file of unknown content both give 22, while a null path has the
    // code ending in 803.
    EXPECT_EQ(instcomm_get_bundle_info_all(root.path("/none").c_str(), nullptr, &flag, nullptr, nullptr, nullptr,
                                           nullptr, &info, nullptr, &err),
              22u);
    EXPECT_EQ(instcomm_get_bundle_info_all(nullptr, nullptr, &flag, nullptr, nullptr, nullptr, nullptr, &info, nullptr,
                                           nullptr),
              0x40101278ca100803u);
    root.write("/in/data.bin", std::string("\x01\x02\x03\xff\xfe", 5));
    EXPECT_EQ(instcomm_get_bundle_info_all(root.path("/in/data.bin").c_str(), nullptr, &flag, nullptr, nullptr, nullptr,
                                           nullptr, &info, nullptr, nullptr),
              22u);
}

TEST_F(InputTypeTest, UnknownFilesAreClassifiedByTheirOwnType)
{
    // A type text left by an earlier input does not decide.
    root.write("/install/tmp/pkg_type.txt", "RPM v3.0 bin i386/x86_64\n");
    root.write("/in/data.bin", std::string("\x01\x02\x03\xff\xfe", 5));
    uint32_t type = 0, second = 0;
    EXPECT_EQ(file_type(root.path("/in/data.bin"), type, second), 0u);
    EXPECT_EQ(type, 0u);
    // Text is a type of its own, 5, whereas the binary data above stays at 0. In both cases the
    // query succeeds.
    root.write("/in/notes.txt", "plain words\n");
    EXPECT_EQ(file_type(root.path("/in/notes.txt"), type, second), 0u);
    EXPECT_EQ(type, 5u);
    // A service pack given as text: type 11, second result 6.
    root.write("/in/quilvane-sp3-6.1.2.txt", "sp words\n");
    EXPECT_EQ(file_type(root.path("/in/quilvane-sp3-6.1.2.txt"), type, second), 0u);
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(second, 6u);
    EXPECT_EQ(file_type(root.path("/in/none"), type, second), 22u);
    // With a null path the call fails, but it must still leave 0 in type, so that a caller who
    // ignores the code does not read an old value.
    EXPECT_EQ(instcomm_get_file_package_type(nullptr, &type, &second, nullptr, nullptr, nullptr), 0x40101278ca100803u);
    EXPECT_EQ(type, 0u);
}

TEST_F(InputTypeTest, ContentsOfBundlesAndRpms)
{
    const std::string a = rpm("quilvane-a"), b = rpm("quilvane-b");
    const std::string host = bundle("host", {a}, typed("HOST-ISO"));
    const std::string mnt = root.path("/mnt"), ex = root.path("/extract");
    // Both directories must exist before the call. The last query of this test shows that a
    // missing mount directory is refused even for an RPM, which needs no mount.
    swdtest::make_dirs(mnt);
    swdtest::make_dirs(ex);
    // The 9 in mounted is a preset that the first call has to replace with 0, because a tar bundle
    // is unpacked and not mounted.
    uint32_t mounted = 9, type = 0, found = 0, count = 0;
    iso_info_t *iso = nullptr;
    bundle_info_t *info = nullptr;
    char **names = nullptr;
    ASSERT_EQ(instcomm_get_package_content_details(host.c_str(), mnt.c_str(), ex.c_str(), &mounted, &type, &found, &iso,
                                                   &info, nullptr, &names, &count),
              0u);
    EXPECT_EQ(type, 4u); // a HOST-ISO bundle counts as an SMU bundle here
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(mounted, 0u);
    EXPECT_EQ(iso, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(std::filesystem::exists(ex + "/bundle_info.txt")); // the caller's directory keeps the files
    free_bundle_info(&info);

    // Uses the same extraction directory, where bundle_info.txt of the HOST-ISO bundle still lies.
    // The count of 2 shows that the new bundle's own record decides.
    const std::string smu = bundle("smu", {a, b}, typed("SMU"));
    ASSERT_EQ(instcomm_get_package_content_details(smu.c_str(), mnt.c_str(), ex.c_str(), &mounted, &type, &found, &iso,
                                                   &info, nullptr, &names, &count),
              0u);
    EXPECT_EQ(type, 4u);
    ASSERT_EQ(count, 2u);
    // For a bundle the names are bare file names as in its information file. The RPM queried next
    // returns its full path instead, so callers cannot treat the two lists alike.
    EXPECT_EQ(str(names[0]), "quilvane-a-1.0-r1.x86_64.rpm");
    inst_free_string_list(count, &names);
    free_bundle_info(&info);

    ASSERT_EQ(instcomm_get_package_content_details(a.c_str(), mnt.c_str(), ex.c_str(), &mounted, &type, &found, &iso,
                                                   &info, nullptr, &names, &count),
              0u);
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(str(names[0]), a);
    inst_free_string_list(count, &names);
    free_bundle_info(&info);

    EXPECT_EQ(instcomm_get_package_content_details(a.c_str(), root.path("/nomnt").c_str(), ex.c_str(), &mounted, &type,
                                                   &found, &iso, &info, nullptr, &names, &count),
              0x40101278ca100801u);
    // The refusal also resets the type, which still held 8 from the query before.
    EXPECT_EQ(type, 0u);
}

TEST_F(AdminInputTypeTest, ImagesAndTheirContents)
{
    // Stands first because the content query below mounts the image, which needs a system that can
    // do so.
    SWD_NEEDS(swdtest::image_mount_missing());
    // The two files feed different results: the first supplies the name in the image record, the
    // second comes back as the metadata text.
    swdfixture::write_tree(root.path("/isosrc"),
                           {{"iso_info.txt", "Name: quilvane-mini-x Version: 6.1.2 Type: 1\nPackage: quilvane-a\n"},
                            {"yosszorv_image_mdata.yml", "sysadmin:\n  caps: fast\n"}});
    const std::string image =
        swdfixture::build_iso(root.path("/isosrc"), root.path("/images/quilvane-mini-x-6.1.2.iso"));
    uint32_t type = 0, second = 0;
    EXPECT_EQ(file_type(image, type, second), 0u) << str(err);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(second, 1u);

    const std::string mnt = root.path("/mnt"), ex = root.path("/extract");
    swdtest::make_dirs(mnt);
    swdtest::make_dirs(ex);
    uint32_t mounted = 0, found = 0, count = 0;
    iso_info_t *iso = nullptr;
    bundle_info_t *info = nullptr;
    char *mdata = nullptr;
    // The place for the names is null here, which the call must accept; the count is still passed.
    ASSERT_EQ(instcomm_get_package_content_details(image.c_str(), mnt.c_str(), ex.c_str(), &mounted, &type, &found,
                                                   &iso, &info, &mdata, nullptr, &count),
              0u);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(mounted, 1u);
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(str(iso->name), "quilvane-mini-x");
    // The text equals the file content character for character, including the line end, so it is
    // handed on without being interpreted.
    EXPECT_EQ(str(mdata), "sysadmin:\n  caps: fast\n");
    EXPECT_TRUE(std::filesystem::exists(mnt + "/iso_info.txt")); // left mounted for the caller
    // The call leaves the image mounted and says so with mounted set to 1. Undoing that is up to
    // the caller, and it has to follow the check that reads a file below the mount point.
    EXPECT_EQ(swdfixture::run_argv({"umount", mnt}), 0);
    free_iso_info(&iso);
    free(mdata);

    // An image given to the bundle query has no metadata and is no error.
    uint32_t flag = 7;
    EXPECT_EQ(instcomm_get_bundle_info_all(image.c_str(), nullptr, &flag, nullptr, nullptr, nullptr, nullptr, &info,
                                           nullptr, nullptr),
              0u);
    EXPECT_EQ(flag, 0u);
}
