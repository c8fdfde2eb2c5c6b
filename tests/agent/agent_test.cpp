// The agent's answers to every install message, its software change with
// rollback and idempotent resends, and what survives its restart.
#include "agent_harness.hpp"

#include "instcomm_verify.h"
#include "swd/provision.hpp"

namespace
{

using namespace agenttest;
using swagent::Reply;

// Every handled id gets one reply that the daemon's reading rules accept;
// ids only agents send, id 0 and unknown ids get none.
TEST_F(AgentTest, EveryRequestGetsItsReplyAndAgentIdsAreDropped)
{
    node.prepared = {"fibd-1.1-r1"};
    struct Case {
        uint32_t id;
        uint32_t reply;
    };
    const Case cases[] = {{2, 2},   {3, 3},   {12, 12}, {4, 4},   {5, 5},   {6, 6},   {13, 13}, {14, 15},
                          {17, 17}, {18, 18}, {19, 19}, {25, 26}, {27, 27}, {29, 29}, {8, 9},   {20, 21},
                          {23, 24}, {30, 31}, {32, 33}, {34, 35}, {36, 37}, {38, 39}};
    for (const Case &c : cases) {
        Req r{.id = c.id, .op = 7, .names = {"fibd-1.1-r1"}, .seq = 0, .ctx = 1, .txid = 5};
        if (c.id == 3 || c.id == 12) {
            r.activate = true;
            r.restart_type = 1;
        }
        Reply rep = ask_one(r);
        EXPECT_EQ(rep.node_id, 0x201u) << c.id;
        EXPECT_EQ(rep.msg_id, c.reply) << c.id;
        EXPECT_EQ(rep.op_id, 7u) << c.id;
        EXPECT_TRUE(rep.result.has_value()) << c.id;
    }
    for (uint32_t id : {0u, 9u, 11u, 15u, 22u, 40u})
        EXPECT_TRUE(ask(Req{.id = id, .op = 7}).empty()) << id;
    EXPECT_TRUE(logged("unexpected message id 0"));
    sent.clear();
    agent->handle("\xff\xff", 2);
    EXPECT_TRUE(sent.empty());
}

TEST_F(AgentTest, ShowsDescribeActiveAndCommittedSets)
{
    Reply active = ask_one(Req{.id = 8, .ctx = 3, .txid = 42});
    EXPECT_EQ(active.msg_id, 9u);
    EXPECT_EQ(active.sh_ctx_index, 3u);
    EXPECT_EQ(active.sh_txid, 42u);
    EXPECT_EQ(active.node_type, "LC");
    ASSERT_TRUE(active.profile);
    EXPECT_EQ(active.profile->lv_name, "lv0");
    EXPECT_EQ(active.profile->image_name, "quilvane-mini-x");
    EXPECT_EQ(active.profile->version, "7.1.1");
    ASSERT_EQ(active.profile->packages.size(), 1u);
    EXPECT_EQ(active.profile->packages[0].name, "fibd-1.0-r1");
    EXPECT_EQ(active.profile->packages[0].rpms, std::vector<std::string>{"fibd-1.0-r1"});

    // Nothing committed yet: the committed show lists no package.
    Reply committed = ask_one(Req{.id = 20, .ctx = 3, .txid = 43});
    EXPECT_EQ(committed.msg_id, 21u);
    ASSERT_TRUE(committed.profile);
    EXPECT_TRUE(committed.profile->packages.empty());
}

// Commit is learnt from SYSTEM_STATUS: only with profiles_equal and an SDR
// profile whose package set is the node's active set.
TEST_F(AgentTest, CommitLearntOnlyFromAMatchingEqualProfile)
{
    swagent::Profile same = agent->active_profile();
    swagent::Profile other = same;
    other.packages[0].rpms = {"fibd-0.9-r1"};
    struct Case {
        swagent::Profile profile;
        bool equal;
        std::string committed;
        bool out_of_sync;
    };
    const Case cases[] = {
        {same, false, "", false}, {other, true, "", true}, {same, true, "img-1.0-r1:fibd-1.0-r1", false}};
    for (const Case &c : cases) {
        logs.clear();
        EXPECT_TRUE(ask(Req{.id = 10, .profile = c.profile, .profiles_equal = c.equal}).empty());
        EXPECT_EQ(agent->state().committed, c.committed);
        EXPECT_EQ(logged("node out of sync with SDR software profile"), c.out_of_sync);
    }
    EXPECT_EQ(ask_one(Req{.id = 20}).profile->packages.size(), 1u);
}

TEST_F(AgentTest, ProcessRestartChangeSwitchesOnceAndFinishes)
{
    node.prepared = {"fibd-1.1-r1"};
    Req begin{.id = 3, .op = 7, .names = {"fibd-1.1-r1"}, .seq = 0, .restart_type = 1, .activate = true};
    Reply b = ask_one(begin);
    EXPECT_EQ(b.result, 0u);
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1"); // nothing switched before the point of no return
    EXPECT_TRUE(node.installed.count("fibd-1.1-r1"));

    Req go = begin;
    go.id = 12;
    Reply g = ask_one(go);
    EXPECT_EQ(g.result, 0u);
    ASSERT_TRUE(g.swc_go);
    EXPECT_EQ(g.swc_go->proc_names, std::vector<std::string>{"fibd"});
    EXPECT_EQ(g.swc_go->impact_codes, std::vector<uint32_t>{2});
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.1-r1");
    EXPECT_EQ(node.restarts, 1);

    // A resent GO is answered from the cache, byte for byte, without a
    // second switch.
    std::string first = sent.front();
    EXPECT_EQ(ask_one(go).swc_go->proc_names, g.swc_go->proc_names);
    EXPECT_EQ(sent.front(), first);
    EXPECT_EQ(node.restarts, 1);

    Reply e = ask_one(Req{.id = 4, .op = 7});
    EXPECT_EQ(e.result, 0u);
    EXPECT_EQ(e.agent_restart_pending, false);
    EXPECT_FALSE(node.installed.count("fibd-1.0-r1"));
    EXPECT_EQ(restart_me, 0);
}

// A sequential change ends each sub-operation with its own SWC_END, which
// names no sub-operation: each finishes its own change (the replaced
// release leaves the database at the end of the second), and only a
// repeated end is answered from the cache.
TEST_F(AgentTest, EachSubOperationOfASequenceEndsItsOwnChange)
{
    node.prepared = {"bgpd-1.0-r1", "fibd-1.1-r1"};
    const char *const order[] = {"bgpd-1.0-r1", "fibd-1.1-r1"};
    for (uint32_t seq = 0; seq < 2; ++seq) {
        SCOPED_TRACE(order[seq]);
        Req begin{.id = 3, .op = 7, .names = {order[seq]}, .seq = seq, .restart_type = 1, .activate = true};
        EXPECT_EQ(ask_one(begin).result, 0u);
        begin.id = 12;
        EXPECT_EQ(ask_one(begin).result, 0u);
        EXPECT_EQ(ask_one(Req{.id = 4, .op = 7}).result, 0u);
        EXPECT_FALSE(logged("message 4 of op 7 answered again from the cache"));
    }
    EXPECT_EQ(node.ldpath, "img-1.0-r1:bgpd-1.0-r1:fibd-1.1-r1");
    EXPECT_EQ(node.installed, (std::set<std::string>{"img-1.0-r1", "bgpd-1.0-r1", "fibd-1.1-r1"}));
    EXPECT_EQ(ask_one(Req{.id = 4, .op = 7}).result, 0u);
    EXPECT_TRUE(logged("message 4 of op 7 answered again from the cache"));
}

TEST_F(AgentTest, AbortBeforeThePointOfNoReturnRestoresTheNode)
{
    node.prepared = {"fibd-1.1-r1"};
    auto before = node.installed;
    ask_one(Req{.id = 3, .op = 8, .names = {"fibd-1.1-r1"}, .restart_type = 1, .activate = true});
    Reply a = ask_one(Req{.id = 13, .op = 8});
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(node.installed, before);
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1");
    EXPECT_TRUE(agent->state().changes.empty());
    // A node that never began answers too.
    EXPECT_EQ(ask_one(Req{.id = 13, .op = 9}).result, 0u);
}

TEST_F(AgentTest, UnpreparedPackageFailsBeginAndGoWithoutBegin)
{
    Reply b = ask_one(Req{.id = 3, .op = 7, .names = {"fibd-1.1-r1"}, .restart_type = 1, .activate = true});
    EXPECT_EQ(b.result, swagent::kRcNotPrepared);
    EXPECT_EQ(b.error_text, "E:Package fibd-1.1-r1 was not prepared on this node;R:Run install prepare again;");
    Reply g = ask_one(Req{.id = 12, .op = 11, .names = {"fibd-1.1-r1"}, .restart_type = 1, .activate = true});
    EXPECT_EQ(g.result, swagent::kRcFailed);
    EXPECT_EQ(g.error_text, "E:No software change begun for operation 11;");
}

// Pushed files join the prepare store of the running prepare, which an
// activation then finds; files of an aborted prepare that still arrive are
// deleted, and the prepare store survives an agent restart. The status names
// a prepare only while its files stand.
TEST_F(AgentTest, PushedFilesArePreparedUnlessTheirPrepareWasAborted)
{
    EXPECT_EQ(ask_one(Req{.id = 2, .op = 7}).result, 0u);
    agent->file_received("fibd-1.1-r1.x86_64.rpm");
    EXPECT_EQ(agent->state().prepared_op, 7u);
    EXPECT_EQ(agent->state().prepared,
              (std::vector<swagent::PreparedFile>{{"fibd-1.1-r1.x86_64.rpm", "md5-of-fibd-1.1-r1.x86_64.rpm"}}));
    boot();
    EXPECT_EQ(agent->state().prepared.size(), 1u);
    Reply b = ask_one(Req{.id = 3, .op = 7, .names = {"fibd-1.1-r1"}, .restart_type = 1, .activate = true});
    EXPECT_EQ(b.result, 0u) << b.error_text.value_or("");

    EXPECT_NE(agent->status_text().find("prepared_op 7\n"), std::string::npos);
    EXPECT_EQ(ask_one(Req{.id = 6, .op = 8}).result, 0u);
    EXPECT_TRUE(agent->state().prepared.empty());
    // The status names no prepare once it was aborted.
    EXPECT_NE(agent->status_text().find("prepared_op 0\n"), std::string::npos) << agent->status_text();
    agent->file_received("late-1.0-r1.x86_64.rpm");
    EXPECT_EQ(node.dropped, std::vector<std::string>{"late-1.0-r1.x86_64.rpm"});
    EXPECT_TRUE(agent->state().prepared.empty());
    EXPECT_EQ(node.prepared.count("late-1.0-r1"), 0u);

    // The next prepare keeps its files again.
    EXPECT_EQ(ask_one(Req{.id = 2, .op = 9}).result, 0u);
    agent->file_received("late-1.0-r1.x86_64.rpm");
    EXPECT_EQ(agent->state().prepared.size(), 1u);
    EXPECT_NE(agent->status_text().find("prepared_op 9\n"), std::string::npos) << agent->status_text();
    // A prepare clean (operation 10) empties the store: no prepare stands.
    EXPECT_EQ(ask_one(Req{.id = 2, .op = 10}).result, 0u);
    EXPECT_NE(agent->status_text().find("prepared_op 0\n"), std::string::npos) << agent->status_text();
}

// The agent dies right after the switch; the restarted agent answers the
// resent GO once, with the same list, and restarts nothing again. The
// crash fault fired once and stays spent across the restart.
TEST_F(AgentTest, CrashAfterSwitchThenResendGivesOneReplyAndOneRestart)
{
    node.prepared = {"fibd-1.1-r1"};
    std::string err;
    ASSERT_EQ(agent->add_fault("crash point=after-apply msg=12 count=1", &err), 0) << err;
    Req begin{.id = 3, .op = 7, .names = {"fibd-1.1-r1"}, .seq = 0, .restart_type = 1, .activate = true};
    ask_one(begin);
    Req go = begin;
    go.id = 12;
    EXPECT_THROW(ask(go), Crashed);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(node.restarts, 1);

    boot();
    std::vector<Reply> r = ask(go);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0u);
    EXPECT_EQ(r[0].swc_go->proc_names, std::vector<std::string>{"fibd"});
    EXPECT_EQ(node.restarts, 1);
    EXPECT_EQ(agent->list_faults(), std::vector<std::string>{"crash msg=12 count=0 point=after-apply"});
}

