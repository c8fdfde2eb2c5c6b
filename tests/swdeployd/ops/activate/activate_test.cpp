// The activation's software change on the daemon's library: the messages to
// the agents as they leave, the agents' replies, the sort and the profile
// update with their replies, the rollback and the reload prompt.
#include "core/instmgr_daemon.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "generic/instmgr_prep_chkpt.h"
#include "inst_string_list.h"
#include "instmgr_fsm_gen.h"
#include "ops/activate/instmgr_activate.h"
#include "pkgdist_fake.hpp"
#include "plane/instmgr_replies.h"
#include "reactor.h"
#include "swd/router_conf.hpp"
#include "treetimer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr uint32_t k_lead = 0x0a000101;
constexpr uint32_t k_peer = 0x0a000202;
constexpr uint32_t k_third = 0x0a000303;

class ActivateTest : public swdtest::DaemonFixture
{
  protected:
    ActivateTest() : DaemonFixture(swdtest::door_all) {}

    void SetUp() override
    {
        DaemonFixture::SetUp();
        pkgdist_fake::reset();
        gl.reactor_loop = reactor_create("activate", 0);
    }

    void TearDown() override
    {
        reactor_destroy(gl.reactor_loop);
        gl.reactor_loop = nullptr;
        std::free(gl.cur_subop_text);
        gl.cur_subop_text = nullptr;
        DaemonFixture::TearDown();
    }

    // Runs the completions the distribution queued on the reactor (a new
    // loop takes its place).
    static void complete_sends()
    {
        reactor_destroy(gl.reactor_loop);
        gl.reactor_loop = reactor_create("activate", 0);
    }

    // An activation as the software change sees it, with `ips` in the
    // inventory (the first is this node, the lead).
    instmgr_fsm_operation *activation(const std::vector<uint32_t> &ips, uint32_t restart_type = 2)
    {
        gl.node_inv_cnt = static_cast<uint32_t>(ips.size());
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(ips.size(), sizeof(uint32_t)));
        for (size_t i = 0; i < ips.size(); ++i)
            gl.node_inv_ip[i] = ips[i];
        gl.my_ip = ips.front();
        instmgr_fsm_operation *op = start_op(300);
        op->fsm_input.action[0] = INSTMGR_ACT_ACTIVATE;
        op->fsm_input.action_cnt = 1;
        op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        op->fsm_swc_input.swc_restart_type = restart_type;
        op->fsm_swc_input.swc_base_iso = ::strdup("NONE");
        return op;
    }

    static void sequence(instmgr_fsm_operation *op, const std::vector<std::string> &names)
    {
        op->fsm_swc_input.sorted_pkgs = swdtest::heap_strings(names);
        op->fsm_swc_input.sorted_pkg_cnt = static_cast<uint32_t>(names.size());
        op->fsm_swc_input.is_seq_op = 1;
    }

    // A new node table for the running operation.
    static void renodes(instmgr_fsm_operation *op, const std::vector<uint32_t> &ips)
    {
        std::free(op->node_tbl);
        op->node_tbl = nullptr;
        set_nodes(op, ips);
    }

    // The next state visit: its guard is free again.
    static void next_visit() { gl.fctx->event_sent = 0; }

    static void reply(uint32_t msg_id, uint32_t sender, uint64_t result = 0, const char *text = nullptr)
    {
        // The agent's text arrives in a buffer of its own, which the error
        // stack's parser cuts up.
        std::string buf = text != nullptr ? text : "";
        wirec_instmsg_agt_msg m =
            swdtest::answer(msg_id, gl.operation_id, result, text != nullptr ? buf.data() : nullptr);
        m.node_id = sender & 0xff;
        WIREC_SET(&m, 1);
        if (msg_id == INSTMGR_MSG_SWC_ABORT)
            instmgr_fsm_swc_rollback_begin(&m, sender, nullptr);
        else
            instmgr_fsm_swc_uc_handler(&m, sender, nullptr);
    }

    bool posted(uint32_t ev) const
    {
        for (uint32_t e : swdtest::sent.posted)
            if (e == ev)
                return true;
        return false;
    }

    bool said(const std::string &text) const { return op_text().find(text) != std::string::npos; }
};

// A sequential activation sends one SWC_BEGIN per sorted package, each with
// that package alone and its index; SWC_END carries only the lead.
TEST_F(ActivateTest, SequentialBeginsCarryOneNameAndTheirIndex)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer}, 2);
    sequence(op, {"p1", "p2", "p3"});
    for (uint32_t i = 0; i < 3; ++i) {
        op->fsm_swc_input.cur_pkg_index = i;
        next_visit();
        instmgr_fsm_swc_local(nullptr);
        ASSERT_EQ(swdtest::sent.multicasts.size(), i + 1);
        const wirec_instmsg_mgr_msg &m = swdtest::sent.multicasts.back().msg;
        EXPECT_EQ(m.msg_id, 3u);
        ASSERT_EQ(m.pkg_count, 1u);
        EXPECT_STREQ(m.pkg_names[0], ("p" + std::to_string(i + 1)).c_str());
        EXPECT_EQ(m.swc_begin.activate, 1);
        EXPECT_EQ(m.swc_begin.restart_type, 2u);
        EXPECT_TRUE(WIREC_HAS(&m, 9));
        EXPECT_EQ(m.seq_index, i);
        EXPECT_EQ(swdtest::sent.multicasts.back().dests, (std::vector<uint32_t>{k_lead, k_peer}));
        // Every node answers: the step ends.
        reply(3, k_lead);
        reply(3, k_peer);
        EXPECT_TRUE(posted(EV_INST_STATE_SUCCESS));
    }
    EXPECT_STREQ(gl.cur_subop_text, "Activating package 3 (p3)\n");
    EXPECT_TRUE(said("Activating package p2 \n"));
    EXPECT_EQ(gl.abort_rec.func, 7u);

    ASSERT_EQ(instmgr_fsm_track_tbl_start(4, 0, nullptr), 0u);
    ASSERT_EQ(instmgr_fsm_swc_mc_swc_end(0), 0u);
    const wirec_instmsg_mgr_msg &end = swdtest::sent.multicasts.back().msg;
    EXPECT_EQ(end.msg_id, 4u);
    EXPECT_EQ(end.lead_ip, k_lead);
    EXPECT_FALSE(WIREC_HAS(&end, 3));
    EXPECT_FALSE(WIREC_HAS(&end, 4));
    EXPECT_FALSE(WIREC_HAS(&end, 9));

    // Without a sequence every RPM goes in the one SWC_BEGIN, index 0.
    op->fsm_swc_input.is_seq_op = 0;
    op->fsm_swc_input.cur_pkg_index = 0;
    op->fsm_swc_input.swc_rpms = swdtest::heap_strings({"a.rpm", "b.rpm"});
    op->fsm_swc_input.swc_rpm_cnt = 2;
    ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
    ASSERT_EQ(instmgr_fsm_swc_mc_swc_begin(0), 0u);
    const wirec_instmsg_mgr_msg &all = swdtest::sent.multicasts.back().msg;
    ASSERT_EQ(all.pkg_count, 2u);
    EXPECT_STREQ(all.pkg_names[1], "b.rpm");
    EXPECT_EQ(all.seq_index, 0u);
}

