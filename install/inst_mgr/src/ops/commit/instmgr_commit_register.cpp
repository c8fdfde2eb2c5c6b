// The commit operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/commit/instmgr_commit.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

namespace
{
// A passing self test ends the commit's precheck.
int32_t self_test_passed()
{
    return INSTMGR_FSM_POST(EV_INST_COMMIT_PRECHECK_SUCCESS, ev_inst_commit_precheck_success);
}

const instmgr_op_kind k_row = {.action = INSTMGR_ACT_COMMIT,
                               .word = "commit",
                               .action_word = "commit",
                               .entry = instmgr_op_commit,
                               .entry_note = "op_commit returned\n",
                               .entry_failed = "ERROR! %s failed to start install commit FSM\n",
                               .first_step = instmgr_commit_first_step,
                               .args = nullptr,
                               .banner = instmgr_commit_banner,
                               .prep_clean_reply = nullptr,
                               .pre_op_self_test_then = self_test_passed,
                               .self_test_failed_text = "Install commit operation aborted\n",
                               .self_test_cross_vm_unless_sdr_only = true,
                               .status_at_end = true,
                               .delete_replace_commit_marker = instmgr_delete_replace_commit_marker_file,
                               .trigger_replace_commit = instmgr_trigger_replace_commit,
                               .sw_profile_reply = instmgr_fsm_commit_tolv_get_sw_profile};
} // namespace

extern "C" void instmgr_commit_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_tolv_replies.sdr_install_commit = instmgr_tolv_instmgr_commit_reply_cb;
    instmgr_abort_kind_register(INSTMGR_ABORT_COMMIT, instmgr_fsm_commit_abort_handler, nullptr);
    instmgr_resume_point_register(INSTMGR_RESUME_COMMIT, instmgr_commit_resume);
    instmgr_resume_point_register(INSTMGR_RESUME_COMMIT_LCP, instmgr_commit_resume);
    instmgr_resume_point_after_reload(INSTMGR_RESUME_COMMIT);
    instmgr_resume_point_after_reload(INSTMGR_RESUME_COMMIT_LCP);
}
