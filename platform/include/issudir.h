/* ISSU director stand-in: the connection to the director, its install
 * command requests and its two completion callbacks. In-process; every
 * callback runs as a run-later item on the loop the handle was made on.
 * Results are 0 or an error code; a control line "fail <node> <function>
 * <code>" fails the next call of that function.
 *
 * issudir_connect answers with the connect callback (status 0). Command
 * requests wait for their answers, which come from control lines (node = the
 * own node):
 *   "issudir <node> cmd <status> [text...]"  answers the oldest waiting
 *       request (command number and context of that request); a line that
 *       finds no waiting request answers the next one sent
 *   "issudir <node> opdone <kind>"           operation-done notification
 *   "issudir <node> error <code>"            error callback
 *   "issudir <node> down" / "... up"         disconnect callback (status 0);
 *       connect callback again on "up"
 * Each request sent is recorded in the control file as one line "issudir
 * <node> received present=<bits> op=<id> cmd=<n> iso=<name> rpms=<a,b>
 * v2_pkgs=<a,b> ha_disabled=<0|1> state_preserve=.. timer_off=..
 * abort_disabled=.. option_17=.. issu_load=.. issu_type=<n>" ("-" for an
 * empty name or list).
 *
 * The director's data manager (issudir_edm_*) answers reads from any thread
 * at once, from the latest lines of the own node; while the director is down
 * they fail (ENOTCONN):
 *   "issudir <node> stage <state> <nodes> <ready nodes> <percent> <status>
 *       <error>"                              the stage record (all 0 before)
 *   "issudir <node> inventory [<node id>:<type>:<ISSU role>:<state>:<role>...]"
 *       the inventory, one row per word (empty before)
 *   "issudir <node> operinfo <op id> <text...>" the operation information of
 *       that operation: the words joined by blanks, the two characters "\n"
 *       read as a line end; other operations, or none, have "No operation is
 *       in progress.\n" */
#ifndef SWD_PLATFORM_ISSUDIR_H
#define SWD_PLATFORM_ISSUDIR_H
#include "reactor.h"
#include <stdbool.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)
typedef struct issudir_handle *issudir_handle_t;

/* Presence bits of an install command request, one per field in order. */
enum issudir_issu_cmd_req_bit {
    ISSUDIR_REQ_OP_ID = 1u << 0,
    ISSUDIR_REQ_CMD = 1u << 1,
    ISSUDIR_REQ_ISO = 1u << 2,
    ISSUDIR_REQ_RPMS = 1u << 3,
    ISSUDIR_REQ_V2_PKGS = 1u << 4,
    ISSUDIR_REQ_HA_DISABLED = 1u << 5,
    ISSUDIR_REQ_STATE_PRESERVE = 1u << 6,
    ISSUDIR_REQ_TIMER_OFF = 1u << 7,
    ISSUDIR_REQ_ABORT_DISABLED = 1u << 8,
    ISSUDIR_REQ_OPTION_17 = 1u << 9,
    ISSUDIR_REQ_ISSU_LOAD = 1u << 10,
    ISSUDIR_REQ_ISSU_TYPE = 1u << 11,
};

typedef struct issudir_install_issu_cmd_req {
    uint32_t present;
    uint32_t issu_op_id;
    uint32_t issu_cmd;
    char *issu_iso;
    char **issu_rpms;
    uint32_t issu_rpms_cnt;
    char **issu_v2_pkgs;
    uint32_t issu_v2_pkgs_cnt;
    bool ha_disabled;
    bool state_preserve;
    bool timer_off;
    bool abort_disabled;
    bool option_17; /* bit 17 of the command's control flags */
    bool issu_load;
    uint32_t issu_type; /* 1 packages, 0 image */
} issudir_install_issu_cmd_req_t;

#define ISSUDIR_CMD_DONE_TEXT 0x01u
typedef struct issudir_cmd_done {
    uint32_t present; /* ISSUDIR_CMD_DONE_TEXT */
    uint32_t cmd;
    uint32_t status;
    char *text;
} issudir_cmd_done_t;

typedef struct issudir_op_done {
    uint32_t kind; /* 0 done, 1 abort, 2 abort clean-up */
} issudir_op_done_t;

/* Replies and notifications belong to the stand-in and live only during the
 * callback. */
typedef void (*issudir_connect_cb_t)(issudir_handle_t h, int32_t status);
typedef void (*issudir_disconnect_cb_t)(issudir_handle_t h, int32_t status);
typedef void (*issudir_error_cb_t)(issudir_handle_t h, uint32_t code);
typedef void (*issudir_cmd_done_cb_t)(issudir_handle_t h, const issudir_cmd_done_t *reply, uint64_t unused,
                                      uint32_t error, uint64_t context);
typedef void (*issudir_op_done_cb_t)(issudir_handle_t h, const issudir_op_done_t *notification);

uint64_t issudir_handle_create(issudir_handle_t *out, reactor_t *loop, uint32_t flags);
/* Ends the handle; no callback runs after it. NULL is ignored. */
void issudir_handle_destroy(issudir_handle_t h);
void issudir_set_connect_callback(issudir_handle_t h, issudir_connect_cb_t cb);
void issudir_set_disconnect_callback(issudir_handle_t h, issudir_disconnect_cb_t cb);
void issudir_set_error_callback(issudir_handle_t h, issudir_error_cb_t cb);
void issudir_set_cmd_done_callback(issudir_handle_t h, issudir_cmd_done_cb_t cb);
void issudir_set_operation_done_callback(issudir_handle_t h, issudir_op_done_cb_t cb);
uint64_t issudir_connect(issudir_handle_t h, uint32_t flags);
/* Sends a command; its answer reaches the cmd_done callback with `context`.
 * Refused while not connected. */
uint64_t issudir_install_issu_cmd_req(issudir_handle_t h, const issudir_install_issu_cmd_req_t *req, uint64_t context);

/* The director's data manager. */
/* The ISSU stage, in the order of the director's stage record. */
typedef struct issudir_edm_stage {
    int32_t state;
    int32_t node_cnt;
    int32_t ready_node_cnt;
    int32_t percentage;
    int32_t issu_status;
    int32_t issu_error;
} issudir_edm_stage_t;

/* One node of the ISSU inventory: eight 32-bit words. */
typedef struct issudir_edm_inv_row {
    uint32_t node_id;
    uint32_t reserved[3];
    uint32_t node_type;
    uint32_t issu_node_role;
    uint32_t node_state;
    uint32_t node_role;
} issudir_edm_inv_row_t;

#define ISSUDIR_NO_OPERATION_TEXT "No operation is in progress.\n"

/* Item "stage". */
uint64_t issudir_edm_stage_get(const char *item, issudir_edm_stage_t *stage);
/* Item "inventory/<number>" (any number: the whole inventory): *rows is one
 * array of *count rows from malloc (NULL when empty), which the caller frees. */
uint64_t issudir_edm_inv_get(const char *item, issudir_edm_inv_row_t **rows, uint32_t *count);
/* Item "director/operInfo": the operation information of operation op_id (an
 * ISSU command issu_cmd that deactivates when is_deact is 1) as a text cut to
 * size - 1 bytes. */
uint64_t issudir_edm_oper_info_get(const char *item, uint32_t op_id, uint32_t issu_cmd, uint32_t is_deact, char *text,
                                   uint32_t size);
#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
