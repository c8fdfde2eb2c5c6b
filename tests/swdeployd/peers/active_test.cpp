// The process and inventory managers' callbacks and going active: which role
// notifications count, the node inventory, the SDR information's retry, the
// gate in every order, the agent wait, and what going active does with the
// files an earlier instance left.
#include "peers_fixture.hpp"

#include "generic/instmgr_fsm_generic.h"
#include "instmsg_wire.h"
#include "noderoot.h"
#include "peers/instmgr_issu.h"
#include "peers/instmgr_peers.h"
#include "pkgdist_data_send.h"
#include "platform.h"
#include "swd/clock.hpp"
#include "tstamp.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using peerstest::DaemonTest;

namespace
{
// The exits the daemon asked for (its exit door is taken).
std::vector<int> &exits = swdtest::sent.exits;
// Which of the two checkpoint handlers going active ran.
std::vector<std::string> chkpt_handlers;
// Node ids from here on are made-up nodes whose address is their id.
constexpr uint32_t k_fake_node = 0x40000000;
// The files package distribution was asked to delete everywhere; it is not
// running in the test process, so every request counts as sent.
std::vector<std::string> deleted_everywhere;
} // namespace

extern "C" uint64_t __wrap_instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t, uint32_t,
                                                                  uint32_t, uint32_t *, uint32_t, reactor *,
                                                                  pkgdist_data_status_cb_t, void *)
{
    deleted_everywhere.insert(deleted_everywhere.end(), names, names + count);
    return 0;
}

// Whether the resume the handler stands for takes the operation up.
bool g_resume_takes_it = false;

extern "C" void __wrap_instmgr_fsm_chkpt_handler(void)
{
    chkpt_handlers.push_back("respawn");
    // A respawn's handler takes up the checkpoint it finds (one that
    // decodes: going active takes a damaged one away first).
    if (g_resume_takes_it ||
        ::access(swd::root_path("/var/log/install/instdb/operation_checkpoint").c_str(), F_OK) == 0)
        gl.op_in_progress = 1;
}
extern "C" void __wrap_instmgr_fsm_first_spawn_chkpt_handler(void)
{
    chkpt_handlers.push_back("first spawn");
}
extern "C" uint64_t __real_nodeid_to_InternalEtherIPAddr(uint32_t nodeid, uint32_t *ip);
extern "C" uint64_t __wrap_nodeid_to_InternalEtherIPAddr(uint32_t nodeid, uint32_t *ip)
{
    if (nodeid >= k_fake_node) {
        *ip = nodeid;
        return 0;
    }
    return __real_nodeid_to_InternalEtherIPAddr(nodeid, ip);
}

