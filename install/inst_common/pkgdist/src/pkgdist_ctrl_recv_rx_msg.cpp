// Reassembly and delivery of the lead's control messages on CTRL_RX, and the
// NACK time-outs of the messages still incomplete.
#define PDRX_TP_BASE PDRX_TP_CTRL_RECV_RX_MSG
#include "pkgdist_ctrl_recv_rx_msg.hpp"

#include "pkgdist_ctrl_recv_cb.hpp"
#include "pkgdist_ctrl_recv_lead.hpp"
#include "pkgdist_ctrl_recv_msg.hpp"
#include "pkgdist_data_recv.hpp"
#include "pkgdist_wire.hpp"

#include "tstamp.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

namespace pkgdist::rx
{

// Turns MSG packets into whole messages. A packet's header and body are checked first, then its
// sequence moves the tracking of its kind, which opens placeholders and sends NACKs for skipped
// sequences. The packet then finds or opens its record and its segment is copied in; the last one
// missing delivers, acknowledges and removes the message. The time-out pass walks the same list,
// asks again for what is missing and gives up records that stall. The two entry points take the
// database lock themselves, while walk_gap and the helpers that touch the list need it held.
Immortal<RxMsgDb> G_ctrl_recv_rx_msg_db;
uint32_t G_ctrl_mc_last_sequence = 0;
uint32_t G_ctrl_uc_last_sequence = 0;

namespace
{

const char *kind(bool unicast)
{
    return unicast ? "UC" : "MC";
}

// The key is sequence and kind together: unicast and multicast are numbered separately, so both
// may have a record for the same number.
RxList::iterator rx_find(uint32_t sequence, bool unicast)
{
    auto &l = G_ctrl_recv_rx_msg_db->list;
    return std::find_if(l.begin(), l.end(),
                        [&](const auto &r) { return r->sequence == sequence && r->unicast == unicast; });
}

// Also turns a placeholder into a real record, since a non-zero total size is what ends
// placeholder().
void take_shape(RxMsg &r, const wirec_pkgdist_ctrl_msg &b)
{
    r.msg_class = b.msg_class;
    r.total_size = b.total_size;
    r.seg_size = b.segment_size;
    r.num_segments = wire::segment_count(r.total_size, r.seg_size);
}

uint64_t nack_whole(uint32_t sequence, bool unicast)
{
    return pkgdist_ctrl_recv_ack_send(false, sequence, false, 0, unicast, G_ctrl_mc_last_ack_sequence);
}

void bad_packet(bool unicast)
{
    count(unicast ? Crt::uc_bad_pkt_recv : Crt::mc_bad_pkt_recv);
}

// Moves the cumulative acknowledgement over every sequence that has no
// multicast record left, up to the last one seen.
void advance_ack()
{
    uint32_t &a = G_ctrl_mc_last_ack_sequence;
    // Example: acknowledged 4, last seen 8, a record open for 7: the loop stops at 6. Sequences
    // that were filtered out or given up have no record and are passed as well. The 64-bit sum
    // keeps the test from wrapping at the largest sequence.
    while (static_cast<uint64_t>(a) + 1 <= G_ctrl_mc_last_sequence &&
           rx_find(a + 1, false) == G_ctrl_recv_rx_msg_db->list.end())
        a++;
}

// Whether the lead may open one more record of `bytes` announced (0 for a
// placeholder): every record here is the lead's.
bool lead_may_open(uint64_t bytes)
{
    return wire::may_open(
        G_ctrl_recv_rx_msg_db->list, [](const RxMsg &) { return true; }, [](const RxMsg &r) { return r.total_size; },
        bytes);
}

// Whether a body can belong to a message at all, checked before anything is
// allocated for it: a segment size, a total size no larger than the largest
// control message, and segment data that lies inside the total.
bool body_fits(const wirec_pkgdist_ctrl_msg &b, uint32_t segment)
{
    // A zero total must not get through: a record shaped from it would still count as a
    // placeholder.
    if (b.segment_size == 0 || b.total_size == 0 || b.total_size > wire::kMaxCtrlMsgSize)
        return false;
    if (b.data_len > 0 && b.data == nullptr)
        return false;
    return wire::segment_fits(b.total_size, b.segment_size, segment, b.data_len);
}

// The complete message: delivered (file commands to the data side, the rest
// to the handler's loop), acknowledged and removed.
void complete(RxList::iterator it)
{
    RxMsg &r = **it;
    // Read before this message's record goes, so the ACK below carries the point as it was: with 4
    // acknowledged, completing 5 sends an ACK for 5 with point 4, and advance_ack moves it to 5
    // afterwards.
    const uint32_t ack_point = G_ctrl_mc_last_ack_sequence;
    // The data side only borrows the buffer, which is freed with the record; the callback path
    // takes ownership of it. Both run with the database lock held.
    if (r.msg_class == wire::kMsgClassFileCmd)
        pkgdist_data_send_file_msg_hdlr(r.buf.get(), r.total_size);
    else
        pkgdist_ctrl_recv_msg_invoke_cb(r.msg_class, std::move(r.buf), r.total_size, r.sequence);
    pkgdist_ctrl_recv_ack_send(true, r.sequence, false, 0, r.unicast, ack_point);
    count(r.unicast ? Crs::rx_delete_uc_ms : Crs::rx_delete_mc_ms);
    // Copied because r dangles once the record is erased.
    const bool unicast = r.unicast;
    G_ctrl_recv_rx_msg_db->list.erase(it);
    if (!unicast)
        advance_ack();
}

} // namespace

uint64_t walk_gap(uint32_t &last, uint32_t to, bool include_to, bool unicast)
{
    uint64_t status = 0;
    // Needs `to` above `last`. With last 5 and to 8 the walk covers 6 and 7, and 8 too when
    // include_to is set. Counting in 64 bits lets it end at the largest sequence.
    const uint64_t end = include_to ? to : static_cast<uint64_t>(to) - 1;
    auto &list = G_ctrl_recv_rx_msg_db->list;
    for (uint64_t s = static_cast<uint64_t>(last) + 1; s <= end; ++s) {
        const auto seq = static_cast<uint32_t>(s);
        if (rx_find(seq, unicast) == list.end()) {
            if (!lead_may_open(0))
                return PKGDIST_RC_NOMEM;
            std::unique_ptr<RxMsg> p(new (std::nothrow) RxMsg);
            if (!p) {
                PDRX_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_RX_%s_OOS_MSG failed\n", __func__, sizeof(RxMsg),
                         kind(unicast));
                return PKGDIST_RC_NOMEM;
            }
            p->sequence = seq;
            p->unicast = unicast;
            p->last_rx = tstamp_get_stamp_fast();
            // The NACK sent below counts as the first try, so the time-out pass waits two time-out
            // periods before it repeats it.
            p->nack_count = 1;
            list.push_back(std::move(p));
            count(unicast ? Crs::rx_oos_add_uc : Crs::rx_oos_add_mc);
            status = nack_whole(seq, unicast);
        }
        // Moved only after the sequence has a record, so a walk that stops early can be resumed
        // here by a later packet.
        last = seq;
    }
    return status;
}

