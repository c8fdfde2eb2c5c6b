// The activation's dealings with the administration plane over its real
// connection to a plane the test scripts, each state entered as the machine
// enters it and the clock driven by hand: the system-upgrade activation's
// answers, its time limit and a plane restarted under it; the abort handlers
// of a system upgrade, of a cross-VM activation and of a software change past
// its point of no return; the software-change precheck's question.
#include "peers_fixture.hpp"

// After the fixture, whose operation kinds name the abort handlers first.
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_fsm_generic.h"
#include "instmgr_fsm_gen.h"
#include "ops/activate/instmgr_activate.h"
#include "pkgdist_fake.hpp"
#include "plane/instmgr_tolv.h"
#include "question_taker.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using peerstest::op_lines;

namespace
{
constexpr uint32_t k_kind_cleanup = 4, k_kind_activate = 25, k_kind_su_cleanup = 59;
constexpr const char *k_two_reloads =
    "ERROR! Cross VM activation abort  cleanup failed. 2 reloads will be required to recover the system\n";

std::vector<peerstest::Question> &g_questions = peerstest::questions;

struct Seen {
    uint32_t kind;
    uint32_t op_id;
    uint8_t system_op;
    std::string base_iso = {}; // "-" when absent
    uint8_t prepare_only = 0;
    uint32_t nodes = 0;
};
// The plane's answer to kinds 4 and 25 is a result or errno.
peerstest::PlaneScript<Seen, peerstest::PlaneAnswer> g_plane;

void on_activate(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *req = static_cast<const wirec_tolv_sdr_install_activate_req *>(request);
    const peerstest::PlaneAnswer a = g_plane.take(
        {info->kind, req->op_id, req->system_op, WIREC_HAS(req, 6) && req->base_iso != nullptr ? req->base_iso : "-",
         req->prepare_only, WIREC_HAS(req, 3) && req->nodes != nullptr ? req->nodes_cnt : 0});
    if (!a.result)
        return;
    wirec_tolv_sdr_install_activate_reply rep{};
    rep.result = static_cast<uint64_t>(*a.result);
    WIREC_SET(&rep, 1);
    if (a.errmsg != nullptr) {
        rep.errmsg = const_cast<char *>(a.errmsg);
        WIREC_SET(&rep, 2);
    }
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

void on_cleanup(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info, const void *request, void *)
{
    const auto *req = static_cast<const wirec_tolv_crvm_acti_deacti_cleanup_req *>(request);
    const std::optional<int64_t> result = g_plane.take({info->kind, req->op_id, 0}).result;
    if (!result)
        return;
    wirec_tolv_crvm_acti_deacti_cleanup_reply rep{};
    rep.err_no = *result;
    WIREC_SET(&rep, 1);
    tolv_instmgr_server_reply(s, info->conn, info->kind, info->request_id, &rep, 0);
}

} // namespace

namespace
{
class ActPlaneRoads : public peerstest::ScriptedPlaneTest<Seen, peerstest::PlaneAnswer>
{
  protected:
    ActPlaneRoads() : ScriptedPlaneTest(g_plane, swdtest::door_log | swdtest::door_post) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        pkgdist_fake::reset();
        g_plane.set({});
        connect_sdr_plane({{k_kind_activate, on_activate}, {k_kind_cleanup, on_cleanup}});
        ASSERT_TRUE(wait_plane_requests(2)); // the profile and version of every connection
    }
    void script(std::optional<int64_t> result, const char *errmsg = nullptr) { g_plane.set({result, errmsg}); }
    // Operation 40, an activation at its software change.
    instmgr_fsm_operation *activation()
    {
        instmgr_fsm_operation *op = one_action_op(INSTMGR_ACT_ACTIVATE, 40);
        on_reactor([] { swdtest::clear_sent(); });
        op_lines.clear();
        return op;
    }
    // A system upgrade's activation entering ACT_ACTIVATE.
    instmgr_fsm_operation *system_upgrade()
    {
        instmgr_fsm_operation *op = activation();
        on_reactor([op] {
            op->fsm_op.system_op = 1;
            op->fsm_swc_input.swc_system_op = 1;
            swdtest::enter_state(ACT_ACTIVATE, instmgr_fsm_swc_remove_chkpt_file);
        });
        return op;
    }
    // Abort handler `func` run by the ABORT state.
    void abort_with_handler(uint32_t func)
    {
        on_reactor([func] {
            gl.abort_rec.func = func;
            WIREC_SET(&gl.abort_rec, 6);
            swdtest::enter_state(ABORT, instmgr_fsm_op_abort);
        });
    }
    std::string error_text()
    {
        std::string t;
        on_reactor([&] { t = gl.fctx != nullptr ? gl.fctx->error_text : "<no operation>"; });
        return t;
    }
};

// The system upgrade's activation asks the plane to activate (abort handler
// 13 armed); the plane's answer decides: success goes on, a failure or the
// user's abort ends the software change.
TEST_F(ActPlaneRoads, SystemUpgradeActivationFollowsThePlanesAnswer)
{
    struct Case {
        const char *name;
        int64_t result;
        const char *errmsg;
        uint32_t user_abort;
        uint32_t event;
        std::vector<std::string> op_lines;
    };
    const Case cases[] = {
        {"activated", 0, nullptr, 0, EV_INST_STATE_SUCCESS, {}},
        {"refused",
         5,
         "No room for the new partition\n",
         0,
         EV_INST_ABORT,
         {"No room for the new partition\n", "Failed to activate logical volume for new VM\n"}},
        {"aborted by the user", 0, nullptr, 1, EV_INST_ABORT, {"Action 1: install activate action aborted by user\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.result, c.errmsg);
        instmgr_fsm_operation *op = activation();
        on_reactor([&] {
            op->fsm_op.user_abort = c.user_abort;
            op->fsm_op.system_op = 1;
            op->fsm_swc_input.swc_system_op = 1;
            // After a prepare of its own: the prepared set is the one the
            // activation's precheck read from the prepare checkpoint.
            std::free(op->fsm_swc_input.swc_base_iso);
            op->fsm_swc_input.swc_base_iso = strdup("quilvane-golden-x-7.2.iso");
            op->fsm_swc_input.swc_prepare_only = 1;
            std::free(gl.node_inv_id);
            gl.node_inv_id = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
            gl.node_inv_id[0] = 0x111;
            gl.node_inv_id[1] = 0x221;
            std::free(gl.node_inv_ip);
            gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
            gl.node_inv_cnt = 2;
            swdtest::enter_state(ACT_ACTIVATE, instmgr_fsm_swc_remove_chkpt_file);
            EXPECT_EQ(gl.abort_rec.func, static_cast<uint32_t>(INSTMGR_ABORT_SU_ACTIVATE));
            EXPECT_EQ(op->fsm_op.reboot_reload_confirmed, 1u);
        });
        ASSERT_TRUE(wait_posted());
        EXPECT_EQ(posted(), (std::vector<uint32_t>{c.event}));
        const std::vector<Seen> sent = seen_of(k_kind_activate);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].op_id, 40u);
        EXPECT_EQ(sent[0].system_op, 1u);
        EXPECT_EQ(sent[0].base_iso, "quilvane-golden-x-7.2.iso");
        EXPECT_EQ(sent[0].prepare_only, 1u);
        EXPECT_EQ(sent[0].nodes, 2u) << "the SDR's nodes";
        std::vector<std::string> texts;
        for (const std::string &t : op_texts())
            if (t != "<pushed>")
                texts.push_back(t);
        EXPECT_EQ(texts, c.op_lines);
    }
}

// A plane that does not answer within 7200 seconds ends the activation with
// its own words.
TEST_F(ActPlaneRoads, SystemUpgradeActivationEndsAtItsLimit)
{
    script(std::nullopt);
    system_upgrade();
    ASSERT_TRUE(wait_seen(k_kind_activate));
    // Sent again after 120 s and after 240 s; the last try waits out the
    // limit.
    advance(120);
    ASSERT_TRUE(wait_seen(k_kind_activate, 2));
    advance(120);
    ASSERT_TRUE(wait_seen(k_kind_activate, 3));
    advance(6959);
    EXPECT_TRUE(posted().empty());
    advance(1);
    EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_ABORT}));
    EXPECT_TRUE(logged("Timed out getting reply for activate from tolv_instmgr. Abort install activate\n"));
    EXPECT_TRUE(op_logged("Aborting install operation because of timeout\n"));
    EXPECT_FALSE(op_logged("Reload the box as the system may be in point of no return state\n"));
    EXPECT_EQ(error_text(), "ERROR!! failed to send activate message to admin\n");
}

