// Bundles and tarballs: unpacking, the RPMs of directories and bundles with
// their MD5 sums, the files of an RPM, the package information of a bundle.
#include "inputfiles_test_util.h"
#include "inst_string_list.h"
#include "instcomm_bundle.h"
#include "needs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using inputtest::contains;
using inputtest::str;

namespace
{

// Copies the C list into owned strings, so the caller may free the list right afterwards and still
// compare the result. The function frees nothing itself. With a count of 0 the pointer is not
// read, so a null list gives an empty vector.
std::vector<std::string> strings(char **list, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i)
        out.emplace_back(str(list[i]));
    return out;
}

// Keeps the places of a test apart under the scratch root: sources go to /bsrc, finished archives
// to /in and unpacked files to /dest, each under the name the test passes in.
class BundleTest : public inputtest::InputTest
{
  protected:
    // A tar bundle of the RPMs (copied under their base names) with an
    // information file naming them.
    std::string bundle(const std::string &name, const std::vector<std::string> &rpms, const std::string &type = "SMU")
    {
        // The name decides both places: "one" is assembled in /bsrc/one and becomes /in/one.tar.
        // Two bundles of one test therefore need different names.
        return swdfixture::build_bundle(root.path("/bsrc/" + name), rpms, type, root.path("/in/" + name + ".tar"));
    }
    // Creates the directory before handing out its path, so the function under test finds an
    // existing destination. A second call with the same name returns the same directory with
    // whatever it already holds.
    std::string dest(const std::string &name) const
    {
        swdtest::make_dirs(root.path("/dest/" + name));
        return root.path("/dest/" + name);
    }
    // Gives an empty string when getcwd fails, for instance when the path does not fit into the
    // 4096 bytes.
    std::string cwd() const
    {
        char buf[4096];
        return getcwd(buf, sizeof buf) != nullptr ? buf : "";
    }
};

} // namespace

TEST_F(BundleTest, UnpacksIntoTheDestinationAndReportsTruncatedArchives)
{
    const std::string a = rpm("quilvane-a"), b = rpm("quilvane-b");
    const std::string tar = bundle("one", {a, b});
    // Taken before the first unpack for two uses: to show that the call leaves the working
    // directory as it was, and to return to it after the chdir calls further down.
    const std::string before = cwd();
    const std::string d = dest("one");
    // Starts as null, so the check after the successful call shows that success leaves no error
    // text behind.
    char *err = nullptr;
    ASSERT_EQ(instcomm_extract_rpm_packages_from_bundle(tar.c_str(), d.c_str(), &err), 0u) << str(err);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(std::filesystem::exists(d + "/bundle_info.txt"));
    EXPECT_TRUE(std::filesystem::exists(d + "/quilvane-a-1.0-r1.x86_64.rpm"));
    EXPECT_EQ(cwd(), before);

    // A bundle cut short.
    const std::string cut = root.path("/in/cut.tar");
    std::filesystem::copy_file(tar, cut);
    // Half the size keeps the start of the archive but loses its end. tar thus begins to unpack
    // and then runs into the end of the file, which is the "Unexpected EOF" looked for in the log
    // below.
    std::filesystem::resize_file(cut, std::filesystem::file_size(tar) / 2);
    const std::string d2 = dest("cut");
    EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle(cut.c_str(), d2.c_str(), &err), 0x40101278ca10082cu);
    // The expected text puts the full path of the archive behind the destination and a slash, not
    // just the file name of the archive.
    EXPECT_EQ(str(err), "E:Failed to untar file " + d2 + "/" + cut + ";");
    free(err);
    // Without this reset the null check after the next failing call would see the pointer that was
    // just freed.
    err = nullptr;
    EXPECT_TRUE(contains(log(), "ERROR: tar: Unexpected EOF in archive"));

    // A bare file name fails before unpacking, without a text.
    EXPECT_EQ(chdir(root.path("/in").c_str()), 0);
    EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle("one.tar", d2.c_str(), &err), 0x40101278ca100801u);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(chdir(before.c_str()), 0);

    // A missing file gets the same code as the bare name above, but this time with a text, so the
    // code alone does not tell the two apart.
    EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle(root.path("/in/none.tar").c_str(), d2.c_str(), &err),
              0x40101278ca100801u);
    EXPECT_EQ(str(err), "E:Failed to access() file " + root.path("/in/none.tar") + " (No such file or directory);");
    free(err);
    // A null archive path has a code of its own, ending in 803 instead of 801, and the call also
    // has to cope with a null place for the error text.
    EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle(nullptr, d2.c_str(), nullptr), 0x40101278ca100803u);

    // A name that a shell would run stays a name.
    const std::string odd = root.path("/in/x;touch pwned;$(touch pwned2).tar");
    std::filesystem::copy_file(tar, odd);
    // A shell that ran the commands in the name would create its files in the working directory.
    // Moving to /in puts them exactly where the two checks below look for them.
    ASSERT_EQ(chdir(root.path("/in").c_str()), 0);
    // This variant has no place for an error text. The result 0 matters as much as the two absent
    // files: the odd name must still reach tar whole and the archive must unpack.
    EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle2(odd.c_str(), d2.c_str()), 0u);
    EXPECT_EQ(chdir(before.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(root.path("/in/pwned")));
    EXPECT_FALSE(std::filesystem::exists(root.path("/in/pwned2")));
}

