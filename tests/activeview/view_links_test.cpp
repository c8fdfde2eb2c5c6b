// The symlink tree of the install view and the changed files between two
// views: laying the view, re-linking changed packages, diff tags, and
// applying a changed-file list. Files come from a fake rpm.
#include "ldpath_services.h"
#include "ldpath_table.h"
#include "ldpath_test_util.h"
#include "ldpath_view.h"
#include "swd_test_support.h"
#include "view_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;
using ldtest::take;
using viewtest::Diffs;
using viewtest::kPkgRoot;
using viewtest::link_at;
using viewtest::Table;

// Builds the target a view link is expected to have: package root, package element, then the path
// inside the package.
std::string real(const std::string &pkg, const std::string &rel)
{
    return std::string(kPkgRoot) + "/" + pkg + "/" + rel;
}

// Two fake packages share bin/ls and each has one file of its own. The shared file shows which
// package wins, the others show links being added and removed.
class ViewLinksTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        ldtest::set_new_format(false);
        rpm.files("a-1", {"bin/ls", "bin/only-a"});
        rpm.files("b-1", {"bin/ls", "bin/only-b"});
    }
    // The base class is built first, so root already exists when the fake rpm is tied to it.
    viewtest::FakeRpm rpm{root};
};

TEST_F(ViewLinksTest, LaysTheViewFirstPackageFirst)
{
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("a-1:b-1", nullptr, 3, 0, &err), 0u) << take(err);
    // Both packages hold bin/ls; the one named first in the path gets the link.
    EXPECT_EQ(link_at(root, "/pkg/bin/ls"), real("a-1", "bin/ls"));
    EXPECT_EQ(link_at(root, "/pkg/bin/only-a"), real("a-1", "bin/only-a"));
    EXPECT_EQ(link_at(root, "/pkg/bin/only-b"), real("b-1", "bin/only-b"));

    // The first package leaves: its links re-point or go.
    ASSERT_EQ(instcomm_ldpath_update_pkg_symlinks("a-1", "b-1", nullptr, 3, 0), 0u);
    EXPECT_EQ(link_at(root, "/pkg/bin/ls"), real("b-1", "bin/ls"));
    // symlink_status looks at the link itself. A plain exists() follows it and would report a
    // dangling link as absent, which would hide a link that was left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/pkg/bin/only-a"))));
    EXPECT_EQ(link_at(root, "/pkg/bin/only-b"), real("b-1", "bin/only-b"));

    // Under a root prefix the links lie below it and point to the real path.
    const std::string prefix = root.path("/mnt/p");
    ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("b-1", prefix.c_str(), 3, 0, &err), 0u) << take(err);
    // The link lies below the prefix but its target does not mention it: /mnt/p/pkg/bin/ls points
    // to the same path as a link without a prefix.
    EXPECT_EQ(link_at(root, "/mnt/p/pkg/bin/ls"), real("b-1", "bin/ls"));
}

TEST_F(ViewLinksTest, FailuresOfTheSymlinkOperations)
{
    char *err = nullptr;
    // A package with no files is no failure, and the view directory is not even created for it.
    rpm.files("empty-1", {});
    EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("empty-1", nullptr, 3, 0, &err), 0u);
    EXPECT_FALSE(fs::exists(root.path("/pkg")));
    // A path without a single element is refused, unlike a path whose package turns out to have no
    // files.
    for (const char *s : {"", ":"}) {
        EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(s, nullptr, 3, 0, &err), 0x40101278ca100803ULL);
        EXPECT_EQ(take(err), "E:Hit an unexpected error while updating symlinks from RPM list;");
    }
    EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(nullptr, nullptr, 3, 0, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while updating symlinks from loadpath string;");
    // The failure is reported at two levels, and the texts are appended in the order they arise:
    // first the package that failed, then the list as a whole.
    EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("gone-1", nullptr, 3, 0, &err), 0x40101278ca100801ULL);
    EXPECT_EQ(take(err), "E:Failed to load files from RPM gone-1;E:Failed to load files from RPM list;");

    // A directory at a view path stops the walk there.
    swdtest::make_dirs(root.path("/pkg/bin/only-a"));
    // The system error number sits in the low bits of the code, so EEXIST can be read back from
    // it.
    EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("a-1:b-1", nullptr, 3, 0, &err),
              0x40001278ca100000ULL | EEXIST);
    EXPECT_EQ(take(err), "E:Failed to create symlink /pkg/bin/only-a -> " + real("a-1", "bin/only-a") +
                             ";E:Failed to update symlinks from file table;");
    // There is no roll-back. The link to bin/ls, made before the failure, stays, while bin/only-b,
    // which comes after it, was not reached.
    EXPECT_EQ(link_at(root, "/pkg/bin/ls"), real("a-1", "bin/ls"));
    EXPECT_EQ(link_at(root, "/pkg/bin/only-b"), "");

    // A null path and one without elements give the same code, whether it is the changed packages
    // or the load path that is missing.
    EXPECT_EQ(instcomm_ldpath_update_pkg_symlinks("a-1", nullptr, nullptr, 3, 0), 0x40101278ca100803ULL);
    EXPECT_EQ(instcomm_ldpath_update_pkg_symlinks(nullptr, "a-1", nullptr, 3, 0), 0x40101278ca100803ULL);
    EXPECT_EQ(instcomm_ldpath_update_pkg_symlinks("", "a-1", nullptr, 3, 0), 0x40101278ca100803ULL);
    EXPECT_EQ(instcomm_ldpath_update_pkg_symlinks("a-1", ":", nullptr, 3, 0), 0x40101278ca100803ULL);
}

