// The commit operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "instmgr_commit.h"
#include "instmgr_op_kinds.h"

#include "instmgr_daemon.h"
#include "instmgr_entry.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_hooks.h"
#include "instmgr_instcmd.h"
#include "instmgr_replies.h"

namespace
{
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_COMMIT,
                               .word = "commit",
                               .action_word = "commit",
                               .entry = instmgr_op_commit,
                               .entry_note = "op_commit returned\n",
                               .entry_failed = "ERROR! %s failed to start install commit FSM\n",
                               .first_step = instmgr_commit_first_step,
                               .args = nullptr,
                               .banner = instmgr_commit_banner,
                               .prep_clean_reply = nullptr};
} // namespace

extern "C" void instmgr_commit_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_abort_kind_register(INSTMGR_ABORT_COMMIT, instmgr_fsm_commit_abort_handler, nullptr);
    instmgr_hooks.delete_replace_commit_marker_file = instmgr_delete_replace_commit_marker_file;
    instmgr_hooks.trigger_replace_commit = instmgr_trigger_replace_commit;
}
