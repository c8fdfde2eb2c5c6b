// The end of a software change: FINISHING's V2 partition information,
// SWC_CFG_SAVE's golden-ISO leftovers and configuration save, and
// KNOCK_OR_ADD_SP's request to the plane.
#include "daemon_fixture.hpp"
#include "events_test_util.h"

#include "generic/instmgr_fsm_track.h"
#include "plane/instmgr_tolv.h"
#include "yoss.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
// The tests enter these states directly, with a null argument, instead of driving the machine
// through the steps before them.
void instmgr_fsm_V2_partition(void *);
void instmgr_fsm_swc_cfg_save(void *);
void instmgr_fsm_knock_or_add_sp_to_swp(void *);
void instmgr_fsm_finishing_timeout(void *);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_knock_or_add_sp(instcm_cxt *cxt, instcm_evt *);
}

namespace
{
// What the plane would have been sent. has_kind keeps a request without a kind apart from one
// whose kind is 0, which the kind value alone could not show.
struct SpRequest {
    uint32_t kind;
    bool has_kind;
    uint32_t sp_cnt;
};
std::vector<SpRequest> sp_requests;
} // namespace

extern "C" uint64_t __wrap_tolv_instmgr_sdr_knock_or_add_sp(tolv_instmgr_handle_t *,
                                                            wirec_tolv_sdr_knock_or_add_sp_req *r, void *)
{
    // Field 4 is the presence mark of kind. The answer is always 0, so sending does not fail in
    // these tests.
    sp_requests.push_back({r->kind, WIREC_HAS(r, 4) != 0, r->sp_list.sp_cnt});
    return 0;
}

