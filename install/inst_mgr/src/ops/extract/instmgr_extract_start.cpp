// The extract's first step: the package names it extracts.
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

// Copies the input's package names into the extract's own record, then sets the count and current
// action and posts EV_INST_EXTRACT_PRE_CHECK, whose result goes to `post_rc`; a failed copy
// returns before any of that.
extern "C" bool instmgr_extract_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    instmgr_fsm_input &in = op->fsm_input;
    if (!swd::copy_str_list(in.pkgs, in.pkg_cnt, &op->fsm_extract_input.extract_input_pkgs))
        return swd::first_step_copy_failed(__LINE__);
    op->fsm_extract_input.extract_input_cnt = in.pkg_cnt;
    op->fsm_op.current_action = INSTMGR_ACT_EXTRACT;
    *post_rc = INSTMGR_FSM_POST(EV_INST_EXTRACT_PRE_CHECK, ev_inst_extract_pre_check);
    return true;
}
