/* The remove operation's names that other parts and the tests call. */
#ifndef SWD_INSTMGR_REMOVE_H
#define SWD_INSTMGR_REMOVE_H

#include "core/instmgr_fsm_op.h"
#include "core/instmgr_syslog.h"
#include "instcm.h"
#include "plane/instmgr_replies.h"
#include "swctl_wire.h"
#include "yoss.h"

#include <stdint.h>

struct instmgr_args_rules;

#ifdef __cplusplus
extern "C" {
#endif

/* The resume point REMOVE leaves in the checkpoint before it asks the plane
 * to remove the packages: a daemon that takes over asks again, and the plane
 * answers a request it already carried out from its replay record. */
enum { INSTMGR_RESUME_REMOVE = 20 };

/* The replace commit's request to remove every inactive package; the remove
 * deletes it at its end. */
#define INSTMGR_REP_COMMIT_REMOVE_MARKER "/var/log/install/instdb/rep_commit_remove_inactive_all_marker_file"

/* 1 when a named package is the boot image, an active or committed package,
 * the base of such an SMU or such a service pack in the profile `which`
 * (0 active, 1 committed) of the reply; 0 otherwise. */
int instmgr_is_pkg_active_committed(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t which);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_remove(instcm_cxt *cxt, instcm_evt *evt);

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_remove(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* Deletes the replace commit's marker INSTMGR_REP_COMMIT_REMOVE_MARKER. */
uint64_t instmgr_delete_rep_commit_remove_marker_file(void);
/* The nodes' self test runs in the common state after REMOVE_PRECHECK, whose
 * abort is the generic one: the way into it (instmgr_fsm_remove_self_test_begin)
 * sets the abort id INSTMGR_ABORT_REMOVE, whose handler ends the remove as
 * REMOVE_ABORT does; a passing test clears it before REMOVE. */
uint64_t instmgr_fsm_remove_abort_handler(void);

/* ---- the plane's answers the remove takes (its callbacks registered by instmgr_remove_register, and the handlers they
 * hand over to) ---- */
void instmgr_tolv_instmgr_remove_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_install_remove_reply *reply,
                                          uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_remove_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                                   uint32_t error, void *context);
void instmgr_fsm_rmv_tol_remove(const wirec_tolv_sdr_install_remove_reply *reply, uint32_t flags, uint32_t error,
                                void *context);
void instmgr_fsm_rmv_tol_instmgr_get_repo_inv(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);
void instmgr_remove_inactive_reply(instmgr_fsm_operation *op, const wirec_tolv_sdr_get_inactive_reply *reply);
void instmgr_remove_repo_inv_reply(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags, uint32_t error,
                                   instmgr_fsm_operation *op);

/* The row's word rules and first step. */
extern const struct instmgr_args_rules instmgr_remove_args;
bool instmgr_remove_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}
#endif
#endif
