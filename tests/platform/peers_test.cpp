// The in-process platform peers (process manager, inventory manager, ISSU
// director, ISSU library): their callbacks on the caller's loop, driven by
// the router configuration and the simulation control file.
#include "events_test_util.h"
#include "invmgr.h"
#include "issudir.h"
#include "issul.h"
#include "processmgr.h"
#include "swd/env.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace
{
// One control file for the whole program: the platform follows the first
// one it is given.
std::string g_control;

// googletest runs SetUp once before the first test and TearDown once after the last, so the file
// and the variable naming it are there before a fixture is built.
class ControlFileEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/swd-peers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        g_control = dir_ + "/sim.ctl";
        // The empty file exists before its path is published, so a follower finds something to
        // open from the start.
        swdtest::write_file(g_control, "");
        swd::set_env("SWDEPLOY_SIM_CONTROL", g_control);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  private:
    std::string dir_;
};
// The initialiser runs before main, in time for the registration to count. googletest owns the
// object and deletes it, so g_env must not.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ControlFileEnv);

// Lines are appended and the file is not truncated between tests, so those of earlier tests remain
// in it.
void control(const std::string &line)
{
    swdtest::append_file(g_control, line + "\n");
}

// What the callbacks saw, in order, as short texts.
struct Seen {
    // Guards items: callbacks add on the loop's thread while the test takes on its own.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> items;

    // Drops what an earlier test left unread, which would otherwise be taken for this test's first
    // item.
    void clear()
    {
        std::lock_guard lk(mu);
        items.clear();
    }
    void add(std::string s)
    {
        std::lock_guard lk(mu);
        items.push_back(std::move(s));
        cv.notify_all();
    }
    // The next item, waiting for it; "" when none came in time.
    std::string next()
    {
        // The predicate covers an item that came before the wait and a spurious wakeup. After 20
        // seconds the "" fails the caller's comparison instead of hanging the program. Items come
        // strictly in order, so an unexpected callback shows up as a mismatch at the next call.
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(20), [this] { return !items.empty(); }))
            return "";
        std::string s = items.front();
        items.pop_front();
        return s;
    }
} g_seen;

// The arguments go through C varargs, so their types must match the format exactly; callers cast
// 64-bit values to long long for that. Text beyond 511 characters is cut.
std::string fmt(const char *f, auto... args)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

swd::RouterConf two_nodes()
{
    swd::RouterConf conf;
    conf.number = 91;
    auto &rp = conf.add_node("0/RP0/VM0", 0, 0, 0, 0, PLATFORM_CARD_RP);
    rp.daemon = true;
    rp.card_class = 1;
    conf.add_node("0/LC0/VM0", 0, 2, 0, 0, PLATFORM_CARD_LC).card_class = 3;
    conf.router_other.set("sdr_id", "5");
    conf.router_other.set("sdr_name", "sdr-five");
    return conf;
}

// Keeps one router and one running loop per test. Members are destroyed in reverse order, so the
// loop goes before the run directory's variable and the router that its callbacks may rely on.
class PeersTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        g_seen.clear();
        // The router is set up before the loop starts, so a callback can't run without a
        // configuration.
        router.emplace(root, two_nodes());
        loop.start();
    }
    // Handles end on their loop's thread, before the loop.
    void TearDown() override
    {
        // on_loop needs a running loop, so the handles end before stop().
        evtest::on_loop(loop.loop(), [this] {
            for (auto &end : ends)
                end();
        });
        loop.stop();
    }
    // Copies the handle as it is at this moment, so call it after the handle has been created. The
    // handles end in the order they were given.
    template <typename H> void ends_with(H h, void (*destroy)(H))
    {
        ends.push_back([h, destroy] { destroy(h); });
    }

    std::vector<std::function<void()>> ends;

    std::optional<swdtest::ScopedRouter> router;
    swdtest::ScopedEnv run_dir{"SWDEPLOY_RUN_DIR", root.path("/run")};
    evtest::LoopThread loop;
};

