// The activation's requests to the administration plane: its install
// activate (a set that needs the plane first), the cross-VM SMU activate of
// CROSS_VM_TOLV_ACT_START and the clean-up of a cross-VM activation.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
// Sends the administration plane its activate, cross-VM SMU activate and clean-up requests, and
// turns the activate's reply into state-machine events. The start and abort handlers queue the
// operation's context with an event handler and a time limit; that event handler checks the timer,
// sends once the plane is connected, and returns 1, or returns 0 when it has given up. Outcomes
// are posted as events, and the handlers share the operation record gl.fctx and the plane's
// connection state in gl.
constexpr uint32_t k_smu_activate_limit_s = 4200;
constexpr const char *k_two_reloads =
    "ERROR! Cross VM activation abort  cleanup failed. 2 reloads will be required to recover the system\n";

// Leaves the reason in the operation record, if there is one, and posts the abort. Clearing
// tolv_restart_in_su keeps a later activate event from aborting again for the same restart.
void su_aborted()
{
    if (gl.fctx != nullptr)
        std::snprintf(gl.fctx->error_text, sizeof gl.fctx->error_text, "%s", "SU operation aborted\n");
    gl.tolv_restart_in_su = 0;
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Copies first and frees afterwards, so the old status text survives when memory runs out.
void set_status_text(const char *text)
{
    char *copy = ::strdup(text);
    if (copy == nullptr)
        return;
    std::free(gl.req_status_text[1]);
    gl.req_status_text[1] = copy;
}
} // namespace

// Returns 0 when there is no operation or after it has posted an abort. It returns 1 after a send
// and also while the plane is not connected; in that case nothing has been sent yet.
extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_activate(instcm_cxt *cxt, instcm_evt *)
{
    static const char *const fn = "instmgr_fsm_evt_tolv_instmgr_ol_activate";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    // The restart check comes before the timer check, so a restart is reported as an internal
    // error and not as a timeout.
    if (gl.tolv_restart_in_su != 0) {
        INSTMGR_LOG("tolv instmgr restart detected, aborting SU op\n");
        instmgr_log_internal('I', gl.sync_op, "Aborted System Upgrade due to internal error. Please retry again.\n");
        su_aborted();
        return 0;
    }
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for activate from tolv_instmgr. Abort install activate\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        if (op->fsm_swc_input.swc_system_op == 0)
            instmgr_log_internal('I', gl.sync_op, "Reload the box as the system may be in point of no return state\n");
        if (gl.tolv_restart_in_su != 0) {
            su_aborted();
        } else {
            instmgr_fsm_set_error_text("to send activate message to admin");
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        }
        return 0;
    }
    if (gl.tolv_instmgr_connected) {
        const instmgr_fsm_prep_op &prep = op->fsm_prep_op;
        // The request starts zeroed and each field is paired with its WIREC_SET. The node list and
        // base ISO stay unmarked when there is no source for them.
        wirec_tolv_sdr_install_activate_req req{};
        instmgr_fsm_fill_sdr_hdr(&req.hdr);
        WIREC_SET(&req, 1);
        req.op_id = gl.operation_id;
        WIREC_SET(&req, 2);
        // The nodes the prepare named; after a separate prepare, whose part
        // of the record is empty, the SDR's nodes, as the prepare takes them.
        std::vector<wirec_inst_node_loc> sdr_nodes;
        if (prep.node_locs != nullptr) {
            // The list is borrowed from the operation record; the request does not own it.
            req.nodes = prep.node_locs;
            req.nodes_cnt = prep.nodeid_cnt;
            WIREC_SET(&req, 3);
        } else if (gl.node_inv_id != nullptr && gl.node_inv_cnt != 0) {
            for (uint32_t i = 0; i < gl.node_inv_cnt; ++i) {
                wirec_inst_node_loc loc{};
                // A node id that cannot be split is logged and left out, and the rest still go.
                // With three ids of which one fails, nodes_cnt is 2.
                if (uint64_t rc = nodeid_extract_fields(gl.node_inv_id[i], &loc.rack, &loc.slot, &loc.instance);
                    rc != 0) {
                    INSTMGR_LOG("ERROR! %s failed extract fields from nodeid %d, rc=%ld\n", fn,
                                static_cast<int>(gl.node_inv_id[i]), static_cast<long>(rc));
                    continue;
                }
                WIREC_SET(&loc, 1);
                WIREC_SET(&loc, 2);
                WIREC_SET(&loc, 3);
                sdr_nodes.push_back(loc);
            }
            // The request points into the vector, which is declared outside this branch so that it
            // is still alive when the request is sent below.
            req.nodes = sdr_nodes.data();
            req.nodes_cnt = static_cast<uint32_t>(sdr_nodes.size());
            WIREC_SET(&req, 3);
        }
        req.system_op = op->fsm_swc_input.swc_system_op != 0 ? 1 : 0;
        WIREC_SET(&req, 4);
        // The prepared set is the one the precheck read from the prepare
        // checkpoint: the prepare part of the record is filled only when the
        // prepare ran within this operation.
        const instmgr_fsm_swc_input &swc = op->fsm_swc_input;
        req.prepare_only = swc.swc_prepare_only != 0 ? 1 : 0;
        WIREC_SET(&req, 5);
        // The base ISO from the software-change input is used unless it is null or the word NONE.
        // Then the prepare part's name is taken, and if that is null as well, field 6 stays unset.
        const char *base = swc.swc_base_iso != nullptr && std::strcmp(swc.swc_base_iso, "NONE") != 0 ? swc.swc_base_iso
                                                                                                     : prep.base_iso;
        if (base != nullptr) {
            req.base_iso = const_cast<char *>(base);
            WIREC_SET(&req, 6);
        }
        INSTMGR_LOG("Sending request to tolv_instmgr for activate\n");
        // A failed send is only logged and the function still returns 1. The abort then comes from
        // a call that finds the timer expired.
        if (uint64_t rc = tolv_instmgr_sdr_install_activate(gl.tolv_instmgr_hdl, &req, &op->cxt); rc != 0)
            INSTMGR_LOG("%s: Failed to send activate request to tolv_instmgr, rc2=%ld\n", fn, static_cast<long>(rc));
        else
            INSTMGR_LOG("%s: Sent activate request to tolv_instmgr\n", fn);
    }
    // The flag is read a second time, so a restart noticed since the first check aborts now
    // instead of returning 1.
    if (gl.tolv_restart_in_su != 0) {
        su_aborted();
        return 0;
    }
    return 1;
}

