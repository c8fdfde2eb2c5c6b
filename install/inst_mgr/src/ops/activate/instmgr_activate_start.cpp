// The activate's first step.
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

// Records the action before posting its start event; returns true even if the post fails, leaving
// its result in post_rc.
extern "C" bool instmgr_activate_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
    *post_rc = INSTMGR_FSM_POST(EV_INST_ACT_START, ev_inst_act_start);
    return true;
}
