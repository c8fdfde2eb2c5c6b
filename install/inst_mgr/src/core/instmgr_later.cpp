// Placeholders of the daemon's parts that are not in this build yet. Each is
// a weak definition in the daemon's library; the part that owns the name
// defines it normally in the same library and its definition is taken.
// Start-up steps answer success so that the chain goes on; handlers log
// that they were reached and do nothing.
#include "instmgr_daemon.h"
#include "instmgr_entry.h"
#include "instmgr_fsm_checks.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_node.h"
#include "instmgr_fsm_op.h"
#include "instmgr_instcmd.h"
#include "instmgr_tolv.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#define LATER __attribute__((weak))

namespace
{
void not_built(const char *name)
{
    INSTMGR_LOG("%s not built\n", name);
}
} // namespace

extern "C" {
LATER uint64_t instmgr_sh_cmd_ctx_init(void)
{
    return 0;
}
LATER void instmgr_show_timer(treetimer_leaf_t *, void *)
{
    not_built(__func__);
}
LATER void instmgr_edm_update_request_status(const char *, uint32_t) {}
LATER void *instmgr_edm_tolv_action_hdlr(void *)
{
    return nullptr;
}
LATER void *instmgr_edm_hdlr(void *)
{
    return nullptr;
}
LATER void *instmgr_edm_tolv_oper_hdlr(void *)
{
    return nullptr;
}
LATER void *instmgr_edm_action_hdlr(void *)
{
    return nullptr;
}
// Senders of one message to one node or to all waiting nodes.
#define LATER_SENDER(name)                                                                                             \
    LATER uint64_t name(uint32_t)                                                                                      \
    {                                                                                                                  \
        not_built(#name);                                                                                              \
        return 0;                                                                                                      \
    }
LATER_SENDER(instmgr_fsm_prep_mc_clean_local)
LATER_SENDER(instmgr_fsm_swc_mc_swc_begin)
LATER_SENDER(instmgr_fsm_swc_mc_swc_end)
LATER_SENDER(instmgr_fsm_deact_mc_prechk)
LATER_SENDER(instmgr_fsm_prep_mc_local_abort)
LATER_SENDER(instmgr_fsm_swc_mc_swc_go)
LATER_SENDER(instmgr_fsm_abort_mc_abort_end)
LATER_SENDER(instmgr_fsm_verify_mc_abort_end)
LATER_SENDER(instmgr_fsm_mc_partition_info)
#undef LATER_SENDER
LATER uint64_t instmgr_fsm_swc_end_subop(uint32_t, uint32_t)
{
    not_built(__func__);
    return 0;
}
LATER uint64_t instmgr_kick_start_fsm(void)
{
    not_built(__func__);
    return 0;
}
LATER void instmgr_get_node_status(uint32_t *, uint32_t)
{
    not_built(__func__);
}
LATER void instmgr_fsm_prep_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_swc_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_deact_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER void install_sh_active_resp_rcvd(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER void install_sh_superseded_resp_rcvd(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_swc_rollback_begin(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_verify_zorv_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER uint32_t instmgr_is_show_allowed(const char *)
{
    return 1;
}
LATER void instmgr_fsm_first_spawn_chkpt_handler(void)
{
    not_built(__func__);
}
LATER void instmgr_fsm_chkpt_handler(void)
{
    not_built(__func__);
}
LATER int32_t instmgr_fsm_evt_tolv_instmgr_prep_clean(instcm_cxt *, instcm_evt *)
{
    not_built(__func__);
    return 1;
}
LATER uint64_t instmgr_trigger_replace_commit(void)
{
    not_built(__func__);
    return 0;
}
LATER uint64_t instmgr_delete_replace_commit_marker_file(void)
{
    not_built(__func__);
    return 0;
}
LATER void instmgr_fsm_add_restore_abort_info(void)
{
    not_built(__func__);
}
LATER uint64_t instmgr_delete_rep_commit_remove_marker_file(void)
{
    not_built(__func__);
    return INSTMGR_RC_FAILED;
}
// The choice of the prepare flavour and the administration plane's
// compatibility check of the SDR that may come before it.
LATER uint64_t instmgr_fsm_admin_sdr_comp_validate(void)
{
    not_built(__func__);
    return 1;
}
LATER uint64_t instmgr_move_prepare_fsm(void)
{
    not_built(__func__);
    return 0;
}
// Abort handlers of the operations' own parts: each ends the abort so that
// the operation still reaches DONE.
#define LATER_ABORT_HANDLER(name)                                                                                      \
    LATER uint64_t name(void)                                                                                          \
    {                                                                                                                  \
        not_built(#name);                                                                                              \
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);                                                \
        return 0;                                                                                                      \
    }
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_local)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_vm)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_clean)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_swc_post_ponr)
LATER_ABORT_HANDLER(instmgr_fsm_add_abort_handler)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_issu)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_swc_local)
LATER_ABORT_HANDLER(instmgr_fsm_tolv_cross_vm_prepare_clean2)
LATER_ABORT_HANDLER(instmgr_fsm_extract_pre_check_abort_handler)
LATER_ABORT_HANDLER(instmgr_fsm_extract_start_abort_handler)
LATER_ABORT_HANDLER(instmgr_fsm_extract_distrib_abort_handler)
LATER_ABORT_HANDLER(instmgr_fsm_crvm_acti_deacti_abort_handler)
LATER_ABORT_HANDLER(instmgr_fsm_commit_abort_handler)
#undef LATER_ABORT_HANDLER
// Abort id 13 runs this clean-up, then handler 2, which ends the abort.
LATER uint64_t instmgr_fsm_su_activate_cleanup(void)
{
    not_built(__func__);
    return 0;
}
LATER int32_t instmgr_get_superseded_pkgs_req(instcm_cxt *, instcm_evt *)
{
    not_built(__func__);
    return 1;
}
LATER int32_t instmgr_fsm_evt_tolv_instmgr_get_sw_profile(instcm_cxt *, instcm_evt *)
{
    not_built(__func__);
    return 1;
}
}
