/* libswctl_server: the daemon's side of the command-client interface.
 *
 * The daemon creates one server handle on its service thread's loop, sets
 * its callbacks and, when it goes active, activates it: the listening channel
 * is bound and the service "instmgr" is published in the directory service.
 * Every client that connects gets a connection handle; after the client's
 * handshake the connect callback hands it to the owner, who asks questions
 * and sends console text and the release message on it and destroys it when
 * the client goes away.
 *
 * Callbacks run on the server's loop with no lock of the library held, so
 * they may send at once. A decoded record belongs to the library and is
 * freed when the callback returns. Send operations may be called from any
 * thread: 0 sent, -1 not sent, -3 flow controlled (the flow-resume callback
 * follows). Handles are released through a delayed event on their loop.
 *
 * Operation starts and status lines are accepted only from peers whose
 * connection credentials are root's, the server's own user's or a member's of
 * the install group ($SWDEPLOY_INSTALL_GROUP, default "swdeploy"); the others
 * are dropped with a trace that holds the peer's uid, and an operation start
 * is answered with the console text "not authorised" and a release; the
 * error callback hears of it (INSTMGR_SERVER_ERR_NOT_AUTHORISED). A client
 * sends messages of at most 64 KiB: a longer operation start (up to 1 MiB)
 * is answered with the console text "ERROR! The command is too long\n" and a
 * release (INSTMGR_SERVER_ERR_TOO_LONG to the error callback), a longer
 * message of another kind is dropped, one past 1 MiB ends the connection.
 * Until its handshake is done and its user authorised, it sends messages of
 * at most 8 KiB, and 15 s without a message end its connection. */
#ifndef SWD_INSTMGR_SERVER_H
#define SWD_INSTMGR_SERVER_H

#include "msgchan.h"
#include "reactor.h"
#include "ringlog.h"
#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_SERVER_API __attribute__((visibility("default")))

typedef struct instmgr_server_handle instmgr_server_handle_t;
/* One accepted client connection. */
typedef struct instmgr_client_handle instmgr_client_handle_t;

/* status: 0 after a client's handshake, -1 when an accepted connection failed
 * (conn is then NULL). */
typedef void (*instmgr_server_connect_cb_t)(instmgr_client_handle_t *conn, instmgr_server_handle_t *server,
                                            int32_t status);
/* status: 0, or -1 when the loss came with an error. */
typedef void (*instmgr_server_disconnect_cb_t)(instmgr_client_handle_t *conn, int32_t status);
/* code: a transport failure (negative), or one of these refusals of a
 * client's message; the connection's credentials name the client. */
#define INSTMGR_SERVER_ERR_NOT_AUTHORISED (-20)
#define INSTMGR_SERVER_ERR_TOO_LONG (-21)
typedef void (*instmgr_server_error_cb_t)(instmgr_client_handle_t *conn, instmgr_server_handle_t *server, int32_t code);
typedef void (*instmgr_server_flow_resume_cb_t)(instmgr_client_handle_t *conn);

/* Answers: the record (NULL when the status is negative), the final flag, the
 * status and the context given with the question. */
typedef void (*instmgr_server_query_choice_resp_cb_t)(instmgr_client_handle_t *conn,
                                                      const wirec_instcmd_query_choice_resp *rec, uint8_t final_flag,
                                                      int32_t status, uint64_t ctx);
typedef void (*instmgr_server_query_yesno_resp_cb_t)(instmgr_client_handle_t *conn,
                                                     const wirec_instcmd_query_yesno_resp *rec, uint8_t final_flag,
                                                     int32_t status, uint64_t ctx);
typedef void (*instmgr_server_get_password_resp_cb_t)(instmgr_client_handle_t *conn,
                                                      const wirec_instcmd_get_password_resp *rec, uint8_t final_flag,
                                                      int32_t status, uint64_t ctx);
/* One-way messages (record NULL when the status is negative). */
typedef void (*instmgr_server_install_operation_start_cb_t)(instmgr_client_handle_t *conn,
                                                            const wirec_instcmd_install_operation_start *rec);
typedef void (*instmgr_server_print_status_info_req_cb_t)(instmgr_client_handle_t *conn,
                                                          const wirec_instmgr_print_status_info_req *rec);

INSTMGR_SERVER_API int instmgr_server_handle_create(instmgr_server_handle_t **out, reactor_t *loop);
INSTMGR_SERVER_API int instmgr_server_handle_destroy(instmgr_server_handle_t *server);

INSTMGR_SERVER_API void instmgr_server_set_connect_callback(instmgr_server_handle_t *server,
                                                            instmgr_server_connect_cb_t cb);
INSTMGR_SERVER_API void instmgr_server_set_disconnect_callback(instmgr_server_handle_t *server,
                                                               instmgr_server_disconnect_cb_t cb);
INSTMGR_SERVER_API void instmgr_server_set_error_callback(instmgr_server_handle_t *server,
                                                          instmgr_server_error_cb_t cb);
INSTMGR_SERVER_API void instmgr_server_set_flow_resume_callback(instmgr_server_handle_t *server,
                                                                instmgr_server_flow_resume_cb_t cb);
INSTMGR_SERVER_API void instmgr_server_set_query_choice_resp_callback(instmgr_server_handle_t *server,
                                                                      instmgr_server_query_choice_resp_cb_t cb);
INSTMGR_SERVER_API void
instmgr_server_set_query_choice_resp_callback_for_instcmd_query_choice_req(instmgr_server_handle_t *server,
                                                                           instmgr_server_query_choice_resp_cb_t cb);
