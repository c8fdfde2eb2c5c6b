// Service packs: order, information files, service-pack lists, package
// lists and the install script's SP functions.
#include "input_fixture.h"
#include "instcomm_rpm_installed.h"
#include "instcomm_sp.h"
#include "rcode.h"
#include "sp_test_util.h"
#include "tstamp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using sptest::List;
using sptest::Strings;

namespace
{

// Tests how service packs are ordered, read from their information files, gathered into lists, and
// used to filter or refuse packages. Most tests write an information file into a provisioned tree,
// call the library and compare the arrays it returns, which List holds, and often the log as well.
// INFO_ALL is the common input: it covers the host, sysadmin and router planes, with one RPM of an
// unsupported architecture and one beyond its count. The router configuration is a member, so it
// is in place before SetUp provisions the tree, and it names x86_64 as the architecture that
// decides which RPMs count.
class SpTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { swdtest::provision_node(root); }
    swdtest::ScopedRouter conf{root, sptest::router({"x86_64"}, {"x86_64"})};
};

// An information file with counts and lines of every plane: an arm RPM the
// router plane does not support, and one router-plane RPM beyond its count.
const char *INFO_ALL = "Name: quilvane-sp1-7.1\n"
                       "Hostcount: 1\n"
                       "Sysadmincount: 1\n"
                       "Zorvcount: 2\n"
                       "Packagepath:   host_rpms/h-1.0-r1.host.x86_64.rpm\n"
                       "Packagepath: tolvaran_rpms/quilvane-sysadmin-x-1.0-r1.x86_64.rpm\n"
                       "Packagepath: zorv_rpms/quilvane-a-1.0-r1.arm.rpm\n"
                       "Some other line\n"
                       "Packagepath: zorv_rpms/quilvane-a-1.0-r1.x86_64.rpm\n"
                       "Packagepath: zorv_rpms/quilvane-b-1.0-r1.x86_64.rpm\n"
                       "Packagepath: zorv_rpms/quilvane-c-1.0-r1.x86_64.rpm\n";

} // namespace

TEST_F(SpTest, SortsByNumberAndPicksTheNextActive)
{
    // The names are given out of order. Compared as text, sp10 would land next to sp1 and away
    // from the top; compared by number the result is 10, 2, 1.
    List names({"quilvane-sp2-x.iso", "other.iso", "quilvane-sp10-x.iso", "quilvane-sp1-x.iso",
                "quilvane-sp1234567890-x.iso"});
    sort_spdescending(names.items, static_cast<int>(names.count));
    Strings got = names.strings();
    ASSERT_EQ(got.size(), 5u);
    // Only the first three places are compared. The other two names share the number 0, so their
    // order between themselves is left open.
    EXPECT_EQ(Strings(got.begin(), got.begin() + 3),
              (Strings{"quilvane-sp10-x.iso", "quilvane-sp2-x.iso", "quilvane-sp1-x.iso"}));
    // A name without the SP form and a number of ten digits both count as 0.
    EXPECT_EQ(Strings(got.begin() + 3, got.end()).size(), 2u);
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "WARNING: Failed to copy sp number\n"));

    // The search expects its list in descending order, as sort_spdescending leaves it. In the
    // cases below the answer is the first entry that is not among the active names: with sp10
    // active it is sp2, and with both active there is none.
    List sorted({"quilvane-sp10-x.iso", "quilvane-sp2-x.iso"});
    struct Case {
        Strings active;
        const char *want; // nullptr: no answer
    } cases[] = {
        {{}, "quilvane-sp10-x.iso"},
        {{"quilvane-sp2-x.iso"}, "quilvane-sp10-x.iso"},
        {{"quilvane-sp10-x.iso"}, "quilvane-sp2-x.iso"},
        {{"quilvane-sp2-x.iso", "quilvane-sp10-x.iso"}, nullptr},
    };
    for (const auto &c : cases) {
        List active(c.active);
        char sentinel[] = "untouched";
        // The pointer starts at a local array to show that the function leaves it alone when it
        // has no answer. Callers therefore have to set it themselves before the call.
        char *next = sentinel;
        find_latest_active_sp(active.items, active.count, sorted.items, static_cast<int>(sorted.count), &next);
        if (c.want == nullptr) {
            EXPECT_EQ(next, sentinel);
        } else {
            // Must stop the test here, because freeing the local array would crash it.
            ASSERT_NE(next, sentinel);
            EXPECT_STREQ(next, c.want);
            free(next);
        }
    }
}

