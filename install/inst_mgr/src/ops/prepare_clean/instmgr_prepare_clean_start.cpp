// The prepare clean's first step.
#include "instmgr_daemon.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_op_kinds.h"

extern "C" bool instmgr_prepare_clean_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    op->fsm_op.current_action = INSTMGR_ACT_PREP_CLEAN;
    *post_rc = INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_START, ev_inst_prep_clean_start);
    return true;
}
