// The receiver's messages to the lead: segmentation, first sending and
// resending, the lead's ACK and NACK; the MSG, ACK/NACK and PING REPLY
// senders and the unicast send socket.
#define PDRX_TP_BASE PDRX_TP_CTRL_RECV_MSG
#include "pkgdist_ctrl_recv_msg.hpp"

#include "pkgdist_ctrl_recv_cb.hpp"
#include "pkgdist_wire.hpp"

#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace pkgdist::rx
{

// Messages not yet acknowledged, in the order they were added. Its mutex guards the list, the
// messages in it and G_ctrl_uc_sequence.
Immortal<LeadMsgDb> G_ctrl_recv_msg_db;
uint32_t G_ctrl_uc_sequence = 1;
// Belongs to the lead's group messages, not to the list above: the lead tracking reads and resets
// it under the lock of G_ctrl_recv_rx_msg_db.
uint32_t G_ctrl_mc_last_ack_sequence = 0;

namespace
{

// Stays -1 until pkgdist_ctrl_recv_uc_tx_port_init() has opened the socket.
std::atomic<int> G_ctrl_uc_tx_socket{-1};

// Fills in what each packet to the lead has in common. A field counts as present only when its bit
// is set as well, so callers that add a field have to do both.
wirec_pkgdist_ctrl_msg_hdr base_header(uint32_t type, uint32_t sequence)
{
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = type;
    h.sender_ip = G_my_node_ip.load();
    h.pid = static_cast<uint32_t>(getpid());
    h.sequence = sequence;
    h.card_class = G_my_card_class.load();
    h.msg_nodeid = G_my_msg_nodeid.load();
    for (unsigned f : {wire::kHdrType, wire::kHdrSenderIp, wire::kHdrPid, wire::kHdrSequence, wire::kHdrCardClass,
                       wire::kHdrMsgNodeid})
        wire::set(h, f);
    return h;
}

// A held packet was not sent because no lead is known. The senders report it as success but leave
// it out of their sent counters.
enum class Sent { sent, held, failed };

// One sendto of the whole packet to the lead port of the current lead; held
// while no lead is known. The elapsed time goes to "UC SEND TIME".
Sent send_to_lead(const uint8_t *buf, size_t len, ssize_t &rc, int &err)
{
    const uint32_t lead = G_lead_uc_addr.load();
    if (lead == 0)
        return Sent::held;
    sockaddr_in to = wire::sock_addr(lead, G_ctrl_rx_uc_port.load());
    uint64_t t0 = crt_times_on() ? tstamp_get_stamp_fast() : 0;
    rc = ::sendto(G_ctrl_uc_tx_socket.load(), buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    // Saved at once, because later calls may overwrite errno before the caller prints it.
    err = errno;
    // A short send counts as a failure too; errno then need not describe the cause, which is why
    // callers print rc beside it.
    if (rc != static_cast<ssize_t>(len))
        return Sent::failed;
    if (t0 != 0)
        record(CrtTime::uc_send, tstamp_get_stamp_fast() - t0);
    return Sent::sent;
}

// Marks segment i for a resend unless it has reached the retry limit.
bool mark_resend(LeadMsg &m, uint32_t i, uint64_t now)
{
    LeadSegment &s = m.segments[i];
    // The count rises with each resend marked, not with the first sending. With a limit of 3,
    // counts 0, 1 and 2 allow another resend and a count of 3 is refused.
    if (s.count >= G_ctrl_rto.max_retries) {
        PDRX_EVT("CTRL Lead Msg Max Retransmit Reached - Sequence %d Segment %d\n", m.sequence, i);
        return false;
    }
    // The mark stays on the segment, so each later sending of it carries the retransmit field.
    s.retransmit = true;
    s.count++;
    s.last_rxmt = now;
    count(Crt::uc_rxmt_msgsent);
    return true;
}

} // namespace

// Finds a message by the sequence that the lead's answers quote. The caller holds the database
// lock and keeps it for as long as it uses the iterator.
LeadList::iterator find_seq(uint32_t sequence)
{
    auto &l = G_ctrl_recv_msg_db->list;
    for (auto it = l.begin(); it != l.end(); ++it)
        if ((*it)->sequence == sequence)
            return it;
    return l.end();
}

namespace
{
// The same search by the local id, which senders and contexts use and which does not appear on the
// wire. The same locking rule applies.
LeadList::iterator find_id(uint32_t msg_id)
{
    auto &l = G_ctrl_recv_msg_db->list;
    for (auto it = l.begin(); it != l.end(); ++it)
        if ((*it)->msg_id == msg_id)
            return it;
    return l.end();
}
} // namespace

// Copies the payload into segments and appends the message without sending it. The caller holds
// the database lock; the message belongs to the list until an ACK or
// pkgdist_ctrl_recv_msg_remove() takes it out.
uint64_t pkgdist_ctrl_recv_msg_add(uint32_t msg_id, const void *payload, uint64_t size, uint32_t msg_class, bool has_cb)
{
    std::unique_ptr<LeadMsg> m(new (std::nothrow) LeadMsg);
    if (!m) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_DB failed\n", __func__, sizeof(LeadMsg));
        return PKGDIST_RC_NOMEM;
    }
    m->msg_id = msg_id;
    m->msg_class = msg_class;
    m->has_cb = has_cb;
    m->total_size = size;
    const uint32_t nseg = wire::segment_count(size, wire::kCtrlSegSize);
    const auto *bytes = static_cast<const uint8_t *>(payload);
    try {
        m->segments.resize(nseg);
        for (uint32_t i = 0; i < nseg; ++i) {
            wire::SegmentRange r = wire::segment_range(size, wire::kCtrlSegSize, i);
            // Each segment owns its bytes, so the caller may reuse the payload after the call and
            // a resend needs nothing from it.
            m->segments[i].data.assign(bytes + r.offset, bytes + r.offset + r.length);
        }
    } catch (const std::bad_alloc &) {
        PDRX_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_MSG_DATA failed\n", __func__, static_cast<size_t>(size));
        return PKGDIST_RC_NOMEM;
    }
    // The sequence is taken only after the allocations for the message and its segments have
    // succeeded, so a failure there uses up no number and leaves no gap for the lead to wait on.
    m->sequence = G_ctrl_uc_sequence++;
    PDRX_DBG("CTRL Lead Msg Add - Sequence %d Segment Size %d Nnm %d\n", m->sequence, wire::kCtrlSegSize, nseg);
    count(Crs::uc_add_msg);
    // Left unset when timing is off; the ACK handler records a round trip only for a nonzero time.
    if (crt_times_on())
        m->add_time = tstamp_get_stamp_fast();
    G_ctrl_recv_msg_db->list.push_back(std::move(m));
    return 0;
}

// Sends the segments of a message, all of them at first and on a resend those below the retry
// limit. The caller holds the database lock.
uint64_t pkgdist_ctrl_recv_msg_id_send(uint32_t msg_id, bool resend)
{
    auto it = find_id(msg_id);
    if (it == G_ctrl_recv_msg_db->list.end()) {
        PDRX_ERR("ERR:%s: ctrl recv msg id %d not found\n", __func__, msg_id);
        return PKGDIST_RC_NOT_FOUND;
    }
    LeadMsg &m = **it;
    // A resend starts out as given up and turns to 0 with the first segment sent. With a limit of
    // 3 and counts of 3, 3 and 2, only the third segment goes out and the result is 0; with all at
    // 3 nothing is sent and the result is PKGDIST_RC_RETRIES.
    uint64_t result = resend ? PKGDIST_RC_RETRIES : 0;
    const uint64_t now = tstamp_get_stamp_fast();
    for (uint32_t i = 0; i < m.segments.size(); ++i) {
        if (resend && !mark_resend(m, i, now))
            continue;
        // The first failure ends the round, and the segments after it are not tried. Segments
        // already marked keep their raised count.
        if (uint64_t rc = pkgdist_ctrl_recv_msg_send(m, i); rc != 0)
            return rc;
        result = 0;
        m.last_send = now;
    }
    return result;
}

void pkgdist_ctrl_recv_msg_remove(uint32_t msg_id)
{
    DbLock lk(G_ctrl_recv_msg_db->mu);
    // The message may be gone already, for instance through an ACK, and then nothing happens. No
    // status callback is made here; telling the caller is left to whoever removes the message.
    auto it = find_id(msg_id);
    if (it == G_ctrl_recv_msg_db->list.end())
        return;
    count(Crs::uc_delete_msg);
    G_ctrl_recv_msg_db->list.erase(it);
}

void pkgdist_ctrl_recv_process_msg_ack(const wirec_pkgdist_ctrl_msg_hdr &h, bool ack)
{
    const uint32_t q = h.sequence;
    const bool with_seg = wire::has(h, wire::kHdrSegment);
    // The segment is used only for a NACK. An ACK completes the whole message whatever segment it
    // names.
    const uint32_t g = with_seg ? h.segment : 0;
    const uint32_t lead = G_lead_uc_addr.load();
    if (ack) {
        PDRX_DBG("CTRL UC ACK - Sequence %d\n", q);
        count(Crt::uc_ack_recv);
    } else {
        PDRX_EVT("CTRL UC NACK - Sequence %d Segment %d\n", q, static_cast<int>(g));
        count(Crt::uc_nack_recv);
    }
    // Only the current lead completes a message or has it sent again: an
    // answer from any other address changes nothing.
    if (h.sender_ip != lead) {
        PDRX_ERR("ERR:%s: Ctrl msg %sack from unexpected node  %d.%d.%d.%d expecting %d.%d.%d.%d\n", __func__,
                 ack ? "" : "n", PDRX_IP(h.sender_ip), PDRX_IP(lead));
        return;
    }
    DbLock lk(G_ctrl_recv_msg_db->mu);
    auto it = find_seq(q);
    // An answer for a message no longer listed is normal, such as a second ACK after a resend, and
    // is only traced.
    if (it == G_ctrl_recv_msg_db->list.end()) {
        PDRX_EVT("CTRL UC %sACK Sequence %d - msg not found - already done?\n", ack ? "" : "N", q);
        return;
    }
    LeadMsg &m = **it;
    if (!ack && with_seg) {
        // The index comes from the packet, so it is checked before it selects a segment.
        if (g >= m.segments.size()) {
            PDRX_ERR("ERR:%s: ctrl msg nack invalid segment %d\n", __func__, g);
            return;
        }
        // Checked here as well, so the marking below cannot be refused and its result needs no
        // look.
        if (m.segments[g].count >= G_ctrl_rto.max_retries) {
            PDRX_EVT("CTRL UC MSG Max Retransmit Reached - Sequence %d Segment %d\n", q, g);
            return;
        }
        const uint64_t now = tstamp_get_stamp_fast();
        mark_resend(m, g, now);
        m.last_send = now;
        // The result is not passed on: a failed sending leaves the message listed, with this
        // attempt counted.
        pkgdist_ctrl_recv_msg_send(m, g);
        return;
    }
    // A NACK that names no segment asks for the whole message again.
    if (!ack) {
        pkgdist_ctrl_recv_msg_id_send(m.msg_id, true);
        return;
    }
    if (crt_times_on() && m.add_time != 0)
        record(CrtTime::uc_ack, tstamp_get_stamp_fast() - m.add_time);
    count(Crs::uc_delete_msg);
    // Ownership moves out of the list before the entry is erased, so the id and sequence can still
    // be read once the lock is released.
    std::unique_ptr<LeadMsg> done = std::move(*it);
    G_ctrl_recv_msg_db->list.erase(it);
    // Released before the callback is queued, so the context lock is not taken while this one is
    // held.
    lk.unlock();
    if (done->has_cb)
        pkgdist_ctrl_recv_status_invoke_cb(done->msg_id, 0, done->sequence);
}

uint64_t pkgdist_ctrl_recv_msg_send(const LeadMsg &m, uint32_t index)
{
    // The index has to be in range, and the caller holds the database lock, since the segment is
    // read in place. Each segment travels as a packet of its own with the message's sequence.
    const LeadSegment &s = m.segments[index];
    wirec_pkgdist_ctrl_msg_hdr h = base_header(wire::kMsg, m.sequence);
    h.segment = index;
    wire::set(h, wire::kHdrSegment);
    wirec_pkgdist_ctrl_msg b{};
    b.msg_class = m.msg_class;
    // The narrowing loses nothing for messages from instcomm_pkgdist_ctrl_send_lead_msg(), which
    // refuses sizes above wire::kMaxCtrlMsgSize, the most the lead takes.
    b.total_size = static_cast<uint32_t>(m.total_size);
    // This is the nominal size, the same in each packet of the message, also in a shorter last
    // one; the actual length is in data_len.
    b.segment_size = wire::kCtrlSegSize;
    for (unsigned f : {wire::kMsgClass, wire::kMsgTotalSize, wire::kMsgSegmentSize, wire::kMsgData})
        wire::set(b, f);
    if (s.retransmit) {
        b.retransmit = 1;
        wire::set(b, wire::kMsgRetransmit);
    }
    // The field is a pointer to mutable bytes, hence the cast. The data is borrowed from the
    // segment while the packet is built.
    b.data = const_cast<uint8_t *>(s.data.data());
    b.data_len = static_cast<uint32_t>(s.data.size());

    uint8_t buf[wire::kMsgBuf] = {};
    size_t len = wire::build(buf, sizeof buf, h, &b);
    // The builder returns the length the packet needs, which can exceed the buffer; such a packet
    // must not be sent, as the length would reach past the array.
    if (len > sizeof buf) {
        PDRX_ERR("ERR:%s: ctrl msg encode size '%zd' exceeds alloc size '%zd'\n", __func__, static_cast<ssize_t>(len),
                 static_cast<ssize_t>(sizeof buf));
        return PKGDIST_RC_TOO_BIG;
    }
    ssize_t rc = 0;
    int err = 0;
    switch (send_to_lead(buf, len, rc, err)) {
    case Sent::failed:
        PDRX_ERR("ERR:%s: ctrl msg ucast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                 static_cast<ssize_t>(len), rc, err, strerror(err));
        return PKGDIST_RC_SEND_SHORT;
    case Sent::sent:
        count(Crt::uc_msg_sent);
        break;
    case Sent::held:
        break;
    }
    return 0;
}

uint64_t pkgdist_ctrl_recv_ack_send(bool ack, uint32_t sequence, bool with_segment, uint32_t segment, bool unicast,
                                    uint32_t ack_sequence)
{
    wirec_pkgdist_ctrl_msg_hdr h = base_header(ack ? wire::kAck : wire::kNack, sequence);
    // Only a NACK names a segment, since an ACK covers the whole message.
    if (!ack && with_segment) {
        h.segment = segment;
        wire::set(h, wire::kHdrSegment);
    }
    // An answer to a unicast message is marked as such. One to a group message carries the
    // acknowledged point instead, so the two sequence spaces stay apart.
    if (unicast) {
        h.unicast = 1;
        wire::set(h, wire::kHdrUnicast);
    } else {
        h.ack_sequence = ack_sequence;
        wire::set(h, wire::kHdrAckSequence);
    }
    uint8_t buf[wire::kRecvAckBuf] = {};
    size_t len = wire::build(buf, sizeof buf, h);
    if (len > sizeof buf) {
        PDRX_ERR("ERR:%s: ctrl msg ack encode size '%zd' exceeds alloc size '%zd'\n", __func__,
                 static_cast<ssize_t>(len), static_cast<ssize_t>(sizeof buf));
        return PKGDIST_RC_TOO_BIG;
    }
    ssize_t rc = 0;
    int err = 0;
    switch (send_to_lead(buf, len, rc, err)) {
    case Sent::failed:
        PDRX_ERR("ERR:%s: ctrl mcast msg ack sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                 static_cast<ssize_t>(len), rc, err, strerror(err));
        return PKGDIST_RC_SEND_SHORT;
    // With no lead known there is nobody to answer, so this returns before the trace and the
    // counters that record a sent answer.
    case Sent::held:
        return 0;
    case Sent::sent:
        break;
    }
    const uint32_t lead = G_lead_uc_addr.load();
    PDRX_DBG("CTRL %s %sACK Sent - Node %d.%d.%d.%d (%s) Sequence %d Segment %d\n", unicast ? "UC" : "MC",
             ack ? "" : "N", PDRX_IP(lead), lead_node_str().c_str(), sequence, static_cast<int>(segment));
    count(unicast ? (ack ? Crt::uc_ack_sent : Crt::uc_nack_sent) : (ack ? Crt::mc_ack_sent : Crt::mc_nack_sent));
    return 0;
}

uint64_t pkgdist_ctrl_recv_ping_reply_send(uint32_t sequence, bool with_ts, uint64_t ts)
{
    wirec_pkgdist_ctrl_msg_hdr h = base_header(wire::kPingReply, sequence);
    // The time is the lead's own, returned as received; the field is left out when the PING had
    // none.
    if (with_ts) {
        h.timestamp = ts;
        wire::set(h, wire::kHdrTimestamp);
    }
    uint8_t buf[wire::kRecvAckBuf] = {};
    size_t len = wire::build(buf, sizeof buf, h);
    if (len > sizeof buf) {
        PDRX_ERR("ERR:%s: ctrl hdr ping reply encode size '%zd' exceeds alloc size '%zd'\n", __func__,
                 static_cast<ssize_t>(len), static_cast<ssize_t>(sizeof buf));
        return PKGDIST_RC_TOO_BIG;
    }
    ssize_t rc = 0;
    int err = 0;
    switch (send_to_lead(buf, len, rc, err)) {
    case Sent::failed:
        PDRX_ERR("ERR:%s: ctrl ucast ping reply sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                 static_cast<ssize_t>(len), rc, err, strerror(err));
        return PKGDIST_RC_SEND_SHORT;
    case Sent::sent:
        count(Crt::mc_ping_rplysnt);
        break;
    case Sent::held:
        break;
    }
    return 0;
}

// The send socket leaves from the node's own address (bound with an
// ephemeral port): the lead takes a packet only when its source is the
// sender address in its header.
uint64_t pkgdist_ctrl_recv_uc_tx_port_init()
{
    // A repeated init closes the earlier socket first, so no descriptor is lost.
    wire::close_socket(G_ctrl_uc_tx_socket);
    // Set by the open call to the name of the step that failed, for the message below.
    const char *step = nullptr;
    int fd = wire::open_ctrl_uc_tx_socket(G_my_node_ip.load(), step);
    if (fd < 0) {
        PDRX_ERR("ERR:%s: ctrl uc tx %s failed: %d(%s)\n", __func__, step, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    // Published only once it is open and bound, so senders do not see a half-prepared socket.
    G_ctrl_uc_tx_socket.store(fd);
    return 0;
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_CTRL_RECV_CB);
