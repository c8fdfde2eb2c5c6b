// The daemon's administration-plane connection: what it sends on every
// connection, the lock taken again first, a loss during the package
// information step, and the three unasked messages.
#include "peers_fixture.hpp"

#include "plane/instmgr_tolv.h"
#include "tstamp.h"
#include "yoss.h"

#include <functional>
#include <unistd.h>

using peerstest::DaemonTest;
using peerstest::op_lines;

namespace
{
// Request kinds as the plane records them. The lock is asked for only by a client that already
// holds it when it connects; the show-version kind is sent by the tests themselves, not by the
// daemon.
constexpr uint32_t k_kind_lock = 1, k_kind_ver = 8, k_kind_profile = 50, k_kind_show_version = 45;

// Shared by the whole program, so a test that counts must set it to zero first.
int waiter_calls = 0;

// Answers 1 while the plane is not connected and 0 once it is. The test that queues it expects a
// second call when the plane comes, so the 1 given at enqueue has to leave it waiting.
int32_t count_waiter(instcm_cxt *, instcm_evt *)
{
    ++waiter_calls;
    return gl.tolv_instmgr_connected ? 0 : 1;
}
} // namespace

namespace
{
// Leaves the clock, the SDR information, the plane and the client to each test. The order matters:
// what the daemon sends on a connection depends on the SDR information and the operation's state,
// so both are set before init_client.
class TolvTest : public DaemonTest
{
  protected:
    // The client's 1000-ms reconnection delay in 20 ms.
    static void scaled_clock()
    {
        tstamp_reset();
        tstamp_set_scale(50);
    }
    void init_client()
    {
        // Runs on the reactor, as the tests' other calls into the daemon do. A return of 0 does
        // not mean that the connection is up, so callers wait for the plane's requests or for a
        // log line before they check anything.
        on_reactor([] { ASSERT_EQ(instmgr_tolv_instmgr_init(), 0u); });
    }
    // The kinds in the order the plane recorded them. The list grows over reconnections, so a test
    // compares it with everything sent since the plane started.
    std::vector<uint32_t> kinds()
    {
        std::vector<uint32_t> k;
        for (const auto &r : plane_requests())
            k.push_back(r.kind);
        return k;
    }
    // Sends a request of the test's own; once the plane has it, everything
    // the daemon sent before it is there too.
    void barrier(size_t already)
    {
        on_reactor([] {
            wirec_tolv_show_version_for_tolv_req req{};
            ASSERT_EQ(tolv_instmgr_show_version_for_tolv(gl.tolv_instmgr_hdl, &req, nullptr), 0u);
        });
        // `already` is the number of requests expected before this one. The barrier's own request
        // stays in the plane's record, so a caller that goes on counting must add one for it.
        ASSERT_TRUE(wait_plane_requests(already + 1));
    }
};

TEST_F(TolvTest, EveryConnectionAsksForProfileAndVersionWithTheSdrHeader)
{
    scaled_clock();
    give_sdr_info();
    start_plane();
    init_client();
    // Both requests having arrived implies that the connection was made, so the flag and the log
    // can be checked without a further wait.
    ASSERT_TRUE(wait_plane_requests(2));
    EXPECT_EQ(gl.tolv_instmgr_connected, 1u);
    EXPECT_TRUE(logged("Connected to tolvaran instmgr\n"));
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{k_kind_profile, k_kind_ver}));
    for (const auto &r : plane_requests()) {
        ASSERT_TRUE(r.hdr.has_value());
        EXPECT_EQ(r.hdr->rack, 0u);
        EXPECT_EQ(r.hdr->slot, 0u);
        EXPECT_EQ(r.hdr->instance, 0u);
        EXPECT_EQ(r.hdr->sdr_id, 1u);
        EXPECT_EQ(r.sdr_name, "default-sdr");
        // The daemon's code runs inside the test's process here, so the pid it claims is the
        // test's own.
        EXPECT_EQ(r.claimed_pid, static_cast<int32_t>(::getpid()));
        EXPECT_EQ(r.claimed_by, "swdeployd");
        // 0x7f is the seven low bits: rack, slot, instance, SDR id, SDR name, requester pid and
        // requester name.
        EXPECT_EQ(r.hdr->present[0], 0x7f) << "all seven fields present";
    }

    // A loss and a reconnection: the same two requests again.
    drop_plane_connections();
    EXPECT_TRUE(wait_logged("Received tolv_instmgr disconnect cb\n"));
    // The plane's record is not emptied by the loss: two requests from the first connection and
    // two from the second make 4.
    ASSERT_TRUE(wait_plane_requests(4));
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{k_kind_profile, k_kind_ver, k_kind_profile, k_kind_ver}));
}

