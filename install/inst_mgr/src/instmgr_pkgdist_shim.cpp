// Temporary: the data side of the lead's distribution library is not in the
// tree yet; its two set-up calls are looked up at run time and skipped while
// they are missing. Deleted when the library has them.
#include "instmgr_pkgdist_shim.h"

#include <dlfcn.h>

extern "C" uint64_t instmgr_shim_data_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port)
{
    using Fn = uint64_t (*)(uint32_t, uint16_t, uint16_t);
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "instcomm_pkgdist_data_send_init"));
    return fn ? fn(mc_addr, mc_port, req_port) : 0;
}

extern "C" uint64_t instmgr_shim_set_send_repository(const char *dir, uint32_t type)
{
    using Fn = uint64_t (*)(const char *, uint32_t);
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "instcomm_pkgdist_set_send_repository"));
    return fn ? fn(dir, type) : 0;
}
