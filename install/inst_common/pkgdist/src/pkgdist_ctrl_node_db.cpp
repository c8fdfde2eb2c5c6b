// The lead's receiver node database and the acknowledgement of a receiver up
// to a multicast sequence.
#define PDTX_TP_BASE 200
#include "pkgdist_ctrl_node_db.hpp"

#include "pkgdist_ctrl_send_cb.hpp"
#include "pkgdist_ctrl_send_msg.hpp"
#include "pkgdist_data_send.hpp"
#include "pkgdist_tx.hpp"
#include "pkgdist_wire.hpp"

#include "platform.h"
#include "tstamp.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace pkgdist::tx
{

namespace
{

constexpr const char *kUnknown = "unknown";
// Entries are made only for addresses of this router's nodes; the cap holds
// the database bounded whatever the configuration says.
constexpr size_t kMaxNodes = 4096;
// Distinct node names kept; further names show as "unknown".
constexpr size_t kMaxNames = 4096;

struct NodeEnt {
    uint32_t ip = 0;
    uint32_t msg_nodeid = 0;
    const char *node_str = kUnknown; // interned: never changed or freed
    uint32_t card_class = 0;
    uint32_t pid = 0;
    bool alive = true;
    uint32_t next_uc_sequence = 1;
    uint32_t recv_uc_sequence = 0;
    uint64_t last_heard = 0;
};

// A deque keeps references valid while the lock is released around events.
struct NodeDb {
    DbMutex mu{"G_ctrl_node_db"};
    std::deque<NodeEnt> list;
};
Immortal<NodeDb> G_ctrl_node_db;

// Node names handed out by pointer: each distinct text is stored once and
// kept for the life of the process, so a reader needs no lock.
const char *intern_name(const char *text)
{
    static Immortal<std::mutex> mu;
    static Immortal<std::set<std::string>> names;
    std::lock_guard g(*mu);
    auto it = names->find(text);
    if (it != names->end())
        return it->c_str();
    if (names->size() >= kMaxNames)
        return kUnknown;
    return names->insert(text).first->c_str();
}

NodeEnt *find(uint32_t ip)
{
    for (auto &e : G_ctrl_node_db->list)
        if (e.ip == ip)
            return &e;
    return nullptr;
}

void set_nodeid(NodeEnt &e, uint32_t nodeid)
{
    e.msg_nodeid = nodeid;
    char text[32];
    uint64_t rc = nodeid_to_str_external(nodeid, text, sizeof text);
    if (rc != 0) {
        PDTX_ERR("ERR:%s: ctrl nodeid to str failed: %d\n", "pkgdist_ctrl_update_node_db", static_cast<int>(rc));
        return;
    }
    e.node_str = intern_name(text);
}

// Raises a receiver event with the node lock released around it.
void raise(DbLock &lk, uint32_t ip, uint32_t pid, uint32_t up)
{
    if (G_ctrl_recv_cb_registered.load() != 1)
        return;
    lk.unlock();
    pkgdist_ctrl_recv_chg_invoke_cb(ip, pid, up);
    lk.lock();
}

} // namespace

void pkgdist_ctrl_update_node_db(const wirec_pkgdist_ctrl_msg_hdr &h)
{
    if (!wire::has(h, wire::kHdrSenderIp))
        return;
    const uint32_t ip = h.sender_ip;
    DbLock lk(G_ctrl_node_db->mu);
    bool report_up = false;
    NodeEnt *e = find(ip);
    if (e == nullptr) {
        if (G_ctrl_node_db->list.size() >= kMaxNodes) {
            PDTX_ERR("ERR:%s: malloc() %zu bytes for NEW_NODE_ENT failed\n", __func__, sizeof(NodeEnt));
            return;
        }
        e = &G_ctrl_node_db->list.emplace_back();
        e->ip = ip;
        e->card_class = h.card_class;
        e->pid = h.pid;
        if (wire::has(h, wire::kHdrMsgNodeid)) {
            PDTX_DBG("new Message nodeid - 0x%x\n", h.msg_nodeid);
            set_nodeid(*e, h.msg_nodeid);
        }
        PDTX_EVT("New Node on ctrl mcast - ip '%d.%d.%d.%d' (%s) pid '%d' card class '%d'\n", PDTX_IP(ip), e->node_str,
                 e->pid, e->card_class);
        count(Css::new_node);
        report_up = true;
    } else {
        if (wire::has(h, wire::kHdrMsgNodeid) && h.msg_nodeid != e->msg_nodeid) {
            PDTX_DBG("changed Message nodeid - 0x%x for %d\n", h.msg_nodeid, ip);
            set_nodeid(*e, h.msg_nodeid);
        }
        if (wire::has(h, wire::kHdrPid) && h.pid != e->pid) {
            if (e->pid != 0) {
                PDTX_EVT("New pid on ctrl mcast for ip '%d.%d.%d.%d' (%s) pid '%d' nodeid - 0x%x \n", PDTX_IP(ip),
                         e->node_str, h.pid, e->msg_nodeid);
                count(Css::new_pid);
                if (e->alive)
                    raise(lk, ip, e->pid, 0);
            }
            e->pid = h.pid;
            e->recv_uc_sequence = 0;
            e->card_class = h.card_class;
            lk.unlock();
            if (h.type == wire::kPingReply)
                pkgdist_ctrl_node_sequence_update(ip, h.sequence, PKGDIST_RC_RESTARTED);
            pkgdist_data_send_recv_change(ip);
            lk.lock();
            report_up = true;
        }
        if (!e->alive) {
            e->alive = true;
            PDTX_EVT("Node ALIVE again on ctrl mcast for ip '%d.%d.%d.%d' (%s)\n", PDTX_IP(ip), e->node_str);
            count(Css::node_alive);
            report_up = true;
        }
    }
    uint64_t now = tstamp_get_stamp_fast();
    e->last_heard = now;
    if (wire::has(h, wire::kHdrTimestamp) && cst_times_on())
        record(CstTime::ping_rt, now > h.timestamp ? now - h.timestamp : h.timestamp - now);
    if (report_up)
        raise(lk, ip, h.pid, 1);
}

void pkgdist_ctrl_node_sequence_update(uint32_t ip, uint32_t sequence, uint64_t status)
{
    DbLock lk(G_ctrl_send_msg_db->mu);
    auto &l = G_ctrl_send_msg_db->list;
    for (auto it = l.begin(); it != l.end();) {
        OutMsg &m = **it;
        if (!m.multicast || m.sequence > sequence) {
            ++it;
            continue;
        }
        for (auto &n : m.nodes) {
            if (n.node_ip != ip || n.status == 0)
                continue;
            n.status = status;
            PDTX_EVT("CTRL MC Ping Reply Ack - Node %d.%d.%d.%d (%s) Sequence %d Status %lx\n", PDTX_IP(ip),
                     pkgdist_get_node_str_for_ip(ip), m.sequence, static_cast<unsigned long>(status));
            count(Cst::mc_ping_ack);
        }
        if (any_pending(m)) {
            ++it;
            continue;
        }
        uint64_t st = overall_status(m);
        PDTX_DBG("CTRL MC All Acked - Sequence %d Status %lx\n", m.sequence, static_cast<unsigned long>(st));
        complete_msg(lk, it, st);
        lk.lock();
        it = l.begin();
    }
}

void pkgdist_ctrl_node_check_dead()
{
    uint64_t now = tstamp_get_stamp_fast();
    DbLock lk(G_ctrl_node_db->mu);
    // A receiver is judged on the silence measured while this process ran:
    // time between two passes beyond what a running receive thread takes
    // (its check period and one wait) is time the process was stopped or not
    // scheduled, when it could neither ping nor read a reply. Every node is
    // credited with it, so that it is heard (or not) on the pings that follow.
    static uint64_t last_pass = 0;
    const uint64_t most = G_ctrl_sto.timeout_check_ns + G_ctrl_sto.select_timeout_us * 1000ULL;
    if (last_pass != 0 && now > last_pass + most) {
        const uint64_t lost = now - last_pass - most;
        PDTX_EVT("CTRL node check: %lu ms passed without a pass; not counted as silence of the nodes\n",
                 static_cast<unsigned long>(lost / 1000000ULL));
        for (auto &e : G_ctrl_node_db->list)
            if (e.alive)
                e.last_heard = std::min(now, e.last_heard + lost);
    }
    last_pass = now;
    for (auto &e : G_ctrl_node_db->list) {
        if (!e.alive || now <= e.last_heard || now - e.last_heard <= G_ctrl_sto.node_dead_ns)
            continue;
        e.alive = false;
        PDTX_EVT("Node DEAD on ctrl mcast for ip '%d.%d.%d.%d' (%s)\n", PDTX_IP(e.ip), e.node_str);
        count(Css::node_dead);
        raise(lk, e.ip, e.pid, 0);
    }
}

uint32_t pkgdist_node_class_count(uint32_t card_class, uint32_t **list)
{
    DbLock lk(G_ctrl_node_db->mu);
    if (list != nullptr)
        *list = nullptr;
    uint32_t n = 0;
    for (const auto &e : G_ctrl_node_db->list)
        if (e.alive && wire::card_class_member(card_class, e.card_class))
            ++n;
    if (n == 0 || list == nullptr)
        return n;
    auto *ips = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
    if (ips == nullptr) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_NODE_LIST failed\n", __func__, n * sizeof(uint32_t));
        return 0;
    }
    uint32_t i = 0;
    for (const auto &e : G_ctrl_node_db->list)
        if (e.alive && wire::card_class_member(card_class, e.card_class))
            ips[i++] = e.ip;
    *list = ips;
    return n;
}

