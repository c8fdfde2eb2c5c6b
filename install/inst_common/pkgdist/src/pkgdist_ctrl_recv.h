/* The receiver's control channel of package distribution (libfilecast_rx):
 * follows the current lead, receives the lead's control messages for this
 * node's card class, acknowledges them, and sends reliable messages of its
 * own to the lead.
 *
 * Every function returns 0 or a PKGDIST_RC_* status. Callbacks run on the
 * event loop (reactor) the caller names, never on a library thread.
 * Addresses are IPv4 in host order. */
#ifndef SWD_PKGDIST_CTRL_RECV_H
#define SWD_PKGDIST_CTRL_RECV_H

#include "filecast_rx_api.h"
#include "pkgdist.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct reactor;

/* A complete message from the lead of the attached msg class; the payload is
 * lent for the call and freed afterwards. */
typedef void (*pkgdist_ctrl_mc_msg_hdlr_t)(void *payload, uint64_t size, void *ctx);
/* A change of lead: its address and pid; failover is 1 when it replaced a
 * lead that had been silent, 0 for the first lead, a restarted lead and the
 * report made at registration. */
typedef void (*pkgdist_lead_change_cb_t)(uint32_t lead_ip, uint32_t lead_pid, uint32_t failover, void *ctx);

/* Starts the receiving side, once per process: stores the control group, its
 * port, the lead port, the receiver port, the node's card class and address,
 * opens the trace buffers (trace_cfg is the trace service's configuration
 * word), registers the statistics, opens the sockets and starts the receive
 * thread. 0 or PKGDIST_RC_FAILED. */
FILECAST_RX_API uint64_t instcomm_pkgdist_ctrl_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port,
                                                         uint16_t recv_port, uint32_t card_class, uint32_t my_ip,
                                                         uint64_t trace_cfg);
/* The node id carried in every control header from now on. */
FILECAST_RX_API uint64_t instcomm_pkgdist_ctrl_recv_set_nodeid(uint32_t nodeid);
/* Attaches (null handler: detaches) the handler of the lead's messages of msg
 * class 2 to 5, run on `loop`. */
FILECAST_RX_API uint64_t instcomm_pkgdist_ctrl_mc_hdlr_attach(struct reactor *loop, uint32_t msg_class,
                                                              pkgdist_ctrl_mc_msg_hdlr_t handler, void *ctx);
/* Sends one message of msg class 1 to 5 reliably to the current lead. The
 * payload is copied. With a callback (which needs `loop`) its outcome runs
 * once on `loop`: 0 when the lead acknowledged it, else the status of giving
 * it up. A failed call makes no callback. */
FILECAST_RX_API uint64_t instcomm_pkgdist_ctrl_send_lead_msg(const void *payload, size_t size, uint32_t msg_class,
                                                             struct reactor *loop, pkgdist_ctrl_uc_status_cb_t cb,
                                                             void *ctx);
/* Registers (null callback: deregisters) the lead-change callback; with a
 * lead known already, one report of it (failover 0) is queued on `loop`. */
FILECAST_RX_API uint64_t instcomm_pkgdist_ctrl_register_lead_change(struct reactor *loop, pkgdist_lead_change_cb_t cb,
                                                                    void *ctx);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
