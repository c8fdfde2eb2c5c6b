// The distribution wire: segmentation, card classes, framing.
#include "pkgdist_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wire = pkgdist::wire;

// Each row follows from two costs: the first destination takes 10 bytes from the 1390 and each
// further one takes 5. Three destinations leave 1390 - 10 - 2 * 5 = 1370.
TEST(DistWire, SegmentSizeShrinksWithTheDestinationList)
{
    struct Case {
        uint32_t dests;
        int64_t size;
        // The last two rows sit on either side of the limit. 257 destinations leave 1390 - 10 -
        // 256 * 5 = 100 bytes, which is still usable, and one more leaves 95, so kMinCtrlSegSize
        // must lie above 95 and be at most 100.
        bool usable;
    } cases[] = {{0, 1390, true}, {1, 1380, true}, {3, 1370, true}, {257, 100, true}, {258, 95, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(wire::ctrl_segment_size(c.dests), c.size) << c.dests;
        EXPECT_EQ(wire::ctrl_segment_size(c.dests) >= wire::kMinCtrlSegSize, c.usable) << c.dests;
    }
}

TEST(DistWire, SegmentsCoverThePayloadExactly)
{
    struct Case {
        uint64_t total;
        uint32_t seg;
        std::vector<uint64_t> lengths;
    } cases[] = {{3000, 1390, {1390, 1390, 220}},
                 {1391, 1390, {1390, 1}},
                 {1390, 1390, {1390}},
                 {0, 1390, {}},
                 {250, 100, {100, 100, 50}}};
    for (const auto &c : cases) {
        ASSERT_EQ(wire::segment_count(c.total, c.seg), c.lengths.size()) << c.total;
        // Running end of the segments so far. Comparing each offset with it rules out gaps and
        // overlaps, and its final value must equal the total. For 3000 bytes the offsets are 0,
        // 1390 and 2780, and the last segment carries the remaining 220.
        uint64_t next = 0;
        for (uint32_t i = 0; i < c.lengths.size(); ++i) {
            wire::SegmentRange r = wire::segment_range(c.total, c.seg, i);
            EXPECT_EQ(r.offset, next);
            EXPECT_EQ(r.length, c.lengths[i]);
            next += r.length;
        }
        EXPECT_EQ(next, c.total);
    }
    // A segment size of 0 gives no segments instead of a division by zero.
    EXPECT_EQ(wire::segment_count(100, 0), 0u);
}

// A segment fits only with the exact length its index calls for. Of 2000 bytes in segments of
// 1390, index 1 must bring 2000 - 1390 = 610 bytes, so 609 and 611 both fail, and index 2 would
// start at 2780, past the end.
TEST(DistWire, ReceivedSegmentMustLieInsideItsMessage)
{
    struct Case {
        uint64_t total;
        uint32_t seg, index;
        uint64_t len;
        bool fits;
    } cases[] = {
        {2000, 1390, 0, 1390, true},  {2000, 1390, 1, 610, true},   {2000, 1390, 1, 611, false}, // past the total
        {2000, 1390, 2, 0, false},    {2000, 1390, 0, 1391, false}, // longer than a segment
        {2000, 1390, 0, 1389, false}, {2000, 1390, 1, 609, false},  // shorter: bytes of the message left unwritten
        {2000, 0, 0, 0, false},                                     // segment size 0
        {0, 1390, 0, 0, false},                                     // nothing to receive
    };
    for (const auto &c : cases)
        EXPECT_EQ(wire::segment_fits(c.total, c.seg, c.index, c.len), c.fits)
            << c.total << " " << c.seg << " " << c.index << " " << c.len;
}

TEST(DistWire, CardClasses)
{
    const uint32_t ip = 0x7f010101;
    const uint32_t listed[] = {0x7f010201, ip};
    // target, own class, accepted by the receiver, waited for by the lead
    struct Case {
        uint32_t target, own;
        bool accepts, member;
    } cases[] = {
        {1, 1, true, true},    {1, 2, false, false},  {2, 2, true, true},   {3, 7, true, true},   {5, 5, true, true},
        {6, 1, true, true},    {6, 5, true, true},    {6, 6, false, true},  {6, 2, false, false}, {7, 2, true, false},
        {7, 7, true, true},    {10, 3, true, false},  {11, 11, true, true}, {12, 1, true, true},  {12, 11, true, true},
        {12, 12, false, true}, {12, 5, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wire::card_class_accepts(c.target, c.own, ip, {}), c.accepts) << c.target << "/" << c.own;
        EXPECT_EQ(wire::card_class_member(c.target, c.own), c.member) << c.target << "/" << c.own;
    }
    // Target 4 goes by address: the receiver's own ip must be in the list, whatever its class, and
    // an empty list accepts nobody.
    EXPECT_TRUE(wire::card_class_accepts(4, 9, ip, listed));
    EXPECT_FALSE(wire::card_class_accepts(4, 9, 0x7f010301, listed));
    EXPECT_FALSE(wire::card_class_accepts(4, 9, ip, {}));
}

TEST(DistWire, FramingRoundTripAndLimits)
{
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = wire::kMsg;
    h.sequence = 7;
    wire::set(h, wire::kHdrType);
    wire::set(h, wire::kHdrSequence);
    uint8_t data[3] = {1, 2, 3};
    wirec_pkgdist_ctrl_msg b{};
    b.data = data;
    b.data_len = 3;
    wire::set(b, wire::kMsgData);

    uint8_t buf[wire::kMsgBuf];
    size_t n = wire::build(buf, sizeof buf, h, &b);
    ASSERT_LE(n, sizeof buf);
    wire::Frame f;
    ASSERT_EQ(wire::split(buf, n, f), wire::FrameError::none);
    // The frame starts with the header length as four bytes, highest first, followed by the header
    // and then the body. The length counts the header alone, hence the 4 added in the next check.
    EXPECT_EQ(static_cast<size_t>((buf[0] << 24) | (buf[1] << 16) | (buf[2] << 8) | buf[3]), f.hdr_len);
    EXPECT_EQ(4 + f.hdr_len + f.body_len, n);
    wire::Decoded<wirec_pkgdist_ctrl_msg_hdr> dh;
    ASSERT_EQ(dh.decode(f.hdr, f.hdr_len), 0);
    EXPECT_EQ(dh.rec.sequence, 7u);
    // A field that was never set must come back as absent, not as present with the value 0.
    EXPECT_FALSE(wire::has(dh.rec, wire::kHdrSegment));
    wire::Decoded<wirec_pkgdist_ctrl_msg> db;
    ASSERT_EQ(db.decode(f.body, f.body_len), 0);
    ASSERT_EQ(db.rec.data_len, 3u);
    EXPECT_EQ(db.rec.data[2], 3);

    // A packet that does not fit its buffer reports its full length.
    EXPECT_GT(wire::build(buf, 8, h, &b), 8u);
    EXPECT_GT(wire::build(buf, 3, h), 3u);

    for (size_t len : {0u, 1u, 3u})
        EXPECT_EQ(wire::split(buf, len, f), wire::FrameError::no_length) << len;
    // One byte short of the complete header. The length comes from the good split above, so the
    // check relies on the failed splits having left f.hdr_len alone.
    EXPECT_EQ(wire::split(buf, 4 + f.hdr_len - 1, f), wire::FrameError::short_header);
}
