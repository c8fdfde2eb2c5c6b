// The node tracking table and the agent multicasts against live nodes: the
// daemon's library leads package distribution inside the test process, and
// every node of the router runs a receiver of install messages
// (instmsg_rx_proc on libfilecast_rx) as a process of its own. The lead is
// set up once per process, so the nodes are too; each test reads what the
// nodes received during it.
#include "app/instmgr_register.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "events_test_util.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_string_list.h"
#include "ops/activate/instmgr_activate.h"
#include "pkgdist_ctrl_send.h"
#include "pkgdist_rx_harness.hpp"

#include "instcm.h"
#include "platform.h"
#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

namespace
{
std::vector<uint32_t> g_listed; // the silent-node query's addresses
}

// The report of the silent nodes: the test takes the addresses the table
// hands it (the link wraps the daemon's report).
extern "C" void __wrap_instmgr_get_node_status(uint32_t *ips, uint32_t count)
{
    g_listed.assign(ips, ips + count);
}

namespace
{
constexpr uint32_t kNodes = 5; // the route processor and four line cards

std::map<std::string, std::string> fields(const std::string &line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line.substr(line.find(' ') + 1));
    std::string kv;
    while (in >> kv)
        f[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return f;
}

class LiveNodes : public ::testing::Test
{
  protected:
    // One router, lead and set of receivers for the process.
    struct Suite {
        swdtest::TempRoot root;
        std::optional<swdtest::ScopedEnv> run_dir;
        std::optional<swdtest::ScopedRouter> router;
        swd::RouterConf conf;
        evtest::LoopThread reactor{"reactor"};
        std::vector<std::unique_ptr<pdtest::LineProc>> rx;
        std::vector<uint32_t> ips, ids;
        uint32_t group = 0;
        treetimer_tree_t *tree = nullptr;
        treetimer_leaf_t *fsm_leaf = nullptr;
    };
    static inline Suite *s = nullptr;
    // The request-context library keeps templates by address for the
    // process's life.
    static inline instcm_tmpl tmpl{};

