// Configuration backup stand-in (sconbkup.h).
#include "sconbkup.h"

#include "sim_control.h"

// Ignores its four arguments and returns the low 32 bits of a pending simulated failure, or 0.
extern "C" uint32_t reload_sconbkup_lib_initiate_backup(uint32_t, uint32_t, uint32_t, uint32_t)
{
    return static_cast<uint32_t>(swd::sim::take_failure(__func__));
}
