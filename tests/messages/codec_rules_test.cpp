// The rules that every codec follows: decode results, varints, the buffer
// and span rules of encode, duplicate and free. They are exercised through
// the abort record, the install-view exchange records and the console text.
#include "codec_test_util.hpp"
#include "opmsg_wire.h"
#include "swctl_wire.h"

#include <functional>

using namespace codectest;

// Pins the wire format down with short hand-written byte strings. Most tests fill a record, set
// its presence bits, compare the encoding with literal bytes and decode it again into an owned
// record. The decode table takes another path: with wraps decoder so that rows for different
// record types share one signature, and each row decodes into a dirty record, runs its check and
// then releases the record. The later tests look at what a call leaves behind: bytes in a short
// buffer, spans, a half-decoded record and a freed one.
CODECTEST_CODEC(wirec_instmgr_abort)
CODECTEST_CODEC(wirec_instmgr_abort_add)
CODECTEST_CODEC(wirec_instmgr_chkpt)
CODECTEST_CODEC(wirec_install_dx_bool)
CODECTEST_CODEC(wirec_install_dx_uint32)
CODECTEST_CODEC(wirec_install_dx_uint64)
CODECTEST_CODEC(wirec_install_dx_string)
CODECTEST_CODEC(wirec_install_dx_file)
CODECTEST_CODEC(wirec_install_dx_file_list)
CODECTEST_CODEC(wirec_install_dx_proc)
CODECTEST_CODEC(wirec_instcmd_console_message)
CODECTEST_CODEC(wirec_instcmd_install_operation_start)

namespace
{

// none passes a null function and failing passes an allocator that refuses its first call. Both
// matter only when the data holds a text or a list; a message of plain numbers decodes without
// allocating.
enum class alloc_kind { plain, none, failing };

// Decodes into a fresh record of type T, checks it, then releases it.
template <class T> std::function<int32_t(const bytes &, alloc_kind, const std::function<void(const T &)> &)> decoder()
{
    return [](const bytes &b, alloc_kind a, const std::function<void(const T &)> &check) {
        T rec;
        // If decode returned before clearing the record, the release below would be handed these
        // bytes as pointers, so the pattern tests the error paths as well.
        std::memset(&rec, 0xa5, sizeof rec); // decode must clear whatever was there
        // Index 0 refuses the very first allocation. The object is built for each kind of
        // allocator, but only the failing kind calls its alloc function.
        failing_alloc fail{0};
        wirec_alloc_fn fn = a == alloc_kind::plain     ? wirec_plain_alloc
                            : a == alloc_kind::failing ? failing_alloc::alloc
                                                       : nullptr;
        int32_t rc = codec<T>::decode(&rec, b.data(), b.size(), fn, &fail, 0);
        if (check)
            check(rec);
        // Runs whatever the result was, so each error row also tests the release of a partly
        // filled record. It has to come after check, which may read texts that are gone
        // afterwards.
        codec<T>::release(&rec, wirec_plain_free, nullptr, 0);
        return rc;
    };
}

struct decode_case {
    const char *what;
    // The record type is hidden inside this function, which lets rows for different records stand
    // in one array.
    std::function<int32_t(const bytes &, alloc_kind)> run;
    const char *hex;
    alloc_kind alloc;
    int32_t rc;
};

template <class T>
std::function<int32_t(const bytes &, alloc_kind)> with(std::function<void(const T &)> check = nullptr)
{
    // The decoder is captured by value, so the returned function stays usable after this call
    // ends. An empty check is allowed and is skipped when the row runs.
    auto d = decoder<T>();
    return [d, check](const bytes &b, alloc_kind a) { return d(b, a, check); };
}

} // namespace

