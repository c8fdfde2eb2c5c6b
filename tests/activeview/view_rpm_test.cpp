// The install view end to end with real packages: RPMs built by the fixture
// tool and installed into the node root's database, load paths written and
// changed through the activation operations, views laid from the package
// database, and the changed files between two load paths.
#include "ldpath_activate.h"
#include "ldpath_services.h"
#include "ldpath_str.h"
#include "ldpath_table.h"
#include "ldpath_test_util.h"
#include "ldpath_view.h"
#include "rpm_db.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using ldtest::take;
using Files = std::vector<std::pair<std::string, std::string>>;

// Paths under this root are written as the node sees them, without the fixture's temporary root in
// front. The expected link targets below are built from it in the same form.
const std::string kPkgRoot = "/opt/ostrela/ZORV/packages";

// Each test builds packages, installs them into the database under its own root, and then checks
// two results separately: the load-path text through ldpath_of and the symlinks through link_at.
// Checking both matters because one can change without the other.
class ViewRpmTest : public swdtest::RootedTest
{
  protected:
    // The packaging format is shared state that outlives a test. It is reset on both sides because
    // NewFormatViewAndDiff turns it on, and a failed ASSERT there leaves the body early while
    // TearDown still runs.
    void SetUp() override { ldtest::set_new_format(false); }
    void TearDown() override { ldtest::set_new_format(false); }

    // A package whose files lie below its package directory.
    std::string build(const std::string &name, const std::string &version, const std::string &dir, const Files &files,
                      const std::string &group = "Zorv", std::vector<std::pair<std::string, std::string>> tags = {},
                      const std::vector<std::string> &ghosts = {})
    {
        // The directory is passed apart from name and version because its form depends on the
        // format: alpha-1.0 in the old one, quilvane-a-1.0-r7 with the release in the new one. The
        // two must be kept in step by the caller.
        swdfixture::RpmRecipe s;
        s.name = name;
        s.version = version;
        s.release = "r7";
        s.group = group;
        s.tags = std::move(tags);
        for (const auto &[rel, content] : files)
            s.files.emplace_back(kPkgRoot + "/" + dir + "/" + rel, content);
        // Ghosts are given by path alone, with no content, unlike the pairs in files.
        for (const std::string &rel : ghosts)
            s.ghosts.push_back(kPkgRoot + "/" + dir + "/" + rel);
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

    void install(const std::vector<std::string> &paths) { swdtest::install_rpms(paths); }

    std::string ldpath_of(const char *r, int vm_type = 3)
    {
        char *s = nullptr;
        // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
        // A failed read is recorded and the caller's comparison still runs.
        EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&s, r, vm_type, nullptr), 0u);
        return take(s);
    }

    std::string link_at(const std::string &abs)
    {
        char target[4096];
        // readlink adds no terminating null, so the string is built from the returned length. The
        // target is read as text and not followed; a missing path or something that is not a
        // symlink gives "(none)".
        ssize_t n = readlink(root.path(abs).c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("(none)");
    }
};

