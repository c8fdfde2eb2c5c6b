// The node tracking table: which nodes an install message waits for, what
// each answered, restarts of their agents and the nodes that stayed silent.
#include "generic/instmgr_fsm_track.h"
#include "core/instmgr_ip4.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "inst_safety.h"
#include "noderoot.h"
#include "pkgdist_ctrl_send.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" void instmgr_get_node_status(uint32_t *ips, uint32_t count);

namespace
{
constexpr uint32_t k_card_class_all = 3;
constexpr uint32_t k_card_class_list = 4;
constexpr uint32_t k_msg_class_install = 2;
constexpr uint32_t k_msg_verify_done = 15;
constexpr uint32_t k_msg_self_test_done = 26;
// Non-zero results that still count as a good answer, but for message 15 alone; see
// instmgr_fsm_track_tbl_update.
constexpr uint64_t k_verify_ok[] = {INSTCOMM_RC_VERIFY_ANOMALY, INSTCOMM_RC_VERIFY_RESTARTED};
constexpr const char *k_timeout_text = "Operation aborted due to timeout\n";

// A null source becomes the empty string, and text that is too long is cut to n - 1 characters
// with the terminator kept.
void copy_text(char *dst, size_t n, const char *src)
{
    std::snprintf(dst, n, "%s", src != nullptr ? src : "");
}

// The node's name for the operator ("" when unknown).
std::string node_name_at(uint32_t ip)
{
    // Two lookups, address to node id and id to name. The buffer starts empty, so an address
    // without a node id yields "".
    char name[32] = "";
    uint32_t id = 0;
    if (nodeid_from_InternalEtherIPAddr(ip, &id) == 0)
        instmgr_ports.node_name(id, name, sizeof name);
    return name;
}

// The node goes back to idle for the next message. The wait for the agent
// of a node that has not failed goes on: the node went down once its answer
// was in, and it is lost to the operation unless its agent comes back in
// time (the next message's send to it fails meanwhile).
void make_idle(instmgr_fsm_node_rec &n)
{
    if (n.error != 0 || n.state == INSTMGR_NODE_FAILED)
        instmgr_stop_node_timer(&n);
    // last_error and last_text are left alone on purpose of the record: what a node last failed
    // with outlives the round, while error and text belong to the current message.
    n.state = INSTMGR_NODE_IDLE;
    n.error = 0;
    n.text[0] = '\0';
}

// Prepares the existing table for another message. Nodes with an error are passed over and keep
// it, which makes instmgr_fsm_track_tbl_start leave them out of the next wait.
// instmgr_fsm_track_tbl_reset, in contrast, forgives them.
void keep_table(instmgr_fsm_operation *op)
{
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        if (op->node_tbl[i].error == 0)
            make_idle(op->node_tbl[i]);
    op->expected_msg_id = 0;
    op->pending_replies = 0;
    instmgr_fsm_track_tbl_note_waiting();
}

// A new table of `cnt` idle nodes (the old one released already); false
// when out of memory.
bool fill_table(instmgr_fsm_operation *op, const uint32_t *ips, uint32_t cnt)
{
    // Zeroed records have error 0, so the keep_table call that follows a successful build puts
    // each of them into the idle state. The callers refuse a count of 0 beforehand. The operation
    // owns the block until release_table frees it.
    auto *tbl = static_cast<instmgr_fsm_node_rec *>(std::calloc(cnt, sizeof(instmgr_fsm_node_rec)));
    if (tbl == nullptr)
        return false;
    for (uint32_t i = 0; i < cnt; ++i) {
        tbl[i].nodeid = ips[i];
        tbl[i].progress_status = INSTMGR_PROGRESS_IDLE;
        copy_text(tbl[i].action_text, sizeof tbl[i].action_text, "None");
    }
    op->node_tbl = tbl;
    op->node_cnt = cnt;
    return true;
}

void release_table(instmgr_fsm_operation *op)
{
    // The timers go first, because each holds a pointer to its node's record inside the block
    // freed below.
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        instmgr_stop_node_timer(&op->node_tbl[i]);
    std::free(op->node_tbl);
    // Pointer and count are cleared together, so loops over node_cnt do nothing and a second
    // release is harmless.
    op->node_tbl = nullptr;
    op->node_cnt = 0;
    instmgr_fsm_track_tbl_note_waiting();
}

// The fault injection of a restart test: the marker names the number of
// answers still awaited.
void restart_if_marked(uint32_t pending)
{
    // Called before the answer at hand is subtracted: with three answers awaited, including this
    // one, the marker is /tmp/instmgr_pend3. It is removed before the exit so that it fires once.
    std::string marker = "/tmp/instmgr_pend" + std::to_string(pending);
    if (!inst_marker_exists(marker.c_str()))
        return;
    ::unlink(swd::root_path(marker).c_str());
    INSTMGR_LOG("Restarting due to %s\n", marker.c_str());
    instmgr_exit_now(5);
}
} // namespace

