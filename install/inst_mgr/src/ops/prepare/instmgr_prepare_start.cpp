// The prepare's first step: its start time and package names.
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

extern "C" bool instmgr_prepare_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    instmgr_fsm_input &in = op->fsm_input;
    instmgr_fsm_get_time_str(gl.op_start_time);
    // The prepare record gets its own package list. The count is set only after the copy
    // succeeded, so it never describes a list that was not made.
    if (!swd::copy_str_list(in.pkgs, in.pkg_cnt, &op->fsm_prep_op.prep_pkgs))
        return swd::first_step_copy_failed(__LINE__);
    op->fsm_prep_op.prep_pkg_cnt = in.pkg_cnt;
    op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
    *post_rc = INSTMGR_FSM_POST(EV_INST_PREP_START, ev_inst_prep_start);
    // True even when the post failed: the caller learns that from *post_rc.
    return true;
}
