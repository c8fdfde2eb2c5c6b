// Package-distribution packets: every limit of the packet size table holds
// with each field at its largest encoding, the node lists are packed (5
// bytes per address), field i travels as field number i + 1, and every
// record decodes back.
#include "codec_test_util.hpp"
#include "wirec_pkgdist.h"

using namespace codectest;

// The limit tests fill records with the largest values, flag the fields as present and measure the
// encoded size, alone or through packet_size, which adds the length prefix and the header. The
// other tests compare exact bytes and decode them back. Presence is counted by index from 0 here,
// so index 9 is field 10 on the wire. A size is only a worst case while values and bits are both
// at their largest: lowering one would let an upper bound pass without testing it.
CODECTEST_CODEC(wirec_pkgdist_ctrl_msg_hdr)
CODECTEST_CODEC(wirec_pkgdist_ctrl_msg)
CODECTEST_CODEC(wirec_pkgdist_file_send_ctrl)
CODECTEST_CODEC(wirec_pkgdist_data_msg_hdr)
CODECTEST_CODEC(wirec_pkgdist_data_send_req)
CODECTEST_CODEC(wirec_pkgdist_data_send_req_single)
CODECTEST_CODEC(wirec_pkgdist_data_send_req_done)
CODECTEST_CODEC(wirec_pkgdist_data_send_file_info)
CODECTEST_CODEC(wirec_pkgdist_data_send_segment)
CODECTEST_CODEC(wirec_pkgdist_data_send_miss_done)

