// The reload of the nodes that ends an operation, and the watch that follows
// it. The reload is a message without an answer: an agent that dies as it
// takes it in (before it recorded it) never reloads its node, and nothing
// asks it again. The daemon that sent it goes down with its own node's
// reload; while it still runs after the wait below, its own node did not
// reload, and it sends the reload again to the nodes it has not reached:
// its own node, whatever its agent did (the daemon still runs, so the node
// did not boot), and each other node whose agent neither took a send of the
// reload (the distribution's acknowledgement) nor went down or came up since
// the first send. A node whose agent took it, or went down (maybe with its
// node's reload), sent it again would reboot a second time, so it is left
// alone; a node's boot may be heard of only after the wait, so its agent's
// acknowledgement is what counts. An agent that already holds the reload in
// its grace time reloads once. Runs on the reactor thread, as the agents'
// down and up notices and the sends' completions do.
#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_ip4.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_track.h"
#include "instmsg_wire.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
constexpr uint32_t k_msg_class_install = 2;
constexpr uint32_t k_card_class_all = 3;
// The class whose message carries its destination list: with any other class
// the distribution sends to every agent of the class and drops the list.
constexpr uint32_t k_card_class_list = 4;
// Longer than the agents' grace time before a node reload, with room for
// the node to go down.
constexpr timespec k_watch_ts = {30, 0};
constexpr uint32_t k_resend_max = 3;

bool changed(uint32_t ip)
{
    if (gl.reload_watch.changed_all != 0)
        return true;
    for (uint32_t i = 0; i < gl.reload_watch.changed_cnt; ++i)
        if (gl.reload_watch.changed_ip[i] == ip)
            return true;
    return false;
}

void start_leaf()
{
    treetimer_leaf_t *leaf = gl.reload_watch.leaf;
    if (leaf == nullptr) {
        treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
        leaf = root != nullptr ? treetimer_leaf_new(gl.timer_tree, root, INSTMGR_TIMER_RELOAD, nullptr) : nullptr;
        if (leaf == nullptr) {
            INSTMGR_LOG("ERROR: no timer to watch the reload of the nodes\n");
            return;
        }
        gl.reload_watch.leaf = leaf;
    }
    treetimer_leaf_start(leaf, &k_watch_ts);
}

// The nodes the send of the reload for `ctx` (its operation id) reached are
// left out of the next send, as those whose agent changed.
void reload_sent_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    INSTMGR_LOG("Simple message was sent with status=%ld, %d nodes got the message\n", static_cast<long>(status),
                count);
    const auto op_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    for (uint32_t i = 0; nodes != nullptr && i < count; ++i) {
        if (nodes[i].status != 0 || op_id != gl.reload_watch.op_id)
            continue;
        INSTMGR_LOG("Node %d.%d.%d.%d took the reload of install operation %u\n", IP4(nodes[i].node_ip), op_id);
        instmgr_reload_watch_agent_change(nodes[i].node_ip);
    }
}

// The multicast of the reload to `dests` alone, or to every agent when
// there are none.
uint64_t send_reload(uint32_t op_id, const uint32_t *dests, uint32_t cnt)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = INSTMSG_MSG_ACT_RELOAD;
    m.op_id = op_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg(&m, &raw, &size, "instmgr_fsm_send_node_reload"); rc != 0)
        return rc;
    swd::c_ptr<uint8_t> buf(raw);
    return instmgr_ports.agent_send(
        buf.get(), size, k_msg_class_install, cnt > 0 ? k_card_class_list : k_card_class_all, cnt > 0 ? dests : nullptr,
        cnt, gl.reactor_loop, reload_sent_cb, reinterpret_cast<void *>(static_cast<uintptr_t>(op_id)));
}
} // namespace

extern "C" void instmgr_fsm_send_node_reload(uint32_t op_id)
{
    // No operation starts that the reload would cut.
    instmgr_note_reload_announced();
    gl.reload_watch.op_id = op_id;
    gl.reload_watch.resent = 0;
    gl.reload_watch.changed_cnt = 0;
    gl.reload_watch.changed_all = 0;
    start_leaf();
    INSTMGR_LOG("Sending msg %d to all nodes\n", static_cast<int>(INSTMSG_MSG_ACT_RELOAD));
    if (uint64_t rc = send_reload(op_id, nullptr, 0); rc != 0)
        INSTMGR_LOG("Error: failed to multicast simple message %d, rc=%ld\n", static_cast<int>(INSTMSG_MSG_ACT_RELOAD),
                    static_cast<long>(rc));
}

extern "C" void instmgr_reload_watch_agent_change(uint32_t node_ip)
{
    if (gl.reload_watch.op_id == 0 || changed(node_ip))
        return;
    if (gl.reload_watch.changed_cnt < INSTMGR_NODE_DOWN_MAX)
        gl.reload_watch.changed_ip[gl.reload_watch.changed_cnt++] = node_ip;
    else
        gl.reload_watch.changed_all = 1;
}

extern "C" void instmgr_reload_watch_timer_cb(treetimer_leaf_t *leaf, void *)
{
    const uint32_t op_id = gl.reload_watch.op_id;
    if (leaf != gl.reload_watch.leaf || op_id == 0)
        return;
    if (gl.reload_watch.resent++ >= k_resend_max) {
        INSTMGR_LOG("The reload of install operation %u has not come; it is not sent again\n", op_id);
        gl.reload_watch.op_id = 0;
        return;
    }
    uint32_t *raw = nullptr;
    const uint64_t cnt = instmgr_ports.agent_nodes(k_card_class_all, &raw);
    swd::c_ptr<uint32_t> live(raw);
    std::vector<uint32_t> dests;
    for (uint64_t i = 0; live != nullptr && i < cnt; ++i)
        if (live.get()[i] == gl.my_ip || !changed(live.get()[i]))
            dests.push_back(live.get()[i]);
    if (dests.empty()) {
        INSTMGR_LOG("The reload of install operation %u has not come to this node; no agent to send it to\n", op_id);
    } else {
        for (uint32_t ip : dests)
            INSTMGR_LOG("The reload of install operation %u has not come to this node; sending it again to node "
                        "%d.%d.%d.%d\n",
                        op_id, IP4(ip));
        instmgr_note_reload_announced();
        if (uint64_t rc = send_reload(op_id, dests.data(), static_cast<uint32_t>(dests.size())); rc != 0)
            INSTMGR_LOG("Error: failed to send the reload again, rc=%ld\n", static_cast<long>(rc));
    }
    start_leaf();
}
