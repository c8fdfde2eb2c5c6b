// The daemon's views of the nodes' package sets on a whole router, read from
// the system database on the primary RP by a reader process with the RP's
// environment: every node's row, a node whose agent stays silent, names
// that an agent sends with shell text in them, and a node that is down.
#include "e2e_views.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace
{

using e2e::Router;

TEST(ViewsE2E, NodeRowsSilentAgentAndHostileNames)
{
    Router r(64);
    // The line card has a package on top of its image, to have a name to send.
    swdtest::write_file(r.root(e2e::kLc0) + "/install/instdb/local/zorv_ldpath.txt", "zorv-xtra-1.0.0.0-r1\n");
    ASSERT_NO_FATAL_FAILURE(r.up());

    const std::vector<std::string> order = {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1};
    for (const char *path : {"active/0", "committed/0"}) {
        std::vector<e2e::ViewRow> rows = e2e::view_rows(r, path);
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
    std::vector<e2e::ViewRow> rows = e2e::view_rows(r, "active/0");
    ASSERT_EQ(rows.size(), order.size());
    e2e::ViewRow silent;
    for (const e2e::ViewRow &x : rows)
        if (!x.error.empty())
            silent = x;
    EXPECT_EQ(silent.error, "Node " + e2e::kLc1 +
                                " \n    Node unresponsive (possible ongoing install operation).\n    Please try "
                                "command later\t\n");
    ASSERT_EQ(r.clear_faults(e2e::kLc1), "");

    // Names with shell text in them are shown as sent, and run nothing.
    ASSERT_EQ(r.fault(e2e::kLc0, "hostile-names msg=8"), "");
    rows = e2e::view_rows(r, "active/0");
    ASSERT_EQ(rows.size(), order.size());
    EXPECT_EQ(rows[2].location, e2e::kLc0);
    EXPECT_NE(rows[2].packages.find("'; $(touch hostile)\n"), std::string::npos) << rows[2].packages;
    for (const std::string &node : order)
        EXPECT_NE(access((r.root(node) + "/hostile").c_str(), F_OK), 0) << node;
    EXPECT_NE(access((r.run_dir() + "/hostile").c_str(), F_OK), 0);
    ASSERT_EQ(r.clear_faults(e2e::kLc0), "");

    // A node that is down keeps its row, in its place, saying so; the view
    // does not wait for it.
    const size_t mark = r.log_mark();
    std::string err;
    ASSERT_EQ(r.sim().call("node " + e2e::kLc1 + " down", &err).value_or(err), "ok\n");
    ASSERT_EQ(r.wait_log({" went DOWN.\n"}, mark), "");
    for (const char *path : {"active/0", "committed/0"}) {
        rows = e2e::view_rows(r, path);
        ASSERT_EQ(rows.size(), order.size()) << path;
        for (size_t i = 0; i + 1 < rows.size(); ++i)
            EXPECT_EQ(rows[i].location, order[i]) << path << " row " << i;
        EXPECT_EQ(rows[3].error.rfind("Node " + e2e::kLc1 + " \n    Node ", 0), 0u) << path << ": " << rows[3].error;
        EXPECT_EQ(rows[3].error.find("unresponsive"), std::string::npos) << rows[3].error;
    }
}

} // namespace