TEST_F(PeersTest, ProcessManagerRegistersAndFollowsRoleLines)
{
    processmgr_handle_t h = nullptr;
    ASSERT_EQ(processmgr_handle_create(&h, loop.loop(), 0), 0u);
    ends_with(h, processmgr_handle_destroy);
    // The callbacks here capture nothing and report through the global g_seen, which the test then
    // reads item by item.
    processmgr_set_connect_callback(h, [](processmgr_handle_t, int32_t st, uint64_t v) {
        g_seen.add(fmt("connect %d %#llx", st, (unsigned long long)v));
    });
    processmgr_set_proc_ready_callback(
        h, [](processmgr_handle_t, int64_t a) { g_seen.add(fmt("ready %lld", (long long)a)); });
    processmgr_set_notify_callback(h, [](processmgr_handle_t, const processmgr_notification_t *n) {
        g_seen.add(fmt("role %#llx %#x %u %u", (unsigned long long)n->value, n->flags, n->kind, n->role));
    });
    ASSERT_EQ(processmgr_connect(h, 0), 0u);
    EXPECT_EQ(g_seen.next(), "connect 0 0x237d3600");
    // The first field says which of the others are filled. The 7 given as the kind comes back as
    // the third value of each role text below.
    processmgr_register_req_t req{PROCESSMGR_REG_PID | PROCESSMGR_REG_KIND | PROCESSMGR_REG_VALUE, getpid(), 7,
                                  PROCESSMGR_CONNECT_VALUE};
    ASSERT_EQ(processmgr_register(h, &req), 0u);
    EXPECT_EQ(g_seen.next(), "ready 0");
    // The current role arrives right after the registration, with no control line. Its last number
    // is 1 for primary and 2 for secondary.
    EXPECT_EQ(g_seen.next(), "role 0x237d3600 0x42 7 1");
    // Must cause no callback: the next item has to be the secondary role of the following line.
    control("role 0/LC0/VM0 tertiary"); // another node's role
    control("role 0/RP0/VM0 secondary");
    EXPECT_EQ(g_seen.next(), "role 0x237d3600 0x42 7 2");
    // The ISSU library follows the same role without a handle, and already has the new one when
    // the callback's text is read.
    EXPECT_EQ(issul_get_issu_role(), 2u);
    control("role 0/RP0/VM0 primary");
    EXPECT_EQ(g_seen.next(), "role 0x237d3600 0x42 7 1");
    EXPECT_EQ(issul_get_issu_role(), 1u);
}

