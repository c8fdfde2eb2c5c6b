// The deactivate's first step: its start time and package names.
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

extern "C" bool instmgr_deactivate_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    instmgr_fsm_input &in = op->fsm_input;
    INSTMGR_LOG("Inside case: INSTMGR_ACTION_DEACT\n");
    instmgr_fsm_get_time_str(gl.op_start_time);
    // A failed copy leaves before the count, the action and *post_rc are written, and no event is
    // posted.
    if (!swd::copy_str_list(in.pkgs, in.pkg_cnt, &op->fsm_deact_input.deact_pkgs))
        return swd::first_step_copy_failed(__LINE__);
    // Stored only after the copy succeeded, so the count goes with a filled list.
    op->fsm_deact_input.deact_pkg_cnt = in.pkg_cnt;
    op->fsm_op.current_action = INSTMGR_ACT_DEACTIVATE;
    *post_rc = INSTMGR_FSM_POST(EV_INST_DEACT_START, ev_inst_deact_start);
    // Reports that the step ran; whether the post worked is told by *post_rc alone.
    return true;
}
