/* The deactivate operation's names that its register, the other operations
 * and the tests call. */
#ifndef SWD_INSTMGR_DEACTIVATE_H
#define SWD_INSTMGR_DEACTIVATE_H

#include "core/instmgr_fsm_op.h"
#include "instcm.h"
#include "instmsg_wire.h"
#include "plane/instmgr_tolv.h"
#include "swctl_wire.h"

#include <stdint.h>

struct instmgr_args_rules;

#ifdef __cplusplus
extern "C" {
#endif

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_deactivate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* Message 5 (the deactivate precheck) to `node_ip`, or to every waiting node
 * with 0. */
uint64_t instmgr_fsm_deact_mc_prechk(uint32_t node_ip);
/* The agents' answers of the deactivate. */
void instmgr_fsm_deact_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
/* Request callback that asks the administration plane for the superseded
 * packages. */
int32_t instmgr_get_superseded_pkgs_req(instcm_cxt *cxt, instcm_evt *evt);

/* ---- the plane's answers the deactivate takes (its callbacks registered by instmgr_deactivate_register, and the
 * handlers they hand over to) ---- */
void instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_swdeployd_crvm_smu_deactivate_reply *reply,
                                                       uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_deactivate_reply_cb(tolv_instmgr_handle_t *h,
                                              const wirec_tolv_sdr_install_deactivate_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);
void instmgr_tolv_instmgr_zorv_tol_pkgs_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply *reply,
                                                 uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply *reply, uint32_t flags,
    uint32_t error, void *context);
void instmgr_tolv_instmgr_get_superseded_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context);
void instmgr_fsm_deact_tol_deactivate(const wirec_tolv_sdr_install_deactivate_reply *reply, uint32_t flags,
                                      uint32_t error, void *context);
void instmgr_fsm_deact_get_zorv_tol_pkgs_reply(const wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply *reply,
                                               uint32_t flags, uint32_t error, void *context);
void instmgr_deactivate_sw_profile_reply(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                         uint32_t error, void *context);

/* The row's word rules and first step. */
extern const struct instmgr_args_rules instmgr_deactivate_args;
bool instmgr_deactivate_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}
#endif
#endif
