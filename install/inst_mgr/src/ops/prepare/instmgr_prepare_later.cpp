// Placeholders of parts not built yet: the prepare. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER_SENDER(instmgr_fsm_prep_mc_local_abort)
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
// The step of a local prepare's abort after the agents' replies.
LATER uint64_t instmgr_fsm_prep_abort_step2(void)
{
    not_built(__func__);
    return 0;
}
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_local)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_vm)
LATER_ABORT_HANDLER(instmgr_fsm_abort_handler_prep_issu)
LATER_HANDLER(instmgr_fsm_prep_tolv_prep_lv, sdr_install_prepare_lv)
LATER uint64_t instmgr_fsm_abt_prepare_op(void)
{
    not_built(__func__);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
    return 0;
}
}
