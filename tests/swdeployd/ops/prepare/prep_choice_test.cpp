// The choice of a checked prepare's road, the operator's confirmation when
// an activation that reboots, reloads or upgrades in service follows, and the
// administration plane's compatibility check that may come first.
#include "ops/prepare/instmgr_prepare.h"
#include "prep_road_fixture.hpp"

#include "core/instmgr_fsm_op.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_fsm_checks.h"
#include "noderoot.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// The callback that sits on the plane's queue and sends the request. The tests run it by hand
// through the queued entry: 1 means the request went out and a reply is awaited, 0 that the entry
// is finished, because the send failed or the limit passed.
extern "C" int32_t instmgr_fsm_evt_tolv_sdr_admin_comp(instcm_cxt *cxt, instcm_evt *evt);

namespace
{
using preptest::PrepRoadTest;
using preptest::rec;
using swdtest::sent;

// One row of the choice table. The fields from next to is_reload are the inputs, answer and
// answer_text are what the operator replies, and the rest is what must be seen afterwards. A
// non-zero next means that another action follows the prepare, without which no row expects a
// question.
struct ChoiceCase {
    const char *name;
    uint32_t next, restart_type;
    const char *base_iso;
    uint32_t crvm, noprompt, issu_op, is_reload;
    int answer; // -1: nobody is asked
    const char *answer_text;
    const char *question;
    std::vector<std::string> lines; // operation-log lines after the question
    uint32_t event;
    bool timer_stopped;
};

class PrepChoiceTest : public PrepRoadTest
{
  protected:
    // Text appended to the log, such as the echoed answer, is recorded apart from the whole lines
    // that op_texts() returns, so the two are checked separately.
    static std::string op_log() { return rec.appended; }
};

TEST_F(PrepChoiceTest, TheRoadFollowsTheRestartTypeAndTheOperatorsAnswer)
{
    // Expected for restart type 4, and also for type 3 when is_reload is 1, as in the row that
    // reboots across VMs.
    const char *reload_q = "This install operation will reload the system, continue?";
    // The same inputs can lead to different roads once an activation follows: type 4 without an
    // image goes to a new VM when next is 0, but to the local prepare when next is 3 and the
    // operator says yes. The refusal text with %s must come out unchanged, which shows that it is
    // handled as data and not as a format.
    const ChoiceCase cases[] = {
        {"reload upgrade, noprompt",
         3,
         4,
         "base.iso",
         0,
         1,
         0,
         0,
         -1,
         nullptr,
         nullptr,
         {"This install operation will reload the system, continue?\n [yes/no]:[yes] ",
          "Start preparing new VM for reload upgrade\n"},
         EV_INST_PREP_VM_START,
         true},
        {"reload upgrade, no",
         3,
         4,
         "base.iso",
         0,
         0,
         0,
         0,
         0,
         nullptr,
         reload_q,
         {"User aborted this install operation\n"},
         EV_INST_ABORT,
         true},
        {"reload upgrade, no with a text",
         3,
         4,
         "base.iso",
         0,
         0,
         0,
         0,
         0,
         "Declined at 50%s\n",
         reload_q,
         {"Declined at 50%s\n"},
         EV_INST_ABORT,
         true},
        {"prepare alone is never asked",
         0,
         3,
         "base.iso",
         0,
         0,
         0,
         0,
         -1,
         nullptr,
         nullptr,
         {"Start preparing new VM for reload upgrade\n"},
         EV_INST_PREP_VM_START,
         true},
        {"reload without image, unasked",
         0,
         4,
         nullptr,
         0,
         0,
         0,
         0,
         -1,
         nullptr,
         nullptr,
         {"Start preparing new VM for reload upgrade\n"},
         EV_INST_PREP_VM_START,
         true},
        {"reload without image, yes",
         3,
         4,
         nullptr,
         0,
         0,
         0,
         0,
         1,
         nullptr,
         reload_q,
         {"Start preparing software for local installation\n"},
         EV_INST_PREP_LOCAL_START,
         true},
        {"ISSU, unasked",
         0,
         5,
         "base.iso",
         0,
         0,
         0,
         0,
         -1,
         nullptr,
         nullptr,
         {"Start preparing for issu\n"},
         EV_INST_PREP_ISSU_START,
         false},
        {"ISSU, yes",
         3,
         5,
         "base.iso",
         0,
         0,
         1,
         0,
         1,
         nullptr,
         "This install operation will start the issu, continue?",
         {"Start preparing for issu\n"},
         EV_INST_PREP_ISSU_START,
         false},
        {"reboot across VM with reload, yes",
         3,
         3,
         nullptr,
         1,
         0,
         0,
         1,
         1,
         nullptr,
         reload_q,
         {"Start preparing software across VM\n"},
         EV_INST_CROSS_VM_TOLV_PREP_START,
         true},
        {"reboot, yes",
         3,
         3,
         nullptr,
         0,
         0,
         0,
         0,
         1,
         nullptr,
         "This install operation will reboot the sdr, continue?",
         {"Start preparing software for local installation\n"},
         EV_INST_PREP_LOCAL_START,
         true},
        {"across VM with reload, unasked",
         0,
         4,
         nullptr,
         1,
         0,
         0,
         0,
         -1,
         nullptr,
         nullptr,
         {"Start preparing software across VM with reload\n"},
         EV_INST_CROSS_VM_TOLV_PREP_START,
         true},
        {"process restart, local",
         3,
         1,
         nullptr,
         0,
         0,
         0,
         0,
         -1,
         nullptr,
         nullptr,
         {"Start preparing software for local installation\n"},
         EV_INST_PREP_LOCAL_START,
         true},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = start_prepare(c.next);
        op->fsm_prep_op.restart_type = c.restart_type;
        op->fsm_prep_op.base_iso = c.base_iso != nullptr ? strdup(c.base_iso) : nullptr;
        op->fsm_op.crvm_smu_op = c.crvm;
        op->noprompt = c.noprompt;
        gl.issu_op = c.issu_op;
        gl.is_reload = c.is_reload;
        gl.progress_pct = 40;
        // The result is 0 in every row, also where the choice has only put its question and the
        // road is still open.
        EXPECT_EQ(instmgr_move_prepare_fsm(), 0u);
        // With a question the event must wait for the answer, under a limit of 1800 s. Without one
        // the event is already posted when the call returns.
        if (c.question != nullptr) {
            ASSERT_EQ(rec.questions.size(), 1u);
            EXPECT_EQ(rec.questions[0].text, c.question);
            EXPECT_EQ(rec.questions[0].default_yes, 1u);
            EXPECT_TRUE(sent.posted.empty());
            EXPECT_EQ(sent.timers, (std::vector<int32_t>{1800}));
            // Only 0 or 1 gets here, because every row with answer -1 has no question, so the cast
            // never sees a negative value.
            rec.questions[0].cb(static_cast<uint32_t>(c.answer), c.answer_text);
        } else {
            EXPECT_TRUE(rec.questions.empty());
        }
        EXPECT_EQ(op_texts(), c.lines);
        EXPECT_EQ(sent.posted, (std::vector<uint32_t>{c.event}));
        // Searched for anywhere in the list, since an asked row has 1800 before the -1 that stops
        // the timer. The ISSU rows must show no -1, even after a yes.
        const bool stopped = std::find(sent.timers.begin(), sent.timers.end(), -1) != sent.timers.end();
        EXPECT_EQ(stopped, c.timer_stopped);
        // With noprompt the default yes counts as a confirmation, just as an operator's yes does.
        if (c.answer == 1 || c.noprompt != 0) {
            EXPECT_EQ(op->fsm_op.reboot_reload_confirmed, 1u);
        }
        if (c.answer == 0) {
            EXPECT_EQ(op->fsm_op.user_abort, 1u);
            EXPECT_EQ(rec.faults, (std::vector<uint32_t>{0}));
        }
        if (c.noprompt != 0) {
            EXPECT_NE(op_log().find("default yes\n"), std::string::npos) << op_log();
        }
        // Limited to a refusal without a text of its own; where the operator's side gives one,
        // that text replaces the standard abort line.
        if (c.answer == 0 && c.answer_text == nullptr) {
            EXPECT_NE(op_log().find("no\n"), std::string::npos) << op_log();
        }
        // A fresh fixture for the next row, so that counts such as one question and one event hold
        // for each row alone. The last SetUp is matched by the TearDown that the framework runs
        // after the test.
        TearDown();
        SetUp();
    }
}

// An answer after the question's limit took the operation on changes nothing.
TEST_F(PrepChoiceTest, LateAnswerIsIgnored)
{
    instmgr_fsm_operation *op = start_prepare(3);
    op->fsm_prep_op.restart_type = 4;
    instmgr_move_prepare_fsm();
    ASSERT_EQ(rec.questions.size(), 1u);
    // Stands in for the expiry: the operation has left the state in which the question was put.
    gl.fsm_state = ABORT;
    // Forgets the 1800-s timer armed by the question, so that the empty lists below speak of the
    // late answer only.
    swdtest::clear_sent();
    rec.questions[0].cb(1, nullptr);
    EXPECT_TRUE(sent.posted.empty());
    EXPECT_TRUE(sent.timers.empty());
    EXPECT_EQ(op->fsm_op.reboot_reload_confirmed, 0u);
}

// Progress of the unasked roads: the local prepare starts at 80 percent, the
// plane's prepares at the current percentage.
TEST_F(PrepChoiceTest, UnaskedRoadsReportTheirStart)
{
    instmgr_fsm_operation *op = start_prepare();
    op->fsm_prep_op.restart_type = 1;
    gl.progress_pct = 40;
    instmgr_move_prepare_fsm();
    // event_sent blocks a second event within one state visit. Clearing it imitates the entry into
    // a new state, so that the next choice can post.
    op->event_sent = 0;
    op->fsm_op.crvm_smu_op = 1;
    instmgr_move_prepare_fsm();
    using P = std::pair<uint32_t, std::string>;
    EXPECT_EQ(rec.progress,
              (std::vector<P>{{80, "Prepare for local installation started"}, {40, "Starting cross-VM prepare"}}));
    // A second choice in the same state visit posts nothing.
    instmgr_move_prepare_fsm();
    // One event each from the local and the cross-VM choice; the third call found event_sent still
    // set.
    EXPECT_EQ(sent.posted.size(), 2u);
}

// The compatibility request waits on the plane's queue with a limit and
// carries the prepare's packages (ISSU) or the base image; the plane's
// verdict decides.
TEST_F(PrepChoiceTest, CompatibilityRequestAndVerdict)
{
    instmgr_fsm_operation *op = start_prepare(3);
    op->fsm_prep_op.restart_type = 5;
    op->fsm_prep_op.prep_pkgs = swdtest::heap_strings({"xr-bgp-2.0", "xr-ospf-2.0"});
    op->fsm_prep_op.prep_pkg_cnt = 2;
    // noprompt spares the operator's question but does not outweigh the plane: the false verdict
    // below still aborts.
    op->noprompt = 1;

    gl.tolv_instmgr_connected = 0;
    // Without a connection the caller learns at once, by a non-zero result, that nothing was
    // queued and no reply will come.
    EXPECT_NE(instmgr_fsm_admin_sdr_comp_validate(), 0u);
    EXPECT_TRUE(sent.queued.empty());
    gl.tolv_instmgr_connected = 1;
    // This only queues the request. Nothing reaches the plane until the queue's callback runs,
    // which the test does by hand.
    EXPECT_EQ(instmgr_fsm_admin_sdr_comp_validate(), 0u);
    ASSERT_EQ(sent.queued.size(), 1u);
    EXPECT_EQ(sent.queued[0].cb, instmgr_fsm_evt_tolv_sdr_admin_comp);
    EXPECT_GT(sent.queued[0].timeout_s, 0u);
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 1);
    ASSERT_EQ(rec.plane.size(), 1u);
    EXPECT_EQ(rec.plane[0].names, (std::vector<std::string>{"xr-bgp-2.0", "xr-ospf-2.0"}));
    // The record's address travels with the request and comes back with the reply, which is how
    // the reply is matched to its operation.
    EXPECT_EQ(rec.plane[0].context, op);

