// The administration plane's answers the deactivate takes: the plane's
// precheck of its packages, the zorv and tolvaran packages, the deactivate
// itself, the cross-VM SMU deactivate and the superseded packages of
// "deactivate superseded".
#include "ops/deactivate/instmgr_deactivate.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using swd::plane_reply::Check;
using swd::plane_reply::hand_over;
using swd::plane_reply::step_action;

namespace
{
// Turns the plane's answers to a deactivate into steps of the running operation. Two callbacks
// only delegate to hand_over with a handler. The precheck and cross-VM callbacks dequeue the
// awaited event, test the context and its label, then post an abort or a follow-on event. The
// superseded callback either lets the deactivate continue or ends the operation before its start.
// They share gl and the operation record, which is reached by casting the context once its label
// is INSTMGR_LABEL_OP.
constexpr const char *k_reload_advice = "Please reload the system which will rollback to committed software before "
                                        "you proceed with next Install operation\n";

// Frees the old text and stores a heap copy, so the slot owns its string and the caller keeps its
// own. The index must lie within gl.req_status_text.
void set_status_text(uint32_t i, const char *text)
{
    std::free(gl.req_status_text[i]);
    gl.req_status_text[i] = strdup(text);
}

// Null is ruled out before instcm_cxt_valid is asked; callers use this before they cast the
// context or read its label.
bool valid_cxt(void *context)
{
    return context != nullptr && instcm_cxt_valid(context) != 0;
}

// Reads through the context's tmpl pointer, so the context must have passed valid_cxt first.
uint32_t label_of(void *context)
{
    return static_cast<instcm_cxt *>(context)->tmpl->label;
}

// The superseded packages handed to the deactivate: 0 when the callback is
// done, else the result it ends with.
uint64_t superseded_step(const char *fn, const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags,
                         uint32_t error, void *context, instmgr_fsm_operation *op, bool &ended)
{
    if (!valid_cxt(context)) {
        INSTMGR_LOG("Invalid context for sw_profile reply, ignoring msg\n");
        return INSTMGR_RC_FAILED;
    }
    INSTMGR_LOG("Rxd superseded pkgs from tolvaran, errno=%d, errmsg=%s\n", reply->err_no,
                swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    // The context is valid here, so a null op means its label is another one, and that label can
    // be logged.
    if (op == nullptr) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, static_cast<int>(label_of(context)));
        return INSTMGR_RC_FAILED;
    }
    if (op->deact_sup_all != 0) {
        INSTMGR_LOG("Calling instmgr_fsm_deact_sup_all\n");
        if (uint64_t rc = instmgr_fsm_deact_sup_all(reply, flags, error, &op->cxt); rc != 0) {
            // Every failure but the plane's refusal has ended the operation.
            ended = rc != INSTMGR_RC_SUP_REFUSED;
            return rc;
        }
    }
    // Reached when no superseded list was asked for, or when its handler returned 0. The event is
    // dequeued here because the caller returns at once on 0 and skips its own dequeue.
    if (step_action(op) == INSTMGR_ACT_DEACTIVATE) {
        instcm_cxt_evt_dequeue(&op->cxt);
        INSTMGR_LOG("Nothing more needed, moving on...\n");
        return 0;
    }
    INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, static_cast<int>(step_action(op)));
    return INSTMGR_RC_FAILED;
}

} // namespace