// A SWC_GO reply under process restart lists the processes with their
// impact; a name without a code is shown as unknown instead of reading past
// the codes.
TEST_F(ActivateTest, GoReplyListsProcessesAndNamesWithoutCodesAreUnknown)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer}, 1);
    set_nodes(op, {k_lead, k_peer});
    ASSERT_EQ(instmgr_fsm_track_tbl_start(12, 0, nullptr), 0u);
    char a[] = "fibd", b[] = "ribd", c[] = "bgpd";
    char *names[] = {a, b, c};
    uint32_t codes[] = {2, 6};
    wirec_instmsg_agt_msg m = swdtest::answer(12, 300);
    m.node_id = 1;
    WIREC_SET(&m, 1);
    m.swc_go.proc_names = names;
    m.swc_go.proc_count = 3;
    m.swc_go.impact_codes = codes;
    m.swc_go.impact_count = 2;
    m.swc_go.restart_manager = 1;
    for (uint32_t k = 1; k <= 4; ++k)
        WIREC_SET(&m.swc_go, k);
    WIREC_SET(&m, 6);
    instmgr_fsm_swc_uc_handler(&m, k_lead, nullptr);
    EXPECT_TRUE(said("3 processes affected at node 0/1/CPU0\n"));
    EXPECT_TRUE(said("  fibd                    (modified)\n"));
    EXPECT_TRUE(said("  ribd                    (modified and impacted)\n"));
    EXPECT_TRUE(said("  bgpd                    (unknown)\n"));
    EXPECT_TRUE(said("Instmgr process needs to be restarted at 0/1/CPU0\n"));
    EXPECT_EQ(op->fsm_op.instmgr_proc_restart, 1u);

    // The same from another node only prints; one without the go part is an
    // error line of its own.
    op->fsm_op.instmgr_proc_restart = 0;
    wirec_instmsg_agt_msg bare = swdtest::answer(12, 300);
    bare.node_id = 2;
    WIREC_SET(&bare, 1);
    instmgr_fsm_swc_uc_handler(&bare, k_peer, nullptr);
    EXPECT_TRUE(said("0/2/CPU0 replied with error for start of install operation.\n"));
    EXPECT_TRUE(posted(EV_INST_STATE_SUCCESS));
}

// A sort reply sets the sequence; each profile update adds one entry for the
// running package and moves the percent by 70 / n.
TEST_F(ActivateTest, SortedPackagesRunOneAddUpdateEach)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer}, 2);
    op->fsm_swc_input.swc_rpms = swdtest::heap_strings({"a", "b"});
    op->fsm_swc_input.swc_rpm_cnt = 2;
    char b[] = "b", a[] = "a";
    wirec_tolv_pkg_entry entries[2]{};
    entries[0].name = b;
    entries[1].name = a;
    WIREC_SET(&entries[0], 1);
    WIREC_SET(&entries[1], 1);
    wirec_tolv_sdr_install_seq_sort_pkgs_reply r{};
    r.pkgs = entries;
    r.pkgs_cnt = 2;
    WIREC_SET(&r, 3);
    instmgr_fsm_swc_sort_pkgs_reply_handler(&r, 1, 0, nullptr);
    EXPECT_TRUE(said("Packages will be activated in the following sequence:\n    1: b \n    2: a \n"));
    EXPECT_TRUE(posted(EV_INST_SWC_LOCAL_START));
    EXPECT_EQ(op->fsm_swc_input.is_seq_op, 1u);
    EXPECT_EQ(gl.progress_pct, 30u);

    // The request as built (no plane here: its send fails and is logged
    // with what it held).
    gl.tolv_instmgr_connected = 1;
    for (const char *name : {"b", "a"}) {
        next_visit();
        EXPECT_EQ(instmgr_fsm_update_swprofile(&op->cxt, nullptr), 0);
        EXPECT_TRUE(logged(std::string("req_type=add iso=NONE, num_bundles=1 (") + name)) << name;
        next_visit();
        swdtest::sent.posted.clear();
        wirec_tolv_sdr_swp_update_reply ok{};
        instmgr_fsm_swc_act_swp_update(&ok, 1, 0, nullptr);
    }
    EXPECT_TRUE(posted(EV_INST_STATE_SUCCESS));
    EXPECT_EQ(op->fsm_swc_input.cur_pkg_index, 1u);
    EXPECT_EQ(gl.progress_pct, 100u);
    EXPECT_TRUE(logged("The new percent complete is 65\n"));
    EXPECT_TRUE(logged("Proceeding to sub-operation 1 in sequence\n"));
}