// May be called for any record: a null node or one without a timer is left as it is. Clearing
// down_timer makes a repeated call do nothing and lets the waiting text drop its "install agent
// down" remark.
extern "C" void instmgr_stop_node_timer(instmgr_fsm_node_rec *node)
{
    if (node == nullptr || node->down_timer == nullptr)
        return;
    treetimer_leaf_stop(node->down_timer);
    treetimer_leaf_free(node->down_timer);
    node->down_timer = nullptr;
    INSTMGR_LOG("Stopped and deleted timer for node IP %d.%d.%d.%d \n", IP4(node->nodeid));
}

// How long a waited-for node's agent may stay down.
const struct timespec k_agt_down_ts = {45, 0};

// The record itself becomes the timer's context, so it must not move or be freed while the timer
// exists. ip and pid serve the log lines only. On an error the node is left without a timer.
extern "C" uint64_t instmgr_start_agt_down_timer(instmgr_fsm_node_rec *node, uint32_t ip, uint32_t pid)
{
    if (node == nullptr)
        return INSTMGR_RC_NULL;
    INSTMGR_LOG("Handing instagt down for node %d.%d.%d.%d, status=%d\n", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                ip & 0xff, node->state);
    // A second down report replaces the running timer, so the full 45 seconds begin anew and the
    // old leaf is not lost.
    if (node->down_timer != nullptr)
        instmgr_stop_node_timer(node);
    treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
    if (root == nullptr) {
        // Saved at once, since logging may change errno before it is returned.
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

// Rebuilds the whole text from the table rather than editing it, so each change to the table, a
// state or the expected message is followed by a call. With no operation, no expected message or
// no waiting node the text becomes empty and clears the old one.
extern "C" void instmgr_fsm_track_tbl_note_waiting(void)
{
    const instmgr_fsm_operation *op = gl.fctx;
    std::string nodes;
    for (uint32_t i = 0; op != nullptr && op->expected_msg_id != 0 && i < op->node_cnt; ++i) {
        const instmgr_fsm_node_rec &n = op->node_tbl[i];
        if (n.state != INSTMGR_NODE_WAITING)
            continue;
        std::string name = node_name_at(n.nodeid);
        if (name.empty()) {
            // Sixteen bytes just hold the longest dotted address, 15 characters, and its
            // terminator.
            char addr[16];
            std::snprintf(addr, sizeof addr, "%d.%d.%d.%d", IP4(n.nodeid));
            name = addr;
        }
        // A waiting node "a" and a waiting node "b" with its down timer set give "a, b (install
        // agent down)".
        nodes += (nodes.empty() ? "" : ", ") + name + (n.down_timer != nullptr ? " (install agent down)" : "");
    }
    instmgr_edm_set_request_waiting(nodes.empty() ? ""
                                                  : ("Waiting for the answer of node(s): " + nodes + "\n").c_str());
}

// Hands back the agents' addresses without the nodes reported down. The caller owns the list and
// must free it, even when the count is 0 because each node was down.
extern "C" uint32_t instmgr_fsm_live_agent_nodes(uint32_t **ips)
{
    uint32_t *raw = nullptr;
    uint32_t n = static_cast<uint32_t>(instmgr_ports.agent_nodes(k_card_class_all, &raw));
    // The count is passed on unfiltered when there is no list, so callers test the pointer as well
    // as the count.
    if (raw == nullptr) {
        *ips = nullptr;
        return n;
    }
    // Compacts the list in place. kept cannot overtake i, so no unread entry is overwritten: three
    // addresses with the second one down become the first and third, count 2.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = 0;
        bool down = false;
        // Down nodes are recorded by id, hence the conversion. An address that has no id cannot be
        // matched and stays in the list.
        if (nodeid_from_InternalEtherIPAddr(raw[i], &id) == 0)
            for (uint32_t k = 0; k < gl.node_down_cnt && !down; ++k)
                down = gl.node_down_id[k] == id;
        if (down)
            INSTMGR_LOG("Node %d.%d.%d.%d is reported down: left out of the live nodes\n", IP4(raw[i]));
        else
            raw[kept++] = raw[i];
    }
    *ips = raw;
    return kept;
}

// keep 0 builds a new table; other values reuse the present one through keep_table. Either way
// nothing is awaited yet: instmgr_fsm_track_tbl_start must follow before answers are accepted.
extern "C" uint64_t instmgr_fsm_track_tbl_init(uint32_t keep)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", __func__, __LINE__, 0L);
        return INSTMGR_RC_NULL;
    }
    if (keep == 0) {
        // The old table is gone from here on, so an error return before fill_table leaves the
        // operation with no nodes.
        release_table(op);
        uint32_t *raw = nullptr;
        uint32_t dist_cnt = instmgr_fsm_live_agent_nodes(&raw);
        // Frees the list on each return below; fill_table copies the addresses out of it.
        swd::c_ptr<uint32_t> dist_ips(raw);
        uint32_t inv_cnt = gl.node_inv_cnt;
        if (dist_cnt == 0 || inv_cnt == 0) {
            INSTMGR_LOG("ERROR! Invalid agent count: pkgdist:%d, sdr_inv: %d\n", dist_cnt, inv_cnt);
            return INSTMGR_RC_NODE_COUNT;
        }
        if (dist_ips == nullptr) {
            INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", __func__, __LINE__, 0L);
            return INSTMGR_RC_NULL;
        }
        const uint32_t *ips = dist_ips.get();
        uint32_t cnt = dist_cnt;
        bool from_inventory = false;
        // Only the counts are compared, not the addresses. Inventory 4 against 3 live agents
        // builds a table of the 4 inventory nodes and then fails the step; inventory 3 against 4
        // builds the 4 live ones and goes on after a warning.
        if (inv_cnt > dist_cnt) {
            INSTMGR_LOG("WARNING! node count in sdr_invmgr is more (%u) than the ones pkgdist knows about (%u)\n",
                        inv_cnt, dist_cnt);
            ips = gl.node_inv_ip;
            cnt = inv_cnt;
            from_inventory = true;
        } else if (inv_cnt < dist_cnt) {
            INSTMGR_LOG("WARNING! node count in sdr_invmgr is less(%u) than the ones pkgdist knows about(%u)\n",
                        inv_cnt, dist_cnt);
        }
        if (ips == nullptr || !fill_table(op, ips, cnt)) {
            INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", __func__, __LINE__, 0L);
            return INSTMGR_RC_NULL;
        }
        if (from_inventory) {
            // A node of the SDR that distribution does not reach cannot take
            // part: name the silent ones and fail the step.
            instmgr_get_node_status(dist_ips.get(), dist_cnt);
            return INSTMGR_RC_NODE_COUNT;
        }
    }
    keep_table(op);
    return 0;
}

