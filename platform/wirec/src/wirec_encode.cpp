// Encoder of the codec engine: one walk over the descriptor that counts every
// byte and stores those that fall inside the caller's buffer.
#include "wirec_wire.hpp"

namespace wirec
{
namespace
{

using namespace detail;

// Counts bytes only. A nested message is measured once and skipped as a
// whole, so measuring is linear in the size of the record tree.
struct counter {
    // Lets put_message pick its branch at compile time: the counter adds the child's length it was
    // handed instead of walking the child a second time.
    static constexpr bool counting = true;
    uint64_t pos = 0;
    void byte(uint8_t) { ++pos; }
    void whole(const void *, uint64_t n) { pos += n; }
    void end_message(uint64_t) {}
};

// Stores the bytes below size and records spans.
struct writer {
    static constexpr bool counting = false;
    uint8_t *buf;
    uint64_t size;
    wirec_span *spans;
    uint32_t span_cap;
    uint32_t span_n = 0;
    uint64_t pos = 0;

    void byte(uint8_t b)
    {
        // The position moves on even past the end, so it finishes at the full encoded size
        // whatever the buffer holds.
        if (pos < size)
            buf[pos] = b;
        ++pos;
    }
    // The bytes of a string or byte field are stored only when all fit.
    void whole(const void *p, uint64_t n)
    {
        // Testing pos < size first keeps size - pos from wrapping. With size 10, pos 8 and n 3
        // nothing is copied and pos becomes 11, so no later byte is stored either.
        if (n != 0 && pos < size && n <= size - pos)
            std::memcpy(buf + pos, p, n);
        pos += n;
    }
    // Called by emit once a message's fields are done, so the span of a nested message comes
    // before its parent's and the outermost is last. An empty message gets no span.
    void end_message(uint64_t start)
    {
        uint64_t len = pos - start;
        if (len == 0)
            return;
        // Spans beyond the capacity are still counted. The length is the encoded one, so with a
        // short buffer it can reach past the stored bytes.
        if (span_n < span_cap)
            spans[span_n] = wirec_span{start < size ? buf + start : nullptr, len};
        ++span_n;
    }
};

// Writes the low seven bits first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02, and 0 still takes one byte.
template <class W> void put_varint(W &w, uint64_t v)
{
    while (v >= 0x80) {
        w.byte(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    w.byte(static_cast<uint8_t>(v));
}

template <class W> void put_tag(W &w, uint32_t number, uint32_t wt)
{
    put_varint(w, (static_cast<uint64_t>(number) << 3) | wt);
}

template <class W> void put_string(W &w, uint32_t number, const char *s)
{
    if (s == nullptr)
        s = ""; // an element missing from a string list is written empty
    uint64_t len = static_cast<uint32_t>(std::strlen(s));
    put_tag(w, number, wt_len);
    put_varint(w, len);
    w.whole(s, len);
}

template <class W> void emit(const msg_desc &d, const uint8_t *rec, W &w);

// The length goes ahead of the body, so the caller measures the child first, and len has to equal
// what emit writes for it.
template <class W> void put_message(W &w, uint32_t number, const msg_desc &sub, const uint8_t *child, uint64_t len)
{
    put_tag(w, number, wt_len);
    put_varint(w, len);
    if constexpr (W::counting)
        w.pos += len;
    else
        emit(sub, child, w);
}

template <class W> void emit_field(const msg_desc &d, const field_desc &f, const uint8_t *rec, W &w)
{
    const bool present = has_bit(rec, d, f.number);
    switch (f.k) {
    case kind::boolean:
        if (present) {
            put_tag(w, f.number, wt_varint);
            put_varint(w, load<uint8_t>(rec, f.offset));
        }
        break;
    case kind::u32:
    case kind::i32:
        if (present) {
            put_tag(w, f.number, wt_varint);
            // Signed 32-bit values take this path too and are not sign-extended: -1 goes out as
            // 0xffffffff in five bytes, not the ten of a 64-bit -1.
            put_varint(w, load<uint32_t>(rec, f.offset));
        }
        break;
    case kind::u64:
    case kind::i64:
        if (present) {
            put_tag(w, f.number, wt_varint);
            put_varint(w, load<uint64_t>(rec, f.offset));
        }
        break;
    case kind::string: {
        const char *s = load<const char *>(rec, f.offset);
        // A null pointer is left out even when its bit is set, while a non-null empty string is
        // written with length 0.
        if (present && s != nullptr)
            put_string(w, f.number, s);
        break;
    }
    case kind::bytes: {
        const uint8_t *p = load<const uint8_t *>(rec, f.offset);
        uint32_t n = load<uint32_t>(rec, f.count_offset);
        if (present && p != nullptr) {
            put_tag(w, f.number, wt_len);
            put_varint(w, n);
            w.whole(p, n);
        }
        break;
    }
    case kind::string_list: {
        char *const *arr = load<char *const *>(rec, f.offset);
        uint32_t n = load<uint32_t>(rec, f.count_offset);
        if (present && arr != nullptr)
            for (uint32_t i = 0; i < n; ++i)
                put_string(w, f.number, arr[i]);
        break;
    }
    case kind::u32_list: {
        const uint32_t *arr = load<const uint32_t *>(rec, f.offset);
        uint32_t n = load<uint32_t>(rec, f.count_offset);
        if (!present || arr == nullptr || n == 0)
            break;
        if (f.flags & packed) {
            // The packed length precedes the values, so a first pass sums their sizes: {1, 300}
            // gives 1 + 2 = 3.
            uint64_t total = 0;
            for (uint32_t i = 0; i < n; ++i)
                total += varint_size(arr[i]);
            put_tag(w, f.number, wt_len);
            put_varint(w, total);
            for (uint32_t i = 0; i < n; ++i)
                put_varint(w, arr[i]);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                put_tag(w, f.number, wt_varint);
                put_varint(w, arr[i]);
            }
        }
        break;
    }
    case kind::message: {
        // Written when it has content, or when its own bit asks for it even empty.
        const uint8_t *child = rec + f.offset;
        uint64_t len = measure(*f.sub, child);
        if (len != 0 || present)
            put_message(w, f.number, *f.sub, child, len);
        break;
    }
    case kind::message_list: {
        const uint8_t *arr = load<const uint8_t *>(rec, f.offset);
        uint32_t n = load<uint32_t>(rec, f.count_offset);
        if (!present || arr == nullptr)
            break;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t *el = arr + static_cast<uint64_t>(i) * f.sub->size;
            // Empty elements are written too, as a tag and a zero length, so the number of
            // elements survives on the wire.
            put_message(w, f.number, *f.sub, el, measure(*f.sub, el));
        }
        break;
    }
    }
}

template <class W> void emit(const msg_desc &d, const uint8_t *rec, W &w)
{
    uint64_t start = w.pos;
    for (uint32_t i = 0; i < d.field_count; ++i)
        emit_field(d, d.fields[i], rec, w);
    w.end_message(start);
}

} // namespace

} // namespace wirec

