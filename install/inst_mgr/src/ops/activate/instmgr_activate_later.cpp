// Placeholders of parts not built yet: the activate and the software change it shares with the deactivate. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER_SENDER(instmgr_fsm_swc_mc_swc_begin)
LATER_SENDER(instmgr_fsm_swc_mc_swc_end)
LATER_SENDER(instmgr_fsm_swc_mc_swc_go)
LATER uint64_t instmgr_fsm_swc_end_subop(uint32_t, uint32_t)
{
    not_built(__func__);
    return 0;
}
LATER void instmgr_fsm_swc_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_swc_rollback_begin(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_swc_post_ponr)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_swc_local)
LATER_ABORT_HANDLER(instmgr_fsm_crvm_acti_deacti_abort_handler)
// Abort id 13 runs this clean-up, then handler 2, which ends the abort.
LATER uint64_t instmgr_fsm_su_activate_cleanup(void)
{
    not_built(__func__);
    return 0;
}
LATER_HANDLER(instmgr_fsm_swc_act_swp_update, sdr_swp_update)
LATER_HANDLER(instmgr_fsm_swc_sort_pkgs_reply_handler, sdr_install_seq_sort_pkgs)
LATER_HANDLER(instmgr_fsm_act_tolv_activate_lv, sdr_install_activate)
}
