// The add operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/add/instmgr_add.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include <cstdlib>

namespace
{
// The source of an add and its VRF, freed with the record.
void free_beside_record(instmgr_fsm_operation *op)
{
    if (op->add_source == nullptr)
        return;
    std::free(op->add_source);
    op->add_source = nullptr;
    std::free(install_add_vrf_int);
    install_add_vrf_int = nullptr;
}

const instmgr_op_kind k_row = {.action = INSTMGR_ACT_ADD,
                               .word = "add",
                               .action_word = "add",
                               .entry = instmgr_op_add,
                               .entry_note = nullptr,
                               .entry_failed = "ERROR! %s failed to start install add FSM\n",
                               .first_step = instmgr_add_first_step,
                               .args = nullptr,
                               .banner = instmgr_add_banner,
                               .prep_clean_reply = nullptr,
                               .restore_abort_info_on_relock = instmgr_fsm_add_restore_abort_info,
                               .restore_abort_info_on_resume = instmgr_fsm_add_restore_abort_info,
                               .no_sp_fetch = true,
                               .free_beside_record = free_beside_record,
                               .cut_off_op_done = instmgr_add::recorded,
                               .cut_off_op_aborted = instmgr_add::undo_cut_off};
} // namespace

extern "C" void instmgr_add_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_tolv_replies.sdr_get_staging_location = instmgr_tolv_instmgr_get_staging_location_reply_cb;
    instmgr_tolv_replies.sdr_install_add_validate = instmgr_tolv_instmgr_install_add_validate_reply_cb;
    instmgr_tolv_replies.sdr_install_add_deposit = instmgr_tolv_instmgr_install_add_deposit_reply_cb;
    instmgr_tolv_replies.sdr_install_add_distribute = instmgr_tolv_instmgr_install_add_distribute_reply_cb;
    instmgr_abort_kind_register(INSTMGR_ABORT_ADD, instmgr_fsm_add_abort_handler, nullptr);
}