TEST_F(BundleTest, AnRpmIsItsOwnBundleInTheNewFormatOnly)
{
    const std::string a = rpm("quilvane-a");
    const std::string d = dest("rpm");
    char *err = nullptr;
    ASSERT_EQ(instcomm_extract_rpm_packages_from_bundle(a.c_str(), d.c_str(), &err), 0u) << str(err);
    EXPECT_TRUE(std::filesystem::exists(d + "/quilvane-a-1.0-r1.x86_64.rpm"));

    // The object lives to the end of the test, so the call below runs with the old format, while
    // the successful one above ran before the switch.
    inputtest::ScopedFormat old(false);
    EXPECT_NE(instcomm_extract_rpm_packages_from_bundle(a.c_str(), dest("old").c_str(), &err), 0u);
    free(err);
}

TEST_F(BundleTest, RpmsOfADirectoryWithTheirMd5Sums)
{
    const std::string a = rpm("quilvane-a"), b = rpm("quilvane-b");
    const std::string d = dest("md5");
    // The files are copied in reverse order and one name holds a blank. The expected lists then
    // show that the result is ordered by name and that a blank does not split an entry.
    std::filesystem::copy_file(b, d + "/b file.rpm");
    std::filesystem::copy_file(a, d + "/a.rpm");
    root.write("/dest/md5/notes.txt", "text");
    uint32_t n = 0;
    char **names = nullptr, **md5s = nullptr;
    char *err = nullptr;
    ASSERT_EQ(instcomm_get_rpm_packages_with_md5(d.c_str(), &n, &names, &md5s, &err), 0u) << str(err);
    // The names come back without their directory, and notes.txt is left out. Both lists run in
    // step: the sum at index 0 belongs to a.rpm, a copy of quilvane-a, and the one at index 1 to
    // "b file.rpm".
    EXPECT_EQ(strings(names, n), (std::vector<std::string>{"a.rpm", "b file.rpm"}));
    EXPECT_EQ(strings(md5s, n), (std::vector<std::string>{swdfixture::md5_of(a), swdfixture::md5_of(b)}));
    inst_free_string_list(n, &names);
    inst_free_string_list(n, &md5s);

    // Without any RPM the listing never came to be.
    const std::string empty = dest("none");
    root.write("/dest/none/notes.txt", "text");
    EXPECT_EQ(instcomm_get_rpm_packages_with_md5(empty.c_str(), &n, &names, &md5s, &err), 0x40001278ca100002u);
    // An assertion that stops the test, since building a std::string from a null pointer in the
    // next check would be undefined.
    ASSERT_NE(err, nullptr);
    // rfind with position 0 can match at the very start alone, so this is a "begins with" test.
    // The file name between the two checked pieces of text is left open.
    EXPECT_EQ(std::string(err).rfind("E:Failed to fopen() file ", 0), 0u) << err;
    EXPECT_TRUE(contains(err, " (No such file or directory);")) << err;
    free(err);

    // The card filter of the old packaging format.
    inputtest::ScopedFormat old(false);
    // The three files are empty, so the choice can rest on their names alone. Filter 1 takes
    // ".all-" and ".rp-" and leaves ".sc-"; filter 3 takes none of them, not even ".all-".
    root.write("/dest/cards/x.all-1.rpm", "");
    root.write("/dest/cards/y.rp-1.rpm", "");
    root.write("/dest/cards/z.sc-1.rpm", "");
    ASSERT_EQ(instcomm_get_rpm_package_list_from_dir(root.path("/dest/cards").c_str(), &n, &names, 1, nullptr), 0u);
    std::vector<std::string> got = strings(names, n);
    // Sorted before the comparison, so the test does not depend on the order in which the
    // directory is listed. Unlike the MD5 query above, this one returns full paths.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{root.path("/dest/cards/x.all-1.rpm"), root.path("/dest/cards/y.rp-1.rpm")}));
    inst_free_string_list(n, &names);
    ASSERT_EQ(instcomm_get_rpm_package_list_from_dir(root.path("/dest/cards").c_str(), &n, &names, 3, nullptr), 0u);
    // No match is a success here, with a count of 0 and a null list, whereas the MD5 query fails
    // for a directory without an RPM.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(names, nullptr);
}