// The end of a step moves the change on; only the end of the last sorted
// package's SWC_END says that every package is done.
TEST_F(ActivateTest, LastSequentialEndSaysEveryPackageIsDone)
{
    instmgr_fsm_operation *op = activation({k_lead});
    sequence(op, {"a", "b"});
    const char *done = "activate operation completed for all package(s)\n";
    struct Case {
        uint32_t index, msg_id;
        bool said_done;
    } cases[] = {{0, INSTMGR_MSG_SWC_END, false}, {1, INSTMGR_MSG_SWC_GO, false}, {1, INSTMGR_MSG_SWC_END, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.msg_id));
        next_visit();
        swdtest::clear_sent();
        op->fsm_swc_input.cur_pkg_index = c.index;
        EXPECT_EQ(instmgr_fsm_swc_end_subop(1, c.msg_id), 0u);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
        EXPECT_EQ(said(done), c.said_done) << op_text();
    }
}

// Every sort reply that cannot be used aborts with the reply's error text;
// a sort request that cannot be sent aborts once and ends its wait.
TEST_F(ActivateTest, UnusableSortRepliesAbort)
{
    char named[] = "x";
    struct Case {
        const char *what;
        uint32_t flags, error;
        int32_t err_no;
        bool pkgs, nameless;
    } cases[] = {
        {"capi error", 1, 5, 0, true, false},    {"no reply flag", 0, 0, 0, true, false},
        {"plane error", 1, 0, 3, true, false},   {"no packages", 1, 0, 0, false, false},
        {"nameless entry", 1, 0, 0, true, true},
    };
    for (const Case &c : cases) {
        instmgr_fsm_operation *op = activation({k_lead}, 2);
        swdtest::clear_sent();
        wirec_tolv_pkg_entry entries[2]{};
        entries[0].name = named;
        WIREC_SET(&entries[0], 1);
        if (!c.nameless) {
            entries[1].name = named;
            WIREC_SET(&entries[1], 1);
        }
        wirec_tolv_sdr_install_seq_sort_pkgs_reply r{};
        r.err_no = c.err_no;
        WIREC_SET(&r, 1);
        if (c.pkgs) {
            r.pkgs = entries;
            r.pkgs_cnt = 2;
            WIREC_SET(&r, 3);
        }
        instmgr_fsm_swc_sort_pkgs_reply_handler(&r, c.flags, c.error, nullptr);
        EXPECT_STREQ(op->error_text, "ERROR!! failed to handle sort packages request reply\n") << c.what;
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT}) << c.what;
        free(gl.node_inv_ip);
    }
    gl.node_inv_ip = nullptr;

    instmgr_fsm_operation *op = activation({k_lead}, 2);
    swdtest::clear_sent();
    op->fsm_swc_input.swc_rpms = swdtest::heap_strings({"a", "b"});
    op->fsm_swc_input.swc_rpm_cnt = 2;
    gl.tolv_instmgr_connected = 0;
    EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_swc_prepare(&op->cxt, nullptr), 1) << "waits for the plane";
    EXPECT_TRUE(swdtest::sent.posted.empty());
    gl.tolv_instmgr_connected = 1;
    EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_swc_prepare(&op->cxt, nullptr), 0) << "a request not sent is done";
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}

// The request type follows the restart type and the action.
TEST_F(ActivateTest, ProfileUpdateRequestTypeByRestartTypeAndAction)
{
    struct Case {
        uint32_t restart_type, crvm, action;
        const char *iso, *expect;
    } cases[] = {
        {4, 0, 3, "base.iso", "req_type=rewrite iso=base.iso"}, {4, 1, 3, "NONE", "req_type=add iso=NONE"},
        {3, 0, 3, "base.iso", "req_type=rewrite iso=base.iso"}, {3, 0, 3, "NONE", "req_type=add iso=NONE"},
        {1, 0, 7, "NONE", "req_type=remove iso=NONE"},          {2, 0, 4, "NONE", "req_type=rewrite iso=NONE"},
    };
    for (const Case &c : cases) {
        instmgr_fsm_operation *op = activation({k_lead}, c.restart_type);
        free(gl.node_inv_ip);
        gl.node_inv_ip = nullptr;
        std::free(op->fsm_swc_input.swc_base_iso);
        op->fsm_swc_input.swc_base_iso = ::strdup(c.iso);
        op->fsm_op.crvm_smu_op = c.crvm;
        op->fsm_op.current_action = c.action;
        op->fsm_swc_input.swc_rpms = swdtest::heap_strings({"r1"});
        op->fsm_swc_input.swc_rpm_cnt = 1;
        instmgr_fsm_swc_input &s = op->fsm_swc_input;
        s.swc_pkg_list = static_cast<instmgr_pkg_group *>(std::calloc(1, sizeof(instmgr_pkg_group)));
        s.swc_pkg_list[0].pkg_name = ::strdup("p1");
        s.swc_pkg_list[0].rpm_names = swdtest::heap_strings({"r1"});
        s.swc_pkg_list[0].rpm_cnt = 1;
        s.swc_pkg_list_cnt = 1;
        gl.tolv_instmgr_connected = 1;
        EXPECT_EQ(instmgr_fsm_update_swprofile(&op->cxt, nullptr), 0);
        EXPECT_TRUE(logged(c.expect)) << c.expect;
    }
}

// An add or a removal of no package is never asked of the plane: the
// profile would stay as it was while the nodes changed. The change aborts.
TEST_F(ActivateTest, ProfileUpdateOfNoPackageIsNotSent)
{
    for (uint32_t action : {INSTMGR_ACT_ACTIVATE, INSTMGR_ACT_DEACTIVATE}) {
        const std::string word = action == INSTMGR_ACT_ACTIVATE ? "add" : "remove";
        SCOPED_TRACE(word);
        instmgr_fsm_operation *op = activation({k_lead}, 1);
        free(gl.node_inv_ip);
        gl.node_inv_ip = nullptr;
        swdtest::clear_sent();
        std::free(op->fsm_swc_input.swc_base_iso);
        op->fsm_swc_input.swc_base_iso = ::strdup("NONE");
        op->fsm_op.current_action = action;
        gl.tolv_instmgr_connected = 1;
        EXPECT_EQ(instmgr_fsm_update_swprofile(&op->cxt, nullptr), 0);
        EXPECT_TRUE(logged("Error updating SWP: no package to " + word + ", request not sent\n"));
        EXPECT_TRUE(said("ERROR! No package to " + word + " in the software profile\n"));
        EXPECT_FALSE(logged("Asked tolvaran to update Zorv SW Profile"));
        EXPECT_FALSE(logged("Failed asking tolv to update SW Profile"));
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    }
}