TEST_F(AgentTest, AgentRestartAskedAtEndExitsAfterTheAcknowledgement)
{
    node.prepared = {"fibd-1.1-r1"};
    std::string err;
    ASSERT_EQ(agent->add_fault("restart agent msg=3", &err), 0) << err;
    Req begin{.id = 3, .op = 7, .names = {"fibd-1.1-r1"}, .restart_type = 1, .activate = true};
    ask_one(begin);
    begin.id = 12;
    EXPECT_TRUE(ask_one(begin).swc_go->restart_agent);
    EXPECT_EQ(ask_one(Req{.id = 4, .op = 7}).agent_restart_pending, true);
    EXPECT_EQ(restart_me, 0);
    const std::string end = sent.at(0);
    agent->reply_status(4, end, 0x40101278ca100bf1ULL);
    EXPECT_EQ(restart_me, 0);
    agent->reply_status(4, end, 0);
    EXPECT_EQ(restart_me, 1);
    boot();
    EXPECT_TRUE(logged("agent restarted as operation 7 asked"));
}

// The self test after a process-restart change reports a program that the
// change restarted and that does not run, or that runs as the process it was
// before the switch: the proc-no-restart fault holds back the restart.
TEST_F(AgentTest, SelfTestAfterAChangeFindsAProgramNotRestarted)
{
    struct Case {
        const char *what, *fault;
        bool runs;
        uint64_t result;
    } cases[] = {
        {"restarted", nullptr, true, 0},
        {"does not run after the switch", nullptr, false, swagent::kRcProcNotRestarted},
        {"restart held back", "proc-no-restart msg=12 count=1", true, swagent::kRcProcNotRestarted},
    };
    uint32_t op = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        node.prepared = {"fibd-1.1-r1"};
        node.wanted = {"fibd"};
        node.pids = {{"fibd", 100}};
        std::string err;
        if (c.fault != nullptr) {
            ASSERT_EQ(agent->add_fault(c.fault, &err), 0) << err;
        }
        Req change{.id = 3, .op = op, .names = {"fibd-1.1-r1"}, .restart_type = 1, .activate = true};
        ask_one(change);
        change.id = 12;
        ask_one(change);
        if (!c.runs)
            node.pids.clear();
        Reply r = ask_one(Req{.id = 25, .op = op, .new_request = true, .sw_changed = true});
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.error_text.value_or(""), c.result == 0 ? "" : "E:Process fibd did not restart;R:Reload the node;");
        ask_one(Req{.id = 4, .op = op++});
    }
}

