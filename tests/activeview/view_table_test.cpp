// File tables of the install view: the view-path hash, view paths of listed
// files in both package formats, the first-wins rule, growth and lookup, and
// the view path of one real file.
#include "ldpath_services.h"
#include "ldpath_setup.h"
#include "ldpath_table.h"
#include "ldpath_table_private.h"
#include "swd_test_support.h"
#include "view_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

using viewtest::kPkgRoot;
using viewtest::Table;

// The package format is a switch that outlives a test, so it is set back to old before and after.
// Without the second reset, a test that turned the new format on would leave it on for whatever
// runs next in the process.
class ViewTableTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { ldtest::set_new_format(false); }
    void TearDown() override { ldtest::set_new_format(false); }

    // The view path the table gives a listed file, "(skipped)" when it does
    // not enter.
    static std::string view_of(const char *root, const char *pkg, const std::string &path, int card_type = 3)
    {
        // A fresh table per call means that files[0] below is the entry of this path, and that no
        // earlier entry can already hold the same view path.
        Table table;
        uint64_t rc = inst_ldpath_file_table_insert_file(table.t, root, pkg, path.c_str(), "", 3, card_type);
        EXPECT_EQ(rc, 0u) << path;
        // A file that does not belong in the view is no error: the insertion returns 0 and the
        // table stays empty, so the count tells the two outcomes apart.
        if (table.t->file_num == 0)
            return "(skipped)";
        EXPECT_STREQ(table.t->files[0]->real_path, path.c_str()); // never prefixed
        return table.t->files[0]->view_path;
    }
};

TEST_F(ViewTableTest, HashBuckets)
{
    Table table;
    EXPECT_EQ(table.t->map_size, 10240u);
    EXPECT_EQ(table.t->table_size, 1024u);
    // The numbers fit a sum of little-endian four-byte words plus the left-over bytes, modulo the
    // 10240 buckets. "abc" has no whole word: 97 + 98 + 99 = 294. In "/bin/ls" the word "/bin" is
    // 1852400175, which leaves 4655, and "/ls" adds 47 + 108 + 115 = 270, giving 4925.
    EXPECT_EQ(inst_ldpath_file_map_hash(table.t, "abc"), 294u);
    EXPECT_EQ(inst_ldpath_file_map_hash(table.t, "/bin/ls"), 4925u);
    // The left-over byte counts as signed: 0xff is -1, as an unsigned 32-bit value 4294967295, and
    // that modulo 10240 is 4095. An unsigned reading would give 255.
    EXPECT_EQ(inst_ldpath_file_map_hash(table.t, "\xff"), 4095u);
    EXPECT_EQ(inst_ldpath_file_map_hash(table.t, nullptr), 0u);
    EXPECT_EQ(inst_ldpath_file_map_hash(nullptr, "abc"), 0u);
}

TEST_F(ViewTableTest, FirstPackageWinsAViewPath)
{
    Table table;
    ASSERT_EQ(table.add("a-1.0", "bin/ls", "aaaa"), 0u);
    // A view path that is already taken is not reported: the call returns 0 and adds nothing.
    // After three insertions the count is therefore 2, for bin/ls of a-1.0 and bin/cat of b-2.0.
    ASSERT_EQ(table.add("b-2.0", "bin/ls", "bbbb"), 0u);
    ASSERT_EQ(table.add("b-2.0", "bin/cat", "cccc"), 0u);
    ASSERT_EQ(table.t->file_num, 2u);
    inst_file *ls = instcomm_ldpath_find_file_by_view_path(table.t, "/pkg/bin/ls");
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(std::string(ls->real_path), std::string(kPkgRoot) + "/a-1.0/bin/ls");
    EXPECT_STREQ(ls->md5, "aaaa");
    EXPECT_EQ(instcomm_ldpath_find_file_by_view_path(table.t, "/PKG/bin/ls"), nullptr); // case counts
    EXPECT_EQ(instcomm_ldpath_find_file_by_view_path(table.t, nullptr), nullptr);
    EXPECT_EQ(instcomm_ldpath_find_file_by_view_path(nullptr, "/pkg/bin/ls"), nullptr);
}