// Checks the reply from the outside in: the call's error, then the flags and the pointer, then the
// plane's result, then a user abort. The first one that fails posts the abort and returns, and
// only the success path stops the timer here.
extern "C" void instmgr_fsm_act_tolv_activate_lv(const wirec_tolv_sdr_install_activate_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context)
{
    static const char *const fn = "instmgr_fsm_act_tolv_activate_lv";
    INSTMGR_LOG("Received activate lv reply\n");
    // This runs before the first return, so the context is dequeued even when the operation is
    // already gone.
    instmgr_swc_dequeue(context);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", fn, static_cast<int>(error));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // No field of the reply may be read before this test: bit 0 of flags must be set and the
    // pointer must not be null.
    if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", fn, flags);
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    if (reply->result != 0) {
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr) {
            instmgr_log_internal('I', gl.sync_op, "%s", reply->errmsg);
            INSTMGR_LOG("%s", reply->errmsg);
        }
        INSTMGR_LOG("ERROR! %s received tolv instmgr activate error reply\n", fn);
        instmgr_log_internal('I', gl.sync_op, "Failed to activate logical volume for new VM\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // A user abort wins over a successful reply. The action index counts from zero, so index 0 is
    // shown as Action 1.
    if (op->fsm_op.user_abort != 0) {
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n",
                             static_cast<int>(op->fsm_op.action_index + 1), instmgr_swc_action_word());
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    instmgr_fsm_stop_timer();
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Prepares the step and then queues the context. The request itself is sent by
// instmgr_fsm_evt_tolv_smu_activate_start, and its answer arrives in
// instmgr_tolv_instmgr_crvm_smu_activate_cb.
extern "C" void instmgr_fsm_crossvm_tolv_act_start(void *)
{
    static const char *const fn = "instmgr_fsm_crossvm_tolv_act_start";
    if (gl.fctx == nullptr)
        return;
    instmgr_fsm_ready_go_background();
    instmgr_fsm_start_timer(3600);
    // The resume state is set before the checkpoint is written, so that the file on disk already
    // holds this step when the plane is asked.
    gl.resume_state = 17;
    instmgr_swc_chkpt(fn, "Chkpt file write successful for crvm_act\n");
    instmgr_send_progress_update_to_edm(2, gl.progress_pct, "Requesting sysadmin for sysadmin SMU(s) activation");
    // If the context cannot be queued, no request would ever go out, so the step aborts here at
    // once.
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &gl.fctx->cxt,
                                               instmgr_fsm_evt_tolv_smu_activate_start, k_smu_activate_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        instmgr_fsm_set_error_text("enqueue activate request to admin");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
    }
}

// Follows the same pattern as the install activate: an expired timer aborts and returns 0,
// otherwise the result is 1 whether the request was sent, failed to go out or had to wait for the
// connection.
extern "C" int32_t instmgr_fsm_evt_tolv_smu_activate_start(instcm_cxt *cxt, instcm_evt *)
{
    static const char *const fn = "instmgr_fsm_evt_tolv_smu_activate_start";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for prepare_lv from tolv_instmgr. Abort install prepare_lv\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        instmgr_fsm_set_error_text("to send start activate request to admin");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    if (gl.tolv_instmgr_connected) {
        wirec_tolv_sdr_inst_crvm_smu_activate_req req{};
        instmgr_fsm_fill_sdr_hdr(&req.hdr);
        WIREC_SET(&req, 1);
        req.op_id = gl.operation_id;
        WIREC_SET(&req, 2);
        req.restart_type = op->fsm_swc_input.swc_restart_type;
        WIREC_SET(&req, 3);
        // Field 4 is marked only for a reload the user forced; otherwise it is left out of the
        // request altogether.
        if (gl.is_reload != 0) {
            INSTMGR_LOG("This is a user initiated force reload crvm operation. Proceeding with reload activate\n");
            req.reload_forced = 1;
            WIREC_SET(&req, 4);
        }
        INSTMGR_LOG("Sending inst_mgr to start activate operation\n");
        if (uint64_t rc = tolv_instmgr_sdr_inst_crvm_smu_activate(gl.tolv_instmgr_hdl, &req, &op->cxt); rc != 0) {
            INSTMGR_LOG("%s: Failed to send cross-vm smu activate request to tolv_instmgr, rc2=%ld\n", fn,
                        static_cast<long>(rc));
        } else {
            INSTMGR_LOG("%s: Sent cross-vm activate request to tolv_instmgr\n", fn);
            // The status changes only once the send was accepted. The reply callback later
            // replaces this text when the activation has completed.
            set_status_text("Activate of sysadmin SMU(s) in progress\n");
        }
    }
    return 1;
}

// Only tells the user about the timeout; it posts no event and leaves the operation record alone.
extern "C" void instmgr_fsm_crvm_tolv_act_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Time out while performing activate operation in sysadmin\n");
}

