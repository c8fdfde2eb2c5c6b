// The lead's outstanding control messages: segmentation, first sending and
// resending, completion; the PING, MSG and ACK/NACK senders and the two
// control send sockets.
#define PDTX_TP_BASE 100
#include "pkgdist_ctrl_send_msg.hpp"

#include "pkgdist_ctrl_node_db.hpp"
#include "pkgdist_ctrl_send_cb.hpp"
#include "pkgdist_wire.hpp"

#include "swd/cptr.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace pkgdist::tx
{

Immortal<SendMsgDb> G_ctrl_send_msg_db;
// Holds the last number used, not the next one. pkgdist_ctrl_send_msg_add increments before use,
// so the first multicast message gets 2, and a PING repeats the current value without advancing
// it. Read and changed under the message database lock.
uint32_t G_ctrl_mc_sequence = 1;
// Set after a multicast message segment has left. Pings, acknowledgements and unicast segments do
// not touch it.
std::atomic<uint64_t> G_ctrl_msg_last_send{0};

namespace
{

// Both are -1 until their port init has succeeded, and are atomic because sending and a repeated
// init may run on different threads.
std::atomic<int> G_ctrl_mc_tx_socket{-1};
std::atomic<int> G_ctrl_uc_tx_socket{-1};

// Builds the part common to PING, MSG, ACK and NACK. Each assigned field is paired with a
// wire::set for it, and callers that add a segment, card class or timestamp must do the same.
wirec_pkgdist_ctrl_msg_hdr base_header(uint32_t type, uint32_t sequence)
{
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = type;
    h.sender_ip = G_my_node_ip.load();
    h.pid = static_cast<uint32_t>(getpid());
    h.sequence = sequence;
    h.msg_nodeid = G_my_msg_nodeid.load();
    for (unsigned f : {wire::kHdrType, wire::kHdrSenderIp, wire::kHdrPid, wire::kHdrSequence, wire::kHdrMsgNodeid})
        wire::set(h, f);
    return h;
}

// One sendto of the whole packet; the elapsed time in `hist`. 0, or the
// result and errno of the failed send through rc/err.
bool send_packet(int fd, const uint8_t *buf, size_t len, uint32_t ip, uint16_t port, CstTime hist, ssize_t &rc,
                 int &err)
{
    sockaddr_in to = wire::sock_addr(ip, port);
    // A stamp of 0 means timing is off, and the same value decides below whether to record, so
    // switching timing on during the send cannot produce a bogus duration.
    uint64_t t0 = cst_times_on() ? tstamp_get_stamp_fast() : 0;
    rc = ::sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    // Saved at once, before recording or logging can change errno. It means something only when
    // the send returned -1.
    err = errno;
    // A short count is treated as a failure just like -1: a control packet is useful only as a
    // whole datagram.
    if (rc != static_cast<ssize_t>(len))
        return false;
    if (t0 != 0)
        record(hist, tstamp_get_stamp_fast() - t0);
    return true;
}

} // namespace

// Like the other two searches it does not lock: the caller holds the message database lock, and
// must keep it for as long as it uses the iterator. The end of the list means not found.
OutList::iterator find_id(uint32_t msg_id)
{
    auto &l = G_ctrl_send_msg_db->list;
    for (auto it = l.begin(); it != l.end(); ++it)
        if ((*it)->msg_id == msg_id)
            return it;
    return l.end();
}

OutList::iterator find_mc(uint32_t sequence)
{
    auto &l = G_ctrl_send_msg_db->list;
    // The multicast test matters because unicast messages are numbered separately, so a unicast
    // message may carry the same sequence number.
    for (auto it = l.begin(); it != l.end(); ++it)
        if ((*it)->multicast && (*it)->sequence == sequence)
            return it;
    return l.end();
}

OutList::iterator find_uc(uint32_t sequence, uint32_t ip)
{
    auto &l = G_ctrl_send_msg_db->list;
    // Unicast sequence numbers are taken per receiver, so number 5 may be outstanding to two nodes
    // at once. Only sequence and address together identify the message.
    for (auto it = l.begin(); it != l.end(); ++it)
        if (!(*it)->multicast && (*it)->sequence == sequence && (*it)->dest_ip == ip)
            return it;
    return l.end();
}

bool any_pending(const OutMsg &m)
{
    // A unicast message keeps no node entries, so the answer for it is false. The same holds for a
    // multicast to a class that had no live receivers.
    for (const auto &n : m.nodes)
        if (PKGDIST_RC_CODE(n.status) == PKGDIST_RC_CODE(PKGDIST_RC_PENDING))
            return true;
    return false;
}

uint64_t overall_status(const OutMsg &m)
{
    // The last failed node in list order decides, and pending nodes are passed over. Statuses 0,
    // PKGDIST_RC_FAILED and pending give PKGDIST_RC_FAILED, while 0 and pending give 0. A result
    // of 0 therefore does not prove that all nodes have answered; any_pending tells that.
    uint64_t st = 0;
    for (const auto &n : m.nodes)
        if (n.status != 0 && PKGDIST_RC_CODE(n.status) != PKGDIST_RC_CODE(PKGDIST_RC_PENDING))
            st = n.status;
    return st;
}

uint64_t pkgdist_ctrl_send_msg_add(uint32_t msg_id, const void *payload, uint64_t size, uint32_t msg_class,
                                   uint32_t card_class, const uint32_t *dest, uint32_t dest_cnt, bool multicast,
                                   bool has_cb)
{
    // Called with the message database lock held, as the list and the multicast sequence are
    // changed below. The destination list travels in each packet, so the segment size depends on
    // its length, and a list that leaves too little room for data is refused here. The check is
    // made on the signed value, before narrowing to 32 bits.
    int64_t seg = multicast ? wire::ctrl_segment_size(dest_cnt) : wire::kCtrlSegSize;
    if (seg < wire::kMinCtrlSegSize) {
        PDTX_ERR("ERR:%s: ctrl segement size %d is too small to send ctrl pkt\n", __func__, static_cast<int>(seg));
        return PKGDIST_RC_BAD_ARG;
    }
    const auto seg_size = static_cast<uint32_t>(seg);
    std::unique_ptr<OutMsg> m(new (std::nothrow) OutMsg);
    if (!m) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_DB failed\n", __func__, sizeof(OutMsg));
        return PKGDIST_RC_NOMEM;
    }
    m->msg_id = msg_id;
    m->msg_class = msg_class;
    m->card_class = card_class;
    m->multicast = multicast;
    m->has_cb = has_cb;
    m->total_size = size;
    m->segment_size = seg_size;
    const uint32_t nseg = wire::segment_count(size, seg_size);
    const auto *bytes = static_cast<const uint8_t *>(payload);
    // The copies are made before a sequence number is taken. Running out of memory in here leaves
    // no gap in the numbering and nothing in the list, and the unique_ptr frees the half-built
    // message.
    try {
        if (!multicast) {
            m->dest_ip = dest[0];
        } else if (card_class == wire::kCardClassList) {
            // Each listed address starts as pending, in the caller's order. An address listed
            // twice gets two entries.
            for (uint32_t i = 0; i < dest_cnt; ++i)
                m->nodes.push_back(pkgdist_node_status{PKGDIST_RC_PENDING, dest[i]});
        } else {
            // The class is resolved once, now: a receiver that comes up later is not among the
            // nodes this message waits for. The array is malloc'd, and the c_ptr frees it even
            // when push_back throws.
            uint32_t *members = nullptr;
            uint32_t n = pkgdist_node_class_count(card_class, &members);
            swd::c_ptr<uint32_t> own(members);
            for (uint32_t i = 0; i < n && members != nullptr; ++i)
                m->nodes.push_back(pkgdist_node_status{PKGDIST_RC_PENDING, members[i]});
        }
        // Kept with the message because each segment, and each resend of it, carries the list
        // again.
        if (multicast && dest_cnt > 0)
            m->dest_ids.assign(dest, dest + dest_cnt);
        // The payload is copied piece by piece, so the caller may reuse its buffer on return and a
        // resend needs only the segment's own bytes.
        m->segments.resize(nseg);
        for (uint32_t i = 0; i < nseg; ++i) {
            wire::SegmentRange r = wire::segment_range(size, seg_size, i);
            m->segments[i].data.assign(bytes + r.offset, bytes + r.offset + r.length);
        }
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_MSG_DATA failed\n", __func__, static_cast<size_t>(size));
        return PKGDIST_RC_NOMEM;
    }
    if (multicast) {
        // Multicast messages share one number series, while unicast messages use one per receiver.
        // The searches find_mc and find_uc rely on that split.
        m->sequence = ++G_ctrl_mc_sequence;
        PDTX_DBG("CTRL MC MSG Add - Sequence %d Segment Size %d Num %d\n", m->sequence, seg_size, nseg);
        count(Css::mc_add_msg);
    } else {
        m->sequence = pkgdist_ctrl_node_get_next_uc_sequence(m->dest_ip);
        PDTX_DBG("CTRL UC MSG Add - Node %d.%d.%d.%d (%s) Sequence %d Segment Size %d Num %d\n", PDTX_IP(m->dest_ip),
                 pkgdist_get_node_str_for_ip(m->dest_ip), m->sequence, seg_size, nseg);
        count(Css::uc_add_msg);
    }
    if (cst_times_on())
        m->add_time = tstamp_get_stamp_fast();
    // From here the list owns the message, and m is empty.
    G_ctrl_send_msg_db->list.push_back(std::move(m));
    return 0;
}

