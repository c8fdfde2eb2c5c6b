// Package kinds by name, host SMUs and versions over ssh, SMU base packages,
// associate RPMs, architectures and build times.
#include "inputfiles_test_util.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "wirec_inst_admin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using inputtest::contains;
using inputtest::str;

namespace
{

// These tests ask the library about packages by name: which kind they are, their architecture, the
// base of an SMU, the SMUs and version of a host, and when a package was built. Most answers come
// straight from the text of the name; others need a tool, and for ssh and rpm the tests install
// fake scripts that print prepared answers and, for ssh, record how they were run. Files placed in
// /install_repo/gl serve as the repository for other vendors' packages. A ScopedFormat switches to
// the old packaging format until the end of its scope, so checks placed after one see the old
// rules.
class PkgKindTest : public inputtest::InputTest
{
};

std::string stripped(const char *name)
{
    std::string s = name;
    instcomm_strip_arch_from_package_name(s.data());
    // The name is shortened in place by the call, which cannot change the size of the std::string.
    // Returning through c_str() stops at the new NUL; returning s itself would keep the old length
    // and never compare equal.
    return s.c_str();
}

} // namespace

TEST_F(PkgKindTest, ImageAndPackageKindsByName)
{
    // The word is allocated for the caller, who frees it. The test also clears it each time, so
    // that the refused name below can be seen to leave it null.
    char *word = nullptr;
    EXPECT_EQ(instcomm_is_ostrela_iso("/misc/disk1/quilvane-sysadmin-6.1.2.iso", &word), 1);
    EXPECT_EQ(str(word), "sysadmin");
    free(word);
    word = nullptr;
    EXPECT_EQ(instcomm_is_ostrela_iso("host-6.1.2.iso", &word), 1);
    EXPECT_EQ(str(word), "host");
    free(word);
    word = nullptr;
    // Neither a leading directory nor a missing .iso ending matters here.
    EXPECT_EQ(instcomm_is_ostrela_iso("/x/quilvane-zorv-6.1.2", &word), 1);
    EXPECT_EQ(str(word), "zorv");
    free(word);
    word = nullptr;
    EXPECT_EQ(instcomm_is_ostrela_iso("plainname.iso", &word), 0);
    EXPECT_EQ(word, nullptr);
    EXPECT_TRUE(contains(log(), "ERROR: vmtype remains uninitialized\n"));
    // The word "sysadmin" alone is not enough, the platform prefix must match too. A caller that
    // does not want the word may pass null.
    EXPECT_EQ(instcomm_is_ostrela_iso("otherplat-sysadmin-6.1.2.iso", nullptr), 0);

    // Unlike the general check above, this one wants the bare file name: the same image with its
    // directory in front is not recognised.
    EXPECT_EQ(instcomm_is_ostrela_host_iso("host-6.1.2.iso"), 1);
    EXPECT_EQ(instcomm_is_ostrela_host_iso("/misc/disk1/host-6.1.2.iso"), 0);
    EXPECT_EQ(instcomm_is_supported_bundle_iso("quilvane-mini-x-6.1.2.iso"), 1);
    EXPECT_EQ(instcomm_is_supported_bundle_iso("quilvane-sysadmin-6.1.2.iso"), 0);

    EXPECT_EQ(instcomm_is_ostrela_pkg("quilvane-mgmt-1.0-r1.x86_64"), 1);
    EXPECT_EQ(instcomm_is_ostrela_pkg("tool-1.0-r1.x86_64"), 0);
    EXPECT_EQ(instcomm_is_hostos_pkg("quilvane-sysadmin-hostos-6.1.2-r611.host.x86_64"), 1);
    // A boot package counts as a host operating-system package as well. The next check shows that
    // the match is made on the file name, since a directory called keldra-boot does not count.
    EXPECT_EQ(instcomm_is_hostos_pkg("/a/b/keldra-boot-1.0-r1.x86_64.rpm"), 1);
    EXPECT_EQ(instcomm_is_keldra_boot_pkg("/keldra-boot/tool-1.0-r1.x86_64.rpm"), 0);
    // What decides is the word before the architecture, compared without regard to case and with a
    // trailing .rpm ignored. A name without dots is simply not a host package.
    EXPECT_EQ(instcomm_is_host_pkg("tool-1.0-r1.host.x86_64"), 1);
    EXPECT_EQ(instcomm_is_host_pkg("tool-1.0-r1.host.x86_64.rpm"), 1);
    EXPECT_EQ(instcomm_is_host_pkg("tool-1.0-r1.HOST.x86_64"), 1);
    EXPECT_EQ(instcomm_is_host_pkg("tool-1.0-r1.admin.x86_64"), 0);
    EXPECT_EQ(instcomm_is_host_pkg("nodot"), 0);
    EXPECT_TRUE(contains(log(), "instcomm_is_host_pkg() returning 1\n"));

    // In the old packaging format every package is the maker's and none is a
    // host operating-system, boot or host package.
    inputtest::ScopedFormat old(false);
    EXPECT_EQ(instcomm_is_ostrela_pkg("tool-1.0-r1.x86_64"), 1);
    EXPECT_EQ(instcomm_is_hostos_pkg("quilvane-sysadmin-hostos-6.1.2-r611.host.x86_64"), 0);
    EXPECT_EQ(instcomm_is_keldra_boot_pkg("keldra-boot-1.0-r1.x86_64"), 0);
    EXPECT_EQ(instcomm_is_host_pkg("tool-1.0-r1.host.x86_64"), 0);
}

