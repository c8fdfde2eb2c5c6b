// Helpers shared by the prepare's roads (local, new VM, cross VM, ISSU) and
// their abort: all run on the reactor thread.
#ifndef SWD_INSTMGR_PREP_ROAD_H
#define SWD_INSTMGR_PREP_ROAD_H

#include "core/instmgr_fsm_op.h"
#include "pkgdist.h"

#include <cstdint>

// The command word of the running step (the action list at action_index),
// "" when there is none.
const char *instmgr_prep_step_word(const instmgr_fsm_operation &op);
// "Action <n>: install <word> action aborted by user" to the operation log.
void instmgr_prep_log_user_abort(const instmgr_fsm_operation &op);
// Writes the operation checkpoint; a failure is only traced, `what` names
// the step in the success line.
void instmgr_prep_write_chkpt(const char *fn, const char *what);

extern "C" {
void instmgr_fsm_prep_abort_step2_cb(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                     pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_prep_local_abort_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_prep_local_mc_done(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                    pkgdist_node_status *nodes, uint32_t count);
int32_t instmgr_fsm_evt_prep_vm_abort_clean(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_prepare_lv(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_cross_vm_prepare_start(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_sdr_admin_comp(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_prep_reload_confirm(uint32_t yes, const char *text);
}

#endif
