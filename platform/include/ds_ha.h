/* Where the administration plane and the data store are: the two platform
 * functions the daemon calls when it sets up its administration-plane
 * client. */
#ifndef SWD_PLATFORM_DS_HA_H
#define SWD_PLATFORM_DS_HA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The IPv4 address (host byte order) of the router configuration's
 * admin_endpoint; 0 when the key is absent or not an address. */
__attribute__((visibility("default"))) uint32_t ds_ha_get_local_tolvaran_ip(void);

/* Endpoint factory of the directory service (zorv_ds_endpoint_factory_t):
 * writes the directory of the router's one data store, "<run dir>/ds", into
 * dir (n bytes) and returns 0, or an errno value. */
__attribute__((visibility("default"))) int ds_ha_endpoint_factory_cb(void *ctx, char *dir, size_t n);

#ifdef __cplusplus
}
#endif

#endif
