// The reload prompts of the activate and the deactivate: the node check,
// the question and its answer, the report of the nodes that did not answer,
// and the small actions of the activate's and deactivate's time-outs.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "noderoot.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace
{
constexpr uint32_t k_card_class_rp = 1;
constexpr uint32_t k_loc_instdb = 2;

void console(const char *text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text);
}

// What a "no" (or a question left unanswered) undoes: the operation
// checkpoint everywhere, the pending continuation, the alarm and the lock.
// The action's abort line is written before the lock is released, which may
// end the operation at once.
void decline_cleanup(bool post_no)
{
    char name[] = "operation_checkpoint";
    char *names[] = {name};
    uint64_t rc = instcomm_pkgdist_data_send_file_delete(names, 1, k_loc_instdb, instcomm_pkgdist_get_send_xact_id(),
                                                         k_card_class_rp, nullptr, 0, nullptr, nullptr, nullptr);
    if (rc != 0)
        INSTMGR_LOG("ERROR! failed pkgdist delete of fsm chkpt file, rc=%ld.\n", static_cast<long>(rc));
    else
        INSTMGR_LOG("Success sending pkgdist delete for fsm chkpt file.\n");
    {
        std::lock_guard lk(swd::instcmd_mutex);
        gl.query_yesno_cb = nullptr;
    }
    instmgr_fm_fault(gl.my_nodeid, 0);
    if (post_no)
        INSTMGR_FSM_POST(EV_INST_ACT_RELOAD_NO, ev_inst_act_reload_no);
    instmgr_swc_print_action_aborted();
    if (gl.fctx != nullptr)
        gl.fctx->abort = 1;
    instmgr_fsm_op_release_lock();
}
} // namespace

extern "C" void instmgr_fsm_act_reload_prompt(void *)
{
    instmgr_fsm_start_timer(1200);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    uint32_t *raw = nullptr;
    uint32_t live = 0;
    const uint32_t match = instmgr_swc_live_nodes_match(&raw, &live);
    swd::c_ptr<uint32_t> ips(raw);
    if (match != 0) {
        const uint32_t rt = op->fsm_swc_input.swc_restart_type;
        const char *question = nullptr;
        if (rt == INSTMGR_RESTART_RELOAD_UPGRADE || (op->fsm_op.crvm_smu_op != 0 && gl.is_reload != 0))
            question = "This install operation will reload the system, continue?";
        else if (rt == INSTMGR_RESTART_SYSTEM_REBOOT)
            question = "This install operation will reboot the sdr, continue?";
        instmgr_fsm_query_yesno(question, 1, instmgr_fsm_act_reload_confirm);
        return;
    }
    instmgr_get_node_status(ips.get(), live);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

extern "C" void instmgr_fsm_act_reload_confirm(uint32_t yes, const char *reason)
{
    instmgr_fsm_operation *op = instmgr_swc_answer_received(yes, reason, "instmgr_fsm_act_reload_confirm");
    if (op == nullptr)
        return;
    instmgr_fsm_stop_timer();
    if (reason != nullptr && yes == 0)
        instmgr_log_internal('I', gl.sync_op, "%s", reason);
    if (yes != 0) {
        op->fsm_op.reboot_reload_confirmed = 1;
        INSTMGR_FSM_POST(EV_INST_ACT_RELOAD_YES, ev_inst_act_reload_yes);
        return;
    }
    decline_cleanup(true);
}

extern "C" void instmgr_fsm_deact_reload_no(void *)
{
    console("User aborted SDR reboot/reload install opeation\n");
}

extern "C" void instmgr_fsm_reload_prompt_timeout(void *)
{
    console("Timeout while prompting the user during [de]activate reload\n");
    // The machine goes back to IDLE: without the clean-up of a "no" the
    // lock and the operation would stay held until a late answer came.
    if (gl.fctx == nullptr)
        return;
    decline_cleanup(false);
}

extern "C" void instmgr_fsm_act_activate_timeout(void *)
{
    console("Timeout while performing the activate operation\n");
}

extern "C" void instmgr_fsm_deact_precheck_timeout(void *)
{
    console("Timeout while performing prechecks for the deactivate operation\n");
    instmgr_fsm_did_all_nodes_timeout();
}

extern "C" void instmgr_fsm_finishing_timeout(void *)
{
    console(" Nodes timed out while handling fpd upgrade during SU\n");
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("gl.fctx is null. all nodes timedout \n");
        return;
    }
    for (uint32_t i = 0; op->node_tbl != nullptr && i < op->node_cnt; ++i) {
        instmgr_fsm_node_rec &n = op->node_tbl[i];
        if (n.state != INSTMGR_NODE_WAITING)
            continue;
        n.last_error = 0;
        n.error = INSTMGR_RC_NODE_TIMEOUT;
        n.state = INSTMGR_NODE_FAILED;
        std::snprintf(n.last_text, sizeof n.last_text, "%s", "Operation timeout\n");
        INSTMGR_LOG("node[%d] IP %d.%d.%d.%d timeout\n", static_cast<int>(i), INSTMGR_IP4(n.nodeid));
        char name[32] = {0};
        uint32_t nodeid = 0;
        if (nodeid_from_InternalEtherIPAddr(n.nodeid, &nodeid) != 0 ||
            nodeid_to_str_external(nodeid, name, sizeof name) != 0)
            name[0] = '\0';
        instmgr_log_internal('I', gl.sync_op, "node %s: timeout \n", name);
    }
}