namespace
{
constexpr const char *k_chkpt = "/var/log/install/instdb/operation_checkpoint";

// An operation checkpoint of operation `op` at resume point `point`, encoded.
// A checkpoint as the daemon writes it: its flags (fields 13 and 15) come
// last; `whole` false leaves them out, as a power loss that cut the file
// between two fields does.
std::string chkpt_of(uint32_t op, uint32_t point, bool whole = true)
{
    wirec_instmgr_chkpt k{};
    k.operation_id = op;
    k.resume_state = point;
    for (uint32_t field : {1u, 2u, 3u})
        WIREC_SET(&k, field);
    if (whole) {
        WIREC_SET(&k, 13);
        WIREC_SET(&k, 15);
    }
    std::string bytes(wirec_instmgr_chkpt_encode_ext(&k, nullptr, 0, nullptr, nullptr, 0), '\0');
    wirec_instmgr_chkpt_encode_ext(&k, bytes.data(), bytes.size(), nullptr, nullptr, 0);
    return bytes;
}
constexpr const char *k_prep_chkpt = "/var/log/install/instdb/prepare_chkpt";
constexpr const char *k_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";

processmgr_notification_t role(uint32_t r, uint32_t flags = 0x42, uint32_t kind = 7,
                               uint64_t value = PROCESSMGR_CONNECT_VALUE)
{
    return {value, flags, kind, r};
}

class ActiveTest : public DaemonTest
{
  protected:
    explicit ActiveTest(uint32_t doors = swdtest::door_log | swdtest::door_exit) : DaemonTest(doors) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        instmgr_active_reset();
        exits.clear();
        chkpt_handlers.clear();
        gl.invmgr_connected = 1; // the service timer does not reconnect
        gl.my_ip = 0x7f01ff02;
        service_leaf = nullptr;
        on_reactor([this] {
            service_leaf = treetimer_leaf_new(gl.timer_tree, treetimer_tree_get_root(gl.timer_tree),
                                              INSTMGR_TIMER_SERVICE, nullptr);
        });
    }
    void TearDown() override
    {
        ctl.reset();
        if (gl.server_hdl != nullptr)
            evtest::on_loop(plane_loop.loop(), [] { instmgr_server_handle_destroy(gl.server_hdl); });
        gl.server_hdl = nullptr;
        on_reactor([this] { treetimer_leaf_free(service_leaf); });
        DaemonTest::TearDown();
    }
    // One case of a table on a daemon started anew: a fresh node root, a
    // command-client server and the spawn count the process manager tells.
    void fresh_case(const std::string &spawn)
    {
        TearDown();
        SetUp();
        make_server();
        control({"respawn " + spawn});
    }
    // A command-client server that going active can bind.
    void make_server()
    {
        evtest::on_loop(plane_loop.loop(), [this] {
            instmgr_server_handle_t *s = nullptr;
            ASSERT_EQ(instmgr_server_handle_create(&s, plane_loop.loop()), 0);
            gl.server_hdl = s;
        });
    }
    void notify_role(processmgr_notification_t n)
    {
        on_reactor([&] { instmgr_pm_notify_register_cb(nullptr, &n); });
    }
    void give_sdr_info()
    {
        on_reactor([] {
            char name[] = "default-sdr";
            invmgr_sdr_info_t r{INVMGR_SDR_NAME_PRESENT, 1, name};
            instmgr_invmgr_sdr_info_cb(reinterpret_cast<invmgr_handle_t>(1), &r, INVMGR_REPLY_FLAG_VALID, 0);
        });
    }
    void tick()
    {
        on_reactor([this] { instmgr_service_timer_cb(service_leaf, nullptr); });
    }
    void nodes(std::vector<invmgr_node_rec_t> recs)
    {
        on_reactor([&] {
            invmgr_node_inv_t d{0, recs.data(), static_cast<uint32_t>(recs.size())};
            instmgr_invmgr_node_inv_data_cb(reinterpret_cast<invmgr_handle_t>(1), &d, 0, 0);
        });
    }
    std::vector<uint32_t> inventory() const
    {
        return std::vector<uint32_t>(gl.node_inv_id, gl.node_inv_id + gl.node_inv_cnt);
    }
    static int count(const std::string &hay, const std::string &needle)
    {
        int n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            ++n;
        return n;
    }
    // The simulation control file with `lines`, each "<verb> <own node> ...".
    void control(std::initializer_list<std::string> lines)
    {
        const std::string name = swdtest::own_node_name();
        std::string text;
        for (const std::string &l : lines) {
            size_t sp = l.find(' ');
            text += l.substr(0, sp) + " " + name + (sp == std::string::npos ? "" : l.substr(sp)) + "\n";
        }
        // Appended: the stand-ins read the file on from where they left it,
        // and the latest line of a kind counts.
        std::ofstream(root.path("/sim.ctl"), std::ios::app) << text;
        ctl.emplace("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
    }
    std::optional<swdtest::ScopedEnv> ctl;
    bool exists(const char *abs) const { return ::access(root.path(abs).c_str(), F_OK) == 0; }

    treetimer_leaf_t *service_leaf = nullptr;
};

TEST_F(ActiveTest, RoleNotifications)
{
    struct Case {
        const char *what;
        processmgr_notification_t n;
        uint32_t known, role;
        const char *line; // nullptr: the notification leaves no line at all
    };
    const Case cases[] = {
        {"primary", role(1), 1, 1, "ISSU role notification PRIMARY received"},
        {"secondary", role(2), 1, 2, "ISSU role notification SECONDARY received"},
        {"tertiary", role(3), 1, 3, "ISSU role notification TERTIARY received"},
        {"another registration", role(1, 0x42, 7, 0x1234), 0, 0, nullptr},
        {"not a notification", role(1, 0x02), 0, 0, nullptr},
        {"another kind", role(1, 0x42, 6), 0, 0, nullptr},
        {"no role", role(1, 0x40), 0, 0, "ERROR: Role change notification does not have role information"},
        {"bad role", role(9), 0, 0, "incorrect ISSU role notification 9 received"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gl.issu_role = 0;
        gl.issu_role_known = 0;
        std::string before = log();
        notify_role(c.n);
        std::string added = log().substr(before.size());
        EXPECT_EQ(gl.issu_role_known, c.known);
        EXPECT_EQ(gl.issu_role, c.role);
        if (c.line == nullptr)
            EXPECT_EQ(added, "");
        else
            EXPECT_NE(added.find(c.line), std::string::npos) << added;
    }
}

TEST_F(ActiveTest, NodeInventoryFollowsUpsAndDowns)
{
    // 289 nodes up: both arrays grow once, to 576, and keep the order.
    std::vector<invmgr_node_rec_t> up;
    for (uint32_t i = 0; i < 289; ++i)
        up.push_back({k_fake_node + i, 0, 0, 0, INVMGR_NODE_UP});
    nodes(up);
    ASSERT_EQ(gl.node_inv_cnt, 289u);
    EXPECT_EQ(instmgr_node_inv_capacity(), 576u);
    for (uint32_t i = 0; i < 289; ++i) {
        ASSERT_EQ(gl.node_inv_id[i], k_fake_node + i);
        ASSERT_EQ(gl.node_inv_ip[i], k_fake_node + i);
    }
    // A node up twice is stored once.
    nodes({{k_fake_node + 5, 0, 0, 0, INVMGR_NODE_UP}});
    EXPECT_EQ(gl.node_inv_cnt, 289u);
    EXPECT_TRUE(logged(std::to_string(k_fake_node + 5) + " already in the gl.node_inv_id, Ignoring update"));
    // A down moves the last entry into the gap; an unknown node changes nothing.
    nodes({{k_fake_node + 1, 0, 0, 0, INVMGR_NODE_DOWN}, {k_fake_node + 999, 0, 0, 0, INVMGR_NODE_DOWN}});
    ASSERT_EQ(gl.node_inv_cnt, 288u);
    EXPECT_EQ(gl.node_inv_id[1], k_fake_node + 288);
    EXPECT_EQ(gl.node_inv_ip[1], k_fake_node + 288);
    EXPECT_EQ(gl.node_inv_id[2], k_fake_node + 2);
    // A node whose address is unknown stops the notification there.
    nodes({{k_fake_node + 300, 0, 0, 0, INVMGR_NODE_UP},
           {0x7777, 0, 0, 0, INVMGR_NODE_UP},
           {k_fake_node + 301, 0, 0, 0, INVMGR_NODE_UP}});
    EXPECT_EQ(gl.node_inv_cnt, 289u);
    EXPECT_EQ(gl.node_inv_id[288], k_fake_node + 300);
    EXPECT_TRUE(logged("ERROR! nodeid_to_InternalEtherIPAddr failed for node id 30583"));
}

// The first notice after a failover may name the old primary, down, before
// any node is up: it is noted down all the same (the next operation names
// it), and its return takes it off that note.
TEST_F(ActiveTest, DownBeforeAnyNodeIsUpIsNoted)
{
    nodes({{k_fake_node, 0, 0, 0, INVMGR_NODE_DOWN}, {k_fake_node + 1, 0, 0, 0, INVMGR_NODE_UP}});
    EXPECT_EQ(gl.node_inv_cnt, 1u);
    ASSERT_EQ(gl.node_down_cnt, 1u);
    EXPECT_EQ(gl.node_down_id[0], k_fake_node);
    nodes({{k_fake_node, 0, 0, 0, INVMGR_NODE_UP}});
    EXPECT_EQ(gl.node_inv_cnt, 2u);
    EXPECT_EQ(gl.node_down_cnt, 0u);
}

TEST_F(ActiveTest, RefusedSdrInformationIsAskedAgainOneSecondLater)
{
    // The inventory manager of the stand-in answers every ask with the
    // configured name; the first answer is refused.
    control({});
    on_reactor([] {
        ASSERT_EQ(invmgr_handle_create(&gl.invmgr_hdl, gl.reactor_loop, 0), 0u);
        invmgr_set_sdr_info_callback(gl.invmgr_hdl, instmgr_invmgr_sdr_info_cb);
        invmgr_set_connect_callback(gl.invmgr_hdl, [](invmgr_handle_t, int32_t) {});
        ASSERT_EQ(invmgr_connect(gl.invmgr_hdl, 0), 0u);
        char name[] = "default-sdr";
        invmgr_sdr_info_t r{INVMGR_SDR_NAME_PRESENT, 1, name};
        instmgr_invmgr_sdr_info_cb(gl.invmgr_hdl, &r, 0, 0);
    });
    EXPECT_TRUE(logged("instmgr_invmgr_sdr_info_cb received unexpected CAPI flags:0"));
    EXPECT_TRUE(logged("Failed to get sdr name from invmgr. Retrying 1 sec later"));
    EXPECT_EQ(gl.sdr_info_received, 0u);
    // Not before the second.
    tstamp_advance_ns(999'000'000);
    on_reactor([] { treetimer_tree_recheck(instmgr_sdr_retry_tree()); });
    on_reactor([] {});
    EXPECT_EQ(gl.sdr_info_received, 0u);
    tstamp_advance_ns(1'000'000);
    on_reactor([] { treetimer_tree_recheck(instmgr_sdr_retry_tree()); });
    ASSERT_TRUE(wait_logged("Received invmgr_sdr_info, sdr_id=1, sdr_name=default-sdr"));
    EXPECT_EQ(gl.sdr_info_received, 1u);
    EXPECT_TRUE(wait_logged("Connection to tolv_instmgr initialized"));
    on_reactor([] {
        invmgr_handle_destroy(gl.invmgr_hdl);
        gl.invmgr_hdl = nullptr;
    });
}

// Whichever of the SDR information, the role and the agents comes last runs
// going active, once.
TEST_F(ActiveTest, GateRunsOnceInAnyOrder)
{
    std::array<int, 3> order{0, 1, 2};
    do {
        SCOPED_TRACE(::testing::PrintToString(order));
        TearDown();
        SetUp();
        make_server();
        size_t base = log().size(); // the node root is the test's: earlier rounds' lines stay
        auto fresh = [&] { return log().substr(base); };
        for (int step : order) {
            EXPECT_EQ(count(fresh(), "Inst_mgr go active."), 0);
            if (step == 0)
                give_sdr_info();
            else if (step == 1)
                notify_role(role(1));
            else {
                nodes({});
                tick(); // an inventory of no nodes, no receivers: every agent is known
            }
        }
        EXPECT_EQ(count(fresh(), "Instmgr has contacted all instagts, system stable"), 1);
        tick();
        give_sdr_info();
        notify_role(role(1));
        EXPECT_EQ(count(fresh(), "Inst_mgr go active."), 1);
        EXPECT_EQ(count(fresh(), "Instmgr server started"), 1);
        EXPECT_EQ(gl.went_active, 1u);
        EXPECT_TRUE(exits.empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

// A tick before the inventory manager's node list has come knows no agent,
// even with none heard: the list may hold nodes whose agents are not up yet.
TEST_F(ActiveTest, NoAgentIsKnownBeforeTheInventoryComes)
{
    gl.sdr_info_received = 1;
    gl.issu_role_known = 1;
    gl.issu_role = 3; // going active then only logs
    tick();
    EXPECT_EQ(gl.all_agents_known, 0u);
    EXPECT_FALSE(logged("Inst_mgr go active."));
    nodes({});
    tick();
    EXPECT_EQ(gl.all_agents_known, 1u);
    EXPECT_TRUE(logged("Instmgr has contacted all instagts, system stable"));
    EXPECT_TRUE(logged("Inst_mgr go active."));
}

TEST_F(ActiveTest, AgentWait)
{
    gl.sdr_info_received = 1;
    gl.issu_role_known = 1;
    gl.issu_role = 3; // going active then only logs
    nodes({{k_fake_node, 0, 0, 0, INVMGR_NODE_UP}});
    // An agent that never answers: the 60th tick ends the wait.
    for (int i = 0; i < 59; ++i)
        tick();
    EXPECT_EQ(gl.all_agents_known, 0u);
    EXPECT_FALSE(logged("Inst_mgr go active."));
    tick();
    EXPECT_EQ(gl.all_agents_known, 1u);
    EXPECT_TRUE(logged("Wait period of 300 sec reached and we still havn't heard back from all instagts"));
    EXPECT_TRUE(logged("Inst_mgr go active."));
    EXPECT_EQ(count(log(), "pkgdist_node_cnt=0, gl.node_inv_cnt=1"), 60);
}

TEST_F(ActiveTest, IssuFileEndsTheAgentWaitAtTheFirstTick)
{
    root.write("/var/log/install/instdb/issu_in_progress.txt", "");
    nodes({{k_fake_node, 0, 0, 0, INVMGR_NODE_UP}});
    tick();
    EXPECT_EQ(gl.all_agents_known, 1u);
    EXPECT_FALSE(logged("pkgdist_node_cnt="));
}

TEST_F(ActiveTest, InventoryManagerReconnectionLogsEveryTwentiethAttempt)
{
    gl.invmgr_connected = 0;
    // "invmgr down" names no node.
    swdtest::write_file(root.path("/sim.ctl"), "invmgr down\n");
    ctl.emplace("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
    on_reactor([] { ASSERT_EQ(invmgr_handle_create(&gl.invmgr_hdl, gl.reactor_loop, 0), 0u); });
    for (int i = 0; i < 45; ++i)
        tick();
    std::string l = log();
    for (int n : {1, 21, 41})
        EXPECT_EQ(count(l, "Trying to connect to invmgr, retry_count=" + std::to_string(n) + "\n"), 1) << n;
    EXPECT_EQ(count(l, "Trying to connect to invmgr"), 3);
    on_reactor([] {
        invmgr_handle_destroy(gl.invmgr_hdl);
        gl.invmgr_hdl = nullptr;
    });
}

TEST_F(ActiveTest, TertiaryServesNothingAndTouchesNoFile)
{
    root.write(k_chkpt, "x");
    root.write(k_marker, "x");
    gl.sdr_info_received = 1;
    gl.all_agents_known = 1;
    make_server();
    notify_role(role(3)); // the role alone does not run the gate
    EXPECT_FALSE(logged("Inst_mgr go active."));
    on_reactor([] { instmgr_check_go_active(); });
    EXPECT_TRUE(logged("In instmgr_go_active: Role is Tertiary, skip starting instmgr service"));
    EXPECT_EQ(gl.server_started, 0u);
    EXPECT_TRUE(exists(k_chkpt));
    EXPECT_TRUE(exists(k_marker));
    EXPECT_TRUE(exits.empty());
}

// A first spawn without an operation: the checkpoint goes, and a prepared
// ISSU's checkpoint gets "abort 1".
TEST_F(ActiveTest, FirstSpawnClearsWhatTheEarlierInstanceLeft)
{
    struct Case {
        const char *prep;
        const char *after;
    };
    const Case cases[] = {
        {"op 2\nrestart_type 5\n", "op 2\nrestart_type 5\nabort 1\n"},
        {"op 2\nrestart_type 3\n", "op 2\nrestart_type 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prep);
        fresh_case("1");
        root.write(k_chkpt, "x");
        root.write(k_prep_chkpt, c.prep);
        gl.issu_role = 1;
        gl.issu_role_known = 1;
        on_reactor([] { EXPECT_EQ(instmgr_go_active(), 0u); });
        std::string l = log();
        EXPECT_NE(l.find("Instmgr server started"), std::string::npos);
        EXPECT_NE(l.find("First spawn of swdeployd; Clear checkpoint"), std::string::npos);
        EXPECT_NE(l.find("Checkpoint file found, trying to cleanup"), std::string::npos);
        EXPECT_FALSE(exists(k_chkpt));
        EXPECT_EQ(swdtest::read_file(root.path(k_prep_chkpt)), c.after);
    }
}

TEST_F(ActiveTest, FailedBindEndsTheProcessAfterTheMarkerIsHandled)
{
    // No server handle: the bind fails.
    root.write(k_marker, "x");
    root.write("/etc/label-suppress.txt", "");
    gl.issu_role = 1;
    gl.issu_role_known = 1;
    deleted_everywhere.clear();
    on_reactor([] { instmgr_go_active(); });
    EXPECT_TRUE(logged("DEBUG: commit marker file deleted on commit not being triggered"));
    EXPECT_EQ(deleted_everywhere, std::vector<std::string>{"replace_commit_marker_file.txt"});
    EXPECT_TRUE(logged("Instmgr failed to go active, process exits for another try or switchover"));
    EXPECT_EQ(exits, std::vector<int>{1});
}

// A respawned instance resumes from the checkpoint; a first spawn clears it
// (its own handler only when no prepare checkpoint is kept). The log of an
// operation cut off before its first checkpoint is closed by the respawned
// instance, and only then (written whole when it never came here), and the
// plane's lock it took is released. An operation killed in its end after
// its final line (written before its checkpoint goes, the lock's release
// may be out): its log is ended, not closed as cut off, the lock is released
// again, and a checkpoint left beside that log is dropped, not resumed. The
// manual-reload marker outlives a respawn and goes with the node's boot, the
// reload it asked for. A first spawn resumes, as a respawn does, an
// operation whose checkpoint stands at a point that only asks the plane
// again (a remove's, a commit's: the system reload did not undo what the
// plane did), a prepare checkpoint kept or not, and leaves its log open;
// not one whose log holds its end already (cut off in its end).
TEST_F(ActiveTest, RespawnRunsTheCheckpointHandler)
{
    struct Case {
        const char *spawn;
        bool chkpt, prep_chkpt;
        std::vector<std::string> handlers;
        bool chkpt_kept, log_closed;
        bool log_here = true;
        const char *final_line = "";
        uint32_t point = 0; // a checkpoint of operation 3 at this resume point
        // The checkpoint is damaged: 1, it does not decode; 2, it was cut
        // between two fields and decodes without the last ones.
        int damaged = 0;
    };
    const Case cases[] = {
        // First: the install log read below is the one of every case so far.
        {"2",
         false,
         false,
         {"respawn"},
         false,
         false,
         true,
         "IDec 15 05:00:09 Install operation 3 finished successfully\n"},
        {"2", true, false, {"respawn"}, true, false},
        {"2", true, false, {"respawn"}, false, false, true, "IDec 15 05:00:09 Install operation 3 aborted\n"},
        {"2", false, false, {"respawn"}, false, true},
        {"2", false, false, {"respawn"}, false, true, false},
        // A damaged checkpoint is taken away: its operation is closed.
        {"2", true, false, {"respawn"}, false, true, true, "", 0, 1},
        {"2", true, false, {"respawn"}, false, true, true, "", 0, 2},
        {"1", true, false, {"first spawn"}, false, true},
        {"1", true, true, {}, false, true},
        {"1", true, false, {"first spawn"}, false, true, true, "", 4},
        {"1", true, false, {"respawn"}, true, false, true, "", 20},
        {"1", true, true, {"respawn"}, true, false, true, "", 21},
        {"1",
         true,
         false,
         {"first spawn"},
         false,
         false,
         true,
         "IDec 15 05:00:09 Install operation 3 finished successfully\n",
         20},
    };
    const std::string op_log = "/var/log/install/instdb/log/install_operation_3.log";
    const std::string started = "IDec 15 05:00:00 Install operation 3 started by operator:\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.spawn) +
                     (c.chkpt ? c.damaged != 0 ? " with damaged checkpoint" : " with checkpoint" : "") +
                     (c.prep_chkpt ? " with prepare checkpoint" : "") + " at point " + std::to_string(c.point));
        fresh_case(c.spawn);
        ::unlink(root.path(k_chkpt).c_str());
        ::unlink(root.path(k_prep_chkpt).c_str());
        g_resume_takes_it = c.point != 0 && *c.spawn == '1';
        if (c.chkpt && c.damaged == 1)
            root.write(k_chkpt, "x");
        if (c.chkpt && c.damaged != 1)
            root.write(k_chkpt, chkpt_of(3, c.point, c.damaged == 0));
        if (c.prep_chkpt)
            root.write(k_prep_chkpt, "op 2\n");
        root.write("/var/log/install/instdb/operation_id.txt", "3");
        ::unlink(root.path(op_log).c_str());
        if (c.log_here)
            root.write(op_log, started + c.final_line);
        root.write(INSTMGR_MANUAL_RELOAD, "Op_id 2");
        gl.issu_role = 1;
        gl.issu_role_known = 1;
        // The install log is kept from case to case: the release counts anew.
        const auto releases = [this] {
            const std::string text = log(), line = "Releasing the plane's lock of the cut-off operation";
            size_t n = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                ++n;
            return n;
        };
        const size_t released_before = releases();
        on_reactor([] { EXPECT_EQ(instmgr_go_active(), 0u); });
        EXPECT_EQ(instmgr_manual_reload_pending(nullptr), *c.spawn == '1' ? 0 : 1);
        EXPECT_EQ(chkpt_handlers, c.handlers);
        EXPECT_EQ(exists(k_chkpt), c.chkpt_kept);
        EXPECT_EQ(logged("First spawn of swdeployd; Clear checkpoint"), *c.spawn == '1');
        std::string text = swdtest::read_file(root.path(op_log));
        EXPECT_EQ(text.find("Install operation 3 aborted due to node reload/failover\n") != std::string::npos,
                  c.log_closed)
            << text;
        EXPECT_EQ(text.find("Ending operation 3\n") != std::string::npos, c.log_closed || *c.final_line != '\0')
            << text;
        EXPECT_EQ(releases() - released_before, c.log_closed || *c.final_line != '\0' ? 1u : 0u);
        EXPECT_EQ(gl.leftovers_done, 1u);
    }
}

// A respawn or failover does not resume a checkpoint that this route
// processor kept from before its node's boot (while it was down the other
// route processor may have ended that operation), unless its point only asks
// the plane again, nor one behind the log of a later operation: it goes before the handler reads it. Its operation is
// closed as cut off when nothing names a later one; when a later operation's
// log is here, that one is the operation cut off (the checkpoint's ended on
// the other route processor, whose log comes with the catch-up). One written
// or received since the boot is resumed, judged by its own operation: an id
// file behind it (not caught up with the primary's pushes) does not stop it.
TEST_F(ActiveTest, CheckpointOfAnEarlierLifeIsNotResumed)
{
    struct Case {
        const char *name;
        const char *boot; // the node's boot time, nullptr: none recorded
        bool later_log;   // the log of operation 4 is here, the id file says 3
        bool resumed;
        bool sender_time = false; // pushed after the boot, with the sender's earlier time
        const char *id_file = "3";
        uint32_t point = 4; // the checkpoint's resume point (20: a commit's, which asks the plane again)
    };
    const Case cases[] = {
        {"booted after the checkpoint", "4000000000\n", false, false},
        // A point that only asks the plane again is resumed: the plane
        // answers a request it carried out as it did; closed, the change it
        // may have made would go unsaid. Not past a later operation's log.
        {"booted after a commit's checkpoint", "4000000000\n", false, true, false, "3", 20},
        {"a later operation's log after a commit's checkpoint", "4000000000\n", true, false, false, "3", 20},
        {"booted before the checkpoint", "1000000000\n", false, true},
        {"no boot recorded", nullptr, false, true},
        {"a later operation's log", "1000000000\n", true, false},
        {"pushed after the boot, written before it", "1500000000\n", false, true, true},
        {"the id file behind the checkpoint", "1000000000\n", false, true, false, "2"},
    };
    const std::string log3 = "/var/log/install/instdb/log/install_operation_3.log";
    const std::string log4 = "/var/log/install/instdb/log/install_operation_4.log";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case("2");
        g_resume_takes_it = false;
        root.write(k_chkpt, chkpt_of(3, c.point));
        if (c.sender_time) {
            const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, root.path(k_chkpt).c_str(), times, 0), 0);
        }
        root.write("/var/log/install/instdb/operation_id.txt", c.id_file);
        root.write(log3, "IDec 15 05:00:00 Install operation 3 started by operator:\n");
        ::unlink(root.path(log4).c_str());
        if (c.later_log)
            root.write(log4, "IDec 15 05:10:00 Install operation 4 started by operator:\n");
        ::unlink(root.path("/var/run/node_boot_time").c_str());
        if (c.boot != nullptr)
            root.write("/var/run/node_boot_time", c.boot);
        gl.issu_role = 1;
        gl.issu_role_known = 1;
        const size_t mark = log().size();
        on_reactor([] { EXPECT_EQ(instmgr_go_active(), 0u); });
        EXPECT_EQ(chkpt_handlers, std::vector<std::string>{"respawn"});
        EXPECT_EQ(exists(k_chkpt), c.resumed);
        EXPECT_EQ(log().find("Checkpoint not resumed", mark) != std::string::npos, !c.resumed);
        const std::string text = swdtest::read_file(root.path(log3));
        EXPECT_EQ(text.find("Install operation 3 aborted due to node reload/failover\n") != std::string::npos,
                  !c.resumed && !c.later_log)
            << text;
        if (c.later_log) {
            const std::string later = swdtest::read_file(root.path(log4));
            EXPECT_NE(later.find("Install operation 4 aborted due to node reload/failover\n"), std::string::npos)
                << later;
        }
        // The id file is never left behind what the checkpoint and the logs
        // name.
        EXPECT_EQ(swdtest::read_file(root.path("/var/log/install/instdb/operation_id.txt")), c.later_log ? "4" : "3");
    }
}

// The agents' messages are recorded.
class AnnouncedReloadTest : public ActiveTest
{
  protected:
    AnnouncedReloadTest() : ActiveTest(swdtest::door_log | swdtest::door_exit | swdtest::door_agents) {}
};

// An operation whose final lines announced a reboot or reload of the nodes,
// cut off before its end sent it (also after its "Ending operation" line),
// has it sent by the daemon that goes active next, respawned or taking over
// on a first spawn, while this node has not booted since the success line's
// stamp. Not when the node booted since with the reload (the record of the
// reload sent names the operation), in that second too, whatever the file's
// own time (the sync sets it to the time it confirms the file), when no boot
// time is known, nor when the log announced none or the operation aborted.
// A node that booted since before the reload went out (a failover, its
// loss) sends it to every other node, itself left out, and so does one that
// goes active soon after the boot the reload made. The send is
// recorded; sent to every node, it holds off new operations until it comes.
TEST_F(AnnouncedReloadTest, ReloadTheEndAnnouncedIsSentByTheNextActiveDaemon)
{
    enum class Sent { none, all, others };
    struct Case {
        const char *name;
        const char *spawn;
        long boot_after; // the node's boot, seconds after the success line
        bool boot_known;
        std::string end;    // the log's lines after the start
        const char *record; // the record of the reload sent last, nullptr: none
        Sent sent;
    };
    // The success line two hours ago, stamped as the log stamps it.
    timespec now{};
    ASSERT_TRUE(swd::wall_now(now));
    const time_t done_at = now.tv_sec - 7200;
    tm local{};
    char stamp[32];
    ASSERT_NE(localtime_r(&done_at, &local), nullptr);
    ASSERT_NE(std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &local), 0u);
    const std::string at = std::string("I") + stamp + " ";
    const std::string success = at + "Install operation 3 finished successfully\n";
    const std::string reboot = at + "The system will be rebooted to complete install operation 3\n" + success;
    const std::string reload = at + "The system will be reloaded to complete install operation 3\n" + success;
    const std::string ending = at + "Ending operation 3\n";
    const Case cases[] = {
        {"respawn before the Ending line", "2", -100, true, reboot, nullptr, Sent::all},
        {"respawn after the Ending line", "2", -100, true, reboot + ending, "3\n", Sent::all},
        {"first spawn after a failover, reload", "1", -100, true, reload + ending, nullptr, Sent::all},
        {"first spawn after the reload, Ending line added now", "1", 3, true, reboot, "3\n", Sent::none},
        {"booted since with the reload", "2", 100, true, reboot + ending, "3\n", Sent::none},
        // Going active soon after the boot the reload made: sent again to
        // the other nodes (an agent that died as it took it in never
        // reloaded; the others do not reload twice).
        {"first spawn a minute after the boot the reload made", "1", 7140, true, reboot + ending, "3\n", Sent::others},
        {"booted in the second of the success line", "2", 0, true, reboot + ending, "3\n", Sent::none},
        {"first spawn after a failover before the send", "1", 3, true, reboot + ending, nullptr, Sent::others},
        {"booted since, the reload of an earlier operation recorded", "2", 0, true, reboot, "2\n", Sent::others},
        {"no boot recorded", "2", 0, false, reboot, nullptr, Sent::none},
        {"no reload announced", "2", -100, true, success, nullptr, Sent::none},
        {"aborted", "2", -100, true, at + "Install operation 3 aborted\n", nullptr, Sent::none},
    };
    const std::string record = "/var/log/install/instdb/reload_sent";
    // The nodes the agents run on, this one (0x7f01ff02) among them.
    const std::vector<uint32_t> nodes = {0x7f01ff01, 0x7f01ff02, 0x7f01ff03};
    const std::string op_log = "/var/log/install/instdb/log/install_operation_3.log";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(c.spawn);
        ::unlink(root.path(k_chkpt).c_str());
        root.write("/var/log/install/instdb/operation_id.txt", "3");
        // Written now: the file's time is later than every boot.
        root.write(op_log, at + "Install operation 3 started by operator:\n" + c.end);
        ::unlink(root.path("/var/run/node_boot_time").c_str());
        if (c.boot_known)
            root.write("/var/run/node_boot_time", std::to_string(done_at + c.boot_after) + "\n");
        gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(nodes.size(), sizeof(uint32_t)));
        std::copy(nodes.begin(), nodes.end(), gl.node_inv_ip);
        gl.node_inv_id = static_cast<uint32_t *>(std::calloc(nodes.size(), sizeof(uint32_t)));
        std::copy(nodes.begin(), nodes.end(), gl.node_inv_id);
        gl.node_inv_cnt = static_cast<uint32_t>(nodes.size());
        ::unlink(root.path(record).c_str());
        if (c.record != nullptr)
            root.write(record, c.record);
        gl.issu_role = 1;
        gl.issu_role_known = 1;
        gl.reload_announced_ns = 0;
        on_reactor([] { EXPECT_EQ(instmgr_go_active(), 0u); });
        // A reload sent here holds off new operations as one sent by the end.
        EXPECT_EQ(gl.reload_announced_ns != 0, c.sent == Sent::all);
        std::vector<std::vector<uint32_t>> reloads; // the destinations of each reload ({}: every agent)
        for (const swdtest::Multicast &m : swdtest::sent.multicasts)
            if (m.msg.msg_id == INSTMSG_MSG_ACT_RELOAD) {
                EXPECT_EQ(m.msg.op_id, 3u);
                // The end's time, from the success line's stamp: a node that
                // booted since runs what the reload boots.
                EXPECT_TRUE(WIREC_HAS(&m.msg, 20));
                EXPECT_EQ(m.msg.end_time, static_cast<uint64_t>(done_at));
                reloads.push_back(m.dests);
            }
        const std::vector<std::vector<uint32_t>> want[] = {{}, {{}}, {{nodes[0], nodes[2]}}};
        EXPECT_EQ(reloads, want[static_cast<int>(c.sent)]);
        if (c.sent != Sent::none) {
            EXPECT_EQ(swdtest::read_file(root.path(record)), "3\n");
        }
        const std::string text = swdtest::read_file(root.path(op_log));
        EXPECT_EQ(count(text, "Ending operation 3"), 1) << text;
    }
}

