// The table of the operations the daemon runs (instmgr_op_kinds.h).
#include "instmgr_op_kinds.h"

#include "instmgr_entry.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_instcmd.h"
#include "instmgr_replies.h"

extern "C" {

// The command words are looked up in this order.
const instmgr_op_kind instmgr_op_kinds[] = {
    {.action = INSTMGR_ACT_ADD,
     .word = "add",
     .action_word = "add",
     .entry = instmgr_op_add,
     .entry_note = nullptr,
     .entry_failed = "ERROR! %s failed to start install add FSM\n",
     .first_step = instmgr_add_first_step,
     .args = nullptr,
     .banner = instmgr_add_banner,
     .prep_clean_reply = nullptr},
    {.action = INSTMGR_ACT_REMOVE,
     .word = "remove",
     .action_word = "remove",
     .entry = instmgr_op_remove,
     .entry_note = nullptr,
     .entry_failed = "ERROR! %s failed to start install remove FSM\n",
     .first_step = instmgr_remove_first_step,
     .args = &instmgr_remove_args,
     .banner = instmgr_op_start_banner,
     .prep_clean_reply = nullptr},
    {.action = INSTMGR_ACT_PREPARE,
     .word = "prepare",
     .action_word = "prepare",
     .entry = instmgr_op_prepare,
     .entry_note = nullptr,
     .entry_failed = "ERROR! %s failed to start install prepare FSM\n",
     .first_step = instmgr_prepare_first_step,
     .args = &instmgr_prepare_args,
     .banner = instmgr_op_start_banner,
     .prep_clean_reply = instmgr_fsm_prep_tolv_prep_clean},
    {.action = INSTMGR_ACT_ACTIVATE,
     .word = "activate",
     .action_word = "activate",
     .entry = instmgr_op_activate,
     .entry_note = nullptr,
     .entry_failed = "ERROR! %s failed to start install activate FSM\n",
     .first_step = instmgr_activate_first_step,
     .args = &instmgr_activate_args,
     .banner = instmgr_op_start_banner,
     .prep_clean_reply = instmgr_act_prep_clean_reply},
    {.action = INSTMGR_ACT_DEACTIVATE,
     .word = "deactivate",
     .action_word = "deactivate",
     .entry = instmgr_op_deactivate,
     .entry_note = nullptr,
     .entry_failed = "ERROR! %s failed to start install deactivate FSM\n",
     .first_step = instmgr_deactivate_first_step,
     .args = &instmgr_deactivate_args,
     .banner = instmgr_op_start_banner,
     .prep_clean_reply = nullptr},
    {.action = INSTMGR_ACT_VERIFY,
     .word = "verify",
     .action_word = "verify",
     .entry = instmgr_op_verify,
     .entry_note = "op_verify returned\n",
     .entry_failed = "ERROR! %s failed to start install verify FSM\n",
     .first_step = instmgr_verify_first_step,
     .args = nullptr,
     .banner = instmgr_op_start_banner,
     .prep_clean_reply = nullptr},
    {.action = INSTMGR_ACT_COMMIT,
     .word = "commit",
     .action_word = "commit",
     .entry = instmgr_op_commit,
     .entry_note = "op_commit returned\n",
     .entry_failed = "ERROR! %s failed to start install commit FSM\n",
     .first_step = instmgr_commit_first_step,
     .args = nullptr,
     .banner = instmgr_commit_banner,
     .prep_clean_reply = nullptr},
    {.action = INSTMGR_ACT_EXTRACT,
     .word = "extract",
     .action_word = "extract",
     .entry = instmgr_op_extract,
     .entry_note = "op_extract returned\n",
     .entry_failed = "ERROR! %s failed to start install extract FSM\n",
     .first_step = instmgr_extract_first_step,
     .args = &instmgr_extract_args,
     .banner = instmgr_op_start_banner,
     .prep_clean_reply = nullptr},
    // Begun by "install prepare clean".
    {.action = INSTMGR_ACT_PREP_CLEAN,
     .word = nullptr,
     .action_word = "prepare clean",
     .entry = nullptr,
     .entry_note = nullptr,
     .entry_failed = nullptr,
     .first_step = instmgr_prepare_clean_first_step,
     .args = nullptr,
     .banner = instmgr_prepare_clean_banner,
     .prep_clean_reply = instmgr_fsm_prepc_tolv_prep_clean},
};
const uint32_t instmgr_op_kind_count = sizeof instmgr_op_kinds / sizeof instmgr_op_kinds[0];

const instmgr_op_kind *instmgr_op_kind_of(uint32_t action)
{
    for (const instmgr_op_kind &k : instmgr_op_kinds)
        if (k.action == action)
            return &k;
    return nullptr;
}

// By abort id; the handlers are in their operations' folders.
const instmgr_abort_kind k_abort_kinds[] = {
    // prepare
    {INSTMGR_ABORT_PREP_LOCAL, instmgr_fsm_abort_handler_prep_local, nullptr},
    {INSTMGR_ABORT_PREP_VM, instmgr_fsm_abort_handler_prep_vm, nullptr},
    {INSTMGR_ABORT_PREP_ISSU, instmgr_fsm_abort_handler_prep_issu, nullptr},
    // prepare clean
    {INSTMGR_ABORT_PREP_CLEAN, instmgr_fsm_abort_handler_prep_clean, nullptr},
    {INSTMGR_ABORT_CROSS_VM_PREP_CLEAN, instmgr_fsm_tolv_cross_vm_prepare_clean2, nullptr},
    // activate and deactivate
    {INSTMGR_ABORT_SWC_POST_PONR, instmgr_fsm_abort_handler_swc_post_ponr, nullptr},
    {INSTMGR_ABORT_SWC_LOCAL, instmgr_fsm_abort_handler_swc_local, nullptr},
    {INSTMGR_ABORT_SU_ACTIVATE, instmgr_fsm_su_activate_cleanup, instmgr_fsm_abort_handler_prep_vm},
    {INSTMGR_ABORT_CRVM_ACT_DEACT, instmgr_fsm_crvm_acti_deacti_abort_handler, nullptr},
    // add
    {INSTMGR_ABORT_ADD, instmgr_fsm_add_abort_handler, nullptr},
    // extract
    {INSTMGR_ABORT_EXTRACT_PRE_CHECK, instmgr_fsm_extract_pre_check_abort_handler, nullptr},
    {INSTMGR_ABORT_EXTRACT_START, instmgr_fsm_extract_start_abort_handler, nullptr},
    {INSTMGR_ABORT_EXTRACT_DISTRIB, instmgr_fsm_extract_distrib_abort_handler, nullptr},
    // commit
    {INSTMGR_ABORT_COMMIT, instmgr_fsm_commit_abort_handler, nullptr},
};

const instmgr_abort_kind *instmgr_abort_kind_of(uint32_t id)
{
    for (const instmgr_abort_kind &k : k_abort_kinds)
        if (k.id == id)
            return &k;
    return nullptr;
}
}
