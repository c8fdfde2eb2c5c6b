// Undoing a prepare that failed, timed out or was aborted: the abort handlers
// of the local, new-VM and ISSU prepare, the message telling the agents to
// drop what they were sent, the clean-up step every handler ends with (the
// prepare checkpoint and router configuration removed on every route
// processor), the pass-through abort states and the prepare states' time-out
// actions. Everything runs on the reactor thread.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/agent_round.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "generic/instmgr_prep_chkpt.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prep_road.h"

#include "instcomm_pkgkind.h"
#include "instmsg_wire.h"
#include "noderoot.h"
#include "pkgdist_data_send.h"
#include "platform.h"

#include <cstdlib>
#include <unistd.h>

namespace
{
constexpr uint32_t k_msg_prep_local_abort = 6;
constexpr uint32_t k_card_class_list = 4;
constexpr int32_t k_abort_wait_s = 600;
constexpr uint32_t k_clean_limit_s = 600;

// The end of the abort once the prepare files are gone (or cannot be
// removed): the operation is marked aborted and the machine moves on. The
// operation's result is marked aborted too, so that its end tells the
// operator "Install operation <n> aborted" rather than nothing.
void finish_abort()
{
    if (gl.fctx != nullptr) {
        gl.fctx->aborted = 1;
        gl.fctx->abort = 1;
        instmgr_fm_fault(gl.my_nodeid, 0);
    }
    instmgr_fsm_stop_timer();
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

} // namespace

const char *instmgr_prep_step_word(const instmgr_fsm_operation &op)
{
    const uint32_t idx = op.fsm_op.action_index;
    const char *w = instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op.fsm_input.action[idx] : 0);
    return w != nullptr ? w : "";
}

void instmgr_prep_log_user_abort(const instmgr_fsm_operation &op)
{
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n",
                         static_cast<int>(op.fsm_op.action_index + 1), instmgr_prep_step_word(op));
}

void instmgr_prep_write_chkpt(const char *fn, const char *what)
{
    if (instmgr_fsm_chkpt_write() != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", fn);
    else
        INSTMGR_LOG("Chkpt file write successful for %s\n", what);
}

extern "C" void instmgr_fsm_prep_abort_step2_cb(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *nodes,
                                                uint32_t count)
{
    instmgr::prep_chkpt::log_deleted(__func__, nodes, count);
    finish_abort();
}

extern "C" uint64_t instmgr_fsm_prep_abort_step2(void)
{
    uint64_t rc = instmgr::prep_chkpt::delete_everywhere(__func__, instmgr_fsm_prep_abort_step2_cb);
    if (rc != 0) {
        // No callback will come: end the abort here as the callback would,
        // so that ABORT is not left waiting with no timer running.
        finish_abort();
    }
    return rc;
}

extern "C" void instmgr_fsm_prep_local_abort_cb(uint64_t status, void *, pkgdist_node_status *, uint32_t count)
{
    INSTMGR_LOG("Prepare_local_abort command was sent with status=%ld, %d nodes got the message\n",
                static_cast<long>(status), static_cast<int>(count));
}

extern "C" uint64_t instmgr_fsm_prep_mc_local_abort(uint32_t node_ip)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_prep_local_abort;
    m.op_id = gl.operation_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    static const instmgr_agent_round round = {
        .msg_id = k_msg_prep_local_abort,
        .answer_id = k_msg_prep_local_abort,
        .card_class = k_card_class_list,
        .mc_done = instmgr_fsm_prep_local_abort_cb,
        .sender = "instmgr_fsm_prep_mc_local_abort",
        .sending = "Sending INSTMSG_MSG_PREP_LOCAL_ABORT msg\n",
        .too_large = "Error! %s buf size %d too small to encode msg of size %ld\n",
        .mc_failed = "Error: failed to send MC prep abort msg to agents, rc=%ld\n",
        .uc_failed = "Error: failed to send UC prep abort msg to agents, rc=%ld\n",
        .handler = "instmgr_fsm_prep_uc_handler",
        .not_taken = "ERROR! %s failed to update track tble, rc=%ld\n",
    };
    return instmgr_agent_round_send(&round, &m, node_ip);
}