// A finished service-pack update moves the change to its end only with a
// good reply.
TEST_F(ActivateTest, ServicePackStatusCountsOnlyWithAGoodResult)
{
    for (int32_t err_no : {0, 7}) {
        instmgr_fsm_operation *op = activation({k_lead}, 2);
        free(gl.node_inv_ip);
        gl.node_inv_ip = nullptr;
        swdtest::clear_sent();
        op->sp_detail = static_cast<inst_sp_list *>(std::calloc(1, sizeof(inst_sp_list)));
        wirec_tolv_sdr_swp_update_reply r{};
        r.err_no = err_no;
        r.sp_status = 8;
        WIREC_SET(&r, 1);
        WIREC_SET(&r, 5);
        instmgr_fsm_swc_act_swp_update(&r, 1, 0, nullptr);
        EXPECT_EQ(swdtest::sent.posted,
                  std::vector<uint32_t>{err_no == 0 ? uint32_t(EV_INST_STATE_SUCCESS) : uint32_t(EV_INST_ABORT)})
            << err_no;
    }
}

// SWC_BEGIN errors: a non-lead node's aborts once every node answered; the
// lead's at once.
TEST_F(ActivateTest, BeginErrorsAbortAfterAllRepliesOrAtOnceForTheLead)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer, k_third});
    set_nodes(op, {k_lead, k_peer, k_third});
    ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
    reply(3, k_peer, 0x40101278ca100801ULL, "disk error");
    EXPECT_TRUE(swdtest::sent.posted.empty());
    EXPECT_TRUE(said("disk error"));
    reply(3, k_lead);
    reply(3, k_third);
    // The abort names the node that refused (by its address where the
    // platform knows no name for it) and what it said: it answered, it did
    // not fail to respond.
    EXPECT_TRUE(said("ERROR! Node 10.0.2.2 refused the request: disk error\n")) << op_text();
    EXPECT_TRUE(said("Aborting current operation.\n"));
    EXPECT_FALSE(said("failed to respond"));
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_STREQ(op->failed_node_name, "0/2/CPU0");

    swdtest::clear_sent();
    next_visit();
    renodes(op, {k_lead, k_peer});
    ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
    // An error stack goes to the detail log behind a pointer line.
    reply(3, k_lead, 0x40101278ca100801ULL, "E:disk error;");
    EXPECT_TRUE(said("Agent on the lead has err'ed during SWC_BEGIN Aborting the operation\n"));
    EXPECT_TRUE(said("Node 0/1/CPU0 encountered error(s) during operation."));
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}

// An agent's error text reaches the operator whole however long it is: a
// plain text on the console, an error stack with its resolution and closing
// line in the detail log.
TEST_F(ActivateTest, LongAgentErrorTextsAreShownWhole)
{
    const std::string tail(6000, 'x');
    struct Case {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "rpm failed: " + tail + " END", "rpm failed: " + tail + " END"},
        {"stack", "E:rpm failed: " + tail + ";R:reload the node;", "\t\t1>reload the node\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        free(gl.node_inv_ip);
        instmgr_fsm_operation *op = activation({k_lead, k_peer});
        set_nodes(op, {k_lead, k_peer});
        swdtest::clear_sent();
        ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
        reply(3, k_peer, 0x40101278ca100801ULL, c.text.c_str());
        EXPECT_TRUE(said(c.shown));
        EXPECT_TRUE(said(tail));
    }
}

// SWC_ABORT deletes the prepare checkpoint everywhere and ends with its
// completion; a delete that cannot start ends it the same way.
TEST_F(ActivateTest, SwcAbortDeletesThePrepareCheckpointEverywhere)
{
    activation({k_lead});
    instmgr_fsm_swc_abort(nullptr);
    auto sends = pkgdist_fake::sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(sends[0].is_delete);
    EXPECT_EQ(sends[0].names, std::vector<std::string>{"prepare_chkpt"});
    EXPECT_EQ(sends[0].loc, 2u);
    EXPECT_EQ(sends[0].card_class, 1u);
    EXPECT_TRUE(swdtest::sent.posted.empty());
    complete_sends();
    EXPECT_TRUE(said("Action 1: install activate action aborted\n"));
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});

    swdtest::clear_sent();
    next_visit();
    pkgdist_fake::refuse_next(0x40101278ca100be8ULL);
    instmgr_fsm_swc_abort(nullptr);
    EXPECT_TRUE(said("Action 1: install activate action aborted\n"));
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});

    // Declined: the checkpoint stays.
    swdtest::clear_sent();
    pkgdist_fake::reset();
    next_visit();
    gl.fctx->keep_prepare = 1;
    instmgr_fsm_swc_abort(nullptr);
    EXPECT_TRUE(pkgdist_fake::sends().empty());
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
}

// The rollback sends SWC_ABORT to every node of the inventory; only each
// node's own first answer counts towards the end of the wait.
TEST_F(ActivateTest, RollbackWaitsForEveryNodeAndIgnoresRefusedReplies)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer});
    EXPECT_EQ(instmgr_fsm_abort_handler_swc_local(), 0u);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, 13u);
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{k_lead, k_peer}));
    EXPECT_EQ(swdtest::sent.timers.front(), 600);
    reply(13, k_lead);
    reply(13, k_lead);     // duplicate
    reply(13, 0x0a000909); // stray
    wirec_instmsg_agt_msg other = swdtest::answer(13, 299);
    instmgr_fsm_swc_rollback_begin(&other, k_peer, nullptr); // another operation's
    EXPECT_TRUE(swdtest::sent.posted.empty());
    reply(13, k_peer, 0x5, "rollback failed");
    EXPECT_TRUE(logged("received error reply from 10.0.2.2"));
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_EQ(op->abort, 1u);
}