// What the plane sends that the daemon cannot read is reported by its code;
// a malformed message also ends the connection, which the daemon makes again.
TEST_F(TolvTest, UnreadableMessagesFromThePlaneAreReported)
{
    scaled_clock();
    give_sdr_info();
    start_plane();
    init_client();
    ASSERT_TRUE(wait_plane_requests(2));
    // The order of the cases matters. The one that keeps its connection checks that the log holds
    // no disconnect line at all, which could not hold after the malformed message has caused one.
    const struct {
        const char *what;
        std::function<int(tolv_instmgr_server_t *, uint32_t)> send;
        const char *logged;
        bool reconnects;
    } cases[] = {
        {"reply to nothing asked",
         [](tolv_instmgr_server_t *s, uint32_t c) {
             return tolv_instmgr_server_reply(s, c, k_kind_ver, 9999, nullptr, -5);
         },
         "Received tolv_instmgr error cb, err code=0x1003\n", false},
        {"malformed message",
         [](tolv_instmgr_server_t *s, uint32_t c) { return tolv_instmgr_server_send_raw(s, c, "xyz", 3); },
         "Received tolv_instmgr error cb, err code=0x1002\n", true},
    };
    // Running total of the requests the plane should have: 2 at the start, 3 after the first
    // case's barrier, 5 after the second case's reconnection.
    size_t requests = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        evtest::on_loop(plane_loop.loop(), [&] {
            // The connection list changes only on this loop.
            ASSERT_FALSE(plane_conns.empty());
            // The newest connection is the last in the list, which is the one the daemon uses now.
            EXPECT_EQ(c.send(plane, plane_conns.back()), 0);
        });
        ASSERT_TRUE(wait_logged(c.logged));
        if (c.reconnects) {
            EXPECT_TRUE(wait_logged("Received tolv_instmgr disconnect cb\n"));
            // The new connection sends the profile and version requests once more, hence two.
            requests += 2;
            ASSERT_TRUE(wait_plane_requests(requests)) << "profile and version asked again";
        } else {
            // No request would follow by itself, so the barrier supplies one to wait for. It is
            // given the old total, 2, and waits for 3; the increment then counts the barrier's
            // request.
            barrier(requests++);
            EXPECT_FALSE(logged("Received tolv_instmgr disconnect cb\n"));
        }
        EXPECT_EQ(gl.tolv_instmgr_connected, 1u);
    }
}

// A client that connects while its operation holds the lock must ask for the lock before anything
// else. The operation is also a system upgrade in its activate step, which adds a clean-up request
// between the profile and the version.
TEST_F(TolvTest, ReconnectionWhileHoldingTheLockTakesItFirst)
{
    give_sdr_info();
    instmgr_fsm_operation *op = start_op();
    // These fields are read when the connection comes up, so they are set before the client is
    // started.
    op->has_fsm_lock = 1;
    op->fsm_op.system_op = 1;
    op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
    gl.operation_id = 12;
    start_plane();
    init_client();
    ASSERT_TRUE(wait_plane_requests(4));
    // Lock, profile, the system upgrade's clean-up (no header), version.
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{k_kind_lock, k_kind_profile, 59, k_kind_ver}));
    // Index 2 is the clean-up request, the third of the four.
    EXPECT_FALSE(plane_requests()[2].hdr.has_value());
    EXPECT_TRUE(logged("Sent reconnect request to tolvaran state machine\n"));
    EXPECT_EQ(gl.tolv_restart_in_su, 1u);
    EXPECT_TRUE(logged("Triggering SU activate cleanup\n"));
    EXPECT_TRUE(logged("SU activate cleanup CAPI trigger succeeded\n"));
}

