// The administration plane's answers the activate takes: the activate
// itself, the sorted packages and the software-profile update of the
// software change it shares with the deactivate, and the cross-VM SMU
// activate and its clean-up.
#include "core/instmgr_op_kinds.h"

#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_generic.h"
#include "ops/activate/instmgr_activate.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

using swd::plane_reply::Check;
using swd::plane_reply::hand_over;
using swd::plane_reply::op_record;
using swd::plane_reply::step_action;
using swd::plane_reply::valid_cxt;

namespace
{
constexpr const char *k_reload_advice = "Please reload the system which will rollback to committed software before "
                                        "you proceed with next Install operation\n";
} // namespace

extern "C" {
// Works as a filter in front of instmgr_fsm_swc_act_swp_update: the answer is logged, the context
// is checked, and the running step decides whether that handler gets the reply. The activate and
// the deactivate share the handler, so both of their actions pass.
void instmgr_tolv_instmgr_act_swp_update_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_swp_update_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context)
{
    const char *fn = __func__;
    (void)h;
    // A non-zero error is logged alone. The reply's fields are read for the log only when error is
    // 0 and the reply is not null.
    if (error != 0)
        INSTMGR_LOG("Rxd tolvaran reply for SW Profile update, error:%d\n", static_cast<int>(error));
    else if (reply != nullptr)
        INSTMGR_LOG("Rxd tolvaran reply for SW Profile update, flags=0x%x, errno=%d, errmsg=%s\n", flags, reply->err_no,
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    // Operation code 8 is handed on before any context check.
    if (reply != nullptr && WIREC_HAS(reply, 5) != 0 && reply->sp_status == 8)
        instmgr_fsm_swc_act_swp_update(reply, flags, error, context);
    if (reply == nullptr)
        return;
    // The context is checked before op_record, which takes the operation from it. A pointer that
    // fails is only logged, and the state machine hears nothing of the reply.
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr 0x%p\n", fn, context);
        return;
    }
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr)
        return;
    // The action is that of the operation's current step, so an answer arriving while some other
    // step runs is logged and goes no further here.
    uint32_t action = step_action(op);
    if (action == INSTMGR_ACT_ACTIVATE || action == INSTMGR_ACT_DEACTIVATE)
        instmgr_fsm_swc_act_swp_update(reply, flags, error, context);
    else
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, action);
}

// Makes no check of its own: a null reply is logged as errno 0 with "<EMPTY>" and still goes to
// the handler, as does a non-zero error, so the handler has to deal with both.
void instmgr_tolv_instmgr_seq_sort_pkgs_reply_cb(tolv_instmgr_handle_t *,
                                                 const wirec_tolv_sdr_install_seq_sort_pkgs_reply *reply,
                                                 uint32_t flags, uint32_t error, void *context)
{
    INSTMGR_LOG("Received sorted packages from from tolv_instmgr, flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s", flags,
                reinterpret_cast<unsigned long>(context), reply != nullptr ? reply->err_no : 0,
                reply != nullptr ? swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg) : "<EMPTY>");
    instmgr_fsm_swc_sort_pkgs_reply_handler(reply, flags, error, context);
}

void instmgr_tolv_instmgr_install_activate_reply_cb(tolv_instmgr_handle_t *h,
                                                    const wirec_tolv_sdr_install_activate_reply *reply, uint32_t flags,
                                                    uint32_t error, void *context)
{
    // The shared hand_over does the work here, with Check::none and
    // instmgr_fsm_act_tolv_activate_lv as the handler for the reply.
    hand_over(__func__, "Received activate reply from tolv_instmgr\n", Check::none, 0, false, h, reply, flags, error,
              context, instmgr_fsm_act_tolv_activate_lv);
}
}

