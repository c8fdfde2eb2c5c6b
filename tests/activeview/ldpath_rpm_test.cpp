// Package records, their attributes and load-path elements from real RPM
// files and packages installed into the node root's database, with the
// platform's rpm front first on PATH (it answers the system's own tags and
// hands every other query to the real rpm).
#include "ldpath_deps.h"
#include "ldpath_pkg.h"
#include "ldpath_pkgnames.h"
#include "ldpath_rules.h"
#include "ldpath_services.h"
#include "ldpath_setup.h"
#include "ldpath_table.h"
#include "ldpath_table_private.h"
#include "ldpath_test_util.h"
#include "rpm_db.h"
#include "rpm_fixture.h"
#include "ship.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using ldtest::take;
using Strings = std::vector<std::string>;

// Owns a package list and releases it through the list's own delete function. The count must match
// the list at that point, so tests that fill the list by hand set both.
struct Records {
    ldpath_pkg *list = nullptr;
    uint32_t count = 0;
    ~Records() { instcomm_ldpath_pkg_list_delete(&list, static_cast<int32_t>(count)); }
};

// Owns an array of names in which each string and the array itself are separate heap blocks, hence
// the loop before the last free.
struct Names {
    char **list = nullptr;
    int32_t count = 0;
    ~Names()
    {
        for (int32_t i = 0; i < count; ++i)
            free(list[i]);
        free(list);
    }
    Strings texts() const { return Strings(list, list + count); }
};

class ActiveviewRpmTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        ldtest::set_new_format(false);
        // The explicit length is needed because the text starts with a NUL byte, at which a plain
        // C string would end.
        root.write("/pkgs/not-an-rpm.rpm", std::string("\0\1\2\3 no package", 14)); // rpm prints nothing for it
    }
    // A test that switches to the new format must not leave it on for the tests after it.
    void TearDown() override { ldtest::set_new_format(false); }

    // The release is the same for each package built here, so new-format elements end in "-r7",
    // while old-format ones leave the release out: "quilvane-fix-1.2.3".
    std::string build(const std::string &name, const std::string &version, const std::string &group,
                      std::vector<std::pair<std::string, std::string>> tags = {})
    {
        swdfixture::RpmRecipe s;
        s.name = name;
        s.version = version;
        s.release = "r7";
        s.group = group;
        s.tags = std::move(tags);
        s.files = {{"/opt/" + name + "/file", name + "\n"}};
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

    // Installs packages into the node root's database.
    void install(const std::vector<std::string> &paths) { swdtest::install_rpms(paths); }

    // In the new format the package type and presence come from these two tags; the old format
    // reads them from the path in the group.
    static std::vector<std::pair<std::string, std::string>> new_tags(const char *type, const char *presence)
    {
        return {{"PACKAGETYPE", type}, {"PACKAGEPRESENCE", presence}};
    }
};