// The tolerant counterpart of instmgr_fsm_track_tbl_init: the table holds the live agents alone,
// and an inventory node without one is logged instead of failing the step. It fails when there is
// no live agent at all or memory runs out.
extern "C" uint64_t instmgr_fsm_track_tbl_init_reachable(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    release_table(op);
    uint32_t *raw = nullptr;
    const uint32_t cnt = instmgr_fsm_live_agent_nodes(&raw);
    swd::c_ptr<uint32_t> ips(raw);
    if (cnt == 0 || ips == nullptr) {
        INSTMGR_LOG("ERROR! No live agent to track\n");
        return INSTMGR_RC_NODE_COUNT;
    }
    // Compares address by address, purely for the log; the table is built from the live list
    // whatever this loop finds.
    for (uint32_t i = 0; i < gl.node_inv_cnt; ++i) {
        bool live = false;
        for (uint32_t k = 0; k < cnt && !live; ++k)
            live = ips.get()[k] == gl.node_inv_ip[i];
        if (!live)
            INSTMGR_LOG("Node %d.%d.%d.%d cannot be reached: left out of the table\n", IP4(gl.node_inv_ip[i]));
    }
    if (!fill_table(op, ips.get(), cnt))
        return INSTMGR_RC_NULL;
    keep_table(op);
    return 0;
}