extern "C" uint64_t instmgr_fsm_abort_handler_prep_local(void)
{
    instmgr_fsm_start_timer(k_abort_wait_s);
    // A node that cannot be reached does not keep the abort from the nodes
    // that can: they drop what they prepared.
    uint64_t init = instmgr_fsm_track_tbl_init(0);
    if (init == INSTMGR_RC_NODE_COUNT)
        init = instmgr_fsm_track_tbl_init_reachable();
    if (init == 0) {
        if (uint64_t rc = instmgr_fsm_track_tbl_start(k_msg_prep_local_abort, 0, nullptr); rc != 0) {
            INSTMGR_LOG("ERROR! %s failed to start tracking table, rc=%ld\n", __func__, static_cast<long>(rc));
        } else if (instmgr_fsm_prep_mc_local_abort(0) == 0) {
            return 0;
        } else {
            INSTMGR_LOG("ERROR! %s failed to send out mc message\n", __func__);
        }
    }
    instmgr_fsm_stop_timer();
    return instmgr_fsm_prep_abort_step2();
}

extern "C" int32_t instmgr_fsm_evt_prep_vm_abort_clean(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for prepare_clean from tolv_instmgr. Abort install prepare_clean\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        instmgr_fsm_prep_abort_step2();
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    wirec_tolv_sdr_install_prepare_clean_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    // An aborted activation of an earlier prepare-only prepare cleans that
    // prepare; anything else cleans what this operation prepared.
    const bool earlier = op->fsm_op.system_op != 0 && op->fsm_op.current_action == INSTMGR_ACT_ACTIVATE &&
                         op->chkpt_prepare_only != 0 && op->prep_op_id != 0;
    req.prepared_op_id = earlier ? op->prep_op_id : gl.operation_id;
    WIREC_SET(&req, 3);
    req.system_op = 1;
    WIREC_SET(&req, 5);
    INSTMGR_LOG("Sending request to tolv_instmgr for prepare_clean\n");
    if (uint64_t rc = tolv_instmgr_sdr_install_prepare_clean(gl.tolv_instmgr_hdl, &req, op); rc != 0)
        INSTMGR_LOG("%s: Failed to send prepare_clean request to tolv_instmgr, rc2=%ld\n", __func__,
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("%s: Sent prepare_clean request to tolv_instmgr\n", __func__);
    return 1;
}

extern "C" uint64_t instmgr_fsm_abort_handler_prep_vm(void)
{
    if (gl.fctx == nullptr)
        return instmgr_fsm_prep_abort_step2();
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &gl.fctx->cxt,
                                               instmgr_fsm_evt_prep_vm_abort_clean, k_clean_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        return instmgr_fsm_prep_abort_step2();
    }
    return 0;
}

extern "C" uint64_t instmgr_fsm_abort_handler_prep_issu(void)
{
    ::unlink(swd::root_path(INSTMGR_PREP_CHKPT).c_str());
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}

extern "C" void instmgr_fsm_prep_abort(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    const char *w = instmgr_fsm_get_action_string(op->fsm_op.current_action);
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted\n",
                         static_cast<int>(op->fsm_op.action_index + 1), w != nullptr ? w : "");
}

// The states an abort passes on its way to PREP_ABORT do nothing.
extern "C" void instmgr_fsm_prep_vm_abort(void *) {}
extern "C" void instmgr_fsm_prep_local_abort(void *) {}

extern "C" void instmgr_fsm_prep_cross_vm_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Time out while performing sysadmin prepare operation\n");
}

extern "C" void instmgr_fsm_prep_local_precheck_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while checking for local prepare\n");
}

extern "C" void instmgr_fsm_prep_local_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while performing local prepare\n");
}
