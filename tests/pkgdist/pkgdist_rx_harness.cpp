/*
 * Plays the lead's side of the protocol against a receiver under test and runs helper programs
 * that talk in lines. Control and data traffic each have a sending socket and a separate listening
 * one, so packets go out from a port other than the one where answers arrive. Outgoing records are
 * filled in, have their fields marked as present, and are then framed and sent; incoming datagrams
 * are unframed and decoded into plain structs for the test. Helper processes must report "ready"
 * before a test uses them, and their output is picked by line prefix.
 */
#include "pkgdist_rx_harness.hpp"

#include "pkgdist_wire.hpp"

#include "platform.h"
#include "swd/router_conf.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wire = pkgdist::wire;

namespace pdtest
{

// The configuration is written from the claimed number, which may differ from the wanted one. The
// check at the end compares the configuration's own results with the addresses computed here;
// nodes[2] is the card in slot 2, hence ip(2).
RxRouter::RxRouter(uint32_t wanted) : number_(swdtest::claim_router(wanted))
{
    swd::RouterConf conf;
    conf.number = number_;
    conf.simulation = false;
    conf.add_node("0/RP0/CPU0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
    conf.add_node("0/RP1/CPU0", 0, 1, 0, 0, PLATFORM_CARD_RP).daemon = true;
    conf.add_node("0/2/CPU0", 0, 2, 0, 0, PLATFORM_CARD_LC);
    conf.add_node("0/3/CPU0", 0, 3, 0, 0, PLATFORM_CARD_LC);
    root_.write("/router.conf", conf.print());
    conf_.emplace("SWDEPLOY_ROUTER_CONF", root_.path("/router.conf"));
    platform_reload();
    if (conf.mcast(7) != group() || conf.nodes[2].address_in(number_) != ip(2))
        ADD_FAILURE() << "the router's groups or addresses are not the ones the tests use";
}

RxRouter::~RxRouter()
{
    // The override goes before the reload, while root_ is still there; left to member destruction,
    // it would still be in force during the reload.
    conf_.reset();
    platform_reload();
}

bool LeadPkt::has(unsigned field) const
{
    // Tests the presence mark, not the value, so a field sent as zero differs from one that was
    // not sent.
    return wire::has(h, field);
}

namespace
{
// The local port a socket is bound to (0 when it cannot be read).
uint16_t bound_port(int fd)
{
    // This is how a test learns the port the kernel chose when the socket was bound to port 0.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}
} // namespace

FakeLead::FakeLead(uint32_t ip, uint32_t group, uint32_t receiver_ip, uint16_t lead_port)
    : ip_(ip), group_(group), receiver_(receiver_ip)
{
    tx_ = wire::udp_socket();
    rx_ = wire::udp_socket();
    // Multicast sends leave through the interface of this address, whatever the routing table
    // would choose.
    EXPECT_EQ(wire::set_mcast_if(tx_, ip), 0);
    EXPECT_EQ(wire::bind_to(tx_, ip, 0), 0);
    // The option has to be set before the bind to have an effect. It lets another socket that also
    // sets it share this address and port.
    EXPECT_EQ(wire::set_reuse_port(rx_), 0);
    EXPECT_EQ(wire::bind_to(rx_, ip, lead_port), 0);
}

uint16_t FakeLead::port() const
{
    return bound_port(rx_);
}

FakeLead::~FakeLead()
{
    close(tx_);
    close(rx_);
}

wirec_pkgdist_ctrl_msg_hdr FakeLead::header(uint32_t type, uint32_t sequence, uint32_t pid) const
{
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = type;
    h.sender_ip = ip_;
    h.pid = pid;
    h.sequence = sequence;
    h.msg_nodeid = (ip_ >> 8 & 0xff) << 16;
    // Filling a field and marking it are separate steps; callers that add fields to this header
    // must mark those as well.
    for (unsigned f : {wire::kHdrType, wire::kHdrSenderIp, wire::kHdrPid, wire::kHdrSequence, wire::kHdrMsgNodeid})
        wire::set(h, f);
    return h;
}

void FakeLead::send(const uint8_t *buf, size_t n, bool unicast)
{
    // Both kinds leave from tx_, so the source port of a packet is not the port that port()
    // returns.
    sockaddr_in to = unicast ? wire::sock_addr(receiver_, wire::kRecvPort) : wire::sock_addr(group_, wire::kCtrlMcPort);
    ASSERT_EQ(sendto(tx_, buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), static_cast<ssize_t>(n));
}

void FakeLead::ping(uint32_t sequence, uint32_t pid, std::optional<uint64_t> ts)
{
    auto h = header(wire::kPing, sequence, pid);
    // Without a value the timestamp is neither filled nor marked, which differs from sending a
    // timestamp of zero.
    if (ts) {
        h.timestamp = *ts;
        wire::set(h, wire::kHdrTimestamp);
    }
    uint8_t buf[wire::kLeadAckBuf];
    send(buf, wire::build(buf, sizeof buf, h), false);
}

void FakeLead::ping_as(uint32_t sender, uint32_t sequence, uint32_t pid)
{
    auto h = header(wire::kPing, sequence, pid);
    // Changes just the address inside the header: the datagram still comes from ip_, and the node
    // id is still the one derived from ip_.
    h.sender_ip = sender;
    uint8_t buf[wire::kLeadAckBuf];
    send(buf, wire::build(buf, sizeof buf, h), false);
}

void FakeLead::msg(const MsgSpec &m, bool unicast, uint32_t pid)
{
    auto h = header(wire::kMsg, m.sequence, pid);
    h.segment = m.segment;
    wire::set(h, wire::kHdrSegment);
    // A unicast message carries the unicast flag and no card class; a multicast one carries the
    // class and no flag.
    if (unicast) {
        h.unicast = 1;
        wire::set(h, wire::kHdrUnicast);
    } else {
        h.card_class = m.card_class;
        wire::set(h, wire::kHdrCardClass);
    }
    // A zero segment size is replaced by 1 for this calculation alone; the packet below still
    // carries the zero, so a test can send it.
    wire::SegmentRange r = wire::segment_range(m.total, m.seg_size == 0 ? 1 : m.seg_size, m.segment);
    // data_len overrides the computed length, which allows a segment shorter or longer than its
    // sizes imply.
    std::vector<uint8_t> data(m.data_len.value_or(static_cast<uint32_t>(r.length)));
    // The pattern runs over the whole message, not over each segment, so joined segments give byte
    // k = k % 251. A segment at offset 500 starts with 500 % 251 = 249.
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>((r.offset + k) % 251);
    // An explicit payload replaces the pattern and its length, but total_size still comes from
    // m.total, so the caller has to set that to match.
    if (m.payload)
        data = *m.payload;
    wirec_pkgdist_ctrl_msg b{};
    b.msg_class = m.msg_class;
    b.total_size = m.total;
    b.segment_size = m.seg_size;
    b.data = data.data();
    b.data_len = static_cast<uint32_t>(data.size());
    for (unsigned f : {wire::kMsgClass, wire::kMsgTotalSize, wire::kMsgSegmentSize, wire::kMsgData})
        wire::set(b, f);
    // The copy provides a writable pointer and has to live until build() has read it, so it is
    // declared outside the branch.
    std::vector<uint32_t> dests = m.dests;
    if (m.card_class == wire::kCardClassList) {
        b.dest_ids = dests.data();
        b.dest_cnt = static_cast<uint32_t>(dests.size());
        wire::set(b, wire::kMsgDestIds);
    }
    if (m.rxmt) {
        b.retransmit = 1;
        wire::set(b, wire::kMsgRetransmit);
    }
    uint8_t buf[wire::kMaxPacket];
    size_t n = wire::build(buf, sizeof buf, h, &b);
    // Checked before sending, because send() reads n bytes from buf.
    ASSERT_LE(n, sizeof buf);
    send(buf, n, unicast);
}

void FakeLead::ack(uint32_t sequence, bool ack, std::optional<uint32_t> segment)
{
    // The pid is fixed at 100, so an answer meant to match a message needs that message sent with
    // the same pid.
    auto h = header(ack ? wire::kAck : wire::kNack, sequence, 100);
    h.unicast = 1;
    wire::set(h, wire::kHdrUnicast);
    if (segment) {
        h.segment = *segment;
        wire::set(h, wire::kHdrSegment);
    }
    uint8_t buf[wire::kLeadAckBuf];
    send(buf, wire::build(buf, sizeof buf, h), true);
}

bool FakeLead::command(uint32_t sequence, uint32_t cmd, uint32_t xact, const std::vector<std::string> &names,
                       uint32_t loc)
{
    MsgSpec m;
    m.sequence = sequence;
    m.msg_class = wire::kMsgClassFileCmd;
    m.payload = file_command(cmd, xact, names, loc);
    // The total must equal the encoded command's length, as msg() does not derive it from the
    // payload.
    m.total = static_cast<uint32_t>(m.payload->size());
    msg(m);
    // True once an acknowledgement arrives within the default wait. Its sequence is not compared,
    // and packets of other types that come before it are dropped.
    return next(wire::kAck).has_value();
}

void FakeLead::raw(const std::vector<uint8_t> &bytes, bool unicast)
{
    // Sends the bytes as they are, with no framing or encoding, so malformed packets can be sent
    // too.
    send(bytes.data(), bytes.size(), unicast);
}

std::optional<LeadPkt> FakeLead::next(uint32_t type, int ms)
{
    // Datagrams that cannot be decoded or have another type are discarded, and the wait of ms
    // starts again after each.
    for (;;) {
        pollfd p{rx_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return std::nullopt;
        // The extra byte makes a datagram over the limit show up with a length above kMaxPacket
        // instead of being cut to exactly that size.
        uint8_t buf[wire::kMaxPacket + 1];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(rx_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        wire::Frame f;
        if (n <= 0 || wire::split(buf, static_cast<size_t>(n), f) != wire::FrameError::none)
            continue;
        wire::Decoded<wirec_pkgdist_ctrl_msg_hdr> h;
        if (h.decode(f.hdr, f.hdr_len) < 0 || h.rec.type != type)
            continue;
        LeadPkt pkt;
        pkt.source = ntohl(from.sin_addr.s_addr);
        pkt.length = static_cast<size_t>(n);
        pkt.h = h.rec;
        // For other types the body is not decoded, and the body fields of pkt keep their defaults.
        if (type == wire::kMsg) {
            wire::Decoded<wirec_pkgdist_ctrl_msg> b;
            if (b.decode(f.body, f.body_len) < 0)
                continue;
            pkt.msg_class = b.rec.msg_class;
            pkt.total = b.rec.total_size;
            pkt.seg_size = b.rec.segment_size;
            pkt.data_len = b.rec.data_len;
            // An unmarked retransmit field is reported as 0.
            pkt.rxmt = wire::has(b.rec, wire::kMsgRetransmit) ? b.rec.retransmit : 0;
            // The bytes are copied because the receive buffer and the decoder both end with this
            // turn of the loop.
            pkt.data.assign(b.rec.data, b.rec.data + b.rec.data_len);
        }
        return pkt;
    }
}

DataLead::DataLead(uint32_t ip, uint32_t group, uint16_t request_port) : ip_(ip), group_((group & ~0xffu) | 8u)
{
    tx_ = wire::udp_socket();
    rx_ = wire::udp_socket();
    EXPECT_EQ(wire::set_mcast_if(tx_, ip), 0);
    EXPECT_EQ(wire::bind_to(tx_, ip, 0), 0);
    EXPECT_EQ(wire::bind_to(rx_, ip, request_port), 0);
}

uint16_t DataLead::port() const
{
    return bound_port(rx_);
}

DataLead::~DataLead()
{
    close(tx_);
    close(rx_);
    if (other_ >= 0)
        close(other_);
}

void DataLead::send_from(uint32_t ip)
{
    if (other_ >= 0)
        close(other_);
    // Forgetting the closed descriptor keeps send() from using it and the destructor from closing
    // it again. An address of 0 stops here, which puts sending back on tx_.
    other_ = -1;
    if (ip == 0)
        return;
    other_ = wire::udp_socket();
    EXPECT_EQ(wire::set_mcast_if(other_, ip), 0);
    EXPECT_EQ(wire::bind_to(other_, ip, 0), 0);
}

void DataLead::info(const std::string &name, uint32_t id, uint32_t size, uint32_t mtime, uint64_t status, bool symlink,
                    uint32_t sender, uint32_t seg_size)
{
    wirec_pkgdist_data_send_file_info b{};
    b.file_id = id;
    // The record takes a writable pointer, so the name is copied; the copy lives until send()
    // below has encoded it.
    std::string n = name;
    b.file_name = n.data();
    b.size = size;
    b.segment_size = seg_size != 0 ? seg_size : wire::kFileSegmentSize;
    b.status = status;
    // Octal mode of a regular file with permissions rw-r--r--.
    b.mode = 0100644;
    b.mtime = mtime;
    b.storage_loc = 1;
    // Field 8, the symlink flag, is left out of this list and marked below only for a link, so a
    // plain file's record does not carry it.
    for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u})
        wire::set(b, k);
    if (symlink) {
        b.symlink = 1;
        wire::set(b, 8);
    }
    send(wire::kFileInfo, b, sender);
}

void DataLead::seg(uint32_t id, uint32_t s, const std::string &data, bool repair)
{
    wirec_pkgdist_data_send_segment b{};
    b.file_id = id;
    b.segment = s;
    std::string d = data;
    b.data = reinterpret_cast<uint8_t *>(d.data());
    b.data_len = static_cast<uint32_t>(d.size());
    for (unsigned k : {0u, 1u, 3u})
        wire::set(b, k);
    // The repair field is marked only when set; an ordinary segment goes out without it rather
    // than with a zero.
    if (repair) {
        b.repair = 1;
        wire::set(b, 2);
    }
    send(wire::kSegment, b);
}

void DataLead::miss_done(uint32_t id, const std::string &name)
{
    wirec_pkgdist_data_send_miss_done b{};
    b.file_id = id;
    std::string n = name;
    b.file_name = n.data();
    b.storage_loc = 1;
    for (unsigned k : {0u, 1u, 3u})
        wire::set(b, k);
    send(wire::kMissDone, b);
}

std::optional<Req> DataLead::next(int ms)
{
    // Takes one datagram per call and skips none: a time-out gives nullopt, while a packet that
    // cannot be decoded gives an empty Req, so a test can tell silence from garbage.
    pollfd p{rx_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return std::nullopt;
    uint8_t buf[wire::kMaxPacket];
    ssize_t n = recv(rx_, buf, sizeof buf, 0);
    wire::Frame f;
    wire::Decoded<wirec_pkgdist_data_msg_hdr> h;
    if (n <= 0 || wire::split(buf, static_cast<size_t>(n), f) != wire::FrameError::none ||
        h.decode(f.hdr, f.hdr_len) < 0)
        return Req{};
    Req r;
    r.type = h.rec.type;
    if (r.type == wire::kSendReq) {
        wire::Decoded<wirec_pkgdist_data_send_req> b;
        // When the body does not decode, the type is still returned and the other fields keep
        // their defaults.
        if (b.decode(f.body, f.body_len) >= 0)
            r.name = b.rec.file_name;
    } else if (r.type == wire::kSendReqSingle) {
        wire::Decoded<wirec_pkgdist_data_send_req_single> b;
        if (b.decode(f.body, f.body_len) >= 0) {
            r.file_id = b.rec.file_id;
            r.first = b.rec.segment;
            r.count = b.rec.count;
        }
    } else if (r.type == wire::kSendReqDone) {
        wire::Decoded<wirec_pkgdist_data_send_req_done> b;
        if (b.decode(f.body, f.body_len) >= 0) {
            r.file_id = b.rec.file_id;
            r.status = b.rec.status;
            r.name = b.rec.file_name;
        }
    }
    return r;
}

template <typename B> void DataLead::send(uint32_t type, const B &b, uint32_t sender)
{
    wirec_pkgdist_data_msg_hdr h{};
    h.type = type;
    // The address in the header and the socket used below are chosen independently, so a test can
    // make the claimed sender and the real source differ.
    h.sender_ip = sender != 0 ? sender : ip_;
    wire::set(h, 0);
    wire::set(h, 1);
    uint8_t buf[wire::kMaxPacket];
    size_t n = wire::build(buf, sizeof buf, h, &b);
    ASSERT_LE(n, sizeof buf);
    sockaddr_in to = wire::sock_addr(group_, wire::kDataMcPort);
    ASSERT_EQ(sendto(other_ >= 0 ? other_ : tx_, buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(n));
}

std::vector<uint8_t> file_command(uint32_t command, uint32_t xact, const std::vector<std::string> &names, uint32_t loc)
{
    wirec_pkgdist_file_send_ctrl c{};
    c.command = command;
    c.xact_id = xact;
    c.file_type = 1;
    c.storage_loc = loc;
    c.prio = 2;
    // v points into these strings, so copy must neither change nor go away before the encoding
    // below.
    std::vector<std::string> copy = names;
    std::vector<char *> v;
    for (auto &n : copy)
        v.push_back(n.data());
    c.file_names = v.data();
    c.file_cnt = static_cast<uint32_t>(v.size());
    for (unsigned k : {0u, 1u, 2u, 3u, 4u})
        wire::set(c, k);
    // An empty name list is sent as an absent field.
    if (!v.empty())
        wire::set(c, 5);
    std::vector<uint8_t> out(wire::kFileCmdMax);
    // The buffer starts at the largest command size and is then cut to the length the encoder
    // returned.
    out.resize(wire::codec<wirec_pkgdist_file_send_ctrl>::encode(c, out.data(), out.size()));
    return out;
}

LineProc::LineProc(const std::string &name, const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        abort();
    std::string prog = std::string(SWD_BUILD_DIR) + "/bin/" + name;
    // The argument array is built before the fork, and its pointers refer to prog and a, which
    // must not be modified until the child has called execv.
    std::vector<char *> argv{prog.data()};
    std::vector<std::string> a = args;
    for (auto &x : a)
        argv.push_back(x.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
    // A sanitised process starting on a loaded machine can take seconds.
    if (next("ready", kStartMs) != "ready")
        ADD_FAILURE() << name << " did not start";
}

LineProc::~LineProc()
{
    close(in_);
    close(out_);
    // A failed fork leaves -1 here, which kill() would take as every process it may signal. The
    // waitpid reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

void LineProc::cmd(const std::string &line)
{
    // Does not wait for the answer; the caller fetches it with next(), for example with the prefix
    // "ok".
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

LeadProc::LeadProc(uint32_t group, uint32_t ip, uint32_t nodeid, const std::string &dir)
    : LineProc("pkgdist_lead_proc",
               dir.empty() ? std::vector<std::string>{ip_text(group), ip_text(ip), std::to_string(nodeid)}
                           : std::vector<std::string>{ip_text(group), ip_text(ip), std::to_string(nodeid), dir})
{
}

RxProc::RxProc(uint32_t group, uint32_t ip, uint32_t nodeid, uint32_t card_class, const std::string &dir,
               const std::vector<std::string> &env)
    : LineProc("pkgdist_rx_proc",
               {ip_text(group), ip_text(ip), std::to_string(nodeid), std::to_string(card_class), dir}, env)
{
}

std::string LineProc::next(const std::string &prefix, int ms)
{
    for (;;) {
        // Lines that do not match stay for a later call.
        size_t at = 0, nl;
        // Each pass scans from the start, so a line completed by the latest read is seen whole.
        // With "rchg ..." and "ok 0" buffered, asking for "ok" removes the second line and leaves
        // the first.
        while ((nl = buf_.find('\n', at)) != std::string::npos) {
            if (buf_.compare(at, prefix.size(), prefix) == 0) {
                std::string l = buf_.substr(at, nl - at);
                buf_.erase(at, nl - at + 1);
                return l;
            }
            at = nl + 1;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return "";
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return "";
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace pdtest