// Turns the answer into one event for the state machine. A result of 0 posts
// EV_INST_STATE_SUCCESS; any other, say 7, tells the user to reload and posts EV_INST_ABORT.
extern "C" void instmgr_tolv_instmgr_crvm_smu_activate_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_inst_crvm_smu_activate_reply *reply,
                                                          uint32_t, uint32_t, void *context)
{
    // Done before the test for a running operation, so a late answer still takes its context off
    // the queue.
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    // A null handle or reply has no result to read, so INSTMGR_RC_NULL takes its place.
    long rc = h == nullptr || reply == nullptr ? static_cast<long>(INSTMGR_RC_NULL) : static_cast<long>(reply->result);
    INSTMGR_LOG("Rxd: Reply from tolvaran inst_mgr on cross vm smu activate, rc = %ld\n", rc);
    // With no operation running, the answer must not post an event or change the status text.
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("No Operation in progress. Ignoring message from tolvaran\n");
        return;
    }
    if (rc == 0) {
        // The slot owns a heap string: the old one is freed before it is replaced, and a literal
        // stored here would break the next free.
        std::free(gl.req_status_text[1]);
        gl.req_status_text[1] = strdup("Activation of sysadmin SMU(s) completed\n");
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    INSTMGR_LOG("Tolvaran returned failure on activating smu's\n");
    instmgr_log_internal('I', gl.sync_op, "Activation on sysadmin failed. Aborting the operation.\n");
    instmgr_log_internal('I', gl.sync_op, "%s", k_reload_advice);
    // Set before the abort event is posted, so that the abort finds the handler for the cross-VM
    // case.
    instmgr_abort_handler_set(INSTMGR_ABORT_CRVM_ACT_DEACT);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Closes the clean-up whatever the plane answered: a failure changes the log and the user's
// message, not the event posted at the end.
extern "C" void
instmgr_tolv_instmgr_crvm_acti_deacti_cleanup_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_crvm_acti_deacti_cleanup_reply *reply,
                                                       uint32_t flags, uint32_t error, void *context)
{
    // Kept in a variable because it decides the log text here and, further down, whether the
    // clean-up counts as failed.
    bool valid = context != nullptr && instcm_cxt_valid(context);
    swd::plane_reply::dequeue(context);
    if (valid) {
        INSTMGR_LOG("INFO: Valid context with label=%d for crvm tolv acti cleanup\n",
                    static_cast<instcm_cxt *>(context)->tmpl->label);
        if (error != 0) {
            INSTMGR_LOG("ERROR! Received crvm tolv acti cleanup with error:%d\n", static_cast<int>(error));
        } else if (reply != nullptr) {
            // The presence index of errmsg is 3 in this message but 2 in the profile and
            // sorted-packages replies, so the test can't be copied between them.
            std::string line =
                swd::format("Received crvm tolv acti cleanup reply, flags=0x%x, cxt=0x%lx, errno=%ld, "
                            "errmsg=%s, ",
                            flags, reinterpret_cast<unsigned long>(context), static_cast<long>(reply->err_no),
                            swd::reply_text_or_empty(WIREC_HAS(reply, 3), reply->errmsg));
            INSTMGR_LOG("INFO: %s\n", line.c_str());
        }
    } else {
        INSTMGR_LOG("ERROR! Invalid context ptr for crvm tolv acti cleanup reply\n");
    }
    // A clean-up the plane reports as failed (its errno) leaves the system
    // as a failed call does: the user is told what recovery takes.
    if (h == nullptr || reply == nullptr || !valid || error != 0 || reply->err_no != 0)
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR! Cross VM activation abort  cleanup failed. 2 reloads will be required to recover "
                             "the system\n");
    // The operation may already be gone. If it is still there, it is marked aborted before the
    // event below, so the success posted there doesn't make it look like a completed activation.
    if (gl.fctx != nullptr) {
        gl.fctx->abort = 1;
        instmgr_fm_fault(gl.my_nodeid, 0);
    }
    // Success here means that the clean-up step is over. It is posted even for an invalid context
    // or a failed clean-up.
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}
