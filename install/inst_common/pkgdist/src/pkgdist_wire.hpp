// The wire of package distribution, shared by both sides (libfilecast_tx and
// libfilecast_rx): framing and size limits, ports and groups, packet types
// and field numbers, card classes, segmentation of control messages, and the
// socket settings. Everything here is inline or constexpr, so each library
// compiled with it holds its own hidden copy.
//
// A packet is one UDP datagram: a 4-byte big-endian header length N, the
// encoded header (N bytes), then the encoded body of the types that have one.
#pragma once

#include "pkgdist.h"
#include "wirec_pkgdist.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <span>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace pkgdist::wire
{

// Ports as the daemon passes them, and the platform's group ids.
constexpr uint16_t kCtrlMcPort = 5010;  // control multicast, bound by receivers
constexpr uint16_t kLeadPort = 5011;    // the lead's unicast control port
constexpr uint16_t kRecvPort = 5012;    // a receiver's unicast control port
constexpr uint16_t kDataMcPort = 5013;  // data multicast, bound by receivers
constexpr uint16_t kRequestPort = 5014; // the lead's data request port
constexpr uint32_t kCtrlGroupId = 7;
constexpr uint32_t kDataGroupId = 8;

// No packet is larger, and every receive reads at most this much.
constexpr size_t kMaxPacket = 1472;

// Control packet types (header field `type`).
enum CtrlType : uint32_t { kPing = 1, kPingReply = 2, kMsg = 3, kAck = 4, kNack = 5 };
// Data packet types.
enum DataType : uint32_t {
    kSendReq = 1,
    kSendReqSingle = 2,
    kSendReqDone = 3,
    kFileInfo = 4,
    kSegment = 5,
    kMissDone = 6
};

// Field numbers (presence bit i) of the control header and the MSG body.
enum HdrField : unsigned {
    kHdrType = 0,
    kHdrSenderIp = 1,
    kHdrPid = 2,
    kHdrSequence = 3,
    kHdrCardClass = 4,
    kHdrSegment = 5,
    kHdrUnicast = 6,
    kHdrTimestamp = 7,
    kHdrMsgNodeid = 8,
    kHdrAckSequence = 9
};
enum MsgField : unsigned {
    kMsgClass = 0,
    kMsgDestIds = 1,
    kMsgTotalSize = 2,
    kMsgSegmentSize = 3,
    kMsgRetransmit = 4,
    kMsgData = 5
};

template <typename R> inline bool has(const R &r, unsigned field)
{
    return WIREC_PKGDIST_HAS(&r, field) != 0;
}
template <typename R> inline void set(R &r, unsigned field)
{
    WIREC_PKGDIST_SET(&r, field);
}

// Packet buffers (whole packet, the 4 length bytes included).
constexpr size_t kLeadAckBuf = 65;  // PING, ACK, NACK from the lead
constexpr size_t kRecvAckBuf = 61;  // PING REPLY, ACK, NACK from a receiver
constexpr size_t kMsgBuf = 1472;    // MSG, either direction
constexpr size_t kSendReqBuf = 296; // SEND REQ
constexpr size_t kSendReqSingleBuf = 34;
constexpr size_t kSendReqDoneBuf = 301;
constexpr size_t kSegmentBuf = 1472;
constexpr size_t file_info_buf(size_t nodes)
{
    return 493 + 5 * nodes;
}
constexpr size_t miss_done_buf(size_t nodes)
{
    return 456 + 5 * nodes;
}
constexpr size_t kFileCmdMax = 8414;        // an encoded send or delete command
constexpr size_t kFileCancelCmdMax = 30;    // an encoded cancel command
constexpr uint32_t kFileSegmentSize = 1436; // payload bytes of a data SEGMENT

// Message classes: 1 carries the data side's file commands, 2 to 5 the users'.
constexpr uint32_t kMsgClassFileCmd = 1;
constexpr uint32_t kMsgClassMin = 1;
constexpr uint32_t kMsgClassMax = 5;

// Card classes.
constexpr uint32_t kCardClassAll = 3;
constexpr uint32_t kCardClassList = 4;
constexpr uint32_t kCardClassMax = 12;

// Whether a receiver of card class `own` and address `ip` accepts a lead's
// multicast message for `target` with destination list `dest`.
inline bool card_class_accepts(uint32_t target, uint32_t own, uint32_t ip, std::span<const uint32_t> dest)
{
    switch (target) {
    case 3:
    case 7:
    case 8:
    case 9:
    case 10:
        return true;
    case 4:
        for (uint32_t d : dest)
            if (d == ip)
                return true;
        return false;
    case 6:
        return own == 1 || own == 5;
    case 12:
        return own == 1 || own == 11;
    default:
        return own == target;
    }
}

// Whether the lead waits for a live receiver of card class `own` on a
// multicast message for `target` (not for class 4, whose list says it).
inline bool card_class_member(uint32_t target, uint32_t own)
{
    return own == target || target == 3 || (target == 12 && (own == 1 || own == 11)) ||
           (target == 6 && (own == 1 || own == 5));
}

// No control message is larger, in either direction: a file command for the
// largest transaction the lead can describe, and the largest message the
// install manager and its agents exchange.
constexpr uint64_t kMaxCtrlMsgSize = 38830723;

// The most sequences one packet may announce as missing; a larger jump
// resynchronises the tracking as a lead change does, without placeholders.
constexpr uint32_t kGapWindow = 256;
// Whether a jump from `last` to `to` is beyond the gap window.
constexpr bool beyond_window(uint32_t last, uint32_t to)
{
    return static_cast<uint64_t>(to) > static_cast<uint64_t>(last) + kGapWindow;
}

// What one peer may hold open in a reassembly database: records (the
// placeholders of missing sequences included) and the sizes its messages
// announce: two of the largest messages and 4 MiB of others. What a peer
// announces beyond waits for the sender's retransmission once earlier
// messages are done or given up.
constexpr size_t kMaxOpenRecords = 2 * kGapWindow;
constexpr uint64_t kMaxOpenBytes = 2 * kMaxCtrlMsgSize + (4u << 20);

// The most segments a time-out pass asks again for, of one message and of
// all together: the rest is asked for by the next passes as long as the
// message makes progress.
constexpr uint32_t kNacksPerMsg = 256;
constexpr uint32_t kNacksPerPass = 1024;

// Segmentation of control messages: S payload bytes per segment, fewer when a
// lead's multicast message carries a destination list (every segment repeats
// it); a list that leaves fewer than kMinCtrlSegSize bytes is refused.
constexpr uint32_t kCtrlSegSize = 1390;
constexpr int64_t kMinCtrlSegSize = 100;
constexpr int64_t ctrl_segment_size(uint32_t dest_cnt)
{
    return dest_cnt == 0 ? kCtrlSegSize : 1385 - 5 * static_cast<int64_t>(dest_cnt);
}
constexpr uint32_t segment_count(uint64_t total, uint32_t seg_size)
{
    return seg_size == 0 ? 0 : static_cast<uint32_t>((total + seg_size - 1) / seg_size);
}
// Bytes [offset, offset + length) of the payload carried by segment i.
struct SegmentRange {
    uint64_t offset;
    uint64_t length;
};
constexpr SegmentRange segment_range(uint64_t total, uint32_t seg_size, uint32_t i)
{
    uint64_t off = static_cast<uint64_t>(i) * seg_size;
    uint64_t end = off + seg_size < total ? off + seg_size : total;
    return SegmentRange{off, end > off ? end - off : 0};
}

// The segments of a control message being reassembled: its buffer and the
// bitmap of the segments received (bit i%8 of byte i/8), allocated together
// at the first segment stored. The buffer is not cleared: every segment
// fills its exact range (segment_fits), so a complete message has every
// byte written, and memory is taken as segments arrive rather than for what
// a sender merely announced.
struct Segments {
    uint32_t num_segments = 0;
    uint32_t num_received = 0;
    // num_received at the last time-out pass, to tell progress.
    uint32_t received_at_pass = 0;
    std::unique_ptr<uint8_t[]> buf;
    std::unique_ptr<uint8_t[]> bitmap;

    enum class Alloc { ok, no_buf, no_bitmap };
    // Allocates both for a message of `size` bytes unless they are; both or
    // neither, so that the next segment tries again after a failure.
    Alloc allocate(uint64_t size)
    {
        if (buf)
            return Alloc::ok;
        buf.reset(new (std::nothrow) uint8_t[size]);
        if (!buf)
            return Alloc::no_buf;
        bitmap.reset(new (std::nothrow) uint8_t[bitmap_bytes()]());
        if (!bitmap) {
            buf.reset();
            return Alloc::no_bitmap;
        }
        return Alloc::ok;
    }
    size_t bitmap_bytes() const { return (num_segments + 7) / 8; }
    bool has(uint32_t i) const { return i < num_segments && bitmap && ((bitmap[i / 8] >> (i % 8)) & 1u) != 0; }
    void set(uint32_t i)
    {
        if (i >= num_segments || !bitmap || has(i))
            return;
        bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        num_received++;
    }
};

// Whether a received MSG segment fits the message it belongs to: its index
// below the segment count and its data exactly the range the sender cuts for
// that index. The first segment of a message fixes total and segment size;
// later ones must repeat them.
inline bool segment_fits(uint64_t total, uint32_t seg_size, uint32_t index, uint64_t data_len)
{
    if (seg_size == 0 || index >= segment_count(total, seg_size))
        return false;
    return data_len == segment_range(total, seg_size, index).length;
}

// Whether a peer may open one more record in a reassembly list: `mine`
// selects the peer's records, `held` gives the bytes one of them announced
// (0 for a placeholder), `bytes` is what the new one announces.
template <typename List, typename Mine, typename Held>
bool may_open(const List &list, Mine mine, Held held, uint64_t bytes)
{
    size_t records = 1;
    uint64_t total = bytes;
    for (const auto &r : list) {
        if (!mine(*r))
            continue;
        ++records;
        total += held(*r);
    }
    return records <= kMaxOpenRecords && total <= kMaxOpenBytes;
}

// One time-out pass's NACKs of a message being reassembled: the first
// missing segments, no more than `budget`, each through `nack(index)`.
// Returns how many were sent.
template <typename Nack> uint32_t nack_missing(const Segments &s, uint32_t budget, Nack nack)
{
    uint32_t sent = 0;
    for (uint32_t i = 0; i < s.num_segments && sent < budget; ++i)
        if (!s.has(i)) {
            nack(i);
            ++sent;
        }
    return sent;
}

// Whether a file name (relative to a storage location, from the network or
// a caller) is free of what a program handed it would take for something
// else: no control character, and no component that begins with '-'.
inline bool name_chars_ok(const char *name, size_t len)
{
    bool start = true;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || (start && c == '-'))
            return false;
        start = c == '/';
    }
    return true;
}