// Old packaging format, the node root given as the root of every step.
TEST_F(ViewRpmTest, AddAndRemoveInTheLocalLoadPath)
{
    // alpha owns a %ghost log file: rpm lists it without a digest, and it
    // takes its place in the view as the package's other files do.
    std::vector<std::string> rpms = {
        build("beta", "1.0", "beta-1.0", {{"bin/x", "b"}, {"lib/only-b", "b"}}),
        build("alpha", "1.0", "alpha-1.0", {{"bin/x", "a"}, {"bin/only-a", "a"}}, "Zorv", {}, {"log/alpha.log"})};
    install(rpms);
    const char *r = root.dir().c_str();
    // Starting from an empty load path means that the text checked after the add comes from the
    // two packages alone.
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", r, 3, nullptr), 0u);
    std::vector<char *> files = ldtest::c_texts(rpms);
    // The packages are passed as beta, alpha but the load path is expected as alpha, beta. Both
    // ship bin/x, so the order decides the link: the package that stands first wins.
    ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files.data(), 2, r, 3, 1, 0), 0u);
    EXPECT_EQ(ldpath_of(r), "alpha-1.0:beta-1.0");
    EXPECT_EQ(link_at("/pkg/bin/x"), kPkgRoot + "/alpha-1.0/bin/x");
    EXPECT_EQ(link_at("/pkg/bin/only-a"), kPkgRoot + "/alpha-1.0/bin/only-a");
    EXPECT_EQ(link_at("/pkg/lib/only-b"), kPkgRoot + "/beta-1.0/lib/only-b");
    EXPECT_EQ(link_at("/pkg/log/alpha.log"), kPkgRoot + "/alpha-1.0/log/alpha.log");

    char *first[] = {const_cast<char *>("alpha-1.0")};
    // Removal takes the load-path element, alpha-1.0, where the add above takes package file
    // paths. With alpha gone, bin/x must fall back to beta's copy rather than disappear.
    ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(first, 1, r, 3, 1, 0), 0u);
    EXPECT_EQ(ldpath_of(r), "beta-1.0");
    EXPECT_EQ(link_at("/pkg/bin/x"), kPkgRoot + "/beta-1.0/bin/x");
    // symlink_status looks at the link itself. The targets lack the temporary root, so a plain
    // exists would follow a leftover link to a path outside it and could report false although the
    // link is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/pkg/bin/only-a"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/pkg/log/alpha.log"))));

    // Without the symlink flag only the load-path file changes.
    ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files.data() + 1, 1, r, 3, 0, 0), 0u);
    EXPECT_EQ(ldpath_of(r), "alpha-1.0:beta-1.0");
    // The link still leads to beta although alpha is now first in the load path, which shows that
    // the view was not touched.
    EXPECT_EQ(link_at("/pkg/bin/x"), kPkgRoot + "/beta-1.0/bin/x");

    // The first load path from every installed package, with its view.
    fs::remove_all(root.path("/pkg"));
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, r, 3, 1, 0, &err), 0u) << take(err);
    EXPECT_EQ(ldpath_of(r), "alpha-1.0:beta-1.0");
    EXPECT_EQ(link_at("/pkg/bin/x"), kPkgRoot + "/alpha-1.0/bin/x");
    EXPECT_EQ(link_at("/pkg/lib/only-b"), kPkgRoot + "/beta-1.0/lib/only-b");
}