// Records which nodes take part, by node id, for instmgr_fsm_track_tbl_add_gone_nodes. An existing
// list is kept, so the first call that stores one wins and a later, smaller table cannot shrink
// it.
extern "C" void instmgr_fsm_track_tbl_note_nodes(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->fsm_prep_op.nodeid_list != nullptr || op->node_cnt == 0)
        return;
    auto *ids = static_cast<uint32_t *>(std::calloc(op->node_cnt, sizeof(uint32_t)));
    if (ids == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", __func__, __LINE__, 0L);
        return;
    }
    uint32_t n = 0;
    // n advances only on success, so a node whose id is unknown leaves no gap: its slot is written
    // by the next one. The array may thus be longer than nodeid_cnt.
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        if (nodeid_from_InternalEtherIPAddr(op->node_tbl[i].nodeid, &ids[n]) == 0)
            ++n;
    op->fsm_prep_op.nodeid_list = ids;
    op->fsm_prep_op.nodeid_cnt = n;
}

// Call it after instmgr_fsm_track_tbl_start, as without an expected message it does nothing. It
// returns the number of nodes added to the wait.
extern "C" uint32_t instmgr_fsm_track_tbl_add_gone_nodes(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->node_tbl == nullptr || op->expected_msg_id == 0)
        return 0;
    const instmgr_fsm_prep_op &p = op->fsm_prep_op;
    // Collected first and added in one go, so the table is resized once and the lookups below run
    // on an unchanged table.
    std::vector<uint32_t> gone;
    for (uint32_t i = 0; p.nodeid_list != nullptr && i < p.nodeid_cnt; ++i) {
        uint32_t ip = 0;
        if (nodeid_to_InternalEtherIPAddr(p.nodeid_list[i], &ip) == 0 && instmgr_fsm_track_tbl_find_node(ip) < 0) {
            INSTMGR_LOG("Node %d.%d.%d.%d of the operation has no agent since the restart: handled as one that went "
                        "down\n",
                        IP4(ip));
            gone.push_back(ip);
        }
    }
    return instmgr_fsm_track_tbl_add_down_nodes(gone.data(), static_cast<uint32_t>(gone.size()));
}

// Appends nodes that are already waiting and already counted as down. With 3 nodes and 3 pending
// replies, adding 2 gives 5 and 5, so the round cannot complete without them.
extern "C" uint32_t instmgr_fsm_track_tbl_add_down_nodes(const uint32_t *ips, uint32_t cnt)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->node_tbl == nullptr || op->expected_msg_id == 0 || ips == nullptr || cnt == 0)
        return 0;
    // The table was just built: no agent-down timer of its nodes runs yet
    // (a timer's context is its node's record, which the resize moves).
    auto *tbl = static_cast<instmgr_fsm_node_rec *>(
        std::realloc(op->node_tbl, (op->node_cnt + cnt) * sizeof(instmgr_fsm_node_rec)));
    // A failed realloc leaves the old block valid. The result is therefore kept apart from
    // op->node_tbl until it has been checked, and the table goes on unchanged.
    if (tbl == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", __func__, __LINE__, 0L);
        return 0;
    }
    op->node_tbl = tbl;
    for (uint32_t k = 0; k < cnt; ++k) {
        instmgr_fsm_node_rec &n = tbl[op->node_cnt++];
        // realloc does not clear the added part, and a stray down_timer value there would be taken
        // for a live timer.
        std::memset(&n, 0, sizeof n);
        n.nodeid = ips[k];
        n.state = INSTMGR_NODE_WAITING;
        n.progress_status = INSTMGR_PROGRESS_IDLE;
        copy_text(n.action_text, sizeof n.action_text, "None");
        ++op->pending_replies;
        // Started after the resize, when the record has its final address for the timer to hold.
        instmgr_start_agt_down_timer(&n, ips[k], 0);
    }
    instmgr_fsm_track_tbl_note_waiting();
    return cnt;
}

