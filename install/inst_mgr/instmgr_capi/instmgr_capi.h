/* libswctl_client: the client side of the command-client interface.
 *
 * A process creates a handle on its own loop, sets its callbacks and
 * connects: the library asks the directory service where "instmgr" is
 * published, connects to the endpoint offered, completes the handshake and
 * stays connected, reconnecting 1000 ms after every loss until
 * instmgr_disconnect. Through the handle it sends operation starts and status
 * lines and answers the daemon's questions with the identity received.
 *
 * Callbacks run on the handle's loop with no lock of the library held, so
 * they may send at once. A decoded record belongs to the library and is freed
 * when the callback returns. Send operations may be called from any thread:
 * 0 sent, -1 not sent, -3 flow controlled (the flow-resume callback follows).
 * A handle is released through a delayed event on its loop; sends racing a
 * destroy either finish or return -1, but no call may start once destroy has
 * returned.
 *
 * The library completes a handshake only with a server whose connection
 * credentials are root's or this process's own user's (the daemon's), so
 * operation starts, status lines and password answers reach only it. */
#ifndef SWD_INSTMGR_CAPI_H
#define SWD_INSTMGR_CAPI_H

#include "msgchan.h"
#include "reactor.h"
#include "ringlog.h"
#include "swctl_wire.h"
#include "zorv_ds.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_CAPI_API __attribute__((visibility("default")))

typedef struct instmgr_handle instmgr_handle_t;

/* status: 0 after a completed handshake, a negative code after a failed
 * attempt; ctx: the connect context. */
typedef void (*instmgr_connect_cb_t)(instmgr_handle_t *h, int32_t status, uint64_t ctx);
/* status: 0, or -1 when the loss came with an error. */
typedef void (*instmgr_disconnect_cb_t)(instmgr_handle_t *h, int32_t status, uint64_t ctx);
typedef void (*instmgr_error_cb_t)(instmgr_handle_t *h, int32_t code);
typedef void (*instmgr_flow_resume_cb_t)(instmgr_handle_t *h);
/* Chooses the endpoint among the published entries (see
 * instmgr_connect_with_endpoint); the default is installed at creation. */
typedef void (*instmgr_ds_endpoint_filter_cb_t)(instmgr_handle_t *h, const zorv_ds_service_entry_t *entries,
                                                uint32_t count);
/* Questions: the record (NULL when the status is negative) and the request
 * identity to return in the answer. */
typedef void (*instmgr_instcmd_query_choice_req_cb_t)(instmgr_handle_t *h, const wirec_instcmd_query_choice_req *rec,
                                                      uint32_t request_id);
typedef void (*instmgr_instcmd_query_yesno_req_cb_t)(instmgr_handle_t *h, const wirec_instcmd_query_yesno_req *rec,
                                                     uint32_t request_id);
typedef void (*instmgr_get_password_req_cb_t)(instmgr_handle_t *h, const wirec_instcmd_get_password_req *rec,
                                              uint32_t request_id);
typedef void (*instmgr_instcmd_console_message_cb_t)(instmgr_handle_t *h, const wirec_instcmd_console_message *rec);
typedef void (*instmgr_instcmd_release_cb_t)(instmgr_handle_t *h, const wirec_instcmd_release *rec);

/* 0; -4 when memory or the channel cannot be had; -6 when the channel cannot
 * be attached to the loop. */
INSTMGR_CAPI_API int instmgr_handle_create(instmgr_handle_t **out, reactor_t *loop, uint64_t ctx);
INSTMGR_CAPI_API int instmgr_handle_destroy(instmgr_handle_t *h);

