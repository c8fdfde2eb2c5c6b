/* The commit operation's names that its register, the other operations and
 * the tests call. */
#ifndef SWD_INSTMGR_COMMIT_H
#define SWD_INSTMGR_COMMIT_H

#include "core/instmgr_fsm_op.h"
#include "plane/instmgr_tolv.h"
#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The resume points COMMIT and COMMIT_LCP leave in the checkpoint before they
 * ask the plane to commit: a daemon that takes over asks again, and the plane
 * answers a request it already carried out from its replay record. */
enum { INSTMGR_RESUME_COMMIT = 21, INSTMGR_RESUME_COMMIT_LCP = 22 };

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_commit(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* Starts the commit a replace asked for when its marker file names the
 * running version and label; else drops the marker. */
uint64_t instmgr_trigger_replace_commit(void);
uint64_t instmgr_delete_replace_commit_marker_file(void);
/* Abort handler (INSTMGR_ABORT_COMMIT). */
uint64_t instmgr_fsm_commit_abort_handler(void);
/* Resume handler of INSTMGR_RESUME_COMMIT and INSTMGR_RESUME_COMMIT_LCP: the
 * state is entered again, and the plane's active software compared with the
 * software the commit began with before the commit is asked again. */
void instmgr_commit_resume(uint32_t point);

/* ---- the plane's answers the commit takes (its callbacks registered by instmgr_commit_register, and the handlers they
 * hand over to) ---- */
void instmgr_tolv_instmgr_commit_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_install_commit_reply *reply,
                                          uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_tolv_commit(const wirec_tolv_sdr_install_commit_reply *reply, uint32_t flags, uint32_t error,
                             void *context);
/* The plane's active software for a resumed commit: the same as the
 * software it began with, the commit is asked again; else it aborts. */
void instmgr_fsm_commit_tolv_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                            uint32_t error, void *context);

/* The row's start banner and first step. */
void instmgr_commit_banner(const instmgr_fsm_operation *op);
bool instmgr_commit_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}
#endif
#endif
