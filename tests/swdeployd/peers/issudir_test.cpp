// The ISSU director's connection and completion callbacks: each command
// status and operation notification turns into the right machine event,
// operation-log line or prepare-clean request.
#include "ops/issu/instmgr_issu_cmd.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"
#include "peers_fixture.hpp"

#include "generic/instmgr_entry.h"
#include "peers/instmgr_issu.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

using peerstest::DaemonTest;
using peerstest::op_lines;
using peerstest::OpLine;

namespace
{
// The tests use this file only by its presence: the completed ISSU must remove it, and an ISSU
// that still waits for the profile update must leave it in place.
constexpr const char *k_prep_chkpt = "/var/log/install/instdb/prepare_chkpt";
// A made-up handle that is simply not null. The completion callbacks are called directly with it,
// so those tests need no connection; only the null case is told apart from it.
const auto k_director = reinterpret_cast<issudir_handle_t>(1);

class IssudirTest : public DaemonTest
{
  protected:
    // The handle is destroyed on the reactor, where the rest of the tests touch the connection
    // too, and before the base fixture takes down what the handle runs on. Clearing the pointer
    // keeps a destroyed handle from being found in gl afterwards.
    void TearDown() override
    {
        on_reactor([] {
            issudir_handle_destroy(gl.issudir_hdl);
            gl.issudir_hdl = nullptr;
        });
        DaemonTest::TearDown();
    }
    // A fresh prepare-then-activate operation at its activate step, waiting
    // on the director as a command sent to it would.
    instmgr_fsm_operation *issu_op()
    {
        // Tests call this once per table row, so the record of the row before has to go before
        // start_op makes the next one.
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
        instmgr_fsm_operation *op = start_op();
        op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
        op->fsm_input.action[1] = INSTMGR_ACT_ACTIVATE;
        op->fsm_input.action_cnt = 2;
        // Index 1 makes action[1], the activate, the current step. This is why the tests look at
        // action[1] to see whether a callback has rewritten the step.
        op->fsm_op.action_index = 1;
        on_reactor([op] { ASSERT_EQ(instcm_evt_enqueue(&gl.issudir_online, &op->cxt, waiting_cb), 0); });
        // op_lines is shared by the whole process. Emptied last, it holds only what the callback
        // under test writes, and the rows can compare exact counts.
        op_lines.clear();
        return op;
    }
    // Has no effect of its own, so a record that leaves the director's queue was moved by the
    // callback under test.
    static int32_t waiting_cb(instcm_cxt *, instcm_evt *) { return 1; }
    bool queued_for_prep_clean(const instmgr_fsm_operation *op) const
    {
        // Both halves are needed: the event says which queue the record waits on, the callback
        // says which request will run when that event comes.
        return op->cxt.evt_p == &gl.tolv_instmgr_online && op->cxt.cb == instmgr_fsm_evt_tolv_instmgr_prep_clean;
    }
    // Lines of the install log written since `mark`.
    std::string since(size_t mark) const { return log().substr(mark); }
    // The event's name is part of the text. Where no event at all may be posted, the tests search
    // for the common tail "to state machine" instead.
    static std::string sent(const char *event) { return std::string("send ") + event + " to state machine"; }
};

TEST_F(IssudirTest, ConnectionReleasesTheRequestsThatWaitForIt)
{
    // The callback is passed as a plain function pointer, so its lambda can capture nothing and
    // counts in a static. The count is reset because a static outlives one run of the test.
    static int released;
    released = 0;
    instmgr_fsm_operation *op = start_op();
    on_reactor([op] {
        // Queued before the connection is started in the same reactor job, so the request is
        // certain to be waiting when the director comes online.
        instcm_evt_enqueue(&gl.issudir_online, &op->cxt, [](instcm_cxt *, instcm_evt *) {
            ++released;
            return 0;
        });
        ASSERT_EQ(instmgr_issudir_init(), 0u);
    });
    ASSERT_TRUE(wait_logged("successful connection to issu director\n"));
    // The log line can be seen from this thread while the reactor is still inside the connection
    // callback. An empty job returns only after that work, so the flag and the count below are
    // settled.
    on_reactor([] {});
    EXPECT_EQ(gl.issudir_connected, 1u);
    EXPECT_EQ(released, 1);
    on_reactor([] { instmgr_issudir_disconnect_cb(gl.issudir_hdl, 0); });
    EXPECT_EQ(gl.issudir_connected, 0u);
    EXPECT_TRUE(logged("successful disconnection from issu director\n"));
}

// The command request waits for the director, sends the record's ISSU
// command once it is connected and keeps waiting for the answer; a send the
// director refuses aborts the operation.
TEST_F(IssudirTest, CommandRequestWaitsForTheDirectorThenSendsTheCommand)
{
    instmgr_fsm_operation *op = start_op();
    on_reactor([op] {
        // The two numbers differ so that sending shows: issu_last_cmd stays 4 while the request
        // waits and becomes 5 once the command has gone out.
        op->fsm_issu_op.issu_cmd = 5;
        op->fsm_issu_op.issu_last_cmd = 4;
        ASSERT_EQ(instcm_evt_enqueue(&gl.issudir_online, &op->cxt, instmgr_fsm_evt_issudir_cmd_req), 0);
        EXPECT_EQ(op->cxt.evt_p, &gl.issudir_online);
        EXPECT_EQ(op->fsm_issu_op.issu_last_cmd, 4u) << "nothing sent before the director is connected";
        ASSERT_EQ(instmgr_issudir_init(), 0u);
    });
    ASSERT_TRUE(wait_logged("instmgr_fsm_evt_issudir_cmd_req: Sent cmd request to issudir. cmd = 5\n"));
    on_reactor([op] {
        EXPECT_EQ(op->fsm_issu_op.issu_last_cmd, 5u);
        EXPECT_EQ(op->cxt.evt_p, &gl.issudir_online) << "waits for the director's answer";
        // Takes the record off the queue by hand, since the same record is queued again for the
        // refused send below.
        instcm_cxt_evt_dequeue(&op->cxt);
    });

    const std::string node = swdtest::own_node_name();
    ASSERT_FALSE(node.empty());
    // Makes the simulated send call fail on this node. The last number is the return code, which
    // the log must repeat as rc=7; the command sent below happens to be 7 as well.
    root.write("/sim_control", "fail " + node + " issudir_install_issu_cmd_req 7\n");
    swdtest::ScopedEnv control("SWDEPLOY_SIM_CONTROL", root.path("/sim_control"));
    size_t mark = log().size();
    on_reactor([op] {
        op->fsm_issu_op.issu_cmd = 7;
        // The director is connected by now, so the request runs inside the enqueue call and its
        // result can be checked in the same job.
        ASSERT_EQ(instcm_evt_enqueue(&gl.issudir_online, &op->cxt, instmgr_fsm_evt_issudir_cmd_req), 0);
        EXPECT_EQ(op->cxt.evt_p, nullptr) << "a refused send is done";
        // The last command is recorded only after a successful send: it stays 5 although command 7
        // was tried.
        EXPECT_EQ(op->fsm_issu_op.issu_last_cmd, 5u);
    });
    std::string added = since(mark);
    EXPECT_NE(added.find("instmgr_fsm_evt_issudir_cmd_req: Failed to send activate request to issudir, rc=7\n"),
              std::string::npos)
        << added;
    EXPECT_NE(added.find(sent("EV_INST_ABORT")), std::string::npos) << added;
}

TEST_F(IssudirTest, CommandStatuses)
{
    struct Case {
        uint32_t status;
        const char *text; // the reply's text, nullptr for none
        const char *line;
        std::vector<OpLine> op_lines;
        uint32_t step;     // the current step of the action list afterwards
        bool prep_clean;   // the prepare-clean request is queued
        const char *event; // the event posted, nullptr for none
    };
    // Each row answers the same command 5, so only the status decides the outcome. Status 1 alone
    // posts an event. Statuses 6 and 7 both queue the prepare-clean, but only 7 also rewrites the
    // current step from activate to 9. Status 42 stands for a number the callback does not know:
    // it is logged and changes nothing else.
    const Case cases[] = {
        {0, nullptr, "Received ISSU_STATUS_OK for command 5\n", {}, INSTMGR_ACT_ACTIVATE, false, nullptr},
        {1,
         nullptr,
         "Received ISSU_STATUS_PREP_DONE for command 5\n",
         {},
         INSTMGR_ACT_ACTIVATE,
         false,
         "EV_INST_STATE_SUCCESS"},
        {2, nullptr, "Received ISSU_STATUS_BIG_BANG for command 5\n", {}, INSTMGR_ACT_ACTIVATE, false, nullptr},
        {3, nullptr, "Received ISSU_STATUS_DONE for command 5\n", {}, INSTMGR_ACT_ACTIVATE, false, nullptr},
        // The director's text is written as text, never as a format.
        {4,
         "ISSU aborted at 100%s\n",
         "Received ISSU_STATUS_ABORT for command 5\n",
         {{'I', 0, "ISSU aborted at 100%s\n"}},
         INSTMGR_ACT_ACTIVATE,
         false,
         nullptr},
        {4, nullptr, "Received ISSU_STATUS_ABORT for command 5\n", {}, INSTMGR_ACT_ACTIVATE, false, nullptr},
        {5,
         nullptr,
         "Received ISSU_STATUS_CMD_REJECT for command: 5\n",
         {{'I', 1, "Out-of-sequence command rejected by ISSU Director\n"}},
         INSTMGR_ACT_ACTIVATE,
         false,
         nullptr},
        {6, nullptr, "Received ISSU_STATUS_PREP_CLEANED for command: 5\n", {}, INSTMGR_ACT_ACTIVATE, true, nullptr},
        {7,
         "cleaning up\n",
         "Received ISSU_STATUS_ABORT_CLEANUP for command 5\n",
         {{'I', 0, "cleaning up\n"}},
         9,
         true,
         nullptr},
        {8,
         nullptr,
         "Received ISSU_STATUS_CMD_ABORT_REJECT for command: 5\n",
         {{'I', 1, "ISSU operation cannot be aborted once the Big Bang has been scheduled\n"}},
         INSTMGR_ACT_ACTIVATE,
         false,
         nullptr},
        {42,
         nullptr,
         "install_issu_cmd_done_cb: received unknown or unsupported status from issudircommand = 5",
         {},
         INSTMGR_ACT_ACTIVATE,
         false,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        instmgr_fsm_operation *op = issu_op();
        size_t mark = log().size();
        // The reply carries a mutable pointer, so the text is copied into a local string that
        // lives until the callback has returned.
        std::string text = c.text != nullptr ? c.text : "";
        // The first field says whether the text is present. In rows without text the pointer is
        // still not null but the flag is 0, so the second row for status 4, which expects no
        // operation-log line, shows that the flag decides.
        issudir_cmd_done_t reply{c.text != nullptr ? ISSUDIR_CMD_DONE_TEXT : 0u, 5, c.status, text.data()};
        // The last argument is the address of the record's context as an integer; this is how the
        // callback finds the operation that the reply belongs to.
        on_reactor([&] { install_issu_cmd_done_cb(k_director, &reply, 0, 0, reinterpret_cast<uint64_t>(&op->cxt)); });
        on_reactor([] {});
        std::string added = since(mark);
        EXPECT_NE(added.find("install_issu_cmd_done_cb received valid context with label=1\n"), std::string::npos);
        EXPECT_NE(added.find(c.line), std::string::npos) << added;
        // The sizes must agree before the loop, which indexes both lists with the same counter.
        ASSERT_EQ(op_lines.size(), c.op_lines.size());
        for (size_t i = 0; i < op_lines.size(); ++i) {
            EXPECT_EQ(op_lines[i].level, c.op_lines[i].level);
            EXPECT_EQ(op_lines[i].console, c.op_lines[i].console);
            EXPECT_EQ(op_lines[i].text, c.op_lines[i].text);
        }
        EXPECT_EQ(op->fsm_input.action[1], c.step);
        EXPECT_EQ(queued_for_prep_clean(op), c.prep_clean);
        // The reply takes the record off the director's queue in every case.
        if (!c.prep_clean) {
            EXPECT_EQ(op->cxt.evt_p, nullptr);
        }
        if (c.event != nullptr)
            EXPECT_NE(added.find(sent(c.event)), std::string::npos) << added;
        else
            EXPECT_EQ(added.find("to state machine"), std::string::npos) << added;
    }
}

// What is wrong with the reply itself ends the operation with an abort.
TEST_F(IssudirTest, BadRepliesAbortTheOperation)
{
    struct Case {
        const char *what;
        bool handle, reply, valid_context;
        uint32_t error;
        const char *line;
    };
    const Case cases[] = {
        {"no handle", false, true, true, 0, "Unexpected NULL pointer found in function install_issu_cmd_done_cb"},
        {"no reply", true, false, true, 0, "Unexpected NULL pointer found in function install_issu_cmd_done_cb"},
        {"unknown context", true, true, false, 0, "install_issu_cmd_done_cb received invalid context ptr\n"},
        {"error", true, true, true, 3, "install_issu_cmd_done_cb: Bad return code"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        instmgr_fsm_operation *op = issu_op();
        size_t mark = log().size();
        // The reply itself holds status 0, the harmless one, so the abort can come only from the
        // flaw of the row. The last check of the loop confirms that the status is not even looked
        // at.
        issudir_cmd_done_t reply{0, 5, 0, nullptr};
        // A zeroed context that was never queued or set up, so its address is valid memory but
        // unknown to the library.
        static instcm_cxt stranger{};
        uint64_t context = reinterpret_cast<uint64_t>(c.valid_context ? &op->cxt : &stranger);
        on_reactor([&] {
            install_issu_cmd_done_cb(c.handle ? k_director : nullptr, c.reply ? &reply : nullptr, 0, c.error, context);
            // Only a context the library knows is taken off its queue. Read
            // before the posted abort runs: its end frees the record.
            EXPECT_EQ(op->cxt.evt_p == nullptr, c.handle && c.reply && c.valid_context);
        });
        // The abort ends the operation before the next case starts one:
        // run after that start, it would end the new record instead.
        EXPECT_TRUE(wait_ended());
        std::string added = since(mark);
        EXPECT_NE(added.find(c.line), std::string::npos) << added;
        EXPECT_NE(added.find(sent("EV_INST_ABORT")), std::string::npos) << added;
        EXPECT_EQ(added.find("Received ISSU_STATUS"), std::string::npos);
    }
}

TEST_F(IssudirTest, StatusPrepDoneAfterAnEventOfTheStatePostsNothing)
{
    instmgr_fsm_operation *op = issu_op();
    // Status 1 normally posts EV_INST_STATE_SUCCESS. With this mark set, the state has already had
    // its event, and a second one would reach whatever state comes next.
    op->event_sent = 1;
    issudir_cmd_done_t reply{0, 5, 1, nullptr};
    size_t mark = log().size();
    on_reactor([&] { install_issu_cmd_done_cb(k_director, &reply, 0, 0, reinterpret_cast<uint64_t>(&op->cxt)); });
    std::string added = since(mark);
    EXPECT_NE(added.find("event already sent to current state\n"), std::string::npos) << added;
    EXPECT_EQ(added.find("to state machine"), std::string::npos) << added;
}

TEST_F(IssudirTest, IssuDoneWaitsForTheProfileUpdateReply)
{
    // Success needs two things in either order: the director's done notification and the profile
    // update reply. With 0 the callback logs that it cannot proceed, posts nothing and keeps the
    // prepare checkpoint; with 1 it posts the success event and removes that checkpoint.
    for (uint32_t reply_in : {0u, 1u}) {
        SCOPED_TRACE(reply_in);
        instmgr_fsm_operation *op = issu_op();
        op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
        op->fsm_issu_op.issu_swp_update_done = reply_in;
        root.write(k_prep_chkpt, "op 2\n");
        ::unlink(root.path("/var/log/install/instdb/operation_checkpoint").c_str());
        size_t mark = log().size();
        issudir_op_done_t done{0};
        on_reactor([&] { install_issu_operation_done_cb(k_director, &done); });
        std::string added = since(mark);
        EXPECT_NE(added.find("Received ISSU Done notification from issu director\n"), std::string::npos);
        EXPECT_NE(added.find("INSTALL_IN_PROGRESS Alarm Declared\n"), std::string::npos) << added;
        EXPECT_EQ(op->fsm_issu_op.issu_done, 1u);
        EXPECT_EQ(op->fsm_op.current_action, 0u);
        EXPECT_EQ(added.find("Cannot proceed without Tolvaran SWP update reply\n") != std::string::npos, !reply_in);
        EXPECT_EQ(added.find(sent("EV_INST_STATE_SUCCESS")) != std::string::npos, reply_in == 1);
        EXPECT_EQ(::access(root.path(k_prep_chkpt).c_str(), F_OK) == 0, !reply_in);
        // The operation is checkpointed with its ISSU done mark either way.
        EXPECT_EQ(::access(root.path("/var/log/install/instdb/operation_checkpoint").c_str(), F_OK), 0);
    }
}

TEST_F(IssudirTest, AbortCleanupNotificationQueuesThePrepareClean)
{
    instmgr_fsm_operation *op = issu_op();
    gl.operation_id = 17;
    // The notification's number selects its kind: 0 was the finished ISSU in the test above, 2 is
    // the abort cleanup. It has the same effect as command status 7, but arrives without a
    // context, so the callback works on the running operation.
    issudir_op_done_t cleanup{2};
    on_reactor([&] { install_issu_operation_done_cb(k_director, &cleanup); });
    EXPECT_TRUE(logged("Received ISSU abort cleanup notification from issu director\n"));
    EXPECT_EQ(op->fsm_input.action[1], 9u);
    // The id is taken over from gl.operation_id, set to 17 above.
    EXPECT_EQ(op->fsm_issu_op.issu_op_id, 17u);
    EXPECT_TRUE(queued_for_prep_clean(op));

    // Without a running operation the notification is only logged.
    on_reactor([] { instmgr_fsm_free_op_ctx(); });
    gl.op_in_progress = 0;
    size_t mark = log().size();
    on_reactor([&] { install_issu_operation_done_cb(k_director, &cleanup); });
    std::string added = since(mark);
    EXPECT_NE(added.find("Received ISSU abort cleanup notification from issu director\n"), std::string::npos);
    EXPECT_EQ(added.find("failed to enqueue"), std::string::npos) << added;
    EXPECT_EQ(added.find("to state machine"), std::string::npos) << added;
}

// An ISSU sub-command that passes through to the running ISSU reaches the
// director with the operation's id, image, RPMs and packages, its command
// and the options its flags set: bit 17 of the flags and the load flag
// included.
TEST_F(IssudirTest, PassedThroughSubCommandsReachTheDirectorWithTheirFields)
{
    const std::string node = swdtest::own_node_name();
    ASSERT_FALSE(node.empty());
    // The simulated director reads its instructions from this file and also appends a line for
    // each command it receives, so it has to exist and start empty.
    root.write("/sim_control", "");
    swdtest::ScopedEnv control("SWDEPLOY_SIM_CONTROL", root.path("/sim_control"));
    on_reactor([] { ASSERT_EQ(instmgr_issudir_init(), 0u); });
    ASSERT_TRUE(wait_logged("successful connection to issu director\n"));
    // 0xfff has twelve bits set, as many as the fields the line lists, from op to issu_type.
    const std::string fixed = "received present=0xfff op=33 ";
    const std::string parts = " iso=img-7.3.2.iso rpms=a-1.0-r1.x86_64.rpm,b-2.0-r1.x86_64.rpm v2_pkgs=a-1.0-r1 ";
    struct Case {
        const char *what, *flags, *cmd, *options;
    } cases[] = {
        {"load, preserve-state, ha-required, auto-abort-cleanup", "0x48520000", "cmd=2",
         "ha_disabled=0 state_preserve=1 timer_off=0 abort_disabled=0 option_17=1 issu_load=1"},
        {"load, abort-disable", "0x48200000", "cmd=2",
         "ha_disabled=1 state_preserve=0 timer_off=1 abort_disabled=1 option_17=0 issu_load=1"},
        {"run", "0x44000000", "cmd=5",
         "ha_disabled=0 state_preserve=0 timer_off=0 abort_disabled=0 option_17=0 issu_load=0"},
        {"abort", "0x41000000", "cmd=7",
         "ha_disabled=0 state_preserve=0 timer_off=0 abort_disabled=0 option_17=0 issu_load=0"},
    };
    // The lists and their strings are allocated one by one, like the image name, because they
    // become part of the record and must outlive this round's locals until instmgr_fsm_free_op_ctx
    // releases it.
    auto heap_list = [](std::vector<const char *> items) {
        auto **out = static_cast<char **>(std::calloc(items.size(), sizeof(char *)));
        for (size_t i = 0; i < items.size(); ++i)
            out[i] = strdup(items[i]);
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
        instmgr_fsm_operation *op = start_op();
        std::vector<std::string> words = {"install", "activate", "pkg", c.flags};
        std::vector<char *> argv;
        // The pointers lead into the strings of words, so words must not grow or change until the
        // request has been handled.
        for (std::string &w : words)
            argv.push_back(w.data());
        wirec_instcmd_install_operation_start rec{};
        rec.argv = argv.data();
        rec.argc = static_cast<uint32_t>(argv.size());
        int32_t taken = 0;
        on_reactor([&] {
            op->fsm_input.action[0] = INSTMGR_ACT_ACTIVATE;
            op->fsm_input.action_cnt = 1;
            instmgr_fsm_issu_op &o = op->fsm_issu_op;
            gl.operation_id = 33;
            o.issu_op_id = 33;
            o.issu_base_iso = strdup("img-7.3.2.iso");
            o.issu_rpms = heap_list({"a-1.0-r1.x86_64.rpm", "b-2.0-r1.x86_64.rpm"});
            o.issu_rpm_cnt = 2;
            o.issu_v2_pkgs = heap_list({"a-1.0-r1"});
            o.issu_v2_pkg_cnt = 1;
            o.issu_type = 1;
            gl.issu_op = 1;
            // A return of 1 means that the running ISSU has taken the sub-command, so it does not
            // start an operation of its own.
            taken = instmgr_issu_cmd_pass_through(&rec, 1);
        });
        ASSERT_EQ(taken, 1);
        std::string lines = swdtest::read_file(root.path("/sim_control"));
        // Cuts out the last line. The search starts before the final newline: in "a\nbc\n", of
        // size 5, it starts at 3, finds the newline at 1 and leaves "bc\n". With a single line
        // nothing is found, and npos + 1 wraps to 0, which keeps the whole text.
        std::string last = lines.substr(lines.rfind("\n", lines.size() - 2) + 1);
        EXPECT_EQ(last, "issudir " + node + " " + fixed + c.cmd + parts + c.options + " issu_type=1\n");
        // The sent command leaves the record waiting for an answer; it is taken off the queue
        // before the next round frees it.
        on_reactor([op] { instcm_cxt_evt_dequeue(&op->cxt); });
    }
}
} // namespace