TEST_F(SpTest, InformationFileRpmsAndCounts)
{
    const std::string all = root.path("/sp/all");
    const std::string no_host = root.path("/sp/nohost");
    const std::string twice = root.path("/sp/twice");
    swdtest::write_file(all, INFO_ALL);
    // The two host files differ in the order of their count lines, and the last line wins: 2 then
    // 0 gives no RPM, 0 then 2 gives one. The second file also shows that a count is an upper
    // limit, as it allows two RPMs and lists one.
    swdtest::write_file(no_host, "Hostcount: 2\nHostcount: 0\nPackagepath: host_rpms/h-1.0-r1.host.x86_64.rpm\n");
    swdtest::write_file(twice, "Hostcount: 0\nHostcount: 2\nPackagepath: host_rpms/h-1.0-r1.host.x86_64.rpm\n");
    // In INFO_ALL the router plane has a count of 2 and four paths. The arm RPM is passed over
    // without using up the count, so the a and b packages are returned and c is cut off. Type 7
    // returns the planes together, host first, then sysadmin, then router.
    struct Case {
        std::string file;
        uint32_t vm_type;
        uint64_t rc;
        Strings want;
        const char *log;
    } cases[] = {
        {all,
         7,
         0,
         {"h-1.0-r1.host.x86_64", "quilvane-sysadmin-x-1.0-r1.x86_64", "quilvane-a-1.0-r1.x86_64",
          "quilvane-b-1.0-r1.x86_64"},
         "SPINFO: all_arch_regex x86_64|x86_64|x86_64\n"},
        {all, 3, 0, {"quilvane-a-1.0-r1.x86_64", "quilvane-b-1.0-r1.x86_64"}, nullptr},
        {all, 2, 0, {"quilvane-sysadmin-x-1.0-r1.x86_64"}, nullptr},
        {no_host, 1, 0, {}, "Vmtype: Host\n"},
        {twice, 1, 0, {"h-1.0-r1.host.x86_64"}, nullptr},
        {root.path("/sp/missing"), 3, 0x40101278ca100815ULL, {}, "ERROR: Failed to access "},
        {all, 9, RC_INSTLIB_FAILED, {}, "ERROR: Unsupported vm_type 9\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " vm " + std::to_string(c.vm_type));
        List got;
        // A wrong count on purpose: the case with no RPMs passes only if the function writes 0
        // itself.
        got.count = 77;
        uint64_t rc = instcomm_get_sp_rpms_from_info(c.file.c_str(), c.vm_type, &got.items, &got.count);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(got.strings(), c.want);
        } else {
            // After a failure the count may still be 77 with no array behind it, so it is reset
            // before the List is used or destroyed.
            got.count = 0;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(sptest::contains(sptest::read_log(root), c.log));
        }
    }
    // The warning of an empty plane names the file and the plane's word.
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "SPWARNING: instcomm_get_pkg_count_from_sp No rpms present "
                                                         "for SP: " +
                                                             no_host + " Vmtype: Host\n"));
    // An unsupported type must leave the caller's count as it was, hence the start value of 5.
    uint32_t count = 5;
    EXPECT_EQ(instcomm_get_pkg_count_from_sp(all.c_str(), &count, 4), RC_INSTLIB_FAILED);
    EXPECT_EQ(count, 5u);
}

