// The prepare clean's requests to a plane the test scripts, over the
// administration plane's real connection: what the requests carry, and what
// the daemon does with the plane's answers.
#include "instmgr_fsm_gen.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_tolv.h"
#include "peers_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace
{
struct Seen {
    uint32_t kind;
    uint32_t prepared_op_id;
    uint32_t node_cnt;
};
std::mutex g_mu;
std::vector<Seen> g_seen;
uint32_t g_result = 0;

// Kinds 21 and 22 carry the same record; both are answered with `g_result`.
void on_clean(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *req = static_cast<const wirec_tolv_sdr_install_prepare_clean_req *>(request);
    uint32_t result = 0;
    {
        std::lock_guard g(g_mu);
        g_seen.push_back({info->kind, req->prepared_op_id, req->nodes_cnt});
        result = g_result;
    }
    wirec_tolv_sdr_install_prepare_clean_reply rep{};
    rep.result = result;
    WIREC_SET(&rep, 1);
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

class PrepCleanPlane : public peerstest::DaemonTest
{
  protected:
    PrepCleanPlane() : DaemonTest(swdtest::door_log | swdtest::door_post) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        {
            std::lock_guard g(g_mu);
            g_seen.clear();
            g_result = 0;
        }
        gl.sdr_info_received = 1;
        gl.sdr_id = 1;
        gl.sdr_name = strdup("default-sdr");
        start_plane();
        evtest::on_loop(plane_loop.loop(), [this] {
            tolv_instmgr_server_set_handler(plane, 21, on_clean);
            tolv_instmgr_server_set_handler(plane, 22, on_clean);
        });
        on_reactor([] { ASSERT_EQ(instmgr_tolv_instmgr_init(), 0u); });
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
    bool wait_posted()
    {
        for (int i = 0; i < 50000; ++i) {
            bool any = false;
            on_reactor([&] { any = !swdtest::sent.posted.empty(); });
            if (any)
                return true;
        }
        return false;
    }
    std::vector<uint32_t> kinds()
    {
        std::lock_guard g(g_mu);
        std::vector<uint32_t> k;
        for (const Seen &s : g_seen)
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
    EXPECT_EQ(g_seen[0].prepared_op_id, 12u);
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
    {
        std::lock_guard g(g_mu);
        g_result = 5;
    }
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
