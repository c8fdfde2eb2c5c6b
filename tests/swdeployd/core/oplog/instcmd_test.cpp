// The command-client side of the daemon with a client in another process:
// the gates of an operation start, the reconnection of a respawned client,
// the shows answered by the administration plane, questions and the user
// abort.
#include "core_harness.h"

#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "instcm.h"
#include "swd/format.hpp"
#include "treetimer.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using oplogtest::CoreTest;
using oplogtest::entries;

constexpr uint64_t k_sec = 1'000'000'000ull;
const std::string k_default_error = "console Install manager hit an error while processing this command.\\n";

// Continuations of yes/no questions report here.
std::unique_ptr<capitest::Events> g_answers;
capitest::Events &answers()
{
    return *g_answers;
}
void record_answer(uint32_t yes, const char *)
{
    answers().push("answer " + std::to_string(yes));
}

instmgr_client_handle_t *attached()
{
    std::lock_guard lk(swd::instcmd_mutex);
    return gl.instcmd_hdl;
}

class Instcmd : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        g_answers = std::make_unique<capitest::Events>();
        connect_client();
    }
    // The client's next console text and release.
    void expect_answer(const std::string &console, const std::string &release = "release 0")
    {
        EXPECT_EQ(client->expect("console"), console);
        EXPECT_EQ(client->expect("release"), release);
    }
};

TEST_F(Instcmd, MalformedStartsAreRefusedWithTheDefaultText)
{
    for (const char *words : {"install", "uninstall add x", "install bogus x"}) {
        SCOPED_TRACE(words);
        client->send(std::string("start 0 ") + words);
        expect_answer(k_default_error);
    }
    // A refusal of the entry point passes its text on.
    oplogtest::set_entry_result(INSTMGR_RC_FAILED, "bad package\n");
    client->send("start 0 install activate x");
    expect_answer("console bad package\\n");
    EXPECT_EQ(log_count("ERROR! instmgr_instcmd_operation_start_cb failed to start install activate FSM\n"), 1u);
    // The sender's credentials are logged beside the user name it claims.
    EXPECT_GE(log_count("Operation start from user \"operator\": authenticated uid=" + std::to_string(geteuid())), 1u);
}

TEST_F(Instcmd, BusyGateRetriesThreeTimesThenRefuses)
{
    run_operation(7);
    client->send("start 0 install activate x");
    expect_answer("console Could not start this install operation. Install operation 7 is still in progress\\n");
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(log_count(swd::format("INFO: operation flag is not yet unset. retry(%d)\n", k)), 1u);
    // Before the lock is held the operation is only pending.
    op.has_fsm_lock = 0;
    client->send("start 0 install activate x");
    expect_answer("console Could not start this install operation. Another install operation is pending to be "
                  "started\\n");
}

// The running operation ends during the k-th of the gate's three waits: the
// start goes on, and the gate says on which attempt the flag was free (after
// the third wait there is no attempt left to name).
TEST_F(Instcmd, BusyGatePassesWhenTheOperationEndsDuringAWait)
{
    auto retry = [](int j) { return swd::format("INFO: operation flag is not yet unset. retry(%d)\n", j); };
    // The core's scaled clock comes back however the test ends.
    struct ManualClock {
        ManualClock() { tstamp_set_manual(tstamp_get_stamp_fast()); }
        ~ManualClock() { tstamp_set_scale(1000); }
    } manual;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        run_operation(7);
        std::vector<size_t> before;
        for (int j = 1; j <= 4; ++j)
            before.push_back(log_count(retry(j)));
        const size_t passed = log_count("platform name =");
        client->send("start 0 install activate x");
        // Quarter-second steps: the k-th wait cannot pass between the k-th
        // retry line and the test seeing it.
        for (int j = 1; j <= k; ++j)
            ASSERT_TRUE(advance_until([&] { return log_count(retry(j)) > before[j - 1]; }, k_sec / 4));
        gl.op_in_progress = 0;
        ASSERT_TRUE(advance_until([&] { return log_count("platform name =") > passed; }, k_sec / 4));
        EXPECT_EQ(entries().next("entry").rfind("entry install activate x", 0), 0u);
        EXPECT_EQ(log_count(retry(k + 1)), before[k]);
        EXPECT_EQ(log_count(swd::format("INFO: op_in_progress flag was free on %d attempt\n", k + 1)), k < 3 ? 1u : 0u);
    }
    tstamp_set_scale(1000);
}