// Opens the wait for one message on a table made ready by one of the init functions. From here on
// instmgr_fsm_track_tbl_update accepts answers with this message id.
extern "C" uint64_t instmgr_fsm_track_tbl_start(uint32_t msg_id, uint32_t with_list, void *list)
{
    if (with_list != 0 && list == nullptr)
        return INSTMGR_RC_NULL;
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    op->expected_msg_id = msg_id;
    // Starts from the full table; the loop takes off each node that still carries an error. Four
    // nodes, one of them failed, leave 3 pending replies.
    op->pending_replies = op->node_cnt;
    // For message 26 without a requested self-test, progress shown for earlier work is wiped, on
    // failed nodes too.
    bool clear_progress = msg_id == k_msg_self_test_done && gl.post_op_self_test_requested == 0;
    for (uint32_t i = 0; i < op->node_cnt; ++i) {
        instmgr_fsm_node_rec &n = op->node_tbl[i];
        if (n.error == 0) {
            n.state = INSTMGR_NODE_WAITING;
            n.text[0] = '\0';
        } else {
            --op->pending_replies;
        }
        if (clear_progress) {
            n.percent = 0;
            n.progress_status = INSTMGR_PROGRESS_IDLE;
            copy_text(n.action_text, sizeof n.action_text, "None");
        }
    }
    instmgr_fsm_track_tbl_note_waiting();
    return 0;
}

// Ends the wait and forgives errors, so nodes that failed take part again in the next message.
// With expected_msg_id at 0 the down-node functions add nothing.
extern "C" uint64_t instmgr_fsm_track_tbl_reset(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    op->expected_msg_id = 0;
    op->pending_replies = 0;
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        make_idle(op->node_tbl[i]);
    instmgr_fsm_track_tbl_note_waiting();
    return 0;
}

// Books one agent's answer. A non-zero return means the answer was not taken and the table is
// unchanged. Otherwise *error tells whether this node failed, and *all_replied whether it was the
// last one awaited; both can be 1 at once.
extern "C" uint64_t instmgr_fsm_track_tbl_update(const wirec_instmsg_agt_msg *msg, uint32_t sender, uint32_t *error,
                                                 uint32_t *all_replied)
{
    static const char *const fn = "instmgr_fsm_track_tbl_update";
    if (msg == nullptr || error == nullptr || all_replied == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)\n", fn, __LINE__, 0L);
        return INSTMGR_RC_NULL;
    }
    *error = 0;
    *all_replied = 0;
    instmgr_fsm_operation *op = gl.fctx;
    if (gl.op_in_progress == 0 || op == nullptr) {
        INSTMGR_LOG("WARNING: %s received reply but there is no install operation in progress\n", fn);
        return INSTMGR_RC_FAILED;
    }
    // Sorts out a late answer that belongs to another operation; the message id check below does
    // the same for another step of this one.
    if (msg->op_id != gl.operation_id) {
        INSTMGR_LOG("WARNING: %s received reply with mismatch operation id, msg opr_id:%d, my op_id:%d\n", fn,
                    msg->op_id, gl.operation_id);
        return INSTMGR_RC_FAILED;
    }
    if (msg->msg_id != op->expected_msg_id) {
        INSTMGR_LOG("WARNING: %s received reply with mismatch msg id, msg:%s, expected msg_id:%s\n", fn,
                    instmgr_msg_id_to_str(msg->msg_id), instmgr_msg_id_to_str(op->expected_msg_id));
        return INSTMGR_RC_FAILED;
    }
    instmgr_fsm_node_rec *n = nullptr;
    // The record must still be waiting, so a second answer from the same node finds no match and
    // cannot lower the pending count twice.
    for (uint32_t i = 0; i < op->node_cnt && n == nullptr; ++i)
        if (op->node_tbl[i].nodeid == sender && op->node_tbl[i].state == INSTMGR_NODE_WAITING)
            n = &op->node_tbl[i];
    if (n == nullptr) {
        INSTMGR_LOG("WARNING: %s received reply but could not find matching node for update", fn);
        return INSTMGR_RC_FAILED;
    }
    n->error = msg->result;
    // Set on a non-zero result only, so a later success does not wipe the last failure. The text
    // differs: any text sent along replaces last_text.
    if (msg->result != 0)
        n->last_error = msg->result;
    if (msg->error_text != nullptr) {
        copy_text(n->text, sizeof n->text, msg->error_text);
        copy_text(n->last_text, sizeof n->last_text, msg->error_text);
    } else {
        n->text[0] = '\0';
    }
    // A result listed in k_verify_ok makes the node count as answered for message 15, though the
    // code stays in n->error. With any other message id the same result marks the node failed.
    bool ok = msg->result == 0;
    if (msg->msg_id == k_msg_verify_done)
        for (uint64_t v : k_verify_ok)
            ok = ok || msg->result == v;
    if (ok) {
        n->state = INSTMGR_NODE_ANSWERED;
    } else {
        n->state = INSTMGR_NODE_FAILED;
        *error = 1;
    }
    restart_if_marked(op->pending_replies);
    // The count is unsigned, and going below 0 would wrap to a huge number and keep the round
    // open.
    if (op->pending_replies > 0)
        --op->pending_replies;
    instmgr_fsm_track_tbl_note_waiting();
    if (op->pending_replies == 0)
        *all_replied = 1;
    return 0;
}

