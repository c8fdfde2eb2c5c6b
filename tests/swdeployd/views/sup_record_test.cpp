// The superseded summary in the management agent's form, read through the
// SDR's oper root: each older service pack paired with the one that
// supersedes it, both split into name and version.
#include "views_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

class SupRecord : public viewstest::ServedProfileViews
{
};

TEST_F(SupRecord, OlderServicePacksPairedWithTheActiveOne)
{
    gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    // Two packages (no SMU supersedes another: the script counts none) and
    // service packs 1, 3 and 2 of the platform.
    std::vector<std::string> names = {"pkg-a-1.0.0-r1", "pkg-b-1.0.0-r1"};
    std::vector<wirec_inst_sw_profile_pkg> entries;
    wirec_inst_sw_profile_sdr_ext p{};
    viewstest::base_profile(p, names, entries);
    char sp1[] = "quilvane-sp1-x64-1.0.0", sp3[] = "quilvane-sp3-x64-3.0.0", sp2[] = "quilvane-sp2-x64-2.0.0";
    char *sps[] = {sp1, sp3, sp2};
    p.sdr.swp.sp_names = sps;
    p.sdr.swp.sp_cnt = 3;
    WIREC_SET(&p.sdr.swp, 6);
    ASSERT_EQ(wirec_inst_sw_profile_sdr_ext_duplicate(&gl.sdr_sw_profile, &p, wirec_plain_alloc, nullptr), 0u);
    root.write("/pkg/bin/swtasks.py", "#!/bin/sh\necho 0\n");
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);

    instmgr_show_inst_sup_summary_td rec{};
    ASSERT_TRUE(read("sup_summary/1", rec, instmgr_show_inst_sup_summary_td_parcel));
    EXPECT_EQ(rec.NumberOfPackages, 2);
    EXPECT_EQ(rec.Error, nullptr);
    ASSERT_NE(rec.Packages, nullptr);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (uint32_t i = 0; i < rec.Packages->SupersededPackage.count; ++i) {
        const package_info_sup &s = rec.Packages->SupersededPackage.items[i];
        ASSERT_EQ(s.Package.count, 1u);
        ASSERT_EQ(s.SupersededBy.count, 1u);
        ASSERT_EQ(s.SupersededBy.items[0].Packages.count, 1u);
        const instmgr_pkg_ &by = s.SupersededBy.items[0].Packages.items[0];
        pairs.emplace_back(std::string(s.Package.items[0].Name) + " " + s.Package.items[0].Version,
                           std::string(by.Name) + " " + by.Version);
    }
    EXPECT_EQ(pairs,
              (std::vector<std::pair<std::string, std::string>>{{"quilvane-sp1-x64 1.0.0", "quilvane-sp3-x64 3.0.0"},
                                                                {"quilvane-sp2-x64 2.0.0", "quilvane-sp3-x64 3.0.0"}}));
    parcel_free_indirections(&rec, &instmgr_show_inst_sup_summary_td_parcel);
}

} // namespace