TEST_F(ViewTableTest, GrowsByStepsAndLosesNothing)
{
    Table table;
    // 1025 files are one more than the 1024 places of a new table, so the last insertion has to
    // enlarge it.
    for (int i = 0; i < 1025; ++i)
        ASSERT_EQ(table.add("p-1", "lib/f" + std::to_string(i), std::string(40, 'e')), 0u);
    EXPECT_EQ(table.t->file_num, 1025u);
    EXPECT_EQ(table.t->table_size, 2048u);
    EXPECT_EQ(std::string(table.t->files[0]->md5), std::string(32, 'e')); // digest cut at 32
    for (int i = 0; i < 1025; ++i) {
        std::string view = "/pkg/lib/f" + std::to_string(i);
        inst_file *f = instcomm_ldpath_find_file_by_view_path(table.t, view.c_str());
        ASSERT_NE(f, nullptr) << view;
        // Comparing pointers shows more than equal text: the lookup must lead to the entry held in
        // the enlarged table, and entries must keep their order of insertion.
        EXPECT_EQ(f, table.t->files[i]);
    }
}

// Tables made and released one after the other (a new one mostly at the
// address of the one released before it) know only their own view paths.
TEST_F(ViewTableTest, DuplicateCheckKnowsOnlyItsOwnTable)
{
    for (int round = 0; round < 20; ++round) {
        Table table;
        ASSERT_EQ(table.add("a-1.0", "bin/ls"), 0u);
        ASSERT_EQ(table.add("b-1.0", "bin/ls"), 0u);
        // The names run from l0 to l19 and so never equal ls, which makes 2 the right count in
        // each round. If /pkg/bin/ls were still remembered from the table before, a-1.0's file
        // would be refused and the count would be 1.
        ASSERT_EQ(table.add("b-1.0", "bin/l" + std::to_string(round)), 0u);
        ASSERT_EQ(table.t->file_num, 2u) << "round " << round;
        EXPECT_EQ(std::string(table.t->files[0]->real_path), std::string(kPkgRoot) + "/a-1.0/bin/ls");
    }
}

TEST_F(ViewTableTest, OldFormatViewPaths)
{
    std::string ls = std::string(kPkgRoot) + "/p-1.0/bin/ls";
    EXPECT_EQ(view_of(nullptr, "p-1.0", ls), "/pkg/bin/ls");
    EXPECT_EQ(view_of("/mnt/p", "p-1.0", ls), "/mnt/p/pkg/bin/ls");
    EXPECT_EQ(view_of(nullptr, "p-1.0", "/usr/bin/ls"), "(skipped)");                           // outside the root
    EXPECT_EQ(view_of(nullptr, "p-1.0", std::string(kPkgRoot) + "/q-1.0/bin/ls"), "(skipped)"); // not its dir
    EXPECT_EQ(view_of(nullptr, "p-1.0", std::string(kPkgRoot) + "/p-1.0"), "(skipped)");
    // Card-type directories mean nothing in the old format.
    EXPECT_EQ(view_of(nullptr, "p-1.0", std::string(kPkgRoot) + "/p-1.0/rp/bin/ls"), "/pkg/rp/bin/ls");

    Table table;
    // Type 5 is refused with an error, while types 4 and 6 return 0. Since a skipped file also
    // returns 0, the lookup at the end checks that the path did enter.
    EXPECT_EQ(inst_ldpath_file_table_insert_file(table.t, nullptr, "p-1.0", ls.c_str(), "", 5, 0),
              0x40101278ca100801ULL);
    EXPECT_EQ(inst_ldpath_file_table_insert_file(table.t, nullptr, "p-1.0", ls.c_str(), "", 4, 0), 0u);
    EXPECT_EQ(inst_ldpath_file_table_insert_file(table.t, nullptr, "p-1.0", ls.c_str(), "", 6, 0), 0u);
    EXPECT_NE(instcomm_ldpath_find_file_by_view_path(table.t, "/pkg/bin/ls"), nullptr);
}