// Returns 0 once the node is found, even when the new status is turned down below.
extern "C" uint64_t instmgr_fsm_track_tbl_set_restart_status(uint32_t node_ip, uint32_t status)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (gl.op_in_progress == 0 || op == nullptr) {
        INSTMGR_LOG("WARNING: updating instagts restart status, but there is no install operation in progress\n");
        return INSTMGR_RC_FAILED;
    }
    int32_t i = instmgr_fsm_track_tbl_find_node(node_ip);
    if (i < 0) {
        INSTMGR_LOG("WARNING: updating instagts restart status, but could not find matching node for update\n");
        return INSTMGR_RC_FAILED;
    }
    instmgr_fsm_node_rec &n = op->node_tbl[i];
    INSTMGR_LOG("new instagt_restart_status on node %d.%d.%d.%d - %d \n", IP4(node_ip), status);
    // Status 2 is accepted only from 1. A node at 0 that is given 2 stays at 0 with a warning,
    // while 1 followed by 2 goes through; values other than 2 are stored unchecked.
    if (status == 2 && n.restart_status != 1)
        INSTMGR_LOG("WARNING: unexpected instagt_restart_status update, current status %d \n", n.restart_status);
    else
        n.restart_status = status;
    return 0;
}

// Answers 0 while any node still owes its reply or has restart status 1. Without an operation, or
// with an empty table, there is nothing to wait for and the answer is 1.
extern "C" uint32_t instmgr_fsm_track_tbl_restarts_done(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (gl.op_in_progress == 0 || op == nullptr) {
        INSTMGR_LOG("WARNING: checking if instagts restart is done, but there is no install operation in progress\n");
        return 1;
    }
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        if (op->node_tbl[i].state == INSTMGR_NODE_WAITING || op->node_tbl[i].restart_status == 1)
            return 0;
    INSTMGR_LOG("All pending instagts restarts are done.\n");
    return 1;
}

// Matches by address whatever the node's state, unlike the search in instmgr_fsm_track_tbl_update.
// The index is good until the table is rebuilt; -1 means no such node or no operation.
extern "C" int32_t instmgr_fsm_track_tbl_find_node(uint32_t node_ip)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return -1;
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        if (op->node_tbl[i].nodeid == node_ip)
            return static_cast<int32_t>(i);
    return -1;
}

// Each text is padded to 11 characters, the length of "In Progress", so that columns line up. A
// new text must keep that width.
extern "C" const char *instmgr_node_status_str(uint32_t status)
{
    switch (status) {
    case INSTMGR_PROGRESS_IDLE:
        return "Idle       ";
    case INSTMGR_PROGRESS_IN_PROGRESS:
        return "In Progress";
    case INSTMGR_PROGRESS_COMPLETED:
        return "Completed  ";
    case INSTMGR_PROGRESS_FAILED:
        return "Failed     ";
    case INSTMGR_PROGRESS_TIMED_OUT:
        return "Timed out  ";
    default:
        return "Unknown    ";
    }
}