// First sending: every segment in order, stopping at the first failure.
// Resend: every segment that is past its gap and below its retry limit;
// PKGDIST_RC_RETRIES when no segment was sent and none was held back by the
// gap (every segment has reached the limit).
Resend pkgdist_ctrl_send_msg_mark_resend(OutMsg &m, uint32_t i, uint64_t now)
{
    // Decides on one segment and, when the answer is go, books the resend; the packet itself is
    // sent by the caller. A last_rxmt of 0 means not resent yet, so the first request passes the
    // gap test at once. With a gap of 100, a last resend at 1000 and now 1050 it is too soon,
    // while at 1100 it goes.
    OutSegment &s = m.segments[i];
    if (s.last_rxmt != 0 && now - s.last_rxmt < G_ctrl_sto.resend_gap_ns) {
        if (m.multicast)
            PDTX_EVT("CTRL MC MSG Duplicate Retransmit Req - Sequence %d Segment %d\n", m.sequence, i);
        else
            PDTX_EVT("CTRL UC MSG Duplicate Retransmit Req - Node %d.%d.%d.%d (%s) Sequence %d Segment %d\n",
                     PDTX_IP(m.dest_ip), pkgdist_get_node_str_for_ip(m.dest_ip), m.sequence, i);
        return Resend::too_soon;
    }
    // Tested after the gap, so a segment at its limit still counts as too soon until the gap after
    // its last resend is over. The first sending is not counted: with max_retries 3, counts 0, 1
    // and 2 pass and 3 is exhausted.
    if (s.count >= G_ctrl_sto.max_retries) {
        if (m.multicast)
            PDTX_EVT("CTRL MC MSG Max Retransmit Reached - Sequence %d Segment %d\n", m.sequence, i);
        else
            PDTX_EVT("CTRL UC MSG Max Retransmit Reached - Node %d.%d.%d.%d (%s) Sequence %d Segment %d\n",
                     PDTX_IP(m.dest_ip), pkgdist_get_node_str_for_ip(m.dest_ip), m.sequence, i);
        return Resend::exhausted;
    }
    // Booked before the packet leaves, so a resend whose sendto fails has still used up a retry.
    // The flag stays set and marks this segment's later packets as retransmissions.
    s.retransmit = true;
    s.count++;
    s.last_rxmt = now;
    count(m.multicast ? Cst::mc_rxmt_msgsent : Cst::uc_rxmt_msgsent);
    return Resend::go;
}

