// The administration plane's answer to the cross-VM SMU prepare, asked for
// by the prepare and by the prepare clean: a first spawn's clean of an
// interrupted prepare ends its record here; otherwise the running
// operation's row takes the answer, or the common ending runs: the plane's
// SMUs prepared (their clean then undoes them on an abort), or the abort.
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"

#include <cstdlib>
#include <cstring>

extern "C" void instmgr_tolv_instmgr_crvm_smu_prepare_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply,
                                                         uint32_t, uint32_t, void *context)
{
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    bool missing = h == nullptr || reply == nullptr;
    bool has_mode = !missing && WIREC_HAS(reply, 3);
    long rc = missing ? static_cast<long>(INSTMGR_RC_NULL) : static_cast<long>(reply->result);
    INSTMGR_LOG("Rxd: Reply from tolvaran inst_mgr on cross vm smu prepare mode =%d, rc = %ld\n",
                has_mode ? static_cast<int>(reply->prepare_mode) : 0, rc);
    // The clean of a prepare that a first spawn found interrupted: its record
    // ends here, whatever the answer.
    if (instmgr_fsm_first_spawn_clean_reply(static_cast<instmgr_fsm_operation *>(context)) != 0)
        return;
    if (gl.op_in_progress == 0 || gl.fctx == nullptr) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    const instmgr_op_kind *kind = instmgr_op_kind_of(gl.fctx->fsm_op.current_action);
    if (kind != nullptr && kind->crvm_prepare_reply != nullptr && kind->crvm_prepare_reply(missing ? nullptr : reply))
        return;
    if (rc != 0) {
        if (!missing && WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", reply->errmsg);
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    std::free(gl.req_status_text[0]);
    gl.req_status_text[0] = strdup("Prepare of sysadmin SMU(s) completed\n");
    instmgr_abort_handler_set(INSTMGR_ABORT_CROSS_VM_PREP_CLEAN);
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}
