// Bundle information files: the parser, the record life, the check of the
// RPMs found against the declared ones, and the bundle MD5.
#include "inputfiles_test_util.h"
#include "instcomm_rpm_bundle_info.h"

#include <gtest/gtest.h>

using inputtest::contains;
using inputtest::str;

namespace
{

// Holds one parsed record and one error text at a time, both owned by the fixture. A test may
// parse as often as it likes, but pointers taken from info or err end with the next parse.
class BundleInfoTest : public inputtest::InputTest
{
  protected:
    // Parses the text; the error text is kept in err.
    uint64_t parse(const std::string &text)
    {
        root.write("/b/bundle_info.txt", text);
        free(err);
        err = nullptr;
        // Clears the old record and sets info to null, so a null info after a failed parse shows
        // that the call left no record behind.
        free_bundle_info(&info);
        return instcomm_get_bundle_info_from_mdata_file(path.c_str(), &info, &err);
    }
    // Frees what the last call left; both pointers may be null here, as after a failed parse or a
    // parse without an error.
    ~BundleInfoTest() override
    {
        free_bundle_info(&info);
        free(err);
    }
    // The base class is constructed first, so root is ready for this initializer. It must name the
    // same file that parse() writes.
    std::string path = root.path("/b/bundle_info.txt");
    bundle_info_t *info = nullptr;
    char *err = nullptr;
};

} // namespace

