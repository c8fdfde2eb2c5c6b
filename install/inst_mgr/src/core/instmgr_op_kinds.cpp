// The table of the operations the daemon runs (instmgr_op_kinds.h).
#include "instmgr_op_kinds.h"

#include "instmgr_entry.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_instcmd.h"

extern "C" {

// The command words are looked up in this order.
const instmgr_op_kind instmgr_op_kinds[] = {
    {INSTMGR_ACT_ADD, "add", "add", instmgr_op_add, nullptr, "ERROR! %s failed to start install add FSM\n",
     instmgr_add_first_step, nullptr},
    {INSTMGR_ACT_REMOVE, "remove", "remove", instmgr_op_remove, nullptr,
     "ERROR! %s failed to start install remove FSM\n", instmgr_remove_first_step, &instmgr_remove_args},
    {INSTMGR_ACT_PREPARE, "prepare", "prepare", instmgr_op_prepare, nullptr,
     "ERROR! %s failed to start install prepare FSM\n", instmgr_prepare_first_step, &instmgr_prepare_args},
    {INSTMGR_ACT_ACTIVATE, "activate", "activate", instmgr_op_activate, nullptr,
     "ERROR! %s failed to start install activate FSM\n", instmgr_activate_first_step, &instmgr_activate_args},
    {INSTMGR_ACT_DEACTIVATE, "deactivate", "deactivate", instmgr_op_deactivate, nullptr,
     "ERROR! %s failed to start install deactivate FSM\n", instmgr_deactivate_first_step, &instmgr_deactivate_args},
    {INSTMGR_ACT_VERIFY, "verify", "verify", instmgr_op_verify, "op_verify returned\n",
     "ERROR! %s failed to start install verify FSM\n", instmgr_verify_first_step, nullptr},
    {INSTMGR_ACT_COMMIT, "commit", "commit", instmgr_op_commit, "op_commit returned\n",
     "ERROR! %s failed to start install commit FSM\n", instmgr_commit_first_step, nullptr},
    {INSTMGR_ACT_EXTRACT, "extract", "extract", instmgr_op_extract, "op_extract returned\n",
     "ERROR! %s failed to start install extract FSM\n", instmgr_extract_first_step, &instmgr_extract_args},
    // Begun by "install prepare clean".
    {INSTMGR_ACT_PREP_CLEAN, nullptr, "prepare clean", nullptr, nullptr, nullptr, instmgr_prepare_clean_first_step,
     nullptr},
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