// Going active with no operation to close (the last operation's log holds
// its end, or no operation ever ran) still releases this SDR's plane lock:
// an operation cut off after the plane granted it and before it took its id
// leaves nothing else behind, and the plane refuses its own install actions
// while the lock is held. An operation taken up again keeps its lock.
TEST_F(ActiveTest, GoingActiveWithNothingToCloseReleasesThePlanesLock)
{
    struct Case {
        const char *name;
        const char *spawn;
        const char *op_log; // the log of operation 3, nullptr: no operation ever ran
        bool resumed;
    };
    const Case cases[] = {
        {"respawn after an ended operation", "2",
         "IDec 15 05:00:00 Install operation 3 started by operator:\n"
         "IDec 15 05:00:09 Install operation 3 finished successfully\nIDec 15 05:00:09 Ending operation 3\n",
         false},
        {"first spawn of a new router", "1", nullptr, false},
        {"respawn that resumes its operation", "2", "IDec 15 05:00:00 Install operation 3 started by operator:\n",
         true},
    };
    const std::string op_log = "/var/log/install/instdb/log/install_operation_3.log";
    const std::string released = "Releasing the plane's lock in case an operation cut off before its id holds it";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(c.spawn);
        ::unlink(root.path(k_chkpt).c_str());
        ::unlink(root.path(op_log).c_str());
        ::unlink(root.path("/var/log/install/instdb/operation_id.txt").c_str());
        if (c.op_log != nullptr) {
            root.write("/var/log/install/instdb/operation_id.txt", "3");
            root.write(op_log, c.op_log);
        }
        if (c.resumed)
            root.write(k_chkpt, "x");
        g_resume_takes_it = c.resumed;
        gl.issu_role = 1;
        gl.issu_role_known = 1;
        const std::string cut_off = "Releasing the plane's lock of the cut-off operation";
        const size_t before = count_logged(released), cut_off_before = count_logged(cut_off);
        on_reactor([] { EXPECT_EQ(instmgr_go_active(), 0u); });
        g_resume_takes_it = false;
        EXPECT_EQ(count_logged(released) - before, c.resumed ? 0u : 1u);
        EXPECT_EQ(count_logged(cut_off), cut_off_before) << "nothing was closed as cut off";
        if (c.op_log != nullptr) {
            EXPECT_EQ(swdtest::read_file(root.path(op_log)), c.op_log) << "the ended log is left as it is";
        }
    }
}

