// The table-driven codec engine behind every wirec_ codec.
//
// A message is a constexpr table of field descriptors (field number, kind,
// member offset, count offset for lists, nested descriptor) and one msg_desc.
// encode, decode, duplicate and release are written once here; the four
// exported functions of a message are thin extern "C" wrappers made by
// WIREC_CODEC_DEFINE. Tables are written with the WIREC_F_* macros inside
// WIREC_MESSAGE_DEFINE, which checks at compile time that the member types
// match the kinds, that members follow the field order and that the presence
// bytes fit the highest field number.
#pragma once

#include "wirec.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace wirec
{

enum class kind : uint8_t {
    boolean,      // u8, 0 or 1; varint
    u32,          // varint of the 32-bit value
    i32,          // varint of the 32-bit pattern (no sign extension)
    u64,          // varint of the 64-bit value
    i64,          // varint of the 64-bit pattern
    string,       // char *, NUL-terminated; length-delimited
    bytes,        // uint8_t * and u32 length; length-delimited
    string_list,  // char ** and u32 count; one tag per element
    u32_list,     // uint32_t * and u32 count; one tag per element, or packed
    message,      // nested record held inline; length-delimited
    message_list, // array of nested records and u32 count; one tag per element
};

// Field flags.
inline constexpr uint8_t packed = 1; // u32 list written as one length-delimited run
inline constexpr uint8_t secret = 2; // string wiped before it is released

struct msg_desc;

struct field_desc {
    uint32_t number;
    kind k;
    uint8_t flags;
    uint32_t offset;       // the member (the array pointer for lists and bytes)
    uint32_t count_offset; // the u32 count of lists and bytes
    const msg_desc *sub;   // nested descriptor of message and message-list fields
};

struct msg_desc {
    const char *name;
    uint32_t size;
    uint32_t presence_offset;
    uint32_t presence_bytes;
    uint32_t field_count;
    const field_desc *fields;
};

// desc_of<T>::value is the descriptor of record T, declared next to the
// record by WIREC_DESC_DECLARE and defined by WIREC_MESSAGE_DEFINE. It names
// the C object T_descriptor, so that only C names leave a library.
template <class T> struct desc_of;

} // namespace wirec

// The engine's entry points, under C names.
extern "C" {
WIREC_API uint64_t wirec_engine_encode(const wirec::msg_desc *d, const void *msg, void *buf, uint64_t size,
                                       wirec_span *spans, uint32_t *span_count);
WIREC_API uint64_t wirec_engine_measure(const wirec::msg_desc *d, const void *msg);
WIREC_API int32_t wirec_engine_decode(const wirec::msg_desc *d, void *msg, const void *data, uint64_t length,
                                      wirec_alloc_fn alloc, void *user);
WIREC_API int32_t wirec_engine_duplicate(const wirec::msg_desc *d, void *dst, const void *src, wirec_alloc_fn alloc,
                                         void *user);
WIREC_API void wirec_engine_release(const wirec::msg_desc *d, void *msg, wirec_free_fn fn, void *user);
}

