// The verify operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/verify/instmgr_verify.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"

namespace
{
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_VERIFY,
                               .word = "verify",
                               .action_word = "verify",
                               .entry = instmgr_op_verify,
                               .entry_note = "op_verify returned\n",
                               .entry_failed = "ERROR! %s failed to start install verify FSM\n",
                               .first_step = instmgr_verify_first_step,
                               .args = nullptr,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = nullptr};

// The resume point the verify's states leave in the checkpoint.

// A restart or failover during the verify aborts it.
void resume_verify(uint32_t)
{
    instmgr_resume_say_aborting();
    instmgr_resume_post(instmgr_fsm_post_ev_inst_abort_verify, EV_INST_ABORT_VERIFY);
}
} // namespace

extern "C" void instmgr_verify_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_uc_msg_handler_register(15, instmgr_fsm_verify_zorv_uc_handler);
    instmgr_agent_resend_register(15, instmgr_fsm_verify_agent_back);
    instmgr_resume_point_register(INSTMGR_RESUME_VERIFY, resume_verify);
}