TEST_F(PkgKindTest, OperationWordsAndInstallKinds)
{
    // The position in this table is the operation number. Numbers 0, 9 and 11 have no word of
    // their own, and a number far beyond the table must give "unknown" too, not read past its end.
    const char *words[] = {"unknown",       "add",        "prepare", "activate", "commit",  "remove",
                           "prepare clean", "deactivate", "verify",  "unknown",  "extract", "unknown"};
    for (uint32_t op = 0; op < 12; ++op)
        EXPECT_STREQ(instmgr_fsm_get_action_string(op), words[op]) << op;
    EXPECT_STREQ(instmgr_fsm_get_action_string(1000), "unknown");
    // Only 0 and 2 of the tried values answer no; even 77 counts as yes, so the value is not
    // checked for being a known one.
    for (uint32_t v : {0u, 2u})
        EXPECT_EQ(inst_is_rp_install(v), 0) << v;
    for (uint32_t v : {1u, 3u, 77u})
        EXPECT_EQ(inst_is_rp_install(v), 1) << v;
}

TEST_F(PkgKindTest, ArchitecturesOfNames)
{
    // Only the last dotted word is looked at. x86_64 and arm are removed, while zorv and host name
    // a plane or target and stay. In a name without an architecture a numeric last part goes as
    // well, so r0.1 becomes r0.
    EXPECT_EQ(stripped("quilvane-a-1.0-r1.x86_64"), "quilvane-a-1.0-r1");
    EXPECT_EQ(stripped("quilvane-a-1.0-r1.arm"), "quilvane-a-1.0-r1");
    EXPECT_EQ(stripped("quilvane-a-1.0-r1.zorv"), "quilvane-a-1.0-r1.zorv");
    EXPECT_EQ(stripped("tool-1.2-r0.1"), "tool-1.2-r0");
    EXPECT_EQ(stripped("tool-1.2-r0.host"), "tool-1.2-r0.host");

    wirec_inst_sw_profile_pkg entries[2] = {};
    entries[0].name = const_cast<char *>("quilvane-a-1.0-r1.x86_64");
    entries[1].name = const_cast<char *>("tool-2.0-r1.zorv");
    char *archs[] = {const_cast<char *>("x86_64"), const_cast<char *>("arm")};
    uint32_t n = 0;
    // Every entry is paired with every architecture, entry by entry: 2 names and 2 architectures
    // give 4 strings. An architecture already in the name is replaced, so the first entry does not
    // become x86_64.arm, and a name without one gets it appended.
    char **list = instcomm_update_pkg_arch(entries, 2, &n, archs, 2);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(n, 4u);
    EXPECT_STREQ(list[0], "quilvane-a-1.0-r1.x86_64");
    EXPECT_STREQ(list[1], "quilvane-a-1.0-r1.arm");
    EXPECT_STREQ(list[2], "tool-2.0-r1.zorv.x86_64");
    EXPECT_STREQ(list[3], "tool-2.0-r1.zorv.arm");
    inst_free_string_list(n, &list);

    // The maker's packages answer from their name; another vendor's from the
    // listing script (the repository holds an x86_64 build only).
    root.write("/install_repo/gl/host/tool-1.0-r1.host.x86_64.rpm", "");
    EXPECT_EQ(instcomm_is_pkg_compatible("quilvane-a-1.0-r1.arm", "x86_64"), 0);
    EXPECT_EQ(instcomm_is_pkg_compatible("quilvane-a-1.0-r1.x86_64", "x86_64"), 1);
    // A name that carries no architecture is compatible with whatever is asked for.
    EXPECT_EQ(instcomm_is_pkg_compatible("quilvane-a", "arm"), 1);
    EXPECT_EQ(instcomm_is_pkg_compatible("tool-1.0-r1.host.x86_64", "x86_64"), 1);
    EXPECT_EQ(instcomm_is_pkg_compatible("tool-1.0-r1.host.x86_64", "arm"), 0);

    // From here to the end of the test the old format applies, in which names are left untouched
    // by the stripping.
    inputtest::ScopedFormat old(false);
    EXPECT_EQ(stripped("tool-1.2-r0.1"), "tool-1.2-r0.1");
}