// The test marker stops a first spawn before the replace commit is
// triggered.
TEST_F(ActiveTest, RestartBeforeCommitMarkerEndsAFirstSpawn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "test markers count only when owned by root";
    make_server();
    control({"respawn 1"});
    root.write(k_marker, "x");
    root.write("/tmp/inst_ut_restart_bf_commit", "");
    gl.issu_role = 1;
    gl.issu_role_known = 1;
    uint64_t rc = 0;
    on_reactor([&] { rc = instmgr_go_active(); });
    EXPECT_EQ(rc, 1u);
    EXPECT_TRUE(logged("INFO: Found replace_commit_marker_file.txt, going to trigger commit\n"));
    EXPECT_TRUE(logged("DEBUG: Exiting\n"));
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_TRUE(exists(k_marker));
}

// The new primary of a running ISSU serves commands and moves the machine
// to the ISSU state, once, through the one-event-per-state guard.
TEST_F(ActiveTest, PrimaryAfterSecondaryDuringAnIssu)
{
    for (uint32_t already_sent : {0u, 1u}) {
        SCOPED_TRACE(already_sent);
        TearDown();
        SetUp();
        make_server();
        start_op()->event_sent = already_sent;
        gl.issu_op = 1;
        gl.went_active = 1;
        notify_role(role(2));
        size_t mark = log().size();
        notify_role(role(1));
        notify_role(role(1)); // already the primary: nothing more
        std::string added = log().substr(mark);
        EXPECT_EQ(gl.server_started, 1u);
        EXPECT_EQ(gl.issu_role, 1u);
        EXPECT_EQ(count(added, "Instmgr server started"), 1) << added;
        EXPECT_EQ(count(added, "send EV_INST_SWC_ISSU_V2 to state machine"), already_sent ? 0 : 1) << added;
        EXPECT_EQ(count(added, "event already sent to current state"), already_sent ? 1 : 0) << added;
    }
}
} // namespace