INSTMGR_CAPI_API void instmgr_set_connect_callback(instmgr_handle_t *h, instmgr_connect_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_disconnect_callback(instmgr_handle_t *h, instmgr_disconnect_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_error_callback(instmgr_handle_t *h, instmgr_error_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_flow_resume_callback(instmgr_handle_t *h, instmgr_flow_resume_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_ds_endpoint_filter_callback(instmgr_handle_t *h, instmgr_ds_endpoint_filter_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_instcmd_query_choice_req_callback(instmgr_handle_t *h,
                                                                    instmgr_instcmd_query_choice_req_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_instcmd_query_yesno_req_callback(instmgr_handle_t *h,
                                                                   instmgr_instcmd_query_yesno_req_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_instcmd_console_message_callback(instmgr_handle_t *h,
                                                                   instmgr_instcmd_console_message_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_instcmd_release_callback(instmgr_handle_t *h, instmgr_instcmd_release_cb_t cb);
INSTMGR_CAPI_API void instmgr_set_get_password_req_callback(instmgr_handle_t *h, instmgr_get_password_req_cb_t cb);

INSTMGR_CAPI_API int instmgr_set_ringlog_parent_handle(instmgr_handle_t *h, ringlog_handle_t parent);
INSTMGR_CAPI_API int instmgr_set_ringlog_info_parent_handle(instmgr_handle_t *h, ringlog_handle_t parent);
INSTMGR_CAPI_API ringlog_handle_t instmgr_get_ringlog_handle(instmgr_handle_t *h);
INSTMGR_CAPI_API ringlog_handle_t instmgr_get_ringlog_info_handle(instmgr_handle_t *h);
INSTMGR_CAPI_API void instmgr_set_user_context(instmgr_handle_t *h, uint64_t ctx);
INSTMGR_CAPI_API uint64_t instmgr_get_user_context(instmgr_handle_t *h);
/* Kinds 1 and 2: transport options 1 and 2 (value points to an int64_t);
 * 3: a text handed to the directory-service handle as its label; 4: the
 * service name sent in, and expected from, the handshake. */
INSTMGR_CAPI_API int instmgr_set_option(instmgr_handle_t *h, uint32_t kind, const void *value);
INSTMGR_CAPI_API int instmgr_set_service_instance(instmgr_handle_t *h, const char *instance);
INSTMGR_CAPI_API void instmgr_set_ds_endpoint_factory(instmgr_handle_t *h, zorv_ds_endpoint_factory_t factory,
                                                      void *factory_ctx);
INSTMGR_CAPI_API int instmgr_set_tcp_user_timeout(instmgr_handle_t *h, int32_t timeout);

INSTMGR_CAPI_API int instmgr_connect(instmgr_handle_t *h, uint64_t ctx);
INSTMGR_CAPI_API int instmgr_connect_with_endpoint(instmgr_handle_t *h, const msgchan_endpoint_t *ep, uint64_t ctx);
INSTMGR_CAPI_API int instmgr_disconnect(instmgr_handle_t *h, uint64_t ctx);

/* A start whose message is longer than the daemon reads (1 MiB) is not sent:
 * INSTMGR_ERR_TOO_LONG. */
#define INSTMGR_ERR_TOO_LONG (-21)
INSTMGR_CAPI_API int instmgr_install_operation_start(instmgr_handle_t *h,
                                                     const wirec_instcmd_install_operation_start *rec);
INSTMGR_CAPI_API int instmgr_print_status_info_req(instmgr_handle_t *h, const wirec_instmgr_print_status_info_req *rec);
/* Answers: bit 0 of final_flag marks the last answer to the question. */
INSTMGR_CAPI_API int instmgr_query_choice_resp(instmgr_handle_t *h, const wirec_instcmd_query_choice_resp *rec,
                                               uint32_t final_flag, int32_t status, uint32_t request_id);
INSTMGR_CAPI_API int instmgr_query_yesno_resp(instmgr_handle_t *h, const wirec_instcmd_query_yesno_resp *rec,
                                              uint32_t final_flag, int32_t status, uint32_t request_id);
INSTMGR_CAPI_API int instmgr_get_password_resp(instmgr_handle_t *h, const wirec_instcmd_get_password_resp *rec,
                                               uint32_t final_flag, int32_t status, uint32_t request_id);

INSTMGR_CAPI_API msgchan_handle_t *instmgr_get_transport(instmgr_handle_t *h);
INSTMGR_CAPI_API uint64_t instmgr_get_pid(instmgr_handle_t *h);
INSTMGR_CAPI_API uint32_t instmgr_get_remote_ip(instmgr_handle_t *h);
INSTMGR_CAPI_API int32_t instmgr_get_error_code(instmgr_handle_t *h);
INSTMGR_CAPI_API const char *instmgr_get_server_argv0(instmgr_handle_t *h);
INSTMGR_CAPI_API const char *instmgr_get_client_version(instmgr_handle_t *h);
INSTMGR_CAPI_API const char *instmgr_get_server_version(instmgr_handle_t *h);

#ifdef __cplusplus
}
#endif
#endif