TEST_F(PkgKindTest, ListingScriptFollowsThePackageViews)
{
    char path[512], word[16];
    instcomm_get_rpm_tool_location(path, sizeof path, word, sizeof word);
    EXPECT_EQ(std::string(path), root.path("/pkg/bin/swlist.py"));
    EXPECT_STREQ(word, "zorv");

    // Creating the directory is enough to change the answer; no script is placed in it, so the
    // function reports a location without promising that the file exists.
    swdtest::make_dirs(root.path("/opt/ostrela/tolvaran/bin"));
    // The size 3 leaves room for two characters and the NUL, so the word is cut to fit and still
    // terminated.
    instcomm_get_rpm_tool_location(path, sizeof path, word, 3);
    EXPECT_EQ(std::string(path), root.path("/opt/ostrela/tolvaran/bin/swlist.py"));
    EXPECT_STREQ(word, "ad");

    // A new root without either package directory. The answer is then the plain script name, and
    // the word must be emptied, which is why "junk" is put there first.
    swdtest::TempRoot bare;
    std::strcpy(word, "junk");
    instcomm_get_rpm_tool_location(path, sizeof path, word, sizeof word);
    EXPECT_STREQ(path, "swlist.py");
    EXPECT_STREQ(word, "");
}

TEST_F(PkgKindTest, HostVersionsOverSshWithHostKeysChecked)
{
    // The fake ssh writes each argument on a line of its own and then "--" to mark the end of the
    // run, before it prints the prepared answer. Later checks read both the options and the number
    // of runs from that file.
    fake_tool("ssh", "printf '%s\\n' \"$@\" >> '" + root.path("/ssh_args") + "'\necho '--' >> '" +
                         root.path("/ssh_args") + "'\ncat '" + root.path("/ssh_answer") + "' 2>/dev/null\n");
    // Waiting between attempts with the sleep command would slow the test down, so the fake one
    // returns at once.
    fake_tool("sleep", "exit 0\n");
    root.write("/ssh_answer", "quilvane-sysadmin-hostos:6.1.2\n");
    // The function is given no buffer size, so the caller must provide enough room. Filling the
    // buffer with 'x' makes a missing terminator show up in the comparison.
    std::string buf(8192, 'x');
    EXPECT_EQ(instcomm_get_host_version("host0", buf.data()), 0u);
    EXPECT_STREQ(buf.c_str(), "6.1.2");
    std::string args = root.read("/ssh_args");
    EXPECT_TRUE(contains(args, "BatchMode=yes\n")) << args;
    EXPECT_TRUE(contains(args, "StrictHostKeyChecking=yes\n")) << args;
    // Host keys are checked against the node's own file. The check below that /dev/null appears
    // nowhere matters because an empty known-hosts file would leave ssh nothing to compare a key
    // with.
    EXPECT_TRUE(contains(args, "UserKnownHostsFile=" + root.path(INSTCOMM_SSH_KNOWN_HOSTS) + "\n")) << args;
    EXPECT_FALSE(contains(args, "/dev/null")) << args;
    EXPECT_TRUE(contains(args, "host0\n"));

    // An answer that stays empty is asked five times; no version is a failure
    // and leaves the buffer alone.
    root.write("/ssh_answer", "");
    root.write("/ssh_args", "");
    buf.assign(8192, '\0');
    std::strcpy(buf.data(), "keep");
    EXPECT_EQ(instcomm_get_host_version("host0", buf.data()), 0x40101278ca100801u);
    EXPECT_STREQ(buf.c_str(), "keep");
    EXPECT_TRUE(contains(log(), "ERROR: Failed to get version string from rpm query\n"));
    std::string calls = root.read("/ssh_args");
    size_t runs = 0;
    // Each run left one separator line, so counting them counts the runs.
    for (size_t p = calls.find("--\n"); p != std::string::npos; p = calls.find("--\n", p + 1))
        ++runs;
    EXPECT_EQ(runs, 5u);
    // Here the package is named but nothing follows the colon. The status is the same as for no
    // answer, and only the log message tells the two apart.
    root.write("/ssh_answer", "quilvane-sysadmin-hostos:\n");
    EXPECT_EQ(instcomm_get_host_version("host0", buf.data()), 0x40101278ca100801u);
    EXPECT_TRUE(contains(log(), "ERROR: version string is empty\n"));

    // A host name that ssh would take for an option never reaches it.
    root.write("/ssh_args", "");
    EXPECT_EQ(instcomm_get_host_version("-oProxyCommand=touch /tmp/x", buf.data()), 0x40101278ca100801u);
    // Even a run without arguments would have written its separator, so an empty file proves that
    // ssh was not started.
    EXPECT_EQ(root.read("/ssh_args"), "");
}

