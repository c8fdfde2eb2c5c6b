// The administration plane's answers to the extract's three steps: its
// precheck, its distribution and its start. Every path that misses the
// step's handler aborts.
#include "ops/extract/instmgr_extract.h"

#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

using swd::plane_reply::op_record;
using swd::plane_reply::step_action;
using swd::plane_reply::valid_cxt;

namespace
{
// The three extract steps: every path that misses the handler aborts.
template <typename Reply, typename Handler>
void extract_reply(const char *fn, const char *arrival, tolv_instmgr_handle_t *h, const Reply *reply, uint32_t flags,
                   uint32_t error, void *context, Handler handler)
{
    // Logged before the checks, so an answer that is turned away still leaves its arrival in the
    // log.
    INSTMGR_LOG("%s", arrival);
    // A turned-away answer posts EV_INST_ABORT and returns at once, so one call either aborts here
    // or reaches the step's handler, never both.
    auto abort = [] { INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort); };
    // Only the pointers are tested. `flags` and `error` go to the handler untouched, so an answer
    // that carries an error still reaches it and has to be dealt with there.
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        abort();
        return;
    }
    // Must come before the next log line, which casts the context to instcm_cxt and reads through
    // its `tmpl`.
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        abort();
        return;
    }
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr) {
        abort();
        return;
    }
    // An answer counts only while the operation's current step is an extract; one that arrives
    // during another action must not drive the extract's handlers.
    if (step_action(op) != INSTMGR_ACT_EXTRACT) {
        INSTMGR_LOG("%s(%d): Unexpected action for FSM %d\n", fn, __LINE__, step_action(op));
        abort();
        return;
    }
    INSTMGR_LOG("Calling instmgr_fsm_extract_pre_check\n");
    handler(reply, flags, error, context);
}
} // namespace

extern "C" {
// The wrapper takes the reply type from the `reply` argument and calls the handler with that same
// pointer, so a handler that expects another reply type does not compile here.
void instmgr_tolv_instmgr_extract_pre_check_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_extract_pre_check_req_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context)
{
    extract_reply(__func__, "Received SDR repository inventory from tolv_instmgr\n", h, reply, flags, error, context,
                  instmgr_fsm_extract_tol_instmgr_get_pre_check_reply);
}
void instmgr_tolv_instmgr_extract_distribute_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_extract_distribute_req_reply *reply,
                                                      uint32_t flags, uint32_t error, void *context)
{
    extract_reply(__func__, "Received SDR repository inventory from tolv_instmgr\n", h, reply, flags, error, context,
                  instmgr_fsm_extract_tol_instmgr_get_redistrib_reply);
}
void instmgr_tolv_instmgr_extract_start_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_sdr_extract_start_req_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context)
{
    extract_reply(__func__, "Received sdr_extract_start_req from tolv_instmgr\n", h, reply, flags, error, context,
                  instmgr_fsm_extract_tol_instmgr_get_start_reply);
}
}