    static void SetUpTestSuite()
    {
        // The operations' rows, as the daemon has them from its start.
        instmgr_register_all();
        s = new Suite;
        s->run_dir.emplace("SWDEPLOY_RUN_DIR", s->root.path("/run"));
        s->conf.number = swdtest::claim_router(91);
        s->conf.simulation = false;
        s->conf.add_node("0/RP0/CPU0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
        s->conf.nodes.back().card_class = 1;
        for (uint32_t slot = 1; slot < kNodes; ++slot)
            s->conf.add_node("0/" + std::to_string(slot) + "/CPU0", 0, slot, 0, 0, PLATFORM_CARD_LC).card_class = 2;
        s->router.emplace(s->root, s->conf, "0/RP0/CPU0");
        for (const auto &n : s->conf.nodes) {
            s->ips.push_back(n.address_in(s->conf.number));
            s->ids.push_back(n.id());
        }
        s->reactor.start();
        reactor_t *loop = s->reactor.loop();
        instcm_init(0);
        ASSERT_EQ(instcm_tmpl_init(&tmpl, 1, "instmgr_fsm_operation", sizeof(instmgr_fsm_operation), 1), 0);
        const uint32_t group = s->group = *s->conf.mcast(7);
        evtest::on_loop(loop, [loop, group] {
            ASSERT_EQ(instcomm_pkgdist_ctrl_send_init(group, 5010, 5011, 5012, s->ips[0], loop), 0u);
            ASSERT_EQ(instcomm_pkgdist_ctrl_send_set_nodeid(0), 0u);
            ASSERT_EQ(instcomm_pkgdist_ctrl_uc_hdlr_attach(loop, 2, instmgr_uc_msg_hdlr, nullptr), 0u);
            ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop, instmgr_recv_chng_hdlr, nullptr), 0u);
            s->tree = treetimer_tree_new(0, 0);
            reactor_attach_tree_timer(loop, s->tree, instmgr_timer_cb, nullptr, 0, 0, nullptr);
            s->fsm_leaf = treetimer_leaf_new(s->tree, treetimer_tree_get_root(s->tree), INSTMGR_TIMER_FSM, nullptr);
        });
        for (uint32_t i = 0; i < kNodes; ++i)
            s->rx.push_back(spawn_rx(i));
        ASSERT_TRUE(pdtest::wait_until([] { return instcomm_pkgdist_node_class_count(3, nullptr) == kNodes; }, 20000));
    }
    // The receiver of node i.
    static std::unique_ptr<pdtest::LineProc> spawn_rx(uint32_t i)
    {
        return std::make_unique<pdtest::LineProc>(
            "instmsg_rx_proc",
            std::vector<std::string>{pdtest::ip_text(s->group), pdtest::ip_text(s->ips[i]), std::to_string(s->ids[i]),
                                     std::to_string(s->conf.nodes[i].card_class)},
            std::vector<std::string>{"SWDEPLOY_ROUTER_CONF=" + s->router->path()});
    }
    static void TearDownTestSuite()
    {
        if (s->tree != nullptr)
            on_reactor([] {
                treetimer_leaf_free(s->fsm_leaf);
                reactor_attach_tree_timer(s->reactor.loop(), s->tree, nullptr, nullptr, 0, 0, nullptr);
                treetimer_tree_free(s->tree);
            });
        delete s;
        s = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->rx.size(), kNodes);
        on_reactor([] {
            gl = instmgr_gl_t{};
            gl.fsm_op_tmpl = tmpl;
            gl.reactor_loop = s->reactor.loop();
            gl.timer_tree = s->tree;
            gl.fsm_timer_leaf = s->fsm_leaf;
            gl.my_ip = s->ips[0];
            gl.operation_id = 41;
        });
        log_mark.clear();
        for (const auto &[name, text] : install_logs())
            log_mark[name] = text.size();
        g_listed.clear();
    }
    void TearDown() override
    {
        on_reactor([] {
            treetimer_leaf_stop(gl.fsm_timer_leaf);
            if (gl.fctx != nullptr) {
                std::free(gl.fctx->node_tbl);
                std::free(gl.fctx->verify_tbl);
                instcm_cxt_free(&gl.fctx->cxt);
            }
            std::free(gl.node_inv_ip);
            gl = instmgr_gl_t{};
        });
    }
    static void on_reactor(std::function<void()> fn) { evtest::on_loop(s->reactor.loop(), std::move(fn)); }
    // The install logs by name (the library names its log after the program).
    static std::map<std::string, std::string> install_logs()
    {
        std::map<std::string, std::string> logs;
        for (const auto &e : std::filesystem::directory_iterator(s->root.path("/var/log/install")))
            if (e.path().extension() == ".log")
                logs[e.path().string()] = swdtest::read_file(e.path().string());
        return logs;
    }
    // The install logs since the test began.
    std::string log() const
    {
        std::string out;
        for (const auto &[name, text] : install_logs()) {
            auto m = log_mark.find(name);
            out += m == log_mark.end() ? text : text.substr(std::min(m->second, text.size()));
        }
        return out;
    }
    bool wait_logged(const std::string &text, int count = 1) const
    {
        return pdtest::wait_until(
            [&] {
                std::string l = log();
                int n = 0;
                for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
                    ++n;
                return n >= count;
            },
            10000);
    }
    // An operation whose inventory holds `inv` nodes: the live ones first,
    // then addresses no receiver has.
    static instmgr_fsm_operation *start_op(uint32_t inv)
    {
        instmgr_fsm_operation *op = nullptr;
        on_reactor([&] {
            ASSERT_EQ(instmgr_fsm_op_init(), 0u);
            op = gl.fctx;
            gl.node_inv_cnt = inv;
            gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(inv ? inv : 1, sizeof(uint32_t)));
            for (uint32_t i = 0; i < inv; ++i)
                gl.node_inv_ip[i] = i < kNodes ? s->ips[i] : s->ips[0] + (i << 8);
        });
        return op;
    }
    // The next message node i received.
    static std::map<std::string, std::string> next_msg(uint32_t i)
    {
        std::string line = s->rx[i]->next("msg", 10000);
        EXPECT_FALSE(line.empty()) << "node " << i;
        return line.empty() ? std::map<std::string, std::string>{} : fields(line);
    }
    std::map<std::string, size_t> log_mark;
};

