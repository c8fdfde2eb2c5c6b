// A scripted receiver of the control channel, run as its own process by the
// lead's tests. It joins the control group, listens on the receiver port of
// its own address and sends from its own address to the lead port.
//
//   pkgdist_fake_rx <own ip> <lead ip> <group> <card class> <node id>
//
// Every control packet it receives becomes one line on standard output:
//   <mc|uc> <type> seq=<n> seg=<n|-> cc=<n|-> uc=<0|1> ts=<n|-> ack=<n|->
//           hlen=<n> dlen=<n> class=<n> total=<n> segsize=<n> len=<n> rxmt=<0|1> dests=<n>
// (the body fields only on MSG; a whole file command of msg class 1 adds
// cmd=<n> xact=<n> names=<a,b,..>). It also joins the data group (the
// control group's address with last byte 8) and reports each data packet:
//   data FILE_INFO from=<ip> id=<n> name=<s> size=<n> segsize=<n> status=<hex>
//           mode=<octal> mtime=<n> req=<ip,..|-> symlink=<0|1> loc=<n>
//   data SEGMENT from=<ip> id=<n> seg=<n> repair=<0|1> len=<n> sum=<fnv-1a hex> text=<bytes, '.' unprintable>
//   data MISS_DONE from=<ip> id=<n> name=<s> miss=<ip,..|-> loc=<n>
// Commands on standard input, one a line,
// each answered by "ok" once done:
//   reply <seq> [<timestamp>]       PING REPLY with the acknowledgement point
//   ack <seq> [<ack point>]         ACK of a multicast message
//   uack <seq>                      ACK of a unicast message
//   nack <seq> [<segment>]          NACK of a multicast message
//   msg <seq> <class> <total> <segment> [rxmt]
//                                   one MSG segment (payload byte k is k % 251)
//   pid <n>                         the pid carried from now on
//   sender <ip>                     the sender address carried from now on
//   junk <n>                        a datagram of n bytes of 0xff
//   sreq <loc> <type> <prio> <name> SEND REQ to the lead's request port
//   single <id> <segment> <count>   SEND REQ SINGLE
//   done <id> <status hex> <loc> <name|->   SEND REQ DONE
// The program ends when its input ends, and after 120 s in any case.
#include "pkgdist_wire.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace wire = pkgdist::wire;