uint64_t pkgdist_ctrl_send_msg_id_send(uint32_t msg_id, bool resend)
{
    // Needs the message database lock, which must stay held while m is in use, since another
    // thread could otherwise erase the entry.
    auto it = find_id(msg_id);
    if (it == G_ctrl_send_msg_db->list.end()) {
        PDTX_ERR("ERR:%s: ctrl send msg id %d not found\n", __func__, msg_id);
        return PKGDIST_RC_NOT_FOUND;
    }
    OutMsg &m = **it;
    // A resend starts from the worst result, and one segment sent or held back by the gap turns it
    // into 0. Exhausted, too soon, exhausted gives 0; three times exhausted gives
    // PKGDIST_RC_RETRIES.
    uint64_t result = resend ? PKGDIST_RC_RETRIES : 0;
    // The time of this sending, taken before any packet leaves: an answer to
    // it can never be older than the send time recorded.
    const uint64_t now = tstamp_get_stamp_fast();
    for (uint32_t i = 0; i < m.segments.size(); ++i) {
        if (resend) {
            // All segments of one pass are judged against the same now, so a slow send of an early
            // segment does not change the verdict on a later one.
            Resend r = pkgdist_ctrl_send_msg_mark_resend(m, i, now);
            if (r == Resend::too_soon)
                result = 0;
            if (r != Resend::go)
                continue;
        }
        uint64_t rc = pkgdist_ctrl_send_msg_send(m, i);
        // The remaining segments are not tried. Those already sent in this pass keep their new
        // marks and times.
        if (rc != 0)
            return rc;
        result = 0;
        // Updated only after a segment has really gone out, so a pass in which nothing was sent
        // leaves the earlier time standing.
        m.last_send = now;
    }
    return result;
}

