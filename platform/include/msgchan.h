/* Message channels: connection-oriented channels that carry whole messages in
 * order, driven by the loop they are attached to (reactor_attach_msgchan_handle).
 *
 * Transport: a Unix stream socket per connection. An endpoint (IPv4 address
 * and port) names the socket "<run dir>/msgchan/<a.b.c.d>_<port>" (rundir.h),
 * so a server can read its peer's credentials. On the wire every message is a
 * 32-bit big-endian length and the bytes.
 *
 * Events reach the handler on the loop's thread, never inside the call that
 * caused them, and never with the channel's mutex (msgchan_get_mutex) held by
 * the transport. Functions returning int give 0 or an errno value unless said
 * otherwise. */
#ifndef SWD_PLATFORM_MSGCHAN_H
#define SWD_PLATFORM_MSGCHAN_H

#include "reactor.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct msgchan_handle msgchan_handle_t;

/* Endpoint: presence bit 0 the address, bit 1 the port. */
#define MSGCHAN_EP_IPV4 0x1u
#define MSGCHAN_EP_PORT 0x2u
typedef struct msgchan_endpoint {
    uint32_t presence;
    uint32_t ipv4; /* host byte order */
    uint32_t port; /* 1..65535 */
} msgchan_endpoint_t;

/* Attribute of a bind record or of a published service entry: presence bit 0
 * the key, 1 the integer value, 2 the text, 3 the bytes. */
#define MSGCHAN_ATTR_KEY 0x1u
#define MSGCHAN_ATTR_IVAL 0x2u
#define MSGCHAN_ATTR_TEXT 0x4u
#define MSGCHAN_ATTR_BYTES 0x8u
typedef struct msgchan_attr {
    uint32_t presence;
    uint32_t key;
    uint32_t ival;
    char *text;
    uint8_t *bytes;
    uint32_t bytes_len;
} msgchan_attr_t;

/* Bind record. An endpoint without an address binds the node's own address;
 * without a port, a free port is chosen (read it back with
 * msgchan_get_local_endpoint). `value` and the attributes are the owner's. */
typedef struct msgchan_bind_rec {
    msgchan_endpoint_t endpoint;
    uint32_t value;
    uint32_t attr_count;
    msgchan_attr_t *attrs;
} msgchan_bind_rec_t;

/* Event kinds. */
#define MSGCHAN_EV_SEND_DONE 0u    /* buf/size/tag: a buffer given to msgchan_send, handed back */
#define MSGCHAN_EV_RECEIVED 1u     /* buf/size: one whole message */
#define MSGCHAN_EV_CONNECTED 4u    /* connection completed (error set: the attempt failed) */
#define MSGCHAN_EV_LOST 5u         /* connection lost or disconnected */
#define MSGCHAN_EV_PENDING 6u      /* a message of `size` bytes waits for msgchan_receive */
#define MSGCHAN_EV_FLOW_RESUMED 7u /* sends are accepted again after a flow-controlled send */

/* Event flag of MSGCHAN_EV_LOST: the loss was caused by our own
 * msgchan_silent_disconnect. */
#define MSGCHAN_EVF_SILENT 0x1u

typedef struct msgchan_event {
    uint32_t kind;
    uint32_t error; /* non-zero: the operation failed; the errno value when known */
    void *buf;
    uint32_t size;
    uint32_t flags;
    uint64_t tag;               /* SEND_DONE: the tag given to msgchan_send */
    msgchan_handle_t *new_chan; /* CONNECTED on a listening channel: the accepted channel */
    void *ctx;                  /* the context given to msgchan_bind or msgchan_connect */
} msgchan_event_t;

/* A channel named `name` with a user context. NULL with errno on failure. */
msgchan_handle_t *msgchan_create(const char *name, void *user_ctx);
/* Closes and frees the channel; buffers still queued for sending are wiped
 * and freed with free(), as is every copy of received bytes it held. The channel must not be used afterwards; events
 * not yet delivered are dropped. NULL is ignored. */
void msgchan_destroy(msgchan_handle_t *ch);
const char *msgchan_get_name(const msgchan_handle_t *ch);
void msgchan_set_user_context(msgchan_handle_t *ch, void *ctx);
void *msgchan_get_user_context(const msgchan_handle_t *ch);
/* The channel's own mutex for its users (recursive); the transport never
 * holds it while it calls the handler. */
pthread_mutex_t *msgchan_get_mutex(msgchan_handle_t *ch);
/* Trace buffers (ringlog handles) the channel writes its info, error and
 * connection lines to; any may be NULL. */
void msgchan_set_trace_parents(msgchan_handle_t *ch, void *info, void *error, void *conn);

