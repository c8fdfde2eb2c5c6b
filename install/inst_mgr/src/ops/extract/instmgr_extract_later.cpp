// Placeholders of parts not built yet: the extract. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
// Takes the extract's packages back from the abort record after a restart.
LATER void instmgr_fsm_extract_restore_abort_info(void)
{
    not_built(__func__);
}
LATER_ABORT_HANDLER(instmgr_fsm_extract_pre_check_abort_handler)
LATER_ABORT_HANDLER(instmgr_fsm_extract_start_abort_handler)
LATER_ABORT_HANDLER(instmgr_fsm_extract_distrib_abort_handler)
LATER_HANDLER(instmgr_fsm_extract_tol_instmgr_get_pre_check_reply, sdr_extract_pre_check_req)
LATER_HANDLER(instmgr_fsm_extract_tol_instmgr_get_redistrib_reply, sdr_extract_distribute_req)
LATER_HANDLER(instmgr_fsm_extract_tol_instmgr_get_start_reply, sdr_extract_start_req)
}