void pkgdist_ctrl_recv_process_ctrl_msg(const wirec_pkgdist_ctrl_msg_hdr &h, const uint8_t *body, size_t len,
                                        bool unicast)
{
    switch (pkgdist_ctrl_recv_process_hdr(h, false)) {
    case HdrVerdict::second_lead:
        count(Crt::mc_lead_fo_drop);
        return;
    case HdrVerdict::not_a_lead:
        bad_packet(unicast);
        return;
    case HdrVerdict::go:
        break;
    }
    const uint32_t s = h.sequence;
    // Absent fields read as 0, so a packet without a segment number is taken as segment 0.
    const uint32_t k = wire::has(h, wire::kHdrCardClass) ? h.card_class : 0;
    const uint32_t g = wire::has(h, wire::kHdrSegment) ? h.segment : 0;

    DbLock lk(G_ctrl_recv_rx_msg_db->mu);
    auto &list = G_ctrl_recv_rx_msg_db->list;
    wire::Decoded<wirec_pkgdist_ctrl_msg> d;
    if (int32_t rc = d.decode(body, len); rc < 0) {
        PDRX_ERR("ERR:%s: ctrl %s msg decode failed: %d\n", __func__, unicast ? "uc" : "mc", rc);
        bad_packet(unicast);
        return;
    }
    const wirec_pkgdist_ctrl_msg &b = d.rec;
    // Comes before the sequence tracking, so a body that does not fit moves no counter and causes
    // no NACKs.
    if (!body_fits(b, g)) {
        PDRX_ERR("ERR:%s: ctrl %s msg segment %d of %d bytes does not fit sequence %d (total %u, segment size %u)\n",
                 __func__, unicast ? "uc" : "mc", g, static_cast<int>(b.data_len), s, b.total_size, b.segment_size);
        bad_packet(unicast);
        return;
    }
    const bool retransmit = wire::has(b, wire::kMsgRetransmit) && b.retransmit != 0;
    const std::span<const uint32_t> dests(b.dest_ids, b.dest_ids != nullptr ? b.dest_cnt : 0);
    auto for_me = [&] {
        return unicast || wire::card_class_accepts(k, G_my_card_class.load(), G_my_node_ip.load(), dests);
    };

    // Sequence tracking.
    uint32_t &last = unicast ? G_ctrl_uc_last_sequence : G_ctrl_mc_last_sequence;
    // The value before this packet is kept, because the duplicate test below must not see the
    // update: with l 7, a resent 8 is still new although `last` is already 8.
    const uint32_t l = last;
    uint64_t status = 0;
    // The first unicast sequence is adopted whatever its number, with no NACKs for lower ones.
    // Multicast has no such case: a first sequence of 3 counts as a gap, or as a jump if beyond
    // the window.
    if (unicast && l == 0) {
        last = s;
    } else if (static_cast<uint64_t>(s) <= static_cast<uint64_t>(l) + 1) {
        if (static_cast<uint64_t>(s) == static_cast<uint64_t>(l) + 1)
            last = s;
    } else if (beyond_window(l, s)) {
        PDRX_EVT("CTRL %s Sequence Jump - New Sequence %d Last %d - resynchronising\n", kind(unicast), s, l);
        // No placeholders are made for the skipped range. For multicast the cumulative
        // acknowledgement jumps along, to just below the new message.
        last = s;
        if (!unicast)
            G_ctrl_mc_last_ack_sequence = s - 1;
    } else {
        PDRX_EVT("CTRL %s Out Of Sequence Msg Received - New Sequence %d Last %d\n", kind(unicast), s, l);
        count(unicast ? Crt::uc_outofseq_rcv : Crt::mc_outofseq_rcv);
        status = walk_gap(last, s, false, unicast);
        // A failed NACK send does not hold `last` back, since the placeholder exists and the
        // time-out pass asks again. After NOMEM `last` stays where the walk stopped, though this
        // packet is still handled below.
        if (status != PKGDIST_RC_NOMEM)
            last = s;
    }

    auto it = rx_find(s, unicast);
    if (it != list.end()) {
        RxMsg &r = **it;
        if (r.placeholder()) {
            if (!lead_may_open(b.total_size)) {
                bad_packet(unicast);
                return;
            }
            take_shape(r, b);
        } else if (b.total_size != r.total_size || b.segment_size != r.seg_size) {
            // body_fits checked the segment against the packet's own sizes; only when these equal
            // the record's does that check hold for the record's buffer.
            PDRX_ERR("ERR:%s: ctrl %s msg sequence %d segment %d does not match its message\n", __func__,
                     unicast ? "uc" : "mc", s, g);
            bad_packet(unicast);
            return;
        }
    } else {
        if (static_cast<uint64_t>(s) <= l && retransmit) {
            if (g == 0) {
                PDRX_EVT("CTRL %s Rxmt Msg - Already Processed - Sequence %d Last %d\n", kind(unicast), s, l);
                // The earlier ACK may have been lost, so it is sent again, for segment 0 only: a
                // message resent in many segments gets one ACK.
                if (unicast)
                    pkgdist_ctrl_recv_ack_send(true, s, false, 0, true, 0);
            }
            count(unicast ? Crt::uc_dup_drop_rcv : Crt::mc_dup_drop_rcv);
            return;
        }
        if (!for_me()) {
            count(Crt::mc_cardcls_drop);
            return;
        }
        // What the lead holds open is bounded: the segment is dropped, and the
        // message comes again once earlier ones are done.
        if (!lead_may_open(b.total_size)) {
            PDRX_ERR("ERR:%s: ctrl %s msg sequence %d of %u bytes dropped: too much open\n", __func__,
                     unicast ? "uc" : "mc", s, b.total_size);
            bad_packet(unicast);
            return;
        }
        std::unique_ptr<RxMsg> p(new (std::nothrow) RxMsg);
        if (!p) {
            PDRX_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_RX_MSG failed\n", __func__, sizeof(RxMsg));
            return;
        }
        p->sequence = s;
        p->unicast = unicast;
        take_shape(*p, b);
        PDRX_DBG("CTRL %s New Msg Received - Sequence %d Segment %d Num %d Card Class %d, status %ld\n", kind(unicast),
                 s, g, p->num_segments, k, static_cast<long>(status));
        count(unicast ? Crs::rx_add_uc_msg : Crs::rx_add_mc_msg);
        it = list.insert(list.end(), std::move(p));
    }
    RxMsg &r = **it;
    r.last_rx = tstamp_get_stamp_fast();
    // Reached with a multicast record when a placeholder was opened before the card class was
    // known. Removing it lets the cumulative acknowledgement pass this sequence.
    if (!for_me()) {
        count(Crt::mc_cardcls_drop);
        count(Crs::rx_delete_mc_ms);
        list.erase(it);
        advance_ack();
        return;
    }
    // On failure the record stays without this segment, and the next segment to arrive tries the
    // allocation again.
    switch (r.allocate(r.total_size)) {
    case wire::Segments::Alloc::ok:
        break;
    case wire::Segments::Alloc::no_buf:
        PDRX_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_RX_PKT failed\n", __func__,
                 static_cast<size_t>(r.total_size));
        return;
    case wire::Segments::Alloc::no_bitmap:
        PDRX_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_RX_BITMAP failed\n", __func__, r.bitmap_bytes());
        return;
    }
    if (r.has(g)) {
        count(unicast ? Crt::uc_dup_drop_rcv : Crt::mc_dup_drop_rcv);
        return;
    }
    count(unicast ? Crt::uc_msg_recv : Crt::mc_msg_recv);
    // Segments may arrive in any order, as each has a fixed place: with a segment size of 1000 and
    // a total of 2500, segment 2 goes to byte 2000 and holds at most 500.
    if (b.data_len > 0)
        memcpy(r.buf.get() + static_cast<uint64_t>(g) * r.seg_size, b.data, b.data_len);
    r.set(g);
    // Must stay the last step, since complete() destroys the record behind r and `it`.
    if (r.num_received == r.num_segments)
        complete(it);
}