TEST_F(ActiveviewRpmTest, OldFormatRecords)
{
    ASSERT_EQ(instcomm_ldpath_init(), 0u);
    // Adds up all histogram buckets, so a query is counted whatever its duration was.
    auto timed = [] {
        uint64_t n = 0;
        for (uint32_t b = 0; b < SHIP_HIST_BUCKETS; ++b)
            n += ship_hist_get(icldph_rpm_op_time_hdl, 1, b);
        return n;
    };
    // The counters may already hold queries of earlier tests in the same process, so the test
    // compares differences with these starting values.
    uint64_t queries_before = ship_counter_get(icldph_rpm_op_counter_hdl, 1);
    uint64_t timed_before = timed();
    // The last parts of the group decide the flags: SMU, OPTIONAL and PI set all three for the
    // first package, while PKG, MANDATORY and PD leave them at 0 for the second.
    std::vector<std::string> paths = {build("quilvane-fix", "1.2.3", "YOSS-ZORV/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI"),
                                      build("quilvane-base", "6.1", "YOSS-ZORV/Tolvaran/quilvane/lc/PKG/MANDATORY/PD")};
    std::vector<char *> rpms = ldtest::c_texts(paths);
    Records r;
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&r.list, &r.count, nullptr, rpms.data(), 2, &err), 0u)
        << take(err);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(r.count, 2u);
    EXPECT_STREQ(r.list[0].pkg_name, "quilvane-fix");
    EXPECT_STREQ(r.list[0].pkg_ver, "1.2.3");
    EXPECT_STREQ(r.list[0].install_path, "quilvane-fix-1.2.3");
    // The RPM does have a release, but an old-format record carries none.
    EXPECT_EQ(r.list[0].pkg_rel, nullptr);
    // The build time differs from run to run, so only a lower bound can be checked.
    EXPECT_GT(r.list[0].buildtime, 1500000000);
    EXPECT_EQ(r.list[0].attrs_known, 1);
    EXPECT_EQ(r.list[0].is_smu_pkg, 1);
    EXPECT_EQ(r.list[0].is_optional_pkg, 1);
    EXPECT_EQ(r.list[0].is_pi_pkg, 1);
    EXPECT_STREQ(r.list[1].install_path, "quilvane-base-6.1");
    EXPECT_EQ(r.list[1].is_smu_pkg + r.list[1].is_optional_pkg + r.list[1].is_pi_pkg, 0);
    // Two packages cost two rpm queries, one for each, and the histogram has to record the same
    // number.
    EXPECT_EQ(ship_counter_get(icldph_rpm_op_counter_hdl, 1) - queries_before, 2u);
    EXPECT_EQ(timed() - timed_before, 2u);

    Names n;
    ASSERT_EQ(instcomm_ldpath_get_rpm_names_from_rpms(&n.list, &n.count, rpms.data(), 2, nullptr), 0u);
    EXPECT_EQ(n.texts(), (Strings{"quilvane-fix-1.2.3", "quilvane-base-6.1"}));
}

TEST_F(ActiveviewRpmTest, NewFormatRecords)
{
    ldtest::set_new_format(true);
    // The first package is tagged MANDATORY, so its optional flag below can't come from the tag.
    // The second gets both of its flags from the tags.
    std::vector<std::string> paths = {build("quilvane-mpls", "7.3.1", "YOSS-ZORV", new_tags("PKG", "MANDATORY")),
                                      build("quilvane-os", "7.3.1.2", "YOSS-ZORV", new_tags("SMU", "OPTIONAL"))};
    std::vector<char *> rpms = ldtest::c_texts(paths);
    Records r;
    ASSERT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&r.list, &r.count, root.dir().c_str(), rpms.data(), 2, nullptr),
              0u);
    ASSERT_EQ(r.count, 2u);
    EXPECT_STREQ(r.list[0].install_path, "quilvane-mpls-7.3.1-r7");
    EXPECT_STREQ(r.list[0].pkg_rel, "r7");
    EXPECT_EQ(r.list[0].is_smu_pkg, 0);
    EXPECT_EQ(r.list[0].is_optional_pkg, 1); // "mpls" in the path
    EXPECT_STREQ(r.list[1].install_path, "quilvane-os-7.3.1.2-r7");
    EXPECT_EQ(r.list[1].is_smu_pkg, 1);
    EXPECT_EQ(r.list[1].is_optional_pkg, 1);

    Names n;
    // The names query gives the same elements as install_path in the records, now with the release
    // at the end.
    ASSERT_EQ(instcomm_ldpath_get_rpm_names_from_rpms(&n.list, &n.count, rpms.data(), 2, nullptr), 0u);
    EXPECT_EQ(n.texts(), (Strings{"quilvane-mpls-7.3.1-r7", "quilvane-os-7.3.1.2-r7"}));
}