namespace
{
// The first is this node (gl.my_ip), the second the one that stays silent in the V2 partition
// test.
constexpr uint32_t k_ip1 = 0x0a000005, k_ip2 = 0x0a000007;
const char *const k_instdb = "/var/log/install/instdb/";
const char *const k_alt_cfg = "/misc/config/config/running/alternate_cfg/giso.cfg";

// The events posted, counted for the test thread that waits on them (the
// configuration save posts from the reactor).
std::mutex posts_mu;
std::condition_variable posts_cv;
// The post function found in instmgr_ports at SetUp, to which counted_post forwards.
int32_t (*recorder)(const char *, int, instmgr_fsm_poster_t, uint32_t) = nullptr;

// Wraps the recording post function so that events from the reactor thread can be waited for. The
// lock is held while swdtest::sent changes, and wait_posted reads it under the same lock.
int32_t counted_post(const char *func, int line, instmgr_fsm_poster_t poster, uint32_t event)
{
    std::lock_guard lk(posts_mu);
    int32_t rc = recorder(func, line, poster, event);
    posts_cv.notify_all();
    return rc;
}

// Adds a running reactor thread, a two-node inventory and a control file for simulated results to
// the daemon fixture. The configuration save finishes on the reactor, so its tests wait for an
// event instead of reading it right after the call.
class FinishTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        sp_requests.clear();
        gl.tolv_instmgr_connected = 1;
        gl.node_inv_cnt = 2;
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
        // The order matters: the multicast destinations are compared in it, and node_tbl[0] is
        // expected to be the row of k_ip1.
        gl.node_inv_ip[0] = k_ip1;
        gl.node_inv_ip[1] = k_ip2;
        gl.my_ip = k_ip1;
        op = start_op(21);
        // The old function must be saved before it is replaced, or counted_post would call itself
        // while holding posts_mu. TearDown here does not put it back, so this also relies on the
        // base fixture having its own function in place again by the next SetUp.
        recorder = instmgr_ports.post;
        instmgr_ports.post = counted_post;
        root.write("/sim.ctl", "");
        // Set before the reactor starts and reset after it stops, so the environment does not
        // change while that thread runs.
        control.emplace("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
        saved_loop = gl.reactor_loop;
        gl.reactor_loop = reactor.loop();
        reactor.start();
    }
    void TearDown() override
    {
        // The thread stops first; only then are the loop pointer and the environment put back and
        // the daemon state torn down, so nothing on the reactor can still use them.
        reactor.stop();
        gl.reactor_loop = saved_loop;
        control.reset();
        DaemonFixture::TearDown();
    }
    // Forgets the events and log lines so far within one test. It takes the lock because the
    // reactor may be posting through counted_post.
    void next_case()
    {
        std::lock_guard lk(posts_mu);
        swdtest::clear_sent();
        op->event_sent = 0;
    }
    // Waits until the machine was given an event; the events so far.
    std::vector<uint32_t> wait_posted()
    {
        std::unique_lock lk(posts_mu);
        // The predicate is checked before sleeping, so an event posted before this call is not
        // missed. After 30 seconds the wait gives up and the list comes back empty, so the test
        // fails instead of hanging.
        posts_cv.wait_for(lk, std::chrono::seconds(30), [] { return !swdtest::sent.posted.empty(); });
        return swdtest::sent.posted;
    }
    // Adds a line that makes the simulated backup call on this node answer with the given code.
    // Lines are appended, so those written earlier in the test stay in the file.
    void backup_result(const std::string &code)
    {
        swdtest::append_file(root.path("/sim.ctl"), "fail " + swdtest::own_node_name() +
                                                        " reload_sconbkup_lib_initiate_backup " + code + "\n");
    }
    // Attaches a list with one service pack. Both the count and the present mark are set; the same
    // count is expected back as sp_cnt in the request.
    void with_service_pack()
    {
        op->sp_detail = static_cast<inst_sp_list *>(std::calloc(1, sizeof(inst_sp_list)));
        op->sp_detail->sp_details = static_cast<wirec_sp_detail *>(std::calloc(1, sizeof(wirec_sp_detail)));
        op->sp_detail->sp_details[0].sp_name = strdup("sp1");
        op->sp_detail->sp_cnt = 1;
        op->sp_detail->present = INST_SP_LIST_DETAILS_PRESENT;
    }
    bool exists(const std::string &abs) const
    {
        struct stat st {
        };
        // lstat looks at the link itself, so a link left behind counts as existing whatever its
        // target. The autorun link test depends on this.
        return ::lstat(root.path(abs).c_str(), &st) == 0;
    }

    instmgr_fsm_operation *op = nullptr;
    evtest::LoopThread reactor{"finish"};
    reactor_t *saved_loop = nullptr;
    // Optional so that the variable can be set in SetUp, once the path is known, and dropped in
    // TearDown before the base fixture cleans up.
    std::optional<swdtest::ScopedEnv> control;
};

TEST_F(FinishTest, V2PartitionGoesToEveryNodeAndItsTimeoutStillSaves)
{
    op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
    op->fsm_input.action[1] = INSTMGR_ACT_ACTIVATE;
    op->fsm_input.action_cnt = 2;
    // The index counts from 1: with two actions, index 2 is action[1], the activate, which is what
    // the "Action 2" log line names.
    op->fsm_op.action_index = 2;
    instmgr_fsm_V2_partition(nullptr);
    EXPECT_EQ(gl.resume_state, 19u);
    EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{6000});
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    const wirec_instmsg_mgr_msg &m = swdtest::sent.multicasts[0].msg;
    EXPECT_EQ(m.msg_id, 17u);
    EXPECT_EQ(m.op_id, 21u);
    EXPECT_EQ(m.lead_ip, k_ip1);
    // This node is among the destinations too; it answers like the others.
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{k_ip1, k_ip2}));
    EXPECT_TRUE(op_logged("Action 2: install activate action completed successfully\n"));
    // No event yet: the state stays until the nodes have answered or its timer ends.
    EXPECT_TRUE(swdtest::sent.posted.empty());

    // The second node stays silent: named at the time-out, which the machine
    // follows into the configuration save.
    wirec_instmsg_agt_msg a = swdtest::answer(17, 21);
    uint32_t error = 0, all = 0;
    ASSERT_EQ(instmgr_fsm_track_tbl_update(&a, k_ip1, &error, &all), 0u);
    // One of two nodes has answered, so the table does not report all of them as done.
    EXPECT_EQ(all, 0u);
    instmgr_fsm_finishing_timeout(nullptr);
    bool named = false;
    for (const auto &l : swdtest::sent.op_lines)
        named |= l.text.rfind("node ", 0) == 0 && l.text.find(": timeout \n") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_EQ(op->node_tbl[0].state, INSTMGR_NODE_ANSWERED);

    // Without a table to arm, the configuration is still saved.
    next_case();
    // With no nodes there is no answer to wait for and no time-out to follow, so the state itself
    // must post the event that leads to the save.
    gl.node_inv_cnt = 0;
    instmgr_fsm_V2_partition(nullptr);
    EXPECT_EQ(wait_posted(), std::vector<uint32_t>{EV_INST_CFG_SAVE});
}

