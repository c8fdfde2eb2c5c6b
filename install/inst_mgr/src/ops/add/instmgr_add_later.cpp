// Placeholders of parts not built yet: the add. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER void instmgr_fsm_add_tolv_validate_reply_handler(const wirec_tolv_sdr_install_add_validate_reply *, uint32_t,
                                                       uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_add_tolv_deposit_reply_handler(const wirec_tolv_sdr_install_add_deposit_reply *, uint32_t,
                                                      uint32_t, void *)
{
    not_built(__func__);
}
LATER void instmgr_fsm_add_tolv_distribute_reply_handler(const wirec_tolv_sdr_install_add_distribute_reply *, uint32_t,
                                                         uint32_t, void *)
{
    not_built(__func__);
}
LATER_HANDLER(instmgr_add_tolv_get_staging_location_reply_handler, sdr_get_staging_location)
LATER_ABORT_HANDLER(instmgr_fsm_add_abort_handler)
LATER void instmgr_fsm_add_restore_abort_info(void)
{
    not_built(__func__);
}
}
