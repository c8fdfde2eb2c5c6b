// The timer dispatcher of the daemon's tree, the state timer and the
// agent-down timers. Everything here runs on the reactor thread.
#include "instmgr_daemon.h"
#include "instmgr_fsm_node.h"
#include "ports.h"

#include <cerrno>
#include <cstring>

namespace
{
// Agent-down timers run this long.
const struct timespec k_agt_down_ts = {45, 0};

} // namespace

extern "C" instmgr_leaf_handler_t instmgr_timer_handler_of(uint32_t type)
{
    switch (type) {
    case INSTMGR_TIMER_SERVICE:
        return instmgr_service_timer_cb;
    case INSTMGR_TIMER_FSM:
        return instmgr_fsm_timer_expired;
    case INSTMGR_TIMER_MFL:
        return instmgr_rp_sync_mfl_timer_cb;
    case INSTMGR_TIMER_SHOW:
        return instmgr_show_timer;
    case INSTMGR_TIMER_AGENT_DOWN:
        return instmgr_agt_down_timer_cb;
    default:
        return nullptr;
    }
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

extern "C" uint64_t instmgr_start_agt_down_timer(instmgr_fsm_node_rec *node, uint32_t ip, uint32_t pid)
{
    if (node == nullptr)
        return INSTMGR_RC_NULL;
    INSTMGR_LOG("Handing instagt down for node %d.%d.%d.%d, status=%d\n", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                ip & 0xff, node->state);
    if (node->down_timer != nullptr)
        instmgr_stop_node_timer(node);
    treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
    if (root == nullptr) {
        int e = errno;
        INSTMGR_LOG("ERROR: Failed to get global timer_tree root: %d(%s)\n", e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    treetimer_leaf_t *leaf = treetimer_leaf_new(gl.timer_tree, root, INSTMGR_TIMER_AGENT_DOWN, node);
    if (leaf == nullptr) {
        int e = errno;
        INSTMGR_LOG("ERROR: Failed to create down_timer_leaf: %d(%s)\n", e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    node->down_timer = leaf;
    INSTMGR_LOG("Start agt down timer (%lus) for node %d.%d.%d.%d, pid=%d\n",
                static_cast<unsigned long>(k_agt_down_ts.tv_sec), ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                ip & 0xff, static_cast<int>(pid));
    treetimer_leaf_start(leaf, &k_agt_down_ts);
    return 0;
}
