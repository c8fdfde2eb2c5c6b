// Install agents going down and coming back during an operation. Package
// distribution reports every change of a node's agent (a restarted agent is a
// new process: down with its old pid, up with the new one). A node of the
// operation whose agent went down gets an agent-down timer, whether its answer
// was awaited or already in; when the agent comes back in time the awaited
// message is sent again to that node alone, otherwise the node counts as
// answered with an error and the operation goes on without it.
// Everything here runs on the reactor thread, like the reply handlers that
// update the same tracking table.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_ip4.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_track.h"
#include "instcomm_pkgkind.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
// Result of a node whose agent stayed down.

constexpr uint32_t k_msg_swc_end = 4;
constexpr uint32_t k_reset_restarts = 1;

bool op_awaits_reply()
{
    return gl.fctx != nullptr && gl.fctx->expected_msg_id != 0 && gl.op_in_progress != 0;
}

// A node that is not awaited but still takes part in the operation: it
// answered the current step, or the next step is not sent yet, and it has
// not failed. One whose agent restart is awaited is followed as such.
bool still_in(const instmgr_fsm_node_rec &n)
{
    return (n.state == INSTMGR_NODE_ANSWERED || n.state == INSTMGR_NODE_IDLE) && n.error == 0 && n.restart_status != 1;
}

constexpr uint32_t k_msg_id_max = 64;

uint64_t resend_disk_space(uint32_t node_ip)
{
    return instmgr_fsm_disk_space_precheck_zorv(node_ip, gl.disk_precheck_text);
}

// The senders of the messages an operation may be waiting for, by the
// message id it waits for: the generic rounds' here, the operations' own
// registered by them at start-up.
struct Resends {
    instmgr_agt_msg_resend_t send[k_msg_id_max];
};
constexpr Resends generic_resends()
{
    Resends r{};
    r.send[26] = instmgr_send_self_test_mc_msg;
    r.send[27] = resend_disk_space;
    return r;
}
Resends k_resends = generic_resends();

// Sends the awaited message again to one node.
void resend_uc_msg(uint32_t msg_id, uint32_t node_ip)
{
    static const char *const fn = "instmgr_resend_uc_msg";
    instmgr_agt_msg_resend_t send = msg_id < k_msg_id_max ? k_resends.send[msg_id] : nullptr;
    if (send == nullptr) {
        INSTMGR_LOG("WARNING: msg_id=%d not handled in %s \n", static_cast<int>(msg_id), fn);
        return;
    }
    INSTMGR_LOG("Resending %s to node %d.%d.%d.%d\n", instmgr_msg_id_to_str(msg_id), IP4(node_ip));
    if (uint64_t rc = send(node_ip); rc != 0)
        INSTMGR_LOG("ERROR! %s failed to resend msg_id=%d, rc=%ld\n", fn, static_cast<int>(msg_id),
                    static_cast<long>(rc));
}

// The display name of a node from its internal address ("" when unknown).
void node_name_of(uint32_t node_ip, char (&name)[INSTMGR_NODE_NAME_LEN])
{
    name[0] = '\0';
    uint32_t id = 0;
    if (nodeid_from_InternalEtherIPAddr(node_ip, &id) != 0 || instmgr_ports.node_name(id, name, sizeof name) != 0)
        std::snprintf(name, sizeof name, "%d.%d.%d.%d", IP4(node_ip));
}
} // namespace

extern "C" void instmgr_agent_resend_register(uint32_t msg_id, instmgr_agt_msg_resend_t send)
{
    if (msg_id < k_msg_id_max)
        k_resends.send[msg_id] = send;
}

