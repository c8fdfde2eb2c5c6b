// The prepare clean's first step.
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

// Returns true even when the post fails; the caller learns of that only through post_rc.
extern "C" bool instmgr_prepare_clean_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    op->fsm_op.current_action = INSTMGR_ACT_PREP_CLEAN;
    *post_rc = INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_START, ev_inst_prep_clean_start);
    return true;
}
