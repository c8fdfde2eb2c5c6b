/* The activation and the software change it shares with the deactivate:
 * helpers of the folder's files. Everything here runs on the reactor thread. */
#ifndef SWD_INSTMGR_ACTIVATE_H
#define SWD_INSTMGR_ACTIVATE_H

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "instmsg_wire.h"
#include "pkgdist.h"
#include "pkgdist_data_send.h"
#include "plane/instmgr_tolv.h"
#include "swctl_wire.h"

#include <stdint.h>

/* The checkpoint's resume point of the software change finishing, aborted when the daemon comes back: the state that
 * reaches it sets it, the registration gives it its handler. */
enum { INSTMGR_RESUME_SWC_FINISHING = 19 };

struct instmgr_args_rules;

#ifdef __cplusplus
extern "C" {
#endif

/* Install messages of the software change. */
#define INSTMGR_MSG_SWC_BEGIN 3
#define INSTMGR_MSG_SWC_END 4
#define INSTMGR_MSG_SWC_GO 12
#define INSTMGR_MSG_SWC_ABORT 13
#define INSTMGR_MSG_V2_PARTITION_INFO 17
#define INSTMGR_MSG_SWC_ISSU_BEGIN 18
#define INSTMGR_MSG_PREP_ISSU_BEGIN 19

/* Restart types. */
#define INSTMGR_RESTART_PROCESS 1
#define INSTMGR_RESTART_SYSTEM_REBOOT 3
#define INSTMGR_RESTART_RELOAD_UPGRADE 4
#define INSTMGR_RESTART_ISSU 5

#define INSTMGR_IP4(ip)                                                                                                \
    (int)(((ip) >> 24) & 0xff), (int)(((ip) >> 16) & 0xff), (int)(((ip) >> 8) & 0xff), (int)((ip)&0xff)

/* The word of the running action ("activate", "deactivate", ...). */
const char *instmgr_swc_action_word(void);
/* "Action %d: install %s action aborted\n" with the running action. */
void instmgr_swc_print_action_aborted(void);
/* Starts the delete of "prepare_chkpt" on every node with `cb` as its
 * completion and logs the start or its failure under `fn`; 0 or the error. */
uint64_t instmgr_swc_delete_prep_chkpt(const char *fn, pkgdist_data_status_cb_t cb);
/* Logs each node's result of a delete ("PUSH: Node ... got ..."). */
void instmgr_swc_log_push_results(const pkgdist_node_status *nodes, uint32_t count);
/* Ends the process with `status` when the marker file exists (removed first). */
void instmgr_swc_restart_if_marked(const char *marker, int status);
/* 1 when package distribution reaches as many agents as the inventory
 * holds; otherwise the mismatch is reported (operation and process log) and
 * 0. The live addresses go to *ips (the caller frees) when ips is given. */
uint32_t instmgr_swc_live_nodes_match(uint32_t **ips, uint32_t *live);
/* The common start of a question's continuation: the running operation (or
 * NULL, logged), the client released and the answer echoed after the
 * question. */
instmgr_fsm_operation *instmgr_swc_answer_received(uint32_t yes, const char *reason, const char *fn);
/* Takes the running operation's request context off its queue; a reply
 * whose context is not the running operation's (one already ended) touches
 * nothing. */
void instmgr_swc_dequeue(void *context);
/* Writes the operation checkpoint; a failure is logged under `fn` and ignored. */
void instmgr_swc_chkpt(const char *fn, const char *ok_line);
/* SWC_BEGIN (3) or SWC_GO (12) to `node_ip`, or to every waiting node. */
uint64_t instmgr_setup_swc_parameters(uint32_t msg_id, uint32_t node_ip);
void instmgr_fsm_swc_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_abort_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_swc_abort_cb(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                              pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_abort_handler_swc_post_ponr_cb(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                                pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_act_precheck_cb(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                 pkgdist_node_status *nodes, uint32_t count);
/* Continuations of the yes/no questions. */
void instmgr_fsm_act_reload_confirm(uint32_t yes, const char *reason);
void instmgr_fsm_swc_reload_confirm(uint32_t yes, const char *reason);
/* Request-context handlers of the administration plane's requests. */
int32_t instmgr_fsm_evt_tolv_instmgr_swc_prepare(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_update_swprofile(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_activate(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_smu_activate_start(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_tolv_acti_cleanup_req(instcm_cxt *cxt, instcm_evt *evt);
/* Writes the report of the nodes not among `ips` to the operation log. */
void instmgr_get_node_status(uint32_t *ips, uint32_t count);

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_activate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* Senders of one install message: 0 sends to every waiting node, any other
 * internal address to that node alone (a restarted agent). */
uint64_t instmgr_fsm_swc_mc_swc_begin(uint32_t node_ip);
uint64_t instmgr_fsm_swc_mc_swc_end(uint32_t node_ip);
uint64_t instmgr_fsm_swc_mc_swc_go(uint32_t node_ip);
uint64_t instmgr_fsm_abort_mc_abort_end(uint32_t node_ip);
/* The abort of an activation or deactivation cut off with no checkpoint (its
 * log closed as aborted): SWC_ABORT of `op_id` to every node. Non-zero when the
 * operation was one of these. */
uint32_t instmgr_swc_cut_off_aborted(uint32_t op_id);
uint64_t instmgr_fsm_mc_partition_info(uint32_t node_ip);
/* Ends a software-change step whose replies are complete. */
uint64_t instmgr_fsm_swc_end_subop(uint32_t reset, uint32_t msg_id);
/* The agents' answers of the software change. */
void instmgr_fsm_swc_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
void instmgr_fsm_swc_rollback_begin(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
/* Abort handlers (INSTMGR_ABORT_SWC_*, INSTMGR_ABORT_SU_ACTIVATE,
 * INSTMGR_ABORT_CRVM_ACT_DEACT). */
uint64_t instmgr_fsm_abort_handler_swc_post_ponr(void);
uint64_t instmgr_fsm_abort_handler_swc_local(void);
uint64_t instmgr_fsm_su_activate_cleanup(void);
uint64_t instmgr_fsm_crvm_acti_deacti_abort_handler(void);

/* ---- the plane's answers the activate takes (its callbacks registered by instmgr_activate_register, and the handlers
 * they hand over to) ---- */
void instmgr_tolv_instmgr_crvm_acti_deacti_cleanup_reply_cb(tolv_instmgr_handle_t *h,
                                                            const wirec_tolv_crvm_acti_deacti_cleanup_reply *reply,
                                                            uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_crvm_smu_activate_cb(tolv_instmgr_handle_t *h,
                                               const wirec_tolv_sdr_inst_crvm_smu_activate_reply *reply, uint32_t flags,
                                               uint32_t error, void *context);
void instmgr_tolv_instmgr_seq_sort_pkgs_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_sdr_install_seq_sort_pkgs_reply *reply,
                                                 uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_act_swp_update_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_swp_update_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context);
void instmgr_tolv_instmgr_install_activate_reply_cb(tolv_instmgr_handle_t *h,
                                                    const wirec_tolv_sdr_install_activate_reply *reply, uint32_t flags,
                                                    uint32_t error, void *context);
void instmgr_fsm_swc_act_swp_update(const wirec_tolv_sdr_swp_update_reply *reply, uint32_t flags, uint32_t error,
                                    void *context);
void instmgr_fsm_swc_sort_pkgs_reply_handler(const wirec_tolv_sdr_install_seq_sort_pkgs_reply *reply, uint32_t flags,
                                             uint32_t error, void *context);
void instmgr_fsm_act_tolv_activate_lv(const wirec_tolv_sdr_install_activate_reply *reply, uint32_t flags,
                                      uint32_t error, void *context);

/* The row's word rules and first step, and the prepare-clean answer during an
 * activate (only an ISSU's). */
extern const struct instmgr_args_rules instmgr_activate_args;
bool instmgr_activate_first_step(instmgr_fsm_operation *op, int32_t *post_rc);
void instmgr_act_prep_clean_reply(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                  uint32_t error, void *context);

#ifdef __cplusplus
}
#endif
#endif
