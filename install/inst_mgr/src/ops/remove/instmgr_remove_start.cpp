// The remove's first step: the named packages with their repositories, or
// the mark of a remove of all inactive packages (repository 8) or of all
// inactive packages of the administration plane's VM (repository 3).
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

#include <cstdlib>
#include <cstring>

extern "C" bool instmgr_remove_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    instmgr_fsm_input &in = op->fsm_input;
    op->rmv_pkg_cnt = in.pkg_cnt;
    if (in.pkg_cnt != 0) {
        if (!swd::copy_str_list(in.pkgs, in.pkg_cnt, &op->rmv_pkgs) ||
            !swd::copy_u32_list(in.pkg_repos, in.pkg_cnt, &op->rmv_pkg_repos))
            return swd::first_step_copy_failed(__LINE__);
    } else if (in.pkg_repos != nullptr && (in.pkg_repos[0] == 8 || in.pkg_repos[0] == 3)) {
        (in.pkg_repos[0] == 8 ? op->rmv_all_inact : op->rmv_all_inact_zorv) = 1;
        std::free(in.pkg_repos);
        in.pkg_repos = nullptr;
    }
    op->fsm_op.current_action = INSTMGR_ACT_REMOVE;
    *post_rc = INSTMGR_FSM_POST(EV_INST_REMOVE_START, ev_inst_remove_start);
    return true;
}