void pkgdist_ctrl_send_msg_remove(uint32_t msg_id)
{
    // Takes the lock itself, so callers release theirs first. No callback is made from here.
    DbLock lk(G_ctrl_send_msg_db->mu);
    auto it = find_id(msg_id);
    // Not an error: the message may have been completed and erased by another thread in the
    // meantime.
    if (it == G_ctrl_send_msg_db->list.end())
        return;
    count((*it)->multicast ? Css::mc_delete_msg : Css::uc_delete_msg);
    G_ctrl_send_msg_db->list.erase(it);
}

void complete_msg(DbLock &lk, OutList::iterator it, uint64_t status)
{
    // The message is taken out of the list before anything is reported, so no other thread can
    // find it and complete it a second time. The caller's iterator is dead after the erase.
    std::unique_ptr<OutMsg> m = std::move(*it);
    count(m->multicast ? Css::mc_delete_msg : Css::uc_delete_msg);
    G_ctrl_send_msg_db->list.erase(it);
    // Released before any callback, because a callback that sends a new message takes this very
    // lock. The caller gets lk back unlocked and must lock again before touching the list.
    lk.unlock();
    if (!m->has_cb)
        return;
    // This class reports on the current thread and only lends its node array, which lives until m
    // goes out of scope. The other classes give the array away, as their delivery outlives this
    // function.
    if (m->msg_class == wire::kMsgClassFileCmd)
        pkgdist_ctrl_send_status_call_cb(m->msg_id, status, m->nodes.data(), static_cast<uint32_t>(m->nodes.size()));
    else
        pkgdist_ctrl_send_status_invoke_cb(m->msg_id, m->multicast, status, std::move(m->nodes), m->dest_ip,
                                           m->sequence);
}

