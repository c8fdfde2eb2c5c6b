/* Client of the administration plane's install manager (prefix tolv_instmgr_)
 * and the server side shared by the plane's simulator and the tests.
 *
 * Every record, request function and callback setter below is expanded from
 * the one table of tolv_instmgr_table.h (fields, numbers and setter keys are
 * described there).
 *
 * Client calls:
 *   tolv_instmgr_handle_create(&h, loop, 0) -> 0 or a result code; nothing is
 *     connected yet.
 *   tolv_instmgr_connect(h, 0) -> 0 once connecting has started; from then on
 *     the handle connects and reconnects by itself. The endpoint is the
 *     router configuration's admin_endpoint, read before every attempt (a
 *     missing or bad value counts as a failed attempt).
 *   tolv_instmgr_<kind>(h, request, context) -> 0 when the request was queued
 *     on the live connection; non-zero when not connected, on a NULL argument
 *     or when it cannot be encoded. Callable from any thread; it never calls
 *     a callback itself.
 *   tolv_instmgr_forget_context(h, context) -> how many pending requests sent
 *     with that context were forgotten: their replies, should they come, are
 *     answered to nothing (a request sent again replaces the one before it).
 *   tolv_instmgr_handle_destroy(h): pending requests are dropped without
 *     callbacks. Call it on the loop's thread outside the handle's callbacks,
 *     or while the loop does not run.
 *
 * Guarantees:
 * - Callbacks run only on the loop's thread, one at a time.
 * - Each sending is answered at most once, by its reply callback, with the
 *   context given at sending: flags bit 0 = a reply record is present; error
 *   non-zero = no valid answer (reply NULL): a negative status n of the plane
 *   gives error -n, a payload that does not decode TOLV_INSTMGR_ERR_DECODE.
 *   The reply record lives only during the callback.
 * - Context values never cross the wire: requests are numbered by the client,
 *   which keeps {number -> kind, context} itself.
 * - A connection loss answers nothing: pending requests are forgotten, the
 *   disconnect callback runs once, and the client reconnects (spaced by the
 *   channel's connect delay, 1000 ms of the time-stamp clock). The connect
 *   callback runs with 0 once the plane accepted the handshake, again after
 *   every reconnection, and with a non-zero status at most once per outage.
 * - Unasked messages carry the context of the pending request they name,
 *   else 0.
 * - The error callback reports TOLV_INSTMGR_ERR_DECODE (payload that does not
 *   decode), TOLV_INSTMGR_ERR_FRAME (malformed message: the connection is
 *   closed) and TOLV_INSTMGR_ERR_UNKNOWN_ID (reply to nothing pending,
 *   dropped). Replies to kinds that are never answered are dropped silently.
 */
#ifndef SWD_PLATFORM_TOLV_INSTMGR_H
#define SWD_PLATFORM_TOLV_INSTMGR_H

#include "msgchan.h"
#include "reactor.h"
#include "tolv_instmgr_table.h"
#include "wirec.h"
#include "wirec_inst_admin.h"
#include "zorv_ds.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOLV_INSTMGR_API __attribute__((visibility("default")))

#define TOLV_INSTMGR_ERR_DECODE 0x1001u
#define TOLV_INSTMGR_ERR_FRAME 0x1002u
#define TOLV_INSTMGR_ERR_UNKNOWN_ID 0x1003u

/* Header function numbers beside the kind numbers 1-60. */
#define TOLV_INSTMGR_FUNC_PROGRESS 0x4001u
#define TOLV_INSTMGR_FUNC_SYSLOG 0x4002u
#define TOLV_INSTMGR_FUNC_UPDATE 0x4003u
#define TOLV_INSTMGR_KIND_COUNT 60u