TEST_F(PkgKindTest, HostSmuListsOfTheAdministrationPlane)
{
    fake_tool("rpm", "cat '" + root.path("/rpm_qa") + "' 2>/dev/null\n");
    root.write("/rpm_qa", "");
    // A null host means the local administration plane, which is asked through rpm and not ssh. No
    // packages gives a null list, not an empty string.
    EXPECT_EQ(instcomm_host_smu_get_list(nullptr), nullptr);
    EXPECT_EQ(instcomm_host_smu_get_count(nullptr), 0u);

    // Of the three, quilvane-x is the maker's own package without an SMU mark and is left out. The
    // two from other vendors are listed, whatever their architecture.
    root.write("/rpm_qa", "tool-1.0-r1.admin.x86_64\nquilvane-x-1.0-r1.admin.x86_64\nother-2.0-r3.admin.arm\n");
    char *text = instcomm_host_smu_get_list(nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "tool-1.0-r1.admin.x86_64\nother-2.0-r3.admin.arm\n");
    free(text);
    EXPECT_EQ(instcomm_host_smu_get_count(nullptr), 2u);
    char *list[4] = {};
    // The appended names lose their architecture, unlike those in the text list. The call takes no
    // capacity, so the array must have room for as many entries as the count reported, and the
    // caller frees each string.
    ASSERT_EQ(instcomm_host_smu_append_list(nullptr, list), 2u);
    EXPECT_STREQ(list[0], "tool-1.0-r1.admin");
    EXPECT_STREQ(list[1], "other-2.0-r3.admin");
    free(list[0]);
    free(list[1]);
}

TEST_F(PkgKindTest, HostSmuListsOfAHostFromOneAnswer)
{
    // Each ssh run answers with one more thirdparty RPM than the run before.
    const std::string runs = root.path("/ssh_runs");
    // The run number is kept in a file because every ssh call is a new process. Run n prints n
    // thirdparty names and the same three others, of which only the DFX one counts: the base
    // package is no SMU and the last is not a host package.
    fake_tool("ssh", "n=$(( $(cat '" + runs + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" + runs +
                         "'\nfor i in $(seq $n); do echo tp$i-1.0-r1.host.x86_64; done\n"
                         "echo quilvane-hostos-6.1.2-r611.DFXab12345.host.x86_64\n"
                         "echo quilvane-base-6.1.2-r611.host.x86_64\necho tool-1.0-r1.admin.x86_64\n");
    char *text = instcomm_host_smu_get_list("host0");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "tp1-1.0-r1.host.x86_64\nquilvane-hostos-6.1.2-r611.DFXab12345.host.x86_64\n");
    free(text);
    EXPECT_EQ(root.read("/ssh_runs"), "1\n");

    // The list that a caller sized by the count is the counted one, though
    // the host would answer with more now.
    ASSERT_EQ(instcomm_host_smu_get_count("host0"), 3u);
    char *list[8] = {};
    // The count came from the second run: tp1, tp2 and the hostos SMU make 3. A fresh run here
    // would give 4 and overrun an array sized for 3, so the answer is reused and the run counter
    // stays at 2.
    ASSERT_EQ(instcomm_host_smu_append_list("host0", list), 3u);
    EXPECT_EQ(root.read("/ssh_runs"), "2\n");
    EXPECT_STREQ(list[1], "tp2-1.0-r1.host");
    // Unused entries are still null from the initialiser, and free() does nothing with null.
    for (char *item : list)
        free(item);

    // A failed ssh run is no list, whatever it printed.
    fake_tool("ssh", "echo tp-1.0-r1.host.x86_64\nexit 255\n");
    // The script prints a valid name but exits with 255, so this shows that the exit status is
    // checked before the output is used.
    EXPECT_EQ(instcomm_host_smu_get_list("host0"), nullptr);
    EXPECT_EQ(instcomm_host_smu_get_count("host0"), 0u);
}