extern "C" void instmgr_recv_chng_hdlr(uint32_t node_ip, uint32_t pid, uint32_t up, void *)
{
    INSTMGR_LOG("Node IP %d.%d.%d.%d PID %d went %s.\n", IP4(node_ip), static_cast<int>(pid), up ? "UP" : "DOWN");
    instmgr_reload_watch_agent_change(node_ip);
    instmgr_fsm_operation *op = gl.fctx;
    if (gl.op_in_progress == 0 || op == nullptr || op->node_tbl == nullptr) {
        if (up)
            instmgr_rp_sync_agent_up();
        return;
    }
    if (op->expected_msg_id != 0)
        INSTMGR_LOG("Tracktable expects message %d, node_cnt=%d, pending_replies=%d\n",
                    static_cast<int>(op->expected_msg_id), static_cast<int>(op->node_cnt),
                    static_cast<int>(op->pending_replies));
    int32_t i = instmgr_fsm_track_tbl_find_node(node_ip);
    instmgr_fsm_node_rec *n = i >= 0 ? &op->node_tbl[i] : nullptr;
    const bool awaits = op_awaits_reply();
    bool restarting = awaits && n != nullptr && op->agent_restart_pending != 0 && n->restart_status == 1;
    // A node of the operation whose answer to the step is in, or that waits
    // between two steps, is waited for the same way: when its agent stays
    // down it is lost to the operation, rather than sent the next step while
    // down and waited for until the step's own timer ends.
    bool waited = n != nullptr && (n->state == INSTMGR_NODE_WAITING ? awaits : still_in(*n));
    if (!waited && !restarting) {
        INSTMGR_LOG("Node is not part of current operation, ignoring status change\n");
        if (up)
            instmgr_rp_sync_agent_up();
        return;
    }
    if (!up) {
        instmgr_start_agt_down_timer(n, node_ip, pid);
        instmgr_fsm_track_tbl_note_waiting();
        return;
    }
    instmgr_stop_node_timer(n);
    instmgr_fsm_track_tbl_note_waiting();
    if (n->state == INSTMGR_NODE_WAITING)
        resend_uc_msg(op->expected_msg_id, node_ip);
    if (restarting) {
        if (uint64_t rc = instmgr_fsm_track_tbl_set_restart_status(node_ip, 2); rc != 0)
            INSTMGR_LOG("ERROR! %s failed to update instagt restart status in track tble, rc=%ld\n",
                        "instmgr_recv_chng_hdlr", static_cast<long>(rc));
        if (instmgr_fsm_track_tbl_restarts_done()) {
            INSTMGR_LOG("All pending instagt restarts done, proceed. \n");
            op->agent_restart_pending = 0;
            swd::op_kind_call(&instmgr_op_kind::swc_end_subop, "swc_end_subop", INSTMGR_RC_FAILED, k_reset_restarts,
                              k_msg_swc_end);
        }
    }
    instmgr_rp_sync_agent_up();
}

extern "C" void instmgr_fsm_node_lost(instmgr_fsm_node_rec *n, uint64_t result)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || n == nullptr)
        return;
    char name[INSTMGR_NODE_NAME_LEN];
    node_name_of(n->nodeid, name);
    // Past its last action (the self test after the change) a node is lost
    // to that last action, as one lost during the change.
    uint32_t idx = op->fsm_op.action_index;
    if (idx >= op->fsm_input.action_cnt && op->fsm_input.action_cnt > 0)
        idx = op->fsm_input.action_cnt - 1;
    const char *action = instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op->fsm_input.action[idx] : 0);
    n->last_error = INSTMGR_RC_UNRESPONSIVE;
    std::snprintf(n->last_text, sizeof n->last_text, "%s has become unresponsive during %s", name, action);
    // A node that answered the step is lost the same way; the answers the
    // step awaits stay as they were.
    if (n->state == INSTMGR_NODE_WAITING) {
        if (op->pending_replies > 0)
            --op->pending_replies;
    } else if (!still_in(*n)) {
        return;
    }
    n->state = INSTMGR_NODE_FAILED;
    n->error = result;
    instmgr_log_internal('I', gl.sync_op, "%s went down during %s\n", name, action);
    instmgr_fsm_track_tbl_note_waiting();
}

extern "C" void instmgr_agt_down_timer_cb(treetimer_leaf_t *leaf, void *)
{
    auto *n = static_cast<instmgr_fsm_node_rec *>(treetimer_leaf_get_context(leaf));
    if (n == nullptr) {
        INSTMGR_LOG("ERROR: agt_down timer expire callback has null context\n");
        treetimer_leaf_stop(leaf);
        return;
    }
    // A node that has answered still counts while its agent's restart is
    // awaited: when that agent stays down its restart is given up, so that
    // the change goes on instead of waiting for the state timer. One that
    // answered the step, or waits for the next, is lost to the operation;
    // only a node whose answer was awaited can end the step.
    bool restarting = gl.fctx != nullptr && gl.fctx->agent_restart_pending != 0 && n->restart_status == 1;
    const bool awaited = op_awaits_reply() && (n->state == INSTMGR_NODE_WAITING || restarting);
    if (gl.op_in_progress == 0 || gl.fctx == nullptr || (!awaited && !still_in(*n))) {
        treetimer_leaf_stop(leaf);
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    INSTMGR_LOG("Timeout wait for node up event from %u.%u.%u.%u,treat as node down\n", IP4(n->nodeid));
    INSTMGR_LOG("Tracktable expects message %s, node_cnt=%d, pending_replies=%d\n",
                instmgr_msg_id_to_str(op->expected_msg_id), static_cast<int>(op->node_cnt),
                static_cast<int>(op->pending_replies));
    instmgr_fsm_node_lost(n, INSTMGR_RC_UNRESPONSIVE);
    if (!awaited) {
        treetimer_leaf_stop(leaf);
        return;
    }
    if (n->restart_status == 1) {
        n->restart_status = 0;
        INSTMGR_LOG("Unset instagt pending restart flag (timeout)\n");
    }
    if (op->agent_restart_pending != 0 && instmgr_fsm_track_tbl_restarts_done()) {
        op->agent_restart_pending = 0;
        INSTMGR_LOG("No other instagt restarts pending.\n");
    }
    if (op->pending_replies == 0 && op->agent_restart_pending == 0) {
        instmgr_kick_start_fsm();
        return;
    }
    treetimer_leaf_stop(leaf);
}