TEST_F(LiveNodes, TableIsBuiltFromTheNodesDistributionReaches)
{
    struct Case {
        uint32_t inventory;
        uint64_t rc;
        uint32_t records;
        const char *logged;
        bool listed;
        bool last_down; // the inventory reported the last node down
    } cases[] = {
        {4, 0, kNodes, "WARNING! node count in sdr_invmgr is less(4) than the ones pkgdist knows about(5)\n", false,
         false},
        // A node the inventory reported down is left out at once, though
        // distribution still counts its agent.
        {4, 0, kNodes - 1, "is reported down: left out of the live nodes\n", false, true},
        {kNodes + 1, 0x4010133fca100e32ULL, kNodes + 1,
         "WARNING! node count in sdr_invmgr is more (6) than the ones pkgdist knows about (5)\n", true, false},
        {0, 0x4010133fca100e32ULL, 0, "ERROR! Invalid agent count: pkgdist:5, sdr_inv: 0\n", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inventory);
        TearDown();
        SetUp();
        instmgr_fsm_operation *op = start_op(c.inventory);
        uint64_t rc = 1;
        on_reactor([&] {
            if (c.last_down)
                gl.node_down_id[gl.node_down_cnt++] = s->ids[kNodes - 1];
            rc = instmgr_fsm_track_tbl_init(0);
        });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(op->node_cnt, c.records);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        if (c.listed) {
            // The nodes distribution reaches are listed; the silent one is
            // the one the inventory has besides them.
            std::vector<uint32_t> live = g_listed;
            std::sort(live.begin(), live.end());
            EXPECT_EQ(live, s->ips);
        } else {
            EXPECT_TRUE(g_listed.empty());
        }
        if (c.rc == 0) {
            std::vector<uint32_t> tbl, want(s->ips.begin(), s->ips.begin() + c.records);
            for (uint32_t i = 0; i < op->node_cnt; ++i)
                tbl.push_back(op->node_tbl[i].nodeid);
            std::sort(tbl.begin(), tbl.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(tbl, want);
        }
    }
}

TEST_F(LiveNodes, MulticastsReachEveryNodeOrTheWaitingOnes)
{
    instmgr_fsm_operation *op = start_op(kNodes);
    uint64_t rc = 1;
    on_reactor([&] { rc = instmgr_fsm_mc_simple_msg(1); });
    ASSERT_EQ(rc, 0u);
    for (uint32_t i = 0; i < kNodes; ++i) {
        auto m = next_msg(i);
        EXPECT_EQ(m["id"], "1") << i;
        EXPECT_EQ(m["op"], "41") << i;
    }
    EXPECT_TRUE(wait_logged("Simple message was sent with status=0, 5 nodes got the message\n")) << log();

    on_reactor([&] { rc = instmgr_install_rpm_mdata_cleanup(); });
    ASSERT_EQ(rc, 0u);
    for (uint32_t i = 0; i < kNodes; ++i) {
        auto m = next_msg(i);
        EXPECT_EQ(m["id"], "28") << i;
        EXPECT_EQ(m["op"], "-") << i;
    }
    ASSERT_TRUE(wait_logged("INFO: Rpm mdata clean up sent with status=0,5 nodes got the message\n")) << log();
    for (uint32_t ip : s->ips)
        EXPECT_TRUE(wait_logged("Node " + pdtest::ip_text(ip) + " received successfully\n")) << ip;

    // A node that failed the last step is left out of the next one.
    uint32_t err = 0, all = 0;
    wirec_instmsg_agt_msg failed{};
    failed.msg_id = 15;
    failed.op_id = 41;
    failed.result = 0x40101278ca100bbbULL;
    on_reactor([&] {
        ASSERT_EQ(instmgr_fsm_track_tbl_init(0), 0u);
        ASSERT_EQ(instmgr_fsm_track_tbl_start(15, 0, nullptr), 0u);
        ASSERT_EQ(instmgr_fsm_track_tbl_update(&failed, s->ips[2], &err, &all), 0u);
        ASSERT_EQ(instmgr_fsm_track_tbl_init(1), 0u);
        ASSERT_EQ(instmgr_fsm_track_tbl_start(26, 0, nullptr), 0u);
    });
    EXPECT_EQ(op->pending_replies, kNodes - 1);
    wirec_instmsg_mgr_msg m{};
    m.msg_id = 25;
    m.op_id = 41;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    std::vector<uint8_t> buf(wirec_instmsg_mgr_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0));
    wirec_instmsg_mgr_msg_encode_ext(&m, buf.data(), buf.size(), nullptr, nullptr, 0);
    on_reactor(
        [&] { rc = instmgr_fsm_select_mc_nodes(buf.data(), buf.size(), instmgr_fsm_mc_simple_msg_cb, nullptr); });
    ASSERT_EQ(rc, 0u);
    for (uint32_t i = 0; i < kNodes; ++i) {
        if (i != 2) {
            EXPECT_EQ(next_msg(i)["id"], "25") << i;
        }
    }
    EXPECT_TRUE(wait_logged("Simple message was sent with status=0, 4 nodes got the message\n")) << log();
    EXPECT_EQ(s->rx[2]->next("msg", 300), "");
    std::string l = log();
    size_t not_part = 0;
    for (size_t at = l.find("is NOT part of this operation"); at != std::string::npos;
         at = l.find("is NOT part of this operation", at + 1))
        ++not_part;
    EXPECT_EQ(not_part, 1u);
    EXPECT_NE(l.find("IP " + pdtest::ip_text(s->ips[2]) + " is NOT part of this operation\n"), std::string::npos);
}

