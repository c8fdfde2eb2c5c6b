/* Event managers: a manager owns one event loop and is driven by a thread
 * that alternates event_block (wait for the next event) and
 * zorv_event_dispatch (run it). Everything attached to the manager's loop
 * (event_manager_reactor_get) runs inside zorv_event_dispatch, one callback
 * per event, on the driving thread.
 *
 * Connection objects (event_conn_) tie a service to the manager: when opened,
 * and again when the service asks to be re-established, the manager calls the
 * object's connect callback from the dispatch; a callback that returns -1 is
 * called again after EVENT_CONN_RETRY_MS (on the tstamp clock). */
#ifndef SWD_PLATFORM_EVENT_MANAGER_H
#define SWD_PLATFORM_EVENT_MANAGER_H

#include "reactor.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct event_manager event_manager_t;
typedef struct event_conn event_conn_t;

/* Result of event_conn_open for an object that is open already. */
#define EVENT_CONN_ALREADY_OPEN 0x21200e00ULL
#define EVENT_CONN_RETRY_MS 1000u

/* Event kinds event_block returns. */
#define EVENT_KIND_CALLBACK 1

/* Block descriptor: the caller fills evm, a receive buffer and its size and
 * zeroes the rest. event_block writes the event kind (u32) at the start of
 * the buffer when it has room. */
typedef struct event_msg {
    event_manager_t *evm;
    uint32_t flags;
    void *buf;
    uint32_t buf_size;
    uint32_t kind;
    uint64_t reserved[2];
} event_msg_t;

/* A manager with its own loop; the four words are kept (the daemon passes 6,
 * 0, 0, 0) and select nothing. NULL with errno set on failure. */
event_manager_t *event_manager_create(uint32_t flags, uint32_t arg1, uint32_t arg2, uint32_t arg3);
/* Destroys the manager, its connection objects and its loop (reactor_destroy).
 * No thread may block in it. NULL is ignored. */
void event_manager_destroy(event_manager_t *evm);
reactor_t *event_manager_reactor_get(event_manager_t *evm);

/* Waits for the next event of the manager's loop: its kind (> 0), or -1 when
 * none was delivered (woken without work, reactor_exit_from_block, or a bad
 * descriptor); the caller then blocks again. */
int event_block(event_msg_t *msg);
/* Runs the event event_block returned. 0, or -1 when there was none. */
int zorv_event_dispatch(event_msg_t *msg, uint32_t flags);

/* Connect callback: the service's connection id, or -1 to be called again. */
typedef int (*event_conn_connect_cb_t)(void);

/* A connection object on `evm`; `ctx` and `mode` are kept. 0 or an error code
 * (rcode.h errno form). */
uint64_t event_conn_create(event_conn_t **out, event_manager_t *evm, event_conn_connect_cb_t cb, void *ctx,
                           uint32_t mode);
/* Opens the object: its connect callback runs in the next dispatch. 0, or
 * EVENT_CONN_ALREADY_OPEN. */
uint64_t event_conn_open(event_conn_t *conn);
/* The id the connect callback returned last (-1 while not connected). */
int event_conn_get_id(const event_conn_t *conn);
void event_conn_destroy(event_conn_t *conn);
/* Asks every open connection object of the manager to run its connect
 * callback again (a service lost its connection); callable from any thread. */
int event_conn_reestablish(event_manager_t *evm);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