TEST_F(SpTest, ServicePackListsAndPerPlaneLists)
{
    swdtest::write_file(root.path("/spdir/quilvane-sp1-7.1"), INFO_ALL);
    // The b package is also in the first service pack. This overlap is what the merged lists
    // further down are tested with.
    swdtest::write_file(root.path("/spdir/quilvane-sp2-7.1"), "Zorvcount: 2\nSysadmincount: 0\nHostcount: 0\n"
                                                              "Packagepath: zorv_rpms/quilvane-b-1.0-r1.x86_64.rpm\n"
                                                              "Packagepath: zorv_rpms/quilvane-d-1.0-r1.x86_64.rpm\n");
    // Put in place before the fill, whose log output is checked below.
    swdtest::write_file(root.path("/tmp/enable_sp_debugs"), "");
    List names({"quilvane-sp1-7.1", "quilvane-sp2-7.1"});
    inst_sp_list *list = nullptr;
    ASSERT_EQ(instcomm_fill_splist(names.items, root.path("/spdir").c_str(), 2, &list, 7), 0u);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->sp_cnt, 2u);
    EXPECT_EQ(list->present, INST_SP_LIST_DETAILS_PRESENT);
    EXPECT_EQ(list->sp_details[0].present[0], INST_SP_DETAIL_NAME_PRESENT | INST_SP_DETAIL_RPMS_PRESENT);
    EXPECT_EQ(list->sp_details[1].rpm_cnt, 2u);
    std::string log = sptest::read_log(root);
    EXPECT_TRUE(sptest::contains(log, "SPINFO: Displaying information for 2 SP's.\n"));
    EXPECT_TRUE(sptest::contains(log, "    SP Name: quilvane-sp2-7.1 Rpm Count: 2\n"));
    EXPECT_TRUE(sptest::contains(log, "      2 quilvane-d-1.0-r1.x86_64\n"));

    List rpms, sps;
    // The first service pack brings four RPMs and the second two. The b package is in both and
    // appears once in the result, so five names remain.
    ASSERT_EQ(instcomm_get_rpms_from_sp_list(list, &rpms.items, &rpms.count, &sps.items, &sps.count), 0u);
    Strings got = rpms.strings();
    // Sorted so that the test does not depend on the order in which the packs are merged.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Strings{"h-1.0-r1.host.x86_64", "quilvane-a-1.0-r1.x86_64", "quilvane-b-1.0-r1.x86_64",
                            "quilvane-d-1.0-r1.x86_64", "quilvane-sysadmin-x-1.0-r1.x86_64"}));
    EXPECT_EQ(sps.strings(), (Strings{"quilvane-sp1-7.1", "quilvane-sp2-7.1"}));

    List only_names;
    ASSERT_EQ(instcomm_get_sp_names_from_sp_list(list, &only_names.items, &only_names.count), 0u);
    EXPECT_EQ(only_names.strings(), sps.strings());
    // The list has its own release function because it owns nested data. The names taken from it
    // were compared before this point. The null call after it checks that an empty result can be
    // released without a test.
    free_service_pack(list);
    free_service_pack(nullptr);

    List zorv, admin, host;
    // Reads the information files directly and needs no filled list. The b package is again
    // returned once for the router plane, and the three planes come back as separate arrays.
    ASSERT_EQ(instcomm_get_sp_rpms_from_info_separate(root.path("/spdir").c_str(), names.items, names.count,
                                                      &zorv.items, &zorv.count, &admin.items, &admin.count, &host.items,
                                                      &host.count),
              0u);
    EXPECT_EQ(zorv.strings(),
              (Strings{"quilvane-a-1.0-r1.x86_64", "quilvane-b-1.0-r1.x86_64", "quilvane-d-1.0-r1.x86_64"}));
    EXPECT_EQ(admin.strings(), (Strings{"quilvane-sysadmin-x-1.0-r1.x86_64"}));
    EXPECT_EQ(host.strings(), (Strings{"h-1.0-r1.host.x86_64"}));

    // One SP whose file is missing fails the whole fill; nothing is handed out.
    List with_missing({"quilvane-sp1-7.1", "quilvane-sp9-7.1"});
    inst_sp_list *none = nullptr;
    EXPECT_EQ(instcomm_fill_splist(with_missing.items, root.path("/spdir").c_str(), 2, &none, 3),
              0x40101278ca100815ULL);
    EXPECT_EQ(none, nullptr);
}