// give_sdr_info is left out on purpose: the connection still comes up and releases its waiters,
// but the profile and version requests, which carry the SDR header, are not sent.
TEST_F(TolvTest, WithoutSdrInformationWaitersAreReleasedButNothingIsAsked)
{
    waiter_calls = 0;
    instmgr_fsm_operation *op = start_op();
    // Queued before the plane exists, so that the call made at enqueue finds no connection and the
    // waiter is still there when one is made.
    on_reactor([&] { ASSERT_EQ(instcm_evt_enqueue(&gl.tolv_instmgr_online, &op->cxt, count_waiter), 0); });
    start_plane();
    init_client();
    ASSERT_TRUE(wait_logged("Error! SDR information is not available\n"));
    EXPECT_EQ(waiter_calls, 2) << "once at enqueue, once when the plane came";
    // Nothing is expected before the barrier's request. As anything the daemon had sent would have
    // arrived ahead of it, a record holding that single request proves that nothing was asked.
    barrier(0);
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{k_kind_show_version}));
}

TEST_F(TolvTest, LossDuringPackageInformationTakesTheTimeOutAtOnce)
{
    scaled_clock();
    give_sdr_info();
    start_plane();
    init_client();
    ASSERT_TRUE(wait_plane_requests(2));
    // Counts the losses so far, which tells how many disconnect and connect lines the log must
    // hold.
    size_t round = 0;
    // State 17 is the one that waits for the package information; 5 stands for the others. 5 goes
    // first because op_lines is not emptied between rounds: a line written for 17 would make the
    // check for 5 fail.
    for (uint32_t state : {5u, 17u}) {
        SCOPED_TRACE(state);
        ++round;
        on_reactor([&] {
            // The state is held in two places, and both are set so that they agree whichever one
            // the disconnect handling reads.
            gl.fsm.current_state = state;
            gl.fsm_state = state;
            // An hour of the scaled clock (72 s): the state that keeps its
            // timer must still hold it when checked, however slow the host.
            instmgr_fsm_start_timer(3600);
        });
        drop_plane_connections();
        // The log keeps the earlier rounds' lines: wait for this round's.
        ASSERT_TRUE(wait_logged("Received tolv_instmgr disconnect cb\n", round));
        // The log line may be written before the disconnect handling has ended. An empty task run
        // on the same reactor returns only after that handling, so the checks below see its final
        // result.
        on_reactor([] {});
        EXPECT_EQ(gl.tolv_instmgr_connected, 0u);
        // Only the package-information state leaves through its time-out,
        // told as the plane's loss, not as a time-out; any other state
        // keeps its timer.
        bool lost = false, timed_out = false;
        // Looks through all lines, since the loss message need not be the last one written.
        for (const auto &l : op_lines) {
            lost = lost || l.text == "The connection to the administration plane was lost while it held the request "
                                     "for the meta-data of the package(s) to be prepared\n";
            timed_out = timed_out || l.text.find("Timeout while retrieving") != std::string::npos;
        }
        EXPECT_EQ(lost, state == 17);
        EXPECT_FALSE(timed_out);
        // In state 17 the loss has used up the timer; in state 5 the timer started above must
        // still be running.
        EXPECT_EQ(instmgr_fsm_timer_running, state == 17 ? 0 : 1);
        // The first connection already logged this line once, so round 1 waits for the second one
        // and round 2 for the third.
        ASSERT_TRUE(wait_logged("Connected to tolvaran instmgr\n", round + 1));
        // The timer kept in state 5 would otherwise run on into the next round.
        on_reactor([] { instmgr_fsm_stop_timer(); });
        // Two requests from the first connection and two for each reconnection: 4 after the first
        // round, 6 after the second.
        ASSERT_TRUE(wait_plane_requests(state == 5 ? 4 : 6));
    }
}

