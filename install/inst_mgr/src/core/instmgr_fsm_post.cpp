// The one-event-per-state guard: the production entry of the post door.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"

// Posts come from the reactor, the service thread, data-manager threads and
// workers: the guard is taken with one atomic exchange, so of two racing
// posters in one state visit only one posts.
extern "C" int32_t instmgr_fsm_post_once(const char *func, int line, instmgr_fsm_poster_t poster, uint32_t event)
{
    const char *name = instmgr_fsm_event_name(event);
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr && __atomic_exchange_n(&op->event_sent, 1u, __ATOMIC_ACQ_REL) != 0) {
        INSTMGR_LOG("%s %d: event already sent to current state\n", func, line);
        return 1;
    }
    int32_t rc = poster(&gl.fsm, 0, 0);
    if (rc != 0) {
        INSTMGR_LOG("ERROR: %s failed to send %s to state machine, rc=%ld\n", func, name, static_cast<long>(rc));
        if (op != nullptr)
            __atomic_store_n(&op->event_sent, 0u, __ATOMIC_RELEASE);
        return rc;
    }
    INSTMGR_LOG("%s %d: send %s to state machine\n", func, line, name);
    return 0;
}