// A node of the inventory that cannot be reached (down) does not keep the
// rollback from the others: they may have begun the change. The rollback
// goes to them, waits for them alone, and the operation ends aborted; so
// does one whose handler cannot send at all.
TEST_F(ActivateTest, RollbackGoesToTheReachableNodesWhenOneIsDown)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer, k_third});
    gl.abort_rec.func = INSTMGR_ABORT_SWC_LOCAL;
    const auto door_nodes = instmgr_ports.agent_nodes;
    instmgr_ports.agent_nodes = [](uint32_t, uint32_t **ips) -> uint64_t {
        *ips = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        (*ips)[0] = k_lead;
        (*ips)[1] = k_third;
        return 2;
    };
    instmgr_fsm_op_abort(nullptr);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, INSTMGR_MSG_SWC_ABORT);
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{k_lead, k_third}));
    EXPECT_TRUE(logged("Node 10.0.2.2 cannot be reached: left out of the table"));
    reply(INSTMGR_MSG_SWC_ABORT, k_lead);
    EXPECT_TRUE(swdtest::sent.posted.empty());
    reply(INSTMGR_MSG_SWC_ABORT, k_third);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_EQ(op->abort, 1u);

    // No node reached: nothing to roll back, still an abort.
    instmgr_ports.agent_nodes = [](uint32_t, uint32_t **ips) -> uint64_t {
        *ips = nullptr;
        return 0;
    };
    op->abort = 0;
    swdtest::clear_sent();
    next_visit();
    instmgr_fsm_op_abort(nullptr);
    EXPECT_TRUE(swdtest::sent.multicasts.empty());
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_EQ(op->abort, 1u);
    instmgr_ports.agent_nodes = door_nodes;
}

// The end of the software change by its restart type: a reboot or a system
// reload saves the configuration first, a reload upgrade goes through the
// finishing steps; whichever comes next, the finished action is summed up.
TEST_F(ActivateTest, SoftwareChangeEndsByItsRestartTypeAndSumsUpTheAction)
{
    struct Case {
        const char *what;
        uint32_t restart_type, system_op, crvm;
        uint32_t event;
    } cases[] = {
        {"process restart", 1, 0, 0, EV_INST_STATE_SUCCESS},  {"system reboot", 3, 0, 0, EV_INST_CFG_SAVE},
        {"system upgrade", 2, 1, 0, EV_INST_CFG_SAVE},        {"cross-VM reload upgrade", 4, 0, 1, EV_INST_CFG_SAVE},
        {"reload upgrade", 4, 0, 0, EV_INST_STATE_FINISHING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        free(gl.node_inv_ip);
        instmgr_fsm_operation *op = activation({k_lead, k_peer}, c.restart_type);
        set_nodes(op, {k_lead, k_peer});
        op->fsm_op.system_op = c.system_op;
        op->fsm_op.crvm_smu_op = c.crvm;
        op->node_tbl[1].last_error = 0x5;
        swdtest::clear_sent();
        instmgr_fsm_swc_success(nullptr);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{c.event});
        EXPECT_TRUE(said("Action 1: install activate action completed, however 1 node(s) encountered problems and "
                         "should be reloaded to recover.\n"))
            << op_text();
    }
}

// At SWC_LOCAL's time-out a silent non-lead is left out and reported at the
// end; a silent lead aborts.
TEST_F(ActivateTest, SilentNodesAtTheLocalTimeout)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer, k_third});
    set_nodes(op, {k_lead, k_peer, k_third});
    ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
    reply(3, k_lead);
    reply(3, k_peer);
    EXPECT_EQ(instmgr_fsm_swc_local_timeout(nullptr), 0);
    next_visit();
    instmgr_fsm_swc_go(nullptr);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, 12u);
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{k_lead, k_peer}));
    EXPECT_EQ(gl.abort_rec.func, 4u);
    next_visit();
    swdtest::sent.posted.clear();
    instmgr_fsm_swc_success(nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_TRUE(said("Action 1: install activate action completed, however 1 node(s) encountered problems and should "
                     "be reloaded to recover.\n"));
    EXPECT_STREQ(op->node_tbl[2].last_text, "Timeout : Node will self-recover\n");

    renodes(op, {k_lead, k_peer});
    ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
    reply(3, k_peer);
    EXPECT_EQ(instmgr_fsm_swc_local_timeout(nullptr), 1);
    EXPECT_TRUE(said("Timeout for agent on lead while performing local software change\n"));
}

