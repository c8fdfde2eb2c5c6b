// The small steps the operations' own states share (instmgr_fsm_step.h).
#include "generic/instmgr_fsm_step.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_generic.h"

void instmgr_step::write(const char *text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text);
}

void instmgr_step::post_abort()
{
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

void instmgr_step::fail_step(const char *phrase)
{
    // The text is stored before the abort is posted, so it is in place when the event is handled.
    instmgr_fsm_set_error_text(phrase);
    post_abort();
}

bool instmgr_step::reply_usable(const char *name, uint32_t flags, uint32_t error, void *context)
{
    // Done before the checks, so a failed reply also leaves the queue.
    if (context != nullptr)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", name, static_cast<int>(error));
        return false;
    }
    // Bit 0 must be set even when there is no error: error 0 with flags 2 is refused.
    if ((flags & 1) == 0) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", name, flags);
        return false;
    }
    return true;
}