// A plane that restarts while it activates has lost the activation: the
// reconnection asks it to clean up the upgrade and the operation aborts.
TEST_F(ActPlaneRoads, SystemUpgradeActivationAbortsWhenThePlaneRestarts)
{
    script(std::nullopt);
    system_upgrade();
    ASSERT_TRUE(wait_seen(k_kind_activate));
    const size_t before = plane_requests().size();
    // The client connects again a second of its clock after the loss, on a
    // loop timer of real time that an advance of the manual clock does not
    // wake: at 50 times the real pace that second is 20 ms, and the
    // activation's 7200-second limit lies past the test's own time limit.
    tstamp_set_scale(50);
    drop_plane_connections();
    ASSERT_TRUE(wait_logged("Received tolv_instmgr disconnect cb\n"));
    ASSERT_TRUE(wait_posted());
    EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_ABORT}));
    EXPECT_TRUE(logged("tolv instmgr restart detected, aborting SU op\n"));
    EXPECT_TRUE(op_logged("Aborted System Upgrade due to internal error. Please retry again.\n"));
    EXPECT_EQ(error_text(), "SU operation aborted\n");
    on_reactor([] { EXPECT_EQ(gl.tolv_restart_in_su, 0u); });
    // The reconnected client may send the plane other requests first: wait
    // for the cleanup itself, not for the next request.
    EXPECT_TRUE(wait_until([&] {
        const std::vector<peerstest::PlaneRequest> seen = plane_requests();
        return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
                           [](const peerstest::PlaneRequest &r) { return r.kind == k_kind_su_cleanup; });
    })) << "the plane is asked to clean up the upgrade";
    EXPECT_EQ(seen_of(k_kind_activate).size(), 1u) << "the activation is not asked again";
}

