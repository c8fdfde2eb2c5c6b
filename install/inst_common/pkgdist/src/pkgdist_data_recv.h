/* The receiver's data channel of package distribution (libfilecast_rx):
 * files that the lead pushes to this node (send, cancel and delete commands
 * on the control channel) and files this node pulls from the lead, received
 * into the storage locations' directories.
 *
 * Every function returns 0 or a PKGDIST_RC_* status. Callbacks run on the
 * event loop (reactor) the caller names, never on a library thread; names
 * handed to them are lent for the call. The control channel
 * (pkgdist_ctrl_recv.h) is initialised first. Addresses are IPv4 in host
 * order. */
#ifndef SWD_PKGDIST_DATA_RECV_H
#define SWD_PKGDIST_DATA_RECV_H

#include "filecast_rx_api.h"
#include "pkgdist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct reactor;

/* The lead announced a transaction: its relative names, file type, storage
 * location and id. */
typedef void (*pkgdist_data_xact_start_cb_t)(uint64_t status, char **names, uint32_t count, uint32_t file_type,
                                             uint32_t storage_loc, uint32_t xact_id, void *ctx);
/* One file ended: 0 when it is in place (received, or already present and
 * skipped), PKGDIST_RC_CANCELLED, PKGDIST_RC_DELETED, or the failure that
 * ended it (PKGDIST_RC_ERRNO(ETIMEDOUT) when the lead never delivered it). */
typedef void (*pkgdist_data_file_cb_t)(uint64_t status, const char *name, uint32_t file_type, uint32_t storage_loc,
                                       uint32_t xact_id, void *ctx);
/* The last file of a commanded transaction ended, with that file's status. */
typedef void (*pkgdist_data_xact_done_cb_t)(uint64_t status, uint32_t xact_id, void *ctx);

/* Starts the data channel: the data multicast group and port and the lead's
 * request port. 0 or PKGDIST_RC_FAILED (request socket). */
FILECAST_RX_API uint64_t instcomm_pkgdist_data_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port);
/* Names the directory (at most 127 characters, ending in '/') of storage
 * location 1 to 6; with `memory` set, files registered from now on are
 * received as shared-memory objects. */
FILECAST_RX_API uint64_t instcomm_pkgdist_set_recv_repository(const char *dir, uint32_t storage_loc, uint32_t memory);
/* Attach (null handler: detach) the handlers of the lead's transactions. */
FILECAST_RX_API uint64_t instcomm_pkgdist_data_file_xact_start_hdlr_attach(struct reactor *loop,
                                                                           pkgdist_data_xact_start_cb_t handler,
                                                                           void *ctx);
FILECAST_RX_API uint64_t instcomm_pkgdist_data_file_hdlr_attach(struct reactor *loop, pkgdist_data_file_cb_t handler,
                                                                void *ctx);
FILECAST_RX_API uint64_t instcomm_pkgdist_data_file_xact_done_hdlr_attach(struct reactor *loop,
                                                                          pkgdist_data_xact_done_cb_t handler,
                                                                          void *ctx);
/* A new receive transaction id: 1, 2, ..., 4294967295, 1, ... (never 0). */
FILECAST_RX_API uint32_t instcomm_pkgdist_get_receive_xact_id(void);

/* Pulls one file from the lead into storage location `storage_loc` (1 to 6):
 * file type 1 to 10, prio 1 to 4, xact id not 0. With a callback (which
 * needs `loop`) its outcome runs once on `loop`. */
FILECAST_RX_API uint64_t instcomm_pkgdist_get_file(const char *path, uint32_t file_type, uint32_t storage_loc,
                                                   uint32_t prio, uint32_t xact_id, struct reactor *loop,
                                                   pkgdist_data_file_cb_t cb, void *ctx);
/* Cancels the first pull of that xact id still being received; its callback
 * gets PKGDIST_RC_CANCELLED. */
FILECAST_RX_API uint64_t instcomm_pkgdist_get_file_cancel(uint32_t xact_id);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
