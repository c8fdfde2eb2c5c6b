/* Inventory manager stand-in: the SDR's id and name and the inventory of the
 * router's nodes, from the router configuration ([router] sdr_id and sdr_name,
 * defaults 1 and "default-sdr"; every configured node). In-process; every
 * callback runs as a run-later item on the loop the handle was made on.
 * Results are 0 or an error code; a control line "fail <node> <function>
 * <code>" fails the next call of that function.
 *
 * invmgr_connect answers with the connect callback (status 0). After
 * invmgr_node_inv_register come the registration reply (status 1) and one
 * notification with every configured node up; a control line
 * "node <name> down|up" then notifies that node's change. The line
 * "invmgr down" disconnects every handle and refuses connections (the connect
 * callback gets status ECONNREFUSED) until "invmgr up". */
#ifndef SWD_PLATFORM_INVMGR_H
#define SWD_PLATFORM_INVMGR_H
#include "reactor.h"
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)
typedef struct invmgr_handle *invmgr_handle_t;

#define INVMGR_NODE_UP 2u
#define INVMGR_NODE_DOWN 1u
#define INVMGR_SDR_NAME_PRESENT 0x01u
#define INVMGR_REPLY_FLAG_VALID 0x02u /* flags of a reply with a body */

typedef struct invmgr_sdr_info {
    uint32_t present; /* INVMGR_SDR_NAME_PRESENT */
    uint32_t sdr_id;
    char *sdr_name;
} invmgr_sdr_info_t;

typedef struct invmgr_node_rec {
    uint32_t node_id;
    uint32_t card_type;
    uint32_t card_class;
    uint32_t address; /* internal IPv4, host byte order */
    uint32_t state;   /* INVMGR_NODE_UP or INVMGR_NODE_DOWN */
} invmgr_node_rec_t;

/* A node-inventory notification or reply. */
typedef struct invmgr_node_inv {
    uint32_t flag;
    invmgr_node_rec_t *nodes;
    uint32_t node_cnt;
} invmgr_node_inv_t;

typedef struct invmgr_node_inv_reg_req {
    uint32_t present; /* bit i: value[i] is set */
    uint32_t value[3];
} invmgr_node_inv_reg_req_t;

typedef struct invmgr_reg_reply {
    uint32_t status; /* 1: registered */
} invmgr_reg_reply_t;

/* Replies and notifications belong to the stand-in and live only during the
 * callback. */
typedef void (*invmgr_connect_cb_t)(invmgr_handle_t h, int32_t status);
typedef void (*invmgr_disconnect_cb_t)(invmgr_handle_t h);
typedef void (*invmgr_error_cb_t)(invmgr_handle_t h, uint32_t code);
typedef void (*invmgr_sdr_info_cb_t)(invmgr_handle_t h, const invmgr_sdr_info_t *reply, uint32_t flags, uint32_t error);
typedef void (*invmgr_node_inv_cb_t)(invmgr_handle_t h, const invmgr_node_inv_t *reply, uint32_t flags, uint32_t error,
                                     uint64_t context);
typedef void (*invmgr_registered_cb_t)(invmgr_handle_t h, const invmgr_reg_reply_t *reply, uint32_t flags,
                                       uint32_t error);
typedef void (*invmgr_node_inv_data_cb_t)(invmgr_handle_t h, const invmgr_node_inv_t *data, uint64_t unused,
                                          uint32_t error);

uint64_t invmgr_handle_create(invmgr_handle_t *out, reactor_t *loop, uint32_t flags);
/* Ends the handle; no callback runs after it. NULL is ignored. */
void invmgr_handle_destroy(invmgr_handle_t h);
void invmgr_set_connect_callback(invmgr_handle_t h, invmgr_connect_cb_t cb);
void invmgr_set_disconnect_callback(invmgr_handle_t h, invmgr_disconnect_cb_t cb);
void invmgr_set_error_callback(invmgr_handle_t h, invmgr_error_cb_t cb);
void invmgr_set_sdr_info_callback(invmgr_handle_t h, invmgr_sdr_info_cb_t cb);
void invmgr_set_node_inv_callback(invmgr_handle_t h, invmgr_node_inv_cb_t cb);
void invmgr_set_node_inv_registered_callback(invmgr_handle_t h, invmgr_registered_cb_t cb);
void invmgr_set_node_inv_data_callback(invmgr_handle_t h, invmgr_node_inv_data_cb_t cb);
uint64_t invmgr_connect(invmgr_handle_t h, uint32_t flags);
/* Asks for the SDR info (sdr_info callback, flags INVMGR_REPLY_FLAG_VALID);
 * `scratch` is not used. Refused while not connected. */
uint64_t invmgr_sdr_info_get(invmgr_handle_t h, uint32_t *scratch, uint32_t flags);
/* Registers for node-inventory notifications. Refused while not connected. */
uint64_t invmgr_node_inv_register(invmgr_handle_t h, const invmgr_node_inv_reg_req_t *req, uint32_t flags);
/* Asks for the whole inventory (node_inv callback with `context`). */
uint64_t invmgr_node_inv_get(invmgr_handle_t h, uint64_t context);
#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
