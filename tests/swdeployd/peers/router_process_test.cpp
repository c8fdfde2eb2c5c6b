// A simulated router of one RP and two LCs as processes: the simulated
// administration plane, one agent per node and swdeployd on the RP, on a
// scaled clock. The daemon goes active and a command client connects.
#include "../swdeployd/daemon_proc.h"

#include "instmgr_capi.h"
#include "platform.h"
#include "swd/provision.hpp"
#include "tolv_instmgr.h"

#include "control.hpp"
#include "events_test_util.h"
#include "small_router.hpp"
#include "swd/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace
{
using routertest::k_nodes;

class RouterTest : public swdtest::RootedTest
{
  protected:
    std::string node_root(const std::string &n) const { return router.node_root(n); }
    pid_t spawn(const std::string &prog, const std::string &node) { return router.spawn(prog, node); }
    void start_plane() { router.start_plane(); }
    bool wait_logged(const std::string &text)
    {
        return router.wait_file(node_root(k_nodes[0]) + "/var/log/install/swdeployd.log", text);
    }

    // The daemon's first service tick (5 s of its clock) checks whether it
    // knows all agents; at x100 it comes 50 ms after start-up, before the
    // inventory reaches a loaded host's daemon, which then goes active with
    // none known. At x5 the tick waits 1 s.
    routertest::SmallRouter router{root, 14, 5};
};

TEST_F(RouterTest, DaemonGoesActiveAndAClientConnects)
{
    start_plane();
    for (const char *n : k_nodes)
        spawn(std::string(SWD_BUILD_DIR) + "/bin/swagentd", n);
    pid_t daemon = spawn(SWDEPLOYD_BIN, k_nodes[0]);
    ASSERT_TRUE(wait_logged("First spawn of swdeployd; Clear checkpoint"));
    // Going active waits for the inventory, the role and the agents, not for
    // the plane: its connection may come after.
    ASSERT_TRUE(wait_logged("Connected to tolvaran instmgr"));
    std::string log = swdtest::read_file(node_root(k_nodes[0]) + "/var/log/install/swdeployd.log");
    swdproc::expect_in_order(log, {"Received invmgr_sdr_info, sdr_id=1, sdr_name=default-sdr"});
    for (const char *line : {"ISSU role notification PRIMARY received", "pkgdist_node_cnt=3, gl.node_inv_cnt=3",
                             "Instmgr has contacted all instagts, system stable"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    swdproc::expect_in_order(log, {"Instmgr has contacted all instagts, system stable", "Inst_mgr go active.",
                                   "Instmgr server started", "First spawn of swdeployd; Clear checkpoint"});

    // The plane was asked for the software profile and the version's
    // packages, each with the daemon's SDR header.
    for (const char *kind : {"sdr_get_sw_profile", "sdr_get_ver_pkg_info"}) {
        SCOPED_TRACE(kind);
        uint32_t number = 1;
        for (const char *n;
             number < 1000 && ((n = tolv_instmgr_kind_name(number)) == nullptr || std::strcmp(n, kind) != 0);)
            ++number;
        // The journal's first request of that kind (the simulator runs on
        // the scaled clock: its time limit is a plane's 3000 s).
        simcommon::Json ask(simcommon::Json::Object{
            {"cmd", "wait-request"}, {"kind", number}, {"since", 0}, {"timeout_ms", 3'000'000}});
        std::string err;
        auto answer = simcommon::control_call(root.path("/run/tolv_instmgr_sim_127.1.255.1.ctl"), ask, &err);
        ASSERT_TRUE(answer.has_value()) << err;
        const simcommon::Json *seen = &(*answer)["entry"];
        ASSERT_EQ((*seen)["name"].as_string(), kind) << answer->dump();
        const simcommon::Json &hdr = (*seen)["fields"]["hdr"];
        EXPECT_EQ(std::vector<int64_t>({hdr["rack"].as_int(), hdr["slot"].as_int(), hdr["instance"].as_int(),
                                        hdr["sdr_id"].as_int(), hdr["requester_pid"].as_int()}),
                  std::vector<int64_t>({0, 0, 0, 1, daemon}))
            << seen->dump();
        EXPECT_EQ(hdr["sdr_name"].as_string(), "default-sdr");
        EXPECT_EQ(hdr["requester_name"].as_string(), "swdeployd");
    }

    // A command client on the RP finds "instmgr" and connects.
    swdtest::ScopedEnv run("SWDEPLOY_RUN_DIR", root.path("/run"));
    swdtest::ScopedEnv rconf("SWDEPLOY_ROUTER_CONF", root.path("/router.conf"));
    swdtest::ScopedEnv node("SWDEPLOY_NODE", k_nodes[0]);
    swdtest::ScopedEnv nroot("SWDEPLOY_ROOT", node_root(k_nodes[0]));
    platform_reload();
    static std::mutex mu;
    static std::condition_variable cv;
    static int status;
    status = 1;
    evtest::LoopThread client("client");
    client.start();
    instmgr_handle_t *h = nullptr;
    evtest::on_loop(client.loop(), [&] {
        ASSERT_EQ(instmgr_handle_create(&h, client.loop(), 0), 0);
        instmgr_set_connect_callback(h, [](instmgr_handle_t *, int32_t st, uint64_t) {
            std::lock_guard g(mu);
            status = st;
            cv.notify_all();
        });
        ASSERT_EQ(instmgr_connect(h, 0), 0);
    });
    {
        std::unique_lock lk(mu);
        swd::clock_wait_for(lk, cv, 30'000'000'000ull, [] { return status == 0; });
        EXPECT_EQ(status, 0);
    }
    evtest::on_loop(client.loop(), [&] { instmgr_handle_destroy(h); });
    client.stop();
}
} // namespace
