/* The daemon's platform peers (process manager, inventory manager) and going
 * active. Every function here runs on the reactor thread. */
#ifndef SWD_INSTMGR_PEERS_H
#define SWD_INSTMGR_PEERS_H

#include "invmgr.h"
#include "processmgr.h"
#include "treetimer.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- process manager ---- */
uint64_t instmgr_pm_init(void);
void instmgr_pm_connect_cb(processmgr_handle_t h, int32_t status, uint64_t value);
void instmgr_pm_disconnect_cb(processmgr_handle_t h);
void instmgr_pm_error_cb(processmgr_handle_t h, uint32_t code);
void instmgr_notify_proc_ready_cb(processmgr_handle_t h, int64_t answer);
/* The ISSU role: notifications other than the daemon's registration (value
 * PROCESSMGR_CONNECT_VALUE, flag 0x40, kind 7) are ignored. */
void instmgr_pm_notify_register_cb(processmgr_handle_t h, const processmgr_notification_t *n);

/* ---- inventory manager ---- */
/* Never fails for a refused connection: the service timer retries. */
uint64_t instmgr_invmgr_init(void);
void instmgr_invmgr_connect_cb(invmgr_handle_t h, int32_t status);
void instmgr_invmgr_disconnect_cb(invmgr_handle_t h);
void instmgr_invmgr_error_cb(invmgr_handle_t h, uint32_t code);
/* The SDR's id and name; an accepted reply starts the administration-plane
 * connection, a refused one is asked again one second later. */
void instmgr_invmgr_sdr_info_cb(invmgr_handle_t h, const invmgr_sdr_info_t *reply, uint32_t flags, uint32_t error);
void instmgr_invmgr_node_inv_cb(invmgr_handle_t h, const invmgr_node_inv_t *reply, uint32_t flags, uint32_t error,
                                uint64_t context);
void instmgr_invmgr_node_inv_registered_cb(invmgr_handle_t h, const invmgr_reg_reply_t *reply, uint32_t flags,
                                           uint32_t error);
/* Follows nodes going up and down in gl.node_inv_id / node_inv_ip. */
void instmgr_invmgr_node_inv_data_cb(invmgr_handle_t h, const invmgr_node_inv_t *data, uint64_t unused, uint32_t error);
/* The tree of the SDR information's one-second retry (NULL before the first
 * retry), for a test that moves a manual clock. */
treetimer_tree_t *instmgr_sdr_retry_tree(void);
/* Entries both node-inventory arrays hold room for. */
uint32_t instmgr_node_inv_capacity(void);

/* ---- going active ---- */
/* Goes active once the SDR information, the role and the agents are known. */
void instmgr_check_go_active(void);
/* 0, or the process ends with status 1. */
uint64_t instmgr_go_active(void);
/* 1 when every inventoried node's agent is a live receiver (or an ISSU is
 * being handed over), else 0. */
uint32_t instmgr_all_agents_known(void);
void instmgr_service_timer_cb(treetimer_leaf_t *leaf, void *ctx);
/* Ends the process (exit status); a test replaces it to see the exit. */
void instmgr_exit_process(int status);
/* Zeroes the service timer's counters (tests that run it many times). */
void instmgr_active_reset(void);

#ifdef __cplusplus
}
#endif
#endif
