// The administration plane's answers before an operation starts: its disk
// space check, and the record of a service pack brought in or taken out.
// Each handler takes the operation record off its event and ends the
// waiting state with one event, or hands over to the next step.
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "plane/instmgr_replies.h"

#include "inst_safety.h"

#include <cstdlib>
#include <cstring>

namespace
{
constexpr const char *k_disk_phrase = "while handling disk space precheck";
constexpr const char *k_knock_phrase = "while updating software information for SP";

// The error text goes in before the abort event is posted, and only when an operation record
// exists to hold it. The event itself is posted in both cases.
void abort_with(const char *phrase)
{
    if (gl.fctx != nullptr)
        instmgr_fsm_set_error_text(phrase);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// The common start of the plane's answers here: false (the operation
// aborted) when the reply cannot be handed on.
bool usable_reply(const void *h, const void *reply, uint32_t error, void *context, const char *fn, int line,
                  const char *invalid, const char *phrase)
{
    // A missing reply is accepted as long as an error comes with it, because the handlers end on
    // the error before they read the reply. A null reply with error 5 passes on, while a null
    // reply with error 0 stops here.
    if (h == nullptr || (reply == nullptr && error == 0)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, line);
    } else if (!instcm_cxt_valid(context)) {
        // The caller's text serves as the format. The service pack text has a %s that takes this
        // name; the disk space text has no conversion and leaves the argument unused.
        INSTMGR_LOG(invalid, "instmgr_sdr_knock_or_add_sp_reply_cb");
    } else {
        return true;
    }
    // A missing handle or reply can still come with a live context. No handler will run for it, so
    // it has to leave its event here. An invalid context fails the test again and is not touched.
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    abort_with(phrase);
    return false;
}

// Ends the waiting state after a check that gave no usable answer. A forced operation starts all
// the same, any other is aborted. Without an operation record no event is posted at all.
void disk_check_failed()
{
    if (gl.fctx == nullptr) {
        INSTMGR_LOG("ERROR: Failed to send abort event\n");
        return;
    }
    // The text is set before the force flag is looked at, so a forced operation that goes on
    // carries it too.
    instmgr_fsm_set_error_text("to complete disk space check on Sysadmin. Please retry the operation.");
    if (gl.fctx->force != 0)
        INSTMGR_FSM_POST(EV_INST_OP_START, ev_inst_op_start);
    else
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
} // namespace

extern "C" void
instmgr_tolv_instmgr_disk_space_precheck_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_instmgr_disk_space_precheck_reply *reply,
                                                  uint32_t flags, uint32_t error, void *context)
{
    // When this returns false the abort event is already posted and a live context is off its
    // event, so the callback must do nothing more than return.
    if (!usable_reply(h, reply, error, context, "instmgr_tolv_instmgr_disk_space_precheck_reply_cb", __LINE__,
                      "ERROR! Invalid context ptr for disk_space_precheck reply\n", k_disk_phrase))
        return;
    INSTMGR_LOG("DEBUG: Valid context with label=%d for disk_space_precheck reply\n",
                static_cast<instcm_cxt *>(context)->tmpl->label);
    // The reply may be read only in the branch without an error, since usable_reply lets a null
    // one through when an error is set.
    if (error != 0)
        INSTMGR_LOG("ERROR! Received disk_space_precheck_reply with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("Received disk precheck, flags=0x%x, cxt=0x%lx, errno=%ld, errmsg=%s, ", flags,
                    reinterpret_cast<unsigned long>(context), static_cast<long>(reply->err_no),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    instmgr_fsm_tolv_disk_space_precheck_reply_handler(reply, flags, error, context);
}

extern "C" void
instmgr_fsm_tolv_disk_space_precheck_reply_handler(const wirec_tolv_instmgr_disk_space_precheck_reply *reply,
                                                   uint32_t flags, uint32_t error, void *context)
{
    // The context leaves its event before any check, so that every return below has it done. The
    // callback has already found the context valid.
    instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    // Failures are collected in this flag rather than returned at once, so that they all reach the
    // single call of disk_check_failed below.
    bool ok = true;
    if (error != 0) {
        INSTMGR_LOG("ERROR! Install disk_space_precheck reply handler received  CAPI error: %d\n",
                    static_cast<int>(error));
        ok = false;
    } else if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("ERROR! Install disk_space_precheck reply handler received unexpected CAPI flags: %x\n", flags);
        ok = false;
    }
    // The presence bit and the pointer are both tested, as the text is copied next. After an
    // earlier failure the reply may be null, and the leading test of the flag keeps it from being
    // read.
    if (ok && (!WIREC_HAS(reply, 3) || reply->disk_space == nullptr)) {
        INSTMGR_LOG("WARNING: disk space data is empty from tolvaran skip disk space check on Zorv\n");
        ok = false;
    } else if (ok) {
        // The text of an earlier check is released first. If the copy then fails, the global holds
        // null and not a freed pointer.
        std::free(gl.disk_precheck_text);
        gl.disk_precheck_text = strdup(reply->disk_space);
        if (gl.disk_precheck_text == nullptr) {
            INSTMGR_LOG("WARNING: Failed to allocate memory for disk space data\n");
            ok = false;
        }
    }
    // The marker file turns even a good answer into a failed check. The text copied above stays in
    // the global.
    if (inst_marker_exists("/tmp/inst_idspe_tol")) {
        INSTMGR_LOG("UT: Internal error from tolvaran during diskspace check\n");
        ok = false;
    }
    if (!ok) {
        disk_check_failed();
        return;
    }
    // An error number from the plane does not stop the operation here. It is kept as the failure
    // code, its message goes to the operation's log, and the node's own check still runs with the
    // plane's text.
    if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR! Failed to disk space check: rc=0x%lx\n", static_cast<unsigned long>(reply->err_no));
        gl.op_failure_rc = reply->err_no;
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "%s\n", reply->errmsg);
    }
    // No event is posted on this path; the node's part of the check takes over the waiting state.
    instmgr_install_disk_space_precheck_zorv(gl.disk_precheck_text);
}

