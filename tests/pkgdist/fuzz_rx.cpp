// libFuzzer target over the receiver's datagram handlers (libfilecast_rx's
// own sources): the control channel's framing, lead following, reassembly
// and sequence tracking on both channels, the file commands, the data
// group's FILE INFO, SEGMENT and MISS DONE with the files they make, and the
// time-out passes. An input is a run of steps; the first byte of each picks
// raw bytes or a packet built from the fields that follow, or moves the
// clock and runs the time-out passes. Packets come from the lead's address;
// the lead is adopted at start. Files go to a directory of its own.
#include "fuzz_input.hpp"

#include "pkgdist_ctrl_recv_rx_msg.hpp"
#include "pkgdist_ctrl_recv_rx_thread.hpp"
#include "pkgdist_data_recv.h"
#include "pkgdist_data_recv.hpp"
#include "pkgdist_rx.hpp"
#include "tstamp.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pkgdist::rx
{
// DATA_RX (its socket and thread) is left out: the target hands the data
// handler its datagrams itself.
uint64_t pkgdist_data_recv_rx_start()
{
    return pkgdist_file_recv_init();
}
uint64_t pkgdist_data_recv_rx_stop()
{
    return 0;
}
bool data_rx_running()
{
    return true;
}
} // namespace pkgdist::rx

namespace
{

using namespace pdfuzz;
namespace rx = pkgdist::rx;

constexpr uint32_t kLead = 0x7f000001, kOther = 0x7f000101, kOwn = 0x7f000201, kGroup = 0xefff0007;
uint32_t g_seq = 1;

void ctrl(const std::vector<uint8_t> &p, bool unicast, uint32_t src = kLead)
{
    rx::pkgdist_ctrl_recv_process_msg(p.data(), p.size(), unicast, src);
}

void data(const std::vector<uint8_t> &p, uint32_t src = kLead)
{
    rx::pkgdist_data_rx_process_msg(p.data(), p.size(), src);
}

template <typename B> std::vector<uint8_t> data_packet(uint32_t type, const B &b)
{
    wirec_pkgdist_data_msg_hdr h{};
    h.type = type;
    h.sender_ip = kLead;
    wire::set(h, 0);
    wire::set(h, 1);
    return packet(h, &b);
}

void data_step(Input &in)
{
    switch (in.u8() % 3) {
    case 0: {
        wirec_pkgdist_data_send_file_info b{};
        std::string name = in.name();
        b.file_id = in.u8() % 8;
        b.file_name = name.data();
        b.size = in.size();
        b.segment_size = in.u8() % 4 == 0 ? in.u16() : wire::kFileSegmentSize;
        b.status = in.u8() % 8 == 0 ? in.u32() : 0;
        b.mode = 0100644;
        b.mtime = in.u8();
        b.storage_loc = in.u8() % 3;
        for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u})
            wire::set(b, k);
        if (in.u8() % 8 == 0) {
            b.symlink = 1;
            wire::set(b, 8);
        }
        data(data_packet(wire::kFileInfo, b));
        break;
    }
    case 1: {
        wirec_pkgdist_data_send_segment b{};
        b.file_id = in.u8() % 8;
        b.segment = in.u8() % 4 == 0 ? in.u32() : in.u16() % 16;
        std::vector<uint8_t> d(in.u8() % 2 ? wire::kFileSegmentSize : in.u16() % 1436, 0x61);
        b.data = d.data();
        b.data_len = static_cast<uint32_t>(d.size());
        for (unsigned k : {0u, 1u, 3u})
            wire::set(b, k);
        if (in.u8() & 1) {
            b.repair = 1;
            wire::set(b, 2);
        }
        data(data_packet(wire::kSegment, b));
        break;
    }
    default: {
        wirec_pkgdist_data_send_miss_done b{};
        std::string name = in.name();
        b.file_id = in.u8() % 8;
        b.file_name = name.data();
        b.storage_loc = in.u8() % 3;
        for (unsigned k : {0u, 1u, 3u})
            wire::set(b, k);
        data(data_packet(wire::kMissDone, b));
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    default_flags(argc, argv);
    static char dir[] = "/tmp/pkgdist_rx_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    atexit([] { std::filesystem::remove_all(dir); });
    rx::G_my_node_ip.store(kOwn);
    rx::G_my_card_class.store(2);
    rx::G_ctrl_tx_mc_addr.store(kGroup);
    instcomm_pkgdist_set_recv_repository((std::string(dir) + "/").c_str(), 1, 0);
    Input none(nullptr, 0);
    ctrl(packet(ctrl_header(none, wire::kPing, kLead, 1)), false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p, size_t n)
{
    Input in(p, n);
    while (in.more()) {
        const uint32_t step = in.u8();
        const uint32_t seq = g_seq + in.u8() % 8;
        switch (step % 8) {
        case 0:
            ctrl(in.bytes(wire::kMaxPacket), step & 8, step & 16 ? kOther : kLead);
            break;
        case 1:
            data(in.bytes(wire::kMaxPacket), step & 8 ? kOther : kLead);
            break;
        case 2:
        case 3:
            ctrl(ctrl_msg(in, ctrl_header(in, wire::kMsg, kLead, seq)), step & 8);
            g_seq = seq > g_seq ? seq : g_seq;
            break;
        case 4: {
            // A PING, now and then a far jump or from a second lead.
            const uint32_t s = step & 8 ? g_seq + in.u32() % 0x80000000u : seq;
            ctrl(packet(ctrl_header(in, wire::kPing, step & 16 ? kOther : kLead, s)), false,
                 step & 16 ? kOther : kLead);
            break;
        }
        case 5:
            ctrl(packet(ctrl_header(in, step & 8 ? wire::kAck : wire::kNack, kLead, seq)), true);
            break;
        case 6:
            data_step(in);
            break;
        default:
            fuzz_clock_advance((in.u16() % 2000) * 1000000ULL);
            rx::pkgdist_ctrl_recv_rx_timeouts();
            rx::pkgdist_data_recv_timeout(tstamp_get_stamp_fast());
            break;
        }
    }
    return 0;
}