TEST_F(BundleTest, FilesInstalledByAnRpm)
{
    swdfixture::RpmRecipe s;
    s.name = "quilvane-files";
    s.files = {{"/opt/qf/bin/tool", "#!/bin/sh\n"}, {"/opt/qf/etc/conf", "x=1\n"}};
    const std::string r = swdfixture::build_rpm(s, root.path("/pkgs"));
    uint32_t n = 0;
    char **files = nullptr;
    ASSERT_EQ(instcomm_extract_filesincluded_in_rpm(r.c_str(), &n, &files), 0u);
    std::vector<std::string> got = strings(files, n);
    inst_free_string_list(n, &files);
    // The two files are searched for instead of comparing the whole list, so the order and further
    // entries stay open. The loop below adds the one exclusion: the parent directory of the tool
    // must not appear.
    EXPECT_NE(std::find(got.begin(), got.end(), "/opt/qf/bin/tool"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "/opt/qf/etc/conf"), got.end());
    for (const auto &f : got)
        EXPECT_NE(f, "/opt/qf/bin") << "directories are not listed";
    EXPECT_EQ(instcomm_extract_filesincluded_in_rpm(root.path("/none.rpm").c_str(), &n, &files), 0x40101278ca100801u);
}

TEST_F(BundleTest, RpmsOfAListOfBundles)
{
    const std::string a = rpm("quilvane-a"), b = rpm("quilvane-b"), c = rpm("quilvane-c");
    const std::string t1 = bundle("first", {a, b}), t2 = bundle("second", {c});
    // The function takes pointers to non-const characters, hence the casts. They point into t1 and
    // t2, which must stay alive and unchanged for as long as the array is used.
    char *bundles[] = {const_cast<char *>(t1.c_str()), const_cast<char *>(t2.c_str())};
    const std::string work = dest("work");
    uint32_t n = 0;
    char **rpms = nullptr, **from = nullptr;
    char *err = nullptr;
    ASSERT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles, 2, work.c_str(), &n, &rpms, &from, 254, &err), 0u)
        << str(err);
    std::vector<std::pair<std::string, std::string>> got;
    for (uint32_t i = 0; i < n; ++i) {
        // Entry i of the second list names the bundle that entry i of the first came from. Pairing
        // them here keeps them together through the sort below.
        got.emplace_back(rpms[i], from[i]);
        EXPECT_TRUE(std::filesystem::exists(rpms[i])) << rpms[i];
    }
    inst_free_string_list(n, &rpms);
    inst_free_string_list(n, &from);
    // Pairs sort by path and then by bundle. The two entries for bundle_info.txt come first, with
    // first.tar before second.tar, followed by the RPMs a, b and c at the indexes 2, 3 and 4.
    std::sort(got.begin(), got.end());
    // Each listing saw its own bundle: the information file of the first
    // bundle is listed once, with the first bundle.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], std::make_pair(work + "/bundle_info.txt", t1));
    EXPECT_EQ(got[1], std::make_pair(work + "/bundle_info.txt", t2));
    EXPECT_EQ(got[2], std::make_pair(work + "/quilvane-a-1.0-r1.x86_64.rpm", t1));
    EXPECT_EQ(got[4], std::make_pair(work + "/quilvane-c-1.0-r1.x86_64.rpm", t2));
    EXPECT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles, 0, work.c_str(), &n, &rpms, &from, 254, &err),
              0x40101278ca100801u);
    // Both the number of bundles and the count pointer are unusable here. The code ending in 803
    // shows that the null pointer is reported ahead of the empty list, which alone gives 801.
    EXPECT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles, 0, work.c_str(), nullptr, &rpms, &from, 254, &err),
              0x40101278ca100803u);
}

