/*
 * Checks C file helpers, from digests and directory listings to tree removal and snapshots,
 * against real files under a test root. A test creates files with root.write(), which takes a path
 * inside the root, and hands the helper the full path from p(). Answers come back as a return code
 * plus out parameters, so several checks start an out variable at an odd value to show that it was
 * written or left alone. Strings and lists handed out by the helpers are released by the test,
 * with free() or inst_free_string_list().
 */
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_file.h"
#include "rcode.h"
#include "swcommon_test_util.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using swctest::contains;

namespace
{

class FilesTest : public swdtest::RootedTest
{
  protected:
    std::string p(const std::string &abs) const { return root.path(abs); }
};

// Copies the strings, so the result outlives the C list, which the caller still has to free.
// Sorting is needed because directory reads give names in no fixed order. An n of 0 with a null
// list yields an empty vector.
std::vector<std::string> sorted(uint32_t n, char **items)
{
    std::vector<std::string> v(items, items + n);
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_F(FilesTest, Md5Digests)
{
    root.write("/f/abc", "abc");
    root.write("/f/empty", "");
    root.write("/f/big", std::string(10000, 'a'));
    root.write("/f/part.tmp", "abc");
    char buf[33];
    EXPECT_EQ(calculate_md5sum(buf, sizeof buf, p("/f/abc").c_str()), 0u);
    EXPECT_STREQ(buf, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(calculate_md5sum(buf, sizeof buf, p("/f/empty").c_str()), 0u);
    EXPECT_STREQ(buf, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(calculate_md5sum(buf, sizeof buf, p("/f/big").c_str()), 0u);
    EXPECT_STREQ(buf, "0d0c9c4db6953fee9e03f528cafd7d3e");
    EXPECT_EQ(calculate_md5sum(buf, 32, p("/f/abc").c_str()), RC_INSTLIB_FAILED);
    // part.tmp holds the same three bytes as abc, so it is the name that gets it refused.
    EXPECT_EQ(calculate_md5sum(buf, sizeof buf, p("/f/part.tmp").c_str()), RC_INSTLIB_FAILED);
    EXPECT_EQ(calculate_md5sum(buf, sizeof buf, p("/f/none").c_str()), RC_INSTLIB_FAILED);
    EXPECT_EQ(calculate_md5sum(nullptr, 33, "x"), RC_INSTLIB_NULL_ARG);

    // Through md5sum, with a name that needs quoting.
    root.write("/f/we ird;$(x)", "abc");
    char out[64] = "untouched";
    EXPECT_EQ(inst_get_md5(p("/f/we ird;$(x)").c_str(), out, sizeof out), 0u);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(inst_get_md5(p("/f/none").c_str(), out, sizeof out), RC_INSTLIB_FAILED);

    // Relative names that begin with '-' are names, not options of the
    // tools that read them.
    root.write("/f/-c", "abc");
    root.write("/f/-n.txt", "hello\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process, so the results are kept in variables and
    // checked after the way back; a fatal assertion in between would leave later tests in /f.
    ASSERT_EQ(chdir(p("/f").c_str()), 0);
    const uint64_t md5_rc = inst_get_md5("-c", out, sizeof out);
    uint32_t type = 99;
    const uint64_t type_rc = instcomm_get_file_type("-n.txt", &type);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(md5_rc, 0u);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(type_rc, 0u);
    EXPECT_EQ(type, 5u);
}

TEST_F(FilesTest, ListingDirectories)
{
    uint32_t n = 5;
    char **list = nullptr;
    char *err = nullptr;
    // 2 is ENOENT. The message is allocated for the caller, and passing null for it, as the later
    // calls do, is allowed.
    EXPECT_EQ(instcomm_get_file_list_from_dir("/nonexistent/d", &n, &list, &err), 2u);
    EXPECT_STREQ(err, "E:Failed to opendir() /nonexistent/d (No such file or directory);");
    free(err);

    root.write("/d/a", "1");
    root.write("/d/b", "22");
    root.write("/d/.CC", "");
    root.write("/d/sub/c", "");
    symlink(p("/d/a").c_str(), p("/d/link").c_str());
    EXPECT_EQ(instcomm_get_file_list_from_dir(p("/d").c_str(), &n, &list, nullptr), 0u);
    // Full paths come back, with the hidden file and the link but without the directory sub.
    // instcomm_orcdir() below differs on the same tree: bare names, no .CC, and sub included.
    EXPECT_EQ(sorted(n, list), (std::vector<std::string>{p("/d/.CC"), p("/d/a"), p("/d/b"), p("/d/link")}));
    inst_free_string_list(n, &list);

    swdtest::make_dirs(p("/e"));
    EXPECT_EQ(instcomm_get_file_list_from_dir(p("/e").c_str(), &n, &list, nullptr), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(list, nullptr);

    EXPECT_EQ(instcomm_orcdir(p("/d").c_str(), &n, &list), 0);
    EXPECT_EQ(sorted(n, list), (std::vector<std::string>{"a", "b", "link", "sub"}));
    inst_free_string_list(n, &list);
    EXPECT_EQ(instcomm_orcdir(p("/d/a").c_str(), &n, &list), 22);
    EXPECT_EQ(instcomm_orcdir(p("/none").c_str(), &n, &list), 22);
    EXPECT_EQ(instcomm_orcdir(nullptr, &n, &list), 22);

    EXPECT_EQ(instcomm_list_file_in_dir_matching_pattern(p("/d").c_str(), "/b", &n, &list), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0], "b");
    inst_free_string_list(n, &list);
    EXPECT_EQ(instcomm_list_file_in_dir_matching_pattern(p("/none").c_str(), nullptr, &n, &list), 2u);

    char name[16];
    // The size is the return value and the name goes to the buffer. b wins with 2 bytes over a
    // with 1; the link does not count with its own length, which is that of the target path and
    // far more than 2.
    EXPECT_EQ(instcomm_retrieve_largest_file(p("/d").c_str(), sizeof name, name), 2u);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(instcomm_retrieve_largest_file(p("/none").c_str(), sizeof name, name), ~0ULL);
}

TEST_F(FilesTest, LargeFileSizesAreNotCut)
{
    // A sparse file above 4 GiB.
    swdtest::make_dirs(p("/big"));
    // The comma expression creates the file first and then yields its path. 5 << 30 is 5368709120;
    // cut to 32 bits it would come back as 1073741824.
    ASSERT_EQ(truncate((root.write("/big/image.iso", ""), p("/big/image.iso")).c_str(), (5LL << 30)), 0);
    char name[32];
    EXPECT_EQ(instcomm_retrieve_largest_file(p("/big").c_str(), sizeof name, name), 5ULL << 30);
    EXPECT_STREQ(name, "image.iso");
}

TEST_F(FilesTest, RemovingTrees)
{
    root.write("/t/a/b/c", "x");
    root.write("/t/d", "y");
    root.write("/outside/keep", "z");
    symlink(p("/outside").c_str(), p("/t/a/out").c_str());
    // Clearing empties the directory but keeps it, while instcomm_remove() takes the directory
    // too. The link in /t/a has to be unlinked, not entered, or /outside/keep would go with the
    // tree.
    EXPECT_EQ(instcomm_clear_dir_content(p("/t").c_str()), 0u);
    EXPECT_TRUE(fs::is_directory(p("/t")));
    EXPECT_TRUE(fs::is_empty(p("/t")));
    EXPECT_TRUE(fs::exists(p("/outside/keep"))) << "the walk followed a link out of the tree";
    root.write("/t/x/y", "z");
    EXPECT_EQ(instcomm_remove(p("/t").c_str()), 0u);
    EXPECT_FALSE(fs::exists(p("/t")));
    EXPECT_EQ(instcomm_remove(p("/t").c_str()), 0u);
    EXPECT_EQ(instcomm_clear_dir_content(nullptr), RC_INSTLIB_NULL_ARG);

    EXPECT_EQ(instcomm_clean_dir(p("/nodir").c_str()), 0u);
    EXPECT_FALSE(fs::exists(p("/nodir")));
    root.write("/cd/f", "");
    EXPECT_EQ(instcomm_clean_dir(p("/cd").c_str()), 0u);
    EXPECT_TRUE(fs::is_empty(p("/cd")));
    struct stat st;
    ASSERT_EQ(stat(p("/cd").c_str(), &st), 0);
    // umask() returns the mask that was in force during instcomm_clean_dir() and sets 022 from
    // here on. With an old mask of 022 the expected mode is 0644, with 077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
    EXPECT_EQ(instcomm_clean_dir(nullptr), 2u);
}

TEST_F(FilesTest, ReadingAndCopying)
{
    root.write("/r/line", "one line\n");
    root.write("/r/noeol", "abc");
    char *text = instcomm_read_file_in_buff(p("/r/line").c_str());
    EXPECT_STREQ(text, "one line");
    free(text);
    text = instcomm_read_file_in_buff(p("/r/noeol").c_str());
    EXPECT_STREQ(text, "abc");
    free(text);
    EXPECT_EQ(instcomm_read_file_in_buff(p("/r/none").c_str()), nullptr);
    chmod(p("/r/line").c_str(), 0);

    EXPECT_EQ(instcomm_get_file_content_into_string(p("/r/noeol").c_str(), &text), 0u);
    EXPECT_STREQ(text, "abc");
    free(text);
    // text still holds the freed pointer here, so the null it must get on failure keeps a caller
    // from using or freeing it again.
    EXPECT_EQ(instcomm_get_file_content_into_string(p("/r/none").c_str(), &text), ~0ULL);
    EXPECT_EQ(text, nullptr);

    EXPECT_EQ(instcomm_copy_text_file(p("/r/noeol").c_str(), p("/r/copy").c_str()), 0u);
    EXPECT_EQ(root.read("/r/copy"), "abc");
    EXPECT_EQ(instcomm_copy_text_file(p("/r/none").c_str(), p("/r/copy2").c_str()), RC_INSTLIB_FAILED);

    // Lines are read whole: a token far into a long line is found. A line
    // holding a NUL byte is skipped, wherever the byte lies.
    using namespace std::string_literals;
    // Label starts at offset 1021 and ends at 1025, so a reader working in blocks of 1024 bytes
    // would split it.
    const std::string far = std::string(1020, 'x') + " Label : far\n";
    // content is a std::string, and the s suffix on a literal keeps the bytes after a NUL, which
    // would otherwise be lost. value is what the buffer must hold afterwards; keep means
    // untouched.
    struct Case {
        std::string content;
        uint64_t rc;
        const char *value;
    } cases[] = {
        {"x: 1\nLabel :  abc\n", 0, "abc"},
        {far, 0, "far"},
        {"Label : abc", 0, "abc"}, // no final newline: nothing is lost
        {"Label abc\n", 0, ""},    // no separator
        {"other: 1\n", RC_INSTLIB_FAILED, "keep"},
        {"\0Label : bad\nLabel : good\n"s, 0, "good"},
        {"x\0 Label : bad\n"s, RC_INSTLIB_FAILED, "keep"},
        {"Label : a\0b\n"s, RC_INSTLIB_FAILED, "keep"},
    };
    for (const auto &c : cases) {
        root.write("/r/label", c.content);
        char buf[128] = "keep";
        EXPECT_EQ(instcomm_get_token_from_file(p("/r/label").c_str(), "Label", ':', buf, sizeof buf), c.rc)
            << c.content.c_str();
        EXPECT_STREQ(buf, c.value) << c.content.c_str();
    }
    char buf[16] = "keep";
    EXPECT_EQ(instcomm_get_token_from_file(p("/r/none").c_str(), "Label", ':', buf, sizeof buf),
              RC_INSTLIB_OPEN_FAILED);
    EXPECT_STREQ(buf, "keep");

    instcomm_set_permissions(p("/r/noeol").c_str(), "0640");
    struct stat st;
    stat(p("/r/noeol").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, FileTypesAndNames)
{
    root.write("/ft/notes.txt", "hello\n");
    root.write("/ft/quilvane-sp1-x.txt", "service pack\n");
    swd::RouterConf quilvane;
    quilvane.platform = "quilvane";
    swdtest::ScopedRouter router(root, quilvane);
    uint32_t type = 99;
    EXPECT_EQ(instcomm_get_file_type(p("/ft/notes.txt").c_str(), &type), 0u);
    EXPECT_EQ(type, 5u);
    // Both files are plain text, yet this one, named after the platform configured above, gets 11
    // and notes.txt gets 5.
    EXPECT_EQ(instcomm_get_file_type(p("/ft/quilvane-sp1-x.txt").c_str(), &type), 0u);
    EXPECT_EQ(type, 11u);
    ASSERT_EQ(system(("tar -cf " + p("/ft/a.tar") + " -C " + p("/ft") + " notes.txt").c_str()), 0);
    EXPECT_EQ(instcomm_get_file_type(p("/ft/a.tar").c_str(), &type), 0u);
    EXPECT_EQ(type, 2u);

    EXPECT_STREQ(instcomm_extract_file_name_from_path("/a/b.rpm"), "b.rpm");
    // Without a slash this helper gives null, while instcomm_get_file_basename() gives the name
    // itself, so the two cannot be swapped.
    EXPECT_EQ(instcomm_extract_file_name_from_path("b.rpm"), nullptr);
    EXPECT_STREQ(instcomm_get_file_basename("b.rpm"), "b.rpm");

    uint32_t regular = 7;
    EXPECT_EQ(instcomm_check_regular_file(p("/ft").c_str(), &regular, nullptr), 0u);
    EXPECT_EQ(regular, 0u);
    char exe[256];
    EXPECT_EQ(instcomm_get_local_proc_exe(static_cast<uint32_t>(getpid()), exe, sizeof exe), 0u);
    EXPECT_TRUE(contains(exe, "swcommon_test"));
    // This number lies above the largest pid Linux hands out, so no such process exists. The
    // buffer is still filled, with UNKNOWN, in place of the path read before.
    EXPECT_NE(instcomm_get_local_proc_exe(0x7ffffff0u, exe, sizeof exe), 0u);
    EXPECT_STREQ(exe, "UNKNOWN");
}

TEST_F(FilesTest, MountsAndWaits)
{
    EXPECT_EQ(instcomm_is_mountpoint_valid("/"), 1);
    EXPECT_EQ(instcomm_is_mountpoint_valid(p("/none").c_str()), 0);
    EXPECT_EQ(instcomm_is_this_mountpoint("/proc"), 1);
    EXPECT_EQ(instcomm_is_this_mountpoint(root.dir().c_str()), 0);
    EXPECT_EQ(instcomm_is_this_mountpoint(p("/none").c_str()), 0);

    root.write("/dev/sdz", "");
    EXPECT_EQ(instcomm_check_file_exists_wait(p("/dev/sdz").c_str()), 1);
    // This marker file makes the helper answer 0 although sdz is still there.
    root.write("/tmp/inst_ut_dev_file_fail", "");
    EXPECT_EQ(instcomm_check_file_exists_wait(p("/dev/sdz").c_str()), 0);

    swctest::install_swtasks(root);
    swdtest::make_dirs(p("/misc/disk1"));
    EXPECT_EQ(instcomm_is_disk1_exists(), 1);
}

TEST_F(FilesTest, EmptyFileAndSnapshots)
{
    swctest::install_swtasks(root);
    EXPECT_EQ(instcomm_create_empty_file(p("/lbl").c_str()), 0u);
    EXPECT_TRUE(fs::exists(p("/lbl")));
    EXPECT_TRUE(contains(swctest::read_log(root), "cp_all_zorv"));

    // The snapshots are written beside /snap/dir, not in it, so they do not list themselves.
    // Between the two, gone is deleted and new is added.
    root.write("/snap/dir/keep", "1");
    root.write("/snap/dir/gone", "2");
    EXPECT_EQ(instcomm_take_snapshot(p("/snap/dir").c_str(), p("/snap/s1").c_str()), 0u);
    std::string s1 = root.read("/snap/s1");
    EXPECT_TRUE(contains(s1, "\n./gone\n./keep\n")) << s1;
    fs::remove(p("/snap/dir/gone"));
    root.write("/snap/dir/new", "3");
    EXPECT_EQ(instcomm_take_snapshot(p("/snap/dir").c_str(), p("/snap/s2").c_str()), 0u);
    EXPECT_EQ(instcomm_take_snapshot(p("/none").c_str(), p("/snap/s3").c_str()), ~0ULL);

    swdtest::make_dirs(p("/install"));
    char **deleted = nullptr, **changed = nullptr;
    uint32_t nd = 0, nc = 0;
    EXPECT_EQ(instcomm_compute_snapshot_diff(p("/snap/s1").c_str(), p("/snap/s2").c_str(), p("/snap/dir").c_str(),
                                             &deleted, &nd, &changed, &nc),
              0u);
    EXPECT_EQ(sorted(nd, deleted), (std::vector<std::string>{"./gone"}));
    std::vector<std::string> ch = sorted(nc, changed);
    // The deleted list must match exactly, but the changed list may hold more than ./new, so it is
    // searched.
    EXPECT_TRUE(std::find(ch.begin(), ch.end(), "./new") != ch.end());
    inst_free_string_list(nd, &deleted);
    inst_free_string_list(nc, &changed);
    EXPECT_FALSE(fs::exists(p("/install/changed_file_list")));
    EXPECT_EQ(
        instcomm_compute_snapshot_diff(p("/none").c_str(), p("/snap/s2").c_str(), "x", &deleted, &nd, &changed, &nc),
        ~0ULL);
}