TEST_F(PeersTest, InventoryManagerGivesSdrInfoNodesAndTheirChanges)
{
    invmgr_handle_t h = nullptr;
    ASSERT_EQ(invmgr_handle_create(&h, loop.loop(), 0), 0u);
    ends_with(h, invmgr_handle_destroy);
    invmgr_set_connect_callback(h, [](invmgr_handle_t, int32_t st) { g_seen.add(fmt("connect %d", st)); });
    invmgr_set_disconnect_callback(h, [](invmgr_handle_t) { g_seen.add("disconnect"); });
    invmgr_set_sdr_info_callback(h, [](invmgr_handle_t, const invmgr_sdr_info_t *r, uint32_t f, uint32_t e) {
        g_seen.add(fmt("sdr %u %u %s %#x %u", r->present, r->sdr_id, r->sdr_name, f, e));
    });
    invmgr_set_node_inv_registered_callback(h, [](invmgr_handle_t, const invmgr_reg_reply_t *r, uint32_t, uint32_t e) {
        g_seen.add(fmt("registered %u %u", r->status, e));
    });
    invmgr_set_node_inv_data_callback(h, [](invmgr_handle_t, const invmgr_node_inv_t *d, uint64_t, uint32_t e) {
        std::string s = fmt("inv %u:", e);
        for (uint32_t i = 0; i < d->node_cnt; ++i) {
            // The inventory gives addresses in host byte order, while inet_ntoa wants network
            // order. It returns a static buffer, so its text is formatted before the next node's
            // call overwrites it.
            in_addr a{htonl(d->nodes[i].address)};
            s += fmt(" %#x/%u/%u/%s/%u", d->nodes[i].node_id, d->nodes[i].card_type, d->nodes[i].card_class,
                     inet_ntoa(a), d->nodes[i].state);
        }
        g_seen.add(s);
    });
    // The expected ids are worked out from the names, so the test doesn't depend on how a node id
    // is built.
    uint32_t rp = 0, lc = 0;
    ASSERT_EQ(nodeid_from_str_external("0/RP0/VM0", &rp), 0u);
    ASSERT_EQ(nodeid_from_str_external("0/LC0/VM0", &lc), 0u);

    EXPECT_NE(invmgr_sdr_info_get(h, nullptr, 0), 0u) << "refused before the connection";
    ASSERT_EQ(invmgr_connect(h, 0), 0u);
    EXPECT_EQ(g_seen.next(), "connect 0");
    ASSERT_EQ(invmgr_sdr_info_get(h, nullptr, 0), 0u);
    EXPECT_EQ(g_seen.next(), "sdr 1 5 sdr-five 0x2 0");
    invmgr_node_inv_reg_req_t req{7, {1, 3, 100}};
    ASSERT_EQ(invmgr_node_inv_register(h, &req, 0), 0u);
    // The registration's answer comes first, then the whole inventory with both nodes. After that
    // a change brings the changed node alone.
    EXPECT_EQ(g_seen.next(), "registered 1 0");
    EXPECT_EQ(g_seen.next(), fmt("inv 0: %#x/0/1/127.91.0.1/2 %#x/2/3/127.91.2.1/2", rp, lc));
    control("node 0/LC0/VM0 down");
    // The last number is the state: 1 after "down", 2 after "up". The other fields stay the same.
    EXPECT_EQ(g_seen.next(), fmt("inv 0: %#x/2/3/127.91.2.1/1", lc));
    control("node 0/LC0/VM0 up");
    EXPECT_EQ(g_seen.next(), fmt("inv 0: %#x/2/3/127.91.2.1/2", lc));
    // A service that goes down drops its clients and refuses them until up.
    control("invmgr down");
    EXPECT_EQ(g_seen.next(), "disconnect");
    // The call itself succeeds even though the service is down; the refusal arrives later in the
    // connect callback.
    ASSERT_EQ(invmgr_connect(h, 0), 0u);
    EXPECT_EQ(g_seen.next(), fmt("connect %d", ECONNREFUSED));
    control("invmgr up");
    // The client has to connect again itself: "up" alone brings no callback, or the next item
    // would not match this call's single "connect 0".
    ASSERT_EQ(invmgr_connect(h, 0), 0u);
    EXPECT_EQ(g_seen.next(), "connect 0");
}

