// The abort of a software change: SWC_ABORT, the rollback of the nodes
// before the point of no return (SWC_ABORT messages and the wait for their
// replies) and the handling after it (the reload advice).
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t k_msg_class_install = 2;
constexpr uint32_t k_card_class_list = 4;
constexpr uint32_t k_issu_prep_clean = 8;

// What SWC_ABORT does once the prepare checkpoint is gone, or when its
// delete could not start: the prepared set is consumed either way.
void swc_abort_done()
{
    instmgr_swc_print_action_aborted();
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr && op->fsm_op.crvm_smu_op != 0 && op->fsm_prep_op.is_host_iso_smu_present != 0) {
        INSTMGR_LOG("Disable system reload and cleanup Host SMU related changes.\n");
        op->fsm_op.system_reload = 0;
        instmgr_fsm_su_activate_cleanup();
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// The end of handler 4 once the prepare checkpoint is gone.
void post_ponr_done()
{
    if (gl.fctx != nullptr)
        gl.fctx->abort = 1;
    instmgr_fm_fault(gl.my_nodeid, 0);
    if (gl.fctx != nullptr && gl.fctx->fsm_op.crvm_smu_op != 0) {
        INSTMGR_LOG("Calling crvm activate-deactivate handler\n");
        instmgr_fsm_crvm_acti_deacti_abort_handler();
        return;
    }
    INSTMGR_LOG("Not crvm, moving on with the usual flow...\n");
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Whether operation `id`'s log names an activation or a deactivation as its
// command (the line after its start line).
bool logged_as_change(uint32_t id)
{
    const std::string cmd = swd::instmgr_op_logged_command(id);
    return cmd.rfind("install activate ", 0) == 0 || cmd.rfind("install deactivate ", 0) == 0;
}

void log_delete_results(pkgdist_node_status *nodes, uint32_t count, const char *fn)
{
    INSTMGR_LOG("prepare_chkpt delete now completed successfully\n");
    if (nodes == nullptr)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", fn, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
    instmgr_swc_log_push_results(nodes, count);
}
} // namespace

extern "C" void instmgr_fsm_swc_abort(void *)
{
    static const char *const fn = "instmgr_fsm_swc_abort";
    gl.op_failure_rc = 0;
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    if (op->keep_prepare != 1) {
        // A delete that cannot start ends SWC_ABORT as its completion
        // would: no event would come otherwise and the abort would stall.
        if (instmgr_swc_delete_prep_chkpt(fn, instmgr_fsm_swc_abort_cb) != 0)
            swc_abort_done();
        return;
    }
    instmgr_swc_print_action_aborted();
    if (gl.issu_op != 0) {
        op->fsm_issu_op.issu_cmd = k_issu_prep_clean;
        if (int32_t rc = instcm_evt_enqueue(&gl.issudir_online, &op->cxt, instmgr_fsm_evt_issudir_cmd_req); rc != 0) {
            INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
            INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        }
        return;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_fsm_swc_abort_cb(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *nodes,
                                         uint32_t count)
{
    log_delete_results(nodes, count, "instmgr_fsm_swc_abort_cb");
    swc_abort_done();
}

extern "C" uint64_t instmgr_fsm_abort_handler_swc_local(void)
{
    static const char *const fn = "instmgr_fsm_abort_handler_swc_local";
    instmgr_fsm_start_timer(600);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    const uint32_t action = op->fsm_op.current_action;
    if (action != INSTMGR_ACT_ACTIVATE && action != INSTMGR_ACT_DEACTIVATE)
        return 0;
    // A node of the inventory that cannot be reached (down) does not keep
    // the rollback from the nodes that can: they may have begun the change.
    uint64_t init = instmgr_fsm_track_tbl_init(0);
    if (init == INSTMGR_RC_NODE_COUNT)
        init = instmgr_fsm_track_tbl_init_reachable();
    if (init != 0) {
        INSTMGR_LOG("ERROR! %s failed to init tracking table\n", fn);
    } else if (uint64_t rc = instmgr_fsm_track_tbl_start(INSTMGR_MSG_SWC_ABORT, 0, nullptr); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to start tracking table, rc=%ld\n", fn, static_cast<long>(rc));
    } else if (uint64_t rc = instmgr_fsm_abort_mc_abort_end(0); rc != 0) {
        INSTMGR_LOG("ERROR! %s instmgr_fsm_abort_mc_abort_end failed, rc=%ld\n", fn, static_cast<long>(rc));
    } else {
        return 0;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}

extern "C" uint64_t instmgr_fsm_abort_mc_abort_end(uint32_t node_ip)
{
    static const char *const fn = "instmgr_fsm_abort_mc_abort_end";
    wirec_instmsg_mgr_msg m{};
    m.msg_id = INSTMGR_MSG_SWC_ABORT;
    m.op_id = gl.operation_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg(&m, &raw, &size, fn))
        return rc;
    // To the nodes the rollback waits for: its table's (without the nodes
    // that cannot be reached), or the inventory when there is none.
    std::vector<uint32_t> dests;
    if (const instmgr_fsm_operation *op = gl.fctx; op != nullptr && op->node_tbl != nullptr)
        for (uint32_t i = 0; i < op->node_cnt; ++i)
            dests.push_back(op->node_tbl[i].nodeid);
    else
        dests.assign(gl.node_inv_ip, gl.node_inv_ip + gl.node_inv_cnt);
    INSTMGR_LOG("Sending INSTMSG_MSG_SWC_ABORT msg to %d nodes\n", node_ip != 0 ? 1 : static_cast<int>(dests.size()));
    uint64_t rc;
    if (node_ip != 0)
        rc = instmgr_ports.agent_send(raw, size, k_msg_class_install, k_card_class_list, &node_ip, 1, gl.reactor_loop,
                                      nullptr, nullptr);
    else
        rc = instmgr_ports.agent_send(raw, size, k_msg_class_install, k_card_class_list, dests.data(),
                                      static_cast<uint32_t>(dests.size()), gl.reactor_loop, instmgr_fsm_abort_mc_cb,
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(INSTMGR_MSG_SWC_ABORT)));
    std::free(raw);
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s failed to send SWC_ABORT, rc=%ld\n", fn, static_cast<long>(rc));
    return rc;
}

extern "C" void instmgr_fsm_abort_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *, uint32_t)
{
    const char *name = instmgr_msg_id_to_str(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)));
    if (status != 0)
        INSTMGR_LOG("ERROR sending msg '%s' to inst_mgr, rc=0x%lx\n", name, static_cast<unsigned long>(status));
    else
        INSTMGR_LOG("Successfully sent msg '%s' to inst_mgr\n", name);
}

