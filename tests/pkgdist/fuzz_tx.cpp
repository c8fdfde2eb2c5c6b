// libFuzzer target over the lead's datagram handlers (libfilecast_tx's own
// sources): the lead port's framing, the receivers' PING REPLY, ACK, NACK
// and MSG (reassembly and sequence tracking per receiver), the request
// port's SEND REQ, SEND REQ SINGLE and SEND REQ DONE, and the time-out
// check. An input is a run of steps; the first byte of each picks raw bytes
// or a packet built from the fields that follow, a message of the lead's own
// to be acknowledged, or a move of the clock with the time-out check.
// Packets come from two receivers' addresses; the lead serves a directory of
// its own as location 1.
#include "fuzz_input.hpp"

#include "pkgdist_ctrl_send_msg.hpp"
#include "pkgdist_ctrl_send_rx_thread.hpp"
#include "pkgdist_data_send.h"
#include "pkgdist_data_send.hpp"
#include "pkgdist_tx.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

using namespace pdfuzz;
namespace tx = pkgdist::tx;

constexpr uint32_t kLead = 0x7f000001, kRecv[2] = {0x7f000201, 0x7f000301};
uint32_t g_seq[2] = {0, 0};
uint32_t g_msg_id = 10;

template <typename B> std::vector<uint8_t> req_packet(uint32_t type, uint32_t ip, const B &b)
{
    wirec_pkgdist_data_msg_hdr h{};
    h.type = type;
    h.sender_ip = ip;
    wire::set(h, 0);
    wire::set(h, 1);
    return packet(h, &b);
}

void req(const std::vector<uint8_t> &p, uint32_t src)
{
    tx::pkgdist_data_req_process_msg(p.data(), p.size(), src);
}

void req_step(Input &in, uint32_t ip)
{
    std::string name = in.name();
    switch (in.u8() % 3) {
    case 0: {
        wirec_pkgdist_data_send_req b{};
        b.file_name = name.data();
        b.file_type = in.u8() % 12;
        b.storage_loc = in.u8() % 3;
        b.prio = in.u8() % 6;
        for (unsigned k : {0u, 1u, 2u, 3u})
            wire::set(b, k);
        req(req_packet(wire::kSendReq, ip, b), ip);
        break;
    }
    case 1: {
        wirec_pkgdist_data_send_req_single b{};
        b.file_id = in.u8() % 16;
        b.segment = in.u8() % 4 == 0 ? in.u32() : in.u8();
        b.count = in.u8() % 4 == 0 ? in.u32() : in.u8();
        for (unsigned k : {0u, 1u, 2u})
            wire::set(b, k);
        req(req_packet(wire::kSendReqSingle, ip, b), ip);
        break;
    }
    default: {
        wirec_pkgdist_data_send_req_done b{};
        b.file_id = in.u8() % 16;
        b.status = in.u8() % 2 ? 0 : PKGDIST_RC_MISS_RECEIVING;
        b.file_name = name.data();
        b.storage_loc = in.u8() % 3;
        for (unsigned k : {0u, 1u, 2u, 3u})
            wire::set(b, k);
        req(req_packet(wire::kSendReqDone, ip, b), ip);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    default_flags(argc, argv);
    static char dir[] = "/tmp/pkgdist_tx_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    atexit([] { std::filesystem::remove_all(dir); });
    const std::string d = std::string(dir) + "/";
    std::ofstream(d + "a") << std::string(5000, 'a');
    std::ofstream(d + "pkg-1.0.rpm") << "rpm";
    tx::G_my_node_ip.store(kLead);
    instcomm_pkgdist_set_send_repository(d.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p, size_t n)
{
    Input in(p, n);
    for (int steps = 0; steps < kMaxSteps && in.more(); ++steps) {
        const uint32_t step = in.u8();
        const uint32_t r = step >> 7;
        const uint32_t ip = kRecv[r];
        const uint32_t seq = g_seq[r] + in.u8() % 8;
        switch (step % 8) {
        case 0: {
            std::vector<uint8_t> raw = in.bytes(wire::kMaxPacket);
            tx::pkgdist_ctrl_send_process_msg(raw.data(), raw.size(), step & 8 ? kLead : ip);
            break;
        }
        case 1:
            req(in.bytes(wire::kMaxPacket), step & 8 ? kLead : ip);
            break;
        case 2:
        case 3: {
            // Now and then a far jump of the sequence.
            const uint32_t s = step & 8 ? seq + in.u32() % 0x80000000u : seq;
            std::vector<uint8_t> m = ctrl_msg(in, ctrl_header(in, wire::kMsg, ip, s));
            tx::pkgdist_ctrl_send_process_msg(m.data(), m.size(), ip);
            g_seq[r] = s > g_seq[r] ? s : g_seq[r];
            break;
        }
        case 4: {
            static const uint32_t types[] = {wire::kPingReply, wire::kAck, wire::kNack};
            std::vector<uint8_t> m = packet(ctrl_header(in, types[in.u8() % 3], ip, in.u8()));
            tx::pkgdist_ctrl_send_process_msg(m.data(), m.size(), ip);
            break;
        }
        case 5:
            req_step(in, ip);
            break;
        case 6: {
            // A message of the lead's own for the ACKs and NACKs to find.
            std::vector<uint8_t> payload(in.u16() % 5000 + 1, 0x6d);
            uint32_t dest = ip;
            pkgdist::DbLock lk(tx::G_ctrl_send_msg_db->mu);
            tx::pkgdist_ctrl_send_msg_add(g_msg_id++, payload.data(), payload.size(), 2, step & 8 ? 3 : 4, &dest, 1,
                                          step & 16, false);
            break;
        }
        default:
            fuzz_clock_advance((in.u16() % 2000) * 1000000ULL);
            tx::pkgdist_ctrl_send_chk_timeout();
            break;
        }
    }
    return 0;
}