extern "C" {
// Uses Check::current with the deactivate action, as the answer belongs to that step;
// instmgr_fsm_deact_tol_deactivate then judges the result.
void instmgr_tolv_instmgr_deactivate_reply_cb(tolv_instmgr_handle_t *h,
                                              const wirec_tolv_sdr_install_deactivate_reply *reply, uint32_t flags,
                                              uint32_t error, void *context)
{
    hand_over(__func__, "Received deactivate reply from tolv_instmgr\n", Check::current, INSTMGR_ACT_DEACTIVATE, false,
              h, reply, flags, error, context, instmgr_fsm_deact_tol_deactivate);
}
// Uses Check::none and action 0, so this answer is not tied to a particular action when it is
// handed over.
void instmgr_tolv_instmgr_zorv_tol_pkgs_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply *reply,
                                                 uint32_t flags, uint32_t error, void *context)
{
    hand_over(__func__, "Received zorv and tolvaran packages from tolv_instmgr\n", Check::none, 0, false, h, reply,
              flags, error, context, instmgr_fsm_deact_get_zorv_tol_pkgs_reply);
}
}

// Judges the plane's precheck, settles the restart type in the operation record, and then either
// asks for a reload confirmation or moves to the next state.
extern "C" void instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply *reply, uint32_t flags,
    uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb";
    INSTMGR_LOG("Received instmgr_deact_tolv_pkgs_precheck result from tolvaran.\n");
    bool missing = h == nullptr || reply == nullptr;
    if (missing)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
    // Dequeuing comes before the return for a missing handle or reply, so even an unusable answer
    // stops being awaited.
    bool valid = context != nullptr && instcm_cxt_valid(context);
    if (valid)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (missing)
        return;
    if (error != 0)
        INSTMGR_LOG("Received tolv_instmgr get_zorv_tol_pkgs response with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("Rxd deactivation tolv pre-check response from tolvaran, errno=%d, errmsg=%s\n", reply->err_no,
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    (void)flags;
    if (!valid) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    auto *cxt = static_cast<instcm_cxt *>(context);
    if (cxt->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, cxt->tmpl->label);
        return;
    }
    // The cast relies on the context sitting at the start of the operation record, which the label
    // test above has to establish first.
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    const char *errmsg = WIREC_HAS(reply, 2) ? reply->errmsg : nullptr;
    // A message alone is enough to abort: err_no 0 with errmsg set still counts as a failed
    // precheck.
    if (reply->err_no != 0 || errmsg != nullptr) {
        if (errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", errmsg);
        else
            instmgr_log_internal('I', gl.sync_op, "Error occured during deactivate precheck\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // A reference, so the choice stays in the record. Reply 2 always wins, and reply 3 becomes 4
    // unless 2 is already stored: from 1, reply 3 gives 4, but from 2 it leaves 2. Other replies
    // keep the stored value.
    uint32_t &rt = op->fsm_swc_input.swc_restart_type;
    if (reply->restart_type == 2)
        rt = 2;
    else if (rt != 2 && reply->restart_type == 3)
        rt = 4;
    // Overrides whatever was settled above: a 4 becomes 1, so the reload prompt below cannot come
    // up for superseded packages.
    if (op->deact_sup_all != 0) {
        INSTMGR_LOG("Setting reload superseded packages to process restart\n");
        rt = 1;
    }
    instmgr_log_internal('I', gl.sync_op, "The software will be deactivated with %s\n", instmgr_restart_type_str(rt));
    // The prompt needs all three conditions. Type 2 goes straight on, as does type 4 when noprompt
    // is set or swc_pkg_cnt is not zero.
    if (op->noprompt == 0 && rt == 4 && op->fsm_swc_input.swc_pkg_cnt == 0)
        INSTMGR_FSM_POST(EV_INST_ACT_RELOAD_PROMPT, ev_inst_act_reload_prompt);
    else
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Ends the wait for the cross-VM SMU deactivate, then aborts on a nonzero err_no or records the
// status text and continues.
extern "C" void
instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_swdeployd_crvm_smu_deactivate_reply *reply, uint32_t,
                                                  uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb";
    INSTMGR_LOG("Received _instmgr_crvm_smu_deactivate result from tolvaran.\n");
    // Done ahead of every early return, so an answer arriving after the operation has finished is
    // also taken off the wait.
    swd::plane_reply::dequeue(context);
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    // The text is used only when the reply marks field 2 as present; otherwise the pointer stays
    // null and the code below tests it.
    const char *errmsg = WIREC_HAS(reply, 2) ? reply->errmsg : nullptr;
    if (error != 0)
        INSTMGR_LOG("Received instmgr_crvm_smu_deactivate response with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("Rxd deactivation instmgr_crvm_smu_deactivate response from tolvaran, errno=%d, errmsg=%s\n",
                    reply->err_no, swd::reply_text_or_empty(errmsg != nullptr, errmsg));
    if (context == nullptr || !instcm_cxt_valid(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    if (static_cast<instcm_cxt *>(context)->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
        return;
    }
    // Only err_no decides here, unlike in the precheck: a message with err_no 0 is logged and the
    // operation continues.
    if (reply->err_no != 0) {
        if (errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", errmsg);
        instmgr_log_internal('I', gl.sync_op, "Deactivation on sysadmin failed. Aborting the operation\n");
        instmgr_log_internal('I', gl.sync_op, "%s", k_reload_advice);
        INSTMGR_LOG("Tolvaran returned failure on deactivating smu's\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // Stored before the success event is posted, so the text is in place for whatever that event
    // sets off.
    set_status_text(1, "Deactivation of sysadmin SMU(s) completed\n");
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// The profile itself is not needed, so only the wait is cleared. The caller must pass a valid
// context, as it is cast and used directly.
extern "C" void instmgr_deactivate_sw_profile_reply(const wirec_tolv_sdr_get_sw_profile_reply *, uint32_t, uint32_t,
                                                    void *context)
{
    instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    INSTMGR_LOG("Nothing more needed, moving on...\n");
}

// Lets superseded_step try the answer and returns on 0; any other result falls through to the
// common cleanup, which decides whether the operation must still be ended.
extern "C" void instmgr_tolv_instmgr_get_superseded_reply_cb(tolv_instmgr_handle_t *h,
                                                             const wirec_tolv_sdr_get_superseded_reply *reply,
                                                             uint32_t flags, uint32_t error, void *context)
{
    const char *fn = __func__;
    const bool valid = valid_cxt(context);
    // Stays null for an invalid context or a foreign label, so superseded_step can tell those
    // cases from a real operation.
    auto *op = valid && label_of(context) == INSTMGR_LABEL_OP
                   ? reinterpret_cast<instmgr_fsm_operation *>(static_cast<instcm_cxt *>(context))
                   : nullptr;
    // Whether the superseded list has ended the operation already.
    bool ended = false;
    // This starting value stands when the handle or reply is null, which sends that case through
    // the failure path below.
    uint64_t rc = INSTMGR_RC_NULL;
    if (h != nullptr && reply != nullptr) {
        rc = superseded_step(fn, reply, flags, error, context, op, ended);
        if (rc == 0)
            return;
    }
    // The superseded list may have ended the operation and freed its record.
    if (valid_cxt(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    // A refusal is the one superseded-list failure that leaves the operation open, so it is ended
    // here with the reason.
    if (rc == INSTMGR_RC_SUP_REFUSED) {
        const char *refusal = "ERROR: Not able to get tolvaran superseded packages' info.\n";
        INSTMGR_LOG("%s", refusal);
        char text[INSTMGR_ERROR_TEXT_LEN];
        std::snprintf(text, sizeof text, "%s", refusal);
        instmgr_fsm_op_prestart_abort(text, sizeof text);
        return;
    }
    INSTMGR_LOG("Unexpected context label or No fully superseded packages to deactivate \n");
    // A begun "deactivate superseded" left without a usable answer would
    // hold the operation flag for good: it is ended before its start.
    if (!ended && op != nullptr && op == gl.fctx && op->deact_sup_all != 0) {
        char text[INSTMGR_ERROR_TEXT_LEN] = {};
        instmgr_fsm_op_prestart_abort(text, sizeof text);
    }
}