namespace
{

uint32_t own_ip, lead_ip, group, card_class, nodeid, sender, pid;
int mc_fd, uc_fd, tx_fd, data_fd;

uint32_t parse_ip(const char *s)
{
    in_addr a{};
    if (inet_pton(AF_INET, s, &a) != 1) {
        fprintf(stderr, "bad address %s\n", s);
        exit(2);
    }
    return ntohl(a.s_addr);
}

void die(const char *what)
{
    perror(what);
    exit(2);
}

wirec_pkgdist_ctrl_msg_hdr header(uint32_t type, uint32_t seq)
{
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = type;
    h.sender_ip = sender;
    h.pid = pid;
    h.sequence = seq;
    h.card_class = card_class;
    h.msg_nodeid = nodeid;
    for (unsigned f : {wire::kHdrType, wire::kHdrSenderIp, wire::kHdrPid, wire::kHdrSequence, wire::kHdrCardClass,
                       wire::kHdrMsgNodeid})
        wire::set(h, f);
    return h;
}

template <typename B = void> void send(const wirec_pkgdist_ctrl_msg_hdr &h, const B *body = nullptr)
{
    uint8_t buf[wire::kMaxPacket];
    size_t n = wire::build(buf, sizeof buf, h, body);
    if (n > sizeof buf)
        die("packet too big");
    sockaddr_in to = wire::sock_addr(lead_ip, wire::kLeadPort);
    if (sendto(tx_fd, buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != static_cast<ssize_t>(n))
        die("sendto");
}

template <typename B> void send_data(uint32_t type, const B &body)
{
    wirec_pkgdist_data_msg_hdr h{};
    h.type = type;
    h.sender_ip = sender;
    wire::set(h, 0);
    wire::set(h, 1);
    uint8_t buf[wire::kMaxPacket];
    size_t n = wire::build(buf, sizeof buf, h, &body);
    if (n > sizeof buf)
        die("data packet too big");
    sockaddr_in to = wire::sock_addr(lead_ip, wire::kRequestPort);
    if (sendto(tx_fd, buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != static_cast<ssize_t>(n))
        die("sendto");
}

void command(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    uint32_t a = 0, b = 0;
    if (cmd == "reply") {
        in >> a;
        auto h = header(wire::kPingReply, a);
        uint64_t ts = 0;
        if (in >> ts) {
            h.timestamp = ts;
            wire::set(h, wire::kHdrTimestamp);
        }
        send(h);
    } else if (cmd == "ack" || cmd == "uack") {
        in >> a;
        auto h = header(wire::kAck, a);
        if (cmd == "uack") {
            h.unicast = 1;
            wire::set(h, wire::kHdrUnicast);
        } else if (in >> b) {
            h.ack_sequence = b;
            wire::set(h, wire::kHdrAckSequence);
        }
        send(h);
    } else if (cmd == "nack") {
        in >> a;
        auto h = header(wire::kNack, a);
        if (in >> b) {
            h.segment = b;
            wire::set(h, wire::kHdrSegment);
        }
        send(h);
    } else if (cmd == "msg") {
        uint32_t cls = 0, total = 0, seg = 0;
        std::string rxmt;
        in >> a >> cls >> total >> seg >> rxmt;
        auto h = header(wire::kMsg, a);
        h.segment = seg;
        wire::set(h, wire::kHdrSegment);
        wire::SegmentRange r = wire::segment_range(total, wire::kCtrlSegSize, seg);
        std::vector<uint8_t> data(r.length);
        for (uint64_t k = 0; k < r.length; ++k)
            data[k] = static_cast<uint8_t>((r.offset + k) % 251);
        wirec_pkgdist_ctrl_msg m{};
        m.msg_class = cls;
        m.total_size = total;
        m.segment_size = wire::kCtrlSegSize;
        m.data = data.data();
        m.data_len = static_cast<uint32_t>(data.size());
        for (unsigned f : {wire::kMsgClass, wire::kMsgTotalSize, wire::kMsgSegmentSize, wire::kMsgData})
            wire::set(m, f);
        if (rxmt == "rxmt") {
            m.retransmit = 1;
            wire::set(m, wire::kMsgRetransmit);
        }
        send(h, &m);
    } else if (cmd == "pid") {
        in >> pid;
    } else if (cmd == "sender") {
        std::string ip;
        in >> ip;
        sender = parse_ip(ip.c_str());
    } else if (cmd == "junk") {
        in >> a;
        std::vector<uint8_t> junk(a, 0xff);
        sockaddr_in to = wire::sock_addr(lead_ip, wire::kLeadPort);
        sendto(tx_fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } else if (cmd == "sreq") {
        wirec_pkgdist_data_send_req r{};
        std::string name;
        in >> r.storage_loc >> r.file_type >> r.prio >> name;
        r.file_name = name.data();
        for (unsigned f : {0u, 1u, 2u, 3u})
            wire::set(r, f);
        send_data(wire::kSendReq, r);
    } else if (cmd == "single") {
        wirec_pkgdist_data_send_req_single r{};
        in >> r.file_id >> r.segment >> r.count;
        for (unsigned f : {0u, 1u, 2u})
            wire::set(r, f);
        send_data(wire::kSendReqSingle, r);
    } else if (cmd == "done") {
        wirec_pkgdist_data_send_req_done r{};
        std::string status, name;
        in >> r.file_id >> status >> r.storage_loc >> name;
        r.status = std::stoull(status, nullptr, 16);
        for (unsigned f : {0u, 1u, 3u})
            wire::set(r, f);
        if (name != "-") {
            r.file_name = name.data();
            wire::set(r, 2);
        }
        send_data(wire::kSendReqDone, r);
    } else {
        fprintf(stderr, "unknown command %s\n", cmd.c_str());
        exit(2);
    }
    printf("ok\n");
}

const char *type_name(uint32_t t)
{
    static const char *names[] = {"?", "PING", "PING_REPLY", "MSG", "ACK", "NACK"};
    return t <= 5 ? names[t] : "?";
}

void report(const char *chan, int fd)
{
    uint8_t buf[wire::kMaxPacket];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return;
    wire::Frame f;
    if (wire::split(buf, static_cast<size_t>(n), f) != wire::FrameError::none) {
        printf("%s bad dlen=%zd\n", chan, n);
        return;
    }
    wire::Decoded<wirec_pkgdist_ctrl_msg_hdr> h;
    if (h.decode(f.hdr, f.hdr_len) < 0) {
        printf("%s bad dlen=%zd\n", chan, n);
        return;
    }
    auto opt = [](bool has, uint64_t v) { return has ? std::to_string(v) : std::string("-"); };
    const auto &r = h.rec;
    printf("%s %s seq=%u seg=%s cc=%s uc=%d ts=%s ack=%s hlen=%zu dlen=%zd", chan, type_name(r.type), r.sequence,
           opt(wire::has(r, wire::kHdrSegment), r.segment).c_str(),
           opt(wire::has(r, wire::kHdrCardClass), r.card_class).c_str(), wire::has(r, wire::kHdrUnicast) ? 1 : 0,
           opt(wire::has(r, wire::kHdrTimestamp), r.timestamp).c_str(),
           opt(wire::has(r, wire::kHdrAckSequence), r.ack_sequence).c_str(), f.hdr_len, n);
    if (r.type == wire::kMsg) {
        wire::Decoded<wirec_pkgdist_ctrl_msg> b;
        if (b.decode(f.body, f.body_len) < 0) {
            printf(" body=bad\n");
            return;
        }
        printf(" class=%u total=%u segsize=%u len=%u rxmt=%d dests=%u", b.rec.msg_class, b.rec.total_size,
               b.rec.segment_size, b.rec.data_len, wire::has(b.rec, wire::kMsgRetransmit) ? b.rec.retransmit : 0,
               b.rec.dest_cnt);
        wire::Decoded<wirec_pkgdist_file_send_ctrl> c;
        if (b.rec.msg_class == wire::kMsgClassFileCmd && b.rec.total_size == b.rec.data_len &&
            c.decode(b.rec.data, b.rec.data_len) == 0) {
            printf(" cmd=%u xact=%u names=", c.rec.command, c.rec.xact_id);
            for (uint32_t i = 0; i < c.rec.file_cnt; ++i)
                printf("%s%s", i ? "," : "", c.rec.file_names[i]);
        }
    }
    printf("\n");
}

std::string ips(const uint32_t *v, uint32_t n)
{
    if (n == 0)
        return "-";
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        in_addr a{};
        a.s_addr = htonl(v[i]);
        s += (i ? "," : "") + std::string(inet_ntoa(a));
    }
    return s;
}

void report_data()
{
    uint8_t buf[65536];
    ssize_t n = recv(data_fd, buf, sizeof buf, 0);
    wire::Frame f;
    wire::Decoded<wirec_pkgdist_data_msg_hdr> h;
    if (n <= 0 || wire::split(buf, static_cast<size_t>(n), f) != wire::FrameError::none ||
        h.decode(f.hdr, f.hdr_len) < 0) {
        printf("data bad dlen=%zd\n", n);
        return;
    }
    const std::string from = ips(&h.rec.sender_ip, 1);
    if (h.rec.type == wire::kFileInfo) {
        wire::Decoded<wirec_pkgdist_data_send_file_info> b;
        if (b.decode(f.body, f.body_len) < 0) {
            printf("data bad body\n");
            return;
        }
        const auto &r = b.rec;
        printf("data FILE_INFO from=%s id=%u name=%s size=%u segsize=%u status=%llx mode=%o mtime=%u req=%s "
               "symlink=%u loc=%u\n",
               from.c_str(), r.file_id, r.file_name ? r.file_name : "-", r.size, r.segment_size,
               static_cast<unsigned long long>(r.status), r.mode, r.mtime, ips(r.req_ids, r.req_cnt).c_str(),
               wire::has(r, 8) ? r.symlink : 0, r.storage_loc);
    } else if (h.rec.type == wire::kSegment) {
        wire::Decoded<wirec_pkgdist_data_send_segment> b;
        if (b.decode(f.body, f.body_len) < 0) {
            printf("data bad body\n");
            return;
        }
        const auto &r = b.rec;
        uint32_t sum = 2166136261u;
        std::string text;
        for (uint32_t i = 0; i < r.data_len; ++i) {
            sum = (sum ^ r.data[i]) * 16777619u;
            if (i < 64)
                text += (r.data[i] > 32 && r.data[i] < 127) ? static_cast<char>(r.data[i]) : '.';
        }
        printf("data SEGMENT from=%s id=%u seg=%u repair=%u len=%u sum=%x text=%s\n", from.c_str(), r.file_id,
               r.segment, wire::has(r, 2) ? r.repair : 0, r.data_len, sum, text.empty() ? "-" : text.c_str());
    } else if (h.rec.type == wire::kMissDone) {
        wire::Decoded<wirec_pkgdist_data_send_miss_done> b;
        if (b.decode(f.body, f.body_len) < 0) {
            printf("data bad body\n");
            return;
        }
        const auto &r = b.rec;
        printf("data MISS_DONE from=%s id=%u name=%s miss=%s loc=%u\n", from.c_str(), r.file_id,
               r.file_name ? r.file_name : "-", ips(r.miss_ids, r.miss_cnt).c_str(), r.storage_loc);
    } else {
        printf("data type%u\n", h.rec.type);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s <own ip> <lead ip> <group> <card class> <node id>\n", argv[0]);
        return 2;
    }
    alarm(120);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    own_ip = parse_ip(argv[1]);
    lead_ip = parse_ip(argv[2]);
    group = parse_ip(argv[3]);
    card_class = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
    nodeid = static_cast<uint32_t>(strtoul(argv[5], nullptr, 0));
    sender = own_ip;
    pid = static_cast<uint32_t>(getpid());

    mc_fd = wire::udp_socket();
    if (mc_fd < 0 || wire::set_reuse_port(mc_fd) != 0 || wire::bind_to(mc_fd, group, wire::kCtrlMcPort) != 0 ||
        wire::join_group(mc_fd, group, own_ip) != 0)
        die("control group socket");
    uc_fd = wire::udp_socket();
    if (uc_fd < 0 || wire::set_reuse_port(uc_fd) != 0 || wire::bind_to(uc_fd, own_ip, wire::kRecvPort) != 0)
        die("receiver port socket");
    tx_fd = wire::udp_socket();
    if (tx_fd < 0 || wire::bind_to(tx_fd, own_ip, 0) != 0)
        die("send socket");
    data_fd = wire::udp_socket();
    const uint32_t data_group = (group & ~0xffu) | 8u;
    if (data_fd < 0 || wire::set_reuse_port(data_fd) != 0 || wire::set_recv_buffer(data_fd, 1 << 20) != 0 ||
        wire::bind_to(data_fd, data_group, wire::kDataMcPort) != 0 ||
        wire::join_group(data_fd, data_group, own_ip) != 0)
        die("data group socket");
    printf("ready\n");

    std::string pending;
    for (;;) {
        pollfd p[4] = {{0, POLLIN, 0}, {mc_fd, POLLIN, 0}, {uc_fd, POLLIN, 0}, {data_fd, POLLIN, 0}};
        if (poll(p, 4, -1) < 0)
            continue;
        if (p[3].revents & POLLIN)
            report_data();
        if (p[1].revents & POLLIN)
            report("mc", mc_fd);
        if (p[2].revents & POLLIN)
            report("uc", uc_fd);
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char chunk[512];
            ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0)
                return 0;
            pending.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                command(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
}
