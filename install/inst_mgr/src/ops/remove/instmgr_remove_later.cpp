// Placeholders of parts not built yet: the remove. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER void instmgr_fsm_remove_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *, uint32_t,
                                                         uint32_t, void *)
{
    not_built(__func__);
}
LATER_HANDLER(instmgr_fsm_rmv_tol_remove, sdr_install_remove)
LATER_HANDLER(instmgr_fsm_rmv_tol_instmgr_get_repo_inv, sdr_get_repo_inv)
}