TEST_F(ViewTableTest, NewFormatCardTypes)
{
    ldtest::set_new_format(true);
    const std::string dir = std::string(kPkgRoot) + "/p-1.0-r1/";
    // The first directory below the package names the card type and is dropped from the view path.
    // Type 3 takes sc, type 0 takes rp, and all is taken for both and for type 9 too. Letter case
    // does not count, but the whole name must match: drp is not rp, and s is not sc. A bare "sc"
    // has no file below it.
    struct Case {
        const char *rel;
        int card_type;
        const char *view;
    } cases[] = {
        {"sc/bin/a", 3, "/pkg/bin/a"},  {"all/bin/b", 3, "/pkg/bin/b"}, {"SC/bin/c", 3, "/pkg/bin/c"},
        {"All/bin/d", 0, "/pkg/bin/d"}, {"rp/bin/e", 3, "(skipped)"},   {"sp/bin/f", 3, "(skipped)"},
        {"rp/bin/g", 0, "/pkg/bin/g"},  {"drp/bin/h", 0, "(skipped)"},  {"s/bin/i", 3, "(skipped)"},
        {"sc/bin/j", 9, "(skipped)"},   {"all/bin/k", 9, "/pkg/bin/k"}, {"sc", 3, "(skipped)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(view_of(nullptr, "p-1.0-r1", dir + c.rel, c.card_type), c.view) << c.rel << " " << c.card_type;
}

TEST_F(ViewTableTest, NewFormatCardInstances)
{
    ldtest::set_new_format(true);
    const std::string file = std::string(kPkgRoot) + "/p-1.0-r1/rp/instances/1/etc/x.conf";
    const std::string plain = std::string(kPkgRoot) + "/p-1.0-r1/rp/etc/y.conf";
    // Without an instance file, instances/1 is ordinary path text and stays in the view path. Once
    // the file exists, that part is removed for a listed instance, and files of an unlisted one
    // are skipped.
    EXPECT_EQ(view_of(nullptr, "p-1.0-r1", file, 0), "/pkg/instances/1/etc/x.conf"); // no instance file
    struct Case {
        const char *instances;
        const char *view;
    } cases[] = {
        {"0,1", "/pkg/etc/x.conf"},  {"1", "/pkg/etc/x.conf"},
        {"2", "(skipped)"},          {"10", "(skipped)"}, // instance 10 is not instance 1
        {"11,1", "/pkg/etc/x.conf"},
    };
    for (const Case &c : cases) {
        // The file is rewritten between insertions in one process and the expected answers follow
        // it, so a list remembered from the pass before would fail here.
        root.write("/root/card_instances.txt", std::string("instances ") + c.instances + "\n");
        EXPECT_EQ(view_of(nullptr, "p-1.0-r1", file, 0), c.view) << c.instances;
        EXPECT_EQ(view_of(nullptr, "p-1.0-r1", plain, 0), "/pkg/etc/y.conf") << c.instances;
    }
    // Instance 1's directory does not take the files of instance 10.
    root.write("/root/card_instances.txt", "instances 1\n");
    EXPECT_EQ(view_of(nullptr, "p-1.0-r1", std::string(kPkgRoot) + "/p-1.0-r1/rp/instances/10/etc/x.conf", 0),
              "(skipped)");
    // An instance file that cannot be read fails the insertion.
    root.write("/root/card_instances.txt", "nospace\n");
    Table table;
    EXPECT_EQ(inst_ldpath_file_table_insert_file(table.t, nullptr, "p-1.0-r1", file.c_str(), "", 3, 0),
              0x40101278ca100801ULL);
    EXPECT_EQ(table.t->file_num, 0u);
}

TEST_F(ViewTableTest, ViewPathOfOneRealFile)
{
    // No package name or card type is passed, so the package directory has to be found from the
    // real path alone, and rp is accepted with VM type 3. The VM type also decides how the view
    // starts: type 2 keeps /opt/ostrela/tolvaran, where 3 and 6 give /pkg.
    struct Case {
        bool new_fmt;
        const char *real;
        const char *root;
        int vm_type;
        uint64_t rc;
        const char *view;
    } cases[] = {
        {false, "/opt/ostrela/ZORV/packages/p-1.0/bin/ls", nullptr, 3, 0, "/pkg/bin/ls"},
        {false, "/opt/ostrela/ZORV/packages/p-1.0/bin/ls", "/mnt/p", 3, 0, "/mnt/p/pkg/bin/ls"},
        {false, "/opt/ostrela/tolvaran/packages/a-1/lib/x.so", nullptr, 2, 0, "/opt/ostrela/tolvaran/lib/x.so"},
        {false, "/opt/ostrela/ZEL/packages/z-1/bin/z", nullptr, 6, 0, "/pkg/bin/z"},
        {false, "/opt/ostrela/ZORV/packages/p-1.0/bin/ls", nullptr, 4, 0x40101278ca100801ULL, nullptr},
        {false, "/opt/ostrela/ZORV/packages/p-1.0/bin/ls", nullptr, 5, 0x40101278ca100801ULL, nullptr},
        {false, "/usr/bin/ls", nullptr, 3, 0x40101278ca100801ULL, nullptr},
        {false, "/opt/ostrela/ZORV/packages/p-1.0", nullptr, 3, 0x40101278ca100801ULL, nullptr},
        {true, "/opt/ostrela/ZORV/packages/p-1.0-r1/rp/bin/ls", nullptr, 3, 0, "/pkg/bin/ls"},
        {true, "/opt/ostrela/ZORV/packages/p-1.0-r1/rp/instances/1/etc/x", nullptr, 3, 0, "/pkg/etc/x"},
        // A deeper instances directory counts as the insertion counts it:
        // the view starts after the instance's own directory.
        {true, "/opt/ostrela/ZORV/packages/p-1.0-r1/rp/share/instances/7/x", nullptr, 3, 0, "/pkg/x"},
        {true, "/opt/ostrela/ZORV/packages/p-1.0-r1/bin", nullptr, 3, 0x40101278ca100801ULL, nullptr},
    };
    for (const Case &c : cases) {
        ldtest::set_new_format(c.new_fmt);
        char *view = nullptr;
        EXPECT_EQ(inst_ldpath_get_view_path(c.real, c.root, c.vm_type, &view), c.rc) << c.real;
        // A failing call must leave the pointer null. Both sides turn null into "(none)" first,
        // since a std::string cannot be made from a null pointer.
        EXPECT_EQ(std::string(view ? view : "(none)"), std::string(c.view ? c.view : "(none)")) << c.real;
        free(view);
    }
    char *view = nullptr;
    // A missing argument has its own code, ending in 803, apart from the 801 of a path that has no
    // view.
    EXPECT_EQ(inst_ldpath_get_view_path(nullptr, nullptr, 3, &view), 0x40101278ca100803ULL);
    EXPECT_EQ(inst_ldpath_get_view_path("/x", nullptr, 3, nullptr), 0x40101278ca100803ULL);
}

TEST_F(ViewTableTest, ReleaseClearsThePlace)
{
    file_table *t = nullptr;
    instcomm_file_table_delete(&t); // nothing to do
    instcomm_file_table_delete(nullptr);
    ASSERT_EQ(inst_file_table_new(&t), 0u);
    std::string path = std::string(kPkgRoot) + "/p-1/bin/x";
    ASSERT_EQ(inst_ldpath_file_table_insert_file(t, nullptr, "p-1", path.c_str(), nullptr, 3, 0), 0u);
    instcomm_file_table_delete(&t);
    // The caller's pointer is cleared, so a second release would meet the null case tried above
    // instead of freed memory.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(inst_file_table_new(nullptr), 0x40101278ca100803ULL);
}

} // namespace
