/* The lead's control channel of package distribution (libfilecast_tx):
 * reliable, segmented control messages to the receivers by multicast and
 * unicast, the receivers' messages to the lead, receiver liveness.
 *
 * Every function returns 0 or a PKGDIST_RC_* status. Callbacks run on the
 * event loop the caller names (a reactor), never on a library thread, except
 * the status of a message of msg class 1, which runs on the library's receive
 * thread. Addresses are IPv4 in host order. */
#ifndef SWD_PKGDIST_CTRL_SEND_H
#define SWD_PKGDIST_CTRL_SEND_H

#include "filecast_tx_api.h"
#include "pkgdist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct reactor;

/* Starts the control channel and the library: trace buffers (run-time
 * configuration on trace_loop), statistics, the lead-port socket, the receive
 * thread, the send sockets and the first PING. */
FILECAST_TX_API uint64_t instcomm_pkgdist_ctrl_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port,
                                                         uint16_t recv_port, uint32_t my_ip,
                                                         struct reactor *trace_loop);
/* The node id carried in every control header from now on. */
FILECAST_TX_API uint64_t instcomm_pkgdist_ctrl_send_set_nodeid(uint32_t nodeid);
/* Attaches (null handler: detaches) the handler of unicast messages of msg
 * class 2 to 5 from receivers, run on `loop`. */
FILECAST_TX_API uint64_t instcomm_pkgdist_ctrl_uc_hdlr_attach(struct reactor *loop, uint32_t msg_class,
                                                              pkgdist_ctrl_uc_msg_hdlr_t handler, void *ctx);
/* Registers (null callback: deregisters) the receiver up/down callback. */
FILECAST_TX_API uint64_t instcomm_pkgdist_ctrl_register_recv_change(struct reactor *loop, pkgdist_recv_change_cb_t cb,
                                                                    void *ctx);
/* Multicasts one message to the receivers of a card class (4: the listed
 * addresses). The payload is copied. The callback, when given, runs once on
 * `loop` with the overall status and the per-node array. */
FILECAST_TX_API uint64_t instcomm_pkgdist_ctrl_send_mc_msg(const void *payload, uint64_t size, uint32_t msg_class,
                                                           uint32_t card_class, const uint32_t *dest_ids,
                                                           uint32_t dest_cnt, struct reactor *loop,
                                                           pkgdist_ctrl_mc_status_cb_t cb, void *ctx);
/* Sends one message to one receiver. */
FILECAST_TX_API uint64_t instcomm_pkgdist_ctrl_send_uc_msg(uint32_t dest_ip, const void *payload, uint64_t size,
                                                           uint32_t msg_class, struct reactor *loop,
                                                           pkgdist_ctrl_uc_status_cb_t cb, void *ctx);
/* The number of live receivers of a card class (1, 2, 3, 5, 6, 10, 11, 12)
 * and, when `ips` is given, a malloc'd array of their addresses (null when
 * the count is 0), which the caller frees. */
FILECAST_TX_API uint64_t instcomm_pkgdist_node_class_count(uint32_t card_class, uint32_t **ips);
/* The node id a receiver announced, 0xFFFFFFFF for an unknown address. */
FILECAST_TX_API uint32_t instcomm_pkgdist_get_nodeid_for_ip(uint32_t ip);
/* The receiver's node name, or "unknown"; owned by the library and never
 * changed or freed once handed out. */
FILECAST_TX_API const char *instcomm_pkgdist_get_node_str_for_ip(uint32_t ip);

#ifdef __cplusplus
}
#endif
#endif
