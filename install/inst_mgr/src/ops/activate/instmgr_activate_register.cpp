// The activate operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/activate/instmgr_activate.h"
#include "ops/prepare/instmgr_prepare.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

namespace
{
// Nothing here runs an activation; the tables decide which code is reached. A request enters
// through the row's entry, agents' replies find their handler by message id, an abort goes by its
// kind and a restart by its resume point. A message's sender and the handler of its replies must
// stand under the same id, or the answers reach the wrong code.
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_ACTIVATE,
                               .word = "activate",
                               .action_word = "activate",
                               .entry = instmgr_op_activate,
                               .entry_note = nullptr,
                               .entry_failed = "ERROR! %s failed to start install activate FSM\n",
                               .first_step = instmgr_activate_first_step,
                               .args = &instmgr_activate_args,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = instmgr_act_prep_clean_reply,
                               .lock_refused_uncommitted = true,
                               .lock_adds_hostos_assoc = true,
                               .lock_optimises_smu_list = true,
                               .after_prepare = INSTMGR_AFTER_PREPARE_WITHOUT_PKGS,
                               .plane_disk_precheck = true,
                               .sw_change = INSTMGR_SW_CHANGE_ADDS,
                               .post_op_self_test = true,
                               .done_removes_prepare_chkpt = true,
                               .swc_end_subop = instmgr_fsm_swc_end_subop,
                               .cut_off_op_aborted = instmgr_swc_cut_off_aborted,
                               .sp_rules = INSTMGR_SP_RULES_BRING_IN,
                               .su_cleanup_on_reconnect = 1,
                               .progress_word = "activate"};

// The resume point the finishing notification's state leaves in the
// checkpoint.

// A restart or failover there logs the abort and re-enters the state, which
// finishes the operation.
void resume_finishing(uint32_t point)
{
    instmgr_resume_say_aborting();
    // The point goes through unchanged; it is the value instmgr_fsm_V2_partition puts in
    // gl.resume_state just before it writes the checkpoint.
    instmgr_resume_post_event(point);
}
} // namespace

extern "C" void instmgr_activate_register(void)
{
    // The table is given the row's address, which stays valid because k_row has static storage.
    instmgr_op_kind_register(&k_row);
    instmgr_tolv_replies.crvm_acti_deacti_cleanup = instmgr_tolv_instmgr_crvm_acti_deacti_cleanup_reply_cb;
    instmgr_tolv_replies.sdr_inst_crvm_smu_activate = instmgr_tolv_instmgr_crvm_smu_activate_cb;
    instmgr_tolv_replies.sdr_install_seq_sort_pkgs = instmgr_tolv_instmgr_seq_sort_pkgs_reply_cb;
    instmgr_tolv_replies.sdr_swp_update = instmgr_tolv_instmgr_act_swp_update_reply_cb;
    instmgr_tolv_replies.sdr_install_activate = instmgr_tolv_instmgr_install_activate_reply_cb;
    // This handler tells no node to roll back: it logs the reload advice, starts the delete of the
    // prepare checkpoint and clears the reload flags.
    instmgr_abort_kind_register(INSTMGR_ABORT_SWC_POST_PONR, instmgr_fsm_abort_handler_swc_post_ponr, nullptr);
    // Sends SWC_ABORT to the nodes and leaves the wait for their replies to the handler of message
    // 13 below.
    instmgr_abort_kind_register(INSTMGR_ABORT_SWC_LOCAL, instmgr_fsm_abort_handler_swc_local, nullptr);
    // The clean-up does not end the abort, so a second handler is given to do it.
    instmgr_abort_kind_register(INSTMGR_ABORT_SU_ACTIVATE, instmgr_fsm_su_activate_cleanup,
                                instmgr_fsm_abort_handler_prep_vm);
    instmgr_abort_kind_register(INSTMGR_ABORT_CRVM_ACT_DEACT, instmgr_fsm_crvm_acti_deacti_abort_handler, nullptr);
    for (uint32_t id : {3, 4, 12, 17, 18, 19})
        instmgr_uc_msg_handler_register(id, instmgr_fsm_swc_uc_handler);
    // Kept apart from the handler above because these replies end the rollback: the last awaited
    // one sets abort and posts the success event, while a refused reply changes nothing.
    instmgr_uc_msg_handler_register(13, instmgr_fsm_swc_rollback_begin);
    instmgr_agent_resend_register(3, instmgr_fsm_swc_mc_swc_begin);
    instmgr_agent_resend_register(4, instmgr_fsm_swc_mc_swc_end);
    instmgr_agent_resend_register(12, instmgr_fsm_swc_mc_swc_go);
    // With a node address this sender writes to that node alone; with 0 it writes to the tracking
    // table's nodes, or to the inventory when there is no table.
    instmgr_agent_resend_register(13, instmgr_fsm_abort_mc_abort_end);
    instmgr_agent_resend_register(17, instmgr_fsm_mc_partition_info);
    instmgr_resume_point_register(INSTMGR_RESUME_SWC_FINISHING, resume_finishing);
}
