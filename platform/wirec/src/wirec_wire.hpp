// Byte-level helpers shared by the engine's encoder and decoder.
#pragma once

#include "wirec_engine.hpp"

#include <cstring>

namespace wirec::detail
{

enum wire_type : uint32_t { wt_varint = 0, wt_fixed64 = 1, wt_len = 2, wt_fixed32 = 5 };

inline bool has_bit(const uint8_t *rec, const msg_desc &d, uint32_t k)
{
    return (rec[d.presence_offset + (k - 1) / 8] >> ((k - 1) % 8)) & 1u;
}

inline void set_bit(uint8_t *rec, const msg_desc &d, uint32_t k)
{
    rec[d.presence_offset + (k - 1) / 8] |= static_cast<uint8_t>(1u << ((k - 1) % 8));
}

inline void clear_bit(uint8_t *rec, const msg_desc &d, uint32_t k)
{
    rec[d.presence_offset + (k - 1) / 8] &= static_cast<uint8_t>(~(1u << ((k - 1) % 8)));
}

// Members are read and written through memcpy: records are plain C structs
// reached by offset.
template <class T> inline T load(const uint8_t *rec, uint32_t off)
{
    T v;
    std::memcpy(&v, rec + off, sizeof v);
    return v;
}

template <class T> inline void store(uint8_t *rec, uint32_t off, T v)
{
    std::memcpy(rec + off, &v, sizeof v);
}

inline uint32_t varint_size(uint64_t v)
{
    uint32_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The wire type that a field of this kind carries.
inline uint32_t wire_type_of(const field_desc &f)
{
    switch (f.k) {
    case kind::boolean:
    case kind::u32:
    case kind::i32:
    case kind::u64:
    case kind::i64:
        return wt_varint;
    case kind::u32_list:
        return (f.flags & packed) ? wt_len : wt_varint;
    default:
        return wt_len;
    }
}

// Size of one element of a list's array.
inline uint64_t element_size(const field_desc &f)
{
    switch (f.k) {
    case kind::string_list:
        return sizeof(char *);
    case kind::u32_list:
        return sizeof(uint32_t);
    default:
        return f.sub->size;
    }
}

} // namespace wirec::detail