TEST_F(PeersTest, IssuDirectorAnswersCommandsFromControlLines)
{
    issudir_handle_t h = nullptr;
    ASSERT_EQ(issudir_handle_create(&h, loop.loop(), 0), 0u);
    ends_with(h, issudir_handle_destroy);
    issudir_set_connect_callback(h, [](issudir_handle_t, int32_t st) { g_seen.add(fmt("connect %d", st)); });
    issudir_set_disconnect_callback(h, [](issudir_handle_t, int32_t st) { g_seen.add(fmt("disconnect %d", st)); });
    issudir_set_cmd_done_callback(
        h, [](issudir_handle_t, const issudir_cmd_done_t *r, uint64_t, uint32_t e, uint64_t ctx) {
            // The text is read only if its present bit is set; "-" stands for an answer without
            // one.
            g_seen.add(fmt("done cmd=%u status=%u text=%s err=%u ctx=%llu", r->cmd, r->status,
                           (r->present & ISSUDIR_CMD_DONE_TEXT) ? r->text : "-", e, (unsigned long long)ctx));
        });
    issudir_set_operation_done_callback(
        h, [](issudir_handle_t, const issudir_op_done_t *n) { g_seen.add(fmt("opdone %u", n->kind)); });
    // The present bits name the fields the request fills, here the operation and the command.
    issudir_install_issu_cmd_req_t req{};
    req.present = ISSUDIR_REQ_OP_ID | ISSUDIR_REQ_CMD;
    req.issu_op_id = 57;

    req.issu_cmd = 1;
    // The last argument is the caller's context. It comes back as ctx in the answer, which ties
    // the answer to its request.
    EXPECT_NE(issudir_install_issu_cmd_req(h, &req, 11), 0u) << "refused before the connection";
    ASSERT_EQ(issudir_connect(h, 0), 0u);
    EXPECT_EQ(g_seen.next(), "connect 0");
    // A request waits for its answer line.
    ASSERT_EQ(issudir_install_issu_cmd_req(h, &req, 11), 0u);
    // An empty item run on the loop lets what was queued before it finish, so the request is
    // already waiting when its line is written. The opposite order is tested below.
    evtest::on_loop(loop.loop(), [] {});
    control("issudir 0/RP0/VM0 cmd 1");
    EXPECT_EQ(g_seen.next(), "done cmd=1 status=1 text=- err=0 ctx=11");
    // An answer line ahead of its request answers the next request.
    control("issudir 0/LC0/VM0 cmd 3"); // another node's director
    // The number is the answer's status, not a command: this line later answers command 2 with
    // status=4, and the rest of the line becomes the text.
    control("issudir 0/RP0/VM0 cmd 4 Aborted by the operator");
    control("issudir 0/RP0/VM0 opdone 2");
    // The answer line was written before this one and brought no callback, so it was kept for a
    // later request.
    EXPECT_EQ(g_seen.next(), "opdone 2");
    req.issu_cmd = 2;
    ASSERT_EQ(issudir_install_issu_cmd_req(h, &req, 12), 0u);
    EXPECT_EQ(g_seen.next(), "done cmd=2 status=4 text=Aborted by the operator err=0 ctx=12");
    control("issudir 0/RP0/VM0 down");
    EXPECT_EQ(g_seen.next(), "disconnect 0");
    EXPECT_NE(issudir_install_issu_cmd_req(h, &req, 13), 0u);
    // Unlike the inventory manager above, the director calls the connect callback again by itself
    // once it is up; the test makes no second connect call.
    control("issudir 0/RP0/VM0 up");
    EXPECT_EQ(g_seen.next(), "connect 0");
}

