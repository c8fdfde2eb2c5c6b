// Placeholders of parts not built yet: the prepare clean. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER int32_t instmgr_fsm_evt_tolv_cross_vm_prepare_clean(instcm_cxt *, instcm_evt *)
{
    not_built(__func__);
    return 1;
}
LATER int32_t instmgr_fsm_evt_tolv_instmgr_prep_clean(instcm_cxt *, instcm_evt *)
{
    not_built(__func__);
    return 1;
}
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_clean)
LATER_ABORT_HANDLER(instmgr_fsm_tolv_cross_vm_prepare_clean2)
LATER_HANDLER(instmgr_fsm_prepc_tolv_prep_clean, sdr_install_prepare_clean)
}
