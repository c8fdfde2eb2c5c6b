/* The checks the plane's replies share before they hand an answer to the
 * step that asked for it: a live context, the operation record behind it,
 * the action its step runs, and the common pattern of the replies that only
 * hand over. The owners of the replies (ops/, views/) use them.
 *
 * Everything here runs on the reactor thread. */
#ifndef SWD_INSTMGR_TOLV_REPLY_CHECK_H
#define SWD_INSTMGR_TOLV_REPLY_CHECK_H

#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"

namespace swd::plane_reply
{
/* The action of the operation's step. */
inline uint32_t step_action(const instmgr_fsm_operation *op)
{
    uint32_t i = op->fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
}

inline instmgr_fsm_operation *op_of(void *context)
{
    return reinterpret_cast<instmgr_fsm_operation *>(static_cast<instcm_cxt *>(context));
}

inline bool valid_cxt(void *context)
{
    return context != nullptr && instcm_cxt_valid(context);
}

/* Takes a live context off its event. */
inline void dequeue(void *context)
{
    if (valid_cxt(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
}

/* The operation record behind a valid context of label 1, or nullptr
 * (logged). */
inline instmgr_fsm_operation *op_record(const char *fn, void *context)
{
    auto *cxt = static_cast<instcm_cxt *>(context);
    if (cxt->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, cxt->tmpl->label);
        return nullptr;
    }
    return op_of(context);
}

/* Which action a step reply is checked against: the step's, the current
 * one, or none (label 1 is enough). */
enum class Check { none, step, current };

/* The common pattern of the replies that only hand over: arrival, a missing
 * handle or reply, the error, a live context of label 1 running the action
 * the reply serves, then the handler. With `dequeue_unhandled`, a reply that
 * reaches no handler takes its context off its event. */
template <typename Reply, typename Handler>
void hand_over(const char *fn, const char *arrival, Check check, uint32_t action, bool dequeue_unhandled,
               tolv_instmgr_handle_t *h, const Reply *reply, uint32_t flags, uint32_t error, void *context,
               Handler handler)
{
    INSTMGR_LOG("%s", arrival);
    bool handled = false;
    auto done = [&] {
        if (dequeue_unhandled && !handled)
            dequeue(context);
    };
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        done();
        return;
    }
    if (error != 0)
        INSTMGR_LOG("%s received error:%d\n", fn, static_cast<int>(error));
    else
        INSTMGR_LOG("%s: flags=0x%x, cxt=0x%lx, errmsg=%s\n", fn, flags, reinterpret_cast<unsigned long>(context),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr) {
        done();
        return;
    }
    uint32_t running = check == Check::step ? step_action(op) : op->fsm_op.current_action;
    if (check != Check::none && running != action) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, running);
        done();
        return;
    }
    handled = true;
    handler(reply, flags, error, context);
}
} // namespace swd::plane_reply
#endif
