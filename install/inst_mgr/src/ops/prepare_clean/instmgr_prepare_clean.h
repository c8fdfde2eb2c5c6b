/* The prepare clean's names that its register, the other operations and the
 * tests call. */
#ifndef SWD_INSTMGR_PREPARE_CLEAN_H
#define SWD_INSTMGR_PREPARE_CLEAN_H

#include "core/instmgr_fsm_op.h"
#include "instcm.h"
#include "swctl_wire.h"
#include "tolv_instmgr.h"

#include <stdint.h>

/* The checkpoint's resume point of the cross-VM prepare clean waiting on the plane, cleaned up and aborted when the
 * daemon comes back: the state that reaches it sets it, the registration gives it its handler. */
enum { INSTMGR_RESUME_PREP_CLEAN_TOLV = 18 };

#ifdef __cplusplus
extern "C" {
#endif

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_prepare_clean(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* Request callbacks of the administration plane's prepare clean, of this node
 * and across the VMs. */
int32_t instmgr_fsm_evt_tolv_instmgr_prep_clean(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_cross_vm_prepare_clean(instcm_cxt *cxt, instcm_evt *evt);
/* Abort handlers (INSTMGR_ABORT_PREP_CLEAN, INSTMGR_ABORT_CROSS_VM_PREP_CLEAN). */
uint64_t instmgr_fsm_abort_handler_prep_clean(void);
uint64_t instmgr_fsm_tolv_cross_vm_prepare_clean2(void);
/* A first spawn's part of INSTMGR_ABORT_PREP_CLEAN for operation `op_id`,
 * cut off by a system reload once the prepared software was being cleaned:
 * the prepare checkpoint goes from every route processor. */
void instmgr_prep_clean_cut_off(uint32_t op_id);

/* The plane's prepare-clean answer during the prepare clean, and during a
 * prepare (or an ISSU's activate) that cleans first. */
void instmgr_fsm_prepc_tolv_prep_clean(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                       uint32_t error, void *context);
void instmgr_fsm_prep_tolv_prep_clean(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                      uint32_t error, void *context);
/* The prepare clean's part of the cross-VM SMU prepare answer (reply NULL
 * when it came without one): always taken. */
bool instmgr_prepare_clean_crvm_prepare_reply(const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply);

/* The row's start banner and first step. */
void instmgr_prepare_clean_banner(const instmgr_fsm_operation *op);
bool instmgr_prepare_clean_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}
#endif
#endif
