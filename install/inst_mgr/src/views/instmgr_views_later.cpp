// Placeholders of parts not built yet: the show output and the data-manager servers. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER uint64_t instmgr_edm_sh_ver_update(char **, uint32_t)
{
    not_built(__func__);
    return 0;
}
}
