// The service-pack round: a service-pack add or removal is sent to the
// agents (install message 29); once every node has answered well, the
// master software profile of the SDR is updated with the service packs; a
// failed node aborts the operation. Runs on the reactor thread.
#include "generic/instmgr_fsm_checks.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/agent_round.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "instcomm_sp.h"
#include "platform.h"

namespace
{
constexpr uint32_t k_msg_knock_or_add_sp = 29;
constexpr uint32_t k_card_class_list = 4;
constexpr int32_t k_sp_timer_s = 600;
constexpr uint32_t k_swp_update_wait_s = 600;

void reset_and_abort()
{
    instmgr_fsm_track_tbl_reset();
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Every node has answered: the master profile is updated with the service
// packs, unless a node failed or the operation aborted.
void all_answered(instmgr_fsm_operation *op)
{
    static const char *const fn = "instmgr_fsm_knock_or_add_sp_uc_handler";
    if (inst_marker_exists("/tmp/enable_sp_debugs"))
        INSTMGR_LOG("SPDEBUG: %s received reply from all nodes\n", fn);
    bool failed = instmgr_agent_round_close(0) != 0;
    if (op->aborted != 0) {
        INSTMGR_LOG("SPINFO: Operation has already aborted\n");
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_DONE, ev_inst_done);
        return;
    }
    if (failed || gl.op_failure_rc != 0) {
        // The change is aborted: its service packs stay out of the master
        // profile.
        instmgr_log_internal('I', gl.sync_op, "ERROR: Failed to update software information for SP\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    instmgr_fsm_stop_timer();
    gl.op_failure_rc = 0;
    if (instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_tolv_update_sps_in_swp,
                                  k_swp_update_wait_s) != 0) {
        INSTMGR_LOG("SPERROR: Failed to enqueue event in %s\n", fn);
        reset_and_abort();
    }
}

// Install message 29 to the nodes and their answers.
const instmgr_agent_round k_round = {
    .msg_id = k_msg_knock_or_add_sp,
    .answer_id = k_msg_knock_or_add_sp,
    .card_class = k_card_class_list,
    .limit_s = k_sp_timer_s,
    .mc_done = instmgr_fsm_mc_simple_msg_cb,
    .sender = "instmgr_fsm_knock_or_add_sp",
    .sending = "SPINFO: Sending INSTMSG_MSG_KNOCK_OR_ADD msg\n",
    .too_large = "SPERROR! %s buf size %d too small to encode msg of size %ld\n",
    .mc_failed = "SPERROR: instmgr_fsm_knock_or_add_sp Failed to send MC swp SP update to agents, rc=%ld\n",
    .uc_failed = "SPERROR: instmgr_fsm_knock_or_add_sp Failed to send UC swp SP update agents, rc=%ld\n",
    .handler = "instmgr_fsm_knock_or_add_sp_uc_handler",
    .not_taken = "ERROR! %s failed to update track tble, rc=%ld\n",
    .no_name = "SPWARNING: %s failed to get node name from nodeid, rc=%ld",
    .error_reply = "SPERROR: %s received error reply from %s (%d.%d.%d.%d)\n",
    .error_text = "Failed to update Software information on %s:\n\t\t%s\n",
    .received = "SPINFO: Received knock or add swp update response from %d.%d.%d.%d\n",
    .all_answered = all_answered,
    .lost = reset_and_abort,
};
} // namespace

extern "C" uint64_t instmgr_fsm_knock_or_add_sp(uint32_t node_ip)
{
    static const char *const fn = "instmgr_fsm_knock_or_add_sp";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->sp_detail == nullptr) {
        INSTMGR_LOG("SPERROR: %s Strange, FSM_SWC_INPUT should have some SP info", fn);
        return INSTMGR_RC_FAILED;
    }
    instmgr_show_serv_pack(op->sp_detail, fn);
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_knock_or_add_sp;
    m.op_id = gl.operation_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    m.swc_begin.activate = instmgr_op_kind_or_none(op->fsm_op.current_action)->sw_change == INSTMGR_SW_CHANGE_ADDS;
    m.swc_begin.restart_type = op->fsm_swc_input.swc_restart_type;
    WIREC_SET(&m.swc_begin, 1);
    WIREC_SET(&m.swc_begin, 2);
    WIREC_SET(&m, 4);
    m.serv_packs.sp_details = op->sp_detail->sp_details;
    m.serv_packs.sp_cnt = op->sp_detail->sp_cnt;
    if (op->sp_detail->present & 1u)
        WIREC_SET(&m.serv_packs, 1);
    if (wirec_serv_packs_encode_ext(&m.serv_packs, nullptr, 0, nullptr, nullptr, 0) != 0)
        WIREC_SET(&m, 19);
    if (uint64_t rc = instmgr_fsm_track_tbl_init(0))
        return rc;
    instmgr_fsm_track_tbl_start(k_msg_knock_or_add_sp, 0, nullptr);
    return instmgr_agent_round_send(&k_round, &m, node_ip);
}

extern "C" void instmgr_fsm_knock_or_add_sp_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    instmgr_agent_round_answer(&k_round, msg, sender);
}
