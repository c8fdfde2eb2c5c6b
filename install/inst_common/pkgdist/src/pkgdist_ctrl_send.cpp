// The exported control interface of libfilecast_tx: argument checks, the
// library's initialisation and the send algorithm shared by the multicast
// and the unicast form.
#define PDTX_TP_BASE 500
#include "pkgdist_ctrl_send.h"

#include "pkgdist_ctrl_node_db.hpp"
#include "pkgdist_ctrl_send_cb.hpp"
#include "pkgdist_ctrl_send_msg.hpp"
#include "pkgdist_ctrl_send_rx_thread.hpp"
#include "pkgdist_tx.hpp"
#include "pkgdist_wire.hpp"

#include "platform.h"

namespace pkgdist::tx
{
namespace
{

// The simulation platform's time entries are ten times longer; applied once
// per process, also when the init is called again.
void lengthen_for_simulation()
{
    // Set only once the platform test has passed. Without the flag a second init would multiply
    // the already lengthened times again, giving 100 times the original instead of 10.
    static bool done = false;
    if (done || !platform_is_sim_platform())
        return;
    done = true;
    CtrlTiming &t = G_ctrl_sto;
    // The pointers let the loop scale G_ctrl_sto in place. max_retries is left out on purpose of
    // the scaling: it is a count, not a time.
    for (uint64_t *v : {&t.select_timeout_us, &t.resend_gap_ns, &t.ping_idle_ns, &t.ping_busy_ns, &t.timeout_check_ns,
                        &t.ack_timeout_ns, &t.rx_msg_timeout_ns, &t.node_dead_ns})
        *v *= 10;
}

// Adds the message and sends it once under the message database lock; on
// any failure nothing of it is left and no callback follows.
uint64_t send_msg(const void *payload, uint64_t size, uint32_t msg_class, uint32_t card_class, const uint32_t *dest,
                  uint32_t dest_cnt, bool multicast, reactor *loop, pkgdist_ctrl_mc_status_cb_t mc_cb,
                  pkgdist_ctrl_uc_status_cb_t uc_cb, void *ctx)
{
    // A context is made only when there is a callback to deliver. Its id is also the message id,
    // which is how complete_msg finds the callback again from the message alone.
    const bool has_cb = mc_cb != nullptr || uc_cb != nullptr;
    uint32_t id = 0;
    if (has_cb) {
        // id is 0 here, which asks for a fresh id. The context must exist before the message can
        // be found in the list, because a completion looks it up by that id.
        if (uint64_t rc = pkgdist_ctrl_send_alloc_ctx(loop, nullptr, mc_cb, uc_cb, nullptr, ctx, &id); rc != 0)
            return rc;
    } else {
        // Drawn from the same counter as the context ids, so a message without a callback cannot
        // take the id of one that has a context.
        id = pkgdist_ctrl_send_take_id();
    }
    // Held across both the add and the first sending, so another thread that takes this lock does
    // not find a message that is listed but not yet sent. pkgdist_ctrl_send_msg_add and
    // pkgdist_ctrl_send_msg_id_send do no locking of their own and rely on it.
    DbLock lk(G_ctrl_send_msg_db->mu);
    uint64_t rc =
        pkgdist_ctrl_send_msg_add(id, payload, size, msg_class, card_class, dest, dest_cnt, multicast, has_cb);
    if (rc != 0) {
        // A refused add has put nothing into the list, so only the context has to be undone. The
        // lock is dropped first, which avoids holding the message and context locks together here.
        lk.unlock();
        if (has_cb)
            pkgdist_ctrl_send_free_ctx(id);
        return rc;
    }
    // Sends the segments in order and stops at the first failure. If the third of four fails, the
    // first two have already left although the message is withdrawn below.
    rc = pkgdist_ctrl_send_msg_id_send(id, false);
    lk.unlock();
    if (rc != 0) {
        // pkgdist_ctrl_send_msg_remove takes the message lock itself, which is why it was released
        // above.
        pkgdist_ctrl_send_msg_remove(id);
        if (has_cb)
            pkgdist_ctrl_send_free_ctx(id);
    }
    return rc;
}

// Checks shared by both sends. A message of 0 bytes would have no segment
// for the acknowledgement time-out to look at: refused.
bool payload_ok(const char *func, const void *payload, uint64_t size, uint32_t msg_class)
{
    // func is the caller's __func__, so the log line names the exported function that was called
    // and not this helper.
    if (payload == nullptr) {
        log_at(Kind::err, PDTX_TP, func, __LINE__, "ERR:%s: ctrl pkt passed is NULL\n", func);
        return false;
    }
    if (size == 0) {
        log_at(Kind::err, PDTX_TP, func, __LINE__, "ERR:%s: ctrl pkt size '%zd' is invalid\n", func,
               static_cast<ssize_t>(size));
        return false;
    }
    if (msg_class < wire::kMsgClassMin || msg_class > wire::kMsgClassMax) {
        log_at(Kind::err, PDTX_TP, func, __LINE__, "ERR:%s: msg class '%d' is invalid\n", func, msg_class);
        return false;
    }
    return true;
}

} // namespace
} // namespace pkgdist::tx

