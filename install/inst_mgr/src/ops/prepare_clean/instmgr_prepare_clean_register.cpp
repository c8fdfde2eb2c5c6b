// The prepare clean operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"

namespace
{
// Begun by "install prepare clean".
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_PREP_CLEAN,
                               .word = nullptr,
                               .action_word = "prepare clean",
                               .entry = nullptr,
                               .entry_note = nullptr,
                               .entry_failed = nullptr,
                               .first_step = instmgr_prepare_clean_first_step,
                               .args = nullptr,
                               .banner = instmgr_prepare_clean_banner,
                               .prep_clean_reply = instmgr_fsm_prepc_tolv_prep_clean,
                               .after_prepare = INSTMGR_AFTER_PREPARE_ALLOWED,
                               .prep_clean_request = instmgr_fsm_evt_tolv_instmgr_prep_clean,
                               .cross_vm_prep_clean_request = instmgr_fsm_evt_tolv_cross_vm_prepare_clean,
                               .cross_vm_prep_clean2 = instmgr_fsm_tolv_cross_vm_prepare_clean2,
                               .crvm_prepare_reply = instmgr_prepare_clean_crvm_prepare_reply};

// The resume point the cross-VM prepare clean's states leave in the
// checkpoint (the activate precheck of a cross-VM SMU leaves it too).

// A restart or failover there cleans the cross-VM prepare and aborts.
void resume_cross_vm_prep_clean(uint32_t)
{
    instmgr_resume_say("Restart/failover detected, initiating cleanup.\n",
                       "Restart/failover detected, initiating cleanup.\n");
    instmgr_fsm_tolv_cross_vm_prepare_clean2();
    instmgr_resume_post(instmgr_fsm_post_ev_inst_abort, EV_INST_ABORT);
}
} // namespace

extern "C" void instmgr_prepare_clean_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_abort_kind_register(INSTMGR_ABORT_PREP_CLEAN, instmgr_fsm_abort_handler_prep_clean, nullptr);
    instmgr_abort_kind_cut_off_register(INSTMGR_ABORT_PREP_CLEAN, instmgr_prep_clean_cut_off);
    instmgr_abort_kind_register(INSTMGR_ABORT_CROSS_VM_PREP_CLEAN, instmgr_fsm_tolv_cross_vm_prepare_clean2, nullptr);
    instmgr_resume_point_register(INSTMGR_RESUME_PREP_CLEAN_TOLV, resume_cross_vm_prep_clean);
}