INSTMGR_SERVER_API void instmgr_server_set_query_yesno_resp_callback(instmgr_server_handle_t *server,
                                                                     instmgr_server_query_yesno_resp_cb_t cb);
INSTMGR_SERVER_API void
instmgr_server_set_query_yesno_resp_callback_for_instcmd_query_yesno_req(instmgr_server_handle_t *server,
                                                                         instmgr_server_query_yesno_resp_cb_t cb);
INSTMGR_SERVER_API void instmgr_server_set_get_password_resp_callback(instmgr_server_handle_t *server,
                                                                      instmgr_server_get_password_resp_cb_t cb);
INSTMGR_SERVER_API void
instmgr_server_set_get_password_resp_callback_for_get_password_req(instmgr_server_handle_t *server,
                                                                   instmgr_server_get_password_resp_cb_t cb);
INSTMGR_SERVER_API void
instmgr_server_set_install_operation_start_callback(instmgr_server_handle_t *server,
                                                    instmgr_server_install_operation_start_cb_t cb);
INSTMGR_SERVER_API void instmgr_server_set_print_status_info_req_callback(instmgr_server_handle_t *server,
                                                                          instmgr_server_print_status_info_req_cb_t cb);

INSTMGR_SERVER_API int instmgr_server_set_ringlog_parent_handle(instmgr_server_handle_t *server,
                                                                ringlog_handle_t parent);
INSTMGR_SERVER_API int instmgr_server_set_ringlog_info_parent_handle(instmgr_server_handle_t *server,
                                                                     ringlog_handle_t parent);
INSTMGR_SERVER_API ringlog_handle_t instmgr_server_get_ringlog_handle(instmgr_server_handle_t *server);
INSTMGR_SERVER_API ringlog_handle_t instmgr_server_get_ringlog_info_handle(instmgr_server_handle_t *server);
INSTMGR_SERVER_API void instmgr_server_set_user_context(instmgr_server_handle_t *server, uint64_t ctx);
INSTMGR_SERVER_API uint64_t instmgr_server_get_user_context(instmgr_server_handle_t *server);
INSTMGR_SERVER_API int instmgr_server_set_service_instance(instmgr_server_handle_t *server, const char *instance);
INSTMGR_SERVER_API void instmgr_server_set_ds_endpoint_factory(instmgr_server_handle_t *server, void *factory,
                                                               void *factory_ctx);
INSTMGR_SERVER_API int instmgr_server_set_tcp_user_timeout(instmgr_server_handle_t *server, int32_t timeout);

INSTMGR_SERVER_API int instmgr_server_bind(instmgr_server_handle_t *server, const msgchan_bind_rec_t *rec);
INSTMGR_SERVER_API int instmgr_server_unbind(instmgr_server_handle_t *server);
INSTMGR_SERVER_API int instmgr_server_activate(instmgr_server_handle_t *server, const msgchan_bind_rec_t *rec);
INSTMGR_SERVER_API int instmgr_server_deactivate(instmgr_server_handle_t *server);

INSTMGR_SERVER_API msgchan_handle_t *instmgr_server_get_transport(instmgr_server_handle_t *server);
INSTMGR_SERVER_API int32_t instmgr_server_get_error_code(instmgr_server_handle_t *server);
INSTMGR_SERVER_API const char *instmgr_server_get_server_version(instmgr_server_handle_t *server);

/* Questions to a client (the context comes back with the answer). */
INSTMGR_SERVER_API int instmgr_instcmd_query_choice_req(instmgr_client_handle_t *conn,
                                                        const wirec_instcmd_query_choice_req *rec, uint64_t ctx);
INSTMGR_SERVER_API int instmgr_instcmd_query_yesno_req(instmgr_client_handle_t *conn,
                                                       const wirec_instcmd_query_yesno_req *rec, uint64_t ctx);
INSTMGR_SERVER_API int instmgr_get_password_req(instmgr_client_handle_t *conn,
                                                const wirec_instcmd_get_password_req *rec, uint64_t ctx);
/* One-way messages to a client. */
INSTMGR_SERVER_API int instmgr_instcmd_console_message(instmgr_client_handle_t *conn,
                                                       const wirec_instcmd_console_message *rec);
INSTMGR_SERVER_API int instmgr_instcmd_release(instmgr_client_handle_t *conn, const wirec_instcmd_release *rec);

INSTMGR_SERVER_API int instmgr_client_disconnect(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API int instmgr_client_handle_destroy(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API int instmgr_client_set_option(instmgr_client_handle_t *conn, uint32_t kind, const void *value);
INSTMGR_SERVER_API uint64_t instmgr_client_get_pid(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API uint32_t instmgr_client_get_remote_ip(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API const char *instmgr_client_get_client_version(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API const char *instmgr_client_get_client_argv0(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API int32_t instmgr_client_get_error_code(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API msgchan_handle_t *instmgr_client_get_transport(instmgr_client_handle_t *conn);
INSTMGR_SERVER_API void instmgr_client_set_user_context(instmgr_client_handle_t *conn, uint64_t ctx);
INSTMGR_SERVER_API uint64_t instmgr_client_get_user_context(instmgr_client_handle_t *conn);

/* The credentials the connection carries (SO_PEERCRED), to be recorded beside
 * the user name a client claims: 0 with the peer's user id and process id,
 * -1 when the transport gives none. authorised is 1 for a peer whose
 * operation starts and status lines are accepted. */
INSTMGR_SERVER_API int instmgr_client_get_peer_cred(instmgr_client_handle_t *conn, uint32_t *uid, uint32_t *pid,
                                                    int32_t *authorised);

#ifdef __cplusplus
}
#endif
#endif