// A query that fails or answers nothing fails the whole list with a text that
// says why: never a list with the package left out.
TEST_F(ActiveviewRpmTest, FailedQueriesFailTheList)
{
    // Each case puts this valid package first, so a failure at the second must also withdraw what
    // the first one gave.
    const std::string good = build("quilvane-ok", "1.0", "YOSS-ZORV/Tolvaran/quilvane/lc/PKG/MANDATORY/PD");
    const std::string bad = root.path("/pkgs/not-an-rpm.rpm");
    const std::string missing = root.path("/pkgs/missing.rpm");
    // This file would appear only if rpm expanded the macro in a name and ran the command inside
    // it.
    const std::string marker = root.path("/M");
    swdtest::make_dirs(root.path("/nobin"));
    struct Case {
        const char *what;
        std::string rpm;
        bool without_rpm;
        std::string says;
    } cases[] = {
        {"a corrupt RPM", bad, false, "E:Failed to query the RPM " + bad + ": the command 'rpm  -qp --queryformat "},
        {"a missing file", missing, false, "E:Failed to query the RPM " + missing + ": the file does not exist;"},
        {"no rpm on PATH", good, true, "': rpm was not found;"},
        {"a file name that rpm would expand", "x%(touch " + marker + ").rpm", false,
         "E:The RPM file name x%(touch " + marker + ").rpm holds '%', which rpm would expand;"},
    };
    for (const Case &c : cases) {
        // Holds the changed PATH for one iteration only, so the next case finds rpm again.
        std::unique_ptr<swdtest::ScopedEnv> path;
        if (c.without_rpm)
            path = std::make_unique<swdtest::ScopedEnv>("PATH", root.path("/nobin"));
        std::vector<std::string> paths = {good, c.rpm};
        std::vector<char *> rpms = ldtest::c_texts(paths);
        Records r;
        char *err = nullptr;
        EXPECT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&r.list, &r.count, nullptr, rpms.data(), 2, &err),
                  0x40101278ca100801ULL)
            << c.what;
        EXPECT_EQ(r.list, nullptr) << c.what;
        EXPECT_EQ(r.count, 0u) << c.what;
        std::string text = take(err);
        // Searches for a part of the text, because some messages go on with the whole query
        // command.
        EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
    }
    EXPECT_FALSE(fs::exists(marker));

    // The file-list query of an installed package named like an option runs
    // nothing either.
    file_table *table = nullptr;
    ASSERT_EQ(inst_file_table_new(&table), 0u);
    char *err = nullptr;
    // The name would be both an option and a macro to rpm. It is refused with its own message, and
    // the marker check below shows that nothing ran.
    EXPECT_EQ(
        instcomm_ldpath_load_files_from_rpm(table, ("--eval=%(touch " + marker + ")").c_str(), nullptr, 3, 0, &err),
        0x40101278ca100801ULL);
    EXPECT_EQ(take(err), "E:The package name --eval=%(touch " + marker + ") is not valid;");
    instcomm_file_table_delete(&table);
    EXPECT_FALSE(fs::exists(marker));
}

// The attribute pass asks the metadata cache (new format) or the group of the
// installed package (old format); a lookup that fails stops the pass there.
TEST_F(ActiveviewRpmTest, AttributesOfInstalledPackages)
{
    ldtest::set_new_format(true);
    // One package for each class: an SMU, an optional package and one that is neither. The list
    // below names them in the opposite of the expected order, so the sort has to move them.
    install({build("fix", "1", "YOSS-ZORV", new_tags("SMU", "MANDATORY")),
             build("opt", "1", "YOSS-ZORV", new_tags("PKG", "OPTIONAL")),
             build("plain", "1", "YOSS-ZORV", new_tags("PKG", "MANDATORY"))});
    std::vector<ldpath_pkg> list = {ldtest::make_pkg("plain", "1", "plain-1-r7"),
                                    ldtest::make_pkg("opt", "1", "opt-1-r7"), ldtest::make_pkg("fix", "1", "fix-1-r7")};
    // Clearing the mark makes the sort look the attributes up instead of using the flags already
    // in the record.
    for (ldpath_pkg &r : list)
        r.attrs_known = 0;
    Records sorted;
    sorted.count = 3;
    sorted.list = static_cast<ldpath_pkg *>(malloc(3 * sizeof(ldpath_pkg)));
    // Copies the records but not their strings, so ownership of the strings passes to sorted; the
    // vector never frees them.
    std::copy(list.begin(), list.end(), sorted.list);
    ASSERT_EQ(instcomm_ldpath_sort_package_list(sorted.list, 3, nullptr, nullptr), 0u);
    // SMUs come first, then optional packages, then the rest.
    EXPECT_EQ(ldtest::elements(sorted.list, 3), (Strings{"fix-1-r7", "opt-1-r7", "plain-1-r7"}));
    EXPECT_EQ(sorted.list[0].is_smu_pkg, 1);
    EXPECT_EQ(sorted.list[1].is_optional_pkg, 1);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(sorted.list[i].attrs_known, 1);

    // The package that isn't installed stands in the middle. The record before it shows that the
    // pass had begun, and the one after it, though installed, shows that the pass didn't go on.
    Records stopped;
    stopped.count = 3;
    stopped.list = static_cast<ldpath_pkg *>(malloc(3 * sizeof(ldpath_pkg)));
    stopped.list[0] = ldtest::make_pkg("fix", "1", "fix-1-r7");
    stopped.list[1] = ldtest::make_pkg("gone", "1", "gone-1-r7");
    stopped.list[2] = ldtest::make_pkg("opt", "1", "opt-1-r7");
    for (uint32_t i = 0; i < 3; ++i)
        stopped.list[i].attrs_known = 0;
    EXPECT_EQ(instcomm_ldpath_sort_package_list(stopped.list, 3, nullptr, nullptr), 0x40101278ca100803ULL);
    EXPECT_EQ(stopped.list[0].attrs_known, 1);
    EXPECT_EQ(stopped.list[1].attrs_known, 0);
    EXPECT_EQ(stopped.list[2].attrs_known, 0);

    // A kept element of the replace rule is classified from its installed package.
    ldpath_pkg fresh = ldtest::make_pkg("a", "2", "a-2-r1", "r1");
    Records replaced;
    char *replaced_text = nullptr;
    ASSERT_EQ(instcomm_ldpath_replace_pkg_list(&fresh, 1, "fix-1-r7", &replaced.list, &replaced.count, &replaced_text,
                                               nullptr, 0, nullptr, nullptr),
              0u);
    ASSERT_EQ(replaced.count, 2u);
    EXPECT_EQ(replaced.list[1].is_smu_pkg, 1);
    EXPECT_EQ(replaced.list[1].is_optional_pkg, 0);
    EXPECT_EQ(replaced_text, nullptr);
    free(replaced_text);
    // The rule's result has its own copies of these strings: replaced releases those, and the ones
    // in fresh are still the test's to free.
    free(fresh.pkg_name);
    free(fresh.pkg_ver);
    free(fresh.install_path);
    free(fresh.pkg_rel);
}

