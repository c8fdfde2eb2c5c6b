// CTRL_RX: everything the receivers send to the lead port, the time-out check
// and the PING schedule. Time is the tstamp clock: the wait for a packet is
// cut into slices so that a test's manual clock drives the schedule.
#define PDTX_TP_BASE 400
#include "pkgdist_ctrl_send_rx_thread.hpp"

#include "pkgdist_ctrl_node_db.hpp"
#include "pkgdist_ctrl_send_cb.hpp"
#include "pkgdist_ctrl_send_msg.hpp"
#include "pkgdist_tx.hpp"
#include "pkgdist_wire.hpp"

#include "platform.h"
#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <poll.h>
#include <unistd.h>

namespace pkgdist::tx
{

namespace
{

// While this is -1, poll ignores the entry and the receive loop's waits simply time out. The loop
// loads it again each round, so a socket stored later is picked up.
std::atomic<int> G_ctrl_uc_rx_socket{-1};
std::atomic<uint32_t> G_ctrl_uc_rx_thread_running{0};
// Holds one packet at a time: the loop handles a packet completely, copying its payload out,
// before the next recvfrom overwrites it.
uint8_t G_ctrl_uc_rx_buffer[wire::kMaxPacket];

// A message being received from a receiver. A placeholder stands for a
// sequence known to be missing before any of its segments arrived.
struct RxMsg : wire::Segments {
    uint32_t sequence = 0;
    uint32_t ip = 0;
    // While true, msg_class, size, seg_size and the segment count carry no information; take_shape
    // fills them and clears this.
    bool placeholder = true;
    uint32_t msg_class = 0;
    uint64_t size = 0;
    uint32_t seg_size = 0;
    // NACK rounds since the message last made progress. It both lengthens the wait before the next
    // round and decides when the message is given up.
    uint32_t nack_count = 0;
    // Restarted by each segment that fits, duplicates included, and by each NACK round.
    uint64_t last_rx = 0;
};
using RxList = std::list<std::unique_ptr<RxMsg>>;

// Partly received messages, keyed by sequence and receiver together, since receivers number their
// messages independently.
struct RxMsgDb {
    DbMutex mu{"G_ctrl_send_rx_msg_db"};
    RxList list;
};
Immortal<RxMsgDb> G_ctrl_send_rx_msg_db;

// Call with the database lock held; the iterator is only good while it stays held. Returns end()
// when there is no such record.
RxList::iterator rx_find(uint32_t sequence, uint32_t ip)
{
    auto &l = G_ctrl_send_rx_msg_db->list;
    return std::find_if(l.begin(), l.end(), [&](const auto &r) { return r->sequence == sequence && r->ip == ip; });
}

// Whether receiver `ip` may open one more record of `bytes` announced (0 for
// a placeholder).
bool receiver_may_open(uint32_t ip, uint64_t bytes)
{
    return wire::may_open(
        G_ctrl_send_rx_msg_db->list, [ip](const RxMsg &r) { return r.ip == ip; },
        [](const RxMsg &r) { return r.placeholder ? 0 : r.size; }, bytes);
}

// Fixes the shape of a message from its first segment; false when the shape
// is unusable: no segment size, nothing to carry, or more than any message
// a receiver sends.
bool take_shape(RxMsg &r, const wirec_pkgdist_ctrl_msg &b)
{
    // These tests come before any field is written, so a refused segment leaves a placeholder
    // exactly as it was. The segment size must be nonzero before segments are counted from it.
    if (b.segment_size == 0 || b.total_size == 0 || b.total_size > wire::kMaxCtrlMsgSize)
        return false;
    r.placeholder = false;
    r.msg_class = b.msg_class;
    r.size = b.total_size;
    r.seg_size = b.segment_size;
    r.num_segments = wire::segment_count(r.size, r.seg_size);
    return true;
}

void bad_packet()
{
    count(Cst::uc_bad_pkt_recv);
}

void pkgdist_ctrl_send_process_ping_reply(const wirec_pkgdist_ctrl_msg_hdr &h)
{
    pkgdist_ctrl_update_node_db(h);
    count(Cst::mc_ping_rplyrcv);
    pkgdist_ctrl_node_sequence_update(h.sender_ip, h.sequence, 0);
}

// Takes one segment in three stages under one hold of the lock: advance the receiver's sequence
// tracking, find or open the record, then store the payload. The segment that completes the
// message also delivers it, acknowledges it and drops the record.
void pkgdist_ctrl_send_process_ctrl_msg(const wirec_pkgdist_ctrl_msg_hdr &h, const uint8_t *body, size_t len)
{
    const uint32_t n = h.sender_ip;
    const uint32_t q = h.sequence;
    // A header without a segment field means segment 0.
    const uint32_t g = wire::has(h, wire::kHdrSegment) ? h.segment : 0;
    pkgdist_ctrl_update_node_db(h);

    DbLock lk(G_ctrl_send_rx_msg_db->mu);
    auto &list = G_ctrl_send_rx_msg_db->list;
    // Read before tracking moves on. The "already processed" test further down needs this old
    // value: compared with the updated one, every new message would look old.
    const uint32_t last = pkgdist_ctrl_node_get_recv_uc_sequence(n);
    wire::Decoded<wirec_pkgdist_ctrl_msg> d;
    // Decoding comes before the sequence tracking, so an unreadable body cannot advance the
    // receiver's sequence.
    if (int32_t rc = d.decode(body, len); rc < 0) {
        PDTX_ERR("ERR:%s: ctrl uc msg decode failed: %d\n", __func__, rc);
        bad_packet();
        return;
    }
    const wirec_pkgdist_ctrl_msg &b = d.rec;
    const bool retransmit = wire::has(b, wire::kMsgRetransmit) && b.retransmit;
    uint64_t now = tstamp_get_stamp_fast();

    // Computed in 64 bits so that a last sequence of 4294967295 gives 4294967296 instead of
    // wrapping to 0.
    const uint64_t next = static_cast<uint64_t>(last) + 1;
    // A last sequence of 0 means nothing has been tracked for this receiver yet: whatever arrives
    // first sets the starting point, and nothing before it is asked for.
    if (last == 0 || q == next) {
        pkgdist_ctrl_node_set_recv_uc_sequence(n, q);
    } else if (wire::beyond_window(last, q)) {
        // Further than any sender gets ahead: tracking starts again here, as
        // for a new receiver, without placeholders for what lies between.
        PDTX_EVT("CTRL UC Sequence Jump - Node %d.%d.%d.%d (%s) New Sequence %d Last %d - resynchronising\n",
                 PDTX_IP(n), pkgdist_get_node_str_for_ip(n), q, last);
        pkgdist_ctrl_node_set_recv_uc_sequence(n, q);
    } else if (q > next) {
        // A gap. With last 5 and q 8, sequences 6 and 7 each get a placeholder and a NACK, and 8
        // becomes the last sequence. The window test above has to come first, as it bounds how
        // many rounds this loop can make.
        PDTX_EVT("CTRL UC Out Of Sequence Msg Received - Node %d.%d.%d.%d (%s) New Sequence %d Last %d\n", PDTX_IP(n),
                 pkgdist_get_node_str_for_ip(n), q, last);
        count(Cst::uc_outofseq_rcv);
        uint32_t recorded = q;
        for (uint32_t m = last + 1; m < q; ++m) {
            // Already open or already asked for; rx_timeouts looks after its further NACKs.
            if (rx_find(m, n) != list.end())
                continue;
            if (!receiver_may_open(n, 0)) {
                // The missing sequence stays unreceived, as when no record
                // can be made.
                recorded = m - 1;
                // With last 5 and q 8, if 7 cannot be opened, 6 is recorded. The segment of 8 is
                // still handled below, and a later packet finds the gap at 7 again.
                break;
            }
            std::unique_ptr<RxMsg> p(new (std::nothrow) RxMsg);
            if (!p) {
                // The missing sequence stays unreceived, so that its
                // retransmission is taken as a message.
                PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_RX_UC_OOS_MSG failed\n", __func__, sizeof(RxMsg));
                recorded = m - 1;
                break;
            }
            p->sequence = m;
            p->ip = n;
            p->last_rx = now;
            // The NACK sent a few lines down counts as the first round, so rx_timeouts waits two
            // time-outs before the next one.
            p->nack_count = 1;
            count(Css::rx_oos_add_msg);
            list.push_back(std::move(p));
            // No segment can be named, because the shape of the missing message is still unknown.
            pkgdist_ctrl_send_ack_send(false, n, m, false, 0);
        }
        // Stored once, after the loop, because only then is it known how far the gap could be
        // covered.
        pkgdist_ctrl_node_set_recv_uc_sequence(n, recorded);
    }

    // The gap loop stops short of q, so a record found here comes from an earlier packet.
    auto it = rx_find(q, n);
    // The real message has arrived for a sequence that was only known to be missing. If it is
    // refused, the placeholder stays and keeps its NACK schedule.
    if (it != list.end() && (*it)->placeholder) {
        if (!receiver_may_open(n, b.total_size) || !take_shape(**it, b)) {
            bad_packet();
            return;
        }
    } else if (it == list.end() && q <= last && retransmit) {
        // Only segment 0 is answered, so a message resent in three segments draws one ACK instead
        // of three.
        if (g == 0) {
            PDTX_EVT("CTRL UC Rxmt Msg - Already Processed - Node %d.%d.%d.%d (%s) Sequence %d Last %d\n", PDTX_IP(n),
                     pkgdist_get_node_str_for_ip(n), q, last);
            pkgdist_ctrl_send_ack_send(true, n, q, false, 0);
        }
        count(Cst::uc_dup_drop_rcv);
        return;
    } else if (it == list.end()) {
        // What a receiver holds open is bounded: the segment is dropped, and
        // the message comes again once earlier ones are done.
        if (!receiver_may_open(n, b.total_size)) {
            PDTX_ERR("ERR:%s: ctrl uc msg sequence %d of %u bytes from %d.%d.%d.%d dropped: too much open\n", __func__,
                     q, b.total_size, PDTX_IP(n));
            bad_packet();
            return;
        }
        std::unique_ptr<RxMsg> p(new (std::nothrow) RxMsg);
        if (!p) {
            PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_RX_MSG failed\n", __func__, sizeof(RxMsg));
            return;
        }
        p->sequence = q;
        p->ip = n;
        // The record is not in the list yet, so a refused shape just frees it.
        if (!take_shape(*p, b)) {
            bad_packet();
            return;
        }
        PDTX_DBG("CTRL UC New Msg Received - Node %d.%d.%d.%d (%s) Sequence %d Segment %d Num %d\n", PDTX_IP(n),
                 pkgdist_get_node_str_for_ip(n), q, g, p->num_segments);
        count(Css::rx_add_msg);
        it = list.insert(list.end(), std::move(p));
    }
    RxMsg &r = **it;
    // Every segment repeats the shape of its message and must lie inside it.
    if (b.total_size != r.size || b.segment_size != r.seg_size ||
        !wire::segment_fits(r.size, r.seg_size, g, b.data_len) || (b.data_len > 0 && b.data == nullptr)) {
        PDTX_ERR("ERR:%s: ctrl uc msg segment %d of %d bytes does not fit sequence %d from %d.%d.%d.%d\n", __func__, g,
                 static_cast<int>(b.data_len), q, PDTX_IP(n));
        bad_packet();
        return;
    }
    // Set only after the fit check, so that segments which do not belong to the message cannot
    // postpone its time-out.
    r.last_rx = now;
    // A failed allocation returns without an ACK and keeps the record, so a later segment of the
    // message tries again.
    switch (r.allocate(r.size)) {
    case wire::Segments::Alloc::ok:
        break;
    case wire::Segments::Alloc::no_buf:
        PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_RX_PKT failed\n", __func__, static_cast<size_t>(r.size));
        return;
    case wire::Segments::Alloc::no_bitmap:
        PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_RX_BITMAP failed\n", __func__, r.bitmap_bytes());
        return;
    }
    // A repeated segment must not be stored or counted twice, since completion is judged by
    // comparing the number received with the number expected.
    if (r.has(g)) {
        count(Cst::uc_dup_drop_rcv);
        return;
    }
    count(Cst::uc_msg_recv);
    // The segment number gives the offset: with segments of 1000 bytes, segment 3 is copied to
    // byte 3000. The product is formed in 64 bits. An empty segment may come with a null data
    // pointer, so the copy is skipped, but it still counts as received.
    if (b.data_len > 0)
        memcpy(r.buf.get() + static_cast<uint64_t>(g) * r.seg_size, b.data, b.data_len);
    r.set(g);
    if (r.num_received != r.num_segments)
        return;
    // The buffer's ownership moves to the callback side, so r.buf must not be used afterwards.
    // Messages of the file command class are not passed on, only acknowledged. The database lock
    // is still held during this call.
    if (r.msg_class != wire::kMsgClassFileCmd)
        pkgdist_ctrl_send_msg_invoke_uc_cb(r.msg_class, std::move(r.buf), r.size, n, q);
    pkgdist_ctrl_send_ack_send(true, n, q, false, 0);
    count(Css::rx_delete_msg);
    // Last, because r refers into this record. With the record gone, a late retransmission takes
    // the "already processed" path above and is acknowledged again.
    list.erase(it);
}

// The unused lock parameter makes callers show that they hold the outstanding-message lock, which
// m needs in order to stay valid.
void nack_segment(DbLock &lk, OutMsg &m, uint32_t g)
{
    (void)lk;
    // The number comes from the packet, so it is checked before it is used as an index.
    if (g >= m.segments.size()) {
        PDTX_ERR("ERR:%s: ctrl %s msg nack invalid segment %d\n msg cnt %d", "pkgdist_ctrl_send_process_msg_ack",
                 m.multicast ? "mc" : "uc", g, static_cast<int>(m.segments.size()));
        return;
    }
    const uint64_t now = tstamp_get_stamp_fast();
    // When several receivers NACK the same multicast segment within the resend gap, only the first
    // NACK causes a resend. Reaching the retry limit does not end the message here; ack_timeouts
    // does that.
    if (pkgdist_ctrl_send_msg_mark_resend(m, g, now) != Resend::go)
        return;
    // Restarts the wait for an ACK, so the time-out check does not resend right on top of this.
    m.last_send = now;
    pkgdist_ctrl_send_msg_send(m, g);
}

// Settles or resends an outstanding message. A NACK leads to a resend and never completes the
// message; an ACK completes a unicast message at once, and a multicast message when no node is
// pending any more.
void pkgdist_ctrl_send_process_msg_ack(const wirec_pkgdist_ctrl_msg_hdr &h, bool ack)
{
    const uint32_t n = h.sender_ip;
    const uint32_t q = h.sequence;
    const bool with_seg = wire::has(h, wire::kHdrSegment);
    const uint32_t g = with_seg ? h.segment : 0;
    const bool uc = wire::has(h, wire::kHdrUnicast) && h.unicast;
    const char *kind = uc ? "UC" : "MC";
    pkgdist_ctrl_update_node_db(h);
    // Capped below q, because q itself is settled through its message: for q 7, an ack_sequence of
    // 9 is passed on as 6 and one of 4 stays 4. The test for q > 0 keeps q - 1 from wrapping.
    if (wire::has(h, wire::kHdrAckSequence) && !uc && q > 0)
        pkgdist_ctrl_node_sequence_update(n, std::min(h.ack_sequence, q - 1), 0);
    if (ack) {
        PDTX_DBG("CTRL %s ACK - Node %d.%d.%d.%d (%s) Sequence %d\n", kind, PDTX_IP(n), pkgdist_get_node_str_for_ip(n),
                 q);
        count(uc ? Cst::uc_ack_recv : Cst::mc_ack_recv);
    } else {
        PDTX_EVT("CTRL %s NACK - Node %d.%d.%d.%d (%s) Sequence %d Segment %d\n", kind, PDTX_IP(n),
                 pkgdist_get_node_str_for_ip(n), q, static_cast<int>(g));
        count(uc ? Cst::uc_nack_recv : Cst::mc_nack_recv);
    }

    DbLock lk(G_ctrl_send_msg_db->mu);
    // Unicast sequences are matched together with the receiver's address; a multicast sequence
    // identifies its message alone.
    auto it = uc ? find_uc(q, n) : find_mc(q);
    if (it == G_ctrl_send_msg_db->list.end()) {
        PDTX_EVT("CTRL %s %sACK Node %d.%d.%d.%d (%s) Sequence %d - msg not found - already done?\n", kind,
                 ack ? "" : "N", PDTX_IP(n), pkgdist_get_node_str_for_ip(n), q);
        return;
    }
    OutMsg &m = **it;
    if (!ack) {
        // A NACK without a segment asks for the whole message. The result is ignored, since giving
        // up is left to ack_timeouts.
        if (!with_seg)
            pkgdist_ctrl_send_msg_id_send(m.msg_id, true);
        else
            nack_segment(lk, m, g);
        return;
    }
    // Measured from when the message was added, so resends are included; a multicast message
    // yields one sample for each ACK.
    if (cst_times_on() && m.add_time != 0)
        record(uc ? CstTime::uc_ack : CstTime::mc_ack, tstamp_get_stamp_fast() - m.add_time);
    if (!m.multicast) {
        // Unlinks the message and releases the lock, so neither m nor it may be touched
        // afterwards.
        complete_msg(lk, it, 0);
        return;
    }
    // An ACK from a node not in the list is added as a success. If memory runs out only that entry
    // is lost, and the message can still complete.
    auto e = std::find_if(m.nodes.begin(), m.nodes.end(), [n](const auto &x) { return x.node_ip == n; });
    if (e != m.nodes.end()) {
        e->status = 0;
    } else {
        try {
            m.nodes.push_back(pkgdist_node_status{0, n});
        } catch (const std::bad_alloc &) {
            PDTX_ERR("ERR:%s: realloc() node array %zu bytes failed\n", __func__,
                     (m.nodes.size() + 1) * sizeof(pkgdist_node_status));
        }
    }
    if (any_pending(m))
        return;
    uint64_t st = overall_status(m);
    PDTX_DBG("CTRL MC All Acked - Sequence %d Status %lx\n", m.sequence, static_cast<unsigned long>(st));
    complete_msg(lk, it, st);
}

} // namespace

// Gate for everything that arrives: framing, header, type and sender are checked in that order,
// and a packet failing any of them is counted as bad before it reaches a database. src_ip is in
// host byte order, like the header's sender_ip.
void pkgdist_ctrl_send_process_msg(const uint8_t *data, size_t len, uint32_t src_ip)
{
    wire::Frame f;
    switch (wire::split(data, len, f)) {
    case wire::FrameError::no_length:
        PDTX_ERR("ERR:%s: ctrl uc received %zd bytes, hdr msg too small\n", __func__, static_cast<ssize_t>(len));
        bad_packet();
        return;
    case wire::FrameError::short_header:
        PDTX_ERR("ERR:%s: ctrl uc received %zd bytes, msg too small\n", __func__, static_cast<ssize_t>(len));
        bad_packet();
        return;
    case wire::FrameError::none:
        break;
    }
    wire::Decoded<wirec_pkgdist_ctrl_msg_hdr> d;
    if (int32_t rc = d.decode(f.hdr, f.hdr_len); rc < 0) {
        PDTX_ERR("ERR:%s: ctrl uc hdr decode failed: %d\n", __func__, rc);
        bad_packet();
        return;
    }
    const wirec_pkgdist_ctrl_msg_hdr &h = d.rec;
    if (h.type < wire::kPingReply || h.type > wire::kNack) {
        PDTX_ERR("ERR:%s: ctrl send uc received has invalid msg id '%d'\n", __func__, h.type);
        bad_packet();
        return;
    }
    // A receiver is known by the sender address of its headers: a packet
    // whose source differs, or whose sender is no node of this router, is
    // not taken, so that no one can speak for another node.
    uint32_t nodeid = 0;
    if (!wire::has(h, wire::kHdrSenderIp) || h.sender_ip != src_ip) {
        PDTX_ERR("ERR:%s: ctrl uc received from %d.%d.%d.%d for sender %d.%d.%d.%d, dropped\n", __func__,
                 PDTX_IP(src_ip), PDTX_IP(h.sender_ip));
        bad_packet();
        return;
    }
    // Only the success of the lookup matters; the node id itself is not used.
    if (nodeid_from_InternalEtherIPAddr(h.sender_ip, &nodeid) != 0) {
        PDTX_ERR("ERR:%s: ctrl uc received from %d.%d.%d.%d, not a node of this router, dropped\n", __func__,
                 PDTX_IP(src_ip));
        bad_packet();
        return;
    }
    switch (h.type) {
    case wire::kPingReply:
        pkgdist_ctrl_send_process_ping_reply(h);
        break;
    case wire::kMsg:
        pkgdist_ctrl_send_process_ctrl_msg(h, f.body, f.body_len);
        break;
    default:
        pkgdist_ctrl_send_process_msg_ack(h, h.type == wire::kAck);
        break;
    }
}

namespace
{

void rx_timeouts(uint64_t now)
{
    DbLock lk(G_ctrl_send_rx_msg_db->mu);
    auto &list = G_ctrl_send_rx_msg_db->list;
    // Limits the segment NACKs of one pass across all messages. Placeholder NACKs do not draw on
    // it.
    uint32_t budget = wire::kNacksPerPass;
    for (auto it = list.begin(); it != list.end();) {
        RxMsg &r = **it;
        // The wait grows with each round: with a time-out of 100 ms, the first NACK is due after
        // 100 ms, the next 200 ms after that, then 300 ms.
        if (now - r.last_rx < (r.nack_count + 1ULL) * G_ctrl_sto.rx_msg_timeout_ns) {
            ++it;
            continue;
        }
        // A message that gained segments since the last pass starts its
        // retries again: only one that makes no progress is given up.
        if (r.num_received > r.received_at_pass) {
            r.received_at_pass = r.num_received;
            r.nack_count = 0;
        }
        // With a limit of 5, a message without progress gets five NACK rounds and is removed when
        // the next falls due. A placeholder gets four here, having started at 1 for the NACK sent
        // when the gap was found.
        if (r.nack_count >= G_ctrl_sto.max_retries) {
            PDTX_EVT("CTRL UC Nack Max Reached - Node %d.%d.%d.%d (%s) Sequence %d - removing\n", PDTX_IP(r.ip),
                     pkgdist_get_node_str_for_ip(r.ip), r.sequence);
            count(Cst::uc_msg_max_rtry);
            count(Css::rx_delete_msg);
            it = list.erase(it);
            continue;
        }
        PDTX_EVT("CTRL UC Msg Segment Timeout - Node %d.%d.%d.%d (%s) Sequence %d - sending nack\n", PDTX_IP(r.ip),
                 pkgdist_get_node_str_for_ip(r.ip), r.sequence);
        count(Cst::uc_msg_timeout);
        if (r.placeholder) {
            pkgdist_ctrl_send_ack_send(false, r.ip, r.sequence, false, 0);
        } else if (budget > 0) {
            // With 10 left in the budget and 8 allowed per message, this message can use 8 and the
            // next one 2.
            budget -= wire::nack_missing(r, std::min(budget, wire::kNacksPerMsg), [&r](uint32_t i) {
                pkgdist_ctrl_send_ack_send(false, r.ip, r.sequence, true, i);
            });
        }
        r.nack_count++;
        r.last_rx = now;
        ++it;
    }
}

// The time is read under the lock for each message: a message that a user
// thread added and sent while this check waited for the lock (or that a
// resend of this check sent) was sent later than any time read before, and
// is not due.
void ack_timeouts()
{
    DbLock lk(G_ctrl_send_msg_db->mu);
    auto &list = G_ctrl_send_msg_db->list;
    uint32_t resent = 0;
    // The cap counts messages, not segments; those not reached wait for a later check.
    for (auto it = list.begin(); it != list.end() && resent < G_ctrl_sto.max_resends_per_check;) {
        OutMsg &m = **it;
        const uint64_t now = tstamp_get_stamp_fast();
        // Segment 0's resend count stands for the whole message. At a count of 2 and an ACK
        // time-out of 200 ms, the message is due 600 ms after its last send.
        uint32_t first = m.segments.empty() ? 0 : m.segments[0].count;
        if (now - m.last_send < (first + 1ULL) * G_ctrl_sto.ack_timeout_ns) {
            ++it;
            continue;
        }
        resent++;
        if (m.multicast) {
            PDTX_EVT("CTRL MC Ack Timeout - Sequence %d - retransmit\n", m.sequence);
            count(Cst::mc_ack_timeout);
        } else {
            PDTX_EVT("CTRL UC Ack Timeout - Node %d.%d.%d.%d (%s) Sequence %d - retransmit\n", PDTX_IP(m.dest_ip),
                     pkgdist_get_node_str_for_ip(m.dest_ip), m.sequence);
            count(Cst::uc_ack_timeout);
        }
        uint64_t rc = pkgdist_ctrl_send_msg_id_send(m.msg_id, true);
        // Any nonzero result ends the message and becomes the status its callback receives.
        if (rc == 0) {
            ++it;
            continue;
        }
        if (m.multicast) {
            PDTX_EVT("CTRL MC Ack Max Timeout Reached - Sequence %d Status %lx - invoking callback\n", m.sequence,
                     static_cast<unsigned long>(rc));
            count(Cst::mc_ack_to_max);
        } else {
            PDTX_EVT("CTRL UC Ack Max Timeout Reached - Node %d.%d.%d.%d (%s) Sequence %d Status %lx - invoking "
                     "callback\n",
                     PDTX_IP(m.dest_ip), pkgdist_get_node_str_for_ip(m.dest_ip), m.sequence,
                     static_cast<unsigned long>(rc));
            count(Cst::uc_ack_to_max);
        }
        complete_msg(lk, it, rc);
        // complete_msg released the lock, so other threads may have changed the list and no
        // iterator can be trusted. The scan restarts from the front; messages just resent are not
        // yet due and are passed over.
        lk.lock();
        it = list.begin();
    }
}

} // namespace

// The two databases are locked one after the other, never both at once here. The time read here
// serves only the receive side.
void pkgdist_ctrl_send_chk_timeout()
{
    uint64_t now = tstamp_get_stamp_fast();
    rx_timeouts(now);
    ack_timeouts();
    pkgdist_ctrl_node_check_dead();
}

namespace
{

// Waits until the socket is readable or the tstamp clock has reached
// `deadline`: 1 readable, 0 timed out, -1 failed (errno).
int wait_readable(int fd, uint64_t deadline)
{
    // The slice is 0 once the deadline is reached, which ends the loop. After an interrupted poll
    // the remaining time is worked out afresh.
    while (uint64_t ns = swd::clock_slice_ns(deadline)) {
        pollfd p{fd, POLLIN, 0};
        // Rounded up to whole milliseconds: 1 ns becomes 1 ms and 1500000 ns becomes 2 ms.
        // Rounding down would turn a short remainder into a poll of 0 and a busy loop.
        int r = ::poll(&p, 1, static_cast<int>((ns + 999999) / 1000000));
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

void *pkgdist_ctrl_send_uc_rx_thread(void *)
{
    pthread_setname_np(pthread_self(), "CTRL_RX");
    uint64_t now = tstamp_get_stamp_fast();
    // Both schedules start from now, so the first check and the first PING come after an interval,
    // not at once.
    uint64_t last_check = now;
    uint64_t last_ping = now;
    for (;;) {
        // The wait is measured from the time last looked at, so that time
        // that passed while a round was handled shortens it.
        int fd = G_ctrl_uc_rx_socket.load();
        int w = wait_readable(fd, now + G_ctrl_sto.select_timeout_us * 1000ULL);
        if (w < 0) {
            PDTX_ERR("ERR:%s: ctrl uc rx select failed, errno=%d(%s)\n", __func__, errno, strerror(errno));
            count(Cst::uc_select_fail);
            continue;
        }
        if (w > 0) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = ::recvfrom(fd, G_ctrl_uc_rx_buffer, sizeof G_ctrl_uc_rx_buffer, 0,
                                   reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0) {
                PDTX_ERR("ERR:%s: ctrl uc rx recvfrom failed, rc=%zd, errno=%d(%s)\n", __func__, n, errno,
                         strerror(errno));
                count(Cst::uc_recvfrom_err);
                continue;
            }
            // Converted to host order, because the address is compared with the sender_ip in the
            // header.
            pkgdist_ctrl_send_process_msg(G_ctrl_uc_rx_buffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr));
        }
        now = tstamp_get_stamp_fast();
        // Checked after a packet as well as after a quiet wait, so steady traffic cannot hold up
        // the time-outs.
        if (now - last_check >= G_ctrl_sto.timeout_check_ns) {
            pkgdist_ctrl_send_chk_timeout();
            last_check = now;
        }
        uint64_t since = now - last_ping;
        // With an idle interval of 10 s and a busy one of 1 s, a PING goes out 3 s after the last
        // one only if a multicast segment was sent in between; otherwise it waits until 10 s have
        // passed.
        if (since > G_ctrl_sto.ping_idle_ns ||
            (G_ctrl_msg_last_send.load() > last_ping && since > G_ctrl_sto.ping_busy_ns)) {
            pkgdist_ctrl_send_ping_send();
            last_ping = now;
        }
    }
    return nullptr;
}

} // namespace

uint64_t pkgdist_ctrl_send_uc_rx_port_init()
{
    const char *step = nullptr;
    int fd = wire::open_ctrl_rx_socket(G_ctrl_uc_rx_socket, static_cast<int>(G_ctrl_sto.socket_buffer_bytes), step);
    if (fd < 0) {
        PDTX_ERR("ERR:%s: ctrl uc rx %s failed: %d(%s)\n", __func__, step, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    // The node's own address, not any: only what is sent to this node's lead
    // port arrives here.
    if (wire::bind_to(fd, G_my_node_ip.load(), G_ctrl_rx_uc_port.load()) != 0) {
        PDTX_ERR("ERR:%s: ctrl uc rx bind failed: %d(%s)\n", __func__, errno, strerror(errno));
        // Withdrawn before the close, so that nobody loads a descriptor number that is already
        // closed.
        G_ctrl_uc_rx_socket.store(-1);
        ::close(fd);
        return PKGDIST_RC_FAILED;
    }
    return 0;
}

uint64_t pkgdist_ctrl_send_uc_rx_start()
{
    // A repeated call is harmless and succeeds. The flag is set only after the thread has started,
    // so a failed start can be tried again.
    if (G_ctrl_uc_rx_thread_running.load() == 1)
        return 0;
    int rc = zorv_thread_start(nullptr, nullptr, pkgdist_ctrl_send_uc_rx_thread, nullptr, 0);
    if (rc != 0) {
        PDTX_ERR("ERR:%s: pthread_create() pkgdist_ctrl_uc_rx_thread failed: %d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    G_ctrl_uc_rx_thread_running.store(1);
    return 0;
}

} // namespace pkgdist::tx
