// The show fan-out: contexts, transaction ids, completions, answers and the
// time limit, with the test thread as the data-manager thread and the
// fixture's reactor delivering completions and answers.
#include "views_support.hpp"

#include "generic/instmgr_fsm_generic.h"

#include "swd/clock.hpp"
#include "swd/provision.hpp"
#include "treetimer.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using viewstest::Sent;

namespace
{
// Guards `sent` against the one case where another thread multicasts: when a view is read through
// the system database, the data-manager thread calls fake_send while the test waits on sent_cv.
std::mutex sent_mu;
std::condition_variable sent_cv;
std::vector<Sent> *sent_to;

// Stands in for the multicast to the install agents. It keeps the decoded message, the completion
// callback and its context, and reports success; nothing completes until a test calls complete()
// with the index of this send.
uint64_t fake_send(const void *buf, uint64_t size, uint32_t, uint32_t, const uint32_t *, uint32_t, reactor_t *,
                   pkgdist_ctrl_mc_status_cb_t cb, void *ctx)
{
    Sent s{};
    // Decoding makes a message of the test's own, which outlives the sender's buffer; TearDown
    // releases it with the matching free function.
    wirec_instmsg_mgr_msg_decode_ext(&s.msg, buf, size, wirec_plain_alloc, nullptr, 0);
    s.cb = cb;
    s.ctx = ctx;
    std::lock_guard g(sent_mu);
    sent_to->push_back(s);
    sent_cv.notify_all();
    return 0;
}

// The live nodes are gl's inventory.
uint64_t fake_nodes(uint32_t, uint32_t **ips)
{
    // A caller that passes no pointer wants only the count. The extra element keeps the allocation
    // from being of size zero when the inventory is empty.
    if (ips != nullptr) {
        *ips = static_cast<uint32_t *>(calloc(gl.node_inv_cnt + 1, sizeof(uint32_t)));
        for (uint32_t i = 0; i < gl.node_inv_cnt; ++i)
            (*ips)[i] = gl.node_inv_ip[i];
    }
    return gl.node_inv_cnt;
}

// The low byte of the node id becomes the slot number, so an id ending in 2 is named 0/RP2/CPU0.
uint64_t fake_name(uint32_t id, char *buf, size_t len)
{
    std::snprintf(buf, len, "0/RP%u/CPU0", id & 0xff);
    return 0;
}
} // namespace

// The linker's --wrap option sends calls of nodeid_from_InternalEtherIPAddr here, which needs the
// unmangled name. The node id is the address itself, so the tests can use one value for both.
extern "C" uint64_t __wrap_nodeid_from_InternalEtherIPAddr(uint32_t ip, uint32_t *nodeid)
{
    *nodeid = ip;
    return 0;
}