TEST_F(FinishTest, ConfigurationSaveTakesTheGoldenIsoLeftovers)
{
    root.write(std::string(k_instdb) + "router.cfg", "hostname r1\n");
    root.write(std::string(k_instdb) + "autorun", "#!/bin/sh\n");
    // Both target folders must exist for the files to be moved; the next test leaves out the one
    // for the configuration to make that move fail.
    ASSERT_EQ(::system(("mkdir -p " + root.path("/misc/config/config/running/alternate_cfg") + " " +
                        root.path("/misc/scratch"))
                           .c_str()),
              0);
    with_service_pack();
    // The save goes on after this code, unlike the one in FailedBackupAbortsWithItsText.
    backup_result("0x4fb7b800");
    instmgr_fsm_swc_cfg_save(nullptr);
    // A service-pack change without system_op goes on to the service packs.
    EXPECT_EQ(wait_posted(), std::vector<uint32_t>{EV_INST_KNOCK_OR_ADD_SP});
    // The configuration arrives under the fixed name giso.cfg, while the script keeps its name.
    EXPECT_EQ(root.read(k_alt_cfg), "hostname r1\n");
    EXPECT_EQ(root.read("/misc/scratch/autorun"), "#!/bin/sh\n");
    EXPECT_TRUE(exists("/misc/config/alternate_cfg.mrk"));
    EXPECT_FALSE(exists(std::string(k_instdb) + "router.cfg"));
    EXPECT_FALSE(exists(std::string(k_instdb) + "autorun"));
    EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{-1});

    // With system_op the service packs are skipped.
    next_case();
    // The service pack is still attached, so the different event comes from system_op alone.
    op->fsm_op.system_op = 1;
    instmgr_fsm_swc_cfg_save(nullptr);
    EXPECT_EQ(wait_posted(), std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
}

