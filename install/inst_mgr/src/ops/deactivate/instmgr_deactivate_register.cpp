// The deactivate operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "instmgr_deactivate.h"
#include "instmgr_op_kinds.h"

#include "instmgr_daemon.h"
#include "instmgr_deact_rpm.h"
#include "instmgr_entry.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_hooks.h"
#include "instmgr_instcmd.h"
#include "instmgr_replies.h"

namespace
{
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_DEACTIVATE,
                               .word = "deactivate",
                               .action_word = "deactivate",
                               .entry = instmgr_op_deactivate,
                               .entry_note = nullptr,
                               .entry_failed = "ERROR! %s failed to start install deactivate FSM\n",
                               .first_step = instmgr_deactivate_first_step,
                               .args = &instmgr_deactivate_args,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = nullptr};
} // namespace

extern "C" void instmgr_deactivate_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_uc_msg_handler_register(5, instmgr_fsm_deact_uc_handler);
    instmgr_agent_resend_register(5, instmgr_fsm_deact_mc_prechk);
    instmgr_timer_handler_register(INSTMGR_TIMER_RPM, instmgr_deact_rpm_timer_cb);
}
