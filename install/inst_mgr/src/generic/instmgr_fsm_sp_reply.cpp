// The agents' answers to a service-pack add or removal (install message
// 29): once every node has answered well, the master software profile of
// the SDR is updated with the service packs; a failed node aborts the
// operation. Runs on the reactor thread.
#include "instmgr_fsm_checks.h"

#include "inst_safety.h"
#include "instmgr_daemon.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
#include "instmgr_fsm_track.h"
#include "platform.h"
#include "ports.h"

namespace
{
constexpr uint32_t k_swp_update_wait_s = 600;

void reset_and_abort()
{
    instmgr_fsm_track_tbl_reset();
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
} // namespace

extern "C" void instmgr_fsm_knock_or_add_sp_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    static const char *const fn = "instmgr_fsm_knock_or_add_sp_uc_handler";
    uint32_t error = 0, all = 0;
    if (uint64_t rc = instmgr_fsm_track_tbl_update(msg, sender, &error, &all); rc != 0) {
        // An answer the table refuses (another operation, message or node)
        // is not one of this operation's and changes nothing.
        INSTMGR_LOG("ERROR! %s failed to update track tble, rc=%ld\n", fn, static_cast<long>(rc));
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    const unsigned a = sender >> 24 & 0xff, b = sender >> 16 & 0xff, c = sender >> 8 & 0xff, d = sender & 0xff;
    bool name_failed = false;
    if (error != 0) {
        if (uint64_t rc = instmgr_ports.node_name(msg->node_id, op->node_name, sizeof op->node_name); rc != 0) {
            INSTMGR_LOG("SPWARNING: %s failed to get node name from nodeid, rc=%ld", fn, static_cast<long>(rc));
            name_failed = true;
        }
        INSTMGR_LOG("SPERROR: %s received error reply from %s (%d.%d.%d.%d)\n", fn, op->node_name, a, b, c, d);
        if (WIREC_HAS(msg, 5) && msg->error_text != nullptr) {
            INSTMGR_LOG("%s\n", msg->error_text);
            instmgr_log_internal('I', gl.sync_op, "Failed to update Software information on %s:\n\t\t%s\n",
                                 op->node_name, msg->error_text);
        }
    }
    INSTMGR_LOG("SPINFO: Received knock or add swp update response from %d.%d.%d.%d\n", a, b, c, d);
    if (all == 0) {
        if (name_failed)
            reset_and_abort();
        return;
    }
    if (inst_marker_exists("/tmp/enable_sp_debugs"))
        INSTMGR_LOG("SPDEBUG: %s received reply from all nodes\n", fn);
    bool failed = false;
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        if (op->node_tbl[i].error != 0)
            failed = true;
    instmgr_fsm_track_tbl_reset();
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
