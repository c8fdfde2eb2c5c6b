/* Functions of the daemon core: the service thread, the timer and agent-message
 * dispatchers, the state timer, the distribution set-up, the file-list
 * broadcast, the alarm and the label update; and the names of the daemon's
 * other parts that these call. */
#ifndef SWD_INSTMGR_DAEMON_H
#define SWD_INSTMGR_DAEMON_H

#include "core/instmgr_gl.h"
#include "core/instmgr_req_status.h"
#include "event_manager.h"
#include "instmgr_server.h"
#include "instmsg_wire.h"
#include "wirec_inst_sync.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct instmgr_fsm_node_rec;

/* ---- service thread (the start-up is app/'s, instmgr_register.h) ---- */
uint64_t instmgr_platform_init(void);
uint64_t instmgr_service_init(void);
void *instmgr_serv_thread(void *arg);

/* ---- dispatchers ---- */
void instmgr_timer_cb(treetimer_tree_t *tree, void *ctx);
void instmgr_uc_msg_hdlr(void *payload, uint64_t size, uint32_t sender_ip, void *ctx);
/* The handler each dispatcher gives a leaf type or a message id; NULL for
 * one it refuses. The owners of the handlers register them at start-up
 * (instmgr_register_all), the dispatchers name none of them. */
