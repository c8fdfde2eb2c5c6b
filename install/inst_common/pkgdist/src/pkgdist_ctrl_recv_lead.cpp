// Lead tracking, failover and PING replies on CTRL_RX.
//
// A lead is a sender that the router's configuration names as a route
// processor, never merely the first sender heard: the lead's class-1 messages
// are file commands (deletes among them). Another such sender replaces the
// lead only once the lead has been silent for lead_failover_ns.
#define PDRX_TP_BASE PDRX_TP_CTRL_RECV_LEAD
#include "pkgdist_ctrl_recv_lead.hpp"

#include "pkgdist_ctrl_recv_cb.hpp"
#include "pkgdist_ctrl_recv_msg.hpp"
#include "pkgdist_ctrl_recv_rx_msg.hpp"
#include "pkgdist_data_recv.hpp"
#include "pkgdist_rx.hpp"
#include "pkgdist_wire.hpp"

#include "platform.h"
#include "tstamp.h"

namespace pkgdist::rx
{

namespace
{

// Written by CTRL_RX only.
uint64_t G_ctrl_last_lead_msg = 0;
uint32_t G_lead_nodeid = 0;
// The node id last taken over from a lead's header, kept so that the name is looked up only when a
// header brings a different one.
uint32_t G_lead_msg_nodeid = 0;
// Packets turned away while the current lead was being heard; a failover sets it back to 0.
uint32_t G_second_lead_count = 0;

// Whether the router's configuration lets the node of this address lead.
bool may_lead(uint32_t ip)
{
    // Two lookups decide: address to node id, then node id to card type. Failure of either counts
    // as no, so an address the platform cannot resolve does not become lead.
    uint32_t nodeid = 0;
    uint32_t card_type = 0;
    if (nodeid_from_InternalEtherIPAddr(ip, &nodeid) != 0 || platform_node_card_type(nodeid, &card_type) != 0)
        return false;
    return card_type == PLATFORM_CARD_RP || card_type == PLATFORM_CARD_DRP;
}

void set_lead_nodeid(uint32_t nodeid)
{
    // The id is recorded before the name is looked up. If the lookup fails, the next header with
    // the same id compares equal and does not repeat the lookup and its error message.
    G_lead_nodeid = nodeid;
    G_lead_msg_nodeid = nodeid;
    char name[32];
    if (uint64_t rc = nodeid_to_str_external(nodeid, name, sizeof name); rc != 0) {
        PDRX_ERR("ERR:%s: ctrl nodeid to str failed: %d\n", "pkgdist_ctrl_recv_process_hdr", static_cast<int>(rc));
        set_lead_node_str("unknown");
        return;
    }
    set_lead_node_str(name);
}

} // namespace

HdrVerdict pkgdist_ctrl_recv_process_hdr(const wirec_pkgdist_ctrl_msg_hdr &h, bool ping)
{
    // An absent pid or node id is read as 0, and 0 below means not given: it neither replaces a
    // known value nor counts as a change.
    const uint32_t a = h.sender_ip;
    const uint32_t p = wire::has(h, wire::kHdrPid) ? h.pid : 0;
    const uint32_t n = wire::has(h, wire::kHdrMsgNodeid) ? h.msg_nodeid : 0;
    const uint32_t lead = G_lead_uc_addr.load();
    const uint64_t now = tstamp_get_stamp_fast();
    bool changed = false;
    uint32_t failover = 0;

    // The order of the cases matters. A packet of the current lead only renews its time, and
    // another sender is checked against the configuration only after the lead's silence. With a
    // last packet at second 10 and a limit of 3 seconds, another sender is dropped at second 12
    // and considered from second 13 on.
    if (a == lead) {
        G_ctrl_last_lead_msg = now;
    } else if (lead != 0 && now < G_ctrl_last_lead_msg + G_ctrl_rto.lead_failover_ns) {
        ++G_second_lead_count;
        // Traces the 1st, 11th, 21st and so on, so that a second lead sending steadily does not
        // flood the trace.
        if (G_second_lead_count % 10 == 1)
            PDRX_DBG("Second Lead Node ip '%d.%d.%d.%d' pid '%d' cnt %d on ctrl mcast\n", PDRX_IP(a), p,
                     G_second_lead_count);
        return HdrVerdict::second_lead;
    } else if (!may_lead(a)) {
        // Nothing has been stored yet, so a refused sender leaves the old lead, its time and the
        // sequences as they were.
        PDRX_ERR("ERR:%s: ctrl header from %d.%d.%d.%d, no lead of this router, dropped\n", __func__, PDRX_IP(a));
        return HdrVerdict::not_a_lead;
    } else {
        // Only a lead that takes over from an earlier one counts as a failover; the first lead
        // reports 0.
        if (lead != 0) {
            G_second_lead_count = 0;
            failover = 1;
        }
        G_lead_uc_addr.store(a);
        G_ctrl_last_lead_msg = now;
        if (p != 0)
            G_lead_pid.store(p);
        if (n != 0)
            set_lead_nodeid(n);
        else
            set_lead_node_str("unknown");
        PDRX_EVT("New Lead Node ip '%d.%d.%d.%d' (%s) pid '%d' on ctrl mcast\n", PDRX_IP(a), lead_node_str().c_str(),
                 G_lead_pid.load());
        count(Crs::new_lead);
        changed = true;
    }
    // A lead adopted just above has its id stored already and does not match here; this catches
    // the current lead when its node id appears or changes later.
    if (n != 0 && n != G_lead_msg_nodeid)
        set_lead_nodeid(n);
    // A new pid at an unchanged address means the lead's process restarted. Its sequences are then
    // tracked afresh as for a new lead, but failover stays 0.
    if (p != 0 && p != G_lead_pid.load()) {
        PDRX_EVT("New Lead pid '%d' on ctrl mcast for ip '%d.%d.%d.%d' (%s)\n", p, PDRX_IP(a), lead_node_str().c_str());
        count(Crs::new_pid);
        G_lead_pid.store(p);
        changed = true;
    }
    if (!changed)
        return HdrVerdict::go;
    {
        // The old lead's sequences say nothing about the new one, so tracking restarts at this
        // packet. A MSG of sequence 42 sets the last one to 41, which makes the message itself the
        // next in order; a PING of 42 sets it to 42, so nothing earlier is asked for.
        DbLock lk(G_ctrl_recv_rx_msg_db->mu);
        G_ctrl_uc_last_sequence = 0;
        G_ctrl_mc_last_sequence = ping ? h.sequence : h.sequence - 1;
        G_ctrl_mc_last_ack_sequence = G_ctrl_mc_last_sequence;
    }
    pkgdist_data_recv_new_lead();
    // The callback is queued last, when the new lead, its pid and the sequences are in place.
    if (G_ctrl_lead_cb_registered.load() == 1)
        pkgdist_ctrl_lead_chg_invoke_cb(a, G_lead_pid.load(), failover);
    return HdrVerdict::go;
}

void pkgdist_ctrl_recv_process_ping(const wirec_pkgdist_ctrl_msg_hdr &h, bool unicast)
{
    // Passing true makes a change of lead start the tracking at the PING's own sequence, so the
    // gap check below then finds nothing missing.
    switch (pkgdist_ctrl_recv_process_hdr(h, true)) {
    case HdrVerdict::second_lead:
        count(Crt::mc_lead_fo_drop);
        return;
    case HdrVerdict::not_a_lead:
        count(unicast ? Crt::uc_bad_pkt_recv : Crt::mc_bad_pkt_recv);
        return;
    case HdrVerdict::go:
        break;
    }
    count(Crt::mc_ping_recv);
    const bool with_ts = wire::has(h, wire::kHdrTimestamp);
    const uint32_t s = h.sequence;
    uint32_t ack_point = 0;
    {
        DbLock lk(G_ctrl_recv_rx_msg_db->mu);
        // A PING announces a sequence without carrying the message. With 7 as the last one seen, a
        // PING of 9 means that 8 and 9 have not arrived; an equal or lower sequence changes
        // nothing.
        const uint32_t l = G_ctrl_mc_last_sequence;
        if (l < s) {
            // A gap too wide for the window is not asked for piece by piece. Both marks jump to
            // the announced sequence, and tracking goes on from there.
            if (beyond_window(l, s)) {
                PDRX_EVT("CTRL MC Sequence Jump - New Sequence %d Last %d - resynchronising\n", s, l);
                G_ctrl_mc_last_sequence = s;
                G_ctrl_mc_last_ack_sequence = s;
            } else {
                PDRX_EVT("CTRL Ping Out Of Sequence Received - New Sequence %d Last %d\n", s, l);
                count(Crt::mc_outofseq_rcv);
                walk_gap(G_ctrl_mc_last_sequence, s, true, false);
            }
        }
        // Copied under the lock so that the reply can be sent after its release. The reply carries
        // this acknowledged point, not the sequence of the PING.
        ack_point = G_ctrl_mc_last_ack_sequence;
    }
    // A timestamp in the PING goes back unchanged; without one the reply has no timestamp field
    // either.
    pkgdist_ctrl_recv_ping_reply_send(ack_point, with_ts, with_ts ? h.timestamp : 0);
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_CTRL_RECV_RX_MSG);