// Feeds the update callback directly, without a plane, and checks for each message the lines
// written to the operation and the time left on its timer.
TEST_F(TolvTest, OperationUpdates)
{
    instmgr_fsm_operation *op = start_op();
    // This number appears in the line that sends the user to 'show install log 9 detail'.
    gl.operation_id = 9;
    gl.sync_op = 1;
    // A plane's report longer than any buffer of the rendering: many errors,
    // and one flat text.
    std::string long_stack, long_flat;
    // The 150 entries take 54 to 56 characters each, 8290 in all. The marker added after them
    // shows whether the end of the text survived.
    for (int i = 0; i < 150; ++i)
        long_stack += "E:package xr-node-" + std::to_string(i) + " could not be prepared on the node;";
    long_stack += "E:END-OF-STACK;";
    for (int i = 0; i < 150; ++i)
        long_flat += "package xr-node-" + std::to_string(i) + " could not be prepared on the node. ";
    long_flat += "END-OF-TEXT\n";
    const std::string node_line = "Node 0/0/CPU0 has encountered error(s) during operation. Please check 'show "
                                  "install log 9 detail' for error details\n";
    // One update and what must come of it. A wanted line with empty text has only its level and
    // console flag compared; its content is checked through stack_has.
    struct Case {
        const char *name;
        std::string text;
        uint32_t extension;
        int err_flag; // -1 absent
        const char *location;
        std::vector<peerstest::OpLine> want;
        std::vector<std::string> stack_has; // in the stack written to the log alone
    };
    // The percent signs in the plain text must come out unchanged, which shows that the text is
    // not used as a format. A structured error gives two lines, a short one naming the node and
    // the stack at level 'D'. Text without the "E:" form is written as it stands, even when
    // flagged as an error.
    const std::vector<Case> cases = {
        {"NULL writes nothing, extends", "NULL", 300, -1, nullptr, {}, {}},
        {"plain text as it is",
         "Step 3 of 5: 100% of %s\n",
         0,
         0,
         "0/RP0/CPU0",
         {{'I', 1, "Step 3 of 5: 100% of %s\n"}},
         {}},
        {"structured error",
         "E:disk full;R:free space;",
         0,
         1,
         "0/0/CPU0",
         {{'I', 1, node_line}, {'D', 0, ""}},
         {"disk full"}},
        {"long structured error, whole",
         long_stack,
         0,
         1,
         "0/0/CPU0",
         {{'I', 1, node_line}, {'D', 0, ""}},
         {"xr-node-0 ", "xr-node-149 ", "END-OF-STACK", "Please collect 'show diagnostics install full'"}},
        {"long flat error, whole", long_flat, 0, 1, "0/0/CPU0", {{'I', 1, long_flat}}, {}},
        {"error flag without location writes nothing", "E:x;", 0, 1, nullptr, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        op_lines.clear();
        on_reactor([&] {
            // Every case starts from 10 seconds, so that an extension to 300 can be told from a
            // timer left alone.
            instmgr_fsm_start_timer(10);
            wirec_tolv_sdr_install_operation_update_msg m{};
            m.text = const_cast<char *>(c.text.c_str());
            WIREC_SET(&m, 1);
            if (c.extension) {
                m.extension = c.extension;
                WIREC_SET(&m, 2);
            }
            // With -1 neither the flag nor the location is given, which is how an ordinary
            // progress text arrives.
            if (c.err_flag >= 0) {
                m.is_err_msg_update = static_cast<uint8_t>(c.err_flag);
                m.location = const_cast<char *>(c.location);
                WIREC_SET(&m, 3);
            }
            // Any value but null will do as the handle, as long as the callback does not follow
            // it: there is no connection behind it.
            auto *h = reinterpret_cast<tolv_instmgr_handle_t *>(1);
            instmgr_tolv_instmgr_install_operation_update_cb(h, &m, 1, 0, op);
        });
        // Must stop the test on a mismatch, since the lines are indexed below.
        ASSERT_EQ(op_lines.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(op_lines[i].level, c.want[i].level);
            EXPECT_EQ(op_lines[i].console, c.want[i].console);
            if (!c.want[i].text.empty()) {
                EXPECT_EQ(op_lines[i].text, c.want[i].text);
            }
        }
        // Only cases that want two lines fill stack_has, so index 1, the stack, exists whenever
        // this loop runs.
        for (const std::string &part : c.stack_has)
            EXPECT_NE(op_lines[1].text.find(part), std::string::npos) << part;
        timespec left{};
        on_reactor([&] { treetimer_leaf_remaining(gl.fsm_timer_leaf, &left); });
        // An extension replaces the time left and is not added to it: 300, not 310. Without one
        // the 10 seconds stand, whatever was written.
        EXPECT_EQ(left.tv_sec, c.extension ? 300 : 10);
    }

    // A context that is not an operation's writes nothing.
    op_lines.clear();
    on_reactor([&] {
        wirec_tolv_sdr_install_operation_update_msg m{};
        m.text = const_cast<char *>("x");
        WIREC_SET(&m, 1);
        // The address is valid but is not that of an operation; the callback has to notice this
        // and drop a text that it would otherwise write.
        int not_a_context = 0;
        instmgr_tolv_instmgr_install_operation_update_cb(reinterpret_cast<tolv_instmgr_handle_t *>(1), &m, 1, 0,
                                                         &not_a_context);
    });
    EXPECT_TRUE(op_lines.empty());
    EXPECT_TRUE(logged("instmgr_tolv_instmgr_install_operation_update_cb received invalid context ptr\n"));
}

TEST_F(TolvTest, SyslogMessagesByLevel)
{
    struct Case {
        int level; // -1 absent
        const char *text;
    };
    // Covers an error level, a missing level, an informational level and a message without text.
    // The %n must reach the log as it is, not be taken as a format.
    for (Case c : {Case{3, "upgrade failed %n"}, Case{-1, "no level"}, Case{6, "info"}, Case{3, nullptr}}) {
        wirec_tolv_syslog_message_to_zorv_msg m{};
        // Absent: the level word still holds 3, without its presence bit.
        m.level = c.level >= 0 ? c.level : 3;
        if (c.level >= 0)
            WIREC_SET(&m, 1);
        if (c.text != nullptr) {
            m.text = const_cast<char *>(c.text);
            WIREC_SET(&m, 2);
        }
        on_reactor([&] { instmgr_tolv_syslog_message_to_zorv_cb(nullptr, &m, 0, 0, nullptr); });
    }
    // A null message must be survived too, and add no line.
    on_reactor([] { instmgr_tolv_syslog_message_to_zorv_cb(nullptr, nullptr, 0, 0, nullptr); });
    // Five calls leave three lines: the message without text and the null message write nothing
    // here. Level 3 gives the failure form; a missing level is treated as 6, informational.
    EXPECT_EQ(root.read(YOSS_LOG_FILE), "3 %INSTMGR-INSTALL-3-SYS_UPGRADE_FAILURE : upgrade failed %n\n"
                                        "6 %INSTMGR-INSTALL-6-SYS_UPGRADE_INFO : no level\n"
                                        "6 %INSTMGR-INSTALL-6-SYS_UPGRADE_INFO : info\n");
    EXPECT_TRUE(logged("WARNING! instmgr_tolv_syslog_message_to_zorv_cb no message in the message\n"));
}
} // namespace