namespace wirec
{

inline uint64_t encode(const msg_desc &d, const void *msg, void *buf, uint64_t size, wirec_span *spans,
                       uint32_t *span_count)
{
    return wirec_engine_encode(&d, msg, buf, size, spans, span_count);
}
inline uint64_t measure(const msg_desc &d, const void *msg)
{
    return wirec_engine_measure(&d, msg);
}
inline int32_t decode(const msg_desc &d, void *msg, const void *data, uint64_t length, wirec_alloc_fn alloc, void *user)
{
    return wirec_engine_decode(&d, msg, data, length, alloc, user);
}
inline int32_t duplicate(const msg_desc &d, void *dst, const void *src, wirec_alloc_fn alloc, void *user)
{
    return wirec_engine_duplicate(&d, dst, src, alloc, user);
}
inline void release(const msg_desc &d, void *msg, wirec_free_fn fn, void *user)
{
    wirec_engine_release(&d, msg, fn, user);
}

// ---- table building ----

template <kind K, class M> constexpr bool member_fits()
{
    if constexpr (K == kind::boolean)
        return std::is_same_v<M, uint8_t>;
    else if constexpr (K == kind::u32)
        return std::is_same_v<M, uint32_t>;
    else if constexpr (K == kind::i32)
        return std::is_same_v<M, int32_t>;
    else if constexpr (K == kind::u64)
        return std::is_same_v<M, uint64_t>;
    else if constexpr (K == kind::i64)
        return std::is_same_v<M, int64_t>;
    else if constexpr (K == kind::string)
        return std::is_same_v<M, char *>;
    else if constexpr (K == kind::bytes)
        return std::is_same_v<M, uint8_t *>;
    else if constexpr (K == kind::string_list)
        return std::is_same_v<M, char **>;
    else if constexpr (K == kind::u32_list)
        return std::is_same_v<M, uint32_t *>;
    else
        return false;
}

template <kind K, class M> constexpr field_desc field(uint32_t n, size_t off, uint8_t flags = 0)
{
    static_assert(member_fits<K, M>(), "member type does not match the field kind");
    return field_desc{n, K, flags, static_cast<uint32_t>(off), 0, nullptr};
}

template <kind K, class M, class C>
constexpr field_desc counted(uint32_t n, size_t off, size_t count_off, uint8_t flags = 0)
{
    static_assert(member_fits<K, M>(), "member type does not match the field kind");
    static_assert(std::is_same_v<C, uint32_t>, "list count must be a u32");
    return field_desc{n, K, flags, static_cast<uint32_t>(off), static_cast<uint32_t>(count_off), nullptr};
}

template <class M> constexpr field_desc nested(uint32_t n, size_t off)
{
    return field_desc{n, kind::message, 0, static_cast<uint32_t>(off), 0, &desc_of<M>::value};
}

template <class P, class C> constexpr field_desc nested_list(uint32_t n, size_t off, size_t count_off)
{
    static_assert(std::is_pointer_v<P>, "message list member must be a pointer");
    static_assert(std::is_same_v<C, uint32_t>, "list count must be a u32");
    using M = std::remove_cv_t<std::remove_pointer_t<P>>;
    return field_desc{
        n, kind::message_list, 0, static_cast<uint32_t>(off), static_cast<uint32_t>(count_off), &desc_of<M>::value};
}

// Compile-time check of a table against its record layout. (Nested fields
// always carry their descriptor: only nested() and nested_list() make them.)
constexpr bool table_ok(const field_desc *f, size_t n, size_t presence_offset, size_t presence_bytes)
{
    uint32_t last = 0;
    for (size_t i = 0; i < n; ++i) {
        if (f[i].number <= last || f[i].number > 536870911u)
            return false;
        if (i > 0 && f[i].offset <= f[i - 1].offset)
            return false;
        if (f[i].offset >= presence_offset)
            return false;
        bool counted_kind = f[i].k == kind::bytes || f[i].k == kind::string_list || f[i].k == kind::u32_list ||
                            f[i].k == kind::message_list;
        if (counted_kind && (f[i].count_offset <= f[i].offset || f[i].count_offset >= presence_offset))
            return false;
        if ((f[i].flags & packed) && f[i].k != kind::u32_list)
            return false;
        if ((f[i].flags & secret) && f[i].k != kind::string)
            return false;
        last = f[i].number;
    }
    return presence_bytes == (last + 7) / 8;
}

} // namespace wirec

// Declares the descriptor of record T (inside the library that defines it).
#define WIREC_DESC_DECLARE(T) WIREC_DESC_DECLARE_AS(T, )

// Declares a descriptor that other libraries nest (the outside records).
#define WIREC_DESC_DECLARE_EXPORTED(T) WIREC_DESC_DECLARE_AS(T, WIREC_API)

#define WIREC_DESC_DECLARE_AS(T, api)                                                                                  \
    extern "C" api const ::wirec::msg_desc T##_descriptor;                                                             \
    namespace wirec                                                                                                    \
    {                                                                                                                  \
    template <> struct desc_of<T> {                                                                                    \
        static constexpr const msg_desc &value = T##_descriptor;                                                       \
    };                                                                                                                 \
    }

// Field entries; R names the record type in the enclosing WIREC_MESSAGE_DEFINE.
#define WIREC_F_BOOL(n, m) ::wirec::field<::wirec::kind::boolean, decltype(R::m)>(n, offsetof(R, m))
#define WIREC_F_U32(n, m) ::wirec::field<::wirec::kind::u32, decltype(R::m)>(n, offsetof(R, m))
#define WIREC_F_I32(n, m) ::wirec::field<::wirec::kind::i32, decltype(R::m)>(n, offsetof(R, m))
#define WIREC_F_U64(n, m) ::wirec::field<::wirec::kind::u64, decltype(R::m)>(n, offsetof(R, m))
#define WIREC_F_I64(n, m) ::wirec::field<::wirec::kind::i64, decltype(R::m)>(n, offsetof(R, m))
#define WIREC_F_STRING(n, m) ::wirec::field<::wirec::kind::string, decltype(R::m)>(n, offsetof(R, m))
#define WIREC_F_SECRET(n, m) ::wirec::field<::wirec::kind::string, decltype(R::m)>(n, offsetof(R, m), ::wirec::secret)
#define WIREC_F_BYTES(n, m, c)                                                                                         \
    ::wirec::counted<::wirec::kind::bytes, decltype(R::m), decltype(R::c)>(n, offsetof(R, m), offsetof(R, c))