TEST_F(BundleTest, OneBundleToAListWithItsBuildTime)
{
    inputtest::ScopedFormat old(false);
    const std::string a = rpm("quilvane-a");
    const std::string tar = bundle("old", {a}, "PACKAGE");
    const std::string d = dest("old");
    uint32_t n = 0;
    char **list = nullptr;
    uint64_t bt = 0;
    char *err = nullptr;
    ASSERT_EQ(instcomm_get_rpm_package_list_from_bundle(tar.c_str(), d.c_str(), &n, &list, 254, &bt, &err), 0u)
        << str(err);
    // Only the RPM: the old packaging format lists ".rpm" files for a card.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(str(list[0]), d + "/quilvane-a-1.0-r1.x86_64.rpm");
    inst_free_string_list(n, &list);
    struct stat st;
    ASSERT_EQ(stat((d + "/bundle_info.txt").c_str(), &st), 0);
    // The build time is the modification time of the information file as it lies in the
    // destination, in seconds. Since bt began as 0, a call that left it alone would fail here.
    EXPECT_EQ(bt, static_cast<uint64_t>(st.st_mtime));
}

TEST_F(BundleTest, PackageInformationOfABundle)
{
    swdfixture::RpmRecipe s;
    s.name = "quilvane-info";
    s.packager = "builder";
    s.files = {{"/opt/qi/x", "x\n"}};
    const std::string r = swdfixture::build_rpm(s, root.path("/pkgs"));
    const std::string tar = bundle("info", {r}, "PACKAGE");
    std::string host;
    // The build host depends on the machine that built the RPM, so the expected value is read from
    // the RPM itself instead of being written down.
    swdfixture::run_argv({"rpm", "-qp", "--qf", "%{BUILDHOST}", r}, &host);
    char buf[512] = "";
    ASSERT_EQ(instcomm_get_pkg_info("info.tar", root.path("/in").c_str(), buf, sizeof buf), 0u);
    // Two sources meet in this text: the name is that of the bundle, not "quilvane-info" as in the
    // RPM, while the build user is the packager given in the RPM recipe.
    EXPECT_EQ(std::string(buf), "Name: quilvane-bundle\nVersion: 6.1.2\nBuild User:builder\nBuild Host:" + host);
    // Twelve bytes hold 11 characters and the closing zero: "Name: " takes 6 and "quilv" 5. A
    // buffer that is too small cuts the text and still counts as success.
    char small[12] = "";
    ASSERT_EQ(instcomm_get_pkg_info("info.tar", root.path("/in").c_str(), small, sizeof small), 0u);
    EXPECT_STREQ(small, "Name: quilv");
    EXPECT_EQ(instcomm_get_pkg_info("none.tar", root.path("/in").c_str(), buf, sizeof buf), 0x40101278ca100801u);
}

TEST_F(BundleTest, TarballsThroughTheInstallScript)
{
    swdfixture::write_tree(root.path("/tb"), {{"one.txt", "1"}, {"two.txt", "2"}});
    const std::string tb = swdfixture::build_tar(root.path("/tb"), {"one.txt", "two.txt"}, root.path("/in/tb.tar"));
    const std::string d = dest("tb");
    uint32_t n = 0;
    char **list = nullptr;
    ASSERT_EQ(instcomm_extract_packages_from_tarball(tb.c_str(), d.c_str(), &n, &list), 0u);
    std::vector<std::string> got = strings(list, n);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{d + "/one.txt", d + "/two.txt"}));
    inst_free_string_list(n, &list);

    root.write("/in/junk.tar", "not a tar archive");
    // Null before the call, so the check below shows that a failed extraction hands out no list
    // that would have to be freed.
    list = nullptr;
    EXPECT_EQ(instcomm_extract_packages_from_tarball(root.path("/in/junk.tar").c_str(), d.c_str(), &n, &list),
              0x40101278ca100801u);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(contains(log(), " Extract of " + root.path("/in/junk.tar") + " failed \n"));
}

