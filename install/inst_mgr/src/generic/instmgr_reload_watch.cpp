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
//
// Before the reload goes out, the operation it is sent for is written to a
// file of the install database and pushed to the other route processors:
// a daemon that goes active once its node booted since the operation's end
// tells from it whether that boot was the reload's (the file names the
// operation) or another's, a failover or a node's loss that came before
// the reload went out, when the other nodes still wait for it.
#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_ip4.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_track.h"
#include "instmsg_wire.h"
#include "noderoot.h"
#include "platform.h"
#include "swd/clock.hpp"
#include "swd/cptr.hpp"
#include "swd/files.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr const char *k_sent_file = "/var/log/install/instdb/reload_sent";
constexpr const char *k_sent_name = "reload_sent";

// Written whole (a power cut leaves the old file or the new one) and pushed;
// failures are logged, the reload goes out all the same.
void note_sent(uint32_t op_id)
{
    if (int e =
            swd::atomic_write_file(swd::root_path(k_sent_file), std::to_string(op_id) + "\n", INSTMGR_INSTDB_FILE_MODE);
        e != 0)
        INSTMGR_LOG("ERROR! failed to write %s: %s\n", k_sent_file, std::strerror(e));
    else if (uint64_t rc = swd::push_instdb_file(k_sent_name, nullptr, nullptr); rc != 0)
        INSTMGR_LOG("Failed request to push %s, rc=0x%lx\n", k_sent_name, static_cast<unsigned long>(rc));
}

void end_watch()
{
    gl.reload_watch.op_id = 0;
    gl.reload_watch.others_only = 0;
}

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
    // With no end time known the field stays out: every agent reloads.
    if (gl.reload_watch.end_time != 0) {
        m.end_time = gl.reload_watch.end_time;
        WIREC_SET(&m, 20);
    }
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg(&m, &raw, &size, "instmgr_fsm_send_node_reload"); rc != 0)
        return rc;
    swd::c_ptr<uint8_t> buf(raw);
    return instmgr_ports.agent_send(
        buf.get(), size, k_msg_class_install, cnt > 0 ? k_card_class_list : k_card_class_all, cnt > 0 ? dests : nullptr,
        cnt, gl.reactor_loop, reload_sent_cb, reinterpret_cast<void *>(static_cast<uintptr_t>(op_id)));
}

// The end's time, when not given, is now: the reload goes out right after
// the end's lines.
void start_watch(uint32_t op_id, uint64_t end_time, bool others_only)
{
    // No operation starts that the reload would cut. A reload sent to the
    // other nodes alone holds nothing off: this daemon stays, and an
    // operation asked once their boots ended must not be refused.
    if (!others_only)
        instmgr_note_reload_announced();
    gl.reload_watch.op_id = op_id;
    gl.reload_watch.end_time = end_time;
    if (timespec now{}; end_time == 0 && swd::wall_now(now) && now.tv_sec > 0)
        gl.reload_watch.end_time = static_cast<uint64_t>(now.tv_sec);
    gl.reload_watch.resent = 0;
    gl.reload_watch.changed_cnt = 0;
    gl.reload_watch.changed_all = 0;
    gl.reload_watch.others_only = others_only ? 1 : 0;
    start_leaf();
    note_sent(op_id);
}
} // namespace

extern "C" void instmgr_fsm_send_node_reload(uint32_t op_id, uint64_t end_time)
{
    start_watch(op_id, end_time, false);
    INSTMGR_LOG("Sending msg %d to all nodes\n", static_cast<int>(INSTMSG_MSG_ACT_RELOAD));
    if (uint64_t rc = send_reload(op_id, nullptr, 0); rc != 0)
        INSTMGR_LOG("Error: failed to multicast simple message %d, rc=%ld\n", static_cast<int>(INSTMSG_MSG_ACT_RELOAD),
                    static_cast<long>(rc));
}

extern "C" void instmgr_fsm_send_node_reload_to_others(uint32_t op_id, uint64_t end_time)
{
    uint32_t *raw = nullptr;
    const uint64_t cnt = instmgr_ports.agent_nodes(k_card_class_all, &raw);
    swd::c_ptr<uint32_t> live(raw);
    std::vector<uint32_t> dests;
    for (uint64_t i = 0; live != nullptr && i < cnt; ++i)
        if (live.get()[i] != gl.my_ip)
            dests.push_back(live.get()[i]);
    if (dests.empty()) {
        INSTMGR_LOG("No other node's agent to send the reload of install operation %u to\n", op_id);
        return;
    }
    start_watch(op_id, end_time, true);
    for (uint32_t ip : dests)
        INSTMGR_LOG("Sending the reload of install operation %u to node %d.%d.%d.%d\n", op_id, IP4(ip));
    if (uint64_t rc = send_reload(op_id, dests.data(), static_cast<uint32_t>(dests.size())); rc != 0)
        INSTMGR_LOG("Error: failed to send the reload, rc=%ld\n", static_cast<long>(rc));
}

extern "C" uint32_t instmgr_reload_sent_op(void)
{
    std::string text;
    if (swd::read_state_file(swd::root_path(k_sent_file), 32, &text) != 0)
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || (*end != '\0' && *end != '\n') || errno != 0 || v > UINT32_MAX)
        return 0;
    return static_cast<uint32_t>(v);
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
        end_watch();
        return;
    }
    uint32_t *raw = nullptr;
    const uint64_t cnt = instmgr_ports.agent_nodes(k_card_class_all, &raw);
    swd::c_ptr<uint32_t> live(raw);
    std::vector<uint32_t> dests;
    // This node is left out when it booted since the reload was announced:
    // it runs what the reload would boot, and the daemon's own run says
    // nothing of it.
    const bool own = gl.reload_watch.others_only == 0;
    for (uint64_t i = 0; live != nullptr && i < cnt; ++i)
        if (live.get()[i] == gl.my_ip ? own : !changed(live.get()[i]))
            dests.push_back(live.get()[i]);
    if (dests.empty() && !own) {
        INSTMGR_LOG(
            "Every other node took the reload of install operation %u, or its agent went down or came up since\n",
            op_id);
        end_watch();
        return;
    }
    if (dests.empty()) {
        INSTMGR_LOG("The reload of install operation %u has not come to this node; no agent to send it to\n", op_id);
    } else {
        for (uint32_t ip : dests)
            INSTMGR_LOG("The reload of install operation %u has not come %s; sending it again to node "
                        "%d.%d.%d.%d\n",
                        op_id, own ? "to this node" : "to every node", IP4(ip));
        if (own)
            instmgr_note_reload_announced();
        if (uint64_t rc = send_reload(op_id, dests.data(), static_cast<uint32_t>(dests.size())); rc != 0)
            INSTMGR_LOG("Error: failed to send the reload again, rc=%ld\n", static_cast<long>(rc));
    }
    start_leaf();
}
