// The administration plane's answers the prepare takes: the compatibility
// check that comes before it, the prepare itself, and its part of the
// cross-VM SMU prepare (a prepare without the plane's mode is taken back
// locally).
#include "ops/prepare/instmgr_prepare.h"

#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

using swd::plane_reply::Check;
using swd::plane_reply::hand_over;

namespace
{
// The context is tested for null and validity before the cast, so a stale one is left alone.
void dequeue_valid(void *context)
{
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
}
} // namespace

extern "C" {
void instmgr_tolv_instmgr_install_prepare_lv_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_install_prepare_lv_reply *reply,
                                                      uint32_t flags, uint32_t error, void *context)
{
    hand_over(__func__, "Received prepare reply from tolv_instmgr\n", Check::none, 0, true, h, reply, flags, error,
              context, instmgr_fsm_prep_tolv_prep_lv);
}

// Takes the prepare back locally and returns true only if the reply carries the mode and the mode
// is 0. A missing field is not read as 0: it gives false, as a null reply does, and nothing is
// aborted.
bool instmgr_prepare_crvm_prepare_reply(const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply)
{
    if (reply == nullptr || !WIREC_HAS(reply, 3) || reply->prepare_mode != 0)
        return false;
    // The abort handler is registered before the local abort runs, so the operation is already
    // marked with that abort kind while it is being undone.
    instmgr_abort_handler_set(INSTMGR_ABORT_PREP_LOCAL);
    instmgr_fsm_abort_handler_prep_local();
    return true;
}

// The same kind of reply answers two requests, and wildcard_pending tells which one was made. op
// is used without a test, so the caller must pass a valid operation.
void instmgr_prepare_repo_inv_reply(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags, uint32_t error,
                                    instmgr_fsm_operation *op)
{
    if (op->wildcard_pending == 0) {
        INSTMGR_LOG("Calling instmgr_fsm_prep_tol_instmgr_get_repo_inv\n");
        instmgr_fsm_prep_tol_instmgr_get_repo_inv(reply, flags, error, op);
        return;
    }
    INSTMGR_LOG("Calling instmgr_fsm_match_wild_card_against_repo\n");
    // Cleared before the match runs, so that the next inventory reply takes the ordinary path.
    op->wildcard_pending = 0;
    instmgr_fsm_match_wild_card_against_repo(reply, flags, error, &op->cxt);
}
}

// Moves the prepare on or aborts it by the plane's verdict. Replies that do not belong to the
// running operation are dropped after they have been taken off the queue.
extern "C" void instmgr_sdr_check_sdr_admin_comp_reply_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_check_sdr_admin_comp_reply *reply,
                                                          uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_sdr_check_sdr_admin_comp_reply_cb";
    INSTMGR_LOG("Received check_sdr_admin_comp reply from tolv_instmgr\n");
    // The request waited on the plane's queue: take it off first, and answer
    // only the operation that asked.
    bool live = context != nullptr && instcm_cxt_valid(context) && context == gl.fctx;
    dequeue_valid(context);
    if (!live || gl.op_in_progress == 0) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0)
        INSTMGR_LOG("Received check_sdr_admin_comp reply with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("flags=0x%x, cxt=0x%lx, errno=%d\n", flags, reinterpret_cast<unsigned long>(context),
                    reply->err_no);
    instmgr_log_internal('I', gl.sync_op, "Checking compatibility with sysadmin\n");
    // Without field 2 there is no verdict to read. This is taken as a plane that lacks the check,
    // and the prepare goes on.
    if (!WIREC_HAS(reply, 2)) {
        INSTMGR_LOG("INFO: Tolvaran do not support tolv_instmgr_sdr_check_sdr_admin_comp \n");
        instmgr_move_prepare_fsm();
        return;
    }
    INSTMGR_LOG("is_sdr_admin_comp : %d\n", static_cast<int>(reply->is_sdr_admin_comp));
    // Shown before the verdict is acted on, so the user sees the reason even when the operation is
    // aborted next.
    if (WIREC_HAS(reply, 3) && reply->comp_log != nullptr) {
        instmgr_log_internal('I', gl.sync_op, "%s", reply->comp_log);
        INSTMGR_LOG("comp_log : %s\n", reply->comp_log);
    }
    // 0 aborts the prepare and returns, so the step forward below is not taken as well.
    if (reply->is_sdr_admin_comp == 0) {
        INSTMGR_LOG("Major changes detetcted , abort operation\n");
        instmgr_fsm_abt_prepare_op();
        return;
    }
    instmgr_move_prepare_fsm();
}
