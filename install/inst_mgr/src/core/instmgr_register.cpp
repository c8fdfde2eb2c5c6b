// The start-up registration (instmgr_register.h): the top of the daemon,
// which nothing of the daemon calls but its start-up.
#include "instmgr_register.h"

#include "instmgr_fsm.h"

extern "C" void instmgr_register_all(void)
{
    instmgr_fsm_use_machine(&instmgr_fsm_table);
}
