// The prepare clean's part of the administration plane's cross-VM SMU
// prepare answer: the router plane's packages are cleaned only once the
// plane has removed its own; a failed removal aborts the clean and keeps the
// prepare checkpoint, so that the clean can be run again.
#include "ops/prepare_clean/instmgr_prepare_clean.h"

#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_generic.h"

extern "C" bool instmgr_prepare_clean_crvm_prepare_reply(const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply)
{
    if (reply == nullptr || reply->result != 0) {
        if (reply != nullptr && WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", reply->errmsg);
        instmgr_fsm_set_error_text("to clean up sysadmin prepared packages");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return true;
    }
    INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_LOCAL_START, ev_inst_prep_clean_local_start);
    return true;
}
