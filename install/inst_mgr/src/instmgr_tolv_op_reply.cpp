// The administration plane's answers to operation steps that decide by
// themselves: the deactivate precheck of its packages and the SMU activate
// of a cross-VM software change.
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
#include "instmgr_fsm_track.h"
#include "instmgr_replies.h"

#include <cstdlib>
#include <cstring>

namespace
{
// Turns two answers of the administration plane into events for the operation's state machine.
// Both callbacks first dequeue the waiting context if it is valid, then post success, abort or,
// after the precheck, a reload prompt. The precheck reaches the operation through its context and
// changes that record's restart type, while the SMU activate works from the shared gl state alone.
constexpr const char *k_reload_advice = "Please reload the system which will rollback to committed software before "
                                        "you proceed with next Install operation\n";
} // namespace

extern "C" void instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply *reply, uint32_t flags,
    uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb";
    INSTMGR_LOG("Received instmgr_deact_tolv_pkgs_precheck result from tolvaran.\n");
    bool missing = h == nullptr || reply == nullptr;
    if (missing)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
    // The context is dequeued before the NULL checks return, so a missing handle or reply does not
    // leave it waiting.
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
    // The cast below is valid only for a context of the operation template, whose struct starts
    // with the context header. The label proves that.
    if (cxt->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, cxt->tmpl->label);
        return;
    }
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    const char *errmsg = WIREC_HAS(reply, 2) ? reply->errmsg : nullptr;
    // An error text alone is enough to abort, even when err_no is 0.
    if (reply->err_no != 0 || errmsg != nullptr) {
        if (errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", errmsg);
        else
            instmgr_log_internal('I', gl.sync_op, "Error occured during deactivate precheck\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // Restart type 2 from the reply wins outright, and 3 is stored as 4 unless 2 is already set. A
    // stored 1 with reply 3 becomes 4, a stored 2 with reply 3 stays 2, and other reply values
    // change nothing.
    uint32_t &rt = op->fsm_swc_input.swc_restart_type;
    if (reply->restart_type == 2)
        rt = 2;
    else if (rt != 2 && reply->restart_type == 3)
        rt = 4;
    // This comes after the merge on purpose: it replaces whatever the reply produced, so the
    // prompt for type 4 below cannot follow.
    if (op->deact_sup_all != 0) {
        INSTMGR_LOG("Setting reload superseded packages to process restart\n");
        rt = 1;
    }
    instmgr_log_internal('I', gl.sync_op, "The software will be deactivated with %s\n", instmgr_restart_type_str(rt));
    if (op->noprompt == 0 && rt == 4 && op->fsm_swc_input.swc_pkg_cnt == 0)
        INSTMGR_FSM_POST(EV_INST_ACT_RELOAD_PROMPT, ev_inst_act_reload_prompt);
    else
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_tolv_instmgr_crvm_smu_activate_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_inst_crvm_smu_activate_reply *reply,
                                                          uint32_t, uint32_t, void *context)
{
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    // A missing handle or reply becomes a result code of its own and takes the failure path below.
    long rc = h == nullptr || reply == nullptr ? static_cast<long>(INSTMGR_RC_NULL) : static_cast<long>(reply->result);
    INSTMGR_LOG("Rxd: Reply from tolvaran inst_mgr on cross vm smu activate, rc = %ld\n", rc);
    // A late answer must not post events once no operation is running.
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    if (rc == 0) {
        std::free(gl.req_status_text[1]);
        gl.req_status_text[1] = strdup("Activation of sysadmin SMU(s) completed\n");
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    INSTMGR_LOG("Tolvaran returned failure on activating smu's\n");
    instmgr_log_internal('I', gl.sync_op, "Activation on sysadmin failed. Aborting the operation.\n");
    instmgr_log_internal('I', gl.sync_op, "%s", k_reload_advice);
    // The abort record is filled before the abort event is posted, so that the abort finds it.
    gl.abort_rec.func = 15;
    WIREC_SET(&gl.abort_rec, 6);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