namespace
{

// As a varint this takes five bytes, six with a one-byte key; U64 takes ten, eleven with its key.
constexpr uint32_t U32 = 0xffffffffu;
constexpr uint64_t U64 = ~0ull;

// The longest relative names the request and announcement buffers hold.
constexpr size_t request_name = 259;
// Names of 128 bytes or more need a two-byte length, so this one costs 1 + 2 + 422 = 425 bytes.
constexpr size_t announce_name = 422;

// Sets the bits of indexes 0 to fields - 1; 10 fields reach into present[1]. Bits are only added,
// so a copied record has to be cleared before a smaller set is chosen. The array must be large
// enough for the count.
void all(uint8_t *present, int fields)
{
    for (int i = 0; i < fields; ++i)
        present[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

// A packet as the senders build it: 4 length bytes, header, body.
template <class H, class B> size_t packet_size(const H &hdr, const B *body)
{
    size_t n = 4 + encode(hdr).size();
    // Without a body only prefix and header count. Callers cast their nullptr so that B can still
    // be deduced.
    if (body != nullptr)
        n += encode(*body).size();
    return n;
}

// A data header with both fields at their largest encoding.
wirec_pkgdist_data_msg_hdr data_hdr()
{
    // Two fields of six bytes make 12, so with the prefix each data packet below starts from 16.
    wirec_pkgdist_data_msg_hdr h{};
    h.type = U32;
    h.sender_ip = U32;
    all(h.present, 2);
    return h;
}

} // namespace

TEST(PkgdistWire, FieldsTravelAsIndexPlusOne)
{
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = 3;
    h.sender_ip = 0x7f000102;
    h.unicast = 1;
    h.ack_sequence = 9;
    WIREC_PKGDIST_SET(&h, 0);
    WIREC_PKGDIST_SET(&h, 1);
    WIREC_PKGDIST_SET(&h, 6);
    WIREC_PKGDIST_SET(&h, 9);
    // Index 6 becomes field 7, key 38, and index 9 field 10, key 50. The address goes out in
    // groups of seven bits, lowest first, in five bytes.
    EXPECT_EQ(encode_hex(h), "08 03 10 82 82 80 f8 07 38 01 50 09");
    owned<wirec_pkgdist_ctrl_msg_hdr> back;
    ASSERT_EQ(back.decode(encode(h)), 0);
    EXPECT_TRUE(WIREC_PKGDIST_HAS(&back.rec, 9));
    EXPECT_FALSE(WIREC_PKGDIST_HAS(&back.rec, 7));
    EXPECT_EQ(back->sender_ip, 0x7f000102u);

    uint32_t ids[] = {1, 300};
    wirec_pkgdist_data_send_miss_done m{};
    m.miss_ids = ids;
    m.miss_cnt = 2;
    WIREC_PKGDIST_SET(&m, 2);
    // Key 1a is field 3 with a length; the run of 3 bytes holds 01 and then ac 02, which is 300.
    EXPECT_EQ(encode_hex(m), "1a 03 01 ac 02") << "one packed run";
    owned<wirec_pkgdist_data_send_miss_done> mb;
    ASSERT_EQ(mb.decode_hex("1a 03 01 ac 02"), 0);
    ASSERT_EQ(mb->miss_cnt, 2u);
    EXPECT_EQ(mb->miss_ids[1], 300u);
    EXPECT_EQ(mb.decode_hex("18 01"), WIREC_ERR_WRONG_WIRE_TYPE) << "unpacked element of a packed list";
    // The last byte, ac, has its continuation bit set, but the run's length of 2 ends there.
    EXPECT_EQ(mb.decode_hex("1a 02 01 ac"), WIREC_ERR_MALFORMED) << "varint cut at the end of the run";
    EXPECT_EQ(mb.decode_hex("1a 01 01 1a 01 02"), WIREC_ERR_MALFORMED) << "second run";
    // A run of length 0, then field 4 with value 3. The same owner took failed decodes before
    // this, and nothing of their lists may remain.
    ASSERT_EQ(mb.decode_hex("1a 00 20 03"), 0);
    EXPECT_FALSE(WIREC_PKGDIST_HAS(&mb.rec, 2)) << "an empty run is an absent list";
    EXPECT_EQ(mb->storage_loc, 3u);
}

TEST(PkgdistWire, ControlPacketLimits)
{
    // PING, ACK, NACK from the lead: every header field at its largest.
    wirec_pkgdist_ctrl_msg_hdr lead{};
    lead.type = U32, lead.sender_ip = U32, lead.pid = U32, lead.sequence = U32, lead.card_class = U32;
    lead.segment = U32, lead.unicast = 1, lead.timestamp = U64, lead.msg_nodeid = U32, lead.ack_sequence = U32;
    all(lead.present, 10);
    // Eight 32-bit fields of 6 bytes, the flag with 2 and the timestamp with 11: 48 + 2 + 11 = 61.
    EXPECT_EQ(encode(lead).size(), 61u);
    EXPECT_EQ(packet_size(lead, static_cast<const wirec_pkgdist_ctrl_msg *>(nullptr)), 65u);

    // PING REPLY and a receiver's NACK: the fields a receiver sends.
    wirec_pkgdist_ctrl_msg_hdr reply = lead;
    // The copy brought all ten bits of lead along. Values whose bits are cleared stay in the
    // record but are not encoded.
    std::memset(reply.present, 0, sizeof reply.present);
    for (int i : {0, 1, 2, 3, 4, 8, 7})
        WIREC_PKGDIST_SET(&reply, i);
    wirec_pkgdist_ctrl_msg_hdr nack = lead;
    std::memset(nack.present, 0, sizeof nack.present);
    for (int i : {0, 1, 2, 3, 4, 8, 5, 9})
        WIREC_PKGDIST_SET(&nack, i);
    for (const auto *h : {&reply, &nack}) {
        EXPECT_LE(encode(*h).size(), 57u);
        EXPECT_LE(packet_size(*h, static_cast<const wirec_pkgdist_ctrl_msg *>(nullptr)), 61u);
    }

    // MSG: a multicast header and a full segment, with 0 to 257 destinations.
    wirec_pkgdist_ctrl_msg_hdr mc = lead;
    std::memset(mc.present, 0, sizeof mc.present);
    for (int i : {0, 1, 2, 3, 4, 5, 8})
        WIREC_PKGDIST_SET(&mc, i);
    // Sized for the largest count of the loop, since the records only point into these vectors.
    std::vector<uint32_t> dests(257, U32);
    std::vector<uint8_t> data(1390, 0x5a);
    for (uint32_t n = 0; n <= 257; ++n) {
        wirec_pkgdist_ctrl_msg body{};
        body.msg_class = U32, body.total_size = U32, body.segment_size = U32, body.retransmit = 1;
        body.data = data.data();
        // Each destination takes five bytes away from the data, as many as its address needs: 257
        // destinations leave 1385 - 1285 = 100 bytes.
        body.data_len = n == 0 ? 1390 : 1385 - 5 * n;
        body.dest_ids = dests.data();
        body.dest_cnt = n;
        all(body.present, 6);
        EXPECT_LE(encode(mc).size() + encode(body).size(), 1468u) << n << " destinations";
        EXPECT_LE(packet_size(mc, &body), 1472u) << n << " destinations";
    }

    // File command: a cancel carries at most 30 bytes.
    wirec_pkgdist_file_send_ctrl cancel{};
    cancel.command = U32, cancel.xact_id = U32, cancel.file_type = U32, cancel.storage_loc = U32, cancel.prio = U32;
    all(cancel.present, 5);
    // Five fields of 6 bytes; the list of file names, index 5, is not flagged.
    EXPECT_EQ(encode(cancel).size(), 30u);
}

TEST(PkgdistWire, DataPacketLimits)
{
    const std::string req_name(request_name, 'r');
    const std::string ann_name(announce_name, 'a');

    wirec_pkgdist_data_send_req req{};
    req.file_type = U32, req.storage_loc = U32, req.prio = U32;
    req.file_name = const_cast<char *>(req_name.c_str());
    all(req.present, 4);
    // 16 + 3 * 6 + (1 + 2 + 259) = 296.
    EXPECT_EQ(packet_size(data_hdr(), &req), 296u);

    wirec_pkgdist_data_send_req_single single{};
    single.file_id = U32, single.segment = U32, single.count = U32;
    all(single.present, 3);
    EXPECT_EQ(packet_size(data_hdr(), &single), 34u);

    wirec_pkgdist_data_send_req_done done{};
    done.file_id = U32, done.status = U64, done.storage_loc = U32;
    done.file_name = const_cast<char *>(req_name.c_str());
    all(done.present, 4);
    // The 64-bit status costs 11 bytes: 16 + 6 + 11 + 6 + 262 = 301.
    EXPECT_EQ(packet_size(data_hdr(), &done), 301u);

    std::vector<uint32_t> nodes(203, U32);
    wirec_pkgdist_data_send_file_info info{};
    info.file_id = U32, info.size = U32, info.segment_size = U32, info.status = U64, info.mode = U32;
    info.mtime = U32, info.symlink = 1, info.storage_loc = U32;
    info.file_name = const_cast<char *>(ann_name.c_str());
    info.req_ids = nodes.data();
    all(info.present, 10);
    for (uint32_t n : {1u, 25u, 26u, 100u, 195u}) {
        info.req_cnt = n;
        size_t size = packet_size(data_hdr(), &info);
        // With 25 nodes the run is 125 bytes and its length fits one byte, so the packet is one
        // byte below the formula; 26 nodes make 130 bytes and reach it exactly.
        EXPECT_LE(size, 493u + 5 * n) << n << " nodes";
        if (n >= 26) { // from 26 nodes on the run's length takes two bytes
            EXPECT_EQ(size, 493u + 5 * n) << n << " nodes";
        }
    }
    info.req_cnt = 195;
    // 493 + 5 * 195 = 1468.
    EXPECT_EQ(packet_size(data_hdr(), &info), 1468u);

    std::vector<uint8_t> data(1436, 0x5a);
    wirec_pkgdist_data_send_segment seg{};
    seg.file_id = U32, seg.segment = U32, seg.repair = 1;
    seg.data = data.data();
    seg.data_len = 1436;
    all(seg.present, 4);
    // 16 + 6 + 6 + 2 + (1 + 2 + 1436) = 1469, three bytes under the limit.
    EXPECT_LE(packet_size(data_hdr(), &seg), 1472u);

    wirec_pkgdist_data_send_miss_done miss{};
    miss.file_id = U32, miss.storage_loc = U32;
    miss.file_name = const_cast<char *>(ann_name.c_str());
    miss.miss_ids = nodes.data();
    all(miss.present, 4);
    for (uint32_t n : {26u, 203u}) {
        miss.miss_cnt = n;
        EXPECT_EQ(packet_size(data_hdr(), &miss), 456u + 5 * n) << n << " nodes";
    }
    // 456 + 1015 = 1471, so a 204th node would no longer fit.
    EXPECT_LE(456u + 5 * 203, 1472u);
}

TEST(PkgdistWire, RecordsDecodeBack)
{
    // Starts with a zero byte, so data handled as a C string would be cut to nothing.
    uint8_t payload[] = {0, 1, 2, 0xff};
    uint32_t dests[] = {0x7f000001, 0x7f000002};
    wirec_pkgdist_ctrl_msg msg{};
    msg.msg_class = 2, msg.total_size = 1391, msg.segment_size = 1390, msg.retransmit = 1;
    msg.dest_ids = dests, msg.dest_cnt = 2;
    msg.data = payload, msg.data_len = 4;
    all(msg.present, 6);
    owned<wirec_pkgdist_ctrl_msg> back;
    ASSERT_EQ(back.decode(encode(msg)), 0);
    ASSERT_EQ(back->data_len, 4u);
    EXPECT_EQ(0, std::memcmp(back->data, payload, 4));
    ASSERT_EQ(back->dest_cnt, 2u);
    EXPECT_EQ(back->dest_ids[1], 0x7f000002u);
    EXPECT_EQ(back->retransmit, 1);
    EXPECT_EQ(encode(back.rec), encode(msg));

    // An empty segment carries zero bytes of data and keeps its field.
    wirec_pkgdist_data_send_segment seg{};
    // Gives the empty segment a pointer that is not null; the decoded one must have such a pointer
    // too, though its length is 0.
    uint8_t none = 0;
    seg.data = &none, seg.data_len = 0;
    WIREC_PKGDIST_SET(&seg, 3);
    EXPECT_EQ(encode_hex(seg), "22 00");
    owned<wirec_pkgdist_data_send_segment> sb;
    ASSERT_EQ(sb.decode_hex("22 00"), 0);
    EXPECT_TRUE(WIREC_PKGDIST_HAS(&sb.rec, 3));
    EXPECT_EQ(sb->data_len, 0u);
    EXPECT_NE(sb->data, nullptr);

    char *names[] = {const_cast<char *>("a.rpm"), const_cast<char *>("b/c.rpm")};
    wirec_pkgdist_file_send_ctrl cmd{};
    cmd.command = 1, cmd.xact_id = 5, cmd.file_type = 2, cmd.storage_loc = 1, cmd.prio = 3;
    cmd.file_names = names, cmd.file_cnt = 2;
    all(cmd.present, 6);
    owned<wirec_pkgdist_file_send_ctrl> cb;
    ASSERT_EQ(cb.decode(encode(cmd)), 0);
    ASSERT_EQ(cb->file_cnt, 2u);
    EXPECT_STREQ(cb->file_names[1], "b/c.rpm");

    owned<wirec_pkgdist_data_send_file_info> ib;
    wirec_pkgdist_data_send_file_info info{};
    info.file_id = 7, info.file_name = names[0], info.size = 0, info.segment_size = 1436;
    WIREC_PKGDIST_SET(&info, 0);
    WIREC_PKGDIST_SET(&info, 1);
    WIREC_PKGDIST_SET(&info, 2);
    WIREC_PKGDIST_SET(&info, 3);
    ASSERT_EQ(ib.decode(encode(info)), 0);
    EXPECT_EQ(ib->segment_size, 1436u);
    // Absence has a meaning of its own here, so the decoder must not turn a missing list into one
    // flagged as present but empty.
    EXPECT_FALSE(WIREC_PKGDIST_HAS(&ib.rec, 7)) << "no req_ids: meant for every receiver";
    EXPECT_EQ(ib->req_ids, nullptr);
}
