// The timer dispatcher of the daemon's tree (the agent-down timers are
// started by the agent watch; each leaf type's handler is registered by its
// owner at start-up) and the state timer. Everything here runs on
// the reactor thread.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_node.h"
#include "core/ports.h"

namespace
{
constexpr uint32_t k_leaf_type_max = 8;

// The handlers by leaf type; the state timer's is this file's own, the others
// are their owners', registered at start-up.
instmgr_leaf_handler_t k_leaf_handlers[k_leaf_type_max] = {nullptr, nullptr, instmgr_fsm_timer_expired};
} // namespace

extern "C" void instmgr_timer_handler_register(uint32_t type, instmgr_leaf_handler_t handler)
{
    if (type < k_leaf_type_max)
        k_leaf_handlers[type] = handler;
}

extern "C" instmgr_leaf_handler_t instmgr_timer_handler_of(uint32_t type)
{
    return type < k_leaf_type_max ? k_leaf_handlers[type] : nullptr;
}

extern "C" void instmgr_timer_cb(treetimer_tree_t *tree, void *ctx)
{
    while (treetimer_leaf_t *leaf = treetimer_tree_first_expired(tree)) {
        treetimer_leaf_stop(leaf);
        uint32_t type = treetimer_leaf_get_type(leaf);
        if (instmgr_leaf_handler_t h = instmgr_timer_handler_of(type))
            h(leaf, ctx);
        else
            INSTMGR_LOG("ERROR: %s invalid timer type: %d\n", "instmgr_timer_cb", type);
    }
}

extern "C" void instmgr_fsm_timer_stop_leaf(void)
{
    if (!instmgr_fsm_timer_running)
        return;
    treetimer_leaf_stop(gl.fsm_timer_leaf);
    instmgr_fsm_timer_running = 0;
    INSTMGR_LOG("Timer stopped\n");
}

extern "C" void instmgr_fsm_timer_start_leaf(int32_t seconds)
{
    instmgr_fsm_timer_stop_leaf();
    struct timespec d = {seconds, 0};
    treetimer_leaf_start(gl.fsm_timer_leaf, &d);
    instmgr_fsm_timer_running = 1;
    INSTMGR_LOG("Timer started (%ds)\n", seconds);
}

extern "C" void instmgr_fsm_extend_timer(treetimer_leaf_t *leaf, uint32_t seconds)
{
    if (leaf == nullptr)
        return;
    struct timespec left = {0, 0};
    treetimer_leaf_remaining(leaf, &left);
    int32_t d = static_cast<int32_t>(seconds - static_cast<uint32_t>(left.tv_sec));
    if (d > 0) {
        struct timespec by = {d, 0};
        treetimer_leaf_update(leaf, &by);
        INSTMGR_LOG("Extended timer by %d, now expires in %d secs\n", d, static_cast<int32_t>(seconds));
    } else {
        INSTMGR_LOG("Did not extend timer by %d. Remain %ld secs\n", static_cast<int32_t>(seconds),
                    static_cast<long>(left.tv_sec));
    }
}

extern "C" void instmgr_fsm_extend_op_timer(uint32_t seconds)
{
    instmgr_fsm_extend_timer(gl.fsm_timer_leaf, seconds);
}

extern "C" void instmgr_fsm_timer_expired(treetimer_leaf_t *, void *)
{
    INSTMGR_LOG("Timeout happened\n");
    instmgr_fsm_timer_running = 0;
    // The time-out is taken at once, ahead of the events already queued.
    if (instmgr_fsm_on_ev_inst_timeout(&gl.fsm) < 0)
        INSTMGR_LOG("FSA error state detected, on timer event.\n");
}
