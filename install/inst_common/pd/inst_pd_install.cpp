// Install areas on platform storage: this system keeps them on local disk.
#include "inst_pd.h"

#include <cstddef>

extern "C" uint64_t inst_pd_set_local_install_pd_path(char **path, uint32_t)
{
    if (path != nullptr)
        *path = nullptr;
    return 0;
}
