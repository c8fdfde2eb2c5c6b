// A system reload asked of the administration plane through the real client:
// the plane records it, and the launcher, which follows that record, reloads
// every node of the router in one go.
#include "e2e_router.hpp"

#include "events_test_util.h"
#include "swd_test_support.h"
#include "tolv_instmgr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

namespace
{

std::atomic<int> g_connected{0};

TEST(SystemReloadE2E, RecordedByThePlaneAndPerformedOnEveryNode)
{
    e2e::Router r(88);
    ASSERT_NO_FATAL_FAILURE(r.up());
    ASSERT_EQ(r.sim().wait("all", "agent-starts>=1", e2e::kWaitNs), "");

    // The client finds the plane the way the daemon does: the router's
    // configuration and run directory.
    swdtest::ScopedEnv conf("SWDEPLOY_ROUTER_CONF", r.conf_path());
    swdtest::ScopedEnv run("SWDEPLOY_RUN_DIR", r.run_dir());
    evtest::LoopThread loop("reload_client");
    tolv_instmgr_handle_t *h = nullptr;
    ASSERT_EQ(tolv_instmgr_handle_create(&h, loop.loop(), 0), 0u);
    loop.start();
    tolv_instmgr_set_connect_callback(h, [](tolv_instmgr_handle_t *, uint32_t status) {
        if (status == 0)
            ++g_connected;
    });
    evtest::on_loop(loop.loop(), [&] { ASSERT_EQ(tolv_instmgr_connect(h, 0), 0u); });
    ASSERT_TRUE(e2e::eventually([] { return g_connected.load() > 0; }));

    wirec_tolv_sdr_install_system_reload_req q{};
    q.hdr.sdr_name = const_cast<char *>("default-sdr");
    q.hdr.sdr_id = 1;
    q.hdr.requester_pid = getpid();
    q.hdr.requester_name = const_cast<char *>("swdeployd");
    for (int k = 1; k <= 7; ++k)
        WIREC_SET(&q.hdr, k);
    q.op_id = 7;
    for (int k = 1; k <= 3; ++k)
        WIREC_SET(&q, k);
    int sent = -1;
    evtest::on_loop(loop.loop(), [&] { sent = int(tolv_instmgr_sdr_install_system_reload(h, &q, nullptr)); });
    ASSERT_EQ(sent, 0);

    std::optional<simcommon::Json> reloads;
    ASSERT_TRUE(e2e::eventually([&] {
        reloads = r.plane({{"cmd", "reloads"}});
        return reloads && (*reloads)["reloads"].as_array().size() == 1;
    })) << (reloads ? reloads->dump() : "no answer");
    EXPECT_EQ((*reloads)["reloads"].as_array()[0]["op_id"].as_int(), 7);
    EXPECT_EQ(r.sim().wait("all", "agent-starts>=2", e2e::kWaitNs), "");
    evtest::on_loop(loop.loop(), [&] { tolv_instmgr_handle_destroy(h); });
}

} // namespace