// A step whose table is built again at a resume waits for the operation's
// nodes whose agents are gone (the first table named them in the record) on
// their agent-down timers: the node that stays down fails as one that went
// down, and the step goes on without it, whether its timer ends the wait or
// comes before the other nodes' answers.
TEST_F(ActivateTest, ResumedStepWaitsForTheOperationsNodesWhoseAgentsAreGone)
{
    std::optional<swd::RouterConf> conf = swd::RouterConf::parse("[router]\nnumber = 9\n"
                                                                 "[node 0/RP0/VM0]\nslot = 0\ncard_type = rp\n"
                                                                 "[node 0/RP1/VM0]\nslot = 1\ncard_type = rp\n"
                                                                 "[node 0/0/VM1]\nslot = 2\nvm = 1\ncard_type = lc\n");
    ASSERT_TRUE(conf);
    swdtest::ScopedRouter router(root, *conf);
    const uint32_t rp0 = 0x7f090001, rp1 = 0x7f090101, lc = 0x7f090202;
    for (bool timer_first : {false, true}) {
        SCOPED_TRACE(timer_first ? "timer first" : "timer last");
        swdtest::sent.posted.clear();
        gl.timer_tree = treetimer_tree_new(0, 0);
        instmgr_fsm_operation *op = activation({rp0, rp1, lc});
        instmgr_fsm_swc_local(nullptr);
        ASSERT_EQ(op->fsm_prep_op.nodeid_cnt, 3u);

        // The standby resumes the step with RP0 gone.
        instmgr_fsm_track_tbl_reset();
        renodes(op, {});
        std::free(gl.node_inv_ip);
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        gl.node_inv_ip[0] = rp1;
        gl.node_inv_ip[1] = lc;
        gl.node_inv_cnt = 2;
        gl.my_ip = rp1;
        swdtest::sent.multicasts.clear();
        next_visit();
        instmgr_fsm_swc_local(nullptr);
        ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
        EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{rp1, lc}));
        ASSERT_EQ(op->node_cnt, 3u);
        EXPECT_EQ(op->node_tbl[2].nodeid, rp0);
        EXPECT_EQ(op->node_tbl[2].state, static_cast<uint32_t>(INSTMGR_NODE_WAITING));
        ASSERT_NE(op->node_tbl[2].down_timer, nullptr);

        if (timer_first)
            instmgr_agt_down_timer_cb(op->node_tbl[2].down_timer, nullptr);
        reply(3, rp1);
        reply(3, lc);
        if (!timer_first) {
            EXPECT_FALSE(posted(EV_INST_STATE_SUCCESS));
            instmgr_agt_down_timer_cb(op->node_tbl[2].down_timer, nullptr);
        }
        EXPECT_EQ(op->node_tbl[2].state, static_cast<uint32_t>(INSTMGR_NODE_FAILED));
        EXPECT_TRUE(said(" went down during activate\n")) << op_text();
        EXPECT_TRUE(posted(EV_INST_STATE_SUCCESS));
        EXPECT_FALSE(posted(EV_INST_ABORT));
        instmgr_fsm_track_tbl_reset();
        treetimer_tree_free(gl.timer_tree);
        gl.timer_tree = nullptr;
        std::free(gl.node_inv_ip);
        gl.node_inv_ip = nullptr;
        gl.node_inv_cnt = 0;
    }
}

// A node lost at the change's switch or end: its agent gone while its answer
// is awaited, because the message's send did not get to it before a new
// agent came up or because its agent-down wait ended; or its agent saying
// that the node booted after its switch and runs the software it booted
// (asked to switch again or to end the change). So for a node whose agent
// went down once its answer to the begin was in: its agent-down wait ends
// while the begin is still open, or the switch is sent to it while its
// agent is still down. Each way it is named, counted among the nodes to
// reload when the change ends, and left out of the self test after the
// change (it runs what it booted, maybe the SDR's old one), which passes on
// the other nodes; its report stays for the operation's end.
TEST_F(ActivateTest, NodeLostAtTheSwitchIsNamedCountedAndLeftOutOfTheSelfTestAfter)
{
    enum class Lost { send_failed, wait_ended, booted, answered_wait_ended, answered_next_send_failed };
    const struct {
        const char *name;
        Lost how;
        uint32_t msg_id;
    } cases[] = {
        {"send not delivered", Lost::send_failed, INSTMGR_MSG_SWC_GO},
        {"agent-down wait ended", Lost::wait_ended, INSTMGR_MSG_SWC_GO},
        {"booted after its switch, asked to switch again", Lost::booted, INSTMGR_MSG_SWC_GO},
        {"booted after its switch, asked to end", Lost::booted, INSTMGR_MSG_SWC_END},
        {"down after its answer, wait ended in the step", Lost::answered_wait_ended, INSTMGR_MSG_SWC_BEGIN},
        {"down after its answer, next step not delivered", Lost::answered_next_send_failed, INSTMGR_MSG_SWC_BEGIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        swdtest::clear_sent();
        gl.timer_tree = treetimer_tree_new(0, 0);
        instmgr_fsm_operation *op = activation({k_lead, k_peer, k_third});
        set_nodes(op, {k_lead, k_peer, k_third});
        ASSERT_EQ(instmgr_fsm_track_tbl_start(c.msg_id, 0, nullptr), 0u);
        reply(c.msg_id, k_lead);
        const bool answered = c.how == Lost::answered_wait_ended || c.how == Lost::answered_next_send_failed;
        if (!answered)
            reply(c.msg_id, k_peer);
        if (c.how == Lost::booted) {
            reply(c.msg_id, k_third, INSTCOMM_RC_CHANGE_UNDONE_BY_BOOT,
                  "E:The node booted during the software change of operation 300 and runs the software it booted;");
        } else {
            if (answered)
                reply(c.msg_id, k_third);
            instmgr_recv_chng_hdlr(k_third, 100, 0, nullptr);
            ASSERT_NE(op->node_tbl[2].down_timer, nullptr);
        }
        if (c.how == Lost::send_failed) {
            pkgdist_node_status st{0x40101278ca100bf1ULL, k_third};
            instmgr_fsm_swc_mc_cb(st.status, reinterpret_cast<void *>(uintptr_t{c.msg_id}), &st, 1);
            instmgr_recv_chng_hdlr(k_third, 101, 1, nullptr);
        } else if (c.how == Lost::wait_ended || c.how == Lost::answered_wait_ended) {
            instmgr_agt_down_timer_cb(op->node_tbl[2].down_timer, nullptr);
        }
        if (answered) {
            EXPECT_TRUE(swdtest::sent.posted.empty());
            reply(c.msg_id, k_peer);
        }
        if (c.how == Lost::answered_next_send_failed) {
            // The switch goes to every node that has not failed; the send to
            // the node that is down fails.
            EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
            swdtest::sent.posted.clear();
            next_visit();
            ASSERT_EQ(instmgr_fsm_track_tbl_init(1), 0u);
            ASSERT_EQ(instmgr_fsm_track_tbl_start(INSTMGR_MSG_SWC_GO, 0, nullptr), 0u);
            pkgdist_node_status st{0x40101278ca100bf1ULL, k_third};
            instmgr_fsm_swc_mc_cb(st.status, reinterpret_cast<void *>(uintptr_t{INSTMGR_MSG_SWC_GO}), &st, 1);
            reply(INSTMGR_MSG_SWC_GO, k_lead);
            reply(INSTMGR_MSG_SWC_GO, k_peer);
        }
        EXPECT_TRUE(said(" went down during activate\n")) << op_text();
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});

        next_visit();
        instmgr_fsm_swc_success(nullptr);
        EXPECT_TRUE(said("Action 1: install activate action completed, however 1 node(s) encountered problems and "
                         "should be reloaded to recover.\n"))
            << op_text();

        next_visit();
        swdtest::sent.posted.clear();
        swdtest::sent.multicasts.clear();
        instmgr_fsm_post_op_check_self_check_status(nullptr);
        ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
        EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, 25u);
        EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{k_lead, k_peer}));
        for (uint32_t ip : {k_lead, k_peer}) {
            wirec_instmsg_agt_msg m = swdtest::answer(26, gl.operation_id);
            m.node_id = ip & 0xff;
            instmgr_fsm_self_test_done_uc_handler(&m, ip, nullptr);
        }
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
        EXPECT_EQ(op->node_tbl[2].last_error, INSTMGR_RC_UNRESPONSIVE);
        EXPECT_NE(std::string(op->node_tbl[2].last_text).find(" has become unresponsive during activate"),
                  std::string::npos);

        instmgr_fsm_track_tbl_reset();
        treetimer_tree_free(gl.timer_tree);
        gl.timer_tree = nullptr;
        gl.send_sw_change = 0;
        gl.post_op_self_test_requested = 0;
        std::free(gl.node_inv_ip);
        gl.node_inv_ip = nullptr;
        instmgr_fsm_free_op_ctx();
    }
}

