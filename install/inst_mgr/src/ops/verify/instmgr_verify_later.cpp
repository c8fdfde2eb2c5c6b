// Placeholders of parts not built yet: the verify. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER_SENDER(instmgr_fsm_verify_mc_abort_end)
LATER void instmgr_fsm_verify_zorv_uc_handler(wirec_instmsg_agt_msg *, uint32_t, void *)
{
    not_built(__func__);
}
}
