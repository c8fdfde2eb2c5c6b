// Loading file tables from the package database's answers (a fake rpm that
// prints prepared query output): parsing, skipping, failures and their texts,
// outside vendors' packages, the command forms and the query's output file.
#include "inst_safety.h"
#include "instcomm_log.h"
#include "ldpath_services.h"
#include "ldpath_setup.h"
#include "ldpath_table.h"
#include "ldpath_table_private.h"
#include "ldpath_test_util.h"
#include "ship.h"
#include "swd_test_support.h"
#include "view_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

namespace
{

using ldtest::take;
using viewtest::kPkgRoot;

const std::string kQf = "--queryformat '[FILE %{FILENAMES} MODE %{FILEMODES} FLAGS %{FILEFLAGS} MD5 %{FILEMD5S} \\n]'";

class ViewLoadTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        ldtest::set_new_format(false);
        g_inst_common_instagt_su_mode = 0;
    }
    void TearDown() override
    {
        ldtest::set_new_format(false);
        g_inst_common_instagt_su_mode = 0;
    }

    static std::string line(const std::string &path, int mode, const std::string &md5, int flags = 0)
    {
        return "FILE " + path + " MODE " + std::to_string(mode) + " FLAGS " + std::to_string(flags) + " MD5 " + md5 +
               " \n";
    }
    static std::string in(const char *pkg, const char *rel) { return std::string(kPkgRoot) + "/" + pkg + "/" + rel; }

    // Loads one package into a new table; returns the result and the text.
    uint64_t load(const char *pkg, std::string &text, int vm_type = 3, uint32_t *files = nullptr)
    {
        viewtest::Table table;
        char *err = nullptr;
        uint64_t rc = instcomm_ldpath_load_files_from_rpm(table.t, pkg, nullptr, vm_type, 0, &err);
        text = take(err);
        if (files)
            *files = table.t->file_num;
        return rc;
    }

    viewtest::FakeRpm rpm{root};
};

TEST_F(ViewLoadTest, ParsesTheQueryOutput)
{
    rpm.answer("p-1", line(in("p-1", "bin"), 16877, "") +                         // directory: skipped
                          line(in("p-1", "bin/ls"), 33261, "0123456789abcdef") +  // regular file
                          line(in("p-1", "bin/sh"), 41471, "") +                  // link: no digest
                          line(in("p-1", "lib/x"), 33188, std::string(64, 'f')) + // long digest: cut
                          line("/usr/share/doc/p", 33188, "aa"));                 // outside: skipped
    viewtest::Table table;
    ASSERT_EQ(instcomm_ldpath_load_files_from_rpm(table.t, "p-1", nullptr, 3, 0, nullptr), 0u);
    ASSERT_EQ(table.t->file_num, 3u);
    EXPECT_STREQ(table.t->files[0]->view_path, "/pkg/bin/ls");
    EXPECT_STREQ(table.t->files[0]->md5, "0123456789abcdef");
    EXPECT_STREQ(table.t->files[1]->view_path, "/pkg/bin/sh");
    EXPECT_STREQ(table.t->files[1]->md5, "");
    EXPECT_EQ(std::string(table.t->files[2]->md5), std::string(32, 'f'));

    // What rpm lists without a digest by its kind or flags is taken without
    // one: device nodes, FIFOs, sockets and %ghost files (listed as regular
    // files, often with no permission bits).
    struct NoDigest {
        const char *rel;
        int mode;
        int flags;
    } no_digest[] = {
        {"dev/char", 020644, 0},  {"dev/block", 060660, 0},         {"run/fifo", 010644, 0},
        {"run/sock", 0140755, 0}, {"log/ghost.log", 0100000, 0100}, {"log/ghost-with-mode.log", 0100644, 0100},
    };
    std::string listing;
    for (const NoDigest &k : no_digest)
        listing += line(in("q-1", k.rel), k.mode, "", k.flags);
    rpm.answer("q-1", listing);
    viewtest::Table quiet;
    ASSERT_EQ(instcomm_ldpath_load_files_from_rpm(quiet.t, "q-1", nullptr, 3, 0, nullptr), 0u);
    ASSERT_EQ(quiet.t->file_num, std::size(no_digest));
    for (size_t i = 0; i < std::size(no_digest); ++i) {
        EXPECT_EQ(std::string(quiet.t->files[i]->view_path), std::string("/pkg/") + no_digest[i].rel);
        EXPECT_STREQ(quiet.t->files[i]->md5, "");
    }

    rpm.answer("empty-1", "");
    rpm.answer("dirs-1", line(in("dirs-1", "bin"), 16877, "") + line(in("dirs-1", "lib"), 16877, ""));
    std::string text;
    uint32_t files = 9;
    EXPECT_EQ(load("empty-1", text, 3, &files), 0u);
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(load("dirs-1", text, 3, &files), 0u);
    EXPECT_EQ(files, 0u);
}