extern "C" void instmgr_sdr_knock_or_add_sp_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_knock_or_add_sp_reply *reply, uint32_t flags,
                                                     uint32_t error, void *context)
{
    // The %s in this text is filled in by usable_reply.
    if (!usable_reply(h, reply, error, context, "instmgr_sdr_knock_or_add_sp_reply_cb", __LINE__,
                      "ERROR! Invalid context ptr for %sreply\n", k_knock_phrase))
        return;
    INSTMGR_LOG("DEBUG: Valid context with label=%d for %s reply\n", static_cast<instcm_cxt *>(context)->tmpl->label,
                "instmgr_sdr_knock_or_add_sp_reply_cb");
    if (error != 0)
        INSTMGR_LOG("ERROR! Received knock_or_add_sp reply with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("Received knock_or_add_sp, flags=0x%x, cxt=0x%lx, errno=%ld, errmsg=%s, ", flags,
                    reinterpret_cast<unsigned long>(context), static_cast<long>(reply->err_no),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    instmgr_fsm_tolv_knock_or_add_sp_reply_handler(reply, flags, error, context);
}

extern "C" void instmgr_fsm_tolv_knock_or_add_sp_reply_handler(const wirec_tolv_sdr_knock_or_add_sp_reply *reply,
                                                               uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_fsm_tolv_knock_or_add_sp_reply_handler";
    // The context is taken off first because each failure below returns early.
    instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (error != 0) {
        INSTMGR_LOG("SPERROR: %s received CAPI error code:%d\n", fn, static_cast<int>(error));
        abort_with(k_knock_phrase);
        return;
    }
    if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("SPERROR: %s received unexpected  CAPI flags:%x\n", fn, flags);
        abort_with(k_knock_phrase);
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    // A refusal by the plane ends the operation, unlike in the disk space answer. The log gets the
    // plane's own message when there is one, otherwise a general line.
    if (reply->err_no != 0) {
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "%s", reply->errmsg);
        else
            instmgr_log_internal('I', gl.sync_op, "Failed to update software information for SP\n");
        abort_with(k_knock_phrase);
        return;
    }
    // The user's abort is looked at only after the plane has reported success, so a failure of the
    // plane is logged as such even if the user aborted meanwhile. The request for the node's own
    // part is then not sent.
    if (op != nullptr && op->fsm_op.user_abort != 0) {
        // The index counts from 0 and the log line from 1, so index 0 is printed as "Action 1". An
        // index at INSTMGR_ACTION_MAX or beyond gives action 0 in place of a read past the array.
        uint32_t i = op->fsm_op.action_index;
        uint32_t action = i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
        const instmgr_op_kind *kind = instmgr_op_kind_of(action);
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n", i + 1,
                             kind != nullptr && kind->action_word != nullptr ? kind->action_word : "");
        abort_with(k_knock_phrase);
        return;
    }
    // When the request goes out, this handler posts no event and the operation stays waiting. Only
    // a request that could not be sent is aborted here.
    uint64_t rc = instmgr_fsm_knock_or_add_sp(0);
    if (rc != 0) {
        INSTMGR_LOG("SPERROR: %s failed to send request to Zorv for add/remove SPrc=%ld\n", fn, static_cast<long>(rc));
        abort_with(k_knock_phrase);
    }
}