// Abort handler 13 asks the plane to clean up the system upgrade, then the
// prepared partition as after a new-VM prepare.
TEST_F(ActPlaneRoads, SystemUpgradeAbortHandlerAsksThePlaneToCleanUp)
{
    activation();
    const size_t before = plane_requests().size();
    abort_with_handler(INSTMGR_ABORT_SU_ACTIVATE);
    ASSERT_TRUE(wait_plane_requests(before + 2));
    std::vector<uint32_t> kinds;
    for (size_t i = before; i < plane_requests().size(); ++i)
        kinds.push_back(plane_requests()[i].kind);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{k_kind_su_cleanup, 21}));
    EXPECT_TRUE(logged("Triggering SU activate cleanup\n"));
    EXPECT_TRUE(logged("SU activate cleanup CAPI trigger succeeded\n"));
}

// Abort handler 15 asks the plane to undo a cross-VM activation; its answer,
// or its silence for 600 seconds, ends the abort. When the plane could not
// undo it (its errno) or did not answer, the user is told that two reloads
// are needed.
TEST_F(ActPlaneRoads, CrossVmCleanUpEndsOnTheAnswerOrAtItsLimit)
{
    struct Case {
        const char *name;
        std::optional<int64_t> answer;
        bool timed_out;
    };
    const Case cases[] = {{"undone", 0, false}, {"not undone", 5, false}, {"no answer", std::nullopt, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.answer);
        activation();
        abort_with_handler(INSTMGR_ABORT_CRVM_ACT_DEACT);
        ASSERT_TRUE(wait_seen(k_kind_cleanup));
        EXPECT_EQ(seen_of(k_kind_cleanup)[0].op_id, 40u);
        if (c.timed_out) {
            advance(120);
            ASSERT_TRUE(wait_seen(k_kind_cleanup, 2));
            advance(120);
            ASSERT_TRUE(wait_seen(k_kind_cleanup, 3));
            advance(359);
            EXPECT_TRUE(posted().empty());
            advance(1);
        }
        ASSERT_TRUE(wait_posted());
        EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
        EXPECT_EQ(op_logged("Timeout while getting response for cross VM activation cleanup\n"), c.timed_out);
        EXPECT_EQ(op_logged(k_two_reloads), c.answer != std::optional<int64_t>(0));
    }
}