void pkgdist_ctrl_recv_rx_timeouts()
{
    DbLock lk(G_ctrl_recv_rx_msg_db->mu);
    auto &list = G_ctrl_recv_rx_msg_db->list;
    // Shared by all records of this pass, for segment NACKs only; those for placeholders are not
    // charged to it.
    uint32_t budget = wire::kNacksPerPass;
    for (auto it = list.begin(); it != list.end();) {
        RxMsg &r = **it;
        const uint64_t now = tstamp_get_stamp_fast();
        // The wait grows with each try. With 3 retries and period T, an unanswered placeholder is
        // asked for when made, at 2T and at 5T, and is removed at 9T, or at the first pass after
        // each of these. A duplicate segment also renews last_rx, but does not reset the retries.
        if (now - r.last_rx < (r.nack_count + 1ULL) * G_ctrl_rto.rx_msg_timeout_ns) {
            ++it;
            continue;
        }
        // A message that gained segments since the last pass starts its
        // retries again: only one that makes no progress is given up.
        if (r.num_received > r.received_at_pass) {
            r.received_at_pass = r.num_received;
            r.nack_count = 0;
        }
        if (r.nack_count >= G_ctrl_rto.max_retries) {
            PDRX_EVT("CTRL %s Nack Max Reached - Sequence %d - removing\n", kind(r.unicast), r.sequence);
            count(r.unicast ? Crt::uc_msg_max_rtry : Crt::mc_msg_max_rtry);
            count(r.unicast ? Crs::rx_delete_uc_ms : Crs::rx_delete_mc_ms);
            list.erase(it);
            // Starting over repeats no NACK, because records already handled in this pass have a
            // fresh last_rx and are not due.
            it = list.begin();
            continue;
        }
        PDRX_EVT("CTRL %s Msg Segment Timeout - Sequence %d - sending nack\n", kind(r.unicast), r.sequence);
        count(r.unicast ? Crt::uc_msg_timeout : Crt::mc_msg_timeout);
        if (r.placeholder()) {
            nack_whole(r.sequence, r.unicast);
        } else if (budget > 0) {
            budget -= wire::nack_missing(r, std::min(budget, wire::kNacksPerMsg), [&r](uint32_t i) {
                pkgdist_ctrl_recv_ack_send(false, r.sequence, true, i, r.unicast, G_ctrl_mc_last_ack_sequence);
            });
        }
        r.nack_count++;
        r.last_rx = now;
        ++it;
    }
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_CTRL_RECV_RX_THREAD);