TEST_F(BundleInfoTest, FullFileWithPackagesSortedByName)
{
    swdfixture::BundleInfoRecipe recipe;
    // Declared in the order c, a, b, so the checks by index below pass only if the parser sorts: a
    // at 0, b at 1, c at 2.
    recipe.packages = {{"quilvane-c-1.0-r1.x86_64.rpm", "cccccccccccccccccccccccccccccccc", "rp", "PD"},
                       {"quilvane-a-1.0-r1.x86_64.rpm", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "all", "PI"},
                       {"quilvane-b-1.0-r1.x86_64.rpm", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "lc", "PD", "extra"}};
    std::string text = swdfixture::bundle_info_text(recipe);
    // Three words do not make a package; a later key wins; no blank after
    // the colon still gives the value.
    text += "Package: short md5 rp\nVersion: 6.1.3\nRelease:r613\n";
    ASSERT_EQ(parse(text), 0u) << str(err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(str(info->name), "quilvane-bundle");
    EXPECT_EQ(str(info->version), "6.1.3");
    EXPECT_EQ(str(info->parent_version), "6.1.0");
    EXPECT_EQ(str(info->release), "r613");
    EXPECT_EQ(str(info->os), "zorv");
    EXPECT_EQ(str(info->platform), "quilvane");
    EXPECT_EQ(str(info->package_type), "PACKAGE");
    EXPECT_EQ(str(info->package_presence), "MANDATORY");
    EXPECT_EQ(str(info->restart_type), "dependent");
    EXPECT_EQ(str(info->install_method), "inst");
    EXPECT_EQ(str(info->md5sum), "0123456789abcdef0123456789abcdef");
    ASSERT_EQ(info->package_count, 3u);
    EXPECT_EQ(str(info->packages[0].name), "quilvane-a-1.0-r1.x86_64.rpm");
    EXPECT_EQ(str(info->packages[0].cards), "all");
    EXPECT_EQ(str(info->packages[0].pipd), "PI");
    EXPECT_EQ(str(info->packages[1].name), "quilvane-b-1.0-r1.x86_64.rpm");
    EXPECT_EQ(str(info->packages[1].pipd), "PD");
    EXPECT_EQ(str(info->packages[2].md5), "cccccccccccccccccccccccccccccccc");
    EXPECT_EQ(info->packages[2].arch, nullptr);
}

TEST_F(BundleInfoTest, HostIsoNeedsNoMd5AndMissingFieldsFail)
{
    swdfixture::BundleInfoRecipe recipe;
    recipe.package_type = "HOST-ISO";
    recipe.md5sum.clear();
    ASSERT_EQ(parse(swdfixture::bundle_info_text(recipe)), 0u) << str(err);
    EXPECT_EQ(str(info->md5sum), "");
    EXPECT_EQ(info->package_count, 0u);
    // Without packages a parsed record has a null list, so readers must go by package_count before
    // they touch it.
    EXPECT_EQ(info->packages, nullptr);

    // The exception holds for the type as written only.
    recipe.package_type = "host-iso";
    EXPECT_NE(parse(swdfixture::bundle_info_text(recipe)), 0u);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(str(err), "E:Failed to get metadata information from " + path + ": MD5 field is NULL;");

    swdfixture::BundleInfoRecipe no_release;
    no_release.release.clear();
    std::string text = swdfixture::bundle_info_text(no_release);
    // Drops the blank after the colon, so the key is directly followed by the line end. If the
    // text were not found, replace() would throw and the test would fail rather than check the
    // wrong input.
    text.replace(text.find("Release: \n"), 10, "Release:\n");
    EXPECT_NE(parse(text), 0u);
    EXPECT_EQ(str(err), "E:Failed to get metadata information from " + path + ": Atleast one of the fields is NULL;");

    // The error text is optional: with a null pointer for it, the return code alone tells a file
    // that does not exist (ending in 801) from a null path (803).
    EXPECT_EQ(instcomm_get_bundle_info_from_mdata_file(root.path("/none").c_str(), &info, nullptr),
              0x40101278ca100801u);
    EXPECT_EQ(instcomm_get_bundle_info_from_mdata_file(nullptr, &info, nullptr), 0x40101278ca100803u);
}

TEST_F(BundleInfoTest, ManyPackagesAndLongWordsAreTakenWhole)
{
    // More than 128 packages and words longer than any fixed buffer.
    swdfixture::BundleInfoRecipe recipe;
    recipe.name = std::string(3000, 'n');
    // Counting from 1000 gives every name four digits, so name order equals number order and the
    // last of the 300 is pkg1299.
    for (int i = 0; i < 300; ++i)
        recipe.packages.push_back({"pkg" + std::to_string(1000 + i), std::string(40, 'f'), "all", "PD"});
    ASSERT_EQ(parse(swdfixture::bundle_info_text(recipe)), 0u) << str(err);
    EXPECT_EQ(str(info->name).size(), 3000u); // lines are read whole, never in pieces
    ASSERT_EQ(info->package_count, 300u);
    EXPECT_EQ(str(info->packages[299].name), "pkg1299");
}

TEST_F(BundleInfoTest, FoundRpmsAgainstTheDeclaredOnes)
{
    swdfixture::BundleInfoRecipe recipe;
    // A type other than SMU or PACKAGE, so that the RPMs are really compared.
    recipe.package_type = "other";
    recipe.packages = {{"quilvane-a-1.0", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "all", "PD"},
                       {"quilvane-b-1.0", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "all", "PD"}};
    ASSERT_EQ(parse(swdfixture::bundle_info_text(recipe)), 0u);
    // The found names carry release and architecture beyond the declared ones, and the first
    // digest is followed by a file name; both still match. The casts only fit the parameter type,
    // as the strings are literals and must not be written to.
    char *names[] = {const_cast<char *>("quilvane-a-1.0-r1.x86_64.rpm"),
                     const_cast<char *>("quilvane-b-1.0-r1.x86_64.rpm")};
    char *md5s[] = {const_cast<char *>("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  quilvane-a"),
                    const_cast<char *>("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")};
    EXPECT_EQ(is_bundle_valid(2, names, md5s, info), 1u);
    // The file says "other", but by now the record holds the type in upper case.
    EXPECT_EQ(str(info->package_type), "OTHER");
    // Differs from the declared digest in the last character only.
    md5s[1] = const_cast<char *>("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc");
    EXPECT_EQ(is_bundle_valid(2, names, md5s, info), 0u);
    EXPECT_TRUE(contains(log(), "is_bundle_valid: RPM md5 mismtach! run-time RPM md5=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc, "
                                "build-time RPM md5=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"));
    // One RPM found against two declared; its own digest matches, so the count alone is reason to
    // refuse.
    EXPECT_EQ(is_bundle_valid(1, names, md5s, info), 0u);
    EXPECT_EQ(is_bundle_valid(2, names, nullptr, info), 0u);
    EXPECT_EQ(is_bundle_valid(0, nullptr, nullptr, nullptr), 0u);

    // SMU and PACKAGE bundles are valid whatever their RPMs.
    free(info->package_type);
    // The record owns its strings and frees them with free(), so the new type must come from the
    // heap, not be a literal. The call below passes the same arguments that were refused above
    // with a count of 1.
    info->package_type = strdup("smu");
    EXPECT_EQ(is_bundle_valid(1, names, md5s, info), 1u);
}

TEST_F(BundleInfoTest, RecordLife)
{
    bundle_info_t *rpm = nullptr;
    ASSERT_EQ(inst_common_alloc_bundle_info_for_rpm(&rpm), 0u);
    EXPECT_EQ(rpm->package_count, 0u);
    // Unlike a parsed record without packages, this one has a list even at count 0, with a first
    // element that can be read.
    ASSERT_NE(rpm->packages, nullptr);
    EXPECT_EQ(rpm->packages[0].name, nullptr);
    EXPECT_EQ(str(rpm->md5sum), "");
    free_bundle_info(&rpm);
    EXPECT_EQ(rpm, nullptr);
    // A pointer already cleared and a null argument must both be accepted.
    free_bundle_info(&rpm);
    free_bundle_info(nullptr);

    auto *list = static_cast<bundle_pkg_info_t *>(calloc(1, sizeof(bundle_pkg_info_t)));
    // The count is 0 but the block is allocated, so the call must not return early on the count.
    free_bundle_pkg_info_list(0, &list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(BundleInfoTest, BundleMd5OfTheRpmsInNameOrder)
{
    // Written in the order b, a, so the digest of "first" then "second" shows that names decide,
    // not the order of creation.
    root.write("/u/b.rpm", "second");
    root.write("/u/a.rpm", "first");
    root.write("/u/bundle_info.txt", "not part of it");
    char cwd_before[4096];
    // The working directory belongs to the whole process, so a call that left it changed would
    // disturb whatever runs next.
    ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
    char *md5 = nullptr;
    ASSERT_EQ(instcomm_compute_bundle_md5_in_dir(root.path("/u").c_str(), &md5, &err), 0u);
    root.write("/joined", "firstsecond");
    EXPECT_EQ(str(md5), swdfixture::md5_of(root.path("/joined")));
    free(md5);
    char cwd_after[4096];
    ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
    EXPECT_STREQ(cwd_after, cwd_before);
    EXPECT_EQ(instcomm_compute_bundle_md5_in_dir(root.path("/missing").c_str(), &md5, &err), 22u);
    EXPECT_EQ(str(err), "E:Failed to access() directory " + root.path("/missing") + " (No such file or directory);");

    // A directory without RPMs has no digest (not the digest of nothing).
    root.write("/none/bundle_info.txt", "x");
    // md5 still holds the address freed above; it is reset so that the null check below tells
    // whether this call set it.
    md5 = nullptr;
    free(err);
    err = nullptr;
    EXPECT_NE(instcomm_compute_bundle_md5_in_dir(root.path("/none").c_str(), &md5, &err), 0u);
    EXPECT_EQ(md5, nullptr);
    // Only the start of the message is compared; the rest of the command and its outcome are left
    // open.
    EXPECT_TRUE(str(err).find("E:Failed to run the command 'cd " + root.path("/none")) == 0) << str(err);
}
