/*
 * Turns the raw bytes of an install view into rows of plain strings, decoding them with the record
 * type that the view's path selects.
 */
#include "e2e_views.hpp"

#include "operschema_records.h"
#include "parcel.h"

namespace e2e
{

std::vector<ViewRow> view_rows(const Router &r, const std::string &path)
{
    ViewRead rd = read_view(r, path);
    EXPECT_EQ(rd.code, 0u) << path;
    std::vector<ViewRow> rows;
    // EXPECT_EQ records a failure but does not stop the function, so this return keeps the bytes
    // of a failed read from being decoded.
    if (rd.code != 0)
        return rows;
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
    // Building a std::string from a null pointer is undefined, so a null field becomes "".
    auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
    // rfind from position 0 matches only at the start: "active/0" goes here, and any other path is
    // decoded as a commit record.
    if (path.rfind("active", 0) == 0) {
        instmgr_tolv_show_inst_act_td rec{};
        EXPECT_EQ(parcel_decode(rd.bytes.data(), static_cast<uint32_t>(rd.bytes.size()), &rec,
                                &instmgr_tolv_show_inst_act_td_parcel),
                  0u);
        for (uint32_t i = 0; i < rec.ActivePackageInfo.count; ++i) {
            const instmgr_tolv_show_inst_act_row &x = rec.ActivePackageInfo.items[i];
            rows.push_back({text(x.ErrorMessage), text(x.Location), text(x.NodeType), text(x.ActivePackages)});
        }
        // The rows hold their own string copies, so they stay valid after this call.
        parcel_free_indirections(&rec, &instmgr_tolv_show_inst_act_td_parcel);
    } else {
        instmgr_tolv_show_inst_commit_td rec{};
        EXPECT_EQ(parcel_decode(rd.bytes.data(), static_cast<uint32_t>(rd.bytes.size()), &rec,
                                &instmgr_tolv_show_inst_commit_td_parcel),
                  0u);
        for (uint32_t i = 0; i < rec.CommittedPackageInfo.count; ++i) {
            const instmgr_tolv_show_inst_commit_row &x = rec.CommittedPackageInfo.items[i];
            rows.push_back({text(x.ErrorMessage), text(x.Location), text(x.NodeType), text(x.CommittedPackages)});
        }
        parcel_free_indirections(&rec, &instmgr_tolv_show_inst_commit_td_parcel);
    }
    return rows;
}

} // namespace e2e