// The install script's extract_tar answers "Failed" when it fails and any
// other text when it succeeds: a long passing answer is a success, read
// whole, not a refusal.
TEST_F(BundleTest, TarballScriptAnswerOfAnyLength)
{
    swdfixture::write_tree(root.path("/tb"), {{"one.txt", "1"}});
    const std::string tb = swdfixture::build_tar(root.path("/tb"), {"one.txt"}, root.path("/in/tb.tar"));
    const std::string script = root.path("/pkg/bin/swtasks.sh");
    std::filesystem::remove(script);
    // The replacement unpacks the archive and then prints the file /answer. Every case below thus
    // has a working unpack, and the answer text is what varies.
    swdtest::write_file(script, "extract_tar() { tar -xf \"$1\" -C \"$2\"; cat '" + root.path("/answer") + "'; }\n");
    // The long answer has 311 characters: 10 for "Extracted ", 300 times x and the line end. An
    // empty answer counts as a failure, just like "Failed".
    struct Case {
        std::string answer;
        uint64_t rc;
    } cases[] = {
        {"Success\n", 0},
        {"Extracted " + std::string(300, 'x') + "\n", 0},
        {"Failed\n", 0x40101278ca100801},
        {"", 0x40101278ca100801},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 20));
        swdtest::write_file(root.path("/answer"), c.answer);
        // The length of the answer names the directory: any8, any311, any7 and any0. A further
        // case with one of these lengths would share a directory and find the file of the earlier
        // one in it.
        const std::string d = dest("any" + std::to_string(c.answer.size()));
        uint32_t n = 0;
        char **list = nullptr;
        EXPECT_EQ(instcomm_extract_packages_from_tarball(tb.c_str(), d.c_str(), &n, &list), c.rc);
        // In the failing cases the script has already put one.txt into the directory, yet the
        // caller must get an empty list: the answer decides, not what lies in the destination.
        EXPECT_EQ(strings(list, n), c.rc == 0 ? std::vector<std::string>{d + "/one.txt"} : std::vector<std::string>{});
        inst_free_string_list(n, &list);
    }
}

