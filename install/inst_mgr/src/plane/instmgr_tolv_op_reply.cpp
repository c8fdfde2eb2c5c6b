// The administration plane's answers to operation steps that decide by
// themselves: the deactivate precheck of its packages, the cross-VM SMU
// activate, deactivate, prepare and clean-up, the compatibility check that
// comes before a prepare, and the package lines of the version view.
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
#include "instmgr_fsm_track.h"
#include "instmgr_prepare.h"
#include "instmgr_replies.h"

#include "instmgr_daemon.h"
#include "instmgr_fsm_checks.h"
#include "instmgr_op_kinds.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr const char *k_reload_advice = "Please reload the system which will rollback to committed software before "
                                        "you proceed with next Install operation\n";
} // namespace

extern "C" void instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply *reply, uint32_t flags,
    uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb";
    INSTMGR_LOG("Received instmgr_deact_tolv_pkgs_precheck result from tolvaran.\n");
    bool missing = h == nullptr || reply == nullptr;
    if (missing)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
    bool valid = context != nullptr && instcm_cxt_valid(context);
    if (valid)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (missing)
        return;
    if (error != 0)
        INSTMGR_LOG("Received tolv_instmgr get_zorv_tol_pkgs response with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("Rxd deactivation tolv pre-check response from tolvaran, errno=%d, errmsg=%s\n", reply->err_no,
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    (void)flags;
    if (!valid) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    auto *cxt = static_cast<instcm_cxt *>(context);
    if (cxt->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, cxt->tmpl->label);
        return;
    }
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    const char *errmsg = WIREC_HAS(reply, 2) ? reply->errmsg : nullptr;
    if (reply->err_no != 0 || errmsg != nullptr) {
        if (errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", errmsg);
        else
            instmgr_log_internal('I', gl.sync_op, "Error occured during deactivate precheck\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    uint32_t &rt = op->fsm_swc_input.swc_restart_type;
    if (reply->restart_type == 2)
        rt = 2;
    else if (rt != 2 && reply->restart_type == 3)
        rt = 4;
    if (op->deact_sup_all != 0) {
        INSTMGR_LOG("Setting reload superseded packages to process restart\n");
        rt = 1;
    }
    instmgr_log_internal('I', gl.sync_op, "The software will be deactivated with %s\n", instmgr_restart_type_str(rt));
    if (op->noprompt == 0 && rt == 4 && op->fsm_swc_input.swc_pkg_cnt == 0)
        INSTMGR_FSM_POST(EV_INST_ACT_RELOAD_PROMPT, ev_inst_act_reload_prompt);
    else
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_tolv_instmgr_crvm_smu_activate_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_inst_crvm_smu_activate_reply *reply,
                                                          uint32_t, uint32_t, void *context)
{
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    long rc = h == nullptr || reply == nullptr ? static_cast<long>(INSTMGR_RC_NULL) : static_cast<long>(reply->result);
    INSTMGR_LOG("Rxd: Reply from tolvaran inst_mgr on cross vm smu activate, rc = %ld\n", rc);
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    if (rc == 0) {
        std::free(gl.req_status_text[1]);
        gl.req_status_text[1] = strdup("Activation of sysadmin SMU(s) completed\n");
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    INSTMGR_LOG("Tolvaran returned failure on activating smu's\n");
    instmgr_log_internal('I', gl.sync_op, "Activation on sysadmin failed. Aborting the operation.\n");
    instmgr_log_internal('I', gl.sync_op, "%s", k_reload_advice);
    instmgr_abort_handler_set(INSTMGR_ABORT_CRVM_ACT_DEACT);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

namespace
{
void dequeue_valid(void *context)
{
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
}

void set_status_text(uint32_t i, const char *text)
{
    std::free(gl.req_status_text[i]);
    gl.req_status_text[i] = strdup(text);
}
} // namespace

extern "C" void
instmgr_tolv_instmgr_crvm_acti_deacti_cleanup_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_crvm_acti_deacti_cleanup_reply *reply,
                                                       uint32_t flags, uint32_t error, void *context)
{
    bool valid = context != nullptr && instcm_cxt_valid(context);
    dequeue_valid(context);
    if (valid) {
        INSTMGR_LOG("INFO: Valid context with label=%d for crvm tolv acti cleanup\n",
                    static_cast<instcm_cxt *>(context)->tmpl->label);
        if (error != 0) {
            INSTMGR_LOG("ERROR! Received crvm tolv acti cleanup with error:%d\n", static_cast<int>(error));
        } else if (reply != nullptr) {
            std::string line =
                swd::format("Received crvm tolv acti cleanup reply, flags=0x%x, cxt=0x%lx, errno=%ld, "
                            "errmsg=%s, ",
                            flags, reinterpret_cast<unsigned long>(context), static_cast<long>(reply->err_no),
                            swd::reply_text_or_empty(WIREC_HAS(reply, 3), reply->errmsg));
            INSTMGR_LOG("INFO: %s\n", line.c_str());
        }
    } else {
        INSTMGR_LOG("ERROR! Invalid context ptr for crvm tolv acti cleanup reply\n");
    }
    // A clean-up the plane reports as failed (its errno) leaves the system
    // as a failed call does: the user is told what recovery takes.
    if (h == nullptr || reply == nullptr || !valid || error != 0 || reply->err_no != 0)
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR! Cross VM activation abort  cleanup failed. 2 reloads will be required to recover "
                             "the system\n");
    if (gl.fctx != nullptr) {
        gl.fctx->abort = 1;
        instmgr_fm_fault(gl.my_nodeid, 0);
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void
instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_swdeployd_crvm_smu_deactivate_reply *reply, uint32_t,
                                                  uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb";
    INSTMGR_LOG("Received _instmgr_crvm_smu_deactivate result from tolvaran.\n");
    dequeue_valid(context);
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    const char *errmsg = WIREC_HAS(reply, 2) ? reply->errmsg : nullptr;
    if (error != 0)
        INSTMGR_LOG("Received instmgr_crvm_smu_deactivate response with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("Rxd deactivation instmgr_crvm_smu_deactivate response from tolvaran, errno=%d, errmsg=%s\n",
                    reply->err_no, swd::reply_text_or_empty(errmsg != nullptr, errmsg));
    if (context == nullptr || !instcm_cxt_valid(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    if (static_cast<instcm_cxt *>(context)->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
        return;
    }
    if (reply->err_no != 0) {
        if (errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", errmsg);
        instmgr_log_internal('I', gl.sync_op, "Deactivation on sysadmin failed. Aborting the operation\n");
        instmgr_log_internal('I', gl.sync_op, "%s", k_reload_advice);
        INSTMGR_LOG("Tolvaran returned failure on deactivating smu's\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    set_status_text(1, "Deactivation of sysadmin SMU(s) completed\n");
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_tolv_instmgr_crvm_smu_prepare_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply,
                                                         uint32_t, uint32_t, void *context)
{
    dequeue_valid(context);
    bool missing = h == nullptr || reply == nullptr;
    bool has_mode = !missing && WIREC_HAS(reply, 3);
    long rc = missing ? static_cast<long>(INSTMGR_RC_NULL) : static_cast<long>(reply->result);
    INSTMGR_LOG("Rxd: Reply from tolvaran inst_mgr on cross vm smu prepare mode =%d, rc = %ld\n",
                has_mode ? static_cast<int>(reply->prepare_mode) : 0, rc);
    // The clean of a prepare that a first spawn found interrupted: its record
    // ends here, whatever the answer.
    if (instmgr_fsm_first_spawn_clean_reply(static_cast<instmgr_fsm_operation *>(context)) != 0)
        return;
    if (gl.op_in_progress == 0 || gl.fctx == nullptr) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    uint32_t current = gl.fctx->fsm_op.current_action;
    if (current == INSTMGR_ACT_PREP_CLEAN) {
        // The router plane's packages are cleaned only once the plane has
        // removed its own; a failed removal aborts the clean and keeps the
        // prepare checkpoint, so that the clean can be run again.
        if (rc != 0) {
            if (!missing && WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
                instmgr_log_internal('I', gl.sync_op, "Error: %s\n", reply->errmsg);
            instmgr_fsm_set_error_text("to clean up sysadmin prepared packages");
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
            return;
        }
        INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_LOCAL_START, ev_inst_prep_clean_local_start);
        return;
    }
    if (current == INSTMGR_ACT_PREPARE && has_mode && reply->prepare_mode == 0) {
        instmgr_abort_handler_set(INSTMGR_ABORT_PREP_LOCAL);
        instmgr_fsm_abort_handler_prep_local();
        return;
    }
    if (rc != 0) {
        if (!missing && WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", reply->errmsg);
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    set_status_text(0, "Prepare of sysadmin SMU(s) completed\n");
    instmgr_abort_handler_set(INSTMGR_ABORT_CROSS_VM_PREP_CLEAN);
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_sdr_check_sdr_admin_comp_reply_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_check_sdr_admin_comp_reply *reply,
                                                          uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_sdr_check_sdr_admin_comp_reply_cb";
    INSTMGR_LOG("Received check_sdr_admin_comp reply from tolv_instmgr\n");
    // The request waited on the plane's queue: take it off first, and answer
    // only the operation that asked.
    bool live = context != nullptr && instcm_cxt_valid(context) && context == gl.fctx;
    dequeue_valid(context);
    if (!live || gl.op_in_progress == 0) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0)
        INSTMGR_LOG("Received check_sdr_admin_comp reply with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("flags=0x%x, cxt=0x%lx, errno=%d\n", flags, reinterpret_cast<unsigned long>(context),
                    reply->err_no);
    instmgr_log_internal('I', gl.sync_op, "Checking compatibility with sysadmin\n");
    if (!WIREC_HAS(reply, 2)) {
        INSTMGR_LOG("INFO: Tolvaran do not support tolv_instmgr_sdr_check_sdr_admin_comp \n");
        instmgr_move_prepare_fsm();
        return;
    }
    INSTMGR_LOG("is_sdr_admin_comp : %d\n", static_cast<int>(reply->is_sdr_admin_comp));
    if (WIREC_HAS(reply, 3) && reply->comp_log != nullptr) {
        instmgr_log_internal('I', gl.sync_op, "%s", reply->comp_log);
        INSTMGR_LOG("comp_log : %s\n", reply->comp_log);
    }
    if (reply->is_sdr_admin_comp == 0) {
        INSTMGR_LOG("Major changes detetcted , abort operation\n");
        instmgr_fsm_abt_prepare_op();
        return;
    }
    instmgr_move_prepare_fsm();
}

extern "C" void instmgr_tolv_instmgr_get_ver_pkg_info_reply_cb(tolv_instmgr_handle_t *h,
                                                               const wirec_tolv_sdr_get_ver_pkg_info_reply *reply,
                                                               uint32_t, uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_get_ver_pkg_info_reply_cb";
    INSTMGR_LOG("Received show version package info reply from tolvaran.\n");
    dequeue_valid(context);
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0)
        INSTMGR_LOG("Received show version package info reply with error:%d\n", static_cast<int>(error));
    uint32_t n = WIREC_HAS(reply, 3) ? reply->pkg_info_cnt : 0;
    if (instmgr_edm_sh_ver_update(n != 0 ? reply->pkg_info : nullptr, n) != 0)
        INSTMGR_LOG("\nRegtree update of show version details failed");
}