TEST_F(PkgKindTest, SmuBasePackages)
{
    char *base = nullptr;
    uint32_t len = 0;
    // For the maker's package the base is the release and the target without the DFX part and the
    // architecture: r611.DFXab12345.host.x86_64 gives "r611.host", and the length of 9 does not
    // count the NUL.
    instcomm_get_release_base_pkg("quilvane-sysadmin-hostos-6.1.2-r611.DFXab12345.host.x86_64", &base, &len, nullptr);
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base, "r611.host");
    EXPECT_EQ(len, 9u);
    free(base);
    base = nullptr;

    // Another vendor's SMU: its base comes from the listing script, which
    // finds the repository's build of the package.
    root.write("/install_repo/gl/zorv/tool-1.0-r1.zorv.x86_64.rpm", "");
    const char *smu = "tool-1.0-r1.DFXab12345.zorv.x86_64";
    instcomm_get_release_base_pkg(smu, &base, &len, nullptr);
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base, "tool-1.0-r1.zorv");
    free(base);
    base = nullptr;
    // A release without a DFX part is no SMU, so there is no base and the pointer stays null.
    instcomm_get_release_base_pkg("quilvane-x-1.0-r1.x86_64", &base, &len, nullptr);
    EXPECT_EQ(base, nullptr);

    uint32_t is_base = 7;
    EXPECT_EQ(is_base_pkg_for_smu("tool-1.0-r1.zorv.x86_64", smu, &is_base), 0u);
    EXPECT_EQ(is_base, 1u);
    // A package that is not the base is an ordinary answer: the status is 0 and only the flag says
    // no.
    EXPECT_EQ(is_base_pkg_for_smu("quilvane-y-1.0-r1.x86_64", smu, &is_base), 0u);
    EXPECT_EQ(is_base, 0u);
    EXPECT_EQ(is_base_pkg_for_smu(nullptr, smu, &is_base), 0x40101278ca100803u);

    // The base before its SMU is dropped; the parallel values move with the
    // names.
    char *names[] = {strdup("tool-1.0-r1.zorv.x86_64"), strdup("quilvane-a-1.0-r1.x86_64"), strdup(smu)};
    uint32_t values[] = {10, 20, 30};
    uint32_t count = 3;
    // The tool package with value 10 is the base of the SMU with value 30. It is removed and the
    // rest moves up, so the values become 20 and 30 and the count drops from 3 to 2. The names are
    // allocated because the test frees only the two that remain and leaves the dropped one to the
    // function.
    ASSERT_EQ(instcomm_remove_base_pkg_if_smu_present(names, values, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "quilvane-a-1.0-r1.x86_64");
    EXPECT_STREQ(names[1], smu);
    EXPECT_EQ(values[0], 20u);
    EXPECT_EQ(values[1], 30u);
    free(names[0]);
    free(names[1]);

    char *input[] = {const_cast<char *>(smu), const_cast<char *>("lone-2.0-r1.DFXcd67890.zorv.x86_64"),
                     const_cast<char *>("quilvane-a-1.0-r1.x86_64")};
    char **nobase = nullptr;
    uint32_t n = 0;
    // The first SMU has its base in the repository and the last entry is no SMU, so only the
    // "lone" one is reported. The failure status comes with a filled list that the caller still
    // has to free.
    EXPECT_EQ(instcomm_find_tp_smu_nobase(input, 3, &nobase, &n), 0x40101278ca100801u);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(nobase[0], "lone-2.0-r1.DFXcd67890.zorv.x86_64");
    inst_free_string_list(n, &nobase);
    EXPECT_EQ(instcomm_find_tp_smu_nobase(input, 1, &nobase, &n), 0u);
    EXPECT_EQ(n, 0u);
}

