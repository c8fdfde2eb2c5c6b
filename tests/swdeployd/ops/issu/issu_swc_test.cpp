// The in-service upgrade's software change: the begin messages of the local
// states, the sync file of SWC_ISSU and its push (the director is asked only
// once the other route processors have it), and the profile updates of the
// new instance.
#include "daemon_fixture.hpp"

#include "generic/instmgr_entry.h"
#include "inst_string_list.h"
#include "peers/instmgr_issu.h"
#include "plane/instmgr_replies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
void instmgr_fsm_swc_issu_local(void *);
void instmgr_fsm_prep_issu_local(void *);
void instmgr_fsm_swc_issu(void *);
void instmgr_fsm_swc_issu_v2(void *);
void instmgr_fsm_swc_issu_v2_lcp(void *);
void instmgr_rp_sync_issu_file_cb(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                  pkgdist_node_status *nodes, uint32_t count);
int32_t instmgr_fsm_update_swprofile(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_swc_act_swp_update(const wirec_tolv_sdr_swp_update_reply *reply, uint32_t flags, uint32_t error,
                                    void *context);
}

namespace
{
constexpr uint32_t k_ip1 = 0x0a000005, k_ip2 = 0x0a000007;

class IssuSwcTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        gl.node_inv_cnt = 2;
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        gl.node_inv_ip[0] = k_ip1;
        gl.node_inv_ip[1] = k_ip2;
        gl.issu_op = 1;
        op = start_op(33);
        op->fsm_swc_input.swc_base_iso = strdup("img-7.3.2.iso");
    }
    void TearDown() override
    {
        centralized_platform = 0;
        DaemonFixture::TearDown();
    }
    void next_case()
    {
        swdtest::clear_sent();
        op->event_sent = 0;
    }
    instmgr_fsm_operation *op = nullptr;
};

TEST_F(IssuSwcTest, LocalStatesSendTheirBeginToEveryNode)
{
    struct Case {
        void (*entry)(void *);
        uint32_t action;
        uint32_t msg_id;
        uint32_t resume;
        uint8_t activate;
    };
    const Case cases[] = {
        {instmgr_fsm_swc_issu_local, INSTMGR_ACT_ACTIVATE, 18, 14, 1},
        {instmgr_fsm_swc_issu_local, INSTMGR_ACT_DEACTIVATE, 18, 14, 0},
        {instmgr_fsm_prep_issu_local, INSTMGR_ACT_PREPARE, 19, 15, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg_id * 10 + c.action);
        next_case();
        op->fsm_op.current_action = c.action;
        op->fsm_swc_input.cur_pkg_index = 0;
        // The restart type where each operation holds it: an activation's
        // (or deactivation's) in its software-change input, a prepare's in
        // its own record only.
        op->fsm_swc_input.swc_restart_type = c.action == INSTMGR_ACT_PREPARE ? 0 : 5;
        op->fsm_prep_op.restart_type = c.action == INSTMGR_ACT_PREPARE ? 5 : 0;
        c.entry(nullptr);
        // The 3600 s the agents have, whose expiry aborts (rows of the machine).
        EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{3600});
        EXPECT_EQ(gl.resume_state, c.resume);
        EXPECT_TRUE(swdtest::sent.posted.empty());
        ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
        const wirec_instmsg_mgr_msg &m = swdtest::sent.multicasts[0].msg;
        EXPECT_EQ(m.msg_id, c.msg_id);
        EXPECT_EQ(m.op_id, 33u);
        EXPECT_EQ(m.swc_begin.activate, c.activate);
        EXPECT_EQ(m.swc_begin.restart_type, 5u);
        EXPECT_EQ(m.pkg_count, 0u);
        EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{k_ip1, k_ip2}));
        EXPECT_EQ(op->expected_msg_id, c.msg_id);
    }
    EXPECT_STREQ(op->fsm_issu_op.issu_base_iso, "img-7.3.2.iso");

    // Only activate, deactivate and prepare have a begin.
    next_case();
    op->fsm_op.current_action = INSTMGR_ACT_COMMIT;
    instmgr_fsm_swc_issu_local(nullptr);
    EXPECT_TRUE(swdtest::sent.multicasts.empty());
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
}

