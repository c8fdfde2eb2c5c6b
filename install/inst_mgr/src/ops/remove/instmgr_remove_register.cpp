// The remove operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/remove/instmgr_remove.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

namespace
{
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_REMOVE,
                               .word = "remove",
                               .action_word = "remove",
                               .entry = instmgr_op_remove,
                               .entry_note = nullptr,
                               .entry_failed = "ERROR! %s failed to start install remove FSM\n",
                               .first_step = instmgr_remove_first_step,
                               .args = &instmgr_remove_args,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = nullptr,
                               .lock_adds_hostos_assoc = true,
                               .no_sp_fetch = true,
                               .delete_rep_commit_remove_marker = instmgr_delete_rep_commit_remove_marker_file,
                               .sw_profile_reply = instmgr_fsm_remove_tol_instmgr_get_sw_profile,
                               .repo_inv_reply = instmgr_remove_repo_inv_reply,
                               .inactive_wildcards = 1,
                               .inactive_reply = instmgr_remove_inactive_reply};
} // namespace

extern "C" void instmgr_remove_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_tolv_replies.sdr_install_remove = instmgr_tolv_instmgr_remove_reply_cb;
}