TEST_F(Instcmd, TrailingWordsAreTakenOffInOrder)
{
    struct Case {
        const char *platform;
        std::string words, entry;
    } cases[] = {
        {"quilvane", "install add a b synchronous nooptim", "entry install add a b sync=1 nooptim=1"},
        {"quilvane", "install add a b nooptim synchronous", "entry install add a b sync=1 nooptim=1"},
        {"quilvane", "install add a b nooptim", "entry install add a b sync=0 nooptim=1"},
        // Only the add has the word: elsewhere it stays for the word rules.
        {"quilvane", "install remove pkg a nooptim synchronous", "entry install remove pkg a nooptim sync=1 nooptim=0"},
        {"zibjor", "install activate x", "entry install activate x sync=0 nooptim=0"},
        {"vethx", "install activate x", "entry install activate x sync=0 nooptim=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words + " on " + c.platform);
        swd::RouterConf conf;
        conf.platform = c.platform;
        swdtest::ScopedRouter router(root, conf);
        gl.no_optim_add = 0;
        client->send("start 0 " + c.words);
        EXPECT_EQ(entries().next("entry"), c.entry);
    }
}

TEST_F(Instcmd, RespawnedClientGetsTheBufferedLinesInOrder)
{
    run_operation(7);
    for (int i = 0; i < 200; ++i)
        instmgr_log_to_console(swd::format("line %d\n", i).c_str());
    client->send("start 1");
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(client->expect("console"), swd::format("console line %d\\n", i));
    EXPECT_TRUE(wait_log("Transfering 200 logs from buffer to swctl\n"));
    EXPECT_NE(attached(), nullptr);
    EXPECT_EQ(instmgr_offline_buf.count, 0u);
}

// A respawned start with no operation of its client (a start lost before
// the daemon took it) is told so and released, after a restarted daemon's
// checkpoint had its time; the lines an ended operation left behind are not
// its own and stay unsent.
TEST_F(Instcmd, RespawnedClientWithoutOperationIsToldSoAfterTheCheckpointWait)
{
    instmgr_log_to_console("Install operation 6 finished successfully\n");
    gl.chkpt_file_exist = 1;
    client->send("start 1");
    expect_answer("console no install operation in progress\\n");
    EXPECT_EQ(log_count("Checkpoint file read timed-out. Will be continuing without checkpoint data.\n"), 1u);
    EXPECT_EQ(gl.chkpt_file_exist, 0u);
    EXPECT_EQ(attached(), nullptr);

    // A start that shows a token is refused when no release gave it.
    client->send("back 0123456789abcdef");
    expect_answer("console no install operation in progress\\n");
}

// A checkpoint that going active did not take up (one of an earlier life,
// one the other route processor's file list took away, a first spawn's) is
// not waited for: a client that comes back is answered once what the earlier
// instance left was dealt with, and the log says the checkpoint was not taken
// up rather than that its read ran out.
TEST_F(Instcmd, CheckpointNotTakenUpEndsTheWaitForItsRead)
{
    gl.chkpt_file_exist = 1;
    gl.went_active = 1;
    gl.leftovers_done = 1;
    client->send("start 1");
    expect_answer("console no install operation in progress\\n");
    EXPECT_EQ(log_count("Checkpoint file not taken up; no operation resumes from it.\n"), 1u);
    EXPECT_EQ(log_count("Checkpoint file read timed-out. Will be continuing without checkpoint data.\n"), 0u);
    EXPECT_EQ(gl.chkpt_file_exist, 0u);
}

// A client that comes back without a token (its connection lost, or
// `swctl respawn` by hand) to the running operation of its user takes the
// console with the lines kept meanwhile; the client it replaces is let go
// rather than left waiting.
TEST_F(Instcmd, ClientBackByHandTakesTheRunningOperationsConsole)
{
    attach_client("install activate x");
    run_operation(7);
    {
        std::lock_guard lk(swd::instcmd_mutex);
        gl.instcmd_hdl = nullptr; // gone to the background, or lost
    }
    instmgr_log_to_console("line kept\n");
    std::unique_ptr<capitest::Child> first = another_client();
    first->send("start 1");
    EXPECT_EQ(first->expect("console"), "console line kept\\n");
    instmgr_client_handle_t *conn = attached(); // attached before the lines went
    ASSERT_NE(conn, nullptr);
    client->send("start 1");
    EXPECT_EQ(first->expect("release"), "release 0");
    EXPECT_NE(attached(), nullptr);
    EXPECT_NE(attached(), conn);
    instmgr_log_to_console("Install operation 7 aborted\n");
    EXPECT_EQ(client->expect("console"), "console Install operation 7 aborted\\n");
    std::lock_guard lk(swd::instcmd_mutex);
    gl.instcmd_hdl = nullptr;
}

// A daemon that took an operation over from its earlier instance keeps the
// end it wrote for the client it does not know: the first client that comes
// back gets it and is let go (a synchronous operation's too), the next is
// told there is no operation.
TEST_F(Instcmd, ClientBackAfterATakenOverOperationEndedGetsItsEnd)
{
    swd::instcmd_note_taken_over();
    gl.sync_op = 1;
    instmgr_log_to_console("Install operation 6 aborted due to node reload/failover\n");
    gl.went_active = 1;
    gl.leftovers_done = 1;
    client->send("start 1");
    expect_answer("console Install operation 6 aborted due to node reload/failover\\n");
    client->send("start 1");
    expect_answer("console no install operation in progress\\n");
    EXPECT_EQ(attached(), nullptr);
}

// A daemon that went active answers starts before it has dealt with what its
// earlier instance left (a cut-off operation's end and plane lock): a new
// start waits until then rather than begin beside that clean-up.
TEST_F(Instcmd, StartWaitsUntilWhatTheEarlierInstanceLeftIsDealtWith)
{
    struct ManualClock {
        ManualClock() { tstamp_set_manual(tstamp_get_stamp_fast()); }
        ~ManualClock() { tstamp_set_scale(1000); }
    } manual;
    gl.went_active = 1;
    gl.leftovers_done = 0;
    client->send("start 0 install activate x");
    ASSERT_TRUE(wait_log("Waiting for what the earlier instance left to be dealt with...\n"));
    // Five seconds pass on the daemon's clock: the start is still held.
    int steps = 0;
    ASSERT_TRUE(advance_until([&] { return ++steps > 20; }, k_sec / 4));
    EXPECT_EQ(log_count("platform name ="), 0u);
    // The start goes on once that is done, without another look a while on.
    instmgr_note_leftovers_done();
    EXPECT_EQ(entries().next("entry").rfind("entry install activate x", 0), 0u);
}

// Once the end of an operation announced the system's reload, no operation
// starts: the client is told so and no entry point runs.
TEST_F(Instcmd, NoOperationStartsOnceAReloadWasAnnounced)
{
    instmgr_note_reload_announced();
    client->send("start 0 install activate x");
    expect_answer("console a system reload is in progress\\n");
    client->send("start 0 install"); // answered once the first was handled
    expect_answer(k_default_error);
    EXPECT_EQ(entries().all().size(), 0u);
}

// The copy of a client sent to the background comes back to the lines of its
// operation, also once that operation has ended.
TEST_F(Instcmd, BackgroundCopyGetsItsOperationsLinesAfterTheEnd)
{
    attach_client("install activate x");
    run_operation(7);
    gl.sync_op = 0;
    on_reactor([] { instmgr_fsm_ready_go_background(); });
    EXPECT_EQ(client->expect("release"), "release 1");
    instmgr_log_to_console("Install operation 7 finished successfully\n");
    gl.op_in_progress = 0;
    // Only the released client's copy, which shows the release's token, is
    // handed the ended operation's lines; a lost start of the same user is
    // told there is no operation.
    std::unique_ptr<capitest::Child> lost = another_client();
    lost->send("start 1");
    EXPECT_EQ(lost->expect("console"), "console no install operation in progress\\n");
    EXPECT_EQ(lost->expect("release"), "release 0");
    client->send("back");
    expect_answer("console Install operation 7 finished successfully\\n");
    // The token served once.
    client->send("back");
    expect_answer("console no install operation in progress\\n");
}

// The copy of a client sent to the background comes back, with its token, to
// the daemon that took its operation over (restarted, or the other route
// processor's), as often as its daemon goes: the token is kept in the
// install database as its digest only. Another token is refused, and the end
// of such an operation is the copy's alone.
TEST_F(Instcmd, CopyShowsItsTokenToTheDaemonsThatTakeItsOperationOver)
{
    root.write("/var/log/install/instdb/operation_id.txt", "7");
    attach_client("install activate x");
    run_operation(7);
    gl.sync_op = 0;
    on_reactor([] { instmgr_fsm_ready_go_background(); });
    EXPECT_EQ(client->expect("release"), "release 1");
    const std::string kept = root.read("/var/log/install/instdb/reattach_digest");
    EXPECT_EQ(kept.size(), 2 + 64 + 1u) << kept;
    EXPECT_EQ(kept.rfind("7 ", 0), 0u) << kept;

    // A daemon that took the running operation over (its record restored
    // from the checkpoint) knows no token of its own.
    op.in_background = 0;
    swd::instcmd_note_taken_over();
    instmgr_log_to_console("line of the resumed operation\n");
    std::unique_ptr<capitest::Child> other = another_client();
    other->send("back 0123456789abcdef");
    EXPECT_EQ(other->expect("console"), "console no install operation in progress\\n");
    EXPECT_EQ(other->expect("release"), "release 0");
    client->send("back");
    EXPECT_EQ(client->expect("console"), "console line of the resumed operation\\n");
    EXPECT_NE(attached(), nullptr);
    // A resumed step that sends its client to the background leaves the
    // copy where it is.
    on_reactor([] { instmgr_fsm_ready_go_background(); });
    instmgr_log_to_console("line after the step\n");
    EXPECT_EQ(client->expect("console"), "console line after the step\\n");

    // That daemon went too; the next one ended the operation.
    {
        std::lock_guard lk(swd::instcmd_mutex);
        gl.instcmd_hdl = nullptr;
    }
    gl.op_in_progress = 0;
    swd::instcmd_note_taken_over();
    instmgr_log_to_console("Install operation 7 finished successfully\n");
    other->send("start 1");
    EXPECT_EQ(other->expect("console"), "console no install operation in progress\\n");
    EXPECT_EQ(other->expect("release"), "release 0");
    client->send("back");
    expect_answer("console Install operation 7 finished successfully\\n");

    // The digest names its operation: the next operation's daemon, taken
    // over, does not take the old copy.
    root.write("/var/log/install/instdb/operation_id.txt", "8");
    swd::instcmd_note_taken_over();
    instmgr_log_to_console("Install operation 8 aborted\n");
    client->send("back");
    expect_answer("console no install operation in progress\\n");
    other->send("start 1");
    EXPECT_EQ(other->expect("console"), "console Install operation 8 aborted\\n");
    EXPECT_EQ(other->expect("release"), "release 0");
}

// A synchronous client whose operation another daemon ended comes back to a
// daemon that knows neither the operation nor its client (the daemon that
// wrote the end went too): it is told the end the operation's log holds, as
// the process that started the operation; no other client is, nor one of an
// operation that has not ended, nor one of an operation whose end is its
// background copy's.
TEST_F(Instcmd, ClientBackToAnotherDaemonGetsTheEndItsOperationsLogHolds)
{
    const std::string id_file = "/var/log/install/instdb/operation_id.txt";
    const std::string log9 = "/var/log/install/instdb/log/install_operation_9.log";
    root.write(id_file, "9");
    attach_client("install add x synchronous");
    on_reactor([] { swd::instcmd_keep_starter(9); });
    EXPECT_EQ(root.read("/var/log/install/instdb/operation_client"),
              swd::format("9 %u %d\n", geteuid(), client->pid()));
    // A daemon of its own: no client attached, none known, nothing kept.
    {
        std::lock_guard lk(swd::instcmd_mutex);
        gl.instcmd_hdl = nullptr;
    }
    swd::instcmd_note_starter(nullptr);
    const std::string head = "IDec 17 04:03:20 Install operation 9 started by operator:\n"
                             "I  install add x\n"
                             "IDec 17 04:03:25 Install operation aborted due to unexpected instmgr process restart\n";
    const std::string end = "IDec 17 04:03:25 Install operation 9 aborted\n"
                            "IDec 17 04:03:25 node 0/1: encountered an error\n";
    const std::string ending = "IDec 17 04:03:26 Ending operation 9\n";
    auto refused = [](capitest::Child &c) {
        c.send("start 1");
        EXPECT_EQ(c.expect("console"), "console no install operation in progress\\n");
        EXPECT_EQ(c.expect("release"), "release 0");
    };
    root.write(log9, head + end); // not ended yet: nothing to tell
    refused(*client);
    root.write(log9, head + end + ending);
    refused(*another_client()); // the same user, another process
    root.write(id_file, "10");  // a later operation
    refused(*client);
    root.write(id_file, "9");
    client->send("start 1");
    EXPECT_EQ(client->expect("console"), "console Dec 17 04:03:25 Install operation 9 aborted\\n");
    EXPECT_EQ(client->expect("console"), "console Dec 17 04:03:25 node 0/1: encountered an error\\n");
    expect_answer("console Dec 17 04:03:26 Ending operation 9\\n");
    EXPECT_EQ(attached(), nullptr);
    // An operation that went to the background: its end is its copy's.
    root.write("/var/log/install/instdb/reattach_digest", "9 " + std::string(64, 'a') + "\n");
    refused(*client);
}

// The copy of a client sent to the background comes back, with its token,
// to a daemon that neither ran nor ended its operation: it is told the end
// the log holds; another token is not.
TEST_F(Instcmd, CopyBackToAnotherDaemonGetsTheEndItsOperationsLogHolds)
{
    root.write("/var/log/install/instdb/operation_id.txt", "9");
    attach_client("install activate x");
    run_operation(9);
    gl.sync_op = 0;
    on_reactor([] { instmgr_fsm_ready_go_background(); });
    EXPECT_EQ(client->expect("release"), "release 1");
    {
        std::lock_guard lk(swd::instcmd_mutex);
        gl.instcmd_hdl = nullptr;
    }
    gl.op_in_progress = 0;
    gl.fctx = nullptr;
    swd::instcmd_note_starter(nullptr);
    root.write("/var/log/install/instdb/log/install_operation_9.log",
               "IDec 17 04:03:25 The system will be reloaded to complete install operation 9\n"
               "IDec 17 04:03:25 Install operation 9 finished successfully\nIDec 17 04:03:26 Ending operation 9\n");
    std::unique_ptr<capitest::Child> other = another_client();
    other->send("back 0123456789abcdef");
    EXPECT_EQ(other->expect("console"), "console no install operation in progress\\n");
    EXPECT_EQ(other->expect("release"), "release 0");
    client->send("back");
    EXPECT_EQ(client->expect("console"),
              "console Dec 17 04:03:25 The system will be reloaded to complete install operation 9\\n");
    EXPECT_EQ(client->expect("console"), "console Dec 17 04:03:25 Install operation 9 finished successfully\\n");
    expect_answer("console Dec 17 04:03:26 Ending operation 9\\n");
}

// A copy that comes back while the end runs, after the end let the
// operation's client go, is let go by the end as well: it would otherwise
// wait (a day) for a release that no longer comes.
TEST_F(Instcmd, CopyBackDuringTheEndIsReleasedByIt)
{
    attach_client("install activate x");
    run_operation(7);
    gl.fctx = nullptr;
    gl.sync_op = 0;
    on_reactor([] { instmgr_fsm_ready_go_background(); });
    EXPECT_EQ(client->expect("release"), "release 1");
    // The end pushes the operation's log after its release step: the copy's
    // start is taken then, while the operation is still in progress (the
    // status line behind it is handled once the start was).
    static std::function<void()> come_back;
    come_back = [this] {
        client->send("start 1");
        client->send("status 9 stale");
        EXPECT_TRUE(wait_log("Ignore stale/invalid print_status_info_req: op_in_progress=1, current op_id=7\n"));
    };
    const auto kept = instmgr_ports.op_log_push;
    instmgr_ports.op_log_push = [](instcomm_rp_sync_push_cb_t, void *) -> uint64_t {
        come_back();
        return 0;
    };
    on_reactor([] { instmgr_fsm_op_end(); });
    instmgr_ports.op_log_push = kept;
    EXPECT_EQ(client->expect("release"), "release 0");
    EXPECT_EQ(attached(), nullptr);
}

TEST_F(Instcmd, StatusLinesOnlyForTheRunningOperation)
{
    run_operation(7);
    client->send("status 9 stale");
    client->send("status 7 50% done");
    client->send("start 0 install"); // answered once both lines were handled
    expect_answer(k_default_error);
    EXPECT_EQ(log_count("Ignore stale/invalid print_status_info_req: op_in_progress=1, current op_id=7\n"), 1u);
    EXPECT_NE(op_log(7).find(" 50% done\n"), std::string::npos);
    EXPECT_EQ(op_log(7).find("stale"), std::string::npos);
}

TEST_F(Instcmd, RepositoryReplyIsRenderedToTheShowClient)
{
    attach_client("install activate x");
    instmgr_client_handle_t *conn = attached();
    {
        std::lock_guard lk(swd::instcmd_mutex);
        gl.show_instcmd_hdl = conn;
    }
    wirec_tolv_pkg_entry admin[2]{}, unknown[1]{};
    admin[0].name = const_cast<char *>("a");
    admin[1].name = const_cast<char *>("b");
    unknown[0].name = const_cast<char *>("c");
    wirec_tolv_repo_entry repos[3]{};
    repos[0].vm_type = 2;
    repos[0].pkgs = admin;
    repos[0].pkgs_cnt = 2;
    repos[1].vm_type = 3;
    repos[2].vm_type = 9;
    repos[2].pkgs = unknown;
    repos[2].pkgs_cnt = 1;
    wirec_tolv_sdr_get_repo_inv_reply reply{};
    reply.repos = repos;
    reply.repos_cnt = 3;
    on_reactor([&] {
        auto *c = reinterpret_cast<instmgr_show_cxt *>(instcm_cxt_calloc(&gl.show_command_tmpl, "show repo"));
        c->client = conn;
        c->dest = 1;
        instmgr_show_install_repository_reply(&c->cxt, &reply);
    });
    expect_answer("console 2 package(s) in Admin repository:\\n    a\\n    b\\nNo package in Zorv repository\\n"
                  "1 package(s) in unknown repository:\\n    c\\n");

    wirec_tolv_sdr_get_show_inactive_reply empty{};
    on_reactor([&] {
        auto *c = reinterpret_cast<instmgr_show_cxt *>(instcm_cxt_calloc(&gl.show_command_tmpl, "show inactive"));
        c->client = conn;
        c->dest = 1;
        instmgr_show_install_inactive_reply(&c->cxt, &empty);
    });
    expect_answer("console No inactive package(s) in software repository\\n");

    // A long inactive list reaches the client whole, as the repository does.
    std::vector<std::string> names;
    std::vector<wirec_tolv_pkg_entry> entries(150);
    std::string want = "console 150 inactive package(s) found:\\n";
    for (int i = 0; i < 150; ++i)
        names.push_back("quilvane-inactive-package-" + std::to_string(i) + "-1.0.0-r1");
    for (size_t i = 0; i < names.size(); ++i) {
        entries[i].name = names[i].data();
        want += "    " + names[i] + "\\n";
    }
    wirec_tolv_sdr_get_show_inactive_reply many{};
    many.pkgs = entries.data();
    many.pkgs_cnt = static_cast<uint32_t>(entries.size());
    on_reactor([&] {
        auto *c = reinterpret_cast<instmgr_show_cxt *>(instcm_cxt_calloc(&gl.show_command_tmpl, "show inactive"));
        c->client = conn;
        c->dest = 1;
        instmgr_show_install_inactive_reply(&c->cxt, &many);
    });
    expect_answer(want);
}

// A repository of many packages is shown whole: a list longer than 64 KiB
// reaches the client to its last name.
TEST_F(Instcmd, LongRepositoryIsRenderedWhole)
{
    attach_client("install activate x");
    instmgr_client_handle_t *conn = attached();
    {
        std::lock_guard lk(swd::instcmd_mutex);
        gl.show_instcmd_hdl = conn;
    }
    std::vector<std::string> names;
    std::vector<wirec_tolv_pkg_entry> pkgs(1200);
    std::string want = "console 1200 package(s) in Zorv repository:\\n";
    for (size_t i = 0; i < pkgs.size(); ++i)
        names.push_back(swd::format("xr-long-package-name-%04zu-7.11.1.x86_64-with-a-longer-tail.rpm", i));
    for (size_t i = 0; i < names.size(); ++i) {
        pkgs[i].name = names[i].data();
        want += "    " + names[i] + "\\n";
    }
    wirec_tolv_repo_entry repo{};
    repo.vm_type = 3;
    repo.pkgs = pkgs.data();
    repo.pkgs_cnt = static_cast<uint32_t>(pkgs.size());
    wirec_tolv_sdr_get_repo_inv_reply reply{};
    reply.repos = &repo;
    reply.repos_cnt = 1;
    on_reactor([&] {
        auto *c = reinterpret_cast<instmgr_show_cxt *>(instcm_cxt_calloc(&gl.show_command_tmpl, "show repo"));
        c->client = conn;
        c->dest = 1;
        instmgr_show_install_repository_reply(&c->cxt, &reply);
    });
    expect_answer(want);
}

TEST_F(Instcmd, ShowWithoutAnswerTimesOut)
{
    client->send("start 0 show install repository all");
    expect_answer("console No response from admin inst_mgr process\\n");
    EXPECT_TRUE(wait_log("Timed out getting reply for show install repofrom tolv_instmgr"));

    // A client gone meanwhile is not answered. The clock stands still until
    // the daemon has seen it go: the limit passes only after that.
    tstamp_set_manual(tstamp_get_stamp_fast());
    client->send("start 0 show install inactive");
    ASSERT_TRUE(wait_log("Received instcmd operation start request\n", 2));
    client->send("quit");
    ASSERT_TRUE(wait_log("Marking show_instcmd_hdl NULL\n"));
    // The request's limit of 300 s runs out at the end of its third try (it
    // is sent again after 100 s and after 200 s, each try's end taken before
    // the clock moves on).
    const size_t again = log_count("sending the request again");
    for (size_t t = 1; t <= 3; ++t) {
        tstamp_advance_ns(101 * k_sec);
        on_reactor([] { treetimer_tree_recheck(instcm_gl.tree); });
        if (t <= 2) {
            ASSERT_TRUE(wait_log("sending the request again", again + t));
            // The try's line is written before its timer is set again, in
            // the same reactor turn: the clock moves on once that turn is over.
            on_reactor([] {});
        }
    }
    EXPECT_TRUE(wait_log("Info: Last show operation was terminated by user\n"));
    EXPECT_EQ(log_count("Timed out getting reply for show install inactivefrom tolv_instmgr"), 1u);
    tstamp_set_scale(1000);
}

TEST_F(Instcmd, QuestionsAreAnsweredByTheClientOrByDefault)
{
    attach_client("install activate x");
    run_operation(7);
    struct Case {
        const char *reply;
        std::string answer;
    } cases[] = {{"yes 1", "answer 1"}, {"yes 0", "answer 0"}, {"yeserr", "answer 1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        on_reactor([] { instmgr_fsm_query_yesno("Reload?", 0, record_answer); });
        EXPECT_EQ(client->expect("yesno"), "yesno 0 Reload?");
        client->send(c.reply);
        EXPECT_EQ(answers().next("answer"), c.answer);
        EXPECT_EQ(gl.query_yesno_cb, nullptr);
    }
    // Disconnecting while a question waits answers it with the default.
    on_reactor([] { instmgr_fsm_query_yesno("Reload?", 1, record_answer); });
    EXPECT_EQ(client->expect("yesno"), "yesno 1 Reload?");
    client->send("quit");
    EXPECT_EQ(answers().next("answer"), "answer 1");
    EXPECT_EQ(attached(), nullptr);

    // No client: the default at once, or yes for the management agent.
    struct Default {
        int32_t reload_sdr;
        std::string answer;
    } defaults[] = {{0, "answer 0"}, {1, "answer 1"}};
    for (const Default &d : defaults) {
        xml_reload_sdr = d.reload_sdr;
        instmgr_fsm_query_yesno("Reload?", 0, record_answer);
        EXPECT_EQ(answers().next("answer"), d.answer);
    }
}

TEST_F(Instcmd, GoingToTheBackgroundReleasesOnlyAnAsynchronousClient)
{
    attach_client("install activate x synchronous");
    run_operation(7);
    on_reactor([] { instmgr_fsm_ready_go_background(); });
    EXPECT_EQ(op.in_background, 0u);
    EXPECT_NE(attached(), nullptr);

    gl.sync_op = 0;
    on_reactor([] { instmgr_fsm_ready_go_background(); });
    EXPECT_EQ(client->expect("console").find("Install operation will continue in the background\\n") !=
                  std::string::npos,
              true);
    EXPECT_EQ(client->expect("release"), "release 1");
    EXPECT_EQ(op.in_background, 1u);
    EXPECT_EQ(attached(), nullptr);
    on_reactor([] { instmgr_fsm_ready_go_background(); }); // nothing left to release
    EXPECT_EQ(log_count("to release instcmd\n"), 1u);
}

TEST_F(Instcmd, AbortAnswersItsOwnClientAndLeavesTheOperationsClient)
{
    auto *operation_client = reinterpret_cast<instmgr_client_handle_t *>(0x1);
    struct Case {
        bool running;
        std::vector<uint32_t> actions;
        std::string console;
        uint32_t user_abort;
    } cases[] = {
        {false, {}, "console No install operation in progress, nothing to abort\\n", 0},
        {true, {2}, "console Install operation 7 is set to abort, will continue in the background\\n", 1},
        {true, {1}, "console Install operation 7 is set to abort, will continue in the background\\n", 1},
        {true, {2, 3}, "console Current operation prepare does not support aborting\\n", 0},
        {true, {7}, "console Current operation deactivate does not support aborting\\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.console);
        gl.op_in_progress = 0;
        gl.fctx = nullptr;
        if (c.running) {
            run_operation(7);
            for (uint32_t a : c.actions)
                op.fsm_input.action[op.fsm_input.action_cnt++] = a;
        }
        {
            std::lock_guard lk(swd::instcmd_mutex);
            gl.instcmd_hdl = operation_client;
        }
        client->send("start 0 install abort");
        expect_answer(c.console);
        EXPECT_EQ(op.fsm_op.user_abort, c.user_abort);
        EXPECT_EQ(attached(), operation_client);
    }
    std::lock_guard lk(swd::instcmd_mutex);
    gl.instcmd_hdl = nullptr;
}

} // namespace
