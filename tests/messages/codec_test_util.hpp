// Helpers for the codec tests: hex texts, encode into a vector, decode with
// the plain allocator, records released at scope end, and an allocator that
// fails on demand.
#pragma once

#include "wirec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace codectest
{

using bytes = std::vector<uint8_t>;

// A string literal for a record's char * field.
inline char *s(const char *text)
{
    return const_cast<char *>(text);
}

inline bytes from_hex(const std::string &text)
{
    bytes out;
    unsigned v = 0;
    int digits = 0;
    for (char ch : text) {
        int d = (ch >= '0' && ch <= '9')   ? ch - '0'
                : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                           : -1;
        if (d < 0)
            continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string to_hex(const bytes &b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
        s += buf;
    }
    return s;
}

// The four functions of a record type, for generic helpers.
template <class T> struct codec;

#define CODECTEST_CODEC(T)                                                                                             \
    template <> struct codectest::codec<T> {                                                                           \
        static uint64_t encode(const T *m, void *b, uint64_t n, wirec_span *s, uint32_t *c, uint32_t o)                \
        {                                                                                                              \
            return T##_encode_ext(m, b, n, s, c, o);                                                                   \
        }                                                                                                              \
        static int32_t decode(T *m, const void *d, uint64_t n, wirec_alloc_fn a, void *u, uint32_t o)                  \
        {                                                                                                              \
            return T##_decode_ext(m, d, n, a, u, o);                                                                   \
        }                                                                                                              \
        static int32_t duplicate(T *d, const T *s, wirec_alloc_fn a, void *u) { return T##_duplicate(d, s, a, u); }    \
        static void release(T *m, wirec_free_fn f, void *u, uint32_t o) { T##_free_ext(m, f, u, o); }                  \
    };

// Encodes by the two-call convention: size first, then into an exact buffer.
template <class T> bytes encode(const T &rec)
{
    uint64_t n = codec<T>::encode(&rec, nullptr, 0, nullptr, nullptr, 0);
    bytes out(n);
    uint64_t again = codec<T>::encode(&rec, out.data(), out.size(), nullptr, nullptr, 0);
    EXPECT_EQ(again, n);
    return out;
}

template <class T> std::string encode_hex(const T &rec)
{
    return to_hex(encode(rec));
}

// A record that is released with the plain release function at scope end.
template <class T> struct owned {
    T rec{};
    owned() { std::memset(&rec, 0, sizeof rec); }
    ~owned() { codec<T>::release(&rec, wirec_plain_free, nullptr, 0); }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    // Decode fills a record that owns nothing: what an earlier decode left is released first.
    int32_t decode(const bytes &b)
    {
        codec<T>::release(&rec, wirec_plain_free, nullptr, 0);
        return codec<T>::decode(&rec, b.data(), b.size(), wirec_plain_alloc, nullptr, 0);
    }
    int32_t decode_hex(const std::string &h) { return decode(from_hex(h)); }
    T *operator->() { return &rec; }
};

// An allocator whose n-th call (counting from 0) fails; every other call is
// served by the plain allocator. A negative n never fails.
struct failing_alloc {
    long fail_at = -1;
    long calls = 0;
    static void *alloc(uint64_t size, void *user)
    {
        auto *self = static_cast<failing_alloc *>(user);
        if (self->calls++ == self->fail_at)
            return nullptr;
        return std::malloc(size ? size : 1);
    }
};

} // namespace codectest
