// The exported control interface of libfilecast_rx: argument checks, the
// library's initialisation, handlers, lead-change registration and the
// messages to the lead.
#define PDRX_TP_BASE PDRX_TP_CTRL_RECV
#include "pkgdist_ctrl_recv.h"

#include "pkgdist_ctrl_recv_cb.hpp"
#include "pkgdist_ctrl_recv_msg.hpp"
#include "pkgdist_ctrl_recv_rx_thread.hpp"
#include "pkgdist_rx.hpp"
#include "pkgdist_wire.hpp"

#include "platform.h"

namespace pkgdist::rx
{
namespace
{

// The simulation platform's time entries are ten times longer; applied once
// per process, also when the init is called again.
void lengthen_for_simulation()
{
    // The flag goes up only on the simulation platform and is what keeps a repeated init from
    // scaling again. A timeout of 100 becomes 1000 on the first call and stays 1000 on the second;
    // without the flag it would become 10000.
    static bool done = false;
    if (done || !platform_is_sim_platform())
        return;
    done = true;
    CtrlTiming &t = G_ctrl_rto;
    // Only durations are listed. The retry limit max_retries in the same struct is a count and
    // keeps its value.
    for (uint64_t *v :
         {&t.select_timeout_us, &t.timeout_check_ns, &t.ack_timeout_ns, &t.rx_msg_timeout_ns, &t.lead_failover_ns})
        *v *= 10;
}

} // namespace
} // namespace pkgdist::rx

using namespace pkgdist::rx;
namespace wire = pkgdist::wire;

extern "C" uint64_t instcomm_pkgdist_ctrl_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port,
                                                    uint16_t recv_port, uint32_t card_class, uint32_t my_ip,
                                                    uint64_t trace_cfg)
{
    // The parameters are stored before any socket is opened, because the port initialisers take no
    // arguments and read these globals; the send socket, for one, is bound to G_my_node_ip. They
    // stay stored when a later step fails.
    G_ctrl_tx_mc_addr.store(mc_addr);
    G_ctrl_tx_mc_port.store(mc_port);
    G_ctrl_rx_uc_port.store(lead_port);
    G_ctrl_tx_uc_port.store(recv_port);
    G_my_card_class.store(card_class);
    G_my_node_ip.store(my_ip);
    // Tracing is opened ahead of the first event below, and a failure here ends the init before
    // any socket or thread exists.
    if (uint64_t rc = open_trace(trace_cfg); rc != 0)
        return rc;
    PDRX_EVT("CTRL recv init - mc addr %d.%d.%d.%d port %d\n", PDRX_IP(mc_addr), mc_port);
    PDRX_EVT("CTRL recv init - uc addr %d.%d.%d.%d lead port %d recv port %d\n", PDRX_IP(my_ip), lead_port, recv_port);
    register_stats();
    lengthen_for_simulation();
    if (uint64_t rc = pkgdist_ctrl_recv_mc_rx_port_init(); rc != 0)
        return rc;
    if (uint64_t rc = pkgdist_ctrl_recv_uc_rx_port_init(); rc != 0)
        return rc;
    if (uint64_t rc = pkgdist_ctrl_recv_rx_start(); rc != 0)
        return rc;
    return pkgdist_ctrl_recv_uc_tx_port_init();
}

extern "C" uint64_t instcomm_pkgdist_ctrl_recv_set_nodeid(uint32_t nodeid)
{
    // base_header() copies G_my_msg_nodeid into each header it builds, so packets built before
    // this call carry the earlier value.
    G_my_nodeid.store(nodeid);
    G_my_msg_nodeid.store(nodeid);
    // The result of the conversion is not checked; the preset text is what the trace shows if
    // nothing is written to the buffer.
    char name[32] = "unknown";
    nodeid_to_str_external(nodeid, name, sizeof name);
    PDRX_EVT("CTRL recv set nodeid - 0x%x and location recieved is = %s \n", nodeid, name);
    return 0;
}

