// Placeholders of parts not built yet: the deactivate. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER_SENDER(instmgr_fsm_deact_mc_prechk)
LATER void instmgr_fsm_deact_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
LATER_HANDLER(instmgr_fsm_deact_tol_deactivate, sdr_install_deactivate)
LATER_HANDLER(instmgr_fsm_deact_get_zorv_tol_pkgs_reply, swdeployd_get_zorv_tol_pkgs)
}