TEST_F(IssuSwcTest, SyncFileIsPushedBeforeTheDirectorIsAsked)
{
    instmgr_fsm_swc_input &s = op->fsm_swc_input;
    s.swc_rpms = swdtest::heap_strings({"a-1.0-r1.x86_64.rpm", "b-2.0-r1.x86_64.rpm"});
    s.swc_rpm_cnt = 2;
    s.swc_pkg_list = static_cast<instmgr_pkg_group *>(std::calloc(1, sizeof(instmgr_pkg_group)));
    s.swc_pkg_list[0].pkg_name = strdup("a-1.0-r1");
    s.swc_pkg_list_cnt = 1;
    op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
    instmgr_fsm_swc_issu(nullptr);
    EXPECT_EQ(gl.resume_state, 9u);
    EXPECT_EQ(op->fsm_issu_op.issu_op_id, 33u);
    // The checkpoint goes out too; the sync file with its completion.
    const swdtest::Push *sync = nullptr;
    for (const auto &p : swdtest::sent.pushes)
        if (p.names == std::vector<std::string>{"issu_in_progress.txt"})
            sync = &p;
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->type, 2u);
    EXPECT_TRUE(sync->has_cb);
    EXPECT_TRUE(swdtest::sent.queued.empty());
    EXPECT_TRUE(swdtest::sent.posted.empty());

    // What the new instance reads back: the operation, the image and the RPMs.
    instmgr_fsm_issu_op &o = op->fsm_issu_op;
    std::free(o.issu_base_iso);
    o.issu_base_iso = nullptr;
    inst_free_string_list(o.issu_rpm_cnt, &o.issu_rpms);
    o.issu_rpm_cnt = 0;
    ASSERT_EQ(instmgr_issu_sync_read(), 0u);
    EXPECT_STREQ(o.issu_base_iso, "img-7.3.2.iso");
    ASSERT_EQ(o.issu_rpm_cnt, 2u);
    EXPECT_STREQ(o.issu_rpms[1], "b-2.0-r1.x86_64.rpm");
    ASSERT_EQ(o.issu_v2_pkg_cnt, 1u);
    EXPECT_STREQ(o.issu_v2_pkgs[0], "a-1.0-r1");

    // A failed push aborts before the director is asked anything.
    instmgr_rp_sync_issu_file_cb(5, 2, 300, nullptr, nullptr, 1);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_TRUE(swdtest::sent.queued.empty());

    next_case();
    instmgr_rp_sync_issu_file_cb(0, 2, 300, nullptr, nullptr, 1);
    EXPECT_TRUE(swdtest::sent.posted.empty());
    ASSERT_EQ(swdtest::sent.queued.size(), 1u);
    EXPECT_EQ(swdtest::sent.queued[0].cb, instmgr_fsm_evt_issudir_cmd_req);
    EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 0u);

    // Without an image there is nothing to hand over.
    next_case();
    std::free(s.swc_base_iso);
    s.swc_base_iso = nullptr;
    instmgr_fsm_swc_issu(nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    for (const auto &p : swdtest::sent.pushes)
        EXPECT_NE(p.names, std::vector<std::string>{"issu_in_progress.txt"});
}

TEST_F(IssuSwcTest, NewInstanceUpdatesTheProfileOnceAndThenTheLineCards)
{
    op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
    op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
    op->fsm_input.action[1] = INSTMGR_ACT_ACTIVATE;
    op->fsm_input.action_cnt = 2;
    op->fsm_op.action_index = 1;
    instmgr_fsm_swc_issu_v2(nullptr);
    EXPECT_EQ(gl.resume_state, 10u);
    EXPECT_EQ(op->fsm_op.current_action, static_cast<uint32_t>(INSTMGR_ACT_ACTIVATE));
    EXPECT_EQ(op->fsm_input.action_cnt, 1u);
    EXPECT_EQ(op->fsm_input.action[1], static_cast<uint32_t>(INSTMGR_ACT_ACTIVATE));
    ASSERT_EQ(swdtest::sent.queued.size(), 1u);
    EXPECT_EQ(swdtest::sent.queued[0].cb, instmgr_fsm_update_swprofile);
    EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 600u);
    EXPECT_EQ(op->fsm_issu_op.swp_req_type, 1u);
    EXPECT_EQ(op->fsm_issu_op.swp_vm_type, 3u);
    EXPECT_TRUE(swdtest::sent.posted.empty());

    // A resume after the request went out sends nothing.
    next_case();
    op->fsm_issu_op.issu_swp_update_sent = 1;
    instmgr_fsm_swc_issu_v2(nullptr);
    EXPECT_TRUE(swdtest::sent.queued.empty());
    EXPECT_EQ(gl.resume_state, 10u);

    // On a centralised platform the answer for selector 1 leads to the line
    // cards' update, which asks with selector 4 for VM type 4.
    next_case();
    centralized_platform = 1;
    wirec_tolv_sdr_swp_update_reply r{};
    instmgr_fsm_swc_act_swp_update(&r, 1, 0, &op->cxt);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_SWC_ISSU_V2_LCP});

    next_case();
    instmgr_fsm_swc_issu_v2_lcp(nullptr);
    EXPECT_EQ(gl.resume_state, 11u);
    ASSERT_EQ(swdtest::sent.queued.size(), 1u);
    EXPECT_EQ(op->fsm_issu_op.swp_req_type, 4u);
    EXPECT_EQ(op->fsm_issu_op.swp_vm_type, 4u);
}
} // namespace
