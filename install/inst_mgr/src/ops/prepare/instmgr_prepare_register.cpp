// The prepare operation's row in the daemon's tables, filled at start-up:
// its row of the operations, the abort handlers of its states, the handlers
// and senders of the agents' messages it awaits, and the calls of the
// lower parts into it.
#include "core/instmgr_op_kinds.h"
#include "ops/prepare/instmgr_prepare.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

namespace
{
// The kick-start of the cache clean: a base image without packages has
// nothing to download.
uint64_t kick_start_download(instmgr_fsm_operation *op)
{
    // Both conditions count: a base image with 3 packages still starts the download thread. With
    // none, this state is finished here, so its timer is stopped before the success event is
    // posted, and a negative post result is handed back as an errno-type code.
    if (op->fsm_prep_op.base_iso != nullptr && op->fsm_prep_op.rpm_cnt == 0) {
        instmgr_fsm_stop_timer();
        int32_t rc = INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return rc < 0 ? INSTMGR_RC_ERRNO(rc) : 0;
    }
    return instmgr_fsm_prep_dnld_start();
}

// Fits the shared step to the signature the row wants. The step returns nothing, so its failures
// never show here and the result is always 0.
int32_t self_test_passed()
{
    instmgr_fsm_self_test_prepare_next();
    return 0;
}

uint64_t self_test_kick_start()
{
    instmgr_fsm_self_test_prepare_next();
    return 0;
}

// The self test can pass, be skipped or be run from the kick-start; all three fields lead to
// instmgr_fsm_self_test_prepare_next, so the prepare goes on the same way in each case. The row is
// registered by address and therefore has static storage.
const instmgr_op_kind k_row = {.action = INSTMGR_ACT_PREPARE,
                               .word = "prepare",
                               .action_word = "prepare",
                               .entry = instmgr_op_prepare,
                               .entry_note = nullptr,
                               .entry_failed = "ERROR! %s failed to start install prepare FSM\n",
                               .first_step = instmgr_prepare_first_step,
                               .args = &instmgr_prepare_args,
                               .banner = instmgr_op_start_banner,
                               .prep_clean_reply = instmgr_fsm_prep_tolv_prep_clean,
                               .lock_refused_uncommitted = true,
                               .lock_adds_hostos_assoc = true,
                               .lock_optimises_smu_list = true,
                               .plane_disk_precheck = true,
                               .pre_op_self_test_then = self_test_passed,
                               .pre_op_self_test_skipped = instmgr_fsm_self_test_prepare_next,
                               .self_test_kick_start = self_test_kick_start,
                               .system_op_resume_reason = true,
                               .on_kick_start = kick_start_download,
                               .local_abort_step2 = instmgr_fsm_prep_abort_step2,
                               .cut_off_op_done = instmgr_prepare_cut_off_done,
                               .sw_profile_reply = instmgr_fsm_prep_tol_instmgr_get_sw_profile,
                               .repo_inv_reply = instmgr_prepare_repo_inv_reply,
                               .inactive_wildcards = 1,
                               .crvm_prepare_reply = instmgr_prepare_crvm_prepare_reply,
                               .sp_rules = INSTMGR_SP_RULES_BRING_IN};
} // namespace

// Connects the prepare to the common code: plane replies, aborts and agents' messages reach it
// only through the pointers stored here, so a new reply or abort kind needs its line in this
// function.
extern "C" void instmgr_prepare_register(void)
{
    instmgr_op_kind_register(&k_row);
    instmgr_tolv_replies.sdr_check_sdr_admin_comp = instmgr_sdr_check_sdr_admin_comp_reply_cb;
    instmgr_tolv_replies.sdr_install_prepare_lv = instmgr_tolv_instmgr_install_prepare_lv_reply_cb;
    instmgr_tolv_replies.sdr_get_pkg_files = instmgr_tolv_instmgr_get_pkg_files_reply_cb;
    instmgr_abort_kind_register(INSTMGR_ABORT_PREP_LOCAL, instmgr_fsm_abort_handler_prep_local, nullptr);
    instmgr_abort_kind_register(INSTMGR_ABORT_PREP_VM, instmgr_fsm_abort_handler_prep_vm, nullptr);
    instmgr_abort_kind_register(INSTMGR_ABORT_PREP_ISSU, instmgr_fsm_abort_handler_prep_issu, nullptr);
    // Message types 2 and 6 share one answer handler, but each has its own sender below, so that a
    // restarted agent gets the message it was waiting for. A type needs both registrations to be
    // answered and sent again.
    instmgr_uc_msg_handler_register(2, instmgr_fsm_prep_uc_handler);
    instmgr_uc_msg_handler_register(6, instmgr_fsm_prep_uc_handler);
    instmgr_agent_resend_register(2, instmgr_fsm_prep_mc_clean_local);
    instmgr_agent_resend_register(6, instmgr_fsm_prep_mc_local_abort);
}

// After the self test: the software's compatibility asked first where the
// prepare needs it, then the choice of what follows.
extern "C" void instmgr_fsm_self_test_prepare_next(void)
{
    // Needs a running operation: gl.fctx is dereferenced without a test.
    const instmgr_fsm_operation &op = *gl.fctx;
    const instmgr_fsm_prep_op &p = op.fsm_prep_op;
    // Two cases ask for the check: restart type 5 unless it is an ISSU deactivation, and a base
    // ISO that is neither a crvm SMU operation nor a system operation. For example, restart_type 5
    // with issu_deact 1 and no base ISO skips it.
    bool validate = (p.restart_type == 5 && op.fsm_issu_op.issu_deact == 0) ||
                    (p.base_iso != nullptr && op.fsm_op.crvm_smu_op == 0 && op.fsm_op.system_op == 0);
    // 0 means the request is under way, so the flavour must not be chosen here as well. A non-zero
    // result falls through, and the prepare goes on without the plane's answer.
    if (validate && instmgr_fsm_admin_sdr_comp_validate() == 0)
        return;
    instmgr_move_prepare_fsm();
}