TEST(CodecRules, DecodeResultTable)
{
    using abort_t = wirec_instmgr_abort;
    using add_t = wirec_instmgr_abort_add;
    using text_t = wirec_instcmd_console_message;
    using flag_t = wirec_install_dx_bool;
    const auto P = alloc_kind::plain;
    // A row gives its label, the record type with an optional check, the input, the allocator and
    // the expected result. In a tag the low three bits are the wire type and the rest is the field
    // number: 0a is field 1 with type 2, 0d is field 1 with type 5, and 38 is field 7 with type 0.
    const decode_case cases[] = {
        // wrong wire type of a defined field
        {"u32 sent length-delimited", with<abort_t>(), "0a 01 00", P, WIREC_ERR_WRONG_WIRE_TYPE},
        {"u32 list sent packed", with<add_t>(), "12 01 05", P, WIREC_ERR_WRONG_WIRE_TYPE},
        {"string list sent as varint", with<add_t>(), "08 01", P, WIREC_ERR_WRONG_WIRE_TYPE},
        {"string sent as fixed32", with<text_t>(), "0d 01 02 03 04", P, WIREC_ERR_WRONG_WIRE_TYPE},
        {"message sent as varint", with<abort_t>(), "38 00", P, WIREC_ERR_WRONG_WIRE_TYPE},
        {"bool sent as fixed64", with<flag_t>(), "09 00 00 00 00 00 00 00 00", P, WIREC_ERR_WRONG_WIRE_TYPE},
        // undefined fields: wire types 3, 4, 6, 7 refused, 0, 1, 2, 5 skipped
        {"undefined, wire type 3", with<flag_t>(), "13", P, WIREC_ERR_BAD_WIRE_TYPE},
        {"undefined, wire type 4", with<flag_t>(), "14", P, WIREC_ERR_BAD_WIRE_TYPE},
        {"undefined, wire type 6", with<flag_t>(), "16", P, WIREC_ERR_BAD_WIRE_TYPE},
        {"undefined, wire type 7", with<flag_t>(), "17", P, WIREC_ERR_BAD_WIRE_TYPE},
        {"field 0, wire type 3", with<flag_t>(), "03", P, WIREC_ERR_BAD_WIRE_TYPE},
        {"skipped: varint", with<flag_t>([](const flag_t &r) { EXPECT_EQ(r.value, 1); }),
         "10 96 81 80 80 80 80 01 08 01", P, 0},
        {"skipped: fixed64", with<flag_t>([](const flag_t &r) { EXPECT_EQ(r.value, 1); }),
         "19 01 02 03 04 05 06 07 08 08 01", P, 0},
        {"skipped: length-delimited", with<flag_t>([](const flag_t &r) { EXPECT_EQ(r.value, 1); }),
         "22 03 aa bb cc 08 01", P, 0},
        {"skipped: fixed32", with<flag_t>([](const flag_t &r) { EXPECT_EQ(r.value, 1); }), "2d 01 02 03 04 08 01", P,
         0},
        {"skipped: field 0 varint", with<flag_t>(), "00 05", P, 0},
        // repeats
        {"string twice", with<text_t>(), "0a 01 61 0a 01 62", P, WIREC_ERR_MALFORMED},
        {"u32 twice keeps the second", with<abort_t>([](const abort_t &r) { EXPECT_EQ(r.reason, 2u); }), "08 01 08 02",
         P, 0},
        {"list in two runs", with<add_t>(), "0a 01 61 10 01 0a 01 62", P, WIREC_ERR_MALFORMED},
        {"u32 list in two runs", with<add_t>(), "10 01 0a 01 61 10 02", P, WIREC_ERR_MALFORMED},
        {"nested part with texts twice", with<abort_t>(), "3a 03 0a 01 61 3a 03 0a 01 62", P, WIREC_ERR_MALFORMED},
        {"nested scalars twice: second replaces first", with<wirec_instmgr_chkpt>([](const wirec_instmgr_chkpt &r) {
             // The first part sets field 1 to 1 and the second holds only field 9. action_index is
             // back at 0 afterwards, so a repeated part is not merged with the earlier one. A part
             // that already holds texts is refused instead, as the row above shows.
             EXPECT_EQ(r.fsm_op.action_index, 0u);
             EXPECT_EQ(r.fsm_op.current_action, 3u);
             EXPECT_TRUE(WIREC_HAS(&r, 5));
         }),
         "2a 02 08 01 2a 02 48 03", P, 0},
        // data cut short
        {"cut inside a tag", with<abort_t>(), "82", P, WIREC_ERR_MALFORMED},
        {"cut inside a varint", with<abort_t>(), "10 ac", P, WIREC_ERR_MALFORMED},
        {"cut inside a length", with<text_t>(), "0a", P, WIREC_ERR_MALFORMED},
        {"string longer than the data", with<text_t>(), "0a 05 61 62", P, WIREC_ERR_MALFORMED},
        {"nested message longer than the data", with<abort_t>(), "3a 05 0a 01", P, WIREC_ERR_MALFORMED},
        {"list element longer than the data", with<add_t>(), "0a 01 61 0a 05 62", P, WIREC_ERR_MALFORMED},
        {"list varint cut", with<add_t>(), "10 01 10 ff", P, WIREC_ERR_MALFORMED},
        {"undefined field longer than the data", with<flag_t>(), "22 05 aa", P, WIREC_ERR_MALFORMED},
        {"undefined fixed64 cut", with<flag_t>(), "19 01 02", P, WIREC_ERR_MALFORMED},
        {"error inside a nested message passes up", with<abort_t>(), "3a 01 1b", P, WIREC_ERR_BAD_WIRE_TYPE},
        // allocator
        {"null allocator, string", with<text_t>(), "0a 01 61", alloc_kind::none, WIREC_ERR_NO_MEMORY},
        {"null allocator, u32 list", with<add_t>(), "10 05", alloc_kind::none, WIREC_ERR_NO_MEMORY},
        {"null allocator, no string or list", with<abort_t>(), "08 01 10 ac 02 3a 00", alloc_kind::none, 0},
        {"allocator returns null", with<text_t>(), "0a 01 61", alloc_kind::failing, WIREC_ERR_NO_MEMORY},
        // values
        {"sign-extended varint into a u32", with<abort_t>([](const abort_t &r) { EXPECT_EQ(r.reason, 0xffffffffu); }),
         "08 ff ff ff ff ff ff ff ff ff 01", P, 0},
        {"over-long varint skipped to its end", with<abort_t>([](const abort_t &r) {
             // The number runs on past the ten bytes that 64 bits can need. Its value is still 1,
             // and reading resumes after the closing 00, which is why op_id gets its 2.
             EXPECT_EQ(r.reason, 1u);
             EXPECT_EQ(r.op_id, 2u);
         }),
         "08 81 80 80 80 80 80 80 80 80 80 80 00 10 02", P, 0},
        {"bool varint 5 gives 1", with<flag_t>([](const flag_t &r) { EXPECT_EQ(r.value, 1); }), "08 05", P, 0},
        {"zero bytes", with<abort_t>([](const abort_t &r) {
             // Empty input is a valid message. As the record was filled with 0xa5 beforehand,
             // these zeros show that decode cleared it.
             EXPECT_EQ(r.present[0] | r.present[1], 0);
             EXPECT_EQ(r.reason, 0u);
             EXPECT_EQ(r.add_info.pkg_names, nullptr);
         }),
         "", P, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.run(from_hex(c.hex), c.alloc), c.rc) << c.what << ": " << c.hex;
}

TEST(CodecRules, VarintsAndScalars)
{
    owned<wirec_install_dx_uint32> u32;
    WIREC_SET(&u32.rec, 1);
    u32->value = 0xffffffffu;
    // 32 one-bits split into four full groups of seven, written as ff, and four bits left over,
    // written as 0f.
    EXPECT_EQ(encode_hex(u32.rec), "08 ff ff ff ff 0f");
    u32->value = 300;
    EXPECT_EQ(encode_hex(u32.rec), "08 ac 02");

    owned<wirec_install_dx_uint64> u64;
    WIREC_SET(&u64.rec, 1);
    u64->value = UINT64_MAX;
    // Nine groups of seven cover 63 bits, and the last bit needs a tenth byte, 01. This is the
    // longest form a 64-bit value takes.
    EXPECT_EQ(encode_hex(u64.rec), "08 ff ff ff ff ff ff ff ff ff 01");
    owned<wirec_install_dx_uint64> back;
    ASSERT_EQ(back.decode(encode(u64.rec)), 0);
    EXPECT_EQ(back->value, UINT64_MAX);

    owned<wirec_install_dx_bool> flag;
    WIREC_SET(&flag.rec, 1);
    flag->value = 1;
    EXPECT_EQ(encode_hex(flag.rec), "08 01");
    flag->value = 0;
    EXPECT_EQ(encode_hex(flag.rec), "08 00") << "a present false is written";
    // For a number the presence bit alone decides: the same 0 took two bytes with the bit set and
    // takes none without it.
    WIREC_CLEAR(&flag.rec, 1);
    EXPECT_EQ(encode(flag.rec).size(), 0u);

    owned<wirec_install_dx_string> text;
    WIREC_SET(&text.rec, 1);
    EXPECT_EQ(encode(text.rec).size(), 0u) << "present but null pointer is left out";
    text->value = const_cast<char *>("");
    EXPECT_EQ(encode_hex(text.rec), "0a 00");
    // The literal never came from an allocator, so it must not be left for the release at the end
    // of the test. The pointer is dropped before decode stores one of its own.
    text->value = nullptr;
    ASSERT_EQ(text.decode_hex("0a 00"), 0);
    // A length of 0 gives an allocated empty text and not null, so a reader can tell an empty text
    // from an absent one.
    ASSERT_NE(text->value, nullptr);
    EXPECT_STREQ(text->value, "");
    EXPECT_TRUE(WIREC_HAS(&text.rec, 1));
}

TEST(CodecRules, InstallViewRecords)
{
    wirec_install_dx_file f{};
    f.real_path = const_cast<char *>("/opt/a");
    f.view_path = const_cast<char *>("/v/a");
    f.diff_tag = 2;
    f.present[0] = 0x7;
    // Two bytes of tag and length plus 6 for the first path, two plus 4 for the second and two for
    // the number make 16 bytes, the element size used below.
    EXPECT_EQ(encode_hex(f), "0a 06 2f 6f 70 74 2f 61 12 04 2f 76 2f 61 18 02");

    // Both elements share the path pointers of f. That is fine for encoding, which only reads
    // them, but this list must not be released.
    wirec_install_dx_file two[2] = {f, f};
    two[1].diff_tag = 3;
    wirec_install_dx_file_list list{};
    list.files = two;
    list.file_count = 2;
    WIREC_SET(&list, 1);
    bytes b = encode(list);
    // Each element is preceded by its own tag and length byte, giving 2 * 18 = 36 bytes, so the
    // second element starts at offset 18.
    ASSERT_EQ(b.size(), 2u * (2 + 16));
    EXPECT_EQ(b[0], 0x0a);
    EXPECT_EQ(b[1], 16);
    EXPECT_EQ(b[18], 0x0a);
    owned<wirec_install_dx_file_list> back;
    ASSERT_EQ(back.decode(b), 0);
    ASSERT_EQ(back->file_count, 2u);
    EXPECT_STREQ(back->files[1].view_path, "/v/a");
    EXPECT_EQ(back->files[1].diff_tag, 3u);

    // A library list of count 0 with its bit set writes nothing and decodes absent.
    wirec_install_dx_proc proc{};
    proc.proc_name = const_cast<char *>("p");
    proc.present[0] = 0x1 | 0x4;
    EXPECT_EQ(encode_hex(proc), "0a 01 70");
    owned<wirec_install_dx_proc> p2;
    ASSERT_EQ(p2.decode(encode(proc)), 0);
    EXPECT_FALSE(WIREC_HAS(&p2.rec, 3));
    EXPECT_EQ(p2->dlls, nullptr);
}

// Stores into a buffer of each size from 0 to the full length and checks
// which bytes were written: every byte below the size, except the bytes of a
// string that does not fit whole.
TEST(CodecRules, BufferRules)
{
    wirec_instcmd_install_operation_start start{};
    start.user_name = const_cast<char *>("root");
    start.node_id = 5;
    start.present[0] = 0x3;
    const bytes full = from_hex("0a 04 72 6f 6f 74 10 05");
    ASSERT_EQ(encode(start), full);
    // Offsets 0 and 1 hold the tag and length of the text, and offsets 6 and 7 the node_id field
    // after it.
    const size_t text_from = 2, text_to = 6; // the bytes of "root"

    for (uint64_t size = 0; size <= full.size(); ++size) {
        // The fill value and the four extra bytes make any store at or beyond size visible, even
        // when size equals the full length.
        bytes buf(full.size() + 4, 0xee);
        uint64_t n = wirec_instcmd_install_operation_start_encode_ext(&start, buf.data(), size, nullptr, nullptr, 0);
        // A short buffer is not an error: the result is the full length each time, so a caller
        // finds out about a cut by comparing it with size.
        EXPECT_EQ(n, full.size()) << "size " << size;
        for (size_t i = 0; i < buf.size(); ++i) {
            bool in_text = i >= text_from && i < text_to;
            // With size 5 the tag and length are stored, but the text would end at 6, so bytes 2
            // to 4 keep 0xee although they lie inside the buffer. With size 6 the text fits, and
            // with size 7 the tag 10 is stored without its value.
            bool stored = i < size && (!in_text || text_to <= size);
            EXPECT_EQ(buf[i], stored ? full[i] : 0xee) << "size " << size << " byte " << i;
        }
    }
    // A null buffer of size 0 makes this a pure measuring call, which lets a caller learn the
    // length before providing space.
    EXPECT_EQ(wirec_instcmd_install_operation_start_encode_ext(&start, nullptr, 0, nullptr, nullptr, 0), full.size());

    // reason has a value but its presence bit is clear, so the message is empty and nothing may be
    // stored.
    wirec_instmgr_abort none{};
    none.reason = 7;
    uint8_t untouched = 0xee;
    EXPECT_EQ(wirec_instmgr_abort_encode_ext(&none, &untouched, 1, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(untouched, 0xee);
    wirec_span span{};
    // The count works both ways: it goes in as the capacity of the span array and comes back as
    // the number of spans the message has.
    uint32_t count = 1;
    EXPECT_EQ(wirec_instmgr_abort_encode_ext(&none, &untouched, 1, &span, &count, 0), 0u);
    EXPECT_EQ(count, 0u) << "an empty message produces no span";
}

TEST(CodecRules, NestedMessagePresence)
{
    // Fields 1 = 1 and 2 = 300, then field 7 present and empty.
    wirec_instmgr_abort a{};
    a.reason = 1;
    a.op_id = 300;
    WIREC_SET(&a, 1);
    WIREC_SET(&a, 2);
    EXPECT_EQ(encode_hex(a), "08 01 10 ac 02");
    WIREC_SET(&a, 7);
    // 3a is field 7 as a nested message and 00 its length. A set bit is enough to have an empty
    // part written, at a cost of two bytes.
    EXPECT_EQ(encode_hex(a), "08 01 10 ac 02 3a 00");
    owned<wirec_instmgr_abort> back;
    ASSERT_EQ(back.decode(encode(a)), 0);
    EXPECT_TRUE(WIREC_HAS(&back.rec, 7));
    // Being present and having content are separate: bit 7 is set in the outer record while the
    // part's own bits are all clear.
    EXPECT_EQ(back->add_info.present[0], 0);
    EXPECT_FALSE(WIREC_HAS(&back.rec, 9));

    // An add part with content is written although field 7's bit is clear.
    char *names[] = {const_cast<char *>("a"), const_cast<char *>("b")};
    uint32_t repos[] = {2, 3};
    // Shows the other way round: the bit is off but the part has content. Either of the two is
    // enough to get a part written; field 9 has neither and is left out.
    WIREC_CLEAR(&a, 7);
    a.add_info.pkg_names = names;
    a.add_info.pkg_names_cnt = 2;
    a.add_info.repo_types = repos;
    a.add_info.repo_types_cnt = 2;
    a.add_info.present[0] = 0x3;
    // The part's length 0a is 10 bytes: two names of three bytes each, then two repo numbers of
    // two bytes each.
    EXPECT_EQ(encode_hex(a), "08 01 10 ac 02 3a 0a 0a 01 61 0a 01 62 10 02 10 03");
    owned<wirec_instmgr_abort> back2;
    ASSERT_EQ(back2.decode(encode(a)), 0);
    EXPECT_TRUE(WIREC_HAS(&back2.rec, 7));
    ASSERT_EQ(back2->add_info.pkg_names_cnt, 2u);
    EXPECT_STREQ(back2->add_info.pkg_names[1], "b");
    EXPECT_EQ(back2->add_info.repo_types[1], 3u);
}

TEST(CodecRules, Spans)
{
    char *names[] = {const_cast<char *>("a")};
    wirec_instmgr_abort a{};
    a.reason = 1;
    WIREC_SET(&a, 1);
    a.add_info.pkg_names = names;
    a.add_info.pkg_names_cnt = 1;
    WIREC_SET(&a.add_info, 1);
    a.issu_op = 1;
    WIREC_SET(&a, 8);
    WIREC_SET(&a, 9); // empty extract part: tag and 00, no span of its own
    const bytes full = from_hex("08 01 3a 03 0a 01 61 40 01 4a 00");
    ASSERT_EQ(encode(a), full);

    bytes buf(full.size());
    wirec_span spans[4]{};
    uint32_t count = 4;
    ASSERT_EQ(wirec_instmgr_abort_encode_ext(&a, buf.data(), buf.size(), spans, &count, 0), full.size());
    ASSERT_EQ(count, 2u);
    // A span covers a message without its own tag and length. The part's contents start after 08
    // 01 3a 03, at offset 4, and are 3 bytes long. An inner message is listed before the one
    // around it, so the whole record comes last.
    EXPECT_EQ(spans[0].start, buf.data() + 4) << "the nested part first";
    EXPECT_EQ(spans[0].length, 3u);
    EXPECT_EQ(spans[1].start, buf.data());
    EXPECT_EQ(spans[1].length, full.size());

    // Capacity 1: the count says 2, only the first entry is stored.
    wirec_span one[2]{};
    // The count has to be set before this call because the previous one replaced it with its
    // result.
    count = 1;
    wirec_instmgr_abort_encode_ext(&a, buf.data(), buf.size(), one, &count, 0);
    // As with the buffer length, the number needed is reported and not the number stored. The
    // untouched second entry shows that nothing went past the capacity.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(one[0].length, 3u);
    EXPECT_EQ(one[1].length, 0u);

    // A nested message starting past the end of the buffer records a null start.
    count = 4;
    // The part starts at offset 4 and the buffer ends at 3, so there is no address to give. The
    // array still held buf + 4 from the first call, so the null was really written here.
    wirec_instmgr_abort_encode_ext(&a, buf.data(), 3, spans, &count, 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(spans[0].start, nullptr);
    EXPECT_EQ(spans[1].start, buf.data());

    // List elements are messages too: one span each, then the list's own.
    wirec_install_dx_file files[2]{};
    files[0].diff_tag = 1;
    files[1].diff_tag = 2;
    WIREC_SET(&files[0], 3);
    WIREC_SET(&files[1], 3);
    wirec_install_dx_file_list list{};
    list.files = files;
    list.file_count = 2;
    WIREC_SET(&list, 1);
    // Each element is a tag, a length of 2 and a two-byte number, so the two take 8 bytes and
    // their contents start at offsets 2 and 6.
    bytes lb(8);
    count = 4;
    ASSERT_EQ(wirec_install_dx_file_list_encode_ext(&list, lb.data(), lb.size(), spans, &count, 0), 8u);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(spans[0].start, lb.data() + 2);
    EXPECT_EQ(spans[1].start, lb.data() + 6);
    EXPECT_EQ(spans[2].length, 8u);
    // The count still holds 3 from the call before, which is just enough capacity. Measuring
    // without a buffer still visits the messages, but their starts become null.
    EXPECT_EQ(wirec_install_dx_file_list_encode_ext(&list, nullptr, 0, spans, &count, 0), 8u);
    EXPECT_EQ(spans[0].start, nullptr);
}

// After a decode error the record keeps what was decoded: complete fields
// with their bits, a list being filled without its bit; free releases it all.
TEST(CodecRules, PartialDecodeIsReleasable)
{
    owned<wirec_instmgr_abort_add> add;
    // Two names, then the second allocation (the second name) fails.
    failing_alloc fail{2};
    bytes b = from_hex("0a 01 61 0a 01 62 10 01");
    EXPECT_EQ(wirec_instmgr_abort_add_decode_ext(&add.rec, b.data(), b.size(), failing_alloc::alloc, &fail, 0),
              WIREC_ERR_NO_MEMORY);
    // The list has its full count although its second element is still null, so code that walks or
    // frees such a record has to accept null elements. The clear presence bit marks the list as
    // unfinished.
    ASSERT_EQ(add->pkg_names_cnt, 2u);
    EXPECT_STREQ(add->pkg_names[0], "a");
    EXPECT_EQ(add->pkg_names[1], nullptr);
    EXPECT_FALSE(WIREC_HAS(&add.rec, 1));

    owned<wirec_instcmd_console_message> text;
    // The second text is refused before it can replace the first. "a" stays in the record with its
    // bit set, so it is still released and does not leak.
    EXPECT_EQ(text.decode_hex("0a 01 61 0a 01 62"), WIREC_ERR_MALFORMED);
    EXPECT_STREQ(text->text, "a");
    EXPECT_TRUE(WIREC_HAS(&text.rec, 1));
}

TEST(CodecRules, FreeLeavesNothingAndCanRunTwice)
{
    // A plain record and not an owned one, since the test calls free itself and looks at what is
    // left.
    wirec_instmgr_abort_add add{};
    // The input bytes live only until this statement ends. The record stays usable because its
    // text and list were allocated and do not point into the input.
    ASSERT_EQ(
        wirec_instmgr_abort_add_decode_ext(&add, from_hex("0a 01 61 10 04").data(), 5, wirec_plain_alloc, nullptr, 0),
        0);
    wirec_instmgr_abort_add_free_ext(&add, wirec_plain_free, nullptr, 0);
    EXPECT_EQ(add.pkg_names, nullptr);
    EXPECT_EQ(add.pkg_names_cnt, 0u);
    EXPECT_EQ(add.repo_types, nullptr);
    EXPECT_EQ(add.repo_types_cnt, 0u);
    // After a free the bits still claim both lists while the pointers are null. Code that reads a
    // freed record must look at the pointers and not trust the bits alone.
    EXPECT_EQ(add.present[0], 0x3) << "presence bits are not touched";
    // Harmless because the first call left null pointers and zero counts. A null record is
    // accepted as well.
    wirec_instmgr_abort_add_free_ext(&add, wirec_plain_free, nullptr, 0);
    wirec_instmgr_abort_add_free_ext(nullptr, wirec_plain_free, nullptr, 0);
}
