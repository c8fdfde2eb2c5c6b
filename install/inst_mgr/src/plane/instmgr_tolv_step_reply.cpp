// The administration plane's answers to the generic steps routed by the
// running operation's row: the inactive packages (a wildcard match, or the
// operation's own use of the list) and the prepare clean. Each checks that
// its context is still a live operation record, then hands over to the row's
// handler; without one the answer is unexpected during this operation.
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

using swd::plane_reply::Check;
using swd::plane_reply::dequeue;
using swd::plane_reply::hand_over;
using swd::plane_reply::op_of;
using swd::plane_reply::op_record;
using swd::plane_reply::step_action;
using swd::plane_reply::valid_cxt;

extern "C" void instmgr_tolv_instmgr_get_inactive_reply_cb(tolv_instmgr_handle_t *h,
                                                           const wirec_tolv_sdr_get_inactive_reply *reply,
                                                           uint32_t flags, uint32_t error, void *context)
{
    const char *fn = __func__;
    INSTMGR_LOG("Received inactive packages from tolv_instmgr\n");
    dequeue(context);
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0) {
        INSTMGR_LOG("Received instmgr get_inactive cb with error:%d\n", static_cast<int>(error));
        return;
    }
    if (!valid_cxt(context)) {
        INSTMGR_LOG("Invalid ctx received\n");
        return;
    }
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr)
        return;
    if (op->wildcard_pending != 0) {
        uint32_t action = step_action(op);
        const instmgr_op_kind *kind = instmgr_op_kind_of(action);
        if (kind == nullptr || kind->inactive_wildcards == 0) {
            INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, action);
            return;
        }
        INSTMGR_LOG("Calling instmgr_fsm_match_wild_card_against_inact_repo\n");
        op->wildcard_pending = 0;
        instmgr_fsm_match_wild_card_against_inact_repo(reply, flags, error, static_cast<instcm_cxt *>(context));
        return;
    }
    uint32_t n = WIREC_HAS(reply, 4) != 0 ? reply->pkgs_cnt : 0;
    if (n == 0) {
        INSTMGR_LOG("Error: Total Inactive pkgs %d \n", 0);
        instmgr_log_internal('I', gl.sync_op, "Error: No inactive package(s) in software repository\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    const instmgr_op_kind *kind = instmgr_op_kind_of(op->fsm_op.current_action);
    if (kind == nullptr || kind->inactive_reply == nullptr) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, op->fsm_op.current_action);
        return;
    }
    kind->inactive_reply(op, reply);
}

extern "C" void instmgr_tolv_instmgr_prep_clean_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_sdr_install_prepare_clean_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context)
{
    const char *fn = __func__;
    // Checked as every handed-over reply is; a reply that reaches no taker
    // takes its context off its event.
    hand_over(fn, "Received prepare clean reply from tolv_instmgr\n", Check::none, 0, true, h, reply, flags, error,
              context, [fn](const wirec_tolv_sdr_install_prepare_clean_reply *r, uint32_t fl, uint32_t er, void *cx) {
                  instmgr_fsm_operation *op = op_of(cx);
                  if (instmgr_fsm_first_spawn_clean_reply(op) != 0)
                      return;
                  // The operation's row says who takes the answer.
                  const instmgr_op_kind *kind = instmgr_op_kind_of(op->fsm_op.current_action);
                  if (kind == nullptr || kind->prep_clean_reply == nullptr) {
                      INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, op->fsm_op.current_action);
                      dequeue(cx);
                      return;
                  }
                  kind->prep_clean_reply(r, fl, er, cx);
              });
}