// A reply the lead never acknowledged goes out again, once, when a new lead
// is adopted; an acknowledged one does not.
TEST_F(AgentTest, UnacknowledgedRepliesAreSentAgainToTheNextLead)
{
    node.prepared = {"fibd-1.1-r1"};
    Req begin{.id = 3, .op = 7, .names = {"fibd-1.1-r1"}, .restart_type = 1, .activate = true};
    ask_one(begin);
    const std::string begun = sent.at(0);
    begin.id = 12;
    ask_one(begin);
    const std::string gone = sent.at(0);
    agent->reply_status(3, begun, 0);
    agent->reply_status(12, gone, 0x40101278ca100bf1ULL);

    sent.clear();
    agent->lead_changed(0x7f090101, 4242, true);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(swagent::decode_reply(sent[0])->msg_id, INSTMSG_MSG_GET_SYSTEM_STATUS);
    EXPECT_EQ(sent[1], gone);
    EXPECT_TRUE(logged("reply 12 of op 7 sent again to the new lead"));

    agent->reply_status(12, gone, 0);
    sent.clear();
    agent->lead_changed(0x7f090101, 4243, true);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(AgentTest, ChecksReportTheirCodes)
{
    struct Case {
        std::string fault;
        Req req;
        uint64_t result;
        std::string text_has;
    };
    std::string disk = "total_kb=500\nfibd 500\n";
    const Case cases[] = {
        {"", Req{.id = 27, .op = 3, .disk = disk}, 0, "Free 1000000 KB, required 500 KB"},
        {"disk free_kb=100", Req{.id = 27, .op = 3, .disk = disk}, swagent::kRcDiskShort, "on /install"},
        {"", Req{.id = 27, .op = 3, .disk = std::string("unreadable")}, 0, "required 0 KB"},
        {"selftest code=0x40101278ca10081d", Req{.id = 25, .op = 3}, 0x40101278ca10081dULL, ""},
        {"", Req{.id = 14, .op = 3}, 0, "SOFTWARE PROFILE VERIFICATION START"},
        {"verify anomaly", Req{.id = 14, .op = 3}, swagent::kRcAnomaly, "SOFTWARE PROFILE VERIFICATION START"},
        {"refuse code=0x40101278ca100801 text=\"E:disk error;\" msg=3", Req{.id = 3, .op = 3}, 0x40101278ca100801ULL,
         "E:disk error;"},
    };
    uint32_t op = 30;
    for (Case c : cases) {
        c.req.op = ++op; // a repeated op would be answered from the cache
        agent->clear_faults();
        std::string err;
        if (!c.fault.empty()) {
            ASSERT_EQ(agent->add_fault(c.fault, &err), 0) << err;
        }
        Reply r = ask_one(c.req);
        EXPECT_EQ(r.result, c.result) << c.fault;
        EXPECT_NE(r.error_text.value_or("").find(c.text_has), std::string::npos) << r.error_text.value_or("");
    }
    node.mask = 0x1c;
    EXPECT_EQ(ask_one(Req{.id = 5, .op = 4, .names = {"fibd-1.0-r1"}}).restart_mask, 0x1cu);
}

// A verify that an earlier agent was running when it died is reported as
// interrupted once VERIFY_ABORT comes; one that never ran is ignored.
TEST_F(AgentTest, VerifyAbortAfterRestartReportsTheInterruptedVerify)
{
    std::string err;
    ASSERT_EQ(agent->add_fault("crash point=after-apply msg=14", &err), 0);
    EXPECT_THROW(ask(Req{.id = 14, .op = 21}), Crashed);
    // The crash came after the verify ended; make it look cut short.
    swagent::AgentState s = agent->state();
    s.verify_op = 21;
    s.faults.clear();
    ASSERT_EQ(swagent::save_state(s), 0);
    boot();
    EXPECT_TRUE(ask(Req{.id = 16, .op = 20}).empty());
    Reply r = ask_one(Req{.id = 16, .op = 21});
    EXPECT_EQ(r.msg_id, 15u);
    EXPECT_EQ(r.result, swagent::kRcRestartedInVerify);
    EXPECT_EQ(r.error_text, "E:Node restarted during verification;");
    EXPECT_TRUE(ask(Req{.id = 16, .op = 21}).empty());
}

// Faults on the way out: each changes the reply as the daemon must survive.
TEST_F(AgentTest, ReplyFaultsChangeWhatTheLeadGets)
{
    std::string err;
    ASSERT_EQ(agent->add_fault("dup msg=2 count=1", &err), 0);
    EXPECT_EQ(ask(Req{.id = 2, .op = 5}).size(), 2u);
    ASSERT_EQ(agent->add_fault("wrong-op msg=6 count=1", &err), 0);
    EXPECT_EQ(ask_one(Req{.id = 6, .op = 5}).op_id, 6u);
    ASSERT_EQ(agent->add_fault("omit field=4 msg=29 count=1", &err), 0);
    EXPECT_FALSE(ask_one(Req{.id = 29, .op = 5}).result.has_value());
    ASSERT_EQ(agent->add_fault("silent msg=27 count=1", &err), 0);
    EXPECT_TRUE(ask(Req{.id = 27, .op = 5}).empty());
    ASSERT_EQ(agent->add_fault("garbage msg=8 count=1", &err), 0);
    sent.clear();
    std::string b = Req{.id = 8}.encode();
    agent->handle(b.data(), b.size());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(swagent::decode_reply(sent[0]).has_value());
}

// A node's boot lays the SDR's software when it differs from the node's set,
// after ending a change under way; a start of the agent alone, a boot
// without the SDR's software and a reload into the node's own committed set
// keep the node's set.
TEST_F(AgentTest, ANodeThatBootsRunsTheSdrSoftware)
{
    const swagent::SdrSoftware bgpd{{"img-1.0-r1", "fibd-1.0-r1", "bgpd-1.0-r1"}, {{"bgpd-1.0-r1", "/repo/bgpd"}}};
    const swagent::SdrSoftware same{{"fibd-1.0-r1", "img-1.0-r1"}, {}};
    struct Case {
        const char *name;
        std::optional<swagent::SdrSoftware> sdr; // the platform's answer
        bool boot;                               // the node's boot, not the agent's start alone
        const char *reload;                      // reload asked before it
        bool laid;
    };
    const Case cases[] = {
        {"SDR runs more", bgpd, true, "", true},
        {"in line", same, true, "", false},
        {"agent alone", bgpd, false, "", false},
        {"SDR unknown", std::nullopt, true, "", false},
        {"own committed set", bgpd, true, "committed", false},
        {"plain reload", bgpd, true, "simctl", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        node.ldpath = "img-1.0-r1:fibd-1.0-r1";
        node.booted.clear();
        if (*c.reload != '\0')
            agent->request_reload(c.reload);
        sdr_software = nullptr;
        node_boot = c.boot;
        if (c.boot)
            sdr_software = [&c](std::string *why) {
                *why = "no plane";
                return c.sdr;
            };
        ASSERT_NO_FATAL_FAILURE(boot());
        node_boot = false;
        ASSERT_EQ(node.booted.size(), c.laid ? 1u : 0u);
        if (c.laid) {
            EXPECT_EQ(node.booted[0].rpms, bgpd.rpms);
            EXPECT_EQ(node.booted[0].files, bgpd.files);
        }
    }
    EXPECT_TRUE(logged("the SDR's software is not known (no plane): the node boots its own set"));

    // A change begun before the node went down ends with its boot: what it
    // installed leaves the node, then the SDR's set is laid.
    node.ldpath = "img-1.0-r1:fibd-1.0-r1";
    node.prepared = {"ripd-1.0-r1"};
    ASSERT_EQ(ask_one(Req{.id = 3, .op = 8, .names = {"ripd-1.0-r1"}, .seq = 0, .restart_type = 1}).result, 0u);
    ASSERT_EQ(node.installed.count("ripd-1.0-r1"), 1u);
    sdr_software = [&bgpd](std::string *) { return std::optional<swagent::SdrSoftware>(bgpd); };
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(node.installed.count("ripd-1.0-r1"), 0u);
    EXPECT_TRUE(agent->state().changes.empty());
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1:bgpd-1.0-r1");
}

// A node that boots alone after it ended a change of the operation under way
// keeps that change's set, which the SDR's software becomes once the change
// has ended everywhere; in a system reload, with the change not ended, or
// with the SDR's software moved on from the set the change came from, it
// boots the SDR's software of the moment.
TEST_F(AgentTest, ANodeThatBootsAloneAfterTheChangesEndKeepsItsSet)
{
    const swagent::SdrSoftware old{{"img-1.0-r1", "fibd-1.0-r1"}, {}};
    const swagent::SdrSoftware later{{"img-1.0-r1", "fibd-1.0-r1", "bgpd-1.0-r1"}, {}};
    struct Case {
        const char *name;
        const swagent::SdrSoftware &sdr;
        bool alone, ended;
        const char *ldpath;
    };
    const Case cases[] = {
        {"alone, ended", old, true, true, "img-1.0-r1:fibd-1.1-r1"},
        {"system reload", old, false, true, "img-1.0-r1:fibd-1.0-r1"},
        {"alone, switched only", old, true, false, "img-1.0-r1:fibd-1.0-r1"},
        {"alone, the SDR moved on", later, true, true, "img-1.0-r1:fibd-1.0-r1:bgpd-1.0-r1"},
    };
    uint32_t op = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        node.ldpath = "img-1.0-r1:fibd-1.0-r1";
        node.installed = {"img-1.0-r1", "fibd-1.0-r1"};
        node.prepared = {"fibd-1.1-r1"};
        Req change{.id = 3, .op = ++op, .names = {"fibd-1.1-r1"}, .seq = 0, .restart_type = 1, .activate = true};
        ASSERT_EQ(ask_one(change).result, 0u);
        change.id = 12;
        ASSERT_EQ(ask_one(change).result, 0u);
        if (c.ended) {
            ASSERT_EQ(ask_one(Req{.id = 4, .op = op}).result, 0u);
        }
        swagent::SdrSoftware sdr = c.sdr;
        sdr.alone = c.alone;
        sdr_software = [&sdr](std::string *) { return std::optional<swagent::SdrSoftware>(sdr); };
        ASSERT_NO_FATAL_FAILURE(boot());
        EXPECT_EQ(node.ldpath, c.ldpath);
    }
}

// A node that boots between the switch of a change and its end runs the
// software it booted, not the change's, whether the change restarts
// processes or waits for the system's reboot (the node booted alone, before
// that reboot): the rest of that operation's change (the switch asked again,
// the end, the next package of its sequence) is refused, never answered from
// the answers cached before the boot, until a change of a later operation
// begins. A start of the agent alone and a boot that lays the change's own
// set undo nothing: the change ends as usual.
TEST_F(AgentTest, ABootBetweenTheSwitchAndTheEndRefusesTheRestOfTheChange)
{
    const swagent::SdrSoftware old{{"img-1.0-r1", "fibd-1.0-r1"}, {}, true};
    const swagent::SdrSoftware changed{{"img-1.0-r1", "fibd-1.1-r1"}, {}, true};
    struct Case {
        const char *name;
        const swagent::SdrSoftware *sdr; // nullptr: a start of the agent alone
        uint32_t restart_type;
        bool refused;
    };
    const Case cases[] = {
        {"boot to the SDR's old software", &old, 1, true},
        {"boot to the change's set", &changed, 1, false},
        {"agent alone", nullptr, 1, false},
        {"reboot-type change, boot to the SDR's old software", &old, 3, true},
        {"reboot-type change, boot to the change's set", &changed, 3, false},
    };
    uint32_t op = 80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        node.ldpath = "img-1.0-r1:fibd-1.0-r1";
        node.installed = {"img-1.0-r1", "fibd-1.0-r1"};
        node.prepared = {"fibd-1.1-r1", "ripd-1.0-r1"};
        Req go{.id = 3, .op = ++op, .names = {"fibd-1.1-r1"}, .seq = 0, .restart_type = c.restart_type};
        ASSERT_EQ(ask_one(go).result, 0u);
        go.id = 12;
        ASSERT_EQ(ask_one(go).result, 0u);
        sdr_software = nullptr;
        if (c.sdr != nullptr)
            sdr_software = [&c](std::string *) { return std::optional<swagent::SdrSoftware>(*c.sdr); };
        ASSERT_NO_FATAL_FAILURE(boot());
        const uint64_t want = c.refused ? swagent::kRcUndoneByBoot : 0;
        Reply again = ask_one(go);
        EXPECT_EQ(again.result, want);
        EXPECT_EQ(again.error_text.value_or("").rfind("E:", 0) == 0, c.refused) << again.error_text.value_or("");
        EXPECT_EQ(ask_one(Req{.id = 4, .op = op}).result, want);
        if (!c.refused)
            continue;
        EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1");
        EXPECT_EQ(ask_one(Req{.id = 3, .op = op, .names = {"ripd-1.0-r1"}, .seq = 1, .restart_type = 1}).result, want);
        EXPECT_EQ(node.installed.count("ripd-1.0-r1"), 0u);
        EXPECT_EQ(ask_one(Req{.id = 3, .op = op + 1, .names = {"ripd-1.0-r1"}, .seq = 0, .restart_type = 1}).result,
                  0u);
        EXPECT_EQ(ask_one(Req{.id = 12, .op = op + 1, .names = {"ripd-1.0-r1"}, .seq = 0, .restart_type = 1}).result,
                  0u);
        ++op;
    }
}

