/* HTTP client service stand-in: sessions registered under an application
 * name and GET requests of a URL whose body is written into a file, over
 * libcurl. Requests run one after the other on the service's own thread (one
 * per process, started by the first request); the response callback runs on
 * that thread, once per request that was taken, with a response record that
 * the callback releases (httpc_free_response).
 *
 * Server certificates are checked against the CA file named by
 * $SWDEPLOY_HTTPC_CAFILE (the system's bundle when unset); only http and
 * https URLs are fetched, redirects are not followed. The body reaches the
 * destination (a scratch file beside it renamed over it) only when the
 * server answered 2xx; otherwise the destination is left as it was.
 *
 * Faults (simulation control file, one call each):
 *   "fail <node> httpc_session_register <code>", "fail <node>
 *   httpc_send_request <code>", "fail <node> httpc_session_unregister <code>"
 *       refuse the call with <code>;
 *   "fail <node> httpc_response 1"  the next request taken is never answered;
 *   "fail <node> httpc_response 2"  the next request's response callback has
 *       run before httpc_send_request returns. */
#ifndef SWD_PLATFORM_HTTPC_H
#define SWD_PLATFORM_HTTPC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define HTTPC_APP_NAME_LEN 20
#define HTTPC_CRED_LEN 128
#define HTTPC_FILE_LEN 256

#define HTTPC_METHOD_GET 1u

/* Presence bits of httpc_app_params_t. */
#define HTTPC_APP_NAME 0x01u
#define HTTPC_APP_MODE 0x02u
#define HTTPC_APP_USER 0x04u
#define HTTPC_APP_PASSWORD 0x08u

/* app_mode: responses reach the response callback. */
#define HTTPC_MODE_CALLBACK 1u
/* body_to: the body is written into dest_file. */
#define HTTPC_BODY_TO_FILE 2u

typedef struct httpc_app_params {
    uint32_t present;
    char app_name[HTTPC_APP_NAME_LEN]; /* need not be terminated */
    uint32_t app_mode;
    char user_id[HTTPC_CRED_LEN];
    char password[HTTPC_CRED_LEN];
} httpc_app_params_t;

typedef struct httpc_request_params {
    uint32_t method;
    char *url;                      /* the caller's; not kept */
    httpc_app_params_t *app_params; /* credentials of this request, or NULL */
    uint32_t body_to;               /* HTTPC_BODY_TO_FILE */
    char dest_file[HTTPC_FILE_LEN];
} httpc_request_params_t;

/* Request status given to the response callback (httpc_get_errstring). */
enum httpc_req_status {
    HTTPC_REQ_OK = 0,
    HTTPC_REQ_HTTP_ERROR = 1, /* the server answered outside 2xx */
    HTTPC_REQ_SSL_ERROR = 2,
    HTTPC_REQ_CONNECT_ERROR = 3,
    HTTPC_REQ_FILE_ERROR = 4,
    HTTPC_REQ_TRANSFER_ERROR = 5,
    HTTPC_REQ_BAD_URL = 6,
};

typedef struct httpc_response {
    int32_t http_status;    /* 0 when no HTTP answer came */
    char *file_name;        /* the destination */
    char *status_str;       /* the server's reason phrase, "" when none */
    int64_t content_length; /* bytes of body received */
} httpc_response_t;

typedef int (*httpc_response_cb_t)(uint32_t sid, uint32_t tid, uint32_t req_status, httpc_response_t *response);

void httpc_init_app_params(httpc_app_params_t *params);
void httpc_init_request_params(httpc_request_params_t *params, uint32_t method);
/* A new session; its id in *sid. 0 or an error code. */
uint64_t httpc_session_register(const httpc_app_params_t *params, uint8_t *sid);
uint64_t httpc_session_unregister(uint8_t sid);
/* The one response callback of the process (NULL: responses are dropped). */
void httpc_set_response_callback(httpc_response_cb_t cb);
/* Queues a request of a registered session; its transaction id in *tid. 0
 * when taken: the response callback then runs once for it (unless its
 * session is unregistered first). */
uint64_t httpc_send_request(uint8_t sid, uint32_t method, const httpc_request_params_t *params, uint32_t *tid);
const char *httpc_get_errstring(uint32_t req_status);
/* NULL is ignored. */
void httpc_free_response(httpc_response_t *response);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include "platform_api.h"
namespace swd
{
// Sessions registered and not unregistered, for tests.
PLATFORM_API size_t httpc_open_sessions();
} // namespace swd
#endif
#endif