// Abort handler 4, past the point of no return: the advice that fits, the
// prepare checkpoint deleted on every route processor, and for a cross-VM
// change the plane's clean-up before the abort goes on.
TEST_F(ActPlaneRoads, AbortAfterThePointOfNoReturnAdvisesAndCleansUp)
{
    struct Case {
        const char *name;
        uint32_t issu, user_abort;
        const char *failed_node;
        uint32_t crvm;
        const char *advice; // nullptr for none
    };
    const Case cases[] = {
        {"ISSU", 1, 0, "", 0,
         "ISSU install operation aborted, check ISSU log for root cause. Retry operation after problem resolved\n"},
        {"ISSU aborted by the user", 1, 1, "", 0, nullptr},
        {"cross-VM on a node", 0, 0, "0/1/CPU0", 1,
         "Zorv operation failed on 0/1/CPU0 after point-of-no-return, system might be in an inconsistent state. "
         "Please reload the system which will rollback to committed software before you proceed with next Install "
         "operation\n"},
        {"on a node", 0, 0, "0/1/CPU0", 0,
         "Install operation failed on 0/1/CPU0 after point-of-no-return, system might be in an inconsistent state. "
         "Please reload the system before you proceed with next Install operation\n"},
        {"cross-VM", 0, 0, "", 1,
         "Zorv operation failed after point-of-no-return, system might be in an inconsistent state. Please reload "
         "the system which will rollback to committed software before you proceed with next Install operation.\n"},
        {"plain", 0, 0, "", 0,
         "Install operation failed after point-of-no-return, system might be in an inconsistent state. Please "
         "reload the system which will rollback to committed software before you proceed with next Install "
         "operation.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(0);
        pkgdist_fake::reset();
        instmgr_fsm_operation *op = activation();
        on_reactor([&] {
            gl.issu_op = c.issu;
            op->fsm_op.user_abort = c.user_abort;
            std::snprintf(op->failed_node_name, sizeof op->failed_node_name, "%s", c.failed_node);
            op->fsm_op.crvm_smu_op = c.crvm;
            op->fsm_op.sdr_reload = 1;
            op->fsm_op.system_reload = 1;
        });
        abort_with_handler(INSTMGR_ABORT_SWC_POST_PONR);
        ASSERT_TRUE(wait_posted());
        EXPECT_EQ(posted(), (std::vector<uint32_t>{EV_INST_STATE_SUCCESS}));
        std::vector<std::string> want;
        if (c.advice != nullptr)
            want.push_back(c.advice);
        EXPECT_EQ(op_texts(), want);
        const auto sends = pkgdist_fake::sends();
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_TRUE(sends[0].is_delete);
        EXPECT_EQ(sends[0].names, std::vector<std::string>{"prepare_chkpt"});
        EXPECT_EQ(seen_of(k_kind_cleanup).size(), c.crvm);
        on_reactor([&] {
            EXPECT_EQ(op->abort, 1u);
            EXPECT_EQ(op->fsm_op.sdr_reload, 0u);
            EXPECT_EQ(op->fsm_op.system_reload, c.crvm != 0 ? 0u : 1u);
            gl.issu_op = 0;
        });
    }
}

// The software-change precheck asks before a reload, a reboot or an ISSU;
// "yes" (also the default answer when no one can be asked, and the answer
// taken for "noprompt") goes on, "no" aborts keeping the prepared set.
TEST_F(ActPlaneRoads, PrecheckQuestionAndItsAnswer)
{
    constexpr const char *k_reload = "This install operation will reload the system, continue?";
    constexpr const char *k_reboot = "This install operation will reboot the sdr, continue?";
    constexpr const char *k_issu =
        "This install operation will start the issu,\n'yes' will continue,\n'no' will clean the prepared packages, "
        "continue?";
    struct Case {
        uint32_t restart_type, crvm, forced, noprompt;
        const char *question;
        std::optional<uint32_t> answer; // from the command client; none: no one to ask
        const char *reason;
        uint32_t event;
        std::vector<std::string> after; // the operation-log lines after the question's
    };
    const Case cases[] = {
        {4, 0, 0, 0, k_reload, std::nullopt, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {3, 0, 0, 0, k_reboot, std::nullopt, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {5, 0, 0, 0, k_issu, std::nullopt, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {3, 1, 1, 0, k_reload, std::nullopt, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {5, 1, 1, 0, k_reload, std::nullopt, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {3, 1, 0, 0, k_reboot, std::nullopt, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {4, 0, 0, 1, k_reload, std::nullopt, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {4, 0, 0, 0, k_reload, 1, nullptr, EV_INST_STATE_SUCCESS, {"yes\n"}},
        {4, 0, 0, 0, k_reload, 0, nullptr, EV_INST_ABORT, {"no\n", "User aborted this install operation\n"}},
        {5, 0, 0, 0, k_issu, 0, "Answered no by policy\n", EV_INST_ABORT, {"\n", "Answered no by policy\n"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(++n);
        instmgr_fsm_operation *op = activation();
        on_reactor([&] {
            op->fsm_swc_input.swc_restart_type = c.restart_type;
            op->fsm_op.crvm_smu_op = c.crvm;
            gl.is_reload = c.forced;
            op->noprompt = c.noprompt;
            op->keep_prepare = 2;
            g_questions.clear();
            if (c.answer) {
                // A command client stands attached: the question waits for it.
                gl.instcmd_hdl = reinterpret_cast<instmgr_client_handle_t *>(&op->cxt);
            }
            swdtest::enter_state(SWC_PRECHECK, instmgr_fsm_swc_precheck);
            gl.instcmd_hdl = nullptr;
        });
        if (c.answer) {
            EXPECT_TRUE(posted().empty()) << "the question waits for the client";
            ASSERT_EQ(g_questions.size(), 1u);
            EXPECT_EQ(g_questions[0].text, c.question);
            on_reactor([&] {
                wirec_instcmd_query_yesno_resp resp{};
                resp.answer_yes = *c.answer;
                resp.present[0] = 0x1;
                if (c.reason != nullptr) {
                    resp.reason_text = const_cast<char *>(c.reason);
                    resp.present[0] |= 0x2;
                }
                instmgr_instcmd_query_yesno_resp_cb(reinterpret_cast<instmgr_client_handle_t *>(&op->cxt), &resp, 1, 0,
                                                    g_questions[0].ctx);
                EXPECT_EQ(gl.query_yesno_cb, nullptr);
            });
        } else {
            EXPECT_TRUE(g_questions.empty());
        }
        EXPECT_EQ(posted(), (std::vector<uint32_t>{c.event}));
        std::vector<std::string> want = {std::string(c.question) + "\n [yes/no]:[" +
                                         (c.noprompt != 0 ? "default yes" : "yes") + "] "};
        want.insert(want.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(op_texts(), want);
        on_reactor([&] {
            EXPECT_EQ(op->fsm_op.reboot_reload_confirmed, 1u);
            const bool no = c.event == EV_INST_ABORT;
            EXPECT_EQ(op->keep_prepare, no ? 1u : 0u);
            EXPECT_EQ(op->fsm_op.user_abort, no ? 1u : 0u);
            gl.is_reload = 0;
        });
    }
}
} // namespace