// New packaging format: card-type directories, the replace rule, and the
// changed files between the old and the new load path.
TEST_F(ViewRpmTest, NewFormatViewAndDiff)
{
    ldtest::set_new_format(true);
    auto tags = [] {
        return std::vector<std::pair<std::string, std::string>>{{"PACKAGETYPE", "PKG"},
                                                                {"PACKAGEPRESENCE", "MANDATORY"}};
    };
    // The first directory level selects by card type and is dropped from the view: rp/bin/tool
    // becomes /pkg/bin/tool and all/lib/libq.so becomes /pkg/lib/libq.so. For VM type 3 the sc
    // file gets no link.
    install({build("quilvane-a", "1.0", "quilvane-a-1.0-r7",
                   {{"rp/bin/tool", "a1"}, {"all/lib/libq.so", "same"}, {"sc/bin/sc-only", "s"}}, "YOSS-ZORV", tags()),
             build("quilvane-b", "1.0", "quilvane-b-1.0-r7", {{"rp/bin/btool", "b1"}}, "YOSS-ZORV", tags())});
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 0, &err), 0u) << take(err);
    const std::string old_ldpath = ldpath_of(nullptr);
    EXPECT_EQ(old_ldpath, "quilvane-a-1.0-r7:quilvane-b-1.0-r7");
    EXPECT_EQ(link_at("/pkg/bin/tool"), kPkgRoot + "/quilvane-a-1.0-r7/rp/bin/tool");
    EXPECT_EQ(link_at("/pkg/lib/libq.so"), kPkgRoot + "/quilvane-a-1.0-r7/all/lib/libq.so");
    EXPECT_EQ(link_at("/pkg/bin/sc-only"), "(none)");

    // A new version of quilvane-a and another vendor's package.
    std::vector<std::string> rpms = {
        build("quilvane-a", "1.1", "quilvane-a-1.1-r7", {{"rp/bin/tool", "a2"}, {"all/lib/libq.so", "same"}},
              "YOSS-ZORV", tags()),
        build("outsider", "3.0", "outsider-3.0-r7", {{"rp/bin/out", "o"}}, "YOSS-ZORV", tags())};
    std::vector<char *> files = ldtest::c_texts(rpms);
    char *next = nullptr, *added = nullptr, *replaced = nullptr;
    // This works on package files that are not yet installed. Version 1.1 takes the place of 1.0
    // at the front, quilvane-b stays, and outsider must appear in none of the three texts.
    ASSERT_EQ(instcomm_ldpath_acti_create_ldpath(files.data(), 2, nullptr, old_ldpath.c_str(), &next, &added, &replaced,
                                                 nullptr, nullptr, 0, &err),
              0u)
        << take(err);
    std::string new_ldpath = take(next);
    EXPECT_EQ(new_ldpath, "quilvane-a-1.1-r7:quilvane-b-1.0-r7");
    EXPECT_EQ(take(added), "quilvane-a-1.1-r7");
    EXPECT_EQ(take(replaced), "quilvane-a-1.0-r7");

    // The tables are loaded from the package database, so 1.1 has to be installed first. Version
    // 1.0 must remain there too, since the old table is loaded after this step.
    install({rpms[0]});
    file_table *old_t = nullptr, *new_t = nullptr;
    ASSERT_EQ(instcomm_ldpath_load_files_from_ldpath_str(old_ldpath.c_str(), nullptr, 3, &old_t, 0, &err), 0u)
        << take(err);
    ASSERT_EQ(instcomm_ldpath_load_files_from_ldpath_str(new_ldpath.c_str(), nullptr, 3, &new_t, 0, &err), 0u)
        << take(err);
    file_diff *diffs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(instcomm_ldpath_get_files_diff(old_t, new_t, new_t, old_t, &diffs, &count, &err), 0u);
    std::map<std::string, std::pair<uint32_t, std::string>> got;
    // Keying by view path makes the checks independent of the order of the list. A null real_path
    // is replaced because a std::string cannot be built from it.
    for (uint32_t i = 0; i < count; ++i)
        got[diffs[i].view_path] = {diffs[i].diff_tag, diffs[i].real_path ? diffs[i].real_path : "(none)"};
    // The size is checked before the lookups because operator[] would insert an entry for a
    // missing path.
    EXPECT_EQ(got.size(), 3u);
    // The tool's content went from a1 to a2, giving tag 2. The library has the same content in
    // both versions and gets tag 1, as does btool, whose package did not change.
    EXPECT_EQ(got["/pkg/bin/tool"], std::make_pair(2u, kPkgRoot + "/quilvane-a-1.1-r7/rp/bin/tool"));
    EXPECT_EQ(got["/pkg/lib/libq.so"], std::make_pair(1u, kPkgRoot + "/quilvane-a-1.1-r7/all/lib/libq.so"));
    EXPECT_EQ(got["/pkg/bin/btool"], std::make_pair(1u, kPkgRoot + "/quilvane-b-1.0-r7/rp/bin/btool"));
    ASSERT_EQ(instcomm_ldpath_update_changed_symlinks(diffs, count, &err), 0u) << take(err);
    // A file with tag 1 still needs its link renewed: the content is the same, but it now lies in
    // the 1.1 directory.
    EXPECT_EQ(link_at("/pkg/lib/libq.so"), kPkgRoot + "/quilvane-a-1.1-r7/all/lib/libq.so");
    EXPECT_EQ(link_at("/pkg/bin/tool"), kPkgRoot + "/quilvane-a-1.1-r7/rp/bin/tool");
    instcomm_ldpath_free_file_diff_list(&diffs, count);
    instcomm_file_table_delete(&old_t);
    instcomm_file_table_delete(&new_t);
}

// Old packaging format: the add rule with the build-time table; the replaced
// text is left alone.
TEST_F(ViewRpmTest, OldFormatActivation)
{
    std::vector<std::string> rpms = {build("quilvane-c", "2.0", "quilvane-c-2.0", {{"bin/c", "c"}})};
    std::vector<char *> files = ldtest::c_texts(rpms);
    char *next = nullptr, *added = nullptr, *err = nullptr;
    // This points to a string literal, so the call must neither write to it nor free it, and it is
    // not passed to take afterwards.
    char *replaced = const_cast<char *>("untouched");
    ASSERT_EQ(instcomm_ldpath_acti_create_ldpath(files.data(), 1, nullptr, "quilvane-a-1.0", &next, &added, &replaced,
                                                 nullptr, nullptr, 0, &err),
              0u)
        << take(err);
    // quilvane-a-1.0 exists here only as load-path text, with no package built for it. The new
    // package has nothing to replace and goes after it.
    EXPECT_EQ(take(next), "quilvane-a-1.0:quilvane-c-2.0");
    EXPECT_EQ(take(added), "quilvane-c-2.0");
    EXPECT_STREQ(replaced, "untouched");
}

} // namespace
