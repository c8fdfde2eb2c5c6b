// Compatibility metadata gathered through the metadata script stand-in, and
// the version of an input file.
#include "compat_test_util.h"
#include "instcomm_compat.h"
#include "swp_builder.h"

#include <gtest/gtest.h>

#include <filesystem>

using compattest::contains;
using compattest::str;

namespace
{

// Runs shell commands through the logging wrapper, gathers metadata files into a work directory
// below the test's root, and reads the version of input files. The gathering takes files from an
// image, from packages and from the installed metadata folder, and hands back the directory's
// path, which the test frees. Within one test the work directory carries over from call to call,
// so the order of the calls matters: a later listing also shows that earlier files were cleared.
// Failures are recognised by fixed error codes together with lines in the log.
class MdataTest : public compattest::CompatTest
{
  protected:
    std::vector<std::string> files_in(const std::string &dir) const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            out.push_back(e.path().filename());
        // Iteration order is undefined; sorting makes the comparison with a fixed list possible.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> scratch_entries() const
    {
        // Searches the whole root, so a leftover is found wherever below it the output file was
        // placed.
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root.dir()))
            if (contains(e.path().filename().string(), "swmeta.sh.out"))
                out.push_back(e.path());
        return out;
    }
};

} // namespace

// The first command ends with 3, yet the fixed error code is expected, so the exit status itself
// does not reach the caller.
TEST_F(MdataTest, CommandOutputGoesToTheLogAndNothingStays)
{
    // The script's output reaches the log also when it fails, and its
    // failure is the call's.
    EXPECT_EQ(instcomm_exec_cmd_with_output_redirect("sh -c 'echo first-line; echo second-line >&2; exit 3'"),
              0x40101278ca100801u);
    std::string l = log();
    EXPECT_TRUE(contains(l, "first-line\n"));
    EXPECT_TRUE(contains(l, "second-line\n"));
    EXPECT_TRUE(contains(l, "cmd failed, "));
    EXPECT_TRUE(scratch_entries().empty());
    EXPECT_EQ(instcomm_exec_cmd_with_output_redirect("true"), 0u);

    // A command that does not fit is refused and not run.
    std::string marker = root.path("/ran");
    // The shell treats everything after the # as a comment, so this command would create the
    // marker even if it were cut short. A missing marker therefore proves that nothing ran, not
    // merely that the command failed.
    std::string cmd = "touch " + marker + " #" + std::string(4100, 'x');
    EXPECT_EQ(instcomm_exec_cmd_with_output_redirect(cmd.c_str()), 0x40101278ca100801u);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(contains(log(), "Buffer underrun error. Command "));
    EXPECT_EQ(instcomm_exec_cmd_with_output_redirect(nullptr), 0x40101278ca100801u);
}

TEST_F(MdataTest, GatheringEmptiesTheWorkDirectoryAndAddsTheInstalledFile)
{
    root.write("/pkg/etc/compat-mdata/old.xml", "<old/>");
    // Set back by an hour so that new.xml is clearly the later file. Of the two, only new.xml is
    // expected in the result; without the shift their times could be equal and the choice open.
    std::filesystem::last_write_time(root.path("/pkg/etc/compat-mdata/old.xml"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    root.write("/pkg/etc/compat-mdata/new.xml", "<new/>");
    // Left over from a supposed earlier run; it must be gone after the first gathering.
    root.write("/var/XML_EXTRACT_DIR_ZORVISSU/stale.xml", "x");
    char *dir = nullptr;
    ASSERT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, nullptr, 0, &dir), 0u) << log();
    EXPECT_EQ(str(dir), root.path("/var/XML_EXTRACT_DIR_ZORVISSU/"));
    free(dir);
    EXPECT_EQ(files_in(root.path("/var/XML_EXTRACT_DIR_ZORVISSU")), std::vector<std::string>{"new.xml"});
    EXPECT_TRUE(contains(log(), "Info: No V2 image details passed to init compat validation"));

    // A package named without a directory is found in the image cache; the
    // metadata files it installs join the installed one.
    swdfixture::RpmRecipe s;
    s.name = "quilvane-app";
    // The second file lies outside the metadata folder and must not appear in the listing.
    s.files = {{"/pkg/etc/compat-mdata/app.xml", "<app/>"}, {"/opt/app/bin", "x"}};
    std::string built = swdfixture::build_rpm(s, root.path("/install/instmgr_cache"));
    std::string base = std::filesystem::path(built).filename();
    char *pkgs[] = {base.data()};
    ASSERT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, pkgs, 1, &dir), 0u) << log();
    free(dir);
    EXPECT_EQ(files_in(root.path("/var/XML_EXTRACT_DIR_ZORVISSU")), (std::vector<std::string>{"app.xml", "new.xml"}));

    // An image's metadata files come first.
    swdfixture::write_tree(root.path("/isosrc"), {{"compat-mdata/image.xml", "<image/>"}, {"iso_info.txt", "x\n"}});
    std::string iso = swdfixture::build_iso(root.path("/isosrc"), root.path("/images/v2.iso"));
    ASSERT_EQ(instcomm_extract_compat_mdata_xml_files(iso.c_str(), nullptr, 0, &dir), 0u) << log();
    free(dir);
    // app.xml from the previous call is gone, so the work directory is emptied for each gathering
    // and not just for the first.
    EXPECT_EQ(files_in(root.path("/var/XML_EXTRACT_DIR_ZORVISSU")), (std::vector<std::string>{"image.xml", "new.xml"}));

    // A package that is nowhere ends the gathering.
    char *none[] = {const_cast<char *>("missing.rpm")};
    // dir still holds the pointer freed above, so the null expected next shows that a failing call
    // resets the output.
    EXPECT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, none, 1, &dir), 0x40101278ca100801u);
    EXPECT_EQ(dir, nullptr);
    EXPECT_TRUE(contains(log(), "Invalid image path " + root.path("/install/instmgr_cache/") +
                                    "missing.rpm specified in get compat info\n"));
    // A count of 2 without an array is an error, whereas a null array with count 0 was accepted
    // above.
    EXPECT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, nullptr, 2, &dir), 0x40101278ca100801u);
    EXPECT_EQ(instcomm_get_installed_compat_info(nullptr), 0x40101278ca100801u);
}

