// Callback delivery of the lead control channel. Each delivery is posted to
// the loop of its context (swd::post) and owns what it carries, so a delivery
// that is dropped (its context gone, or the loop refusing it) frees its
// payload or node array with it.
#define PDTX_TP_BASE 300
#include "pkgdist_ctrl_send_cb.hpp"

#include "pkgdist_ctrl_node_db.hpp"
#include "pkgdist_tx.hpp"

#include "swd/loop.hpp"
#include "tstamp.h"

#include <cstring>
#include <map>
#include <new>

namespace pkgdist::tx
{

namespace
{

// One of the four callback pointers is set and the rest stay null. The delivery functions test the
// pointer they need before calling it.
struct Ctx {
    reactor *loop = nullptr;
    void *user = nullptr;
    pkgdist_ctrl_uc_msg_hdlr_t uc_hdlr = nullptr;
    pkgdist_ctrl_mc_status_cb_t mc_cb = nullptr;
    pkgdist_ctrl_uc_status_cb_t uc_cb = nullptr;
    pkgdist_recv_change_cb_t rchg_cb = nullptr;
};

// mu guards both the map and the counter. Starting at 10 keeps message ids clear of the fixed ids
// 1 to 5.
struct CtxDb {
    DbMutex mu{"G_ctrl_send_ctx_db"};
    std::map<uint32_t, Ctx> ctxs;
    uint32_t next = 10;
};
Immortal<CtxDb> G_ctrl_send_ctx_db;

// A copy of the context of `id` (taken under the lock), if there is one.
bool lookup(uint32_t id, Ctx &out)
{
    DbLock lk(G_ctrl_send_ctx_db->mu);
    auto it = G_ctrl_send_ctx_db->ctxs.find(id);
    if (it == G_ctrl_send_ctx_db->ctxs.end())
        return false;
    // Handing out a copy lets the caller run the callback with the lock released. A callback may
    // then send, attach or detach, all of which take this lock.
    out = it->second;
    return true;
}

uint64_t stamp()
{
    // 0 stands for timing switched off. latency() tests the stamp and not the switch, so a
    // delivery made while timing was off is not recorded even if timing is on when it runs.
    return css_times_on() ? tstamp_get_stamp_fast() : 0;
}

void latency(CssTime h, uint64_t made)
{
    if (made != 0)
        record(h, tstamp_get_stamp_fast() - made);
}

} // namespace

uint64_t pkgdist_ctrl_send_alloc_ctx(reactor *loop, pkgdist_ctrl_uc_msg_hdlr_t uc_hdlr,
                                     pkgdist_ctrl_mc_status_cb_t mc_cb, pkgdist_ctrl_uc_status_cb_t uc_cb,
                                     pkgdist_recv_change_cb_t rchg_cb, void *ctx, uint32_t *id)
{
    DbLock lk(G_ctrl_send_ctx_db->mu);
    // Worked on as a local copy: *id is written only on success, so after PKGDIST_RC_NOMEM the
    // caller still holds the value it passed in.
    uint32_t want = *id;
    Ctx c{loop, ctx, uc_hdlr, mc_cb, uc_cb, rchg_cb};
    try {
        if (want == 0) {
            want = next_id(G_ctrl_send_ctx_db->next);
            G_ctrl_send_ctx_db->ctxs.emplace(want, c);
        } else {
            // Indexing inserts the fixed id or overwrites what it held, which is what makes a
            // repeated attach an update.
            G_ctrl_send_ctx_db->ctxs[want] = c;
        }
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_CTX_CL failed\n", __func__, sizeof(Ctx));
        return PKGDIST_RC_NOMEM;
    }
    *id = want;
    return 0;
}

void pkgdist_ctrl_send_free_ctx(uint32_t id)
{
    DbLock lk(G_ctrl_send_ctx_db->mu);
    // Erasing an absent id does nothing, so a detach without an earlier attach is harmless.
    G_ctrl_send_ctx_db->ctxs.erase(id);
}

uint32_t pkgdist_ctrl_send_take_id()
{
    DbLock lk(G_ctrl_send_ctx_db->mu);
    // Uses the counter under the same lock as pkgdist_ctrl_send_alloc_ctx, so both kinds of
    // message share one sequence of ids.
    return next_id(G_ctrl_send_ctx_db->next);
}

uint64_t pkgdist_ctrl_send_msg_invoke_uc_cb(uint32_t msg_class, std::unique_ptr<uint8_t[]> payload, uint64_t size,
                                            uint32_t ip, uint32_t sequence)
{
    // This first lookup is needed only for the loop to post to. Whether and to whom the message is
    // delivered is decided by the second lookup, on the loop.
    Ctx c;
    if (!lookup(msg_class, c)) {
        PDTX_ERR("ERR:%s: ctrl send msg ctx msg class '%d' not found\n", __func__, msg_class);
        return PKGDIST_RC_NOT_FOUND;
    }
    PDTX_DBG("CTRL UC MSG Invoke CB - Node %d.%d.%d.%d (%s) Sequence %d Msg class %d Size %zd\n", PDTX_IP(ip),
             pkgdist_get_node_str_for_ip(ip), sequence, msg_class, static_cast<ssize_t>(size));
    uint64_t made = stamp();
    // The payload moves into the closure, which makes the closure move-only. It is freed when the
    // closure is destroyed, whether the handler ran, the context was gone or the post was refused.
    int rc = swd::post(c.loop, [msg_class, p = std::move(payload), size, ip, sequence, made] {
        // Reads the context as it is now: after a detach nothing is called, and after a new attach
        // the new handler and value are used, though still on the loop chosen when posting.
        Ctx now;
        if (!lookup(msg_class, now)) {
            // The name is spelled out because __func__ inside a lambda would give operator() and
            // not a useful function name.
            PDTX_ERR("ERR:%s: ctrl send ctx client msg class '%d' not found\n", "pkgdist_ctrl_send_msg_itchan_handler",
                     msg_class);
            return;
        }
        latency(CssTime::msg_itchan, made);
        if (now.uc_hdlr == nullptr)
            return;
        PDTX_DBG("CTRL UC MSG Callback - Node %d.%d.%d.%d (%s) Sequence %d Msg Class %d Size %zd\n", PDTX_IP(ip),
                 pkgdist_get_node_str_for_ip(ip), sequence, msg_class, static_cast<ssize_t>(size));
        count(Css::uc_msg_cb);
        // The handler gets a bare pointer into memory the closure owns. It has to copy whatever it
        // wants to keep after returning.
        now.uc_hdlr(p.get(), size, ip, now.user);
    });
    if (rc != 0) {
        PDTX_ERR("ERR:%s: ctrl_send msg itchan_put() failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

uint64_t pkgdist_ctrl_send_status_invoke_cb(uint32_t id, bool multicast, uint64_t status,
                                            std::vector<pkgdist_node_status> nodes, uint32_t ip, uint32_t sequence)
{
    Ctx c;
    if (!lookup(id, c)) {
        PDTX_ERR("ERR:%s: ctrl send status ctx id '%d' not found\n", __func__, id);
        return PKGDIST_RC_NOT_FOUND;
    }
    if (multicast)
        PDTX_DBG("CTRL MC Status Invoke CB - Sequence %d Status %lx Node cnt %d\n", sequence,
                 static_cast<unsigned long>(status), static_cast<int>(nodes.size()));
    else
        PDTX_DBG("CTRL UC Status Invoke CB - Node %d.%d.%d.%d (%s) Sequence %d Status %lx\n", PDTX_IP(ip),
                 pkgdist_get_node_str_for_ip(ip), sequence, static_cast<unsigned long>(status));
    uint64_t made = stamp();
    // Marked mutable so that n.data() yields a writable pointer for the callback; captured values
    // are otherwise const inside the lambda.
    int rc = swd::post(c.loop, [id, multicast, status, n = std::move(nodes), ip, sequence, made]() mutable {
        Ctx now;
        if (!lookup(id, now)) {
            PDTX_ERR("ERR:%s: ctrl send status ctx client send id '%d' not found\n",
                     "pkgdist_ctrl_send_status_itchan_handler", id);
            return;
        }
        latency(CssTime::status_itchan, made);
        if (multicast && now.mc_cb != nullptr) {
            PDTX_DBG("CTRL MC Status Callback - Sequence %d Status %lx Node cnt %d\n", sequence,
                     static_cast<unsigned long>(status), static_cast<int>(n.size()));
            // Only nodes with a non-zero status get a line, so a multicast that reached everyone
            // logs just the summary above.
            for (const auto &e : n)
                if (e.status != 0)
                    PDTX_DBG("CTRL MC Status Callback - Node %d.%d.%d.%d (%s) Status %lx\n", PDTX_IP(e.node_ip),
                             pkgdist_get_node_str_for_ip(e.node_ip), static_cast<unsigned long>(e.status));
            count(Css::mc_status_cb);
            // The array belongs to this closure and is valid only during the call. It is empty,
            // with count 0, when the message had no target nodes.
            now.mc_cb(status, now.user, n.data(), static_cast<uint32_t>(n.size()));
        } else if (!multicast && now.uc_cb != nullptr) {
            PDTX_DBG("CTRL UC Status Callback - Node %d.%d.%d.%d (%s) Sequence %d Status %lx\n", PDTX_IP(ip),
                     pkgdist_get_node_str_for_ip(ip), sequence, static_cast<unsigned long>(status));
            count(Css::uc_status_cb);
            now.uc_cb(status, now.user);
        }
        // Removed after the callback has returned and also when no callback matched. This makes a
        // message context one-shot: a second delivery for the same id would find nothing.
        pkgdist_ctrl_send_free_ctx(id);
    });
    if (rc != 0) {
        PDTX_ERR("ERR:%s: ctrl send status itchan_put() failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

uint64_t pkgdist_ctrl_recv_chg_invoke_cb(uint32_t ip, uint32_t pid, uint32_t up)
{
    // Uses the fixed id, so there is at most one receiver-change callback at a time. Without a
    // registration the change ends here with PKGDIST_RC_NOT_FOUND.
    Ctx c;
    if (!lookup(kRecvChangeCtxId, c)) {
        PDTX_ERR("ERR:%s: ctrl recv chg ctx not found\n", __func__);
        return PKGDIST_RC_NOT_FOUND;
    }
    PDTX_DBG("CTRL Recv Change Invoke CB - Recv Ip %d.%d.%d.%d (%s) Pid %d %s\n", PDTX_IP(ip),
             pkgdist_get_node_str_for_ip(ip), pid, up ? "ALIVE" : "DEAD");
    uint64_t made = stamp();
    // Captures plain values only, so a dropped delivery has nothing to release.
    int rc = swd::post(c.loop, [ip, pid, up, made] {
        Ctx now;
        if (!lookup(kRecvChangeCtxId, now)) {
            PDTX_ERR("ERR:%s: ctrl recv chg ctx client not found\n", "pkgdist_ctrl_recv_chg_itchan_handler");
            return;
        }
        latency(CssTime::rchg_itchan, made);
        if (now.rchg_cb == nullptr)
            return;
        PDTX_DBG("CTRL Recv Change Callback - Recv Ip %d.%d.%d.%d (%s) Pid %d %s\n", PDTX_IP(ip),
                 pkgdist_get_node_str_for_ip(ip), pid, up ? "ALIVE" : "DEAD");
        count(Css::rchg_cb);
        // Unlike a status delivery this leaves the context in place, since the same registration
        // serves each further change until it is deregistered.
        now.rchg_cb(ip, pid, up, now.user);
    });
    if (rc != 0) {
        PDTX_ERR("ERR:%s: ctrl recv chg itchan put failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

uint64_t pkgdist_ctrl_send_status_call_cb(uint32_t id, uint64_t status, pkgdist_node_status *nodes, uint32_t count_)
{
    // Nothing is posted here: the callback runs on the calling thread, from a copy taken with the
    // context lock already released, so it may start the next message itself. The node array stays
    // the caller's. The parameter is called count_ so that it does not hide the count() used
    // below.
    Ctx c;
    if (!lookup(id, c)) {
        PDTX_ERR("ERR:%s: ctrl send status ctx id '%d' not found\n", __func__, id);
        return PKGDIST_RC_NOT_FOUND;
    }
    log_install(PDTX_TP, "CTRL MC Pkgdist Status Callback - Status %lx Node cnt %d\n",
                static_cast<unsigned long>(status), static_cast<int>(count_));
    for (uint32_t i = 0; i < count_; ++i)
        if (nodes[i].status != 0)
            log_install(PDTX_TP, "CTRL MC Pkgdist Status Callback - Node %d.%d.%d.%d (%s) Status %lx\n",
                        PDTX_IP(nodes[i].node_ip), pkgdist_get_node_str_for_ip(nodes[i].node_ip),
                        static_cast<unsigned long>(nodes[i].status));
    if (c.mc_cb != nullptr) {
        count(Css::dstatus_cb);
        c.mc_cb(status, c.user, nodes, count_);
    }
    // Freed after the callback, as in the posted form, so one message gives one callback.
    pkgdist_ctrl_send_free_ctx(id);
    return 0;
}

} // namespace pkgdist::tx