namespace viewstest
{

// The fakes go in after the base fixture has set up. With the counter at 0, the first request of
// each test gets transaction id 1, which the tests rely on.
void ViewsTest::SetUp()
{
    DaemonTest::SetUp();
    sent_to = &sent;
    instmgr_ports.agent_send = fake_send;
    instmgr_ports.node_name = fake_name;
    instmgr_ports.agent_nodes = fake_nodes;
    instmgr_sh_cmd_ctx_init();
    instmgr_sh_tx_counter = 0;
}

void ViewsTest::TearDown()
{
    // Contexts and their timers are worked on by the reactor, so the clean-up runs there too. It
    // covers requests that a test left unanswered on purpose, such as the ten that keep all
    // contexts busy.
    on_reactor([] {
        for (uint32_t i = 0; i < INSTMGR_SH_CTX_MAX; ++i) {
            if (gl_sh_cmd_ctx[i].timer_leaf != nullptr) {
                treetimer_leaf_stop(gl_sh_cmd_ctx[i].timer_leaf);
                // The timer's context can only be fetched from the leaf, so it has to be freed
                // before the leaf is.
                free(treetimer_leaf_get_context(gl_sh_cmd_ctx[i].timer_leaf));
                treetimer_leaf_free(gl_sh_cmd_ctx[i].timer_leaf);
                gl_sh_cmd_ctx[i].timer_leaf = nullptr;
            }
            instmgr_sh_cmd_ctx_clear(i);
            instmgr_sh_cmd_ctx_release(i);
        }
    });
    // A send that was completed has a null ctx here, and freeing null does nothing. Only contexts
    // of sends that no test completed are released.
    for (Sent &s : sent) {
        free(s.ctx);
        wirec_instmsg_mgr_msg_free_ext(&s.msg, wirec_plain_free, nullptr, 0);
    }
    sent.clear();
    free(gl.node_inv_ip);
    free(gl.node_inv_id);
    gl.node_inv_ip = gl.node_inv_id = nullptr;
    gl.node_inv_cnt = 0;
    DaemonTest::TearDown();
}

// Fills the inventory with ids equal to the addresses, in line with the wrapped lookup above. It
// allocates new arrays on each call and TearDown frees the last ones, so a test calls it once.
void ViewsTest::set_nodes(const std::vector<uint32_t> &ips)
{
    gl.node_inv_cnt = static_cast<uint32_t>(ips.size());
    gl.node_inv_ip = static_cast<uint32_t *>(calloc(ips.size() + 1, sizeof(uint32_t)));
    gl.node_inv_id = static_cast<uint32_t *>(calloc(ips.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < ips.size(); ++i)
        gl.node_inv_ip[i] = gl.node_inv_id[i] = ips[i];
}

// Plays the end of the k-th multicast: each pair is a node and its delivery status, 0 for a node
// that was reached. The callback refers to locals of this function, so it relies on on_reactor
// returning only after the callback has run.
void ViewsTest::complete(size_t k, const std::vector<std::pair<uint32_t, uint64_t>> &nodes)
{
    std::vector<pkgdist_node_status> st;
    for (auto [ip, status] : nodes)
        st.push_back({status, ip});
    Sent &s = sent.at(k);
    void *ctx = s.ctx;
    s.ctx = nullptr; // the completion frees it
    on_reactor([&] { s.cb(0, ctx, st.data(), static_cast<uint32_t>(st.size())); });
}

// Plays one node's reply to the k-th multicast. It repeats the context index and transaction id of
// that request, so answering an old k produces a stale reply.
void ViewsTest::answer(size_t k, uint32_t ip, uint32_t msg_id, const char *card, const std::vector<std::string> &pkgs)
{
    const wirec_instmsg_mgr_msg &req = sent.at(k).msg;
    wirec_instmsg_agt_msg m{};
    m.node_id = ip;
    WIREC_SET(&m, 1);
    m.msg_id = msg_id;
    WIREC_SET(&m, 2);
    m.sh_ctx_index = req.sh_ctx_index;
    WIREC_SET(&m, 10);
    m.sh_txid = req.sh_txid;
    WIREC_SET(&m, 11);
    // Without a card the field is left unset, and the reply then says nothing about the node type.
    if (card != nullptr) {
        m.node_type = const_cast<char *>(card);
        WIREC_SET(&m, 9);
    }
    WIREC_SET(&m, 8);
    // Declared outside the reactor call so that the package entries are still there while the
    // handler reads the message.
    std::vector<wirec_inst_sw_profile_pkg> entries;
    base_profile(m.sw_profile, pkgs, entries);
    m.sw_profile.sdr.swp.lv_name = const_cast<char *>("zorv_lv1");
    WIREC_SET(&m.sw_profile.sdr.swp, 1);
    // Superseded replies have a handler of their own; active, committed and management-agent
    // replies all go through the active one.
    on_reactor([&] {
        if (msg_id == INSTMSG_SH_SUPERSEDED_RESP)
            install_sh_superseded_resp_rcvd(&m, ip, nullptr);
        else
            install_sh_active_resp_rcvd(&m, ip, nullptr);
    });
}

} // namespace viewstest

namespace
{

using viewstest::decode;
using viewstest::Req;

class FanOut : public viewstest::ViewsTest
{
};

// The low bytes 1 to 5 give the node names 0/RP1/CPU0 to 0/RP5/CPU0.
const uint32_t A = 0x0a000101, B = 0x0a000102, C = 0x0a000103, D = 0x0a000104, E = 0x0a000105;

// The reply buffer is set once the fan-out has produced the view's parcel, so a null buffer means
// that the request is still waiting.
bool answered(const regtree_edm_req_t &r)
{
    return r.value.buffer != nullptr;
}

TEST_F(FanOut, TenContextsThenRefusedAndTransactionIds)
{
    set_nodes({A});
    Req reqs[11];
    // None of these requests is completed or answered, so each keeps its context and the tenth
    // takes the last one.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(install_show_active(&reqs[i], INSTMSG_SH_ACTIVE), 0u) << i;
    EXPECT_EQ(install_show_active(&reqs[10], INSTMSG_SH_ACTIVE), INSTMGR_RC_FAILED);
    EXPECT_TRUE(wait_logged("install_show_active: Max number of show context exceeded\n"));
    ASSERT_EQ(sent.size(), 10u) << "nothing multicast for the eleventh";
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(sent[i].msg.msg_id, 8u);
        EXPECT_EQ(sent[i].msg.sh_ctx_index, i);
        EXPECT_EQ(sent[i].msg.sh_txid, i + 1) << "ids run 1, 2, ...";
        EXPECT_TRUE(WIREC_HAS(&sent[i].msg, 7) && WIREC_HAS(&sent[i].msg, 8));
        EXPECT_FALSE(WIREC_HAS(&sent[i].msg, 2)) << "three fields only";
    }
    // After 0xFFFFFFFF comes 1: 0 is never given.
    instmgr_sh_tx_counter = 0xFFFFFFFEu;
    // All ten contexts are busy, so releasing number 3 makes it the only free one and the next
    // request for a context has to return it. The counter then steps from 0xFFFFFFFE to
    // 0xFFFFFFFF, and on the second round past 0 to 1.
    instmgr_sh_cmd_ctx_release(3);
    EXPECT_EQ(instmgr_sh_cmd_ctx_get_free(), 3u);
    EXPECT_EQ(gl_sh_cmd_ctx[3].tx_id, 0xFFFFFFFFu);
    instmgr_sh_cmd_ctx_release(3);
    EXPECT_EQ(instmgr_sh_cmd_ctx_get_free(), 3u);
    EXPECT_EQ(gl_sh_cmd_ctx[3].tx_id, 1u);
}

// With every context busy the command-line views answer at once, each in its
// own way: committed and superseded a row that says so, active a failure.
TEST_F(FanOut, BusyContextsAnswerEachViewsOwnRefusal)
{
    set_nodes({A});
    Req reqs[10];
    // Takes all ten contexts, so that each view below meets the refusal.
    for (auto &r : reqs)
        ASSERT_EQ(install_show_active(&r, INSTMSG_SH_ACTIVE), 0u);
    viewstest::Keys zero(0u);
    Req active, committed, superseded;
    EXPECT_EQ(instmgr_edm_active_get(&active, &zero.keys), REGTREE_FAILURE);
    // Success here means that a parcel was returned; the refusal is in its single row, not in the
    // return code.
    ASSERT_EQ(instmgr_edm_committed_get(&committed, &zero.keys), 0u);
    instmgr_tolv_show_inst_commit_td com{};
    ASSERT_TRUE(decode(committed, &com, instmgr_tolv_show_inst_commit_td_parcel));
    ASSERT_EQ(com.CommittedPackageInfo.count, 1u);
    EXPECT_STREQ(com.CommittedPackageInfo.items[0].ErrorMessage, "Unable to process request");
    parcel_free_indirections(&com, &instmgr_tolv_show_inst_commit_td_parcel);
    ASSERT_EQ(instmgr_edm_superseded_get(&superseded, &zero.keys), 0u);
    instmgr_show_inst_sup_td sup{};
    ASSERT_TRUE(decode(superseded, &sup, instmgr_show_inst_sup_td_parcel));
    ASSERT_EQ(sup.SupersededPackageInfo.count, 1u);
    EXPECT_STREQ(sup.SupersededPackageInfo.items[0].ErrorMessage, "Unable to process request...Try again");
    parcel_free_indirections(&sup, &instmgr_show_inst_sup_td_parcel);
    EXPECT_EQ(sent.size(), 10u) << "nothing multicast for the refused views";
}

// Node answers of an earlier use of a context, and the late completion of
// that earlier use, leave the context's present request alone.
TEST_F(FanOut, StaleAnswersAndCompletionsAreIgnored)
{
    set_nodes({A});
    Req first, second;
    ASSERT_EQ(install_show_active(&first, INSTMSG_SH_ACTIVE), 0u);
    // The inventory has one node, so its reply is the last one awaited and the request is answered
    // although the multicast has not completed. The context goes back with transaction id 0.
    answer(0, A, INSTMSG_SH_ACTIVE_RESP); // before the completion: all of one node answered
    EXPECT_TRUE(answered(first));
    EXPECT_EQ(gl_sh_cmd_ctx[0].tx_id, 0u);

    // Context 0 is free again and is reused. Only the transaction id, now 2, tells the second
    // request from the first.
    ASSERT_EQ(install_show_active(&second, INSTMSG_SH_ACTIVE), 0u);
    ASSERT_EQ(sent[1].msg.sh_ctx_index, 0u);
    EXPECT_EQ(sent[1].msg.sh_txid, 2u);
    // The reply names context 0 with id 1 while the context holds id 2, so it must not be counted.
    answer(0, A, INSTMSG_SH_ACTIVE_RESP); // the first request's id
    EXPECT_TRUE(wait_logged("Obsolete response received for ctx_index 0,txid 1 \n"));
    EXPECT_EQ(gl_sh_cmd_ctx[0].resp_cnt, 0u);

    // The first request's completion arrives now: the context is the
    // second's, and stays as it is.
    complete(0, {{A, 0}});
    EXPECT_TRUE(wait_logged("show command context of 1 is invalid - skipping response\n"));
    // Had the late completion been accepted, it would have left its node list in the second
    // request's context.
    EXPECT_EQ(gl_sh_cmd_ctx[0].node_ids, nullptr);
    EXPECT_FALSE(answered(second));
    // The second request's own completion and reply still work after the stale ones, so nothing in
    // the context was spoiled.
    complete(1, {{A, 0}});
    answer(1, A, INSTMSG_SH_ACTIVE_RESP);
    EXPECT_TRUE(answered(second));
}

// Nodes the request did not reach do not hold the answer, and are named in
// it: the view never shows part of the SDR as if it were all of it.
TEST_F(FanOut, UnacknowledgedNodesDoNotHoldTheAnswer)
{
    const uint32_t F = 0x0a000106;
    // The down node is not part of the live inventory: the request goes to five nodes, and the
    // sixth appears only as a row in the answer.
    set_nodes({A, B, C, D, E});
    gl.node_down_id[0] = F; // reported down by the inventory
    gl.node_down_cnt = 1;
    Req req;
    ASSERT_EQ(install_show_active(&req, INSTMSG_SH_ACTIVE), 0u);
    EXPECT_TRUE(wait_logged("Sending INSTMSG_SH_ACTIVE msg to 5 nodes\n"));
    // Three of five nodes reply before the multicast completes, and in an order that is not the
    // order of the rows.
    answer(0, C, INSTMSG_SH_ACTIVE_RESP, "LC");
    answer(0, A, INSTMSG_SH_ACTIVE_RESP, "RP");
    answer(0, E, INSTMSG_SH_ACTIVE_RESP, "SC");
    EXPECT_FALSE(answered(req));
    // The completion shows that B and D were not reached. Only A, C and E are then awaited, and
    // they have already replied, so the completion itself produces the answer.
    complete(0, {{A, 0}, {B, 5}, {C, 0}, {D, 5}, {E, 0}});
    // gl outlives the test and TearDown does not reset this count, so it is put back before the
    // first assertion that could end the test.
    gl.node_down_cnt = 0;
    ASSERT_TRUE(answered(req));
    instmgr_tolv_show_inst_act_td rec{};
    ASSERT_TRUE(decode(req, &rec, instmgr_tolv_show_inst_act_td_parcel));
    // Six rows: three replies, two nodes that were not reached and one that is down.
    ASSERT_EQ(rec.ActivePackageInfo.count, 6u);
    // Card order: route processor, system controller, line card; then the
    // nodes of no known card, by node id.
    EXPECT_STREQ(rec.ActivePackageInfo.items[0].NodeType, "RP");
    EXPECT_STREQ(rec.ActivePackageInfo.items[1].NodeType, "SC");
    EXPECT_STREQ(rec.ActivePackageInfo.items[2].NodeType, "LC");
    const std::string unreached = "    Node did not answer: its install agent cannot be reached (the node is down "
                                  "or not yet back after a reload).\t\n";
    EXPECT_EQ(std::string(rec.ActivePackageInfo.items[3].ErrorMessage), "Node 0/RP2/CPU0 \n" + unreached);
    EXPECT_EQ(std::string(rec.ActivePackageInfo.items[4].ErrorMessage), "Node 0/RP4/CPU0 \n" + unreached);
    EXPECT_STREQ(rec.ActivePackageInfo.items[5].ErrorMessage, "Node 0/RP6/CPU0 \n    Node is down.\t\n");
    EXPECT_STREQ(rec.ActivePackageInfo.items[0].ActivePackages,
                 "\n        zorv-mini-x64-7.1.1 version=7.1.1 [Boot image]\n        pkg-a-1.0.0-r1\n");
    // The boot image counts as a package: it and pkg-a make 2.
    EXPECT_EQ(rec.ActivePackageInfo.items[0].NumberOfActivePackages, 2);
    EXPECT_TRUE(logged("node 10.0.1.2 had error 0x5\n"));
    parcel_free_indirections(&rec, &instmgr_tolv_show_inst_act_td_parcel);
}

TEST_F(FanOut, SilentNodeIsUnresponsiveAtTheTimeLimit)
{
    set_nodes({A, B});
    Req req;
    ASSERT_EQ(install_show_committed(&req, INSTMSG_SH_COMMITTED), 0u);
    // Both nodes were reached, so B is awaited until the time limit, unlike a node that the
    // multicast could not reach.
    complete(0, {{A, 0}, {B, 0}});
    answer(0, A, INSTMSG_SH_COMMITTED_RESP, "RP");
    // An empty job works as a barrier: when it has run, the work queued on the reactor before it
    // is done.
    on_reactor([] {}); // the leaf was started by then
    ASSERT_NE(gl_sh_cmd_ctx[0].timer_leaf, nullptr);
    // The clock is moved by hand, 29 seconds and then one more, and the timer tree is told to look
    // at it each time. The request has to wait at 29 seconds and give up at 30.
    tstamp_advance_ns(29'000'000'000ull);
    on_reactor([] { treetimer_tree_recheck(gl.timer_tree); });
    EXPECT_FALSE(answered(req));
    tstamp_advance_ns(1'000'000'000ull);
    on_reactor([] { treetimer_tree_recheck(gl.timer_tree); });
    ASSERT_TRUE(wait_logged("instmgr_show_timer response not received from inst_agent within specified time"));
    on_reactor([] {}); // the timer's answer follows its log line on the reactor
    ASSERT_TRUE(answered(req));
    instmgr_tolv_show_inst_commit_td rec{};
    ASSERT_TRUE(decode(req, &rec, instmgr_tolv_show_inst_commit_td_parcel));
    ASSERT_EQ(rec.CommittedPackageInfo.count, 2u);
    // A replied as a route processor and comes first; B has no known card, so its row follows with
    // the message.
    EXPECT_STREQ(rec.CommittedPackageInfo.items[1].ErrorMessage,
                 "Node 0/RP2/CPU0 \n    Node unresponsive (possible ongoing install operation).\n    Please try "
                 "command later\t\n");
    EXPECT_STREQ(rec.CommittedPackageInfo.items[0].ErrorMessage, "");
    parcel_free_indirections(&rec, &instmgr_tolv_show_inst_commit_td_parcel);
    // Running into the time limit gives the context back just as a full set of replies does.
    EXPECT_EQ(gl_sh_cmd_ctx[0].tx_id, 0u);
}

// The superseded view lists the nodes in one order however their answers
// arrive.
TEST_F(FanOut, SupersededRowsKeepOneOrderWhateverTheArrival)
{
    set_nodes({A, B, C, D});
    // The same four replies in order, reversed and mixed, with the card types unchanged.
    const std::vector<std::pair<uint32_t, const char *>> arrivals[] = {
        {{A, "RP"}, {B, "RP"}, {C, "LC"}, {D, "LC"}},
        {{D, "LC"}, {C, "LC"}, {B, "RP"}, {A, "RP"}},
        {{C, "LC"}, {A, "RP"}, {D, "LC"}, {B, "RP"}},
    };
    for (const auto &order : arrivals) {
        // Sends pile up over the rounds, so each round takes the index of its own multicast before
        // it makes the request.
        const size_t k = sent.size();
        Req req;
        ASSERT_EQ(install_show_superseded(&req, INSTMSG_SH_SUPERSEDED), 0u);
        complete(k, {{A, 0}, {B, 0}, {C, 0}, {D, 0}});
        for (const auto &[ip, card] : order)
            answer(k, ip, INSTMSG_SH_SUPERSEDED_RESP, card);
        ASSERT_TRUE(answered(req));
        instmgr_show_inst_sup_td rec{};
        ASSERT_TRUE(decode(req, &rec, instmgr_show_inst_sup_td_parcel));
        std::vector<std::string> locations;
        for (uint32_t i = 0; i < rec.SupersededPackageInfo.count; ++i)
            locations.push_back(rec.SupersededPackageInfo.items[i].Location);
        // Route processors come before line cards, and within a card type the nodes go by id, so
        // all three rounds must give this list.
        EXPECT_EQ(locations, (std::vector<std::string>{"0/RP1/CPU0", "0/RP2/CPU0", "0/RP3/CPU0", "0/RP4/CPU0"}));
        parcel_free_indirections(&rec, &instmgr_show_inst_sup_td_parcel);
    }
}

// The show gate: what an operation in its blocking phase refuses.
TEST_F(FanOut, ShowGate)
{
    // One refusing action is enough: {1, 3} refuses the active view although {1} alone allows it.
    // The gate also depends on the view, since action 3 refuses five of them here but lets
    // "request" through.
    struct Case {
        std::vector<uint32_t> actions;
        const char *view;
        uint32_t allowed;
    };
    const Case cases[] = {
        {{3}, "active", 0},   {{3}, "committed", 0}, {{3}, "superseded", 0}, {{3}, "prepare", 0},
        {{3}, "inactive", 0}, {{3}, "request", 1},   {{1, 3}, "active", 0},  {{1}, "active", 1},
        {{2}, "prepare", 0},  {{4}, "active", 0},    {{7}, "active", 0},     {{5}, "active", 1},
    };
    instmgr_fsm_operation *op = swdtest::DaemonFixture::start_op(300);
    for (const Case &c : cases) {
        op->fsm_input.action_cnt = static_cast<uint32_t>(c.actions.size());
        for (size_t i = 0; i < c.actions.size(); ++i)
            op->fsm_input.action[i] = c.actions[i];
        // The message shows only the first action of a case, so a failure of {1, 3} is reported as
        // "active 1".
        EXPECT_EQ(instmgr_is_show_allowed(c.view), c.allowed) << c.view << " " << c.actions[0];
    }
    gl.op_in_progress = 0;
    EXPECT_EQ(instmgr_is_show_allowed("active"), 1u);
}

// A node's active and committed answers while a reload is pending after an
// install operation (its marker, root's own file): the boot partition line
// carries the warning.
TEST_F(FanOut, PendingReloadWarnsInTheNodesAnswers)
{
    set_nodes({A});
    // The round without the marker has to come first, because the file stays in place once it is
    // written.
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        if (pending)
            root.write(INSTMGR_MANUAL_RELOAD, "Op_id 7");
        // Each round makes two requests, active at k and committed at k + 1, so k is 0 in the
        // first round and 2 in the second.
        const size_t k = sent.size();
        Req active, committed;
        ASSERT_EQ(install_show_active(&active, INSTMSG_SH_ACTIVE), 0u);
        complete(k, {{A, 0}});
        answer(k, A, INSTMSG_SH_ACTIVE_RESP, "RP");
        ASSERT_TRUE(answered(active));
        instmgr_tolv_show_inst_act_td rec{};
        ASSERT_TRUE(decode(active, &rec, instmgr_tolv_show_inst_act_td_parcel));
        ASSERT_EQ(rec.ActivePackageInfo.count, 1u);
        // "zorv_lv1" is the volume name that answer() puts into every reply; the warning is added
        // to it when the view is built.
        const char *partition = pending ? "zorv_lv1    WARNING: Reload pending after install operation\n" : "zorv_lv1";
        EXPECT_STREQ(rec.ActivePackageInfo.items[0].BootPartitionName, partition);
        parcel_free_indirections(&rec, &instmgr_tolv_show_inst_act_td_parcel);

        ASSERT_EQ(install_show_committed(&committed, INSTMSG_SH_COMMITTED), 0u);
        complete(k + 1, {{A, 0}});
        answer(k + 1, A, INSTMSG_SH_COMMITTED_RESP, "RP");
        ASSERT_TRUE(answered(committed));
        instmgr_tolv_show_inst_commit_td com{};
        ASSERT_TRUE(decode(committed, &com, instmgr_tolv_show_inst_commit_td_parcel));
        ASSERT_EQ(com.CommittedPackageInfo.count, 1u);
        EXPECT_STREQ(com.CommittedPackageInfo.items[0].BootPartitionName, partition);
        parcel_free_indirections(&com, &instmgr_tolv_show_inst_commit_td_parcel);
    }

    // The node booted after the marker was written: that was the reload,
    // and the warning ends with it, before the daemon's first start since
    // then removes the marker.
    timespec now{};
    // File times are kept in wall-clock time, so the times written below are taken from the same
    // clock.
    ASSERT_TRUE(swd::wall_now(now));
    // The marker is dated one hour back and the boot one minute back. The boot is the later of the
    // two, so the reload counts as done.
    const timespec written[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root.path(INSTMGR_MANUAL_RELOAD).c_str(), written, 0), 0);
    root.write(swd::k_node_boot_file, std::to_string(now.tv_sec - 60) + "\n");
    const size_t k = sent.size();
    Req active;
    ASSERT_EQ(install_show_active(&active, INSTMSG_SH_ACTIVE), 0u);
    complete(k, {{A, 0}});
    answer(k, A, INSTMSG_SH_ACTIVE_RESP, "RP");
    ASSERT_TRUE(answered(active));
    instmgr_tolv_show_inst_act_td rec{};
    ASSERT_TRUE(decode(active, &rec, instmgr_tolv_show_inst_act_td_parcel));
    ASSERT_EQ(rec.ActivePackageInfo.count, 1u);
    EXPECT_STREQ(rec.ActivePackageInfo.items[0].BootPartitionName, "zorv_lv1");
    parcel_free_indirections(&rec, &instmgr_tolv_show_inst_act_td_parcel);
    EXPECT_EQ(access(root.path(INSTMGR_MANUAL_RELOAD).c_str(), F_OK), 0) << "still there";
    // A marker written since the boot is pending.
    root.write(swd::k_node_boot_file, std::to_string(now.tv_sec - 7200) + "\n");
    // The boot is now two hours back and the marker still one hour, so the marker is the later one
    // and the reload is pending again.
    EXPECT_EQ(instmgr_manual_reload_pending(nullptr), 1);
}

} // namespace

