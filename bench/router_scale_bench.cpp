// How the install manager's work grows with the router: the same request on
// a router of one node (the primary RP alone) and on a router of N nodes
// (the primary RP and N-1 line cards), both in this run, and their ratio.
//   show install active (the active view read from the primary RP): N = 64,
//     goal at most 3 times the one-node time;
//   a process-restart activation of one package: N = 16, goal at most 2
//     times the one-node time.
// In CI each runs with N = 2 and prints its ratio without judging it;
// SWDEPLOY_BENCH_FULL=1 runs the full form, meant for an optimised build
// (bench/README.md), where the goals are judged.
#include "e2e_views.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using e2e::Router;

bool full_form()
{
    const char *v = std::getenv("SWDEPLOY_BENCH_FULL");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// The router edit of a router of `nodes` nodes: the example's primary RP and
// nodes-1 line cards at the default addresses (slots 2.. of rack 0, then
// racks 1, 2, ... of 32 slots each); no standby RP.
std::function<void(swd::RouterConf &)> nodes_edit(uint32_t nodes, bool fibd)
{
    return [nodes, fibd](swd::RouterConf &conf) {
        swd::RouterConf::Node rp0 = *conf.find_node(e2e::kRp0);
        conf.nodes.clear();
        conf.nodes.push_back(rp0);
        for (uint32_t i = 0; i + 1 < nodes; ++i) {
            uint32_t slot = i + 2, rack = slot / 32;
            slot %= 32;
            swd::RouterConf::Node &lc = conf.add_node(std::to_string(rack) + "/" + std::to_string(slot) + "/VM1", rack,
                                                      slot, 0, 1, PLATFORM_CARD_LC);
            lc.card_class = 2;
        }
        conf.simulation_keys.set("admin.sdrs", "default-sdr:1:" + e2e::kRp0);
        if (fibd)
            e2e::with_fibd(conf);
    };
}

double seconds_since(uint64_t start)
{
    return static_cast<double>(tstamp_get_stamp_fast() - start) / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median time of `reads` reads of the active view, after one read that
// warms the caches up; each read lists every node.
double show_active_secs(uint32_t nodes, uint32_t wanted, int reads)
{
    Router r(wanted, 5, nodes_edit(nodes, false));
    r.up();
    if (::testing::Test::HasFatalFailure())
        return 0;
    EXPECT_EQ(r.sim().wait("all", "lead", e2e::kWaitNs), "");
    EXPECT_EQ(e2e::view_rows(r, "active/0").size(), nodes) << "a row per node";
    std::vector<double> times;
    for (int i = 0; i <= reads; ++i) {
        uint64_t start = tstamp_get_stamp_fast();
        e2e::ViewRead rd = e2e::read_view(r, "active/0");
        double secs = seconds_since(start);
        EXPECT_EQ(rd.code, 0u);
        if (i > 0)
            times.push_back(secs);
    }
    return median(times);
}

// Time of a process-restart activation of the new fibd, from its start to
// the client's release, after its add and prepare.
double activation_secs(uint32_t nodes, uint32_t wanted)
{
    const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
    if (rpm.empty())
        return 0;
    Router r(wanted, 5, nodes_edit(nodes, true));
    r.up();
    if (::testing::Test::HasFatalFailure())
        return 0;
    const std::string dir = r.root(e2e::kRp0) + "/misc/disk1";
    fs::create_directories(dir);
    fs::copy_file(rpm, dir + "/" + fs::path(rpm).filename().string());
    e2e::Client c(r);
    c.start("install add source /misc/disk1 " + fs::path(rpm).filename().string() + " synchronous");
    EXPECT_TRUE(e2e::holds(c.until_release(), "Install operation 1 finished successfully\n"));
    c.start("install prepare pkg 0 " + e2e::kFibdNew + " synchronous");
    EXPECT_TRUE(e2e::holds(c.until_release(), "Install operation 2 finished successfully\n"));
    uint64_t start = tstamp_get_stamp_fast();
    c.start("install activate noprompt synchronous");
    std::string text = c.until_release();
    double secs = seconds_since(start);
    EXPECT_TRUE(e2e::holds(text, "Install operation 3 finished successfully\n"));
    return secs;
}

void report(const char *what, uint32_t nodes, double one, double many, double goal)
{
    double ratio = one > 0 ? many / one : 0;
    std::printf("[ bench ] %s: 1 node %.3f s, %u nodes %.3f s, ratio %.2f (goal <= %.0f)\n", what, one, nodes, many,
                ratio, goal);
    ::testing::Test::RecordProperty(std::string(what) + " ratio", std::to_string(ratio));
    if (full_form()) {
        EXPECT_LE(ratio, goal) << what;
    }
}

TEST(RouterScaleBench, ShowInstallActive)
{
    const uint32_t nodes = full_form() ? 64 : 2;
    const int reads = full_form() ? 9 : 3;
    double one = show_active_secs(1, 95, reads);
    double many = show_active_secs(nodes, 96, reads);
    ASSERT_FALSE(HasFailure());
    report("show install active", nodes, one, many, 3);
}

TEST(RouterScaleBench, ProcessRestartActivation)
{
    const uint32_t nodes = full_form() ? 16 : 2;
    double one = activation_secs(1, 98);
    double many = activation_secs(nodes, 99);
    ASSERT_FALSE(HasFailure());
    report("process-restart activation", nodes, one, many, 2);
}

} // namespace