using namespace pkgdist::tx;
namespace wire = pkgdist::wire;

extern "C" uint64_t instcomm_pkgdist_ctrl_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port,
                                                    uint16_t recv_port, uint32_t my_ip, reactor *trace_loop)
{
    // The addresses and ports come first because the later steps read them: the send sockets bind
    // to G_my_node_ip, and the PING goes to the stored group address and port.
    G_ctrl_tx_mc_addr.store(mc_addr);
    G_ctrl_tx_mc_port.store(mc_port);
    G_ctrl_rx_uc_port.store(lead_port);
    G_ctrl_tx_uc_port.store(recv_port);
    G_my_node_ip.store(my_ip);
    // Has to precede the first PDTX_DBG below, which writes to the trace this opens.
    if (uint64_t rc = open_trace(trace_loop); rc != 0)
        return rc;
    PDTX_DBG("CTRL send init - mc addr %d.%d.%d.%d port %d\n", PDTX_IP(mc_addr), mc_port);
    PDTX_DBG("CTRL send init - uc addr %d.%d.%d.%d lead port %d recv port %d\n", PDTX_IP(my_ip), lead_port, recv_port);
    register_stats();
    // The times are lengthened before the receive thread starts, so they do not change under a
    // running thread on the first init.
    lengthen_for_simulation();
    // The receive socket and its thread are up before anything is sent, so that answers to the
    // first PING have somewhere to arrive.
    if (uint64_t rc = pkgdist_ctrl_send_uc_rx_port_init(); rc != 0)
        return rc;
    if (uint64_t rc = pkgdist_ctrl_send_uc_rx_start(); rc != 0)
        return rc;
    if (uint64_t rc = pkgdist_ctrl_send_mc_tx_port_init(); rc != 0)
        return rc;
    if (uint64_t rc = pkgdist_ctrl_send_uc_tx_port_init(); rc != 0)
        return rc;
    // Last, because it sends through the multicast socket opened above. Its status becomes the
    // status of the whole init.
    return pkgdist_ctrl_send_ping_send();
}

extern "C" uint64_t instcomm_pkgdist_ctrl_send_set_nodeid(uint32_t nodeid)
{
    G_my_nodeid.store(nodeid);
    // This is the value base_header copies into each header it builds, so packets built after this
    // store carry the new id.
    G_my_msg_nodeid.store(nodeid);
    PDTX_DBG("CTRL send set nodeid - 0x%x\n", nodeid);
    return 0;
}