TEST_F(PkgKindTest, AssociateRpmsOfHostOsRpms)
{
    uint32_t count = 2;
    // Both arrays are allocated on the heap because the function takes their addresses and makes
    // them longer.
    char **list = static_cast<char **>(calloc(count, sizeof(char *)));
    char **parallel = static_cast<char **>(calloc(count, sizeof(char *)));
    list[0] = strdup("quilvane-sysadmin-hostos-6.1.2-r611.host.x86_64");
    list[1] = strdup("quilvane-a-1.0-r1.x86_64");
    parallel[0] = strdup("bundle-a");
    parallel[1] = strdup("bundle-b");
    // The hostos package for the host is joined by its admin counterpart, which is the same name
    // with the target word changed. The new entry takes over the parallel value of the package it
    // came from, so both lists stay the same length and one count serves both.
    ASSERT_EQ(instcomm_append_associate_rpm_of_hostos_rpm(&list, &parallel, &count), 0u);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(list[2], "quilvane-sysadmin-hostos-6.1.2-r611.admin.x86_64");
    EXPECT_STREQ(parallel[2], "bundle-a");
    EXPECT_TRUE(contains(log(), "Associate rpm of (quilvane-sysadmin-hostos-6.1.2-r611.host.x86_64) is "
                                "(quilvane-sysadmin-hostos-6.1.2-r611.admin.x86_64)\n"));
    // Both halves present: nothing more.
    ASSERT_EQ(instcomm_append_associate_rpm_of_hostos_rpm(&list, &parallel, &count), 0u);
    EXPECT_EQ(count, 3u);
    // The search accepts a part of a name: "r611.admin" is found inside the entry added above.
    EXPECT_EQ(is_associate_rpm_present("r611.admin", list, count), 1);
    EXPECT_EQ(is_associate_rpm_present("r612", list, count), 0);
    inst_free_string_list(count, &list);
    inst_free_string_list(count, &parallel);
}

TEST_F(PkgKindTest, BuildTimesOfPackageFilesAndBundles)
{
    const std::string pkg = rpm("quilvane-bt", "1.0", "r1");
    std::string expected;
    // The build time differs with every run, so the expected value is read from the package with
    // rpm itself.
    swdfixture::run_argv({"rpm", "-qp", "--qf", "%{BUILDTIME}", pkg}, &expected);
    uint64_t bt = 0;
    char *err = nullptr;
    // In the new format the time comes from the package file, so the directory may be null.
    ASSERT_EQ(instcomm_get_package_buildtime(nullptr, pkg.c_str(), &bt, nullptr, 0, &err), 0u);
    EXPECT_EQ(std::to_string(bt), expected);
    EXPECT_EQ(err, nullptr);

    // Old packaging format: the modification time of the bundle's
    // information file.
    inputtest::ScopedFormat old(false);
    const std::string dir = root.path("/unpacked");
    root.write("/unpacked/bundle_info.txt", "Name: x\n");
    // The first value is the access time and the second the modification time. They differ so that
    // returning the wrong one would be noticed.
    struct utimbuf times = {1000000, 1234567};
    utime((dir + "/bundle_info.txt").c_str(), &times);
    ASSERT_EQ(instcomm_get_package_buildtime(dir.c_str(), pkg.c_str(), &bt, nullptr, 0, &err), 0u);
    EXPECT_EQ(bt, 1234567u);
    unlink((dir + "/bundle_info.txt").c_str());
    // A failure must leave the caller's value alone, so it is set to something that can be
    // recognised.
    bt = 5;
    EXPECT_EQ(instcomm_get_package_buildtime(dir.c_str(), pkg.c_str(), &bt, nullptr, 0, &err), 0x40001278ca100002u);
    EXPECT_EQ(bt, 5u);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err), "E:Failed to access() file " + dir + "/bundle_info.txt (No such file or directory);");
    free(err);
    // The old format finds its information file through the directory, so a null directory,
    // accepted in the new format above, is an argument error here.
    EXPECT_EQ(instcomm_get_package_buildtime(nullptr, pkg.c_str(), &bt, nullptr, 0, nullptr), 0x40101278ca100803u);
}
