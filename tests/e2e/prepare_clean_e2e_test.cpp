// install prepare clean on a whole router of real processes: a locally
// prepared set (its prepare checkpoint on both RPs) is cleaned from every
// node's package cache, the prepare checkpoint goes from both RPs, and a
// second clean finds nothing to clean.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace
{

using e2e::Client;
using e2e::holds_in_order;
using e2e::Router;

// A local prepare's checkpoint (restart type 1, no partition, no plane SMUs).
const std::string kPrepared =
    "operation_id 12\nbase_iso NONE\nrestart_type 1\nsystem_op 0\nis_optim_prepare "
    "0\nprepare_only 1\nrpm_cnt 1\nfibd-1.1.0.x86_64.rpm is_host_iso_smu_present 0\n\nnode_cnt "
    "0\n\npkg_count 1\n\nPackage_Name fibd-1.1.0.x86_64.rpm\nPackage_type 8\nRPM_count "
    "1\nfibd-1.1.0.x86_64.rpm \ncrvm_smu_op 0\nsdr_upgrade 0\nSP_COUNT 0\n";

TEST(PrepareCleanE2E, LocalPrepareIsCleanedEverywhereOnce)
{
    Router r(78);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string rel = "/var/log/install/instdb/prepare_chkpt";
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        swdtest::write_file(r.root(rp) + rel, kPrepared);
    Client c(r);
    ASSERT_TRUE(c.connected());

    size_t mark = r.log_mark();
    c.start("install prepare clean synchronous");
    std::string text = c.until_release();
    EXPECT_TRUE(holds_in_order(text, {"Cleaning up locally prepared packages\n",
                                      "Action 1: install prepare clean action completed successfully\n",
                                      "Install operation 1 finished successfully\n"}));
    ASSERT_EQ(r.wait_log({"FSM: entering state PREP_CLEAN_LOCAL", "FSM: entering state PREP_CLEAN_SUCCESS"}, mark), "");
    const std::string window = r.daemon_log().substr(mark);
    const std::string line = "Received INSTMSG_MSG_PREP_CLEAN_CACHE from ";
    std::set<std::string> from;
    for (size_t at = window.find(line); at != std::string::npos; at = window.find(line, at + 1))
        from.insert(window.substr(at + line.size(), window.find('\n', at) - at - line.size()));
    EXPECT_EQ(from.size(), 4u) << window;
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::eventually([&] { return !std::filesystem::exists(r.root(rp) + rel); })) << rp;

    c.start("install prepare clean synchronous");
    text = c.until_release();
    EXPECT_TRUE(holds_in_order(text, {"No pending install prepare operation found, abort this operation \n",
                                      "Install operation 2 aborted\n"}));
    EXPECT_EQ(text.find("ERROR!!"), std::string::npos) << text;
}

} // namespace