    // The packages stay set, so the next request shows that the restart type, not whichever field
    // is filled, decides what is sent.
    op->fsm_prep_op.restart_type = 4;
    op->fsm_prep_op.base_iso = strdup("golden-7.1.iso");
    sent.queued[0].cb(&op->cxt, nullptr);
    EXPECT_EQ(rec.plane.back().names, (std::vector<std::string>{"golden-7.1.iso"}));
    EXPECT_TRUE(sent.posted.empty());

    // A false verdict: the plane's log, then a user abort.
    wirec_tolv_sdr_check_sdr_admin_comp_reply no{};
    no.comp_log = const_cast<char *>("kernel changed %s\n");
    // Assigning a member of the reply does not mark it as present, so fields 2 and 3 are marked by
    // hand.
    WIREC_SET(&no, 2);
    WIREC_SET(&no, 3);
    // Neither this handle nor the context 0x2 points to real memory, so the reply callback must
    // compare the context with the current operation before reading through it.
    auto *h = reinterpret_cast<tolv_instmgr_handle_t *>(0x1);
    // An answer for another record is ignored.
    instmgr_sdr_check_sdr_admin_comp_reply_cb(h, &no, 1, 0, reinterpret_cast<void *>(0x2));
    EXPECT_TRUE(sent.posted.empty());
    instmgr_sdr_check_sdr_admin_comp_reply_cb(h, &no, 1, 0, op);
    // The checking line appears once although two requests went out, and the plane's log keeps its
    // %s literally.
    EXPECT_EQ(op_texts(), (std::vector<std::string>{"Checking compatibility with sysadmin\n", "kernel changed %s\n"}));
    EXPECT_EQ(op->fsm_op.user_abort, 1u);
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
}

