/* The calls of package distribution that directory synchronisation and the
 * add-id files make: pushes and deletes through the sending side
 * (libfilecast_tx), pulls through the receiving side (libfilecast_rx).
 *
 * They are weak references: a program that has no distribution (or a
 * library build before it links one) still loads, and a call without it
 * fails with PKGDIST_RC_FAILED instead of running nothing silently. */
#ifndef SWD_PEERSYNC_DEPS_H
#define SWD_PEERSYNC_DEPS_H

#include "reactor.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SWD_PKGDIST_H
/* The outcome of one node in a data transaction. */
typedef struct pkgdist_node_status {
    uint64_t status;
    uint32_t node_ip; /* IPv4, host order */
} pkgdist_node_status;
#endif

#define PEERSYNC_PKGDIST_RC_FAILED 0x40101278ca100be8ULL
#define PEERSYNC_PKGDIST_RC_IN_TRANSIT 0x40101278ca100becULL

/* End of a send or delete transaction, on the caller's loop: (status, file
 * type, transaction id, context, per-node outcomes lent for the call, count). */
typedef void (*pkgdist_data_status_cb_t)(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                         pkgdist_node_status *nodes, uint32_t node_count);
/* End of one pulled file, on the caller's loop: (status, relative name lent
 * for the call, file type, storage location, transaction id, context). */
typedef void (*pkgdist_data_file_cb_t)(uint64_t status, const char *name, uint32_t file_type, uint32_t loc,
                                       uint32_t xact_id, void *ctx);

uint64_t instcomm_pkgdist_get_file(const char *path, uint32_t file_type, uint32_t loc, uint32_t prio, uint32_t xact_id,
                                   reactor_t *loop, pkgdist_data_file_cb_t cb, void *ctx) __attribute__((weak));
uint64_t instcomm_pkgdist_data_send_file(char **names, uint32_t count, uint32_t loc, uint32_t file_type, uint32_t prio,
                                         uint32_t xact_id, uint32_t card_class, uint32_t *dest, uint32_t dest_count,
                                         reactor_t *loop, pkgdist_data_status_cb_t cb, void *ctx) __attribute__((weak));
uint64_t instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc, uint32_t xact_id,
                                                uint32_t card_class, uint32_t *dest, uint32_t dest_count,
                                                reactor_t *loop, pkgdist_data_status_cb_t cb, void *ctx)
    __attribute__((weak));
uint32_t instcomm_pkgdist_get_send_xact_id(void) __attribute__((weak));

#ifdef __cplusplus
}
#endif
#endif
