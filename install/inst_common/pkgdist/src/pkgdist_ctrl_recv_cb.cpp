// Callback delivery of the receiver control channel. Each delivery is posted
// to the loop of its context (swd::post) and owns what it carries, so a
// delivery that is dropped (its context gone, or the loop refusing it) frees
// its payload with it.
#define PDRX_TP_BASE PDRX_TP_CTRL_RECV_CB
#include "pkgdist_ctrl_recv_cb.hpp"

#include "pkgdist_rx.hpp"

#include "swd/loop.hpp"
#include "tstamp.h"

#include <cstring>
#include <map>
#include <new>

namespace pkgdist::rx
{

namespace
{

// One registration. The callback that is set tells its kind, and the other two stay null;
// deliveries check for the one they need before calling it.
struct Ctx {
    reactor *loop = nullptr;
    void *user = nullptr;
    pkgdist_ctrl_mc_msg_hdlr_t msg_hdlr = nullptr;
    pkgdist_ctrl_uc_status_cb_t status_cb = nullptr;
    pkgdist_lead_change_cb_t lchg_cb = nullptr;
};

// The registrations by id, all guarded by mu. The counter starts at 10, clear of the fixed ids 1
// to 5.
struct CtxDb {
    DbMutex mu{"G_ctrl_recv_ctx_db"};
    std::map<uint32_t, Ctx> ctxs;
    uint32_t next = 10;
};
Immortal<CtxDb> G_ctrl_recv_ctx_db;

// A copy of the context of `id` (taken under the lock), if there is one.
bool lookup(uint32_t id, Ctx &out)
{
    DbLock lk(G_ctrl_recv_ctx_db->mu);
    auto it = G_ctrl_recv_ctx_db->ctxs.find(id);
    if (it == G_ctrl_recv_ctx_db->ctxs.end())
        return false;
    // Copying lets the caller post or run the callback without holding the lock, so a callback may
    // itself attach, detach or send, each of which takes this lock.
    out = it->second;
    return true;
}

// Zero stands for timing switched off and travels with the delivery.
uint64_t stamp()
{
    return crs_times_on() ? tstamp_get_stamp_fast() : 0;
}

void latency(CrsTime h, uint64_t made)
{
    // A delivery made while timing was off carries 0 and is skipped, even if timing has been
    // switched on since; otherwise the whole clock value would be recorded as its latency.
    if (made != 0)
        record(h, tstamp_get_stamp_fast() - made);
}

} // namespace

uint64_t pkgdist_ctrl_recv_alloc_ctx(reactor *loop, pkgdist_ctrl_mc_msg_hdlr_t msg_hdlr,
                                     pkgdist_ctrl_uc_status_cb_t status_cb, pkgdist_lead_change_cb_t lchg_cb, void *ctx,
                                     uint32_t *id)
{
    DbLock lk(G_ctrl_recv_ctx_db->mu);
    uint32_t want = *id;
    Ctx c{loop, ctx, msg_hdlr, status_cb, lchg_cb};
    try {
        // The counter is advanced under the same lock as the insertion, so two callers cannot draw
        // the same value at once.
        if (want == 0) {
            want = next_id(G_ctrl_recv_ctx_db->next);
            G_ctrl_recv_ctx_db->ctxs.emplace(want, c);
        } else {
            // Assignment overwrites the loop, the user value and the callback together, so a
            // reader sees either the old registration or the new one, never a mix.
            G_ctrl_recv_ctx_db->ctxs[want] = c;
        }
    } catch (const std::bad_alloc &) {
        // The caller's id is written only on success and keeps its value here.
        PDRX_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_CTX_CL failed\n", __func__, sizeof(Ctx));
        return PKGDIST_RC_NOMEM;
    }
    *id = want;
    return 0;
}

void pkgdist_ctrl_recv_free_ctx(uint32_t id)
{
    DbLock lk(G_ctrl_recv_ctx_db->mu);
    G_ctrl_recv_ctx_db->ctxs.erase(id);
}

uint32_t pkgdist_ctrl_recv_take_id()
{
    DbLock lk(G_ctrl_recv_ctx_db->mu);
    // Shares the counter with pkgdist_ctrl_recv_alloc_ctx(), so an id without a context does not
    // coincide with one just given to a message with a callback.
    return next_id(G_ctrl_recv_ctx_db->next);
}

uint64_t pkgdist_ctrl_recv_msg_invoke_cb(uint32_t msg_class, std::unique_ptr<uint8_t[]> payload, uint64_t size,
                                         uint32_t sequence)
{
    Ctx c;
    // This first lookup only supplies the loop to post to. With no handler attached the payload is
    // freed on return, and the caller learns of it by the status.
    if (!lookup(msg_class, c)) {
        PDRX_ERR("ERR:%s: ctrl recv msg ctx msg class '%d' not found\n", __func__, msg_class);
        return PKGDIST_RC_NOT_FOUND;
    }
    uint64_t made = stamp();
    // The closure carries the class rather than the context found above, and takes over the
    // payload, which lives until the closure is destroyed.
    int rc = swd::post(c.loop, [msg_class, p = std::move(payload), size, sequence, made] {
        Ctx now;
        // Runs on the loop, possibly well after the post. A detach in between ends here, and a
        // handler attached anew in between is the one that gets the message.
        if (!lookup(msg_class, now) || now.msg_hdlr == nullptr) {
            // The name is written out because __func__ inside a lambda names its call operator,
            // not the function around it.
            PDRX_ERR("ERR:%s: ctrl recv ctx client msg class '%d' not found\n", "pkgdist_ctrl_recv_msg_itchan_handler",
                     msg_class);
            return;
        }
        latency(CrsTime::msg_itchan, made);
        PDRX_DBG("CTRL MSG Callback - Sequence %d Msg Class %d Size %zd\n", sequence, msg_class,
                 static_cast<ssize_t>(size));
        count(Crs::msg_recv_cb);
        // The pointer is lent from the closure, so a handler that needs the bytes later has to
        // copy them.
        now.msg_hdlr(p.get(), size, now.user);
    });
    if (rc != 0) {
        PDRX_ERR("ERR:%s: ctrl_recv msg itchan put failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    PDRX_DBG("CTRL MSG Invoke CB - Sequence %d Msg Class %d Size %zd\n", sequence, msg_class,
             static_cast<ssize_t>(size));
    return 0;
}

uint64_t pkgdist_ctrl_recv_status_invoke_cb(uint32_t id, uint64_t status, uint32_t sequence)
{
    Ctx c;
    // pkgdist_ctrl_recv_process_msg_ack() calls this only for messages with a callback, since the
    // others have an id but no context.
    if (!lookup(id, c)) {
        PDRX_ERR("ERR:%s: ctrl recv status ctx id '%d' not found\n", __func__, id);
        return PKGDIST_RC_NOT_FOUND;
    }
    PDRX_DBG("CTRL Status Invoke CB - Sequence %d Status %lx\n", sequence, static_cast<unsigned long>(status));
    uint64_t made = stamp();
    int rc = swd::post(c.loop, [id, status, sequence, made] {
        Ctx now;
        // The status callback must still be present at this point, as the context may have been
        // freed since the post.
        if (!lookup(id, now) || now.status_cb == nullptr) {
            PDRX_ERR("ERR:%s: ctrl recv status ctx client recv id '%d' not found\n",
                     "pkgdist_ctrl_recv_status_itchan_handler", id);
            return;
        }
        latency(CrsTime::status_itchan, made);
        PDRX_DBG("CTRL Status Callback - Sequence %d Status %lx\n", sequence, static_cast<unsigned long>(status));
        count(Crs::uc_status_cb);
        now.status_cb(status, now.user);
        // A status context serves one outcome. It is freed after the callback returns; the call
        // itself works on the copy, so its user value does not depend on the entry.
        pkgdist_ctrl_recv_free_ctx(id);
    });
    if (rc != 0) {
        PDRX_ERR("ERR:%s: ctrl recv status itchan_put() failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

uint64_t pkgdist_ctrl_lead_chg_invoke_cb(uint32_t ip, uint32_t pid, uint32_t failover)
{
    Ctx c;
    // The single lead-change context has a fixed id, so registering again replaces the callback
    // instead of adding a second one.
    if (!lookup(kLeadChangeCtxId, c)) {
        PDRX_ERR("ERR:%s: ctrl lead chg ctx not found\n", __func__);
        return PKGDIST_RC_NOT_FOUND;
    }
    PDRX_DBG("CTRL Lead Change Invoke CB - Lead Ip %d.%d.%d.%d Pid %d Failover %s\n", PDRX_IP(ip), pid,
             failover ? "Y" : "N");
    uint64_t made = stamp();
    // Address, pid and failover are captured as they were at the change; the callback does not
    // read the current lead, which may have changed again by the time it runs.
    int rc = swd::post(c.loop, [ip, pid, failover, made] {
        Ctx now;
        if (!lookup(kLeadChangeCtxId, now) || now.lchg_cb == nullptr) {
            PDRX_ERR("ERR:%s: ctrl lead chg ctx client not found\n", "pkgdist_ctrl_lead_chg_itchan_handler");
            return;
        }
        latency(CrsTime::lchg_itchan, made);
        PDRX_DBG("CTRL Lead Change Callback - Lead Ip %d.%d.%d.%d Pid %d Failover %s\n", PDRX_IP(ip), pid,
                 failover ? "Yes" : "No");
        count(Crs::lchg_cb);
        now.lchg_cb(ip, pid, failover, now.user);
    });
    // The post returns an error number, which is why strerror() can be applied to it directly.
    if (rc != 0) {
        PDRX_ERR("ERR:%s: ctrl lead chg itchan put failed, rc=%d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_CTRL_RECV_LEAD);
