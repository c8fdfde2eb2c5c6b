// What the distribution's fuzz targets share: a reader of the fuzz input and
// builders of well-formed packets whose fields it chooses, so that inputs
// reach past the framing into reassembly, sequence tracking and the file
// handling, beside raw datagrams that exercise the framing and decoders.
#pragma once

#include "pkgdist_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void fuzz_clock_advance(uint64_t ns);
// Whether the library asked for a thread with this entry since the last call
// (no thread runs: the target runs the entry itself when it should).
bool fuzz_thread_started(void *(*entry)(void *));

namespace pdfuzz
{

// The flags the targets run with unless the command line says otherwise:
// no leak check after each input. The libraries keep their state (a
// receiver's records, the lead's tables of receivers) from one input to the
// next, so nearly every input ends with more blocks than it began with and
// libFuzzer would scan the whole heap after it: that scan took most of the
// time. Lost memory is still reported by the leak check at exit.
inline void default_flags(int *argc, char ***argv)
{
    static std::vector<char *> args;
    static char no_leak_check[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), no_leak_check);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

namespace wire = pkgdist::wire;

// The most steps one input runs; the rest of a longer input is not read.
// Each step is a datagram or a pass through every record the libraries
// hold, so an input of a few thousand bytes ran hundreds of them and the
// targets ran a few hundred inputs a second: short runs of steps try far
// more of the orders and shapes that matter.
constexpr int kMaxSteps = 16;

// Takes values from the front of the input; 0 once it is used up.
class Input
{
  public:
    Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool more() const { return n_ > 0; }
    uint32_t u8() { return n_ > 0 ? (--n_, *p_++) : 0; }
    uint32_t u16() { return u8() << 8 | u8(); }
    uint32_t u32() { return u16() << 16 | u16(); }
    std::vector<uint8_t> bytes(size_t max)
    {
        size_t k = u16() % (max + 1);
        k = k < n_ ? k : n_;
        std::vector<uint8_t> v(p_, p_ + k);
        p_ += k;
        n_ -= k;
        return v;
    }
    // A name a peer might send: one of a few, or bytes of the input.
    std::string name()
    {
        static const char *const names[] = {"a", "b/c", "pkg-1.0.rpm", "x\ny", "-rf", "../up", "d//e", ""};
        uint32_t k = u8();
        if (k < 8 * 28)
            return names[k % 8];
        std::vector<uint8_t> v = bytes(40);
        return std::string(v.begin(), v.end());
    }
    // A size: small, at a limit, or past it. A message is allocated whole,
    // and the sanitizer marks all of it at every allocation and free: sizes
    // in the megabytes took more time than the rest of an input, so the
    // largest message taken (38 MB) is chosen rarely and the other sizes
    // that are taken stay below 70 KB.
    uint32_t size()
    {
        switch (u8() % 6) {
        case 0:
            return u16() % 4000;
        case 1:
            return u8() == 0xff ? static_cast<uint32_t>(wire::kMaxCtrlMsgSize) : 4000 + u16();
        case 2:
            return static_cast<uint32_t>(wire::kMaxCtrlMsgSize) + 1;
        case 3:
            return 0xFFFFFFFFu;
        case 4:
            return 0;
        default: {
            constexpr uint32_t past = static_cast<uint32_t>(wire::kMaxCtrlMsgSize) + 1;
            return past + u32() % (0xFFFFFFFFu - past);
        }
        }
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

// A datagram: header (and body) encoded as a peer sends them.
template <typename H, typename B = void> std::vector<uint8_t> packet(const H &h, const B *b = nullptr)
{
    std::vector<uint8_t> out(wire::kMaxPacket);
    size_t n = wire::build(out.data(), out.size(), h, b);
    out.resize(n <= out.size() ? n : 0);
    return out;
}

// A control header of `type` from `ip` with fields the input chooses.
inline wirec_pkgdist_ctrl_msg_hdr ctrl_header(Input &in, uint32_t type, uint32_t ip, uint32_t sequence)
{
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = type;
    h.sender_ip = ip;
    h.pid = 100 + in.u8() % 3;
    h.sequence = sequence;
    h.msg_nodeid = (ip >> 8 & 0xff) << 16;
    for (unsigned f : {wire::kHdrType, wire::kHdrSenderIp, wire::kHdrPid, wire::kHdrSequence, wire::kHdrMsgNodeid})
        wire::set(h, f);
    const uint32_t opt = in.u8();
    if (opt & 1) {
        h.segment = in.u16() % 64;
        wire::set(h, wire::kHdrSegment);
    }
    if (opt & 2) {
        h.unicast = 1;
        wire::set(h, wire::kHdrUnicast);
    }
    if (opt & 4) {
        h.card_class = in.u8() % 14;
        wire::set(h, wire::kHdrCardClass);
    }
    if (opt & 8) {
        h.ack_sequence = sequence - in.u8() % 4;
        wire::set(h, wire::kHdrAckSequence);
    }
    if (opt & 16) {
        h.timestamp = in.u32();
        wire::set(h, wire::kHdrTimestamp);
    }
    return h;
}

// A MSG segment with the shape the input chooses: total, segment size, the
// segment's data (its exact range or another length) and a class; class 1
// carries a file command when it is small enough for one segment.
inline std::vector<uint8_t> ctrl_msg(Input &in, wirec_pkgdist_ctrl_msg_hdr h)
{
    wirec_pkgdist_ctrl_msg b{};
    b.msg_class = in.u8() % 6;
    b.total_size = in.size();
    const uint32_t pick = in.u8() % 4;
    b.segment_size = pick == 0 ? in.u16() : pick == 1 ? 1385 : wire::kCtrlSegSize;
    const uint32_t seg = wire::has(h, wire::kHdrSegment) ? h.segment : 0;
    std::vector<uint8_t> data;
    if (b.msg_class == wire::kMsgClassFileCmd && (in.u8() & 1)) {
        wirec_pkgdist_file_send_ctrl c{};
        c.command = 1 + in.u8() % 3;
        c.xact_id = in.u8();
        c.file_type = 1 + in.u8() % 8;
        c.storage_loc = in.u8() % 3;
        c.prio = in.u8() % 5;
        std::vector<std::string> names;
        for (uint32_t k = in.u8() % 4; k > 0; --k)
            names.push_back(in.name());
        std::vector<char *> v;
        for (auto &n : names)
            v.push_back(n.data());
        c.file_names = v.data();
        c.file_cnt = static_cast<uint32_t>(v.size());
        for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u})
            wire::set(c, k);
        data.resize(wire::kFileCmdMax);
        data.resize(wire::codec<wirec_pkgdist_file_send_ctrl>::encode(c, data.data(), data.size()));
        b.total_size = static_cast<uint32_t>(data.size());
        b.segment_size = wire::kCtrlSegSize;
    } else {
        const uint64_t exact = wire::segment_range(b.total_size, b.segment_size ? b.segment_size : 1, seg).length;
        data.assign(in.u8() % 8 == 0 ? in.u16() % 1400 : (exact < 1400 ? exact : 1400), 0x5a);
    }
    b.data = data.data();
    b.data_len = static_cast<uint32_t>(data.size());
    for (unsigned f : {wire::kMsgClass, wire::kMsgTotalSize, wire::kMsgSegmentSize, wire::kMsgData})
        wire::set(b, f);
    if (in.u8() % 4 == 0) {
        b.retransmit = 1;
        wire::set(b, wire::kMsgRetransmit);
    }
    std::vector<uint32_t> dests;
    if (wire::has(h, wire::kHdrCardClass) && h.card_class == wire::kCardClassList) {
        for (uint32_t k = in.u8() % 4; k > 0; --k)
            dests.push_back(0x7f000000u | in.u16());
        b.dest_ids = dests.data();
        b.dest_cnt = static_cast<uint32_t>(dests.size());
        wire::set(b, wire::kMsgDestIds);
    }
    return packet(h, &b);
}

} // namespace pdfuzz