TEST_F(SpTest, RemovingSpRpmsFromPackageLists)
{
    sptest::ScopedFormat fmt(true);
    // Two ordinary packages, a thirdparty base, and an SMU of that base, recognisable by the DFX
    // part in its release. The delete list names the same packages apart from the b package.
    const Strings pkgs = {"quilvane-a-1.0-r1.x86_64", "tool-1.0-r1.zorv.x86_64", "tool-1.0-r1.DFXab12345.zorv.x86_64",
                          "quilvane-b-1.0-r1.x86_64"};
    const Strings del = {"quilvane-a-1.0-r1.x86_64", "tool-1.0-r1.zorv.x86_64", "tool-1.0-r1.DFXab12345.zorv.x86_64"};
    {
        // Each block builds its own copies because these functions change both of the lists they
        // are given.
        List list(pkgs), to_delete(del);
        ASSERT_EQ(instcomm_delete_sp_rpms_no_arch_match(&list.items, &list.count, to_delete.items, to_delete.count),
                  0u);
        EXPECT_EQ(list.strings(), (Strings{"quilvane-b-1.0-r1.x86_64"}));
        // The delete list itself loses its architectures.
        EXPECT_EQ(to_delete.strings()[0], "quilvane-a-1.0-r1");
    }
    {
        // The thirdparty base stays (an inactive SP may leave it active); its
        // SMU goes.
        List list(pkgs), to_delete(del);
        ASSERT_EQ(
            instcomm_delete_sp_nontp_rpms_no_arch_match(&list.items, &list.count, to_delete.items, to_delete.count),
            0u);
        EXPECT_EQ(list.strings(), (Strings{"tool-1.0-r1.zorv.x86_64", "quilvane-b-1.0-r1.x86_64"}));
        EXPECT_TRUE(sptest::contains(sptest::read_log(root), "INFO: Found [tool-1.0-r1.zorv.x86_64] TP/Hostos pkg"));
    }
    {
        // Removing every entry releases the list.
        List list({"quilvane-a-1.0-r1.x86_64"}), to_delete({"quilvane-a-1.0-r1.arm"});
        ASSERT_EQ(instcomm_delete_sp_rpms_no_arch_match(&list.items, &list.count, to_delete.items, to_delete.count),
                  0u);
        EXPECT_EQ(list.items, nullptr);
        EXPECT_EQ(list.count, 0u);
    }
    {
        // An information file's RPMs of every plane are removed.
        swdtest::write_file(root.path("/spdir/quilvane-sp1-7.1"), INFO_ALL);
        // Two of these are in the file, in the router and the sysadmin plane, while the z package
        // is in neither. With only one plane read, a second name would stay in the list.
        List list({"quilvane-b-1.0-r1.x86_64", "quilvane-z-1.0-r1.x86_64", "quilvane-sysadmin-x-1.0-r1.x86_64"});
        ASSERT_EQ(
            instcomm_remove_sp_rpms_from_list(root.path("/spdir/quilvane-sp1-7.1").c_str(), &list.items, &list.count),
            0u);
        EXPECT_EQ(list.strings(), (Strings{"quilvane-z-1.0-r1.x86_64"}));
    }
}

TEST_F(SpTest, FilteringAPackageListByAServicePackList)
{
    sptest::ScopedFormat fmt(true);
    swdtest::write_file(root.path("/spdir/quilvane-sp3-7.1"), "Zorvcount: 2\n"
                                                              "Packagepath: zorv_rpms/quilvane-a-1.0-r1.x86_64.rpm\n"
                                                              "Packagepath: zorv_rpms/tool-1.0-r1.zorv.x86_64.rpm\n");
    List names({"quilvane-sp3-7.1"});
    inst_sp_list *sp = nullptr;
    // Only the router plane is read, which gives the a package and the thirdparty base. The
    // filters below work from this list and do not read the file again.
    ASSERT_EQ(instcomm_fill_splist(names.items, root.path("/spdir").c_str(), 1, &sp, 3), 0u);
    ASSERT_NE(sp, nullptr);
    using Filter = uint64_t (*)(char ***, uint32_t *, char ***, uint32_t *, const inst_sp_list *);
    // Both filters have the same signature, so one loop can run them on equal input. The
    // thirdparty base is the single entry on which their results differ.
    const struct {
        const char *what;
        Filter filter;
        Strings left;
    } cases[] = {
        {"every SP RPM goes", instcomm_filter_sprpms_from_pkg_list, {"quilvane-b-1.0-r1.x86_64"}},
        {"a thirdparty base stays",
         instcomm_filter_sp_nontp_rpms_from_pkg_list,
         {"tool-1.0-r1.zorv.x86_64", "quilvane-b-1.0-r1.x86_64"}},
    };
    for (const auto &c : cases) {
        // The package list names the SP's RPMs for another architecture too.
        List list({"quilvane-a-1.0-r1.arm", "tool-1.0-r1.zorv.x86_64", "quilvane-b-1.0-r1.x86_64"}), sps;
        EXPECT_EQ(c.filter(&list.items, &list.count, &sps.items, &sps.count, sp), 0u) << c.what;
        EXPECT_EQ(list.strings(), c.left) << c.what;
        EXPECT_EQ(sps.strings(), (Strings{"quilvane-sp3-7.1"})) << c.what;
    }
    free_service_pack(sp);
}

