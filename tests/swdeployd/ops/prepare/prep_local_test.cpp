// The local prepare: every node of the SDR must answer, the cached package
// files are pushed to the inventory's nodes and every node confirms them.
#include "prep_road_fixture.hpp"

#include "core/instmgr_fsm_op.h"
#include "noderoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

extern "C" {
void instmgr_fsm_prep_local_precheck(void *);
void instmgr_fsm_prep_local_checkout(void *);
void instmgr_fsm_prep_local(void *);
void instmgr_fsm_prep_local_mc_done(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *, uint32_t);
}

namespace
{
using preptest::PrepRoadTest;
using preptest::rec;
using swdtest::sent;

constexpr uint32_t k_ip1 = 0xc0a80101, k_ip2 = 0xc0a80102, k_ip3 = 0xc0a80103;

using PrepLocalTest = PrepRoadTest;

// Only the numbers are compared: a live receiver short aborts with the
// operator's explanation, the same number of other nodes passes.
TEST_F(PrepLocalTest, PrecheckComparesTheNodeCountWithTheLiveReceivers)
{
    instmgr_fsm_operation *op = start_prepare();
    op->fsm_prep_op.nodeid_cnt = 3;
    set_inventory({k_ip1, k_ip2});
    instmgr_fsm_prep_local_precheck(nullptr);
    // The explanation, then the report of the silent nodes.
    std::vector<std::string> lines = op_texts();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ERROR: This sdr has 3 nodes, but 2 nodes responded to install manager. If the system was "
                        "just booted up, please wait for the system to stablize before performing any install "
                        "operations\n");
    EXPECT_EQ(lines[2], "Install operation failed due to following node(s)\n");
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
    EXPECT_EQ(sent.timers, (std::vector<int32_t>{180}));

    op->event_sent = 0;
    swdtest::clear_sent();
    op->fsm_prep_op.nodeid_cnt = 2; // other nodes than the inventory's: still two
    instmgr_fsm_prep_local_precheck(nullptr);
    EXPECT_TRUE(op_texts().empty());
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
    EXPECT_EQ(sent.timers, (std::vector<int32_t>{180, -1}));
}

// The push: the package cache's files, file type 5, priority 1, to the
// inventory's addresses; progress 95 at the check-out, 100 once started.
TEST_F(PrepLocalTest, PushSendsThePreparedFilesToTheInventory)
{
    instmgr_fsm_operation *op = start_prepare();
    op->fsm_prep_op.prep_pkgs = swdtest::heap_strings({"xr-bgp-7.1.1", "xr-ospf-7.1.1"});
    op->fsm_prep_op.prep_pkg_cnt = 2;
    set_inventory({k_ip1, k_ip2, k_ip3});
    instmgr_fsm_prep_local_checkout(nullptr);
    op->event_sent = 0;
    instmgr_fsm_prep_local(nullptr);
    ASSERT_EQ(rec.sends.size(), 1u);
    const preptest::FileCall &s = rec.sends[0];
    EXPECT_EQ(s.names, (std::vector<std::string>{"xr-bgp-7.1.1", "xr-ospf-7.1.1"}));
    EXPECT_EQ(s.loc, 1u);
    EXPECT_EQ(s.file_type, 5u);
    EXPECT_EQ(s.prio, 1u);
    EXPECT_EQ(s.card_class, 4u);
    EXPECT_EQ(s.dests, (std::vector<uint32_t>{k_ip1, k_ip2, k_ip3}));
    EXPECT_NE(s.cb, nullptr);
    using P = std::pair<uint32_t, std::string>;
    EXPECT_EQ(rec.progress, (std::vector<P>{{95, "Packages being prepared are downloaded"},
                                            {100, "Pushed packages to prepare to other node(s)"}}));
    EXPECT_EQ(sent.timers, (std::vector<int32_t>{600}));
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));

    // A refused push aborts with its reason.
    op->event_sent = 0;
    swdtest::clear_sent();
    rec.send_rc = 0x4010133fca100e27ULL;
    instmgr_fsm_prep_local(nullptr);
    EXPECT_STREQ(op->error_text, "ERROR!! failed to push packages to other nodes\n");
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
}