extern "C" void instmgr_fsm_swc_rollback_begin(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    static const char *const fn = "instmgr_fsm_swc_rollback_begin";
    if (msg == nullptr)
        return;
    uint32_t error = 0, all = 0;
    // A reply the table refuses (a duplicate, a stray, another operation's)
    // changes nothing and does not end the wait: every node's answer or the
    // abort's time limit does.
    if (uint64_t rc = instmgr_fsm_track_tbl_update(msg, sender, &error, &all); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to update track table, rc=%ld\n", fn, static_cast<long>(rc));
        return;
    }
    if (error != 0) {
        INSTMGR_LOG("ERROR! %s received error reply from %d.%d.%d.%d\n", fn, INSTMGR_IP4(sender));
        if (WIREC_HAS(msg, 5) && msg->error_text != nullptr)
            INSTMGR_LOG("%s", msg->error_text);
    }
    if (all == 0)
        return;
    instmgr_fsm_track_tbl_reset();
    INSTMGR_LOG("%s received reply from all nodes\n", fn);
    if (gl.fctx != nullptr)
        gl.fctx->abort = 1;
    instmgr_fm_fault(gl.my_nodeid, 0);
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" uint64_t instmgr_fsm_abort_handler_swc_post_ponr(void)
{
    static const char *const fn = "instmgr_fsm_abort_handler_swc_post_ponr";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    if (gl.issu_op != 0) {
        if (op->fsm_op.user_abort == 0)
            instmgr_log_internal('I', gl.sync_op,
                                 "ISSU install operation aborted, check ISSU log for root cause. Retry operation "
                                 "after problem resolved\n");
    } else {
        const bool node = op->failed_node_name[0] != '\0';
        const bool crvm = op->fsm_op.crvm_smu_op != 0;
        if (node && crvm)
            instmgr_log_internal('I', gl.sync_op,
                                 "Zorv operation failed on %s after point-of-no-return, system might be in an "
                                 "inconsistent state. Please reload the system which will rollback to committed "
                                 "software before you proceed with next Install operation\n",
                                 op->failed_node_name);
        else if (node)
            instmgr_log_internal('I', gl.sync_op,
                                 "Install operation failed on %s after point-of-no-return, system might be in an "
                                 "inconsistent state. Please reload the system before you proceed with next Install "
                                 "operation\n",
                                 op->failed_node_name);
        else if (crvm)
            instmgr_log_internal('I', gl.sync_op,
                                 "Zorv operation failed after point-of-no-return, system might be in an inconsistent "
                                 "state. Please reload the system which will rollback to committed software before "
                                 "you proceed with next Install operation.\n");
        else
            instmgr_log_internal('I', gl.sync_op,
                                 "Install operation failed after point-of-no-return, system might be in an "
                                 "inconsistent state. Please reload the system which will rollback to committed "
                                 "software before you proceed with next Install operation.\n");
    }
    gl.op_failure_rc = 0;
    const bool started = instmgr_swc_delete_prep_chkpt(fn, instmgr_fsm_abort_handler_swc_post_ponr_cb) == 0;
    op->fsm_op.sdr_reboot = 0;
    op->fsm_op.sdr_reload = 0;
    if (op->fsm_op.crvm_smu_op != 0) {
        op->fsm_op.system_reload = 0;
        INSTMGR_LOG("CRVM operation has aborted,setting system_reload to FALSE\n");
    }
    // A delete that cannot start ends the handler as its completion would.
    if (!started)
        post_ponr_done();
    return 0;
}

extern "C" void instmgr_fsm_abort_handler_swc_post_ponr_cb(uint64_t, uint32_t, uint32_t, void *,
                                                           pkgdist_node_status *nodes, uint32_t count)
{
    log_delete_results(nodes, count, "instmgr_fsm_abort_handler_swc_post_ponr_cb");
    post_ponr_done();
}

extern "C" uint32_t instmgr_swc_cut_off_aborted(uint32_t op_id)
{
    static const char *const fn = "instmgr_swc_cut_off_aborted";
    if (op_id == 0 || !logged_as_change(op_id))
        return 0;
    // Cut off with no checkpoint to run its abort from (one that a power loss
    // left damaged): the nodes may have begun its change. Every node is told
    // its abort, as its abort handler would have: a node rolls back the
    // change it began for it, and one that began none has nothing to do.
    INSTMGR_LOG("Software change %u was cut off and is closed as aborted; the nodes roll back what they began of it\n",
                static_cast<unsigned>(op_id));
    wirec_instmsg_mgr_msg m{};
    m.msg_id = INSTMGR_MSG_SWC_ABORT;
    m.op_id = op_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    if (instmgr_fsm_encode_mgr_msg(&m, &raw, &size, fn) != 0)
        return 1;
    if (gl.node_inv_cnt != 0) {
        if (uint64_t rc = instmgr_ports.agent_send(raw, size, k_msg_class_install, k_card_class_list, gl.node_inv_ip,
                                                   gl.node_inv_cnt, gl.reactor_loop, nullptr, nullptr);
            rc != 0)
            INSTMGR_LOG("ERROR! %s failed to send SWC_ABORT, rc=%ld\n", fn, static_cast<long>(rc));
    }
    std::free(raw);
    return 1;
}
