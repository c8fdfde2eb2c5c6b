// A remove on a simulated router of one RP and two LCs: the simulated
// administration plane and an agent per node run as processes, the daemon's
// library runs in this process with its reactor and service threads. The
// remove's own states are played by the test, which answers each of them
// with success, so the operation takes the generic road from the lock to the
// end.
#include "app/instmgr_register.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"
#include "ops/remove/instmgr_remove.h"
#include "platform.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "tstamp.h"
#include "yoss.h"

#include "control.hpp"
#include "events_test_util.h"
#include "small_router.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace
{
using routertest::k_nodes;
using routertest::SmallRouter;

// The texts appear in the log in the order given.
void expect_in_order(const std::string &log, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const auto &t : texts) {
        size_t found = log.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << t << "\n" << log;
        at = found + t.size();
    }
}

class GenRouterTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { swdtest::make_dirs(root.path("/agents")); }
    std::string rp_path(const std::string &abs) const { return router.node_root(k_nodes[0]) + abs; }
    std::string agent_output(size_t i) const { return root.path("/agents/" + std::to_string(i) + ".err"); }
    void start_agents()
    {
        for (size_t i = 0; i < std::size(k_nodes); ++i) {
            int fd = ::open(agent_output(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            router.spawn(std::string(SWD_BUILD_DIR) + "/bin/swagentd", k_nodes[i], -1, fd);
            close(fd);
        }
    }
    // The daemon's library on this process: the RP's environment, the
    // router's clock scale, and its main on a thread of its own (it never
    // returns; the program ends with _Exit).
    void start_daemon()
    {
        for (const auto &[k, v] : router.env_of(k_nodes[0]))
            env.emplace_back(std::make_unique<swdtest::ScopedEnv>(k.c_str(), v));
        platform_reload();
        tstamp_set_scale(routertest::k_scale);
        std::thread([] { instmgr_main(); }).detach();
    }
    // The daemon's log is named after the program it runs in.
    std::string daemon_log_path() const
    {
        return rp_path(std::string("/var/log/install/") + program_invocation_short_name + ".log");
    }
    std::string daemon_log() const { return swdtest::read_file(daemon_log_path()); }
    bool wait_daemon(const std::string &text, size_t from = 0)
    {
        return SmallRouter::wait_file(daemon_log_path(), text, from);
    }
    std::string agent_control(size_t i, const std::string &line)
    {
        uint32_t ip = router.conf.nodes[i].address_in(router.conf.number);
        std::string path = swd::format("%s/swagent/%u.%u.%u.%u.ctl", root.path("/run").c_str(), ip >> 24,
                                       (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
        std::string why;
        std::optional<std::string> a = simcommon::control_text(path, line, &why);
        return a ? *a : "no answer from " + path + ": " + why;
    }
    static void on_daemon(std::function<void()> fn) { evtest::on_loop(gl.reactor_loop, std::move(fn)); }

    SmallRouter router{root, 16};
    std::vector<std::unique_ptr<swdtest::ScopedEnv>> env;
};

TEST_F(GenRouterTest, RemoveTakesTheGenericRoadFromLockToEnd)
{
    router.start_plane();
    start_agents();
    start_daemon();
    ASSERT_TRUE(wait_daemon("First spawn of swdeployd; Clear checkpoint")) << daemon_log();
    // The series of file lists of going active is over: the end of the
    // operation starts a new one.
    ASSERT_TRUE(wait_daemon("Sent enough MFL for RP sync, shut off")) << daemon_log();
    // Every agent reports each message 28 it receives (the rule drops none),
    // and passes the self test before the remove (this router's nodes run
    // no SDR's software to check against). An agent's control socket is
    // open before the daemon hears of it.
    for (size_t i = 0; i < std::size(k_nodes); ++i) {
        uint32_t ip = router.conf.nodes[i].address_in(router.conf.number);
        ASSERT_TRUE(wait_daemon(
            swd::format("Node IP %u.%u.%u.%u PID ", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff)))
            << k_nodes[i] << daemon_log();
        ASSERT_EQ(agent_control(i, "fault add drop-in msg=28 pct=0"), "ok\n") << k_nodes[i];
        ASSERT_EQ(agent_control(i, "fault add selftest code=0"), "ok\n") << k_nodes[i];
    }

    // The remove's own requests go unanswered: the two states that wait on
    // the plane are scripted here (each request taken back off its event, as
    // its reply would, and the state's success posted); REMOVE_SUCCESS goes
    // on by itself.
    for (uint32_t kind : {TOLV_KIND_sdr_get_inactive, TOLV_KIND_sdr_install_remove}) {
        std::string why;
        auto ok = simcommon::control_call(
            root.path("/run/tolv_instmgr_sim_127.1.255.1.ctl"),
            simcommon::Json(simcommon::Json::Object{{"cmd", "fault"}, {"kind", kind}, {"action", "drop"}}), &why);
        ASSERT_TRUE(ok.has_value() && (*ok)["ok"].as_bool()) << why;
    }

    // The remove, begun as its entry point begins it.
    const size_t mark = daemon_log().size();
    std::vector<std::string> words = {"install", "remove", "inactive", "all"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    wirec_instcmd_install_operation_start req{};
    req.argv = argv.data();
    req.argc = static_cast<uint32_t>(argv.size());
    req.user_name = const_cast<char *>("u");
    WIREC_SET(&req, 1);
    char err[512] = "";
    ASSERT_EQ(instmgr_op_remove(&req, err, sizeof err), 0u) << err;

    for (const char *state : {"REMOVE_PRECHECK", "REMOVE"}) {
        SCOPED_TRACE(state);
        ASSERT_TRUE(wait_daemon(std::string("FSM: entering state ") + state + "\n", mark)) << daemon_log();
        EXPECT_EQ(::access(rp_path("/var/log/install/instdb/operation_checkpoint").c_str(), F_OK), 0)
            << "written at the start";
        on_daemon([state] {
            ASSERT_STREQ(instmgr_fsm_state_name(gl.fsm_state), state);
            instcm_cxt_evt_dequeue(&gl.fctx->cxt);
            ASSERT_GE(INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success), 0);
        });
    }
    ASSERT_TRUE(wait_daemon("FSM_OP.system_reload:0 , sdr_reboot:0, sdr_reload:0, instmgr_restart:0\n", mark))
        << daemon_log().substr(mark);
    // The end runs in one callback of the reactor: after it, the operation
    // is gone.
    on_daemon([] {
        EXPECT_EQ(gl.op_in_progress, 0u);
        EXPECT_EQ(gl.fctx, nullptr);
    });

    std::string log = daemon_log().substr(mark);
    expect_in_order(log, {"Sent request to lock tolvaran state machine", "FSM: entering state DISK_SPACE_PRECHECK",
                          "FSM: entering state START", "Operation checkpointed", "FSM: entering state REMOVE_PRECHECK",
                          "FSM: entering state PRE_OP_CHECK_AGENTS_STATUS", "FSM: entering state REMOVE\n",
                          "FSM: entering state SUCCESS", "FSM: entering state DONE",
                          "Sent request to unlock tolvaran state machine", "........Ending operation 1........"});
    EXPECT_NE(log.find("RP Sync has been restarted for another 5x\n"), std::string::npos) << log;

    // The operation log's last two lines.
    std::string op_log = swdtest::read_file(rp_path("/var/log/install/instdb/log/install_operation_1.log"));
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = op_log.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(op_log.substr(at, nl - at));
    ASSERT_GE(lines.size(), 2u) << op_log;
    auto ends_with = [](const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(ends_with(lines[lines.size() - 2], " Install operation 1 finished successfully")) << op_log;
    EXPECT_TRUE(ends_with(lines.back(), " Ending operation 1")) << op_log;

    EXPECT_NE(swdtest::read_file(rp_path(YOSS_LOG_FILE))
                  .find("OPERATION_SUCCESS : Install operation 1 finished successfully"),
              std::string::npos);
    EXPECT_NE(::access(rp_path("/var/log/install/instdb/operation_checkpoint").c_str(), F_OK), 0);

    // The plane's lock is free again.
    std::string why;
    auto dump = simcommon::control_call(root.path("/run/tolv_instmgr_sim_127.1.255.1.ctl"),
                                        simcommon::Json(simcommon::Json::Object{{"cmd", "dump"}}), &why);
    ASSERT_TRUE(dump.has_value()) << why;
    EXPECT_FALSE((*dump)["state"]["lock"]["held"].as_bool()) << dump->dump();

    // Each agent had the metadata clean-up at the start and at the end.
    for (size_t i = 0; i < std::size(k_nodes); ++i)
        EXPECT_TRUE(SmallRouter::wait_file(agent_output(i), "fault drop-in fires on message 28 of op ", 0, 2))
            << k_nodes[i] << ":\n"
            << swdtest::read_file(agent_output(i));
}
} // namespace

// The daemon's threads never end: the program leaves without running the
// destructors they may still be using.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
