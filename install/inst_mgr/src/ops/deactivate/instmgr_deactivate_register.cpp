// The deactivate operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/deactivate/instmgr_deactivate.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "ops/deactivate/instmgr_deact_rpm.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

namespace
{
// A passing self test goes on to the deactivate's precheck.
int32_t self_test_passed()
{
    // The post's result is handed back as it is, negative values included, unlike in
    // self_test_kick_start, which converts them.
    return INSTMGR_FSM_POST(EV_INST_START_DEACT_PRECHECK, ev_inst_start_deact_precheck);
}

// Posts the same event as self_test_passed, so both ways out of the self test lead to the
// precheck. A negative post result becomes an INSTMGR_RC_ERRNO code; zero or a positive one is
// reported as 0.
uint64_t self_test_kick_start()
{
    // Stopped before the post, so that the stop cannot hit a timer started while the event is
    // handled.
    instmgr_fsm_stop_timer();
    int32_t rc = INSTMGR_FSM_POST(EV_INST_START_DEACT_PRECHECK, ev_inst_start_deact_precheck);
    return rc < 0 ? INSTMGR_RC_ERRNO(rc) : 0;
}

// Registration passes this row's address, and its static storage keeps that address valid for the
// life of the process. The row ties together the command's entry, its word rules and its first
// step, which live in separate sources.
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_DEACTIVATE,
                               .word = "deactivate",
                               .action_word = "deactivate",
                               .entry = instmgr_op_deactivate,
                               .entry_note = nullptr,
                               .entry_failed = "ERROR! %s failed to start install deactivate FSM\n",
                               .first_step = instmgr_deactivate_first_step,
                               .args = &instmgr_deactivate_args,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = nullptr,
                               .lock_refused_uncommitted = true,
                               .lock_adds_hostos_assoc = true,
                               .sw_change = INSTMGR_SW_CHANGE_REMOVES,
                               .pre_op_self_test_then = self_test_passed,
                               .self_test_kick_start = self_test_kick_start,
                               .post_op_self_test = true,
                               .sw_profile_reply = instmgr_deactivate_sw_profile_reply,
                               .sp_rules = INSTMGR_SP_RULES_TAKE_OUT,
                               .progress_word = "deactivate"};
} // namespace

// Has to run before the first deactivate, since the row, the reply callbacks and the message
// handlers are all hooked up here. The reply slots are plain assignments to a shared table: a
// later write to the same slot replaces the callback without notice.
extern "C" void instmgr_deactivate_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_tolv_replies.swdeployd_crvm_smu_deactivate = instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb;
    instmgr_tolv_replies.sdr_install_deactivate = instmgr_tolv_instmgr_deactivate_reply_cb;
    instmgr_tolv_replies.swdeployd_get_zorv_tol_pkgs = instmgr_tolv_instmgr_zorv_tol_pkgs_reply_cb;
    instmgr_tolv_replies.swdeployd_deactivate_tolv_pkgs_precheck =
        instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb;
    instmgr_tolv_replies.sdr_get_superseded = instmgr_tolv_instmgr_get_superseded_reply_cb;
    // Message number 5 is used twice, here for the agents' answers and below for sending the
    // precheck again; the two registrations have to keep the same number.
    instmgr_uc_msg_handler_register(5, instmgr_fsm_deact_uc_handler);
    instmgr_agent_resend_register(5, instmgr_fsm_deact_mc_prechk);
    instmgr_timer_handler_register(INSTMGR_TIMER_RPM, instmgr_deact_rpm_timer_cb);
}