TEST_F(ViewLoadTest, FailuresAndTheirTexts)
{
    rpm.answer("nodigest-1", line(in("nodigest-1", "bin/a"), 33188, "aa") + line(in("nodigest-1", "bin/b"), 33188, "") +
                                 line(in("nodigest-1", "bin/c"), 33188, "aa"));
    // rpm's other flags (a configuration file, documentation) excuse no
    // missing digest.
    rpm.answer("config-1", line(in("config-1", "etc/a"), 33188, "", 1) + line(in("config-1", "doc/b"), 33188, "", 2));
    rpm.answer("blank-1", line(in("blank-1", "bin/a b"), 33188, "aa"));
    rpm.answer("p-1", line(in("p-1", "bin/ls"), 33188, "aa"));
    std::string text;
    uint32_t files = 0;

    // A regular file without a digest: the output cannot be parsed; what
    // was inserted before stays in the table.
    EXPECT_EQ(load("nodigest-1", text, 3, &files), 0x40101278ca100801ULL);
    EXPECT_EQ(files, 1u);
    const std::string prefix = "E:Failed to parse the output of the command 'rpm -q " + kQf + " -- nodigest-1 > " +
                               swd::scratch_dir() + "/rpm_output.";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), ");") << text;
    EXPECT_EQ(text.find(';'), text.size() - 1) << text; // one segment
    EXPECT_EQ(load("config-1", text, 3, &files), 0x40101278ca100801ULL);
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(load("blank-1", text), 0x40101278ca100801ULL);
    EXPECT_NE(text.find("E:Failed to parse the output of the command"), std::string::npos);

    // A package the database does not know: the query fails, no text, and
    // the failed query is not counted; an answered one is.
    ASSERT_EQ(instcomm_ldpath_init(), 0u);
    uint64_t before = ship_counter_get(icldph_rpm_op_counter_hdl, 0);
    EXPECT_EQ(load("unknown-1", text), 0x40101278ca100801ULL);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ship_counter_get(icldph_rpm_op_counter_hdl, 0), before);
    EXPECT_EQ(load("p-1", text), 0u);
    EXPECT_EQ(ship_counter_get(icldph_rpm_op_counter_hdl, 0), before + 1);

    // VM type 5 has no roots: the first file fails the insertion.
    EXPECT_EQ(load("p-1", text, 5), 0x40101278ca100801ULL);
    EXPECT_EQ(text, "E:An internal error occurred while inserting p-1 to file table;");

    // The parse marker makes one line unparsable, once.
    viewtest::marker(root, "/tmp/err_msg_UT_stub_in_rpm_cmd_parse");
    EXPECT_EQ(load("p-1", text), 0x40101278ca100801ULL);
    EXPECT_EQ(load("p-1", text), 0u);

    viewtest::Table table;
    char *err = nullptr;
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm(nullptr, "p-1", nullptr, 3, 0, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit unexpected NULL pointer while loading files from the RPM p-1;");
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm(table.t, nullptr, nullptr, 3, 0, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit unexpected NULL pointer while loading files from RPM;");
}

TEST_F(ViewLoadTest, ListsAndStrings)
{
    rpm.answer("a-1", line(in("a-1", "bin/ls"), 33188, "aa") + line(in("a-1", "bin/only-a"), 33188, "ab"));
    rpm.answer("b-1", line(in("b-1", "bin/ls"), 33188, "bb") + line(in("b-1", "bin/only-b"), 33188, "bc"));
    rpm.answer("thirdparty-tool-1", line(in("thirdparty-tool-1", "bin/t"), 33188, "tt") +
                                        line(in("thirdparty-tool-1", "bin/t u"), 33188, "tt"));

    file_table *t = nullptr;
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_load_files_from_ldpath_str("a-1:thirdparty-tool-1:b-1", nullptr, 3, &t, 0, &err), 0u);
    // The outside vendor's package failed; its files before the failure
    // stay and its text reaches the caller.
    EXPECT_NE(take(err).find("E:Failed to parse the output of the command"), std::string::npos);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->file_num, 4u);
    inst_file *ls = instcomm_ldpath_find_file_by_view_path(t, "/pkg/bin/ls");
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(std::string(ls->real_path), in("a-1", "bin/ls"));
    EXPECT_NE(instcomm_ldpath_find_file_by_view_path(t, "/pkg/bin/t"), nullptr);

    // Another package that fails ends the list: the table goes.
    char *list[] = {const_cast<char *>("a-1"), const_cast<char *>("gone-1"), const_cast<char *>("b-1")};
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm_list(&t, list, 3, nullptr, 3, 0, &err), 0x40101278ca100801ULL);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(take(err), "E:Failed to load files from RPM gone-1;");

    // The list marker fails a list after a package that loaded well.
    viewtest::marker(root, "/tmp/err_msg_UT_stub_load_files_from_ldpath");
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm_list(&t, list, 1, nullptr, 3, 0, &err), 0x40101278ca100801ULL);
    EXPECT_EQ(take(err), "E:Failed to load files from RPM a-1;");
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/err_msg_UT_stub_load_files_from_ldpath")));

    // No packages: an empty table; a string without elements: no list.
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm_list(&t, list, 0, nullptr, 3, 0, &err), 0u);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->file_num, 0u);
    instcomm_file_table_delete(&t);
    for (const char *s : {"", ":"}) {
        EXPECT_EQ(instcomm_ldpath_load_files_from_ldpath_str(s, nullptr, 3, &t, 0, &err), 0x40101278ca100803ULL);
        EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while loading files from RPM list;"
                             "E:Failed to load files from RPM list;");
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(instcomm_ldpath_load_files_from_ldpath_str(nullptr, nullptr, 3, &t, 0, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit an unexpected NULL pointer while loading files from loadpath string;");
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm_list(nullptr, list, 1, nullptr, 3, 0, &err), 0x40101278ca100803ULL);
    EXPECT_EQ(take(err), "E:Hit unexpected NULL pointer while creating a new file table;");
}

