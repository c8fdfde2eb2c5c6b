// Placeholders of parts not built yet: the commit. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER uint64_t instmgr_trigger_replace_commit(void)
{
    not_built(__func__);
    return 0;
}
}