extern "C" uint64_t instcomm_pkgdist_ctrl_mc_hdlr_attach(reactor *loop, uint32_t msg_class,
                                                         pkgdist_ctrl_mc_msg_hdlr_t handler, void *ctx)
{
    if (loop == nullptr) {
        PDRX_ERR("ERR:%s: reactor passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    // The class doubles as the context id, which is why the range starts at 2: id 1 is the
    // lead-change context, and id 0 would make pkgdist_ctrl_recv_alloc_ctx() hand out a fresh id.
    if (msg_class < 2 || msg_class > wire::kMsgClassMax) {
        PDRX_ERR("ERR:%s: msg class '%d' is invalid\n", __func__, msg_class);
        return PKGDIST_RC_BAD_ARG;
    }
    PDRX_EVT("CTRL MC MSG Hdlr Attach - reactor '%p' Msg Class '%d' MC_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
             msg_class, reinterpret_cast<void *>(handler), ctx);
    // Detaching a class that has no handler also succeeds. Messages already queued on the loop
    // look their context up again when they run, find none and are dropped.
    if (handler == nullptr) {
        pkgdist_ctrl_recv_free_ctx(msg_class);
        return 0;
    }
    uint32_t id = msg_class;
    // Attaching to a class that has a handler already replaces its context as a whole, so there is
    // at most one handler per class.
    return pkgdist_ctrl_recv_alloc_ctx(loop, handler, nullptr, nullptr, ctx, &id);
}

extern "C" uint64_t instcomm_pkgdist_ctrl_register_lead_change(reactor *loop, pkgdist_lead_change_cb_t cb, void *ctx)
{
    if (loop == nullptr) {
        PDRX_ERR("ERR:%s: reactor passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    PDRX_EVT("CTRL Register Lead Change - reactor '%p' cb_func '%p' Ctx '%p'\n", static_cast<void *>(loop),
             reinterpret_cast<void *>(cb), ctx);
    // Deregistering succeeds whether or not a callback was registered.
    if (cb == nullptr) {
        pkgdist_ctrl_recv_free_ctx(kLeadChangeCtxId);
        G_ctrl_lead_cb_registered.store(0);
        return 0;
    }
    uint32_t id = kLeadChangeCtxId;
    uint64_t rc = pkgdist_ctrl_recv_alloc_ctx(loop, nullptr, nullptr, cb, ctx, &id);
    if (rc != 0)
        return rc;
    // The flag follows the context, since pkgdist_ctrl_recv_process_hdr() takes it as the sign
    // that a context is there to deliver to.
    G_ctrl_lead_cb_registered.store(1);
    // The lead is read after the flag is set, while the receive thread stores a new lead before it
    // reads the flag. A lead adopted during the registration is therefore not missed. A report
    // that cannot be queued does not fail the registration.
    if (uint32_t lead = G_lead_uc_addr.load(); lead != 0)
        pkgdist_ctrl_lead_chg_invoke_cb(lead, G_lead_pid.load(), 0);
    return 0;
}

extern "C" uint64_t instcomm_pkgdist_ctrl_send_lead_msg(const void *payload, size_t size, uint32_t msg_class,
                                                        reactor *loop, pkgdist_ctrl_uc_status_cb_t cb, void *ctx)
{
    if (payload == nullptr) {
        PDRX_ERR("ERR:%s: ctrl pkt passed is NULL\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    // A message of no bytes would have no segment to send or to time out on.
    if (size == 0) {
        PDRX_ERR("ERR:%s: ctrl pkt size '%zd' is invalid\n", __func__, static_cast<ssize_t>(size));
        return PKGDIST_RC_BAD_ARG;
    }
    if (msg_class < wire::kMsgClassMin || msg_class > wire::kMsgClassMax) {
        PDRX_ERR("ERR:%s: msg class '%d' is invalid\n", __func__, msg_class);
        return PKGDIST_RC_BAD_ARG;
    }
    // Without a callback the loop is not used and may be null.
    if (cb != nullptr && loop == nullptr) {
        PDRX_ERR("ERR:%s: reactor cannot be NULL to specify cb_func\n", __func__);
        return PKGDIST_RC_BAD_ARG;
    }
    // The lead takes no larger message.
    if (size > wire::kMaxCtrlMsgSize) {
        PDRX_ERR("ERR:%s: ctrl pkt size '%zd' is invalid\n", __func__, static_cast<ssize_t>(size));
        return PKGDIST_RC_BAD_ARG;
    }
    // No lead is needed to send. With address 0 the message is still added to the database, and
    // send_to_lead() holds its segments back.
    const uint32_t lead = G_lead_uc_addr.load();
    PDRX_EVT("CTRL Lead Send - Node %d.%d.%d.%d (%s) Msg Class '%d' Size '%zd' cb_func '%p'\n", PDRX_IP(lead),
             lead_node_str().c_str(), msg_class, static_cast<ssize_t>(size), reinterpret_cast<void *>(cb));
    const bool has_cb = cb != nullptr;
    // Zero asks pkgdist_ctrl_recv_alloc_ctx() for a fresh id, which it writes back here.
    uint32_t id = 0;
    if (has_cb) {
        // The context has to exist before the first segment leaves: the lead's ACK is handled on
        // the receive thread and may look the context up at once.
        if (uint64_t rc = pkgdist_ctrl_recv_alloc_ctx(loop, nullptr, cb, nullptr, ctx, &id); rc != 0)
            return rc;
    } else {
        // Even without a context the message needs an id of its own, because sending and removing
        // find it by id. Both kinds draw from one counter.
        id = pkgdist_ctrl_recv_take_id();
    }
    // One lock spans adding and first sending, so an ACK or NACK for this message waits until all
    // its segments have been tried, and messages of concurrent callers leave in the order of their
    // sequences.
    DbLock lk(G_ctrl_recv_msg_db->mu);
    uint64_t rc = pkgdist_ctrl_recv_msg_add(id, payload, size, msg_class, has_cb);
    if (rc != 0) {
        lk.unlock();
        // No message refers to the context now, so it is freed here; otherwise nothing would
        // remove it.
        if (has_cb)
            pkgdist_ctrl_recv_free_ctx(id);
        return rc;
    }
    rc = pkgdist_ctrl_recv_msg_id_send(id, false);
    lk.unlock();
    if (rc != 0) {
        // The removal takes the database lock itself, so it has to come after the unlock above.
        // Taking the message out of the list also ends its resending.
        pkgdist_ctrl_recv_msg_remove(id);
        if (has_cb)
            pkgdist_ctrl_recv_free_ctx(id);
    }
    return rc;
}

PDRX_TP_END(PDRX_TP_DATA_RECV);