namespace
{

// A one-node view of the management agent: the node's package lines split by
// the package script (the stand-in of the source tree), the node's text handed
// over as one word, so that a name with shell text in it runs nothing.
TEST_F(FanOut, OneNodeViewSplitsTheNodesPackagesWithoutAShell)
{
    // The view runs the package script as a program from the test's root, so the script is copied
    // there and made executable.
    root.write("/pkg/bin/swtasks.py", swdtest::read_file(SWD_SOURCE_DIR "/platform/scripts/pkg/bin/swtasks.py"));
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    set_nodes({A, B});
    regtree_edm_keys_t loc{};
    loc.count = 1;
    // A '/' would split the key into several path items, so the location is written with '_' and
    // turned back into 0/RP2/CPU0 by the view.
    loc.key[0] = "0_RP2_CPU0"; // node B
    Req req;
    // Suspended means that the request stays open: the answer is put into `req` later, when the
    // nodes have replied.
    ASSERT_EQ(instmgr_edm_packages_active_node_get(&req, &loc), REGTREE_SUSPENDED);
    EXPECT_EQ(node_name, nullptr) << "taken over by the fan-out";
    EXPECT_STREQ(gl_sh_cmd_ctx[0].req_location, "0/RP2/CPU0");
    complete(0, {{A, 0}, {B, 0}});
    // Node A replies as well, with a package of its own, although only B was asked for; the second
    // half of the test shows that this package stays out of the result.
    answer(0, A, INSTMSG_YANG_SH_ACTIVE_RESP, "RP", {"pkg-x-9.0.0-r9"});
    answer(0, B, INSTMSG_YANG_SH_ACTIVE_RESP, "RP", {"pkg-a-1.0.0-r1", "pkg-b-2.0.0-r2'$(touch hostile)'"});
    EXPECT_EQ(gl_sh_cmd_ctx[0].tx_id, 0u) << "answered";
    // The command in the package name would create a file called "hostile", either under the
    // test's root or in the working directory, so both places are checked.
    EXPECT_NE(access(root.path("/hostile").c_str(), F_OK), 0);
    EXPECT_NE(access("hostile", F_OK), 0);
    EXPECT_TRUE(logged("pkg_name[2] is pkg-b-2.0.0-r2'$(touch hostile)'\n")) << "the name reached the script whole";

    // Without shell text the node's packages come back split.
    Req plain;
    ASSERT_EQ(instmgr_edm_packages_active_node_get(&plain, &loc), REGTREE_SUSPENDED);
    // This is the second multicast of the test, hence index 1.
    complete(1, {{A, 0}, {B, 0}});
    answer(1, A, INSTMSG_YANG_SH_ACTIVE_RESP, "RP", {"pkg-x-9.0.0-r9"});
    answer(1, B, INSTMSG_YANG_SH_ACTIVE_RESP, "RP", {"pkg-a-1.0.0-r1"});
    inst_packages_parcel rec{};
    ASSERT_TRUE(decode(plain, &rec, inst_packages_parcel_parcel));
    // A's pkg-x is not counted: the two rows are B's boot image and pkg-a.
    ASSERT_EQ(rec.Packages.count, 2u) << "the boot image and the node's package";
    // "pkg-a-1.0.0-r1" is split from its end, as the name itself contains a dash: the name is
    // pkg-a and the release r1.
    EXPECT_STREQ(rec.Packages.items[1].Name, "pkg-a");
    EXPECT_STREQ(rec.Packages.items[1].Release, "r1");
    parcel_free_indirections(&rec, &inst_packages_parcel_parcel);
}

// The all-nodes package view read through the system database: one entry
// per answering node, named by its location with the separators swapped,
// each holding that node's package rows.
class ServedFanOut : public viewstest::ServedViews
{
};

TEST_F(ServedFanOut, AllNodesDataListHasAnEntryPerNode)
{
    root.write("/pkg/bin/swtasks.py", swdtest::read_file(SWD_SOURCE_DIR "/platform/scripts/pkg/bin/swtasks.py"));
    ASSERT_EQ(chmod(root.path("/pkg/bin/swtasks.py").c_str(), 0755), 0);
    set_nodes({A, B});
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    uint32_t rc = REGTREE_FAILURE;
    // The read blocks until the nodes have replied, and the replies come from this thread, so it
    // needs a thread of its own. It writes rc, count and list by reference; they are looked at
    // only after the join.
    std::thread read([&] { rc = regtree_datalist(reader, "packages/active/node/all", nullptr, &count, &list, 0); });
    {
        // The data-manager thread multicasts the request.
        std::unique_lock lk(sent_mu);
        // The predicate also covers a request that was multicast before the wait began, when no
        // further notification would come.
        ASSERT_TRUE(sent_cv.wait_for(lk, std::chrono::seconds(60), [this] { return !sent.empty(); }));
    }
    // The lock is released by now. One request gives one multicast here, so `sent` no longer
    // changes while the replies are made from it.
    complete(0, {{A, 0}, {B, 0}});
    answer(0, A, INSTMSG_YANG_SH_ALL_ACTIVE_RESP, "RP", {"pkg-x-9.0.0-r9"});
    answer(0, B, INSTMSG_YANG_SH_ALL_ACTIVE_RESP, "RP", {"pkg-a-1.0.0-r1"});
    read.join();
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(regtree_datalist_start(list), 0u);
    std::string seen;
    // The end of the list is a successful call that returns a null name, not an error code.
    for (;;) {
        const char *name = nullptr;
        uint32_t kind = 0, len = 0;
        const void *data = nullptr;
        ASSERT_EQ(regtree_datalist_next(list, &name, &kind, &data, &len, 0), 0u);
        if (name == nullptr)
            break;
        inst_packages_parcel rec{};
        ASSERT_EQ(parcel_decode(data, len, &rec, &inst_packages_parcel_parcel), 0u) << name;
        seen += std::string(name) + ":";
        // A missing name is shown as "-", because a null pointer cannot be added to a std::string.
        for (uint32_t i = 0; i < rec.Packages.count; ++i)
            seen += std::string(" ") + (rec.Packages.items[i].Name != nullptr ? rec.Packages.items[i].Name : "-");
        seen += "\n";
        parcel_free_indirections(&rec, &inst_packages_parcel_parcel);
    }
    regtree_datalist_free(list);
    // One line per node: the location with '_' for '/', then the boot image and the node's own
    // package, with only the name part of each.
    EXPECT_EQ(seen, "0_RP1_CPU0: zorv-mini-x64 pkg-x\n0_RP2_CPU0: zorv-mini-x64 pkg-a\n");
}

} // namespace