// A tarball is unpacked only where its size plus 20 MiB is free: exactly
// that much is enough, one byte less is refused before the install script
// runs. (A fresh tmpfs of 24 MiB has 24 MiB free; the tarball is a small
// archive padded with zeros to the size.)
TEST_F(BundleTest, TarballNeedsItsSizePlus20MiBFree)
{
    swdfixture::write_tree(root.path("/tb"), {{"one.txt", "1"}});
    const std::string tb = swdfixture::build_tar(root.path("/tb"), {"one.txt"}, root.path("/in/tb.tar"));
    // In bytes: 25165824 free less a margin of 20971520 leaves 4194304 for the tarball. That size
    // passes, and 4194305 is one byte too many.
    constexpr uint64_t kFree = 24ull << 20, kMargin = 20ull << 20;
    const std::string d = root.path("/space");
    struct Case {
        uint64_t size;
        std::string got;
    } cases[] = {
        {kFree - kMargin, "0 " + d + "/one.txt"},
        {kFree - kMargin + 1, std::to_string(0x40101278ca10081cull)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // Growing a file this way appends zeros. A tar archive ends with zero blocks, so the
        // padding changes the size that is measured but not the content that is unpacked.
        std::filesystem::resize_file(tb, c.size);
        // The lambda packs the result code and the listed files into one string, which is compared
        // outside the namespace. An empty optional means that no namespace could be had and is
        // kept apart from a wrong result.
        std::optional<std::string> got = swdtest::in_mount_namespace([&] {
            // The size is given in KiB: 24 MiB shifted right by 10 is 24576.
            if (!swdtest::mount_tmpfs(d, kFree >> 10))
                return std::string("mount failed");
            uint32_t n = 0;
            char **list = nullptr;
            std::string out = std::to_string(instcomm_extract_packages_from_tarball(tb.c_str(), d.c_str(), &n, &list));
            for (const std::string &f : strings(list, n))
                out += " " + f;
            inst_free_string_list(n, &list);
            return out;
        });
        if (!got)
            SWD_NEEDS("a mount namespace of its own (root)");
        EXPECT_EQ(*got, c.got);
    }
    // 4194305 bytes of tarball plus the margin of 20971520 make the 25165825 in the message, one
    // more than is free.
    EXPECT_TRUE(contains(log(), "ERROR: required space 25165825, free space 25165824. aborting extraction.\n"));
    EXPECT_FALSE(contains(log(), " Extract of ")) << "the script ran for the refused tarball";
}

// An unpack that runs out of room is a disk-space failure: told by tar's
// own words in the command log (a write refused, or one the file system cut
// short), or by a command log that stayed empty since its own file system is
// full (the install areas' usage then reaches the log).
TEST_F(BundleTest, UnpackOutOfRoomIsADiskSpaceFailure)
{
    // 256 KiB of content against file systems of 64 KiB: the file cannot fit even where the
    // destination starts out empty.
    swdfixture::write_tree(root.path("/big"), {{"big.bin", std::string(256 << 10, 'x')}});
    const std::string tar = swdfixture::build_tar(root.path("/big"), {"big.bin"}, root.path("/in/big.tar"));
    // The command log lives in the scratch directory.
    const std::string scratch = root.path("/var/run/swdeploy");
    // Expected by the first two cases. The third has its own wording with a blank before the
    // comma, so the one text cannot replace the other.
    const std::string scan_hint =
        " Check the path /install/tmp/ and its parent directories, and remove unnecessary files\n";
    // Says which file system is full and when: an empty destination that is too small, a
    // destination filled beforehand, or one file system that holds both the command log and the
    // destination.
    enum class Full { during, before, with_log };
    struct Case {
        const char *what;
        Full full;
        std::vector<std::string> logged;
    } cases[] = {
        {"the destination fills up during the write", Full::during, {"Wrote only ", scan_hint}},
        {"the destination is full before", Full::before, {"Cannot write: No space left on device", scan_hint}},
        {"the command log's file system is full too",
         Full::with_log,
         {" Check the path /install/tmp/ and its parent directories , and remove unnecessary files\n", "du -ch"}},
    };
    // Takes every block of the file system that holds `dir`.
    auto fill = [](const std::string &dir) {
        std::ofstream out(dir + "/fill", std::ios::binary);
        const std::string block(4096, 'f');
        // The flush sends each block to the file system at once, so a full one ends the loop at
        // the block that no longer fits. The file stays in place after the stream is closed and
        // keeps the space taken.
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The log keeps growing over the cases. Cutting it at this length later on prevents a line
        // from an earlier case from satisfying the checks of the present one.
        const size_t mark = log().size();
        std::optional<std::string> got = swdtest::in_mount_namespace([&] {
            std::string d = root.path("/full");
            if (c.full == Full::with_log) {
                if (!swdtest::mount_tmpfs(scratch, 64, "mode=0700"))
                    return std::string("mount failed");
                // The order counts: a directory made before the mount would be hidden by it, and
                // one made after the filling might find no room.
                d = scratch + "/dest";
                swdtest::make_dirs(d);
                fill(scratch);
            } else {
                if (!swdtest::mount_tmpfs(d, 64))
                    return std::string("mount failed");
                if (c.full == Full::before)
                    fill(d);
            }
            char *err = nullptr;
            uint64_t rc = instcomm_extract_rpm_packages_from_bundle(tar.c_str(), d.c_str(), &err);
            // str turns a null pointer into "NULL", so the comparison below also demands that
            // running out of room leaves no error text.
            std::string out = std::to_string(rc) + " " + str(err);
            free(err);
            return out;
        });
        if (!got)
            SWD_NEEDS("a mount namespace of its own (root)");
        // The same code as for the tarball refused for lack of space, so callers see one result
        // whether the shortage is found before or during the unpacking.
        EXPECT_EQ(*got, std::to_string(0x40101278ca10081cull) + " NULL");
        const std::string logged = log().substr(mark);
        for (const std::string &l : c.logged)
            EXPECT_TRUE(contains(logged, l)) << l << "\n" << logged;
        EXPECT_TRUE(contains(logged, "Setting the disk space rc\n")) << logged;
    }
}
