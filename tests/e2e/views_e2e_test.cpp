// The daemon's views of the nodes' package sets on a whole router, read from
// the system database on the primary RP by a reader process with the RP's
// environment: every node's row, a node whose agent stays silent, and names
// that an agent sends with shell text in them.
#include "e2e_router.hpp"

#include "operschema_records.h"
#include "parcel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace
{

using e2e::Router;

struct Row {
    std::string error, location, type, packages;
};

std::vector<Row> active_rows(const Router &r, const std::string &path = "active/0")
{
    e2e::ViewRead rd = e2e::read_view(r, path);
    EXPECT_EQ(rd.code, 0u) << path;
    std::vector<Row> rows;
    if (rd.code != 0)
        return rows;
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
    auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
    if (path.rfind("active", 0) == 0) {
        instmgr_tolv_show_inst_act_td rec{};
        EXPECT_EQ(parcel_decode(rd.bytes.data(), static_cast<uint32_t>(rd.bytes.size()), &rec,
                                &instmgr_tolv_show_inst_act_td_parcel),
                  0u);
        for (uint32_t i = 0; i < rec.ActivePackageInfo.count; ++i) {
            const instmgr_tolv_show_inst_act_row &x = rec.ActivePackageInfo.items[i];
            rows.push_back({text(x.ErrorMessage), text(x.Location), text(x.NodeType), text(x.ActivePackages)});
        }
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

TEST(ViewsE2E, NodeRowsSilentAgentAndHostileNames)
{
    Router r(64);
    // The line card has a package on top of its image, to have a name to send.
    swdtest::write_file(r.root(e2e::kLc0) + "/install/instdb/local/zorv_ldpath.txt", "zorv-xtra-1.0.0.0-r1\n");
    ASSERT_NO_FATAL_FAILURE(r.up());

    const std::vector<std::string> order = {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1};
    for (const char *path : {"active/0", "committed/0"}) {
        std::vector<Row> rows = active_rows(r, path);
        ASSERT_EQ(rows.size(), order.size()) << path;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].location, order[i]) << path << " row " << i;
            EXPECT_EQ(rows[i].error, "");
            EXPECT_NE(rows[i].packages.find(" [Boot image]\n"), std::string::npos) << rows[i].packages;
        }
    }

    // A node whose agent takes the request and never answers: its row after
    // the time limit.
    ASSERT_EQ(r.fault(e2e::kLc1, "silent msg=8"), "");
    std::vector<Row> rows = active_rows(r);
    ASSERT_EQ(rows.size(), order.size());
    Row silent;
    for (const Row &x : rows)
        if (!x.error.empty())
            silent = x;
    EXPECT_EQ(silent.error, "Node " + e2e::kLc1 +
                                " \n    Node unresponsive (possible ongoing install operation).\n    Please try "
                                "command later\t\n");
    ASSERT_EQ(r.clear_faults(e2e::kLc1), "");

    // Names with shell text in them are shown as sent, and run nothing.
    ASSERT_EQ(r.fault(e2e::kLc0, "hostile-names msg=8"), "");
    rows = active_rows(r);
    ASSERT_EQ(rows.size(), order.size());
    EXPECT_EQ(rows[2].location, e2e::kLc0);
    EXPECT_NE(rows[2].packages.find("'; $(touch hostile)\n"), std::string::npos) << rows[2].packages;
    for (const std::string &node : order)
        EXPECT_NE(access((r.root(node) + "/hostile").c_str(), F_OK), 0) << node;
    EXPECT_NE(access((r.run_dir() + "/hostile").c_str(), F_OK), 0);
}

} // namespace
