/* The extract operation's names that its register and the tests call. */
#ifndef SWD_INSTMGR_EXTRACT_H
#define SWD_INSTMGR_EXTRACT_H

#include "core/instmgr_fsm_op.h"
#include "plane/instmgr_tolv.h"
#include "swctl_wire.h"

#include <stdint.h>

struct instmgr_args_rules;

#ifdef __cplusplus
extern "C" {
#endif

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_extract(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* The abort record of an extract taken up again from the checkpoint. */
void instmgr_fsm_extract_restore_abort_info(void);
/* Abort handlers (INSTMGR_ABORT_EXTRACT_*). */
uint64_t instmgr_fsm_extract_pre_check_abort_handler(void);
uint64_t instmgr_fsm_extract_start_abort_handler(void);
uint64_t instmgr_fsm_extract_distrib_abort_handler(void);

/* ---- the plane's answers the extract takes (its callbacks registered by instmgr_extract_register, and the handlers
 * they hand over to) ---- */
void instmgr_tolv_instmgr_extract_pre_check_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_extract_pre_check_req_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_extract_distribute_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_extract_distribute_req_reply *reply,
                                                      uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_extract_start_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_sdr_extract_start_req_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context);
void instmgr_fsm_extract_tol_instmgr_get_pre_check_reply(const wirec_tolv_sdr_extract_pre_check_req_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_extract_tol_instmgr_get_redistrib_reply(const wirec_tolv_sdr_extract_distribute_req_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_extract_tol_instmgr_get_start_reply(const wirec_tolv_sdr_extract_start_req_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context);

/* The row's word rules and first step. */
extern const struct instmgr_args_rules instmgr_extract_args;
bool instmgr_extract_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}
#endif
#endif
