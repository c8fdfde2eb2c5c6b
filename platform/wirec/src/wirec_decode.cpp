// Decoder of the codec engine. Every length read from the data is checked
// against the end of the data before anything is allocated or copied.
#include "wirec_wire.hpp"

namespace wirec
{
namespace
{

using namespace detail;

struct reader {
    const uint8_t *data;
    uint64_t pos;
    uint64_t end;

    uint64_t left() const { return end - pos; }

    // A 32-bit varint takes its value from its first five bytes (the fifth
    // giving its low four bits); longer runs are skipped to their last byte.
    bool varint32(uint32_t &out)
    {
        uint32_t v = 0;
        for (unsigned i = 0;; ++i) {
            if (pos >= end)
                return false;
            uint8_t b = data[pos++];
            if (i < 4)
                v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
            else if (i == 4)
                v |= static_cast<uint32_t>(b & 0x0f) << 28;
            if (!(b & 0x80))
                break;
        }
        out = v;
        return true;
    }

    // A 64-bit varint takes its value from its first ten bytes (the tenth
    // giving its lowest bit).
    bool varint64(uint64_t &out)
    {
        uint64_t v = 0;
        for (unsigned i = 0;; ++i) {
            if (pos >= end)
                return false;
            uint8_t b = data[pos++];
            if (i < 9)
                v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
            else if (i == 9)
                v |= static_cast<uint64_t>(b & 0x01) << 63;
            if (!(b & 0x80))
                break;
        }
        out = v;
        return true;
    }

    // A length prefix and the bytes it announces, which must lie in the data.
    bool span(uint64_t &start, uint32_t &len)
    {
        if (!varint32(len) || len > left())
            return false;
        start = pos;
        pos += len;
        return true;
    }

