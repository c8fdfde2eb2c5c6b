/*
 * Supplies the administration endpoint's IPv4 address, or 0 without a usable endpoint, and copies
 * the "ds" run directory into a caller's buffer.
 */
#include "ds_ha.h"

#include "rundir.h"
#include "tolv_endpoint.hpp"

#include <cerrno>
#include <cstring>

extern "C" uint32_t ds_ha_get_local_tolvaran_ip(void)
{
    msgchan_endpoint_t ep{};
    return tolv::admin_endpoint(ep) ? ep.ipv4 : 0;
}

extern "C" int ds_ha_endpoint_factory_cb(void *ctx, char *dir, size_t n)
{
    (void)ctx;
    if (dir == nullptr)
        return EINVAL;
    std::string d = swd::run_dir("ds");
    if (d.empty())
        return errno ? errno : ENOENT;
    // The terminator needs a byte too: a 10-character path needs n of at least 11.
    if (d.size() >= n)
        return ENAMETOOLONG;
    memcpy(dir, d.c_str(), d.size() + 1);
    return 0;
}