// Compares an old and a new view over a list of candidate paths. The third argument of add() is
// the content text that is compared; a file that moves to another package with equal content
// counts as unchanged.
TEST_F(ViewLinksTest, DiffTags)
{
    Table old_view, new_view, cand, cand2;
    ASSERT_EQ(old_view.add("a-1", "bin/same", "11"), 0u);
    ASSERT_EQ(old_view.add("a-1", "bin/changed", "22"), 0u);
    ASSERT_EQ(old_view.add("a-1", "bin/gone", "33"), 0u);
    ASSERT_EQ(old_view.add("a-1", "bin/link", ""), 0u);
    ASSERT_EQ(new_view.add("b-1", "bin/same", "11"), 0u); // moved to b-1, same content
    ASSERT_EQ(new_view.add("b-1", "bin/changed", "2x"), 0u);
    ASSERT_EQ(new_view.add("b-1", "bin/new", "44"), 0u);
    ASSERT_EQ(new_view.add("b-1", "bin/link", ""), 0u);
    // The candidates are all listed under a-1, yet the results name b-1 for files of the new view.
    // A candidate thus supplies only the path to look at, and the real path comes from the views.
    for (const char *rel : {"bin/same", "bin/changed", "bin/gone", "bin/new", "bin/link"})
        ASSERT_EQ(cand.add("a-1", rel), 0u);
    ASSERT_EQ(cand2.add("c-1", "bin/changed"), 0u); // listed once, from the first table
    // This path is in neither view. It is still reported, as gone and without a real path.
    ASSERT_EQ(cand2.add("c-1", "bin/nowhere"), 0u);

    struct Want {
        const char *view;
        std::string real;
        uint32_t tag;
    };
    // The tags are 1 for unchanged, 2 for changed, 3 for new and 4 for gone. The real path is
    // taken from the new view if the file is there, otherwise from the old one. The order is that
    // of the candidates, first table first.
    const std::vector<Want> want = {
        {"/pkg/bin/same", real("b-1", "bin/same"), 1}, {"/pkg/bin/changed", real("b-1", "bin/changed"), 2},
        {"/pkg/bin/gone", real("a-1", "bin/gone"), 4}, {"/pkg/bin/new", real("b-1", "bin/new"), 3},
        {"/pkg/bin/link", real("b-1", "bin/link"), 1}, {"/pkg/bin/nowhere", "(none)", 4}};
    // Under the marker only tag 1 turns into 2; new and gone files keep their tags.
    auto check = [&](const Diffs &d, bool all_changed) {
        ASSERT_EQ(d.count, want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_STREQ(d.list[i].view_path, want[i].view);
            // A null real path is mapped to "(none)" first, because a std::string cannot be built
            // from a null pointer.
            EXPECT_EQ(std::string(d.list[i].real_path ? d.list[i].real_path : "(none)"), want[i].real) << i;
            uint32_t tag = all_changed && want[i].tag == 1 ? 2 : want[i].tag;
            EXPECT_EQ(d.list[i].diff_tag, tag) << want[i].view;
        }
    };
    {
        Diffs d;
        ASSERT_EQ(instcomm_ldpath_get_files_diff(old_view.t, new_view.t, cand.t, cand2.t, &d.list, &d.count, nullptr),
                  0u);
        check(d, false);
    }
    // While this marker file exists, unchanged files are reported as changed.
    viewtest::marker(root, "/tmp/inst_ut_agt_all_files_changed");
    {
        Diffs d;
        ASSERT_EQ(instcomm_ldpath_get_files_diff(old_view.t, new_view.t, cand.t, cand2.t, &d.list, &d.count, nullptr),
                  0u);
        check(d, true);
    }
    EXPECT_TRUE(fs::exists(root.path("/tmp/inst_ut_agt_all_files_changed"))); // stays
    // The call leaves the marker in place, so the test removes it before the calls below.
    fs::remove(root.path("/tmp/inst_ut_agt_all_files_changed"));

    // Without an old view each file of the new one counts as new, so bin/same changes from tag 1
    // to 3. Here bin/gone is in no table and has no real path. With no second candidate table
    // there are five entries, not six.
    Diffs no_old;
    ASSERT_EQ(
        instcomm_ldpath_get_files_diff(nullptr, new_view.t, cand.t, nullptr, &no_old.list, &no_old.count, nullptr), 0u);
    ASSERT_EQ(no_old.count, 5u);
    EXPECT_EQ(no_old.list[0].diff_tag, 3u);
    EXPECT_EQ(no_old.list[2].diff_tag, 4u);
    EXPECT_EQ(no_old.list[2].real_path, nullptr);

    // Only candidates are compared, so an empty table gives no entries although the two views
    // differ.
    Table empty;
    Diffs none;
    ASSERT_EQ(
        instcomm_ldpath_get_files_diff(old_view.t, new_view.t, empty.t, nullptr, &none.list, &none.count, nullptr), 0u);
    EXPECT_EQ(none.count, 0u);
    // Freeing has to accept a null list even with a count of 3, and a null place as well.
    file_diff *null_list = nullptr;
    instcomm_ldpath_free_file_diff_list(&null_list, 3);
    instcomm_ldpath_free_file_diff_list(nullptr, 3);
}

