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
// The packages are removed only after the nodes' self test against the SDR's
// software: a node that still runs a package beyond it (a card lost past the
// point of no return of a deactivation) is named and the remove refused.
int32_t self_test_passed()
{
    instmgr_abort_handler_set(INSTMGR_ABORT_DEFAULT);
    return INSTMGR_FSM_POST(EV_INST_REMOVE_SELF_TEST_PASSED, ev_inst_remove_self_test_passed);
}

void self_test_skipped()
{
    self_test_passed();
}

uint64_t self_test_kick_start()
{
    instmgr_fsm_stop_timer();
    int32_t rc = self_test_passed();
    return rc < 0 ? INSTMGR_RC_ERRNO(rc) : 0;
}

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
                               .pre_op_self_test_then = self_test_passed,
                               .pre_op_self_test_skipped = self_test_skipped,
                               .self_test_kick_start = self_test_kick_start,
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
    instmgr_abort_kind_register(INSTMGR_ABORT_REMOVE, instmgr_fsm_remove_abort_handler, nullptr);
    instmgr_resume_point_register(INSTMGR_RESUME_REMOVE, instmgr_resume_again);
    instmgr_resume_point_after_reload(INSTMGR_RESUME_REMOVE);
}