TEST_F(ActiveviewRpmTest, OldFormatAttributesFromTheGroup)
{
    // The group goes on after PI with "proc/inst"; the three flags must be found all the same.
    install({build("grp", "1", "YOSS-ZORV/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/proc/inst")});
    Records r;
    r.count = 1;
    r.list = static_cast<ldpath_pkg *>(malloc(sizeof(ldpath_pkg)));
    r.list[0] = ldtest::make_pkg("grp", "1", "grp-1");
    r.list[0].attrs_known = 0;
    ASSERT_EQ(instcomm_ldpath_sort_package_list(r.list, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(r.list[0].attrs_known, 1);
    EXPECT_EQ(r.list[0].is_smu_pkg, 1);
    EXPECT_EQ(r.list[0].is_optional_pkg, 1);
    EXPECT_EQ(r.list[0].is_pi_pkg, 1);
}

// File names reach the shell as single words: a hostile name is queried like
// any other and runs nothing, and a relative name that looks like an option
// is a file too. (rpm itself drops quote characters from file names, so the
// name holds none.)
TEST_F(ActiveviewRpmTest, FileNamesAreOneShellWord)
{
    std::string plain = build("quilvane-x", "1.0", "YOSS-ZORV");
    std::string hostile = root.path("/pkgs/x $(touch pwned) `touch pwned2`;|&.rpm");
    // Both files are copies of one package under other names. The names returned come from the
    // package's own header, so both answers are quilvane-x-1.0.
    fs::copy_file(plain, hostile);
    fs::copy_file(plain, root.path("/--root=x.rpm"));
    // The relative name "--root=x.rpm" is found only from the root directory. The destructor
    // leaves that directory again, so later tests don't run with a working directory inside it.
    struct Cwd {
        explicit Cwd(const std::string &dir) { EXPECT_EQ(chdir(dir.c_str()), 0); }
        ~Cwd() { EXPECT_EQ(chdir("/"), 0); }
    } cwd(root.dir());
    std::vector<std::string> paths = {hostile, "--root=x.rpm"};
    std::vector<char *> rpms = ldtest::c_texts(paths);
    Names n;
    ASSERT_EQ(instcomm_ldpath_get_rpm_names_from_rpms(&n.list, &n.count, rpms.data(), 2, nullptr), 0u);
    EXPECT_EQ(n.texts(), (Strings{"quilvane-x-1.0", "quilvane-x-1.0"}));
    // The commands in the file name use relative paths, so their files would land in the current
    // directory, which is the root here.
    EXPECT_FALSE(fs::exists(root.path("/pwned")));
    EXPECT_FALSE(fs::exists(root.path("/pwned2")));
}

// Under a root with the agent's upgrade mode, the rpm database environment
// files below the root are removed before rpm runs there through chroot.
TEST_F(ActiveviewRpmTest, AgentModeRemovesDatabaseLocksBelowTheRoot)
{
    // The two files tell a targeted removal from a wider one: the __db file has to go and Packages
    // has to stay.
    root.write("/node/rpmdb/lib/rpm/__db.001", "");
    root.write("/node/rpmdb/lib/rpm/Packages", "");
    std::vector<std::string> paths = {root.path("/pkgs/not-an-rpm.rpm")};
    std::vector<char *> rpms = ldtest::c_texts(paths);
    Records r;
    // The mode is a global, so it is set back when the test's scope ends, before any other test
    // can see it.
    struct ModeGuard {
        ModeGuard() { g_inst_common_instagt_su_mode = 1; }
        ~ModeGuard() { g_inst_common_instagt_su_mode = 0; }
    } mode;
    // The query of a file that is no package fails after the locks went.
    EXPECT_EQ(
        instcomm_ldpath_get_pkg_list_from_rpms(&r.list, &r.count, root.path("/node").c_str(), rpms.data(), 1, nullptr),
        0x40101278ca100801ULL);
    EXPECT_EQ(r.count, 0u);
    EXPECT_FALSE(fs::exists(root.path("/node/rpmdb/lib/rpm/__db.001")));
    EXPECT_TRUE(fs::exists(root.path("/node/rpmdb/lib/rpm/Packages")));
}

TEST_F(ActiveviewRpmTest, DebugLinesAndParseFailure)
{
    // A stand-in rpm whose answer has too few fields.
    root.write("/fakebin/rpm", "#!/bin/sh\necho only two\n");
    chmod(root.path("/fakebin/rpm").c_str(), 0755);
    swdtest::ScopedEnv path("PATH", root.path("/fakebin") + ":" + getenv("PATH"));
    std::vector<std::string> paths = {root.path("/pkgs/a.rpm")};
    std::vector<char *> rpms = ldtest::c_texts(paths);
    Records r;
    // A non-null value on entry; the failing call must cope with it. It is set to null afterwards
    // so that the destructor of r never tries to release it.
    r.list = reinterpret_cast<ldpath_pkg *>(0x1);
    char *err = nullptr;
    std::string out;
    {
        // The inner scope ends the capture and the debug level before the checks, so their own
        // messages are not caught.
        ldtest::DebugLevel dl(1, 0);
        ldtest::StderrCapture cap;
        EXPECT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&r.list, &r.count, nullptr, rpms.data(), 1, &err),
                  0x40101278ca100801ULL);
        out = cap.text();
    }
    r.list = nullptr;
    EXPECT_EQ(take(err), "E:Failed to parse the output of the command 'rpm  -qp --queryformat '%{NAME} %{VERSION} "
                         "%{NAME}-%{VERSION} %{BUILDTIME} %{GROUP}\\n' -- " +
                             root.path("/pkgs/a.rpm") + "';");
    EXPECT_TRUE(ldtest::like(
        out, "DEBUG {T} : Error! can't parse line, 2, only two\n \nDEBUG {T} : Error! Can't parse package\n"))
        << out;

    // One level up, the threshold-1 lines appear too.
    ldtest::DebugLevel dl(2, 0);
    ldtest::StderrCapture cap;
    // Repeats the failing query without a place for the error text, which the function accepts as
    // absent.
    instcomm_ldpath_get_pkg_list_from_rpms(&r.list, &r.count, nullptr, rpms.data(), 1, nullptr);
    out = cap.text();
    EXPECT_NE(out.find(" : Entering function instcomm_ldpath_get_pkg_list_from_rpms, root null\n"), std::string::npos);
    EXPECT_NE(out.find(" : RPM CMD START:  rpm  -qp --queryformat "), std::string::npos);
}

} // namespace