// A node's request for the system status is answered by one multicast to
// every node, unless an operation runs.
// The reload that ends operation 42 goes to every node; the watch that sends
// it again after its wait sends it through the distribution to the nodes it
// names alone: this node, whose daemon still runs, once every node took the
// first send; every node but one whose agent was heard of, when the first
// send reached none of them.
TEST_F(LiveNodes, ReloadSentAgainReachesTheNodesItNamesAlone)
{
    on_reactor([] { instmgr_fsm_send_node_reload(42, 0); });
    for (uint32_t i = 0; i < kNodes; ++i) {
        auto m = next_msg(i);
        EXPECT_EQ(m["id"], "1") << i;
        EXPECT_EQ(m["op"], "42") << i;
    }
    for (uint32_t ip : s->ips)
        EXPECT_TRUE(wait_logged("Node " + pdtest::ip_text(ip) + " took the reload of install operation 42\n")) << ip;
    const auto again = [](const std::function<void()> &before) {
        on_reactor([&] {
            before();
            instmgr_reload_watch_timer_cb(gl.reload_watch.leaf, nullptr);
        });
    };
    again([] {});
    EXPECT_EQ(next_msg(0)["id"], "1");
    for (uint32_t i = 1; i < kNodes; ++i)
        EXPECT_EQ(s->rx[i]->next("msg", 300), "") << i;

    again([] {
        gl.reload_watch.changed_cnt = 0;
        instmgr_reload_watch_agent_change(s->ips[2]);
    });
    for (uint32_t i = 0; i < kNodes; ++i) {
        if (i == 2)
            EXPECT_EQ(s->rx[i]->next("msg", 300), "");
        else
            EXPECT_EQ(next_msg(i)["id"], "1") << i;
    }
    on_reactor([] {
        treetimer_leaf_stop(gl.reload_watch.leaf);
        treetimer_leaf_free(gl.reload_watch.leaf);
        gl.reload_watch.leaf = nullptr;
    });
}

TEST_F(LiveNodes, StatusRequestOfOneNodeIsAnsweredToEveryNode)
{
    on_reactor([] {
        gl.server_started = 1;
        gl.act_comm_swp_equal = 1;
    });
    s->rx[3]->cmd("send 11");
    ASSERT_TRUE(wait_logged("Received INSTMSG_MSG_GET_SYSTEM_STATUS from " + pdtest::ip_text(s->ips[3]))) << log();
    for (uint32_t i = 0; i < kNodes; ++i) {
        auto m = next_msg(i);
        EXPECT_EQ(m["id"], "10") << i;
        EXPECT_EQ(m["new"], "0") << i;
        EXPECT_EQ(m["equal"], "1") << i;
        EXPECT_EQ(m["op"], "-") << i;
    }
    EXPECT_TRUE(wait_logged("msg_id = 10 sent with status=0, 5 nodes got the message\n")) << log();

    on_reactor([] { gl.op_in_progress = 1; });
    s->rx[1]->cmd("send 11");
    ASSERT_TRUE(wait_logged("Operation in progress, not sending SystemStatus msg\n")) << log();
    for (uint32_t i = 0; i < kNodes; ++i)
        EXPECT_EQ(s->rx[i]->next("msg", i == 0 ? 300 : 0), "") << i;
}

