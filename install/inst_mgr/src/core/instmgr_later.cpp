// Placeholders of parts not built yet: the resume of an operation after a restart or a failover. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER void instmgr_fsm_first_spawn_chkpt_handler(void)
{
    not_built(__func__);
}
LATER void instmgr_fsm_chkpt_handler(void)
{
    not_built(__func__);
}
}