// The director's data manager: stage, inventory and operation information of
// the latest lines, read from any thread; nothing while the director is down.
TEST_F(PeersTest, IssuDirectorDataManagerAnswersFromTheLatestLines)
{
    auto stage = [] {
        issudir_edm_stage_t s{};
        uint64_t rc = issudir_edm_stage_get("stage", &s);
        return rc != 0 ? std::string("failed")
                       : fmt("%d %d %d %d %d %d", s.state, s.node_cnt, s.ready_node_cnt, s.percentage, s.issu_status,
                             s.issu_error);
    };
    auto inventory = [](const char *item = "inventory/0") {
        issudir_edm_inv_row_t *rows = nullptr;
        // Starts at a value no case expects, so a read that succeeds without setting the count
        // shows up in the text.
        uint32_t n = 99;
        if (issudir_edm_inv_get(item, &rows, &n) != 0)
            return std::string("failed");
        std::string s = fmt("%u:", n);
        for (uint32_t i = 0; i < n; ++i)
            s += fmt(" %#x/%u/%u/%u/%u/%u", rows[i].node_id, rows[i].reserved[0], rows[i].node_type,
                     rows[i].issu_node_role, rows[i].node_state, rows[i].node_role);
        // The rows belong to the caller. An empty inventory may leave the pointer null, which free
        // accepts.
        free(rows);
        return s;
    };
    auto info = [](uint32_t op, uint32_t size = 256) {
        // Filled with 'x' so that a text stored without its terminator would show stray letters at
        // the end.
        std::string buf(size, 'x');
        if (issudir_edm_oper_info_get("director/operInfo", op, 2, 0, buf.data(), size) != 0)
            return std::string("failed");
        return std::string(buf.c_str());
    };

    // With no lines yet, the reads succeed with zeros, an empty list and the idle text; only a
    // director that is down or a bad item fails them.
    EXPECT_EQ(stage(), "0 0 0 0 0 0");
    EXPECT_EQ(inventory(), "0:");
    EXPECT_EQ(info(7), "No operation is in progress.\n");

    control("issudir 0/RP0/VM0 stage 2 4 3 40 1 0");
    control("issudir 0/LC0/VM0 stage 6 1 1 1 3 3"); // another node's director
    // A row's five fields are the node id, node type, ISSU role, node state and node role.
    // "0x1234:2:1:2:1" reads back as 0x1234/0/2/1/2/1, where the added second value is
    // reserved[0].
    control("issudir 0/RP0/VM0 inventory 0x1234:2:1:2:1 7:0:0:4:2");
    // The line carries a backslash and an 'n', not a real line end, which would split the control
    // line; the director turns the pair into one.
    control("issudir 0/RP0/VM0 operinfo 7 ISSU load of operation 7\\nPhase 2 of 3\\n");
    EXPECT_EQ(stage(), "2 4 3 40 1 0");
    EXPECT_EQ(inventory(), "2: 0x1234/0/2/1/2/1 0x7/0/0/0/4/2");
    EXPECT_EQ(inventory("inventory/12"), inventory()) << "any key: the whole inventory";
    EXPECT_EQ(info(7), "ISSU load of operation 7\nPhase 2 of 3\n");
    // Nine bytes hold 8 characters and the NUL, and cutting the text is not an error.
    EXPECT_EQ(info(7, 9), "ISSU loa") << "cut to the buffer";
    EXPECT_EQ(info(8), "No operation is in progress.\n") << "another operation";

    // Items the director does not serve, malformed lines, and a director
    // that is down fail the read.
    issudir_edm_stage_t s{};
    // A stage read must refuse an inventory item, and the reverse. "inventory" without a key is
    // refused too, though any key after the slash would do.
    EXPECT_NE(issudir_edm_stage_get("inventory/0", &s), 0u);
    EXPECT_EQ(inventory("stage"), "failed");
    EXPECT_EQ(inventory("inventory"), "failed");
    char text[8];
    EXPECT_NE(issudir_edm_oper_info_get("operInfo", 7, 2, 0, text, sizeof text), 0u);
    // Three of the five fields: the reads fail instead of falling back to the older, well-formed
    // list. The bare "inventory" line after it sets an empty list and makes them succeed again.
    control("issudir 0/RP0/VM0 inventory 1:2:3");
    EXPECT_EQ(inventory(), "failed");
    control("issudir 0/RP0/VM0 inventory");
    EXPECT_EQ(inventory(), "0:");
    control("issudir 0/RP0/VM0 down");
    EXPECT_EQ(stage(), "failed");
    EXPECT_EQ(inventory(), "failed");
    EXPECT_EQ(info(7), "failed");
    control("issudir 0/RP0/VM0 up");
    // The latest stage line survives the director going down and up, with no new line needed.
    EXPECT_EQ(stage(), "2 4 3 40 1 0");
}