TEST_F(ViewLinksTest, ApplyingAChangedFileList)
{
    // A plain file stands in for the old link, so removal is not limited to links. Writing it also
    // puts /pkg/bin in place, which the symlink below needs.
    root.write("/pkg/bin/gone", "");
    ASSERT_EQ(symlink("/old/target", root.path("/pkg/bin/same").c_str()), 0);
    // The list only points into these strings, so they have to outlive both calls that use it.
    std::string same = real("b-1", "bin/same"), added = real("b-1", "sub/dir/new");
    // One entry for each way of handling: 4 removes, and a path that is already absent is no
    // error; 1 and 3 set the link. The tags 0 and 5 lie outside the range and are passed over.
    file_diff list[] = {
        {nullptr, const_cast<char *>("/pkg/bin/gone"), 4},
        {nullptr, const_cast<char *>("/pkg/bin/never"), 4},
        {same.data(), const_cast<char *>("/pkg/bin/same"), 1},
        {added.data(), const_cast<char *>("/pkg/sub/dir/new"), 3},
        {same.data(), const_cast<char *>("/pkg/bin/odd"), 0},
        {same.data(), const_cast<char *>("/pkg/bin/odd5"), 5},
    };
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_update_changed_symlinks(list, 6, &err), 0u) << take(err);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/pkg/bin/gone"))));
    // Tag 1 is not a reason to skip: the content may be equal while the owning package has
    // changed, so the link still has to move.
    EXPECT_EQ(link_at(root, "/pkg/bin/same"), same); // re-pointed
    // The directories sub/dir did not exist and were made along with the link.
    EXPECT_EQ(link_at(root, "/pkg/sub/dir/new"), added);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/pkg/bin/odd"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/pkg/bin/odd5"))));
    EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(list, 0, &err), 0u);

    // The marker fails the first link, after the removals before it.
    root.write("/pkg/bin/gone", "");
    viewtest::marker(root, "/tmp/err_msg_UT_stub_symlink_creation");
    EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(list, 6, &err), 0x40101278ca100801ULL);
    // The list is worked through in order. The two removals come first, so the entry for
    // /pkg/bin/same is the first to make a link and the one named in the text.
    EXPECT_EQ(take(err), "E:Failed to create symlink /pkg/bin/same -> " + same + ";");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/pkg/bin/gone"))));
    // This marker is used up by the failure it causes, unlike the one for changed files, so the
    // test has nothing to remove.
    EXPECT_FALSE(fs::exists(root.path("/tmp/err_msg_UT_stub_symlink_creation")));

    // A null list with a count of 1 is an error, whereas the count of 0 above was accepted as
    // nothing to do.
    EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(nullptr, 1, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while updating changed symlinks;");
}

} // namespace