TEST_F(FinishTest, LeftoversThatCannotMoveAreRemovedWithoutFollowingLinks)
{
    // No alternate configuration folder: the default configuration cannot
    // go there. The autorun script is a link: it is removed, its target kept.
    root.write(std::string(k_instdb) + "router.cfg", "hostname r1\n");
    root.write("/target", "kept");
    ASSERT_EQ(::symlink(root.path("/target").c_str(), root.path(std::string(k_instdb) + "autorun").c_str()), 0);
    ::mkdir(root.path("/misc").c_str(), 0755);
    ::mkdir(root.path("/misc/scratch").c_str(), 0755);
    instmgr_fsm_swc_cfg_save(nullptr);
    // Leftovers that cannot be moved give warnings, not an abort. No service pack is attached
    // here, so the save ends in success.
    EXPECT_EQ(wait_posted(), std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_FALSE(exists(std::string(k_instdb) + "router.cfg"));
    EXPECT_FALSE(exists(std::string(k_instdb) + "autorun"));
    // The scratch folder exists, so the script is missing there because it is a link, not for want
    // of a place to put it.
    EXPECT_FALSE(exists("/misc/scratch/autorun"));
    // The marker must not appear when no alternate configuration was put in place.
    EXPECT_FALSE(exists("/misc/config/alternate_cfg.mrk"));
    EXPECT_EQ(root.read("/target"), "kept");
    EXPECT_TRUE(op_logged("WARNING: copying default config from golden ISO failed.\ncurrent configs will still be "
                          "persistent\n"));
    EXPECT_TRUE(op_logged("WARNING: Failed to copy giso script from golden ISO\n "));
}

TEST_F(FinishTest, FailedBackupAbortsWithItsText)
{
    backup_result("0x40101278ca100801");
    instmgr_fsm_swc_cfg_save(nullptr);
    EXPECT_EQ(wait_posted(), std::vector<uint32_t>{EV_INST_ABORT});
    bool said = false;
    // The part after "Error(" depends on the code, so only the start and the final newline are
    // checked. back() is reached only after the start has matched, so the text is not empty.
    for (const auto &l : swdtest::sent.op_lines)
        said |= l.text.rfind("Failed to save the configuration: Error(", 0) == 0 && l.text.back() == '\n';
    EXPECT_TRUE(said);
    EXPECT_NE(root.read(YOSS_LOG_FILE).find("3 Failed to save the configuration: Error("), std::string::npos);
}

TEST_F(FinishTest, ServicePackRequestKindAndLimit)
{
    // Without service packs the state moves on at once.
    instmgr_fsm_knock_or_add_sp_to_swp(nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_TRUE(swdtest::sent.queued.empty());

    with_service_pack();
    struct Case {
        uint32_t action;
        bool has_kind;
        uint32_t kind;
    };
    // Activate asks for kind 1 and deactivate for kind 2; for another action, here prepare, the
    // field is left out.
    const Case cases[] = {
        {INSTMGR_ACT_ACTIVATE, true, 1}, {INSTMGR_ACT_DEACTIVATE, true, 2}, {INSTMGR_ACT_PREPARE, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        next_case();
        sp_requests.clear();
        op->fsm_op.current_action = c.action;
        instmgr_fsm_knock_or_add_sp_to_swp(nullptr);
        ASSERT_EQ(swdtest::sent.queued.size(), 1u);
        EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 600u);
        // The queue only records the request, so the test runs the callback itself to see what is
        // sent.
        EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_ol_knock_or_add_sp(&op->cxt, nullptr), 1);
        ASSERT_EQ(sp_requests.size(), 1u);
        EXPECT_EQ(sp_requests[0].has_kind, c.has_kind);
        EXPECT_EQ(sp_requests[0].kind, c.kind);
        EXPECT_EQ(sp_requests[0].sp_cnt, 1u);
    }
}

TEST_F(FinishTest, ServicePackRequestEndsAtItsLimitWhileThePlaneIsAway)
{
    // A service pack is needed here, as without one there would be nothing to wait for and the
    // state would move on at once.
    with_service_pack();
    gl.tolv_instmgr_connected = 0;
    EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_ol_knock_or_add_sp(&op->cxt, nullptr), 1);
    // The limit passed while the plane stays away: the state has no timer of
    // its own, so the request ends the wait.
    op->cxt.expired = 1;
    EXPECT_EQ(instmgr_fsm_evt_tolv_instmgr_ol_knock_or_add_sp(&op->cxt, nullptr), 0);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
    EXPECT_TRUE(sp_requests.empty());
    // Two texts result: the operation keeps this one as its error, while the operation log gets
    // the time-out line.
    EXPECT_STREQ(op->error_text, "ERROR!! failed to send software update information to admin\n");
    EXPECT_TRUE(op_logged("Aborting install operation because of timeout\n"));
}
} // namespace