uint32_t pkgdist_get_nodeid_for_ip(uint32_t ip)
{
    DbLock lk(G_ctrl_node_db->mu);
    const NodeEnt *e = find(ip);
    return e ? e->msg_nodeid : 0xFFFFFFFFu;
}

bool pkgdist_ctrl_node_is_alive(uint32_t ip)
{
    DbLock lk(G_ctrl_node_db->mu);
    const NodeEnt *e = find(ip);
    return e != nullptr && e->alive;
}

const char *pkgdist_get_node_str_for_ip(uint32_t ip)
{
    DbLock lk(G_ctrl_node_db->mu);
    const NodeEnt *e = find(ip);
    return e ? e->node_str : kUnknown;
}

uint32_t pkgdist_ctrl_node_get_next_uc_sequence(uint32_t ip)
{
    DbLock lk(G_ctrl_node_db->mu);
    NodeEnt *e = find(ip);
    return e ? e->next_uc_sequence++ : 1;
}

uint32_t pkgdist_ctrl_node_get_recv_uc_sequence(uint32_t ip)
{
    DbLock lk(G_ctrl_node_db->mu);
    const NodeEnt *e = find(ip);
    return e ? e->recv_uc_sequence : 0;
}

void pkgdist_ctrl_node_set_recv_uc_sequence(uint32_t ip, uint32_t sequence)
{
    DbLock lk(G_ctrl_node_db->mu);
    if (NodeEnt *e = find(ip))
        e->recv_uc_sequence = sequence;
}

} // namespace pkgdist::tx