// The error texts tie the operation numbers to actions: 1 adds, 3 activates and 5 removes.
TEST_F(SpTest, PackagesOfAnSpAreRefusedOneByOne)
{
    sptest::ScopedFormat fmt(true);
    swdtest::write_file(root.path("/spdir/quilvane-sp1-7.1"), INFO_ALL);
    const std::string sp_dir = root.path("/spdir");
    const std::string pwned = root.path("/PWNED");
    // One package of a service pack is enough to refuse the request, even next to one that belongs
    // to none. A name with ".rpm" at its end is matched as well. The star and question mark must
    // be taken literally: as wildcards they would match the a package and the request would be
    // refused.
    struct Case {
        Strings pkgs;
        uint32_t op;
        uint64_t rc;
        const char *err; // part of the error text, or nullptr for none
    } cases[] = {
        {{"quilvane-z-1.0-r1.x86_64", "quilvane-a-1.0-r1.x86_64"}, 3, RC_INSTLIB_FAILED, "activated on their own"},
        {{"quilvane-sysadmin-x-1.0-r1.x86_64.rpm"}, 1, RC_INSTLIB_FAILED, "added on their own"},
        {{"quilvane-a*", "quilvane-?-1.0-r1.x86_64"}, 3, 0, nullptr},
        // Thirdparty packages are sent for a remove only.
        {{"h-1.0-r1.host.x86_64"}, 1, 0, nullptr},
        {{"h-1.0-r1.host.x86_64"}, 5, RC_INSTLIB_FAILED, "removed on their own"},
        {{"quilvane-z-1.0-r1.x86_64"}, 2, 0, nullptr},
        {{"quilvane-q$(touch " + pwned + ")", "quilvane-q`touch " + pwned + "`;touch " + pwned}, 2, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pkgs[0] + " op " + std::to_string(c.op));
        // A fresh list for each case, so that changes made by the call cannot reach the next one.
        List pkgs(c.pkgs);
        char *err = nullptr;
        EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(pkgs.items, pkgs.count, c.op, sp_dir.c_str(), &err), c.rc);
        if (c.err != nullptr) {
            ASSERT_NE(err, nullptr);
            EXPECT_TRUE(sptest::contains(err, c.err)) << err;
        } else {
            // A request that is let through must leave the error pointer null, so a caller can
            // tell from it whether there is a text to show.
            EXPECT_EQ(err, nullptr);
        }
        free(err);
    }
    // Some of the names hold shell substitutions that would create this file. Its absence shows
    // that no shell interpreted them.
    EXPECT_FALSE(std::filesystem::exists(pwned));
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "INFO: All packages are host/tp packages\n"));
    char *err = nullptr;
    EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(nullptr, 1, 1, sp_dir.c_str(), &err), RC_INSTLIB_NULL_ARG);
}