/* The request kinds by name: TOLV_KIND_<kind> is the kind's number. */
#define TOLV_KIND_ENUM_R(num, kind, key) TOLV_KIND_##kind = num,
#define TOLV_KIND_ENUM_S(num, kind, owner) TOLV_KIND_##kind = num,
#define TOLV_KIND_ENUM_N(num, kind) TOLV_KIND_##kind = num,
typedef enum tolv_instmgr_kind {
    TOLV_INSTMGR_KINDS(TOLV_KIND_ENUM_R, TOLV_KIND_ENUM_S, TOLV_KIND_ENUM_N, TOLV_KIND_ENUM_N)
} tolv_instmgr_kind_t;

/* Handshake refusals of the server. */
#define TOLV_INSTMGR_REFUSE_CRED (-13)
#define TOLV_INSTMGR_REFUSE_VERSION (-71)

/* ---- records ---- */

#define TOLV_MEMBER_U8(name, T) uint8_t name;
#define TOLV_MEMBER_U32(name, T) uint32_t name;
#define TOLV_MEMBER_I32(name, T) int32_t name;
#define TOLV_MEMBER_U64(name, T) uint64_t name;
#define TOLV_MEMBER_I64(name, T) int64_t name;
#define TOLV_MEMBER_STR(name, T) char *name;
#define TOLV_MEMBER_STRS(name, T)                                                                                      \
    char **name;                                                                                                       \
    uint32_t name##_cnt;
#define TOLV_MEMBER_U32S(name, T)                                                                                      \
    uint32_t *name;                                                                                                    \
    uint32_t name##_cnt;
#define TOLV_MEMBER_MSG(name, T) T name;
#define TOLV_MEMBER_MSGS(name, T)                                                                                      \
    T *name;                                                                                                           \
    uint32_t name##_cnt;
#define TOLV_MEMBER(n, K, name, T) TOLV_MEMBER_##K(name, T)
/* The fields come in number order, so the last number is the highest. */
#define TOLV_LAST_NUMBER(n, K, name, T) *0 + n
#define TOLV_PRESENCE_BYTES(L) (((0 L(TOLV_LAST_NUMBER)) + 7) / 8)

#define TOLV_RECORD(T, L)                                                                                              \
    typedef struct T {                                                                                                 \
        L(TOLV_MEMBER)                                                                                                 \
        uint8_t present[TOLV_PRESENCE_BYTES(L)];                                                                       \
    } T;                                                                                                               \
    WIREC_CODEC_DECLARE(T)

#define TOLV_RECORD_NESTED(name) TOLV_RECORD(wirec_tolv_##name, TOLV_REC_##name)
TOLV_NESTED(TOLV_RECORD_NESTED)