// A self test asked again of the same operation is answered from the cache
// only while the software it checked runs: a switch or a boot since then has
// the node check itself anew.
TEST_F(AgentTest, ASelfTestAskedAgainAfterASwitchOrABootIsRunAnew)
{
    node.prepared = {"fibd-1.1-r1"};
    const Req first{.id = 25, .op = 7, .new_request = true};
    const Req again{.id = 25, .op = 7, .new_request = false};
    ASSERT_EQ(ask_one(first).result, 0u);
    Req change{.id = 3, .op = 7, .names = {"fibd-1.1-r1"}, .seq = 0, .restart_type = 1, .activate = true};
    ASSERT_EQ(ask_one(change).result, 0u);
    change.id = 12;
    ASSERT_EQ(ask_one(change).result, 0u);
    ASSERT_EQ(ask_one(Req{.id = 4, .op = 7}).result, 0u);
    node.self_test_rc = INSTCOMM_RC_SWP_PKG_MISMATCH;
    EXPECT_EQ(ask_one(again).result, INSTCOMM_RC_SWP_PKG_MISMATCH);

    // The answer after the switch is repeated until the node boots.
    node.self_test_rc = 0;
    ASSERT_EQ(ask_one(first).result, 0u);
    node.self_test_rc = INSTCOMM_RC_SWP_PKG_MISMATCH;
    EXPECT_EQ(ask_one(again).result, 0u);
    EXPECT_TRUE(logged("message 25 of op 7 answered again from the cache"));
    const swagent::SdrSoftware same{swagent::split_ldpath(node.ldpath), {}};
    sdr_software = [&same](std::string *) { return std::optional<swagent::SdrSoftware>(same); };
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(ask_one(again).result, INSTCOMM_RC_SWP_PKG_MISMATCH);
}