// Under the new package format a package yields one file per architecture
// found in the cache, or none; the list grows with the files found.
TEST_F(PrepLocalTest, NewFormatSendsTheCacheFilesOfEachPackage)
{
    instmgr_fsm_operation *op = start_prepare();
    gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    const std::string cache = swd::root_path("/install/instmgr_cache/");
    ASSERT_EQ(std::system(("mkdir -p " + cache).c_str()), 0);
    for (const char *f : {"xr-bgp-7.1.1-r711.x86_64", "xr-isis-7.1.1-r711.x86_64"})
        std::ofstream(cache + f) << "rpm";
    op->fsm_prep_op.prep_pkgs = swdtest::heap_strings({"xr-bgp-7.1.1-r711", "xr-mpls-7.1.1-r711"});
    op->fsm_prep_op.prep_pkg_cnt = 2;
    set_inventory({k_ip1});
    instmgr_fsm_prep_local(nullptr);
    ASSERT_EQ(rec.sends.size(), 1u);
    EXPECT_EQ(rec.sends[0].names, (std::vector<std::string>{"xr-bgp-7.1.1-r711.x86_64"}));
    gl.pkg_fmt_info.is_new_pkg_fmt = 0;
}

// The end of the push: a node's error names the node by its own address and
// aborts; a user abort during the push aborts even when every node succeeded.
TEST_F(PrepLocalTest, PushEndNamesFailedNodesByTheirOwnAddress)
{
    instmgr_fsm_operation *op = start_prepare();
    set_inventory({k_ip1, k_ip2});
    // Entries in another order than the destination list.
    pkgdist_node_status st[] = {{0x4010133fca100e27ULL, k_ip2}, {0, k_ip1}};
    instmgr_fsm_prep_local_mc_done(0, 5, 1, nullptr, st, 2);
    EXPECT_EQ(op_texts(),
              (std::vector<std::string>{"ERROR: Node 0/2/CPU0 failed to receive packages from install manager\n"}));
    EXPECT_TRUE(logged("PUSH: Node 0/2/CPU0 (192.168.1.2) got error 0x4010133fca100e27\n"));
    EXPECT_TRUE(logged("PUSH: Node 0/1/CPU0 (192.168.1.1) got Success\n"));
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));

    struct Case {
        uint32_t user_abort;
        std::vector<std::string> lines;
        uint32_t event;
    };
    const Case cases[] = {
        {0, {}, EV_INST_STATE_SUCCESS},
        {1, {"Action 1: install prepare action aborted by user\n"}, EV_INST_ABORT},
    };
    for (const Case &c : cases) {
        op->event_sent = 0;
        swdtest::clear_sent();
        op->fsm_op.user_abort = c.user_abort;
        pkgdist_node_status ok[] = {{0, k_ip1}, {0, k_ip2}};
        instmgr_fsm_prep_local_mc_done(0, 5, 1, nullptr, ok, 2);
        EXPECT_EQ(op_texts(), c.lines);
        EXPECT_EQ(sent.posted, (std::vector<uint32_t>{c.event}));
    }
    // An empty report succeeds; a late report after the operation is ignored.
    op->event_sent = 0;
    op->fsm_op.user_abort = 0;
    swdtest::clear_sent();
    instmgr_fsm_prep_local_mc_done(0, 5, 1, nullptr, st, 0);
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
    gl.op_in_progress = 0;
    swdtest::clear_sent();
    op->event_sent = 0;
    instmgr_fsm_prep_local_mc_done(0, 5, 1, nullptr, st, 2);
    EXPECT_TRUE(sent.posted.empty());
    gl.op_in_progress = 1;
}
} // namespace