// Runs while an operation is being aborted, so a failure here must not stop the abort. A timeout
// or a failed send warns about the two reloads and posts success to move on. It returns 1 while
// the plane is not connected or after the request went out.
extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_tolv_acti_cleanup_req(instcm_cxt *cxt, instcm_evt *)
{
    bool failed = false;
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("ERROR: Timed out getting reply for cross VM activate abort cleanup from tolvaran instmgr\n");
        instmgr_log_internal('I', gl.sync_op, "Timeout while getting response for cross VM activation cleanup\n");
        failed = true;
    } else if (!gl.tolv_instmgr_connected) {
        return 1;
    } else {
        INSTMGR_LOG("DEBUG: Triggering CRVM tolvaran activate abort cleanup\n");
        wirec_tolv_crvm_acti_deacti_cleanup_req req{};
        instmgr_fsm_fill_sdr_hdr(&req.hdr);
        WIREC_SET(&req, 1);
        req.op_id = gl.operation_id;
        WIREC_SET(&req, 2);
        // The operation may already be gone, in which case the request is sent with a null
        // context.
        if (tolv_instmgr_crvm_acti_deacti_cleanup(gl.tolv_instmgr_hdl, &req,
                                                  gl.fctx != nullptr ? &gl.fctx->cxt : nullptr) == 0) {
            INSTMGR_LOG("INFO: CRVM tolvaran activate cleanup CAPI trigger succeeded\n");
            return 1;
        }
        INSTMGR_LOG("ERROR: CRVM tolvaran activate cleanup CAPI trigger failed\n");
        failed = true;
    }
    if (failed) {
        INSTMGR_LOG("Error: Failed to req tol_instmgr for tolv activation cleanup\n");
        INSTMGR_LOG("DEBUG: Moving on with abort\n");
        instmgr_log_internal('I', gl.sync_op, "%s", k_two_reloads);
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    }
    return 0;
}

// Returns 0 on every path, so the caller learns nothing from the result. When there is no
// operation or the context cannot be queued, it gives the reload warning and posts success itself,
// because the event handler will not run to do so.
extern "C" uint64_t instmgr_fsm_crvm_acti_deacti_abort_handler(void)
{
    static const char *const fn = "instmgr_fsm_crvm_acti_deacti_abort_handler";
    if (gl.fctx != nullptr) {
        // The last argument is the same limit in seconds as k_smu_activate_limit_s above, so the
        // clean-up gets ten minutes.
        int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &gl.fctx->cxt,
                                               instmgr_fsm_evt_tolv_instmgr_ol_tolv_acti_cleanup_req, 600);
        if (rc == 0)
            return 0;
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
    }
    instmgr_log_internal('I', gl.sync_op, "%s", k_two_reloads);
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}

// A single attempt without queueing or a timer. A failure is only logged, no event is posted and
// the result is 0 either way.
extern "C" uint64_t instmgr_fsm_su_activate_cleanup(void)
{
    INSTMGR_LOG("Triggering SU activate cleanup\n");
    wirec_tolv_su_activate_cleanup_req req{};
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 1);
    if (tolv_instmgr_su_activate_cleanup(gl.tolv_instmgr_hdl, &req, gl.fctx) == 0)
        INSTMGR_LOG("SU activate cleanup CAPI trigger succeeded\n");
    else
        INSTMGR_LOG("SU activate cleanup CAPI trigger failed\n");
    return 0;
}