    bool skip(uint64_t n)
    {
        if (n > left())
            return false;
        pos += n;
        return true;
    }
};

struct ctx {
    wirec_alloc_fn alloc;
    void *user;
};

int32_t decode_message(const msg_desc &d, uint8_t *rec, const uint8_t *data, uint64_t len, const ctx &c);

// Skips a field that the message does not define.
int32_t skip_unknown(reader &r, uint32_t wt)
{
    uint64_t v;
    uint32_t n;
    switch (wt) {
    case wt_varint:
        return r.varint64(v) ? 0 : WIREC_ERR_MALFORMED;
    case wt_fixed64:
        return r.skip(8) ? 0 : WIREC_ERR_MALFORMED;
    case wt_len:
        return (r.varint32(n) && r.skip(n)) ? 0 : WIREC_ERR_MALFORMED;
    case wt_fixed32:
        return r.skip(4) ? 0 : WIREC_ERR_MALFORMED;
    default:
        return WIREC_ERR_BAD_WIRE_TYPE;
    }
}

// Copies len bytes into a new block of len + 1 bytes with a NUL after them.
int32_t copy_out(const uint8_t *src, uint32_t len, const ctx &c, uint8_t *&out)
{
    void *p = c.alloc(static_cast<uint64_t>(len) + 1, c.user);
    if (p == nullptr)
        return WIREC_ERR_NO_MEMORY;
    out = static_cast<uint8_t *>(p);
    if (len != 0)
        std::memcpy(out, src, len);
    out[len] = 0;
    return 0;
}

// True when the record, or a record nested in it, holds an allocation.
bool owns_any(const msg_desc &d, const uint8_t *rec)
{
    for (uint32_t i = 0; i < d.field_count; ++i) {
        const field_desc &f = d.fields[i];
        if (f.k == kind::message) {
            if (owns_any(*f.sub, rec + f.offset))
                return true;
        } else if (f.k == kind::string || f.k == kind::bytes || f.k == kind::string_list || f.k == kind::u32_list ||
                   f.k == kind::message_list) {
            if (load<const void *>(rec, f.offset) != nullptr)
                return true;
        }
    }
    return false;
}

// Steps over one element of an unpacked list run.
bool step_element(reader &r, const field_desc &f)
{
    uint32_t v;
    uint64_t start;
    if (f.k == kind::u32_list)
        return r.varint32(v);
    return r.span(start, v);
}

int32_t decode_packed(const field_desc &f, uint8_t *rec, reader &r, const ctx &c)
{
    uint64_t start;
    uint32_t len;
    if (!r.span(start, len))
        return WIREC_ERR_MALFORMED;
    reader run{r.data, start, start + len};
    uint64_t n = 0;
    uint32_t v;
    while (run.pos < run.end) {
        if (!run.varint32(v))
            return WIREC_ERR_MALFORMED;
        ++n;
    }
    if (n == 0)
        return 0;
    if (n > UINT32_MAX)
        return WIREC_ERR_MALFORMED;
    auto *arr = static_cast<uint32_t *>(c.alloc(n * sizeof(uint32_t), c.user));
    if (arr == nullptr)
        return WIREC_ERR_NO_MEMORY;
    store(rec, f.offset, arr);
    store(rec, f.count_offset, static_cast<uint32_t>(n));
    run.pos = start;
    for (uint64_t i = 0; i < n; ++i)
        run.varint32(arr[i]);
    return 0;
}

// Decodes a list run that starts with the element after the first tag:
// counts the run, allocates the array once, then fills it.
int32_t decode_run(const field_desc &f, uint8_t *rec, reader &r, const ctx &c)
{
    reader probe = r;
    uint64_t n = 0;
    for (;;) {
        if (!step_element(probe, f))
            return WIREC_ERR_MALFORMED;
        ++n;
        if (probe.pos >= probe.end)
            break;
        reader next = probe;
        uint32_t tag;
        if (!next.varint32(tag))
            return WIREC_ERR_MALFORMED;
        if ((tag >> 3) != f.number)
            break;
        probe = next;
    }
    uint64_t esize = element_size(f);
    if (n > UINT32_MAX || n > UINT64_MAX / esize)
        return WIREC_ERR_NO_MEMORY;
    void *arr = c.alloc(n * esize, c.user);
    if (arr == nullptr)
        return WIREC_ERR_NO_MEMORY;
    std::memset(arr, 0, n * esize);
    store(rec, f.offset, arr);
    store(rec, f.count_offset, static_cast<uint32_t>(n));

    // The fill pass reads exactly what the count pass has checked.
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        uint64_t start = 0;
        if (i > 0 && !r.varint32(v)) // the tag between two elements
            return WIREC_ERR_MALFORMED;
        if (f.k == kind::u32_list) {
            if (!r.varint32(static_cast<uint32_t *>(arr)[i]))
                return WIREC_ERR_MALFORMED;
            continue;
        }
        if (!r.span(start, v))
            return WIREC_ERR_MALFORMED;
        if (f.k == kind::string_list) {
            uint8_t *s = nullptr;
            int32_t rc = copy_out(r.data + start, v, c, s);
            if (rc != 0)
                return rc;
            static_cast<char **>(arr)[i] = reinterpret_cast<char *>(s);
        } else {
            uint8_t *el = static_cast<uint8_t *>(arr) + i * esize;
            int32_t rc = decode_message(*f.sub, el, r.data + start, v, c);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

int32_t decode_field(const msg_desc &d, const field_desc &f, uint8_t *rec, reader &r, const ctx &c)
{
    uint32_t v32;
    uint64_t v64, start;
    switch (f.k) {
    case kind::boolean:
        if (!r.varint32(v32))
            return WIREC_ERR_MALFORMED;
        store<uint8_t>(rec, f.offset, v32 != 0);
        break;
    case kind::u32:
    case kind::i32:
        if (!r.varint32(v32))
            return WIREC_ERR_MALFORMED;
        store(rec, f.offset, v32);
        break;
    case kind::u64:
    case kind::i64:
        if (!r.varint64(v64))
            return WIREC_ERR_MALFORMED;
        store(rec, f.offset, v64);
        break;
    case kind::string:
    case kind::bytes: {
        if (load<const void *>(rec, f.offset) != nullptr)
            return WIREC_ERR_MALFORMED;
        if (c.alloc == nullptr)
            return WIREC_ERR_NO_MEMORY;
        if (!r.span(start, v32))
            return WIREC_ERR_MALFORMED;
        uint8_t *p = nullptr;
        int32_t rc = copy_out(r.data + start, v32, c, p);
        if (rc != 0)
            return rc;
        store(rec, f.offset, p);
        if (f.k == kind::bytes)
            store(rec, f.count_offset, v32);
        break;
    }
    case kind::message: {
        uint8_t *child = rec + f.offset;
        if (!r.span(start, v32))
            return WIREC_ERR_MALFORMED;
        // A second occurrence replaces the first; one whose first occurrence
        // holds allocations is refused, since decode cannot release them.
        if (has_bit(rec, d, f.number) && owns_any(*f.sub, child))
            return WIREC_ERR_MALFORMED;
        int32_t rc = decode_message(*f.sub, child, r.data + start, v32, c);
        if (rc != 0)
            return rc;
        break;
    }
    case kind::string_list:
    case kind::u32_list:
    case kind::message_list: {
        if (load<const void *>(rec, f.offset) != nullptr)
            return WIREC_ERR_MALFORMED; // a second run of the list
        if (c.alloc == nullptr)
            return WIREC_ERR_NO_MEMORY;
        int32_t rc = (f.flags & packed) ? decode_packed(f, rec, r, c) : decode_run(f, rec, r, c);
        if (rc != 0)
            return rc;
        if (load<const void *>(rec, f.offset) == nullptr)
            return 0; // an empty packed run: nothing stored
        break;
    }
    }
    set_bit(rec, d, f.number);
    return 0;
}

const field_desc *find_field(const msg_desc &d, uint32_t number)
{
    uint32_t lo = 0, hi = d.field_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (d.fields[mid].number < number)
            lo = mid + 1;
        else
            hi = mid;
    }
    return (lo < d.field_count && d.fields[lo].number == number) ? &d.fields[lo] : nullptr;
}

int32_t decode_message(const msg_desc &d, uint8_t *rec, const uint8_t *data, uint64_t len, const ctx &c)
{
    std::memset(rec, 0, d.size);
    reader r{data, 0, len};
    while (r.pos < r.end) {
        uint32_t tag;
        if (!r.varint32(tag))
            return WIREC_ERR_MALFORMED;
        uint32_t wt = tag & 7;
        const field_desc *f = find_field(d, tag >> 3);
        int32_t rc;
        if (f == nullptr)
            rc = skip_unknown(r, wt);
        else if (wt != wire_type_of(*f))
            rc = WIREC_ERR_WRONG_WIRE_TYPE;
        else
            rc = decode_field(d, *f, rec, r, c);
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

} // namespace wirec

extern "C" int32_t wirec_engine_decode(const wirec::msg_desc *d, void *msg, const void *data, uint64_t length,
                                       wirec_alloc_fn alloc, void *user)
{
    if (msg == nullptr)
        return WIREC_ERR_MALFORMED;
    if (data == nullptr && length != 0) {
        std::memset(msg, 0, d->size);
        return WIREC_ERR_MALFORMED;
    }
    return wirec::decode_message(*d, static_cast<uint8_t *>(msg), static_cast<const uint8_t *>(data), length,
                                 wirec::ctx{alloc, user});
}
