/* The lead's data sending interface of package distribution (libfilecast_tx):
 * files of a storage location sent to the receivers of a card class or of a
 * list of nodes, cancelled, or deleted on them.
 *
 * Every function returns 0 or a PKGDIST_RC_* status. A successful return only
 * means the transaction's command was queued; its outcome reaches the data
 * status callback on the event loop the caller names. Addresses are IPv4 in
 * host order. The control channel (pkgdist_ctrl_send.h) is initialised first. */
#ifndef SWD_PKGDIST_DATA_SEND_H
#define SWD_PKGDIST_DATA_SEND_H

#include "filecast_tx_api.h"
#include "pkgdist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct reactor;

/* End of a send, cancel or delete transaction, on the caller's loop: (status,
 * file type, transaction id, context, per-node outcomes lent for the call,
 * count). */
typedef void (*pkgdist_data_status_cb_t)(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                         pkgdist_node_status *nodes, uint32_t node_count);

/* Starts the data channel: the data multicast group and port, the lead's
 * request port (low 16 bits of each port), the request socket and thread. */
FILECAST_TX_API uint64_t instcomm_pkgdist_data_send_init(uint32_t mc_addr, uint32_t mc_port, uint32_t req_port);
/* Names the directory (at most 127 characters, with its trailing '/') of
 * storage location 1 to 6; relative names are appended to it. */
FILECAST_TX_API uint64_t instcomm_pkgdist_set_send_repository(const char *dir, uint32_t loc);
/* Sends `count` files of storage location `loc` to card class `card_class`
 * (4: the `dest_count` addresses of `dest`). file_type 1 to 10 comes back in
 * the callback; prio 1 (most urgent) to 4. `xact_id` is not 0 and unique
 * among the caller's outstanding transactions. A callback needs a loop. */
FILECAST_TX_API uint64_t instcomm_pkgdist_data_send_file(char **names, uint32_t count, uint32_t loc, uint32_t file_type,
                                                         uint32_t prio, uint32_t xact_id, uint32_t card_class,
                                                         uint32_t *dest, uint32_t dest_count, struct reactor *loop,
                                                         pkgdist_data_status_cb_t cb, void *ctx);
/* Cancels a send: its callback gets PKGDIST_RC_CANCELLED, this callback the
 * cancel command's own status. */
FILECAST_TX_API uint64_t instcomm_pkgdist_data_send_file_cancel(uint32_t xact_id, struct reactor *loop,
                                                                pkgdist_data_status_cb_t cb, void *ctx);
/* Deletes `count` files of storage location `loc` on the receivers and
 * removes the lead's own copies. */
FILECAST_TX_API uint64_t instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc,
                                                                uint32_t xact_id, uint32_t card_class, uint32_t *dest,
                                                                uint32_t dest_count, struct reactor *loop,
                                                                pkgdist_data_status_cb_t cb, void *ctx);
/* A new send transaction id: counts up from 1, never 0; any thread. */
FILECAST_TX_API uint32_t instcomm_pkgdist_get_send_xact_id(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