/* Server side. Accepted connections arrive as MSGCHAN_EV_CONNECTED events of
 * the listening channel with new_chan set: a connected channel attached to
 * the same loop and handler, with the listening channel's user context and
 * options, that starts reading once that event's handler has returned. A
 * local user other than root and the channel's own holds at most 64
 * connections of a listening channel; one more is closed at once, without an
 * event. */
int msgchan_bind(msgchan_handle_t *ch, const msgchan_bind_rec_t *rec, void *ctx);
int msgchan_unbind(msgchan_handle_t *ch);
/* Credentials of the peer process of an accepted (or connected) channel. */
int msgchan_get_peer_cred(const msgchan_handle_t *ch, uint32_t *uid, uint32_t *pid);

/* Client side. The attempt runs on the loop and ends in MSGCHAN_EV_CONNECTED
 * (with error set when it failed). Attempts, and an attempt after a loss, are
 * spaced by the connect delay (1000 ms by default, on the tstamp clock). */
int msgchan_connect(msgchan_handle_t *ch, const msgchan_endpoint_t *ep, void *ctx);
int msgchan_set_connect_delay(msgchan_handle_t *ch, uint32_t delay_ms);
/* Closes the connection (a MSGCHAN_EV_LOST follows) or cancels an attempt
 * (no event). Buffers not yet sent come back as failed MSGCHAN_EV_SEND_DONE. */
int msgchan_disconnect(msgchan_handle_t *ch);
/* The same, with MSGCHAN_EVF_SILENT on the MSGCHAN_EV_LOST that follows. */
int msgchan_silent_disconnect(msgchan_handle_t *ch);
bool msgchan_is_connected(const msgchan_handle_t *ch);
bool msgchan_is_connecting(const msgchan_handle_t *ch);
int msgchan_get_local_endpoint(const msgchan_handle_t *ch, msgchan_endpoint_t *ep);
int msgchan_get_remote_endpoint(const msgchan_handle_t *ch, msgchan_endpoint_t *ep);
/* Equal when both have the same present fields with the same values. */
bool msgchan_endpoint_equal(const msgchan_endpoint_t *a, const msgchan_endpoint_t *b);
/* The errno value of the latest failure (0 when none). */
int msgchan_get_last_error(const msgchan_handle_t *ch);

/* Sends `len` bytes of a buffer from malloc; callable from any thread.
 *  0: queued; the channel owns the buffer until it hands it back in
 *     MSGCHAN_EV_SEND_DONE (error set when it could not be sent);
 * -1: flow controlled, nothing queued (the buffer stays the caller's);
 *     MSGCHAN_EV_FLOW_RESUMED follows;
 * -2: error (not connected, bad argument, too large). */
int msgchan_send(msgchan_handle_t *ch, void *buf, uint32_t len, uint64_t tag);

/* Receives the message announced by MSGCHAN_EV_PENDING into `buf` of `size`
 * bytes; call it from that event's handler. The message then arrives as
 * MSGCHAN_EV_RECEIVED with this buffer (from malloc: should the channel be
 * destroyed before that event, it is freed). A pending message the handler
 * does not receive is dropped. 0, -1 when no message is pending, -2 on error
 * (buffer too small, not connected). */
int msgchan_receive(msgchan_handle_t *ch, void *buf, uint32_t size);

/* Options. */
#define MSGCHAN_OPT_SNDBUF 1u /* socket send buffer, bytes */
#define MSGCHAN_OPT_RCVBUF 2u /* socket receive buffer, bytes */
#define MSGCHAN_OPT_PENDING                                                                                            \
    3u                          /* 1: announce messages with MSGCHAN_EV_PENDING; 0 (default): deliver                  \
                                   MSGCHAN_EV_RECEIVED with a malloc buffer the handler frees */
#define MSGCHAN_OPT_QUEUE_MB 4u /* sends queued beyond this many MiB are flow controlled (default 4) */
#define MSGCHAN_OPT_USER_TIMEOUT                                                                                       \
    5u /* ms a peer may leave queued data unread before the connection is                                              \
          lost with ETIMEDOUT (0, the default: no limit) */
#define MSGCHAN_OPT_MAX_MESSAGE                                                                                        \
    6u /* largest message taken from the peer, bytes (1 to 64 MiB, the default);                                       \
          a larger one ends the connection with EMSGSIZE */
#define MSGCHAN_OPT_IDLE_TIMEOUT                                                                                       \
    7u /* ms the peer may send nothing before the connection is lost with ETIMEDOUT                                    \
          (0, the default: no limit); counted again from every read */
int msgchan_set_option(msgchan_handle_t *ch, uint32_t option, int64_t value);
int msgchan_get_option(const msgchan_handle_t *ch, uint32_t option, int64_t *value);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
