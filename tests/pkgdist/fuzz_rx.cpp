// libFuzzer target over the receiver's datagram handlers (libfilecast_rx's
// own sources): the control channel's framing, lead following, reassembly
// and sequence tracking on both channels, the file commands, the data
// group's FILE INFO, SEGMENT and MISS DONE with the files they make (whole
// files too, put in place, whose write-out DATA_WB then starts), and the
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

#include <algorithm>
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

// A file's size in FILE INFO: mostly a few segments, now and then one of the
// sizes at or past the limits. The receiver makes a file's bitmaps whole at
// each FILE INFO: sizes in the gigabytes zeroed megabytes for every one and
// took most of the target's time.
uint32_t file_size(Input &in)
{
    return in.u8() % 16 == 0 ? in.size() : in.u16() % (4 * wire::kFileSegmentSize + 1);
}

wirec_pkgdist_data_send_file_info file_info(uint32_t id, const char *name, uint32_t size, uint32_t loc)
{
    wirec_pkgdist_data_send_file_info b{};
    b.file_id = id;
    b.file_name = const_cast<char *>(name);
    b.size = size;
    b.segment_size = wire::kFileSegmentSize;
    b.mode = 0100644;
    b.mtime = 1;
    b.storage_loc = loc;
    for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u})
        wire::set(b, k);
    return b;
}

void segment(uint32_t id, uint32_t s, const uint8_t *bytes, uint32_t len, bool repair)
{
    wirec_pkgdist_data_send_segment b{};
    b.file_id = id;
    b.segment = s;
    b.data = const_cast<uint8_t *>(bytes);
    b.data_len = len;
    for (unsigned k : {0u, 1u, 3u})
        wire::set(b, k);
    if (repair) {
        b.repair = 1;
        wire::set(b, 2);
    }
    data(data_packet(wire::kSegment, b));
}

// A whole file this node asks for, described and sent in order, now and then
// with a segment left out, sent twice or a repair: it completes, goes in
// place and its write-out is queued for DATA_WB.
void whole_file(Input &in)
{
    static const char *const names[] = {"w1", "w/2", "pkg-2.0.rpm"};
    static const std::vector<uint8_t> bytes(wire::kFileSegmentSize, 0x77);
    const char *name = names[in.u8() % 3];
    const uint32_t id = 8 + in.u8() % 8;
    const uint32_t size = in.u16() % (6 * wire::kFileSegmentSize + 1);
    if (instcomm_pkgdist_get_file(name, 1, 1, 1, 1 + in.u8(), nullptr, nullptr, nullptr) != 0)
        return;
    const auto info = file_info(id, name, size, 1);
    data(data_packet(wire::kFileInfo, info));
    const uint32_t n = std::max<uint32_t>(1, wire::segment_count(size, wire::kFileSegmentSize));
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t how = in.u8() % 32;
        if (how == 0)
            continue;
        const auto len = static_cast<uint32_t>(wire::segment_range(size, wire::kFileSegmentSize, s).length);
        segment(id, s, bytes.data(), len, how == 1);
        if (how == 2)
            segment(id, s, bytes.data(), len, false);
    }
}

void data_step(Input &in)
{
    switch (in.u8() % 4) {
    case 0: {
        wirec_pkgdist_data_send_file_info b{};
        std::string name = in.name();
        b.file_id = in.u8() % 8;
        b.file_name = name.data();
        b.size = file_size(in);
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
    case 3:
        whole_file(in);
        break;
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
    for (int steps = 0; steps < kMaxSteps && in.more(); ++steps) {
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
    // What DATA_FILE does once its queue is empty: every run is written.
    {
        pkgdist::DbLock lk(rx::G_file_recv_db->mu);
        rx::flush_runs(lk);
    }
    // DATA_WB, when the input queued write-out starts, runs them and ends.
    if (fuzz_thread_started(rx::pkgdist_data_recv_wb_thread)) {
        rx::stop_write_out();
        rx::pkgdist_data_recv_wb_thread(nullptr);
    }
    return 0;
}