typedef void (*instmgr_leaf_handler_t)(treetimer_leaf_t *leaf, void *ctx);
instmgr_leaf_handler_t instmgr_timer_handler_of(uint32_t type);
void instmgr_timer_handler_register(uint32_t type, instmgr_leaf_handler_t handler);
typedef void (*instmgr_agt_msg_handler_t)(struct wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
instmgr_agt_msg_handler_t instmgr_uc_msg_handler_of(uint32_t msg_id);
void instmgr_uc_msg_handler_register(uint32_t msg_id, instmgr_agt_msg_handler_t handler);
/* The sender of a message an operation awaits from the agents, sent again to
 * one node whose agent came back (generic/instmgr_agent_updown.cpp). */
typedef uint64_t (*instmgr_agt_msg_resend_t)(uint32_t node_ip);
void instmgr_agent_resend_register(uint32_t msg_id, instmgr_agt_msg_resend_t send);
/* Name of an install-message id; "Unknown Msg Id" for an id without one. */
const char *instmgr_msg_id_to_str(uint32_t msg_id);

/* ---- state timer and agent-down timers ---- */
void instmgr_fsm_start_timer(int32_t seconds);
void instmgr_fsm_stop_timer(void);
/* What entering a state does besides its entry function, as the machine
 * describes the state: `limit` > 0 arms the state timer for that many
 * seconds, 0 stops it, < 0 leaves it; `checkpoint` writes the operation
 * checkpoint. The machine's entry hook calls it for every state entered. */
void instmgr_fsm_state_entered(uint32_t state, int32_t limit, int checkpoint);
void instmgr_fsm_extend_timer(treetimer_leaf_t *leaf, uint32_t seconds);
void instmgr_fsm_extend_op_timer(uint32_t seconds);
void instmgr_fsm_timer_expired(treetimer_leaf_t *leaf, void *ctx);
uint64_t instmgr_start_agt_down_timer(struct instmgr_fsm_node_rec *node, uint32_t node_ip, uint32_t pid);

/* ---- machine set-up, distribution, file-list broadcast ---- */
uint64_t instmgr_fsm_init(void);
/* The package distribution's set-up; `on_recv_change` runs when an agent
 * comes or goes. */
uint64_t instmgr_pkgdist_init(void (*on_recv_change)(uint32_t recv_ip, uint32_t recv_pid, uint32_t up, void *ctx));
uint64_t instmgr_rp_sync_init(reactor_t *loop);
void instmgr_rp_sync_restart_mfl(void);
void instmgr_rp_sync_stop_mfl(void);
/* An agent came up: a new series whose first list goes out within a second,
 * or as soon as the running operation ends. */
void instmgr_rp_sync_agent_up(void);
/* For the tests of one process that set the broadcast up many times: its
 * leaf goes and its state is cleared. */
void instmgr_rp_sync_reset(void);
void instmgr_rp_sync_mfl_timer_cb(treetimer_leaf_t *leaf, void *ctx);
void instmgr_rp_sync_send_mfl(const wirec_inst_sync_mfl *mfl);

/* ---- alarm and label ---- */
uint64_t instmgr_fm_init(event_manager_t *evm);
void instmgr_fm_fault(uint32_t nodeid, uint32_t declare);
/* The work done for each SIGHUP, on the reactor thread. */
void signal_usr1_handler(void);
/* Installs the SIGHUP recorder; the work runs on `loop` (attach_sighup). */
int instmgr_sighup_install(void);
int instmgr_sighup_attach(reactor_t *loop);

/* ---- owned by the daemon's other parts ---- */
uint64_t instmgr_pm_init(void);
uint64_t instmgr_invmgr_init(void);
uint64_t instmgr_issu_connect(event_manager_t *evm);
void instmgr_issu_disconnect(void);
uint64_t instmgr_issudir_init(void);
void instmgr_service_timer_cb(treetimer_leaf_t *leaf, void *ctx);
uint64_t instmgr_sh_cmd_ctx_init(void);
void instmgr_show_timer(treetimer_leaf_t *leaf, void *ctx);
void *instmgr_edm_tolv_action_hdlr(void *arg);
void *instmgr_edm_hdlr(void *arg);
void *instmgr_edm_tolv_oper_hdlr(void *arg);
void *instmgr_edm_action_hdlr(void *arg);
void instmgr_agt_down_timer_cb(treetimer_leaf_t *leaf, void *ctx);
void instmgr_recv_chng_hdlr(uint32_t recv_ip, uint32_t recv_pid, uint32_t up, void *ctx);
void instmgr_stop_node_timer(struct instmgr_fsm_node_rec *node);
/* The operation lost the node: its agent went down while the node's answer
 * was awaited, or after it. Its reported error becomes the agent-down code
 * with a text that names it, so that the operation's end counts it among the
 * nodes to reload; a waiting node counts as answered with `result`, one that
 * had answered fails with it as well, and the console names it. */
void instmgr_fsm_node_lost(struct instmgr_fsm_node_rec *node, uint64_t result);

/* Takes the decision of the awaited message's reply handler when the last
 * replies will not come. */
uint64_t instmgr_kick_start_fsm(void);

/* Names of the parts that run and end operations, the operation log and the
 * command-client server that the peers' callbacks and going active call. */
void instmgr_fsm_reconnect_n_set_op(void);
void instmgr_fsm_first_spawn_chkpt_handler(void);
/* A first spawn with the checkpoint of the operation a system reload cut off:
 * the cut-off step of the abort it had armed, if that abort has one. */
void instmgr_fsm_first_spawn_armed_abort(void);
void instmgr_fsm_chkpt_handler(void);
/* Non-zero when the checkpoint's resume point is one a daemon that starts
 * afresh after a reload of the whole system resumes. */
uint32_t instmgr_fsm_chkpt_resumes_after_reload(void);
/* Frees the plane's lock that an operation cut off before its first
 * checkpoint still holds (its log was closed here). */
void instmgr_fsm_release_cut_off_lock(void);
/* Releases this SDR's plane lock that no running operation holds (a free
 * lock's release is ignored by the plane); with ends_cut_off_op, the answer
 * ends what the cut-off operation left, unless an operation began since. */
void instmgr_fsm_release_unheld_lock(uint32_t ends_cut_off_op);
uint64_t instmgr_fsm_chkpt_write(void);
void instmgr_fsm_free_op_ctx(void);
uint64_t instmgr_server_start(void);
uint64_t instmgr_get_current_operation_id(uint32_t *op_id);
uint32_t instmgr_rectify_incomplete_op_logs(void);
void instmgr_log_internal(char level, uint32_t console, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Command-client server callbacks, set on the server handle by the service
 * thread. */
void instmgr_server_connect_cb(instmgr_client_handle_t *conn, instmgr_server_handle_t *server, int32_t status);
void instmgr_server_disconnect_cb(instmgr_client_handle_t *conn, int32_t status);
void instmgr_server_error_cb(instmgr_client_handle_t *conn, instmgr_server_handle_t *server, int32_t code);
void instmgr_instcmd_operation_start_cb(instmgr_client_handle_t *conn,
                                        const wirec_instcmd_install_operation_start *rec);
void instmgr_instcmd_query_yesno_resp_cb(instmgr_client_handle_t *conn, const wirec_instcmd_query_yesno_resp *rec,
                                         uint8_t final_flag, int32_t status, uint64_t ctx);
void instmgr_instcmd_get_password_resp_cb(instmgr_client_handle_t *conn, const wirec_instcmd_get_password_resp *rec,
                                          uint8_t final_flag, int32_t status, uint64_t ctx);
void instmgr_server_print_status_info_req_cb(instmgr_client_handle_t *conn,
                                             const wirec_instmgr_print_status_info_req *rec);

/* Agent-message handlers: (decoded message, sender address, context); the
 * message is freed when the handler returns. */
void install_sh_active_resp_rcvd(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void install_sh_superseded_resp_rcvd(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void instmgr_send_system_status_if_needed(uint32_t value);
/* The same status sent by the end of an operation that changed the nodes'
 * software or the committed set, before its client is let go: the agents
 * learn the new sets before any show that the client's next command asks. */
void instmgr_send_system_status_at_end(void);
/* An agent's request for the system status (message 11): the status goes
 * out when nothing holds it back (instmgr_send_system_status_if_needed). */
void instmgr_fsm_system_status_req_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void instmgr_fsm_progress_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void instmgr_fsm_self_test_done_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
/* INSTMSG_MSG_ENDED_OP_LOG: another route processor's log of an operation
 * that holds its end, taken in place of this one's when this one was closed
 * without knowing that end (swd::take_ended_op_log). */
void instmgr_ended_op_log_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void instmgr_fsm_disk_space_precheck_zorv_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void instmgr_fsm_knock_or_add_sp_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
