// The add's first step: its source and package names copied for the
// add's own states, and the service-pack add ids of earlier operations
// removed.
#include "core/instmgr_daemon.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

#include <cstdlib>
#include <cstring>

namespace
{
constexpr const char *k_add_ids_dir = "/var/log/install/instdb/add_ids/";
} // namespace

extern "C" bool instmgr_add_first_step(instmgr_fsm_operation *op, int32_t *post_rc)
{
    instmgr_fsm_input &in = op->fsm_input;
    if (op->add_source != nullptr && (op->add_src = strdup(op->add_source)) == nullptr)
        return swd::first_step_copy_failed(__LINE__);
    op->add_pkg_cnt = in.pkg_cnt;
    if (!swd::copy_str_list(in.pkgs, in.pkg_cnt, &op->add_pkgs))
        return swd::first_step_copy_failed(__LINE__);
    op->add_dnld_flag = 0;
    op->fsm_op.current_action = INSTMGR_ACT_ADD;
    // The service-pack add ids of earlier operations go.
    instmgr_remove_matching(k_add_ids_dir, "*sp*");
    *post_rc = INSTMGR_FSM_POST(EV_INST_ADD_START, ev_inst_add_start);
    return true;
}