// A boot lays the booted set in the rpm database too, whatever a change cut
// short left there; a start of the agent alone leaves the database alone.
TEST_F(AgentTest, ABootLaysItsSetInTheRpmDatabase)
{
    const swagent::SdrSoftware same{{"img-1.0-r1", "fibd-1.0-r1"}, {{"fibd-1.0-r1", "/repo/fibd"}}};
    using Set = std::set<std::string>;
    struct Case {
        const char *name;
        bool sdr;           // the node's boot with the SDR's software known
        const char *reload; // reload asked before it
        Set before, after;
    };
    const Case cases[] = {
        {"SDR boot, a package beyond",
         true,
         "",
         {"img-1.0-r1", "fibd-1.0-r1", "ripd-1.0-r1"},
         {"img-1.0-r1", "fibd-1.0-r1"}},
        {"SDR boot, a package lacking", true, "", {"img-1.0-r1"}, {"img-1.0-r1", "fibd-1.0-r1"}},
        {"node reload", false, "simctl", {"img-1.0-r1", "fibd-1.0-r1", "ripd-1.0-r1"}, {"img-1.0-r1", "fibd-1.0-r1"}},
        {"own committed set",
         true,
         "committed",
         {"img-1.0-r1", "fibd-1.0-r1", "ripd-1.0-r1"},
         {"img-1.0-r1", "fibd-1.0-r1"}},
        {"agent alone",
         false,
         "",
         {"img-1.0-r1", "fibd-1.0-r1", "ripd-1.0-r1"},
         {"img-1.0-r1", "fibd-1.0-r1", "ripd-1.0-r1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        node.ldpath = "img-1.0-r1:fibd-1.0-r1";
        node.installed = c.before;
        node.laid_files.clear();
        if (*c.reload != '\0')
            agent->request_reload(c.reload);
        sdr_software = nullptr;
        if (c.sdr)
            sdr_software = [&same](std::string *) { return std::optional<swagent::SdrSoftware>(same); };
        // The reload asked before the start came: the start is its boot.
        node_boot = c.sdr || *c.reload != '\0';
        ASSERT_NO_FATAL_FAILURE(boot());
        node_boot = false;
        EXPECT_EQ(node.installed, c.after);
        EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1");
        if (c.sdr && *c.reload == '\0') {
            ASSERT_EQ(node.laid_files.size(), 1u);
            EXPECT_EQ(node.laid_files[0], same.files) << "the SDR's files serve what the database lacks";
        }
    }
}

// A reload-type change leaves a boot set pending; a process-restart change
// after it runs its set at once and the boot set follows, so that its end
// keeps no older package in the database; the node's next boot, whatever
// asks for it, ends the boot set.
TEST_F(AgentTest, APendingBootSetFollowsALaterChangeAndEndsWithTheNextBoot)
{
    auto change = [this](uint32_t op, const std::string &name, uint32_t type) {
        node.prepared.insert(name);
        for (uint32_t id : {3u, 12u})
            ASSERT_EQ(ask_one(Req{.id = id, .op = op, .names = {name}, .seq = 0, .restart_type = type}).result, 0u)
                << id;
        ASSERT_EQ(ask_one(Req{.id = 4, .op = op}).result, 0u);
    };
    ASSERT_NO_FATAL_FAILURE(change(7, "mrld-1.0-r1", 2));
    EXPECT_EQ(agent->state().boot, "img-1.0-r1:fibd-1.0-r1:mrld-1.0-r1");
    EXPECT_EQ(node.restarts, 0);

    ASSERT_NO_FATAL_FAILURE(change(8, "fibd-1.1-r1", 1));
    EXPECT_EQ(node.ldpath, "img-1.0-r1:mrld-1.0-r1:fibd-1.1-r1");
    EXPECT_EQ(node.installed, (std::set<std::string>{"img-1.0-r1", "mrld-1.0-r1", "fibd-1.1-r1"}));
    EXPECT_EQ(agent->state().boot, node.ldpath);

    // A system reload boots the node without a reload asked of its agent.
    const swagent::SdrSoftware sdr{swagent::split_ldpath(node.ldpath), {}};
    sdr_software = [&sdr](std::string *) { return std::optional<swagent::SdrSoftware>(sdr); };
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(agent->state().boot, "");
    EXPECT_NE(agent->status_text().find("\nboot \n"), std::string::npos) << agent->status_text();
}

// A reload upgrade's prepared partition is a boot set the node does not run
// yet: a process-restart change meanwhile runs at once and is carried into
// that boot set, which keeps the upgrade's packages (the change's package in
// place of the one it replaced); its rollback takes it out again.
TEST_F(AgentTest, APartitionsBootSetTakesInALaterProcessRestartChange)
{
    agent->file_received("upg-2.0-r1");
    ASSERT_EQ(ask_one(Req{.id = INSTMSG_MSG_V2_PARTITION_INFO, .op = 6}).result, 0u);
    EXPECT_EQ(agent->state().boot, "img-1.0-r1:fibd-1.0-r1:upg-2.0-r1");
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1");

    auto change = [this](uint32_t op, const std::string &name, bool end) {
        node.prepared.insert(name);
        for (uint32_t id : {3u, 12u})
            ASSERT_EQ(ask_one(Req{.id = id, .op = op, .names = {name}, .seq = 0, .restart_type = 1}).result, 0u) << id;
        if (end) {
            ASSERT_EQ(ask_one(Req{.id = 4, .op = op}).result, 0u);
        }
    };
    ASSERT_NO_FATAL_FAILURE(change(7, "fibd-1.1-r1", true));
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.1-r1");
    EXPECT_EQ(agent->state().boot, "img-1.0-r1:fibd-1.1-r1:upg-2.0-r1");

    ASSERT_NO_FATAL_FAILURE(change(8, "ripd-1.0-r1", false));
    EXPECT_EQ(agent->state().boot, "img-1.0-r1:fibd-1.1-r1:upg-2.0-r1:ripd-1.0-r1");
    ASSERT_EQ(ask_one(Req{.id = 13, .op = 8}).result, 0u);
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.1-r1");
    EXPECT_EQ(agent->state().boot, "img-1.0-r1:fibd-1.1-r1:upg-2.0-r1");
}

// A failed self test says what differs from the SDR's software, or which
// files of the node's packages are wrong, which the node's next boot repairs.
TEST_F(AgentTest, FailedSelfTestNamesWhatDiffersFromTheSdrOrTheFilesFoundWrong)
{
    swagent::Profile more = agent->active_profile(), less = more;
    more.packages.push_back({"bgpd-1.0-r1", {"bgpd-1.0-r1"}, 0, 0, false, {}});
    less.packages.clear();
    struct Case {
        uint64_t rc;
        swagent::Profile master;
        std::string text;
        std::set<std::string> installed = {"img-1.0-r1", "fibd-1.0-r1"}; // in the rpm database
    };
    const Case cases[] = {
        {INSTCOMM_RC_SWP_PKG_MISMATCH, more,
         "Master & Local SWP mismatch found (a reload of the node boots the SDR's software): bgpd-1.0-r1 not active"},
        {INSTCOMM_RC_SWP_PKG_MISMATCH, less,
         "Master & Local SWP mismatch found (a reload of the node boots the SDR's software): fibd-1.0-r1 active "
         "beyond the SDR's software"},
        {INSTCOMM_RC_RPMDB_MISMATCH, more, "Self test failed (0x40101278ca10080c)"},
        {INSTCOMM_RC_RPM_MISSING_FILE, more, "Self test failed (0x40101278ca10080d)"},
        {INSTCOMM_RC_RPMDB_MISMATCH,
         more,
         "Self test failed (0x40101278ca10080c), rpm database out of line with the active software (a reload of the "
         "node lays it again): fibd-1.0-r1 not installed; ripd-1.0-r1, zebd-1.0-r1 installed beyond it",
         {"img-1.0-r1", "ripd-1.0-r1", "zebd-1.0-r1"}},
    };
    uint32_t op = 50;
    for (const Case &c : cases) {
        node.self_test_rc = c.rc;
        node.installed = c.installed;
        Reply r = ask_one(Req{.id = 25, .op = ++op, .profile = c.master});
        EXPECT_EQ(r.result, c.rc);
        EXPECT_EQ(r.error_text.value_or(""), c.text);
    }

    // Files of the active software gone or changed: the failure names them
    // and their packages; the node's next boot lays them again, a start of
    // the agent alone does not.
    node.self_test_rc = INSTCOMM_RC_RPM_MISSING_FILE;
    node.installed = {"img-1.0-r1", "fibd-1.0-r1"};
    node.wrong = {{"fibd-1.0-r1", {"missing /opt/f/bin/fibd", "S.5....T. /opt/f/etc/x"}},
                  {"img-1.0-r1", {"missing /opt/i/bin/img"}}};
    EXPECT_EQ(ask_one(Req{.id = 25, .op = ++op}).error_text.value_or(""),
              "Self test failed (0x40101278ca10080d), files of the active software not as their packages laid them (a "
              "reload of the node lays them again): missing /opt/f/bin/fibd, S.5....T. /opt/f/etc/x of fibd-1.0-r1; "
              "missing /opt/i/bin/img of img-1.0-r1");
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_TRUE(node.relaid.empty());
    const swagent::SdrSoftware same{swagent::split_ldpath(node.ldpath), {}};
    sdr_software = [&same](std::string *) { return std::optional<swagent::SdrSoftware>(same); };
    node.relay_repairs = false;
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_TRUE(logged("the files of fibd-1.0-r1 (missing /opt/f/bin/fibd; S.5....T. /opt/f/etc/x), img-1.0-r1 "
                       "(missing /opt/i/bin/img) are still not as laid after laying them again"));
    EXPECT_FALSE(logged("are laid again")) << "said laid again though they do not check";
    node.relay_repairs = true;
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(node.relaid,
              (std::vector<std::vector<std::string>>{{"fibd-1.0-r1", "img-1.0-r1"}, {"fibd-1.0-r1", "img-1.0-r1"}}));
    EXPECT_TRUE(logged("files of fibd-1.0-r1 not as laid: missing /opt/f/bin/fibd; S.5....T. /opt/f/etc/x"));
    EXPECT_TRUE(logged("the files of fibd-1.0-r1 img-1.0-r1 are laid again"));
}

// The agent killed in the grace time of a reload it asked for: its next
// start, of the agent alone, boots nothing and asks for the reload again
// (else the node would never reload, and the lead would wait for it); the
// node's boot that the reload brings boots the pending set.
TEST_F(AgentTest, AReloadPendingAtAStartOfTheAgentAloneIsAskedAgain)
{
    node.prepared.insert("mrld-1.0-r1");
    for (uint32_t id : {3u, 12u})
        ASSERT_EQ(ask_one(Req{.id = id, .op = 7, .names = {"mrld-1.0-r1"}, .seq = 0, .restart_type = 2}).result, 0u)
            << id;
    ASSERT_EQ(ask_one(Req{.id = 4, .op = 7}).result, 0u);
    const std::string pending = "img-1.0-r1:fibd-1.0-r1:mrld-1.0-r1";
    ASSERT_EQ(agent->state().boot, pending);
    EXPECT_TRUE(ask(Req{.id = 1, .op = 7}).empty());
    ASSERT_EQ(reloads, std::vector<std::string>{"install"});

    node.ldpath = "img-1.0-r1:fibd-1.0-r1"; // the load path of the node's last boot
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(reloads, (std::vector<std::string>{"install", "install"}));
    EXPECT_EQ(node.ldpath, "img-1.0-r1:fibd-1.0-r1") << "a start of the agent alone boots nothing";
    EXPECT_EQ(agent->state().boot, pending);
    EXPECT_EQ(agent->state().reload_kind, "install");

    node_boot = true;
    ASSERT_NO_FATAL_FAILURE(boot());
    node_boot = false;
    EXPECT_EQ(reloads.size(), 2u) << "the node's boot asks for no reload";
    EXPECT_EQ(node.ldpath, pending);
    EXPECT_EQ(agent->state().boot, "");
    EXPECT_EQ(agent->state().reload_kind, "");

    // Asked again once the node booted with it, before and after a start of
    // the agent alone, the reload is done: the node does not boot twice for
    // one reload. Another operation's reload is carried out.
    for (int start = 0; start < 2; ++start) {
        if (start != 0) {
            ASSERT_NO_FATAL_FAILURE(boot());
        }
        EXPECT_TRUE(ask(Req{.id = 1, .op = 7}).empty());
        EXPECT_EQ(reloads.size(), 2u) << start;
        EXPECT_EQ(agent->state().reload_kind, "") << start;
    }
    EXPECT_TRUE(logged("the reload of install operation 7 was carried out at the node's boot; not again"));
    EXPECT_TRUE(ask(Req{.id = 1, .op = 8}).empty());
    EXPECT_EQ(reloads.size(), 3u);
    EXPECT_EQ(agent->state().reload_op, 8u);
}

// The reload names the time its operation ended: a node that booted after it
// (it came up after the first send, or took that send) runs what the reload
// boots and is not booted again; one that booted before, in that second too,
// or whose boot time or the reload's end time is not known, reloads.
TEST_F(AgentTest, AReloadIsNotCarriedOutOnANodeBootedAfterItsOperationsEnd)
{
    constexpr uint64_t k_end = 1797564000;
    struct Case {
        const char *name;
        std::optional<uint64_t> boot;
        std::optional<uint64_t> end_time;
        bool reloads;
    };
    const Case cases[] = {
        {"booted after the end", k_end + 5, k_end, false},       {"booted before the end", k_end - 60, k_end, true},
        {"booted in the second of the end", k_end, k_end, true}, {"no end time sent", k_end + 5, std::nullopt, true},
        {"no boot time known", std::nullopt, k_end, true},
    };
    uint32_t op = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reloads.clear();
        ::unlink(root.path(swd::k_node_boot_file).c_str());
        if (c.boot)
            root.write(swd::k_node_boot_file, std::to_string(*c.boot) + "\n");
        const uint32_t before = agent->state().reload_op;
        EXPECT_TRUE(ask(Req{.id = 1, .op = ++op, .end_time = c.end_time}).empty());
        EXPECT_EQ(reloads.size(), c.reloads ? 1u : 0u);
        EXPECT_EQ(agent->state().reload_op, c.reloads ? op : before);
    }
    EXPECT_TRUE(logged("the node booted after the end of install operation 21; its reload is not carried out"));
}

TEST_F(AgentTest, ReloadAndStatusRequest)
{
    EXPECT_TRUE(ask(Req{.id = 1, .op = 9}).empty());
    EXPECT_EQ(reloads, std::vector<std::string>{"install"});
    EXPECT_EQ(agent->state().reload_op, 9u);
    sent.clear();
    agent->lead_changed(0x7f090001, 1234, false);
    ASSERT_EQ(sent.size(), 1u);
    Reply r = *swagent::decode_reply(sent[0]);
    EXPECT_EQ(r.node_id, 0x201u);
    EXPECT_EQ(r.msg_id, 11u);
    EXPECT_FALSE(r.op_id || r.result || r.error_text);
}

} // namespace
