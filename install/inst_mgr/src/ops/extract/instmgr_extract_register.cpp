// The extract operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/extract/instmgr_extract.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

namespace
{
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_EXTRACT,
                               .word = "extract",
                               .action_word = "extract",
                               .entry = instmgr_op_extract,
                               .entry_note = "op_extract returned\n",
                               .entry_failed = "ERROR! %s failed to start install extract FSM\n",
                               .first_step = instmgr_extract_first_step,
                               .args = &instmgr_extract_args,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = nullptr,
                               .restore_abort_info_on_resume = instmgr_fsm_extract_restore_abort_info,
                               .no_sp_fetch = true};
} // namespace

extern "C" void instmgr_extract_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_tolv_replies.sdr_extract_pre_check_req = instmgr_tolv_instmgr_extract_pre_check_reply_cb;
    instmgr_tolv_replies.sdr_extract_distribute_req = instmgr_tolv_instmgr_extract_distribute_reply_cb;
    instmgr_tolv_replies.sdr_extract_start_req = instmgr_tolv_instmgr_extract_start_reply_cb;
    instmgr_abort_kind_register(INSTMGR_ABORT_EXTRACT_PRE_CHECK, instmgr_fsm_extract_pre_check_abort_handler, nullptr);
    instmgr_abort_kind_register(INSTMGR_ABORT_EXTRACT_START, instmgr_fsm_extract_start_abort_handler, nullptr);
    instmgr_abort_kind_register(INSTMGR_ABORT_EXTRACT_DISTRIB, instmgr_fsm_extract_distrib_abort_handler, nullptr);
}