TEST_F(LiveNodes, ServicePackUpdateGoesToTheNodesUnderTheStateTimer)
{
    for (uint32_t action : {uint32_t{INSTMGR_ACT_ACTIVATE}, 4u}) {
        SCOPED_TRACE(action);
        TearDown();
        SetUp();
        instmgr_fsm_operation *op = start_op(kNodes);
        wirec_sp_detail sp{};
        sp.sp_name = const_cast<char *>("sp1");
        WIREC_SET(&sp, 1);
        inst_sp_list list{&sp, 1, 1};
        op->sp_detail = &list;
        op->fsm_op.current_action = action;
        uint64_t rc = 1;
        struct timespec left {
        };
        on_reactor([&] {
            rc = instmgr_fsm_knock_or_add_sp(0);
            treetimer_leaf_remaining(gl.fsm_timer_leaf, &left);
        });
        ASSERT_EQ(rc, 0u);
        EXPECT_GT(left.tv_sec, 590);
        EXPECT_LE(left.tv_sec, 600);
        EXPECT_TRUE(wait_logged("Timer started (600s)\n"));
        EXPECT_EQ(op->expected_msg_id, 29u);
        EXPECT_EQ(op->pending_replies, kNodes);
        for (uint32_t i = 0; i < kNodes; ++i) {
            auto m = next_msg(i);
            EXPECT_EQ(m["id"], "29") << i;
            EXPECT_EQ(m["op"], "41") << i;
            EXPECT_EQ(m["act"], action == INSTMGR_ACT_ACTIVATE ? "1" : "0") << i;
            EXPECT_EQ(m["sp"], "1") << i;
        }
        op->sp_detail = nullptr;
    }
}

// Distribution reports a restarted receiver as its old process going down and
// the new one coming up; a node still awaited gets the message again, a node
// that already answered is waited for while its agent is down (it would be
// lost to the operation if it stayed away) and, back, is not sent it again.
TEST_F(LiveNodes, RestartedAgentIsSentTheAwaitedMessageAgain)
{
    instmgr_fsm_operation *op = start_op(kNodes);
    on_reactor([&] {
        gl.op_in_progress = 1;
        ASSERT_EQ(instmgr_fsm_track_tbl_init(0), 0u);
        ASSERT_EQ(instmgr_fsm_track_tbl_start(27, 0, nullptr), 0u);
        int32_t answered = instmgr_fsm_track_tbl_find_node(s->ips[3]);
        ASSERT_GE(answered, 0);
        op->node_tbl[answered].state = INSTMGR_NODE_ANSWERED;
        --op->pending_replies;
    });
    auto restart = [](uint32_t i) {
        pid_t old = s->rx[i]->pid();
        s->rx[i].reset();
        s->rx[i] = spawn_rx(i);
        return std::pair{old, s->rx[i]->pid()};
    };
    const std::string waiting = pdtest::ip_text(s->ips[2]), answered = pdtest::ip_text(s->ips[3]);
    auto [old2, new2] = restart(2);
    std::string up2 = swd::format("Node IP %s PID %d went UP.\n", waiting.c_str(), new2);
    ASSERT_TRUE(wait_logged(up2)) << log();
    auto m = next_msg(2);
    // The handler of the change goes on after its first line: the log is
    // read once it has ended.
    on_reactor([] {});
    EXPECT_EQ(m["id"], "27");
    EXPECT_EQ(m["op"], "41");
    std::string l = log();
    size_t down = l.find(swd::format("Node IP %s PID %d went DOWN.\n", waiting.c_str(), old2));
    size_t resent = l.find("Resending INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV to node " + waiting + "\n");
    EXPECT_LT(down, l.find(up2)) << l;
    EXPECT_LT(l.find(up2), resent) << l;
    EXPECT_NE(resent, std::string::npos) << l;

    auto [old3, new3] = restart(3);
    std::string up3 = swd::format("Node IP %s PID %d went UP.\n", answered.c_str(), new3);
    ASSERT_TRUE(wait_logged(up3)) << log();
    on_reactor([] {});
    const std::string all = log();
    EXPECT_NE(all.find(swd::format("Start agt down timer (45s) for node %s, pid=%d\n", answered.c_str(), old3)),
              std::string::npos)
        << all;
    std::string after = all.substr(all.find(up3));
    EXPECT_NE(after.find("Stopped and deleted timer for node IP " + answered + " \n"), std::string::npos) << after;
    EXPECT_EQ(after.find("Resending"), std::string::npos) << after;
    EXPECT_EQ(op->pending_replies, kNodes - 1);
}

