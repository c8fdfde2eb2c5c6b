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

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_commit(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* Starts the commit a replace asked for when its marker file names the
 * running version and label; else drops the marker. */
uint64_t instmgr_trigger_replace_commit(void);
uint64_t instmgr_delete_replace_commit_marker_file(void);
/* Abort handler (INSTMGR_ABORT_COMMIT). */
uint64_t instmgr_fsm_commit_abort_handler(void);

/* ---- the plane's answers the commit takes (its callbacks registered by instmgr_commit_register, and the handlers they
 * hand over to) ---- */
void instmgr_tolv_instmgr_commit_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_install_commit_reply *reply,
                                          uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_tolv_commit(const wirec_tolv_sdr_install_commit_reply *reply, uint32_t flags, uint32_t error,
                             void *context);

/* The row's start banner and first step. */
void instmgr_commit_banner(const instmgr_fsm_operation *op);
bool instmgr_commit_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}
#endif
#endif