TEST_F(PeersTest, IssuLibraryRecordsMilestonesAbortAndDebugScript)
{
    issul_init_info_t info{};
    issul_handle_t h = nullptr;
    std::snprintf(info.client_name, sizeof info.client_name, "instmgr_sdr");
    // info is zeroed, so its evm is null here and init refuses it.
    EXPECT_NE(issul_init(&info, &h), 0u) << "an event manager is required";
    info.evm = reinterpret_cast<event_manager_t *>(&info); // only its presence counts
    ASSERT_EQ(issul_init(&info, &h), 0u);
    // Registers milestone 4 alone, so reporting 3 fails while 4 succeeds. The script and the last
    // number go into the record as given.
    issul_milestones_t m{4, "instmgr_issu_debug_script", 1};
    EXPECT_NE(issul_milestone_met(h, 4), 0u) << "not registered yet";
    ASSERT_EQ(issul_register_milestones(h, &m), 0u);
    EXPECT_NE(issul_milestone_met(h, 3), 0u);
    ASSERT_EQ(issul_milestone_met(h, 4), 0u);
    issul_abort_t abort_req{1, "Failed to sync instmgr ISSU progress file"};
    ASSERT_EQ(issul_send_issu_abort(h, &abort_req), 0u);
    ASSERT_EQ(issul_invoke_debug_script(h, "instmgr_issu_debug_script", 0), 0u);
    issul_fini(h);
    // The record lists the accepted calls in order, with node and client name. The refused ones,
    // milestone 4 before its registration and milestone 3, leave no line. The file is found under
    // the test's root because run_dir points the run directory there.
    EXPECT_EQ(root.read("/run/sim/issu"), "0/RP0/VM0 instmgr_sdr register 4 instmgr_issu_debug_script 1\n"
                                          "0/RP0/VM0 instmgr_sdr milestone 4\n"
                                          "0/RP0/VM0 instmgr_sdr abort 1 Failed to sync instmgr ISSU progress file\n"
                                          "0/RP0/VM0 instmgr_sdr debug instmgr_issu_debug_script 0\n");
}

// Every peer's calls can fail on request, once per control line.
TEST_F(PeersTest, FailLinesFailOneCallEach)
{
    // Calls return the peer's own code, so the loop below can tell the requested failure from
    // success.
    struct Case {
        const char *function;
        std::function<uint64_t()> call;
    };
    reactor_t *l = loop.loop();
    // Shared by the cases and captured by reference: a create case fills the handle that the
    // connect case after it uses. The order of the table therefore matters.
    processmgr_handle_t pm = nullptr;
    invmgr_handle_t inv = nullptr;
    issudir_handle_t dir = nullptr;
    const Case cases[] = {
        {"processmgr_handle_create", [&] { return processmgr_handle_create(&pm, l, 0); }},
        {"processmgr_connect", [&] { return processmgr_connect(pm, 0); }},
        {"invmgr_handle_create", [&] { return invmgr_handle_create(&inv, l, 0); }},
        {"invmgr_connect", [&] { return invmgr_connect(inv, 0); }},
        {"issudir_handle_create", [&] { return issudir_handle_create(&dir, l, 0); }},
        {"issudir_connect", [&] { return issudir_connect(dir, 0); }},
        {"issudir_edm_stage_get",
         [] {
             issudir_edm_stage_t s{};
             return issudir_edm_stage_get("stage", &s);
         }},
        {"issul_init",
         [&] {
             issul_init_info_t info{reinterpret_cast<event_manager_t *>(&info), "instmgr_sdr"};
             issul_handle_t h = nullptr;
             uint64_t rc = issul_init(&info, &h);
             // The loop makes this call twice, so each one ends the handle it made instead of
             // leaving it to the fixture.
             issul_fini(h);
             return rc;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        // Names the node, the function and the code to return. The code must come back whole, all
        // 64 bits of it.
        control(std::string("fail 0/RP0/VM0 ") + c.function + " 0x40101108ca100816");
        EXPECT_EQ(c.call(), 0x40101108ca100816u);
        // This success also matters to later cases: for the create functions it is the call that
        // makes the handle.
        EXPECT_EQ(c.call(), 0u) << "one line fails one call";
    }
    // Given over only now, since ends_with copies the value and the handles were null before the
    // loop ran.
    ends_with(pm, processmgr_handle_destroy);
    ends_with(inv, invmgr_handle_destroy);
    ends_with(dir, issudir_handle_destroy);
}
} // namespace