// The command forms, with the root and the package as single shell words,
// and the output in a unique file of the root-only scratch directory.
TEST_F(ViewLoadTest, CommandForms)
{
    const std::string rootp = root.path("/mnt/p q");
    const std::string q = "'" + rootp + "'";
    const std::string qf = kQf;
    struct Case {
        bool new_fmt;
        uint16_t su_mode;
        const char *root;
        std::string head;
    } cases[] = {
        {false, 0, nullptr, "rpm -q " + qf + " -- 'x;touch pwned'"},
        {false, 0, rootp.c_str(), "rpm -q --root " + q + " " + qf + " -- 'x;touch pwned'"},
        {false, 1, rootp.c_str(), "chroot " + q + " rpm -q " + qf + " -- 'x;touch pwned'"},
        {true, 0, rootp.c_str(), "chroot " + q + " rpm -q  " + qf + " -- 'x;touch pwned'"},
    };
    swdtest::make_dirs(root.path("/var/log"));
    for (const Case &c : cases) {
        ldtest::set_new_format(c.new_fmt);
        g_inst_common_instagt_su_mode = c.su_mode;
        std::filesystem::remove(root.path("/var/log/inst_loadpath_log"));
        viewtest::Table table;
        instcomm_ldpath_load_files_from_rpm(table.t, "x;touch pwned", c.root, 3, 0, nullptr);
        std::string log = root.read("/var/log/inst_loadpath_log");
        std::string start = "RPM CMD START: " + c.head + " > ";
        ASSERT_EQ(log.rfind(start, 0), 0u) << log << "\n" << start;
        std::string out = log.substr(start.size(), log.find('\n') - start.size());
        EXPECT_EQ(std::filesystem::path(out).parent_path(), swd::scratch_dir());
        EXPECT_EQ(std::filesystem::path(out).filename().string().rfind("rpm_output.", 0), 0u) << out;
        EXPECT_FALSE(std::filesystem::exists(out)); // removed after reading
    }
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/rpm_output")));
}

} // namespace
