/* Process manager stand-in: the connection of a process to its process
 * manager, its registration for notifications and the ISSU role
 * notifications. In-process; every callback runs as a run-later item on the
 * loop the handle was made on. Results are 0 or an error code; a control line
 * "fail <node> <function> <code>" fails the next call of that function.
 *
 * processmgr_connect answers with the connect callback (status 0, value
 * PROCESSMGR_CONNECT_VALUE). processmgr_register answers with the
 * process-ready callback (0), then a role notification carrying the
 * registered value, flags 0x42 (notification, role present), the registered
 * kind and role PRIMARY; every later control line "role <own node>
 * primary|secondary|tertiary" sends one more. */
#ifndef SWD_PLATFORM_PROCESSMGR_H
#define SWD_PLATFORM_PROCESSMGR_H
#include "reactor.h"
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)
#define PROCESSMGR_CONNECT_VALUE 0x237d3600ULL
#define PROCESSMGR_NOTIFY_FLAG_ROLE 0x02u   /* the role field is set */
#define PROCESSMGR_NOTIFY_FLAG_NOTICE 0x40u /* a registered notification */
enum processmgr_role { PROCESSMGR_ROLE_PRIMARY = 1, PROCESSMGR_ROLE_SECONDARY = 2, PROCESSMGR_ROLE_TERTIARY = 3 };

typedef struct processmgr_handle *processmgr_handle_t;

/* Presence bits of a registration request. */
#define PROCESSMGR_REG_PID 0x01u
#define PROCESSMGR_REG_KIND 0x02u
#define PROCESSMGR_REG_VALUE 0x04u
typedef struct processmgr_register_req {
    uint32_t present;
    int32_t pid;
    uint32_t kind;
    uint64_t value; /* the value the connect callback brought */
} processmgr_register_req_t;

typedef struct processmgr_notification {
    uint64_t value; /* the registered value */
    uint32_t flags;
    uint32_t kind;
    uint32_t role;
} processmgr_notification_t;

typedef void (*processmgr_connect_cb_t)(processmgr_handle_t h, int32_t status, uint64_t value);
typedef void (*processmgr_disconnect_cb_t)(processmgr_handle_t h);
typedef void (*processmgr_error_cb_t)(processmgr_handle_t h, uint32_t code);
typedef void (*processmgr_proc_ready_cb_t)(processmgr_handle_t h, int64_t answer);
typedef void (*processmgr_notify_cb_t)(processmgr_handle_t h, const processmgr_notification_t *n);

uint64_t processmgr_handle_create(processmgr_handle_t *out, reactor_t *loop, uint32_t flags);
/* Ends the handle; no callback runs after it. NULL is ignored. */
void processmgr_handle_destroy(processmgr_handle_t h);
void processmgr_set_connect_callback(processmgr_handle_t h, processmgr_connect_cb_t cb);
void processmgr_set_disconnect_callback(processmgr_handle_t h, processmgr_disconnect_cb_t cb);
void processmgr_set_error_callback(processmgr_handle_t h, processmgr_error_cb_t cb);
void processmgr_set_proc_ready_callback(processmgr_handle_t h, processmgr_proc_ready_cb_t cb);
void processmgr_set_notify_callback(processmgr_handle_t h, processmgr_notify_cb_t cb);
uint64_t processmgr_connect(processmgr_handle_t h, uint32_t flags);
uint64_t processmgr_register(processmgr_handle_t h, const processmgr_register_req_t *req);
#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