#define WIREC_F_STRINGS(n, m, c)                                                                                       \
    ::wirec::counted<::wirec::kind::string_list, decltype(R::m), decltype(R::c)>(n, offsetof(R, m), offsetof(R, c))
#define WIREC_F_U32S(n, m, c)                                                                                          \
    ::wirec::counted<::wirec::kind::u32_list, decltype(R::m), decltype(R::c)>(n, offsetof(R, m), offsetof(R, c))
#define WIREC_F_PACKED_U32S(n, m, c)                                                                                   \
    ::wirec::counted<::wirec::kind::u32_list, decltype(R::m), decltype(R::c)>(n, offsetof(R, m), offsetof(R, c),       \
                                                                              ::wirec::packed)
#define WIREC_F_MSG(n, m) ::wirec::nested<decltype(R::m)>(n, offsetof(R, m))
#define WIREC_F_MSGS(n, m, c) ::wirec::nested_list<decltype(R::m), decltype(R::c)>(n, offsetof(R, m), offsetof(R, c))

// Defines the descriptor of record T from its field entries and checks it.
#define WIREC_MESSAGE_DEFINE(T, ...)                                                                                   \
    namespace wirec_table_##T                                                                                          \
    {                                                                                                                  \
        using R = T;                                                                                                   \
        static_assert(std::is_standard_layout_v<R>, #T " must be a standard-layout record");                           \
        constexpr ::wirec::field_desc fields[] = {__VA_ARGS__};                                                        \
        constexpr size_t field_count = sizeof(fields) / sizeof(fields[0]);                                             \
        static_assert(::wirec::table_ok(fields, field_count, offsetof(R, present), sizeof(R::present)),                \
                      #T ": fields out of order, bad list count or wrong number of presence bytes");                   \
    }                                                                                                                  \
    extern "C" const ::wirec::msg_desc T##_descriptor = {#T,                                                           \
                                                         sizeof(T),                                                    \
                                                         offsetof(T, present),                                         \
                                                         sizeof(T::present),                                           \
                                                         static_cast<uint32_t>(wirec_table_##T::field_count),          \
                                                         wirec_table_##T::fields};

// The four exported functions of record T.
#define WIREC_CODEC_DEFINE(T)                                                                                          \
    extern "C" WIREC_API uint64_t T##_encode_ext(const T *msg, void *buf, uint64_t size, wirec_span *spans,            \
                                                 uint32_t *span_count, uint32_t options)                               \
    {                                                                                                                  \
        (void)options;                                                                                                 \
        return ::wirec::encode(::wirec::desc_of<T>::value, msg, buf, size, spans, span_count);                         \
    }                                                                                                                  \
    extern "C" WIREC_API int32_t T##_decode_ext(T *msg, const void *data, uint64_t length, wirec_alloc_fn alloc,       \
                                                void *user, uint32_t options)                                          \
    {                                                                                                                  \
        (void)options;                                                                                                 \
        return ::wirec::decode(::wirec::desc_of<T>::value, msg, data, length, alloc, user);                            \
    }                                                                                                                  \
    extern "C" WIREC_API int32_t T##_duplicate(T *dst, const T *src, wirec_alloc_fn alloc, void *user)                 \
    {                                                                                                                  \
        return ::wirec::duplicate(::wirec::desc_of<T>::value, dst, src, alloc, user);                                  \
    }                                                                                                                  \
    extern "C" WIREC_API void T##_free_ext(T *msg, wirec_free_fn release, void *user, uint32_t options)                \
    {                                                                                                                  \
        (void)options;                                                                                                 \
        ::wirec::release(::wirec::desc_of<T>::value, msg, release, user);                                              \
    }

// Both at once: the usual case.
#define WIREC_MESSAGE(T, ...)                                                                                          \
    WIREC_MESSAGE_DEFINE(T, __VA_ARGS__)                                                                               \
    WIREC_CODEC_DEFINE(T)
