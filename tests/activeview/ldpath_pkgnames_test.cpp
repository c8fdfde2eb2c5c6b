// Packages of a software profile as a flat list with build times.
#include "ldpath_pkgnames.h"
#include "ldpath_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Entry = std::pair<std::string, int64_t>;

// A profile record held in memory, the way the administration plane's codec
// hands it over.
struct Profile {
    struct Pkg {
        std::string name;
        std::vector<std::string> rpms;
        bool rpms_present = false;
        int64_t build_time = 0;
        bool build_time_present = false;
    };
    std::vector<Pkg> pkgs;

    // Builds C records that borrow the profile's own strings, so pkgs must not change while the
    // call runs. The call's return code stays in rc for the test to check, and the entries come
    // back as copies made before the C array is released.
    std::vector<Entry> list()
    {
        std::vector<wirec_inst_sw_profile_pkg> entries(pkgs.size());
        // Each record's rpms points into one of these inner arrays, so they have to live until the
        // call has returned.
        std::vector<std::vector<char *>> rpm_arrays(pkgs.size());
        for (size_t i = 0; i < pkgs.size(); ++i) {
            wirec_inst_sw_profile_pkg &e = entries[i];
            e = {};
            e.name = pkgs[i].name.data();
            WIREC_SET(&e, 1);
            for (std::string &r : pkgs[i].rpms)
                rpm_arrays[i].push_back(r.data());
            // The pointer is taken only after the inner array is filled, because push_back may
            // move its storage.
            e.rpms = rpm_arrays[i].data();
            // Pointer and count are filled in even without the presence mark, which lets a test
            // show that the mark decides and not the count.
            e.rpm_cnt = static_cast<uint32_t>(rpm_arrays[i].size());
            if (pkgs[i].rpms_present)
                WIREC_SET(&e, 2);
            e.build_time = pkgs[i].build_time;
            if (pkgs[i].build_time_present)
                WIREC_SET(&e, 4);
        }
        wirec_inst_sw_profile_sdr_ext rec = {};
        rec.sdr.swp.packages = entries.empty() ? nullptr : entries.data();
        rec.sdr.swp.pkg_cnt = static_cast<uint32_t>(entries.size());
        swprofile_pkg_info **out = nullptr;
        // Starts at a wrong value, so an empty profile passes only if the call itself writes 0;
        // otherwise the loop would read from a null array.
        uint32_t count = 99;
        rc = instcomm_ldpath_get_pkgs_info_from_swprofile(&rec, &out, &count, nullptr);
        std::vector<Entry> result;
        // Testing rc here keeps a failed call from having its outputs read.
        for (uint32_t i = 0; rc == 0 && i < count; ++i) {
            result.emplace_back(out[i]->name, out[i]->build_time);
            free(out[i]);
        }
        free(out);
        return result;
    }
    // Starts as a failure, so a check for 0 also proves that list() stored a result.
    uint64_t rc = 1;
};

TEST(LdpathSwprofile, FlattensPackagesAndTheirRpms)
{
    Profile p;
    // The first package gives itself plus three RPMs, all with its build time 100. The second has
    // an RPM but no presence mark, so it gives one entry, which makes five in all.
    p.pkgs = {{"pkg1", {"r1", "r2", "r3"}, true, 100, true}, {"pkg2", {"ignored"}, false, 200, true}};
    EXPECT_EQ(p.list(), (std::vector<Entry>{{"pkg1", 100}, {"r1", 100}, {"r2", 100}, {"r3", 100}, {"pkg2", 200}}));
    EXPECT_EQ(p.rc, 0u);

    Profile empty_rpms;
    empty_rpms.pkgs = {{"only", {}, true, 5, false}}; // build time absent: 0
    EXPECT_EQ(empty_rpms.list(), (std::vector<Entry>{{"only", 0}}));

    Profile none;
    EXPECT_EQ(none.list(), std::vector<Entry>{});
    EXPECT_EQ(none.rc, 0u);

    Profile long_name;
    // Both names are longer than an entry holds: 300 and 260 characters each come back as their
    // first 255.
    long_name.pkgs = {{std::string(300, 'n'), {std::string(260, 'r')}, true, 1, true}};
    std::vector<Entry> l = long_name.list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].first, std::string(255, 'n'));
    EXPECT_EQ(l[1].first, std::string(255, 'r'));

    swprofile_pkg_info **out = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(instcomm_ldpath_get_pkgs_info_from_swprofile(nullptr, &out, &count, nullptr), 0x40101278ca100803ULL);
}

// Refused requests name no package and leave the caller's places as they were.
TEST(LdpathRpmNames, RefusesMissingFiles)
{
    char *none[] = {nullptr};
    // The first path is set and the second is null, so one gap is enough to refuse the whole
    // request, here without any error text.
    char *second_missing[] = {const_cast<char *>("/x/a.rpm"), nullptr};
    struct Case {
        const char *what;
        char **rpms;
        int32_t count;
        const char *err;
    } cases[] = {
        {"no array", nullptr, 1, "E:An internal error was encountered while getting the RPM file list;"},
        {"count 0", none, 0, "E:An internal error was encountered while getting the RPM file list;"},
        {"a missing path", second_missing, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char **names = reinterpret_cast<char **>(&cases); // any value, to see that it stays
        int32_t count = 7;
        char *err = nullptr;
        EXPECT_EQ(instcomm_ldpath_get_rpm_names_from_rpms(&names, &count, c.rpms, c.count, &err),
                  0x40101278ca100801ULL);
        EXPECT_EQ(ldtest::take(err), c.err);
        EXPECT_EQ(names, reinterpret_cast<char **>(&cases));
        EXPECT_EQ(count, 7);
    }
}

} // namespace