// The codec functions of a wire record.
template <typename T> struct codec;
#define PKGDIST_WIRE_CODEC(T)                                                                                          \
    template <> struct codec<T> {                                                                                      \
        static uint64_t encode(const T &m, void *buf, uint64_t size)                                                   \
        {                                                                                                              \
            return T##_encode_ext(&m, buf, size, nullptr, nullptr, 0);                                                 \
        }                                                                                                              \
        static int32_t decode(T &m, const void *data, uint64_t len)                                                    \
        {                                                                                                              \
            return T##_decode_ext(&m, data, len, wirec_plain_alloc, nullptr, 0);                                       \
        }                                                                                                              \
        static void release(T &m) { T##_free_ext(&m, wirec_plain_free, nullptr, 0); }                                  \
    };
PKGDIST_WIRE_CODEC(wirec_pkgdist_ctrl_msg_hdr)
PKGDIST_WIRE_CODEC(wirec_pkgdist_ctrl_msg)
PKGDIST_WIRE_CODEC(wirec_pkgdist_file_send_ctrl)
PKGDIST_WIRE_CODEC(wirec_pkgdist_data_msg_hdr)
PKGDIST_WIRE_CODEC(wirec_pkgdist_data_send_req)
PKGDIST_WIRE_CODEC(wirec_pkgdist_data_send_req_single)
PKGDIST_WIRE_CODEC(wirec_pkgdist_data_send_req_done)
PKGDIST_WIRE_CODEC(wirec_pkgdist_data_send_file_info)
PKGDIST_WIRE_CODEC(wirec_pkgdist_data_send_segment)
PKGDIST_WIRE_CODEC(wirec_pkgdist_data_send_miss_done)
#undef PKGDIST_WIRE_CODEC

// A decoded record that releases what the decode allocated.
template <typename T> struct Decoded {
    T rec{};
    Decoded() = default;
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    ~Decoded() { codec<T>::release(rec); }
    // 0 or the codec's (negative) result.
    int32_t decode(const void *data, uint64_t len) { return codec<T>::decode(rec, data, len); }
};

// Builds a packet into buf[0..cap): the header after the 4 length bytes, the
// body (when given) after the header. Returns the packet's full length; a
// length above `cap` means it does not fit (PKGDIST_RC_TOO_BIG for the
// sender) and nothing of it may be sent.
template <typename H, typename B = void>
inline size_t build(uint8_t *buf, size_t cap, const H &hdr, const B *body = nullptr)
{
    if (cap < 4)
        return cap + 1;
    uint64_t n = codec<H>::encode(hdr, buf + 4, cap - 4);
    if (n > cap - 4)
        return static_cast<size_t>(4 + n);
    buf[0] = static_cast<uint8_t>(n >> 24);
    buf[1] = static_cast<uint8_t>(n >> 16);
    buf[2] = static_cast<uint8_t>(n >> 8);
    buf[3] = static_cast<uint8_t>(n);
    uint64_t total = 4 + n;
    if constexpr (!std::is_void_v<B>) {
        if (body != nullptr)
            total += codec<B>::encode(*body, buf + total, cap - total);
    }
    return static_cast<size_t>(total);
}

// The parts of a received datagram.
struct Frame {
    const uint8_t *hdr = nullptr;
    size_t hdr_len = 0;
    const uint8_t *body = nullptr;
    size_t body_len = 0;
};
enum class FrameError { none, no_length, short_header };

// Splits a datagram of n bytes: no_length below 4 bytes, short_header when
// the header runs past the datagram.
inline FrameError split(const uint8_t *data, size_t n, Frame &f)
{
    if (n < 4)
        return FrameError::no_length;
    uint64_t h = (static_cast<uint64_t>(data[0]) << 24) | (static_cast<uint64_t>(data[1]) << 16) |
                 (static_cast<uint64_t>(data[2]) << 8) | data[3];
    if (n < h + 4)
        return FrameError::short_header;
    f.hdr = data + 4;
    f.hdr_len = static_cast<size_t>(h);
    f.body = data + 4 + h;
    f.body_len = n - 4 - static_cast<size_t>(h);
    return FrameError::none;
}

// Socket settings. Control traffic has priority 7, data traffic 4; multicast
// senders use TTL 3 and the interface of the node's own address.
constexpr int kCtrlPriority = 7;
constexpr int kDataPriority = 4;
constexpr int kMcastTtl = 3;
// Receive buffers are raised at least to this (the simulated router's
// deployment convention), with the privileged option when allowed.
constexpr int kMinRecvBuffer = 4 * 1024 * 1024;

inline sockaddr_in sock_addr(uint32_t ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// A close-on-exec IPv4 UDP socket, or -1 with errno.
inline int udp_socket()
{
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
// SO_PRIORITY needs CAP_NET_ADMIN above 6; without it the socket keeps the
// default priority. 0 or -1 with errno.
inline int set_priority(int fd, int prio)
{
    if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio) == 0 || errno == EPERM)
        return 0;
    return -1;
}
inline int set_recv_buffer(int fd, int bytes)
{
    int want = bytes > kMinRecvBuffer ? bytes : kMinRecvBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0)
        return 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}