TEST_F(LiveNodes, VerifyLocationsAreCheckedAgainstTheLiveNodes)
{
    instmgr_fsm_operation *op = start_op(kNodes);
    uint32_t before[] = {7};
    op->verify_tbl = static_cast<uint32_t *>(std::malloc(sizeof before));
    op->verify_tbl[0] = before[0];
    // Slot 9 holds no node of this router.
    swd::RouterConf::Node absent = s->conf.nodes[1];
    absent.slot = 9;
    uint32_t unknown = absent.id();
    std::vector<uint32_t> with_unknown = {s->ids[1], unknown, s->ids[3]};
    uint32_t *p = with_unknown.data();
    uint32_t n = 3;
    uint64_t rc = 0;
    on_reactor([&] { rc = instmgr_validate_node_locations(&p, &n); });
    EXPECT_EQ(rc, 0x40101278ca100818ULL);
    EXPECT_TRUE(wait_logged("Please enter a valid location\n")) << log();
    EXPECT_EQ(op->verify_tbl[0], 7u);

    std::vector<uint32_t> twice = {s->ids[3], s->ids[3], s->ids[0]};
    p = twice.data();
    on_reactor([&] { rc = instmgr_validate_node_locations(&p, &n); });
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(op->verify_tbl[0], s->ips[3]);
    EXPECT_EQ(op->verify_tbl[1], s->ips[3]);
    EXPECT_EQ(op->verify_tbl[2], s->ips[0]);

    // A card the inventory reported down is no live node, though
    // distribution still counts its agent.
    std::vector<uint32_t> with_down = {s->ids[1], s->ids[kNodes - 1]};
    p = with_down.data();
    n = 2;
    on_reactor([&] {
        gl.node_down_id[gl.node_down_cnt++] = s->ids[kNodes - 1];
        rc = instmgr_validate_node_locations(&p, &n);
    });
    EXPECT_EQ(rc, 0x40101278ca100818ULL);
    EXPECT_TRUE(wait_logged("is reported down: left out of the live nodes\n")) << log();
    EXPECT_EQ(op->verify_tbl[0], s->ips[3]);
}

// The software change's messages as the nodes decode them: one SWC_BEGIN per
// sorted package holding that name and its index, and a SWC_END that names
// the lead only.
TEST_F(LiveNodes, SoftwareChangeMessagesAsTheNodesDecodeThem)
{
    instmgr_fsm_operation *op = start_op(kNodes);
    on_reactor([&] {
        op->fsm_op.current_action = 3;
        op->fsm_swc_input.swc_restart_type = 2;
        op->fsm_swc_input.is_seq_op = 1;
        op->fsm_swc_input.sorted_pkgs = static_cast<char **>(std::calloc(3, sizeof(char *)));
        op->fsm_swc_input.sorted_pkg_cnt = 3;
        for (uint32_t i = 0; i < 3; ++i)
            op->fsm_swc_input.sorted_pkgs[i] = ::strdup(("p" + std::to_string(i + 1)).c_str());
    });
    for (uint32_t i = 0; i < 3; ++i) {
        uint64_t rc = 1;
        on_reactor([&] {
            op->fsm_swc_input.cur_pkg_index = i;
            ASSERT_EQ(instmgr_fsm_track_tbl_init(i == 0 ? 0 : 1), 0u);
            ASSERT_EQ(instmgr_fsm_track_tbl_start(3, 0, nullptr), 0u);
            rc = instmgr_fsm_swc_mc_swc_begin(0);
        });
        ASSERT_EQ(rc, 0u);
        for (uint32_t n = 0; n < kNodes; ++n) {
            auto m = next_msg(n);
            EXPECT_EQ(m["id"], "3") << n;
            EXPECT_EQ(m["pkgs"], "p" + std::to_string(i + 1)) << n;
            EXPECT_EQ(m["act"], "1") << n;
            EXPECT_EQ(m["restart"], "2") << n;
            EXPECT_EQ(m["seq"], std::to_string(i)) << n;
        }
    }
    uint64_t rc = 1;
    on_reactor([&] {
        ASSERT_EQ(instmgr_fsm_track_tbl_start(4, 0, nullptr), 0u);
        rc = instmgr_fsm_swc_mc_swc_end(0);
    });
    ASSERT_EQ(rc, 0u);
    for (uint32_t n = 0; n < kNodes; ++n) {
        auto m = next_msg(n);
        EXPECT_EQ(m["id"], "4") << n;
        EXPECT_EQ(m["lead"], pdtest::ip_text(s->ips[0])) << n;
        EXPECT_EQ(m["pkgs"], "-") << n;
        EXPECT_EQ(m["act"], "-") << n;
        EXPECT_EQ(m["seq"], "-") << n;
    }
    EXPECT_TRUE(wait_logged("nodes got the message\n", 4)) << log();
    on_reactor([&] {
        inst_free_string_list(op->fsm_swc_input.sorted_pkg_cnt, &op->fsm_swc_input.sorted_pkgs);
        std::free(gl.cur_subop_text);
        gl.cur_subop_text = nullptr;
    });
}
} // namespace
