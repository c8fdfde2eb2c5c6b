// The prepare clean's requests to a plane the test scripts, over the
// administration plane's real connection: what the requests carry, and what
// the daemon does with the plane's answers.
#include "generic/instmgr_fsm_generic.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"
#include "peers_fixture.hpp"
#include "plane/instmgr_tolv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
struct Seen {
    uint32_t kind;
    uint32_t prepared_op_id;
    uint32_t node_cnt;
};
// The result the plane answers with.
peerstest::PlaneScript<Seen, uint32_t> g_plane;

// Kinds 21 and 22 carry the same record; both are answered alike.
void on_clean(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *req = static_cast<const wirec_tolv_sdr_install_prepare_clean_req *>(request);
    wirec_tolv_sdr_install_prepare_clean_reply rep{};
    rep.result = g_plane.take({info->kind, req->prepared_op_id, req->nodes_cnt});
    WIREC_SET(&rep, 1);
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

class PrepCleanPlane : public peerstest::ScriptedPlaneTest<Seen, uint32_t>
{
  protected:
    PrepCleanPlane() : ScriptedPlaneTest(g_plane, swdtest::door_log | swdtest::door_post) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        g_plane.set(0);
        connect_sdr_plane({{21, on_clean}, {22, on_clean}});
        ASSERT_TRUE(wait_plane_requests(2)); // the profile and version of every connection
    }
    void TearDown() override
    {
        centralized_platform = 0;
        DaemonTest::TearDown();
    }
    // A prepare clean of prepare 12 that asks the plane.
    void clean(uint32_t issu_op)
    {
        instmgr_fsm_operation *op = start_op();
        on_reactor([&] {
            op->fsm_input.action[0] = INSTMGR_ACT_PREP_CLEAN;
            op->fsm_input.action_cnt = 1;
            op->fsm_op.current_action = INSTMGR_ACT_PREP_CLEAN;
            op->prep_op_id = 12;
            gl.issu_op = issu_op;
            ASSERT_EQ(instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                                instmgr_fsm_evt_tolv_instmgr_prep_clean, 600),
                      0);
        });
    }
    std::vector<uint32_t> kinds()
    {
        std::vector<uint32_t> k;
        for (const Seen &s : g_plane.all())
            k.push_back(s.kind);
        return k;
    }
};

// On a centralised platform the clean after an ISSU asks the plane twice, the
// second time for the line-card plane, and goes on after the second reply.
TEST_F(PrepCleanPlane, CentralisedIssuCleanAsksTheLineCardPlaneToo)
{
    centralized_platform = 1;
    clean(1);
    ASSERT_TRUE(wait_posted());
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{21, 22}));
    EXPECT_EQ(g_plane.all()[0].prepared_op_id, 12u);
    on_reactor([] {
        EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
        EXPECT_EQ(gl.abort_rec.func, 3u);
        EXPECT_EQ(gl.fctx->lcp_clean_sent, 0u);
    });
}

// A removal the plane reports as failed aborts the clean and keeps the
// prepare files (no abort handler that deletes them).
TEST_F(PrepCleanPlane, FailedRemovalAbortsAndKeepsThePrepare)
{
    g_plane.change([](uint32_t &result) { result = 5; });
    clean(0);
    ASSERT_TRUE(wait_posted());
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{21}));
    on_reactor([] {
        EXPECT_EQ(swdtest::sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
        EXPECT_EQ(gl.abort_rec.func, 0u);
        EXPECT_STREQ(gl.fctx->error_text, "ERROR!! failed to clean up the prepared software on admin\n");
    });
}
} // namespace
