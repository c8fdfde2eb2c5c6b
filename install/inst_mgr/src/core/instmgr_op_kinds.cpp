// The table of the operations the daemon runs (instmgr_op_kinds.h).
#include "instmgr_op_kinds.h"

#include "instmgr_instcmd.h"

extern "C" {

// The command words are looked up in this order.
const instmgr_op_kind instmgr_op_kinds[] = {
    {INSTMGR_ACT_ADD, "add", "add", instmgr_op_add, nullptr, "ERROR! %s failed to start install add FSM\n",
     instmgr_add_first_step},
    {INSTMGR_ACT_REMOVE, "remove", "remove", instmgr_op_remove, nullptr,
     "ERROR! %s failed to start install remove FSM\n", instmgr_remove_first_step},
    {INSTMGR_ACT_PREPARE, "prepare", "prepare", instmgr_op_prepare, nullptr,
     "ERROR! %s failed to start install prepare FSM\n", instmgr_prepare_first_step},
    {INSTMGR_ACT_ACTIVATE, "activate", "activate", instmgr_op_activate, nullptr,
     "ERROR! %s failed to start install activate FSM\n", instmgr_activate_first_step},
    {INSTMGR_ACT_DEACTIVATE, "deactivate", "deactivate", instmgr_op_deactivate, nullptr,
     "ERROR! %s failed to start install deactivate FSM\n", instmgr_deactivate_first_step},
    {INSTMGR_ACT_VERIFY, "verify", "verify", instmgr_op_verify, "op_verify returned\n",
     "ERROR! %s failed to start install verify FSM\n", instmgr_verify_first_step},
    {INSTMGR_ACT_COMMIT, "commit", "commit", instmgr_op_commit, "op_commit returned\n",
     "ERROR! %s failed to start install commit FSM\n", instmgr_commit_first_step},
    {INSTMGR_ACT_EXTRACT, "extract", "extract", instmgr_op_extract, "op_extract returned\n",
     "ERROR! %s failed to start install extract FSM\n", instmgr_extract_first_step},
    // Begun by "install prepare clean".
    {INSTMGR_ACT_PREP_CLEAN, nullptr, "prepare clean", nullptr, nullptr, nullptr, instmgr_prepare_clean_first_step},
};
const uint32_t instmgr_op_kind_count = sizeof instmgr_op_kinds / sizeof instmgr_op_kinds[0];

const instmgr_op_kind *instmgr_op_kind_of(uint32_t action)
{
    for (const instmgr_op_kind &k : instmgr_op_kinds)
        if (k.action == action)
            return &k;
    return nullptr;
}
}
