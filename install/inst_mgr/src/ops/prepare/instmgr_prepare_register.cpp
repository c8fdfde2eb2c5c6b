// The prepare operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "instmgr_op_kinds.h"
#include "instmgr_prepare.h"

#include "instmgr_daemon.h"
#include "instmgr_entry.h"
#include "instmgr_fsm_checks.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_hooks.h"
#include "instmgr_instcmd.h"
#include "instmgr_replies.h"

namespace
{
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_PREPARE,
                               .word = "prepare",
                               .action_word = "prepare",
                               .entry = instmgr_op_prepare,
                               .entry_note = nullptr,
                               .entry_failed = "ERROR! %s failed to start install prepare FSM\n",
                               .first_step = instmgr_prepare_first_step,
                               .args = &instmgr_prepare_args,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = instmgr_fsm_prep_tolv_prep_clean};
} // namespace

extern "C" void instmgr_prepare_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_abort_kind_register(INSTMGR_ABORT_PREP_LOCAL, instmgr_fsm_abort_handler_prep_local, nullptr);
    instmgr_abort_kind_register(INSTMGR_ABORT_PREP_VM, instmgr_fsm_abort_handler_prep_vm, nullptr);
    instmgr_abort_kind_register(INSTMGR_ABORT_PREP_ISSU, instmgr_fsm_abort_handler_prep_issu, nullptr);
    instmgr_uc_msg_handler_register(2, instmgr_fsm_prep_uc_handler);
    instmgr_uc_msg_handler_register(6, instmgr_fsm_prep_uc_handler);
    instmgr_agent_resend_register(2, instmgr_fsm_prep_mc_clean_local);
    instmgr_agent_resend_register(6, instmgr_fsm_prep_mc_local_abort);
    instmgr_hooks.prep_dnld_start = instmgr_fsm_prep_dnld_start;
    instmgr_hooks.prep_abort_step2 = instmgr_fsm_prep_abort_step2;
    instmgr_hooks.admin_sdr_comp_validate = instmgr_fsm_admin_sdr_comp_validate;
    instmgr_hooks.move_prepare_fsm = instmgr_move_prepare_fsm;
}