inline int set_reuse_port(int fd)
{
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}
inline int set_mcast_ttl(int fd)
{
    int ttl = kMcastTtl;
    return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}
inline int set_mcast_if(int fd, uint32_t ip)
{
    in_addr a{};
    a.s_addr = htonl(ip);
    return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}
inline int join_group(int fd, uint32_t group, uint32_t ifaddr)
{
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(ifaddr);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}
inline int bind_to(int fd, uint32_t ip, uint16_t port)
{
    sockaddr_in a = sock_addr(ip, port);
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

// Closes the socket held in `slot`, if any, leaving -1 there.
inline void close_socket(std::atomic<int> &slot)
{
    int old = slot.exchange(-1);
    if (old >= 0)
        ::close(old);
}

// The control sockets. A failed step leaves -1 with errno, and the step's
// name as the log lines give it in `step`.
//
// A receive socket: priority, a receive buffer of `buffer_bytes` and
// SO_REUSEPORT, held in `slot` (which it replaces) from its creation on; the
// caller binds it.
inline int open_ctrl_rx_socket(std::atomic<int> &slot, int buffer_bytes, const char *&step)
{
    close_socket(slot);
    int fd = udp_socket();
    if (fd < 0) {
        step = "socket create";
        return -1;
    }
    slot.store(fd);
    if (set_priority(fd, kCtrlPriority) != 0)
        step = "setsockopt prio";
    else if (set_recv_buffer(fd, buffer_bytes) != 0)
        step = "setsockopt";
    else if (set_reuse_port(fd) != 0)
        step = "setsockopt reuse";
    else
        return fd;
    return -1;
}

// A unicast send socket leaving from the node's own address `ip` with an
// ephemeral port, so that the peer can match a packet's source with the
// sender address in its header; closed again when a step fails.
inline int open_ctrl_uc_tx_socket(uint32_t ip, const char *&step)
{
    int fd = udp_socket();
    if (fd < 0) {
        step = "socket create";
        return -1;
    }
    if (set_priority(fd, kCtrlPriority) != 0)
        step = "setsockopt prio";
    else if (bind_to(fd, ip, 0) != 0)
        step = "bind";
    else
        return fd;
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

} // namespace pkgdist::wire