// The reload prompt: one node short lists the silent one and aborts; a "no"
// and an unanswered question both undo the operation.
TEST_F(ActivateTest, ReloadPromptChecksNodesAndANoUndoesTheOperation)
{
    instmgr_fsm_operation *op = activation({k_lead, k_peer}, 3);
    set_nodes(op, {k_lead, k_peer});
    const auto door_nodes = instmgr_ports.agent_nodes;
    instmgr_ports.agent_nodes = [](uint32_t, uint32_t **ips) -> uint64_t {
        *ips = static_cast<uint32_t *>(std::calloc(1, sizeof(uint32_t)));
        (*ips)[0] = k_lead;
        return 1;
    };
    instmgr_fsm_act_reload_prompt(nullptr);
    EXPECT_TRUE(said("ERROR: This sdr has 2 nodes, but 1 nodes responded to install manager."));
    EXPECT_TRUE(said("with IP 10.0.2.2 is not responding\n"));
    EXPECT_FALSE(said("with IP 10.0.1.1"));
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    instmgr_ports.agent_nodes = door_nodes;

    for (bool timeout : {false, true}) {
        free(gl.node_inv_ip);
        op = activation({k_lead, k_peer}, 3);
        swdtest::clear_sent();
        pkgdist_fake::reset();
        instmgr_fsm_act_reload_prompt(nullptr);
        EXPECT_TRUE(said("This install operation will reboot the sdr, continue?\n [yes/no]:[yes] "));
        // No client here: the question was answered yes at once.
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ACT_RELOAD_YES});
        next_visit();
        gl.query_yesno_cb = instmgr_fsm_act_reload_confirm;
        if (timeout)
            instmgr_fsm_reload_prompt_timeout(nullptr);
        else
            instmgr_fsm_act_reload_confirm(0, nullptr);
        auto sends = pkgdist_fake::sends();
        ASSERT_EQ(sends.size(), 1u) << timeout;
        EXPECT_EQ(sends[0].names, std::vector<std::string>{"operation_checkpoint"});
        EXPECT_EQ(sends[0].loc, 2u);
        EXPECT_EQ(gl.query_yesno_cb, nullptr);
        EXPECT_TRUE(said("Action 1: install activate action aborted\n")) << timeout;
        // The lock was not held: the release ends the operation, after the
        // action's line.
        const std::string text = op_text();
        EXPECT_LT(text.find("Action 1: install activate action aborted\n"),
                  text.find("Install operation 300 aborted\n"));
        EXPECT_EQ(gl.fctx, nullptr);
        EXPECT_EQ(posted(EV_INST_ACT_RELOAD_NO), !timeout);
    }
}
} // namespace