// A package whose metadata members hold a link to a folder elsewhere and a
// file below that link must not make the gathering write through it, whether
// the link's target is absolute or climbs out with "..": the package is
// refused and nothing lands outside.
TEST_F(MdataTest, PackageWithALinkAmongItsMetadataIsRefused)
{
    const std::string outside = root.path("/outside");
    swdtest::make_dirs(outside);
    // Surplus ".." steps at the file system root stay there, so 32 of them reach it from any
    // folder up to 32 levels deep. The target is then the outside path without its leading slash,
    // which substr(1) drops.
    std::string climb;
    for (int i = 0; i < 32; ++i)
        climb += "../";
    const struct {
        const char *name;
        std::string target;
    } cases[] = {
        {"quilvane-abs", outside},
        {"quilvane-rel", climb + outside.substr(1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        swdfixture::RpmRecipe s;
        s.name = c.name;
        // The link x points outside and x/evil lies below it, so unpacking that follows the link
        // would write evil into the outside folder.
        s.links = {{"/pkg/etc/compat-mdata/x", c.target}};
        s.files = {{"/pkg/etc/compat-mdata/x/evil", "<evil/>"}, {"/pkg/etc/compat-mdata/app.xml", "<app/>"}};
        std::string base =
            std::filesystem::path(swdfixture::build_rpm(s, root.path("/install/instmgr_cache"))).filename();
        // Building the package already puts evil into the outside folder through the link. remove
        // returns true only if the file was there, so this confirms that the link leads to the
        // right place and clears the file, leaving the later check to judge the gathering alone.
        ASSERT_TRUE(std::filesystem::remove(outside + "/evil")) << "the builder wrote through the link";
        char *pkgs[] = {base.data()};
        char *dir = nullptr;
        EXPECT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, pkgs, 1, &dir), 0x40101278ca100801u);
        EXPECT_EQ(dir, nullptr);
        EXPECT_FALSE(std::filesystem::exists(outside + "/evil")) << "written through the package's link";
        EXPECT_TRUE(contains(log(), "a metadata member is not a plain file or directory below its folder"));
    }
}

TEST_F(MdataTest, VersionOfAnInputFile)
{
    std::string r = rpm({.name = "quilvane-app", .version = "6.1.2"});
    char *v = nullptr;
    ASSERT_EQ(instcomm_pkg_get_version(r.c_str(), &v), 0u) << log();
    EXPECT_STREQ(v, "6.1.2");
    free(v);
    // Cleared after the free, so that the null expected below means the failing call handed out
    // nothing.
    v = nullptr;
    // The file is in the image cache and is named below without a directory. The log line about
    // its type shows that it was found there, unlike absent.rpm, which is reported as not
    // existing.
    root.write("/install/instmgr_cache/notes.txt", "just text\n");
    EXPECT_EQ(instcomm_pkg_get_version("notes.txt", &v), 0x40101278ca100801u);
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(contains(log(), "ERROR: unsupported package type 5 for which version can't be found\n"));
    EXPECT_EQ(instcomm_pkg_get_version("absent.rpm", &v), 0x40101278ca100801u);
    EXPECT_TRUE(contains(log(), "ERROR: given file absent.rpm does not exist\n"));
    // A null name has its own error code, ending in 803 where the other failures end in 801.
    EXPECT_EQ(instcomm_pkg_get_version(nullptr, &v), 0x40101278ca100803u);
}