uint64_t pkgdist_ctrl_send_ping_send()
{
    // The lock is for the multicast sequence, which the header carries unchanged. A PING is not
    // entered in the list, so it is neither resent nor completed.
    DbLock lk(G_ctrl_send_msg_db->mu);
    wirec_pkgdist_ctrl_msg_hdr h = base_header(wire::kPing, G_ctrl_mc_sequence);
    // The field is sent in either case; 0 tells that no time was taken.
    h.timestamp = cst_times_on() ? tstamp_get_stamp_fast() : 0;
    wire::set(h, wire::kHdrTimestamp);
    uint8_t buf[wire::kLeadAckBuf] = {};
    size_t len = wire::build(buf, sizeof buf, h);
    // The length returned is compared with the buffer before sending, so a header that does not
    // fit is refused and not sent cut off.
    if (len > sizeof buf) {
        PDTX_ERR("ERR:%s: ctrl hdr ping encode size '%zd' exceeds alloc size '%zd'\n", __func__,
                 static_cast<ssize_t>(len), static_cast<ssize_t>(sizeof buf));
        return PKGDIST_RC_TOO_BIG;
    }
    ssize_t rc = 0;
    int err = 0;
    if (!send_packet(G_ctrl_mc_tx_socket.load(), buf, len, G_ctrl_tx_mc_addr.load(), G_ctrl_tx_mc_port.load(),
                     CstTime::mc_send, rc, err)) {
        PDTX_ERR("ERR:%s: ctrl mcast ping sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                 static_cast<ssize_t>(len), rc, err, strerror(err));
        return PKGDIST_RC_SEND_SHORT;
    }
    count(Cst::mc_ping_sent);
    return 0;
}

uint64_t pkgdist_ctrl_send_msg_send(const OutMsg &m, uint32_t index)
{
    // Sends one packet and leaves the message unchanged. Retry counts and send times are kept by
    // the callers, so the same function serves first sending and resending.
    const OutSegment &s = m.segments[index];
    wirec_pkgdist_ctrl_msg_hdr h = base_header(wire::kMsg, m.sequence);
    h.segment = index;
    wire::set(h, wire::kHdrSegment);
    // Multicast packets name the card class they are meant for, and unicast packets carry the
    // unicast mark in its place.
    if (m.multicast) {
        h.card_class = m.card_class;
        wire::set(h, wire::kHdrCardClass);
    } else {
        h.unicast = 1;
        wire::set(h, wire::kHdrUnicast);
    }
    wirec_pkgdist_ctrl_msg b{};
    b.msg_class = m.msg_class;
    wire::set(b, wire::kMsgClass);
    if (m.multicast && !m.dest_ids.empty()) {
        // The struct's pointers are not const, hence the casts. The memory stays with the message,
        // which must not be erased before the packet is built.
        b.dest_ids = const_cast<uint32_t *>(m.dest_ids.data());
        b.dest_cnt = static_cast<uint32_t>(m.dest_ids.size());
        wire::set(b, wire::kMsgDestIds);
    }
    b.total_size = static_cast<uint32_t>(m.total_size);
    b.segment_size = m.segment_size;
    wire::set(b, wire::kMsgTotalSize);
    wire::set(b, wire::kMsgSegmentSize);
    // Set from the segment and not the message, so a resend pass marks just the segments that are
    // really repeated.
    if (s.retransmit) {
        b.retransmit = 1;
        wire::set(b, wire::kMsgRetransmit);
    }
    b.data = const_cast<uint8_t *>(s.data.data());
    b.data_len = static_cast<uint32_t>(s.data.size());
    wire::set(b, wire::kMsgData);

    uint8_t buf[wire::kMsgBuf] = {};
    size_t len = wire::build(buf, sizeof buf, h, &b);
    if (len > sizeof buf) {
        PDTX_ERR("ERR:%s: ctrl msg encode size '%zd' exceeds alloc size '%zd'\n", __func__, static_cast<ssize_t>(len),
                 static_cast<ssize_t>(sizeof buf));
        return PKGDIST_RC_TOO_BIG;
    }
    ssize_t rc = 0;
    int err = 0;
    // Taken before the send, so the stored time is not later than the departure and an answer
    // cannot appear to precede it. It is stored only if the send succeeds.
    const uint64_t now = tstamp_get_stamp_fast();
    if (m.multicast) {
        if (!send_packet(G_ctrl_mc_tx_socket.load(), buf, len, G_ctrl_tx_mc_addr.load(), G_ctrl_tx_mc_port.load(),
                         CstTime::mc_send, rc, err)) {
            PDTX_ERR("ERR:%s: ctrl msg mcast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                     static_cast<ssize_t>(len), rc, err, strerror(err));
            return PKGDIST_RC_SEND_SHORT;
        }
        G_ctrl_msg_last_send.store(now);
        count(Cst::mc_msg_sent);
    } else {
        if (!send_packet(G_ctrl_uc_tx_socket.load(), buf, len, m.dest_ip, G_ctrl_tx_uc_port.load(), CstTime::uc_send,
                         rc, err)) {
            PDTX_ERR("ERR:%s: ctrl msg ucast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                     static_cast<ssize_t>(len), rc, err, strerror(err));
            return PKGDIST_RC_SEND_SHORT;
        }
        count(Cst::uc_msg_sent);
    }
    return 0;
}

uint64_t pkgdist_ctrl_send_ack_send(bool ack, uint32_t ip, uint32_t sequence, bool with_segment, uint32_t segment)
{
    wirec_pkgdist_ctrl_msg_hdr h = base_header(ack ? wire::kAck : wire::kNack, sequence);
    // An ACK always stands for the whole message. A NACK names one segment when the caller has one
    // and otherwise leaves the field out.
    if (!ack && with_segment) {
        h.segment = segment;
        wire::set(h, wire::kHdrSegment);
    }
    uint8_t buf[wire::kLeadAckBuf] = {};
    size_t len = wire::build(buf, sizeof buf, h);
    if (len > sizeof buf) {
        PDTX_ERR("ERR:%s: ctrl msg ack encode size '%zd' exceeds alloc size '%zd'\n", __func__,
                 static_cast<ssize_t>(len), static_cast<ssize_t>(sizeof buf));
        return PKGDIST_RC_TOO_BIG;
    }
    ssize_t rc = 0;
    int err = 0;
    if (!send_packet(G_ctrl_uc_tx_socket.load(), buf, len, ip, G_ctrl_tx_uc_port.load(), CstTime::uc_send, rc, err)) {
        PDTX_ERR("ERR:%s: ctrl ack ucast msg sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__,
                 static_cast<ssize_t>(len), rc, err, strerror(err));
        return PKGDIST_RC_SEND_SHORT;
    }
    // The segment argument is printed as passed, even when it was not put into the packet.
    PDTX_DBG("CTRL UC %sACK Sent - Node %d.%d.%d.%d (%s) Sequence %d Segment %d\n", ack ? "" : "N", PDTX_IP(ip),
             pkgdist_get_node_str_for_ip(ip), sequence, static_cast<int>(segment));
    count(ack ? Cst::uc_ack_sent : Cst::uc_nack_sent);
    return 0;
}

// The send sockets leave from the node's own address (bound with an
// ephemeral port), so that receivers can match a packet's source with the
// sender address in its header.
uint64_t pkgdist_ctrl_send_mc_tx_port_init()
{
    // Closes the socket of an earlier init, so calling the init again replaces it. Until the store
    // at the end there is no usable multicast socket.
    wire::close_socket(G_ctrl_mc_tx_socket);
    // Owns the descriptor during the set-up, so each early return below closes it.
    swd::UniqueFd fd(wire::udp_socket());
    if (!fd.valid()) {
        PDTX_ERR("ERR:%s: ctrl mc tx socket create failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    if (wire::set_priority(fd.get(), wire::kCtrlPriority) != 0) {
        PDTX_ERR("ERR:%s: ctrl mc tx setsockopt prio failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    if (wire::set_mcast_ttl(fd.get()) != 0) {
        PDTX_ERR("ERR:%s: ctrl mc tx setsockopt ttl failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    // Chooses the interface multicast leaves by from the node's own address; otherwise the
    // system's routing would pick one, which on a node with several networks may be the wrong one.
    if (wire::set_mcast_if(fd.get(), G_my_node_ip.load()) != 0) {
        PDTX_ERR("ERR:%s: ctrl mc tx setsockopt if failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    if (wire::bind_to(fd.get(), G_my_node_ip.load(), 0) != 0) {
        PDTX_ERR("ERR:%s: ctrl mc tx bind failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    // Published only when fully configured, so a concurrent sender cannot pick up a half-prepared
    // socket. release() passes the ownership on, so the descriptor stays open after fd is gone.
    G_ctrl_mc_tx_socket.store(fd.release());
    return 0;
}

uint64_t pkgdist_ctrl_send_uc_tx_port_init()
{
    wire::close_socket(G_ctrl_uc_tx_socket);
    const char *step = nullptr;
    // The helper does the whole set-up and points step at the name of the step that failed, which
    // the error line prints.
    int fd = wire::open_ctrl_uc_tx_socket(G_my_node_ip.load(), step);
    if (fd < 0) {
        PDTX_ERR("ERR:%s: ctrl uc tx %s failed: %d(%s)\n", __func__, step, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    G_ctrl_uc_tx_socket.store(fd);
    return 0;
}

} // namespace pkgdist::tx