namespace
{
namespace pc = instmgr::prep_chkpt;

// A prepared set of two RPMs with one package entry, as the prepare writes it.
pc::Contents prepared(int32_t restart_type, int32_t prepare_only)
{
    pc::Contents c;
    c.operation_id = 7;
    c.restart_type = restart_type;
    c.prepare_only = prepare_only;
    c.rpms = {"a.rpm", "b.rpm"};
    c.nodeids = {257};
    c.packages = {{"a.rpm", 8, {"a.rpm"}}};
    return c;
}

std::string bytes_of(const pc::Contents &c)
{
    std::string bytes, why;
    EXPECT_TRUE(pc::format(c, &bytes, &why)) << why;
    return bytes;
}

// The precheck reads the prepare checkpoint into the software change and
// decides whether to ask about the reload.
TEST_F(ActivateTest, PrecheckTakesThePreparedSetAndDecidesThePrompt)
{
    struct Case {
        const char *what;
        int32_t restart_type, prepare_only, crvm;
        bool noprompt;
        uint32_t event;
    } cases[] = {
        {"reboot after a prepare", 3, 1, 0, false, EV_INST_ACT_RELOAD_PROMPT},
        {"the same without a prompt", 3, 1, 0, true, EV_INST_STATE_SUCCESS},
        {"reload upgrade", 4, 1, 0, false, EV_INST_ACT_RELOAD_PROMPT},
        {"prepare within the activate", 3, 0, 0, false, EV_INST_STATE_SUCCESS},
        {"process restart", 1, 1, 0, false, EV_INST_STATE_SUCCESS},
        {"cross VM", 1, 1, 1, false, EV_INST_STATE_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        free(gl.node_inv_ip);
        instmgr_fsm_operation *op = activation({k_lead});
        swdtest::clear_sent();
        gl.resume_state = 0;
        op->noprompt = c.noprompt ? 1 : 0;
        pc::Contents in = prepared(c.restart_type, c.prepare_only);
        in.crvm_smu_op = c.crvm;
        in.service_packs = {{"sp1", {"r1", "r2"}}};
        ASSERT_EQ(pc::write_file(bytes_of(in)), 0);
        instmgr_fsm_act_precheck(nullptr);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{c.event});
        const instmgr_fsm_swc_input &swc = op->fsm_swc_input;
        EXPECT_EQ(swc.swc_restart_type, static_cast<uint32_t>(c.restart_type));
        EXPECT_TRUE(said(std::string("The software will be activated with ") +
                         instmgr_restart_type_str(c.restart_type) + "\n"));
        ASSERT_EQ(swc.swc_pkg_list_cnt, 1u);
        EXPECT_EQ(swc.swc_pkg_list[0].pkg_type, 8u);
        ASSERT_NE(op->sp_detail, nullptr);
        EXPECT_EQ(op->sp_detail->sp_details[0].rpm_cnt, 2u);
        // A mixed cross-VM set carries its package names as RPMs and is
        // checkpointed to be cleaned, not resumed, after a restart.
        ASSERT_EQ(swc.swc_rpm_cnt, c.crvm ? 1u : 2u);
        EXPECT_STREQ(swc.swc_rpms[0], "a.rpm");
        EXPECT_EQ(gl.resume_state, c.crvm ? 18u : 0u);
    }

    free(gl.node_inv_ip);
    instmgr_fsm_operation *op = activation({k_lead});
    swdtest::clear_sent();
    ::unlink(root.path(INSTMGR_PREP_CHKPT_FILE).c_str());
    instmgr_fsm_act_precheck(nullptr);
    EXPECT_TRUE(said("ERROR! Need to perform install prepare operation first \n"));
    EXPECT_STREQ(op->error_text, "ERROR!! failed during activate precheck\n");
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}

// An ISSU set marks the daemon's ISSU flag; a cross-VM set activated with
// the reload flag becomes a reload upgrade and asks about the reload.
TEST_F(ActivateTest, PrecheckSetsTheIssuFlagAndTheForcedReload)
{
    struct Case {
        const char *what;
        int32_t restart_type, crvm;
        uint32_t forced, want_type, want_issu, event;
    } cases[] = {
        {"ISSU", 5, 0, 0, 5, 1, EV_INST_STATE_SUCCESS},
        {"cross VM with the reload flag", 1, 1, 1, 4, 0, EV_INST_ACT_RELOAD_PROMPT},
        {"the reload flag alone", 1, 0, 1, 1, 0, EV_INST_STATE_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        free(gl.node_inv_ip);
        instmgr_fsm_operation *op = activation({k_lead});
        swdtest::clear_sent();
        gl.issu_op = 0;
        gl.is_reload = c.forced;
        pc::Contents in = prepared(c.restart_type, 1);
        in.crvm_smu_op = c.crvm;
        ASSERT_EQ(pc::write_file(bytes_of(in)), 0);
        instmgr_fsm_act_precheck(nullptr);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{c.event});
        EXPECT_EQ(op->fsm_swc_input.swc_restart_type, c.want_type);
        EXPECT_EQ(gl.issu_op, c.want_issu);
    }
    gl.is_reload = 0;
    gl.issu_op = 0;
}

// A file cut short stops at the item it was cut at, with that item's line.
TEST_F(ActivateTest, PrecheckOfACutFileNamesTheMissingItem)
{
    const std::string full = bytes_of(prepared(3, 1));
    const std::pair<std::string, std::string> cuts[] = {
        {"operation_id", "operation id"},
        {"base_iso", "base_iso"},
        {"restart_type", "restart_type"},
        {"system_op", "system_op"},
        {"is_optim_prepare", "is_optim_prep"},
        {"prepare_only", "prepare_only"},
        {"rpm_cnt", "rpm_cnt"},
        {"a.rpm b.rpm", "rpm 0 from"},
        {"is_host_iso_smu_present", "is_host_iso_smu_present"},
        {"node_cnt", "node_cnt"},
        {"257 ", "node ID 0 from"},
        {"pkg_count", "Package count"},
        {"Package_Name", "rpm 0 from"},
        {"Package_type", "pkg type"},
        {"RPM_count", "RPM count"},
        {"crvm_smu_op", "crvm_smu_op"},
        {"sdr_upgrade", "sdr_upgrade"},
        {"SP_COUNT", "SPERROR! instmgr_read_sp_info_from_prep_chkpt failed to read sp_count from"},
    };
    for (const auto &[at, item] : cuts) {
        SCOPED_TRACE(at);
        free(gl.node_inv_ip);
        instmgr_fsm_operation *op = activation({k_lead});
        swdtest::clear_sent();
        ASSERT_NE(full.find(at), std::string::npos);
        ASSERT_EQ(pc::write_file(full.substr(0, full.find(at))), 0);
        instmgr_fsm_act_precheck(nullptr);
        const std::string prefix =
            item.rfind("SPERROR", 0) == 0 ? "" : "ERROR! instmgr_fsm_act_precheck failed to read ";
        EXPECT_TRUE(logged(prefix + item)) << prefix + item;
        EXPECT_STREQ(op->error_text, "ERROR!! failed during activate precheck\n");
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    }
}

// The delete of the consumed prepare checkpoint: a node that failed it is
// only reported; a pending failure of the operation aborts it.
TEST_F(ActivateTest, PrepareCheckpointDeleteCompletionOnlyReportsNodes)
{
    activation({k_lead});
    pkgdist_node_status nodes[] = {{0, k_lead}, {0x1234, k_peer}};
    instmgr_fsm_act_precheck_cb(0, 0, 0, nullptr, nodes, 2);
    EXPECT_TRUE(logged("got error 0x1234\n"));
    EXPECT_TRUE(swdtest::sent.posted.empty());
    gl.op_failure_rc = 0x5;
    instmgr_fsm_act_precheck_cb(0, 0, 0, nullptr, nodes, 2);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}
} // namespace