#define TOLV_RECORD_R(num, kind, key)                                                                                  \
    TOLV_RECORD(wirec_tolv_##kind##_req, TOLV_REQ_##kind)                                                              \
    TOLV_RECORD(wirec_tolv_##kind##_reply, TOLV_REP_##kind)
#define TOLV_RECORD_N(num, kind) TOLV_RECORD(wirec_tolv_##kind##_req, TOLV_REQ_##kind)
#define TOLV_RECORD_S(num, kind, owner) TOLV_RECORD_N(num, kind)
TOLV_INSTMGR_KINDS(TOLV_RECORD_R, TOLV_RECORD_S, TOLV_RECORD_N, TOLV_RECORD_N)

#define TOLV_RECORD_U(func, key) TOLV_RECORD(wirec_tolv_##key##_msg, TOLV_MSG_##key)
TOLV_INSTMGR_UNASKED(TOLV_RECORD_U)

/* ---- client ---- */

typedef struct tolv_instmgr_handle tolv_instmgr_handle_t;

typedef void (*tolv_instmgr_connect_cb_t)(tolv_instmgr_handle_t *h, uint32_t status);
typedef void (*tolv_instmgr_disconnect_cb_t)(tolv_instmgr_handle_t *h);
typedef void (*tolv_instmgr_error_cb_t)(tolv_instmgr_handle_t *h, uint32_t code);

TOLV_INSTMGR_API uint64_t tolv_instmgr_handle_create(tolv_instmgr_handle_t **out, reactor_t *loop, uint32_t flags);
TOLV_INSTMGR_API void tolv_instmgr_handle_destroy(tolv_instmgr_handle_t *h);
TOLV_INSTMGR_API uint64_t tolv_instmgr_connect(tolv_instmgr_handle_t *h, uint32_t flags);
TOLV_INSTMGR_API uint32_t tolv_instmgr_forget_context(tolv_instmgr_handle_t *h, void *context);
TOLV_INSTMGR_API int tolv_instmgr_set_connect_callback(tolv_instmgr_handle_t *h, tolv_instmgr_connect_cb_t cb);
TOLV_INSTMGR_API int tolv_instmgr_set_disconnect_callback(tolv_instmgr_handle_t *h, tolv_instmgr_disconnect_cb_t cb);
TOLV_INSTMGR_API int tolv_instmgr_set_error_callback(tolv_instmgr_handle_t *h, tolv_instmgr_error_cb_t cb);
/* Kept for the handle's life; the plane is located by admin_endpoint alone
 * (one plane and one data store per simulated router). */
TOLV_INSTMGR_API int tolv_instmgr_set_ds_endpoint_factory(tolv_instmgr_handle_t *h, zorv_ds_endpoint_factory_t factory,
                                                          void *data);

#define TOLV_CLIENT_R(num, kind, key)                                                                                  \
    typedef void (*tolv_instmgr_##key##_cb_t)(tolv_instmgr_handle_t * h, const wirec_tolv_##kind##_reply *reply,       \
                                              uint32_t flags, uint32_t error, void *context);                          \
    TOLV_INSTMGR_API int tolv_instmgr_set_##key##_callback(tolv_instmgr_handle_t *h, tolv_instmgr_##key##_cb_t cb);    \
    TOLV_INSTMGR_API uint64_t tolv_instmgr_##kind(tolv_instmgr_handle_t *h, const wirec_tolv_##kind##_req *req,        \
                                                  void *context);
#define TOLV_CLIENT_N(num, kind)                                                                                       \
    TOLV_INSTMGR_API uint64_t tolv_instmgr_##kind(tolv_instmgr_handle_t *h, const wirec_tolv_##kind##_req *req,        \
                                                  void *context);
#define TOLV_CLIENT_S(num, kind, owner) TOLV_CLIENT_N(num, kind)
#define TOLV_CLIENT_L(num, kind)                                                                                       \
    TOLV_INSTMGR_API uint64_t tolv_instmgr_##kind(tolv_instmgr_handle_t *h, const wirec_tolv_##kind##_req *req);
TOLV_INSTMGR_KINDS(TOLV_CLIENT_R, TOLV_CLIENT_S, TOLV_CLIENT_N, TOLV_CLIENT_L)

#define TOLV_CLIENT_U(func, key)                                                                                       \
    typedef void (*tolv_instmgr_##key##_cb_t)(tolv_instmgr_handle_t * h, const wirec_tolv_##key##_msg *msg,            \
                                              uint32_t flags, uint32_t error, void *context);                          \
    TOLV_INSTMGR_API int tolv_instmgr_set_##key##_callback(tolv_instmgr_handle_t *h, tolv_instmgr_##key##_cb_t cb);
TOLV_INSTMGR_UNASKED(TOLV_CLIENT_U)

/* ---- the record descriptors, for generic code (server, tests, tools) ----
 * The codec descriptor (a const wirec::msg_desc *, wirec_engine.hpp) of the
 * request (which 0) or reply (which 1) of kind 1-60, or of an unasked message
 * (function 0x4001-0x4003, which 0); NULL when there is none. A kind answered
 * through another kind's callback gives that kind's reply. */
TOLV_INSTMGR_API const void *tolv_instmgr_record_desc(uint32_t function, uint32_t which);
/* The kind's name ("sdr_check_n_set_op"), or NULL. */
TOLV_INSTMGR_API const char *tolv_instmgr_kind_name(uint32_t function);
/* 1 when the kind is answered (1-55), 0 when never answered or unknown. */
TOLV_INSTMGR_API int tolv_instmgr_kind_answered(uint32_t function);