extern "C" uint64_t wirec_engine_measure(const wirec::msg_desc *d, const void *msg)
{
    if (msg == nullptr)
        return 0;
    wirec::counter c;
    wirec::emit(*d, static_cast<const uint8_t *>(msg), c);
    return c.pos;
}

// On entry *span_count is the capacity of spans, on return the number of non-empty messages, which
// may be larger. The result is the full encoded size, so a value above size means the buffer was
// too short.
extern "C" uint64_t wirec_engine_encode(const wirec::msg_desc *d, const void *msg, void *buf, uint64_t size,
                                        wirec_span *spans, uint32_t *span_count)
{
    if (msg == nullptr) {
        if (span_count != nullptr)
            *span_count = 0;
        return 0;
    }
    if (buf == nullptr)
        size = 0;
    // Counting is enough when no spans are wanted. Otherwise the writer runs even without a
    // buffer, and its spans then carry null pointers with the right lengths.
    if (span_count == nullptr && size == 0)
        return wirec_engine_measure(d, msg);
    wirec::writer w{static_cast<uint8_t *>(buf), size, span_count != nullptr ? spans : nullptr,
                    (span_count != nullptr && spans != nullptr) ? *span_count : 0u};
    wirec::emit(*d, static_cast<const uint8_t *>(msg), w);
    if (span_count != nullptr)
        *span_count = w.span_n;
    return w.pos;
}