// Sends to the nodes in the waiting state, so instmgr_fsm_track_tbl_start has to run first. Nodes
// left out there because of an error get no message.
extern "C" uint64_t instmgr_fsm_select_mc_nodes(const void *msg, uint64_t size, pkgdist_ctrl_mc_status_cb_t cb,
                                                void *ctx)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->node_cnt == 0)
        return INSTMGR_RC_FAILED;
    // Sized for the whole table, the most that can be waiting; cnt holds how many entries are
    // filled. The list is freed when the function returns.
    swd::c_ptr<uint32_t> list(static_cast<uint32_t *>(std::calloc(op->node_cnt, sizeof(uint32_t))));
    if (list == nullptr)
        return INSTMGR_RC_NOMEM;
    uint32_t cnt = 0;
    for (uint32_t i = 0; i < op->node_cnt; ++i) {
        const instmgr_fsm_node_rec &n = op->node_tbl[i];
        if (n.state == INSTMGR_NODE_WAITING) {
            INSTMGR_LOG("node[%d] IP %d.%d.%d.%d is part of this operation\n", i, IP4(n.nodeid));
            list.get()[cnt++] = n.nodeid;
        } else {
            INSTMGR_LOG("node[%d] IP %d.%d.%d.%d is NOT part of this operation\n", i, IP4(n.nodeid));
        }
    }
    INSTMGR_LOG("Sending MC msg to %d nodes\n", cnt);
    // An empty list is refused by the distribution layer; the caller takes
    // its send-failure road.
    return instmgr_ports.agent_send(msg, size, k_msg_class_install, k_card_class_list, list.get(), cnt, gl.reactor_loop,
                                    cb, ctx);
}

// More than a query: it closes the wait by marking each silent node as failed with the timeout
// code. The result looks at answered nodes only. One answered and two silent nodes return 0 with
// two marked failed; a table without any answered node, or no table, returns 1.
extern "C" uint32_t instmgr_fsm_did_all_nodes_timeout(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->node_cnt == 0)
        return 1;
    uint32_t answered = 0;
    for (uint32_t i = 0; i < op->node_cnt; ++i) {
        instmgr_fsm_node_rec &n = op->node_tbl[i];
        if (n.state == INSTMGR_NODE_WAITING) {
            // Since the state is now failed, the next make_idle on this record also stops an
            // agent-down timer that is still running.
            n.state = INSTMGR_NODE_FAILED;
            n.error = INSTMGR_RC_NODE_TIMEOUT;
            n.last_error = INSTMGR_RC_NODE_TIMEOUT;
            copy_text(n.last_text, sizeof n.last_text, k_timeout_text);
            INSTMGR_LOG("node[%d] IP %d.%d.%d.%d timeout\n", i, IP4(n.nodeid));
        } else if (n.state == INSTMGR_NODE_ANSWERED) {
            ++answered;
        }
    }
    instmgr_fsm_track_tbl_note_waiting();
    return answered == 0 ? 1 : 0;
}

// Relies on the marks set by instmgr_fsm_did_all_nodes_timeout, so that has to run first. The lead
// node is the one whose address is gl.my_ip.
extern "C" uint32_t instmgr_fsm_did_lead_node_timeout(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    for (uint32_t i = 0; i < op->node_cnt; ++i) {
        const instmgr_fsm_node_rec &n = op->node_tbl[i];
        // The state is tested too, because last_error survives into later rounds and could be an
        // old timeout of a node that is now fine.
        if (n.state == INSTMGR_NODE_FAILED && n.last_error == INSTMGR_RC_NODE_TIMEOUT && n.nodeid == gl.my_ip) {
            INSTMGR_LOG("Agent on lead node [%d] IP %d.%d.%d.%d timeout\n", i, IP4(n.nodeid));
            return 1;
        }
    }
    return 0;
}

// Shows nothing when the rendered report is empty. When stack comes back non-zero the operator
// gets a short pointer to the log, and the full report goes out at level 'D'; otherwise the report
// itself is shown.
extern "C" void instmgr_show_agent_error(char *text, const char *node)
{
    uint32_t stack = 0;
    const std::string report = swd::render_peer_error(text, node, &stack);
    if (report.empty())
        return;
    if (stack != 0) {
        instmgr_log_internal('I', gl.sync_op,
                             "Node %s encountered error(s) during operation. Please check 'show install log %d "
                             "detail' for error details\n",
                             node, static_cast<int>(gl.operation_id));
        // Passed as an argument to "%s", since a percent sign in an agent's text must not be read
        // as a format.
        instmgr_log_internal('D', 0, "%s", report.c_str());
    } else {
        instmgr_log_internal('I', gl.sync_op, "%s", report.c_str());
    }
}
