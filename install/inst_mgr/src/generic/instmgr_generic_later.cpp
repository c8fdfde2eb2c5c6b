// Placeholders of parts not built yet: the generic steps' parts. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER_SENDER(instmgr_fsm_mc_partition_info)
}