// A request that cannot be sent lets the choice go on; at the limit the
// operation ends instead of waiting for ever.
TEST_F(PrepChoiceTest, UnsentOrUnansweredCompatibilityRequest)
{
    instmgr_fsm_operation *op = start_prepare();
    op->fsm_prep_op.restart_type = 4;
    op->fsm_prep_op.base_iso = strdup("golden-7.1.iso");
    // From here each send fails. The callback then makes the choice itself and returns 0: type 4
    // with an image and no question leads to the new VM.
    rec.plane_rc = 0x4010133fca100e27ULL;
    ASSERT_EQ(instmgr_fsm_admin_sdr_comp_validate(), 0u);
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 0);
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_PREP_VM_START}));

    // Without this the event posted by the first half would hold back the abort expected below.
    op->event_sent = 0;
    swdtest::clear_sent();
    // The send is still set to fail, so an abort instead of another new-VM start shows that the
    // limit is tested before any request is tried.
    op->cxt.expired = 1;
    ASSERT_EQ(instmgr_fsm_admin_sdr_comp_validate(), 0u);
    EXPECT_EQ(sent.queued[0].cb(&op->cxt, nullptr), 0);
    EXPECT_EQ(op_texts(), (std::vector<std::string>{"Aborting install operation because of timeout\n"}));
    EXPECT_EQ(sent.posted, (std::vector<uint32_t>{EV_INST_ABORT}));
}
} // namespace