extern "C" uint64_t instcomm_pkgdist_ctrl_uc_hdlr_attach(reactor *loop, uint32_t msg_class,
                                                         pkgdist_ctrl_uc_msg_hdlr_t handler, void *ctx)
{
    // Checked before the handler, so detaching with a null handler still needs a non-null loop.
    if (loop == nullptr) {
        PDTX_ERR("ERR:%s: reactor passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    // The class doubles as the context id, and id 1 is kRecvChangeCtxId. Accepting class 1 here
    // would overwrite the receiver-change context.
    if (msg_class < 2 || msg_class > wire::kMsgClassMax) {
        PDTX_ERR("ERR:%s: msg class '%d' is invalid\n", __func__, msg_class);
        return PKGDIST_RC_BAD_ARG;
    }
    PDTX_DBG("CTRL UC MSG Hdlr Attach - reactor '%p' Msg Class '%d' UC_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
             msg_class, reinterpret_cast<void *>(handler), ctx);
    if (handler == nullptr) {
        // Deliveries already posted look the context up again on the loop, find nothing and are
        // dropped.
        pkgdist_ctrl_send_free_ctx(msg_class);
        return 0;
    }
    // A non-zero id makes pkgdist_ctrl_send_alloc_ctx use exactly that slot, so attaching again
    // replaces loop, handler and value without a detach in between.
    uint32_t id = msg_class;
    return pkgdist_ctrl_send_alloc_ctx(loop, handler, nullptr, nullptr, nullptr, ctx, &id);
}

extern "C" uint64_t instcomm_pkgdist_ctrl_register_recv_change(reactor *loop, pkgdist_recv_change_cb_t cb, void *ctx)
{
    if (loop == nullptr) {
        PDTX_ERR("ERR:%s: reactor passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    PDTX_DBG("CTRL Register Recv Change - reactor '%p' cb_func '%p' Ctx '%p'\n", static_cast<void *>(loop),
             reinterpret_cast<void *>(cb), ctx);
    if (cb == nullptr) {
        // The context goes before the flag. A producer that still reads 1 in between gets
        // PKGDIST_RC_NOT_FOUND from its lookup.
        pkgdist_ctrl_send_free_ctx(kRecvChangeCtxId);
        G_ctrl_recv_cb_registered.store(0);
        return 0;
    }
    uint32_t id = kRecvChangeCtxId;
    uint64_t rc = pkgdist_ctrl_send_alloc_ctx(loop, nullptr, nullptr, nullptr, cb, ctx, &id);
    // Raised only once the context is in place, so a failed allocation does not announce a
    // callback that cannot be found.
    if (rc == 0)
        G_ctrl_recv_cb_registered.store(1);
    return rc;
}

extern "C" uint64_t instcomm_pkgdist_ctrl_send_mc_msg(const void *payload, uint64_t size, uint32_t msg_class,
                                                      uint32_t card_class, const uint32_t *dest_ids, uint32_t dest_cnt,
                                                      reactor *loop, pkgdist_ctrl_mc_status_cb_t cb, void *ctx)
{
    if (!payload_ok(__func__, payload, size, msg_class))
        return PKGDIST_RC_BAD_ARG;
    if (card_class < 1 || card_class > wire::kCardClassMax) {
        PDTX_ERR("ERR:%s: card class '%d' is invalid\n", __func__, card_class);
        return PKGDIST_RC_BAD_ARG;
    }
    // A list message has no other source for its receivers, whereas the other classes are resolved
    // from the node database when the message is added.
    if (card_class == wire::kCardClassList && (dest_ids == nullptr || dest_cnt == 0)) {
        PDTX_ERR("ERR:%s: dest id '%p' or dest cnt '%d' is invalid\n", __func__, static_cast<const void *>(dest_ids),
                 dest_cnt);
        return PKGDIST_RC_BAD_ARG;
    }
    // Required for every msg class, even class 1, whose callback runs directly on the completing
    // thread and does not use the loop.
    if (cb != nullptr && loop == nullptr) {
        PDTX_ERR("ERR:%s: reactor cannot be NULL to specify cb_func\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    PDTX_DBG("CTRL MC Send - Msg Class '%d' Card Class '%d' Size '%zd' cb_func '%p'\n", msg_class, card_class,
             static_cast<ssize_t>(size), reinterpret_cast<void *>(cb));
    // Only a class-4 message carries its destination list.
    if (card_class != wire::kCardClassList)
        dest_cnt = 0;
    // With dest_cnt 0 the pointer in dest_ids is not read, and the segment size is worked out
    // without room for a destination list.
    return send_msg(payload, size, msg_class, card_class, dest_ids, dest_cnt, true, loop, cb, nullptr, ctx);
}

extern "C" uint64_t instcomm_pkgdist_ctrl_send_uc_msg(uint32_t dest_ip, const void *payload, uint64_t size,
                                                      uint32_t msg_class, reactor *loop, pkgdist_ctrl_uc_status_cb_t cb,
                                                      void *ctx)
{
    if (!payload_ok(__func__, payload, size, msg_class))
        return PKGDIST_RC_BAD_ARG;
    if (cb != nullptr && loop == nullptr) {
        PDTX_ERR("ERR:%s: reactor cannot be NULL to specify cb_func\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    PDTX_DBG("CTRL UC Send - Node %d.%d.%d.%d (%s) Msg Class '%d' Size '%zd' cb_func '%p'\n", PDTX_IP(dest_ip),
             pkgdist_get_node_str_for_ip(dest_ip), msg_class, static_cast<ssize_t>(size), reinterpret_cast<void *>(cb));
    // The receiver is passed as a list of one: pkgdist_ctrl_send_msg_add copies dest[0] into the
    // message, so the address of this parameter need not outlive the call. The card class is not
    // put into a unicast header.
    return send_msg(payload, size, msg_class, wire::kCardClassList, &dest_ip, 1, false, loop, nullptr, cb, ctx);
}

extern "C" uint64_t instcomm_pkgdist_node_class_count(uint32_t card_class, uint32_t **ips)
{
    // Class 4 is absent because its members are named per message and not kept as a class.
    switch (card_class) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 10:
    case 11:
    case 12:
        return pkgdist_node_class_count(card_class, ips);
    default:
        // The result 0 is the same as for a class without live receivers, and *ips is not written,
        // so a caller that frees the array must have set it to null beforehand.
        PDTX_ERR("ERR:%s: card class '%d' is invalid\n", __func__, card_class);
        return 0;
    }
}

extern "C" uint32_t instcomm_pkgdist_get_nodeid_for_ip(uint32_t ip)
{
    return pkgdist_get_nodeid_for_ip(ip);
}

extern "C" const char *instcomm_pkgdist_get_node_str_for_ip(uint32_t ip)
{
    return pkgdist_get_node_str_for_ip(ip);
}