/* ---- server ----
 * Binds a message-channel endpoint on a loop, accepts connections only from
 * uid 0 or its own uid, answers the handshake, decodes each request by its
 * kind and hands it to the handler of that kind (or the default handler).
 * Every call runs on the loop's thread; connections are named by numbers, so
 * a late answer to a closed connection only fails with ENOTCONN. */
typedef struct tolv_instmgr_server tolv_instmgr_server_t;

typedef struct tolv_instmgr_request_info {
    uint32_t conn;          /* connection number */
    uint32_t kind;          /* 1-60 */
    uint32_t request_id;    /* the client's number of the request (0: no answer awaited) */
    uint32_t peer_uid;      /* from the socket's credentials */
    uint32_t peer_pid;      /* from the socket's credentials */
    int32_t claimed_pid;    /* the SDR header's requester pid (-1 when absent) */
    const char *claimed_by; /* the SDR header's requester name (NULL when absent) */
} tolv_instmgr_request_info_t;

/* The request record (of the kind's request type) lives during the call. */
typedef void (*tolv_instmgr_request_fn)(tolv_instmgr_server_t *s, const tolv_instmgr_request_info_t *info,
                                        const void *request, void *user);
/* Connection opened (up 1, after an accepted handshake) or closed (up 0). */
typedef void (*tolv_instmgr_conn_fn)(tolv_instmgr_server_t *s, uint32_t conn, int up, void *user);

/* 0 or an errno value. `ep` may leave out the address or port (see msgchan_bind). */
TOLV_INSTMGR_API int tolv_instmgr_server_create(tolv_instmgr_server_t **out, reactor_t *loop,
                                                const msgchan_endpoint_t *ep, void *user);
TOLV_INSTMGR_API void tolv_instmgr_server_destroy(tolv_instmgr_server_t *s);
TOLV_INSTMGR_API int tolv_instmgr_server_endpoint(const tolv_instmgr_server_t *s, msgchan_endpoint_t *ep);
/* Handler of one kind (0: every kind without its own handler). */
TOLV_INSTMGR_API int tolv_instmgr_server_set_handler(tolv_instmgr_server_t *s, uint32_t kind,
                                                     tolv_instmgr_request_fn fn);
TOLV_INSTMGR_API int tolv_instmgr_server_set_conn_handler(tolv_instmgr_server_t *s, tolv_instmgr_conn_fn fn);
/* Status sent in answer to every following handshake (0 accepts). */
TOLV_INSTMGR_API int tolv_instmgr_server_set_handshake_status(tolv_instmgr_server_t *s, int32_t status);
/* Answers request `request_id` of kind `kind` with `reply` (the kind's reply
 * record) or, with reply NULL, with the negative `status`. 0 or an errno. */
TOLV_INSTMGR_API int tolv_instmgr_server_reply(tolv_instmgr_server_t *s, uint32_t conn, uint32_t kind,
                                               uint32_t request_id, const void *reply, int32_t status);
/* Sends an unasked message (function 0x4001-0x4003) naming request_id (or 0). */
TOLV_INSTMGR_API int tolv_instmgr_server_send_unasked(tolv_instmgr_server_t *s, uint32_t conn, uint32_t function,
                                                      uint32_t request_id, const void *msg);
/* Sends bytes as one message as they are (fault injection). */
TOLV_INSTMGR_API int tolv_instmgr_server_send_raw(tolv_instmgr_server_t *s, uint32_t conn, const void *bytes,
                                                  uint32_t len);
/* Closes one connection. */
TOLV_INSTMGR_API int tolv_instmgr_server_close(tolv_instmgr_server_t *s, uint32_t conn);
/* Number of open connections. */
TOLV_INSTMGR_API uint32_t tolv_instmgr_server_conn_count(const tolv_instmgr_server_t *s);

#ifdef __cplusplus
}
#endif

#endif