TEST_F(SpTest, SpFilesAndNames)
{
    // The mini image has the .iso ending but no SP number, and one service pack is a .tar, so the
    // ending alone cannot decide.
    for (const char *f : {"quilvane-sp1-7.1.iso", "quilvane-sp12-x.tar", "other.txt", "quilvane-mini-x.iso"})
        swdtest::write_file(root.path("/cache/") + f, "x");
    List sps;
    ASSERT_EQ(instcomm_get_sp_files_in_dir(root.path("/cache").c_str(), &sps.items, &sps.count), 0u);
    Strings got = sps.strings();
    // The order in which a directory lists its files is not fixed, so the names are sorted before
    // they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Strings{"quilvane-sp1-7.1.iso", "quilvane-sp12-x.tar"}));

    // This call judges the names alone; neither file exists in the tree.
    List files({"a.rpm", "quilvane-sp3-x.iso"}), names;
    ASSERT_EQ(instcomm_get_sp_names_from_list(files.items, files.count, &names.items, &names.count), 0u);
    EXPECT_EQ(names.strings(), (Strings{"quilvane-sp3-x.iso"}));
    std::string log = sptest::read_log(root);
    EXPECT_TRUE(sptest::contains(log, "Pkg a.rpm NOT A SP\n"));
    EXPECT_TRUE(sptest::contains(log, "Pkg quilvane-sp3-x.iso is SP\n"));

    const std::string pwned = root.path("/PWNED");
    // The leading directory is ignored, and spaces or semicolons after the SP number do not stop a
    // match. The other names lack the number and hold shell syntax that would create the PWNED
    // file if it were run.
    struct Case {
        std::string name;
        uint32_t want;
    } cases[] = {{"/cache/quilvane-sp3-x.iso", 1},
                 {"quilvane-x.iso", 0},
                 {"quilvane-sp3-x y;z", 1},
                 {"quilvane-x;touch " + pwned, 0},
                 {"x$(touch " + pwned + ")", 0}};
    for (const auto &c : cases) {
        // Starts at a value that is neither answer, so the function has to write 0 as well as 1.
        // The return code is 0 either way and does not tell whether the name matched.
        uint32_t flag = 7;
        EXPECT_EQ(find_if_file_name_is_service_pack(c.name.c_str(), &flag), 0u);
        EXPECT_EQ(flag, c.want) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(SpTest, ValidatingAnSpImage)
{
    sptest::ToolPath path;
    const std::string src = root.path("/spsrc");
    swdfixture::write_tree(src, {{"sp_info.txt", "Name: quilvane-sp3-7.1\nZorvcount: 1\n"
                                                 "Packagepath: zorv_rpms/quilvane-a-1.0-r1.x86_64.rpm\n"},
                                 {"zorv_rpms/quilvane-a-1.0-r1.x86_64.rpm", "x"}});
    const std::string good = swdfixture::build_iso(src, root.path("/in/good.iso"));
    // Replaces the information file and leaves the RPM in the tree, so the two images differ in
    // this file alone. The count rises to 2 so that the second path falls within it and is looked
    // at.
    swdfixture::write_tree(src, {{"sp_info.txt", "Name: quilvane-sp3-7.1\nZorvcount: 2\n"
                                                 "Packagepath: zorv_rpms/quilvane-a-1.0-r1.x86_64.rpm\n"
                                                 "Packagepath: zorv_rpms/../../etc/passwd.rpm\n"}});
    const std::string bad = swdfixture::build_iso(src, root.path("/in/bad.iso"));

    // Here the error text goes into a buffer of the caller, unlike the calls above that allocate
    // one. The name is still allocated and has to be freed.
    char err[4096] = "";
    char *name = nullptr;
    ASSERT_EQ(instcomm_validate_sp(good.c_str(), &name, err), 0u) << err;
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "quilvane-sp3-7.1");
    free(name);

    name = nullptr;
    EXPECT_EQ(instcomm_validate_sp(bad.c_str(), &name, err), RC_INSTLIB_FAILED);
    // The file does carry a proper name, but a refused image must not hand it out.
    EXPECT_EQ(name, nullptr);
    EXPECT_TRUE(sptest::contains(err, "Invalid package path zorv_rpms/../../etc/passwd.rpm")) << err;
    // The mount is tried three times with pauses on the time-stamp clock.
    tstamp_set_scale(1000);
    EXPECT_EQ(instcomm_validate_sp(root.path("/in/none.iso").c_str(), &name, err), RC_INSTLIB_FAILED);
    tstamp_reset();
    EXPECT_TRUE(sptest::contains(err, "ERROR: Failed to mount ISO ")) << err;
}

TEST_F(SpTest, InstalledRpmsOfAnEmptyDatabase)
{
    // Keeps what the rpm tools write under HOME inside the test's tree.
    swdtest::ScopedEnv home("HOME", root.dir());
    sptest::ToolPath path;
    installed_rpm_t *list = nullptr;
    uint32_t count = 0;
    // An empty database is reported as a failure and not as success with a count of 0. Callers
    // cannot tell the two apart by the code alone; the log line below gives the reason.
    EXPECT_EQ(instcomm_wrap_get_installed_rpms(&list, &count), RC_INSTLIB_FAILED);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "instcomm_wrap_get_installed_rpms: installed pkg list is "
                                                         "empty"));
}
