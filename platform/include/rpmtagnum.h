/* Numbers of the system's own RPM header tags.
 *
 * The system stores its package attributes (SUPPCARDS, VMTYPE, PACKAGETYPE,
 * ...) as header tags that the installed rpm does not know by name. A tag's
 * number is derived from its name: first letter upper case and the rest lower
 * case, SHA-1 of that text, the last four digest bytes read as a
 * little-endian u32 v, then (v & 0x3fffffff) | 0x40000000. Values are string
 * arrays (a reader accepts a one-element array or a plain string).
 *
 * Header-only and dependency-free so that the rpm front, the fixture tool
 * and the libraries share one definition; everything is constexpr, so the
 * table is computed at compile time. */
#ifndef SWD_PLATFORM_RPMTAGNUM_H
#define SWD_PLATFORM_RPMTAGNUM_H

#ifdef __cplusplus

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace swd::rpmtag
{

namespace detail
{

constexpr uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

constexpr char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
constexpr char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

/* SHA-1 of a short text (message of at most 119 bytes, two blocks), enough
 * for tag names. Returns the five state words. */
constexpr std::array<uint32_t, 5> sha1_short(std::string_view canon)
{
    std::array<uint8_t, 128> msg{};
    size_t len = canon.size();
    if (len > 119) /* does not fit two blocks; number() never asks for it */
        return {};
    for (size_t i = 0; i < len; ++i)
        msg[i] = uint8_t(canon[i]);
    msg[len] = 0x80;
    size_t total = (len + 9 <= 64) ? 64 : 128;
    uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i)
        msg[total - 1 - i] = uint8_t(bits >> (8 * i));
    std::array<uint32_t, 5> h{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    for (size_t blk = 0; blk < total; blk += 64) {
        std::array<uint32_t, 80> w{};
        for (int t = 0; t < 16; ++t)
            w[t] = uint32_t(msg[blk + 4 * t]) << 24 | uint32_t(msg[blk + 4 * t + 1]) << 16 |
                   uint32_t(msg[blk + 4 * t + 2]) << 8 | uint32_t(msg[blk + 4 * t + 3]);
        for (int t = 16; t < 80; ++t)
            w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t tmp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    return h;
}

} // namespace detail

/* Longest tag name the rule accepts here. */
inline constexpr size_t max_name_len = 64;

/* The number of an arbitrary tag name; 0 for an empty or too long name. */
constexpr uint32_t number(std::string_view name)
{
    if (name.empty() || name.size() > max_name_len)
        return 0;
    std::array<char, max_name_len> canon{};
    for (size_t i = 0; i < name.size(); ++i)
        canon[i] = i == 0 ? detail::upper(name[i]) : detail::lower(name[i]);
    auto h = detail::sha1_short(std::string_view(canon.data(), name.size()));
    /* The digest's last four bytes are the big-endian word h[4]; read them
     * as a little-endian u32. */
    uint32_t last = h[4];
    uint32_t v = (last >> 24) | ((last >> 8) & 0xff00u) | ((last << 8) & 0xff0000u) | (last << 24);
    return (v & 0x3fffffffu) | 0x40000000u;
}

struct Custom {
    std::string_view name; /* as the system writes it in query formats */
    uint32_t number;
};

/* The system's own tags. */
inline constexpr std::array<Custom, 11> custom_tags{{
    {"SUPPCARDS", number("SUPPCARDS")},
    {"VMTYPE", number("VMTYPE")},
    {"PACKAGETYPE", number("PACKAGETYPE")},
    {"PACKAGEPRESENCE", number("PACKAGEPRESENCE")},
    {"RESTARTTYPE", number("RESTARTTYPE")},
    {"Installmethod", number("Installmethod")},
    {"PARENTVERSION", number("PARENTVERSION")},
    {"PIPD", number("PIPD")},
    {"OSTRELAHW", number("OSTRELAHW")},
    {"ZORVRELEASE", number("ZORVRELEASE")},
    {"CARDTYPE", number("CARDTYPE")},
}};

constexpr bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (detail::lower(a[i]) != detail::lower(b[i]))
            return false;
    return true;
}

/* The number of one of the system's own tags, by name in any case. */
constexpr std::optional<uint32_t> find_custom(std::string_view name)
{
    for (const auto &t : custom_tags)
        if (iequal(t.name, name))
            return t.number;
    return std::nullopt;
}

static_assert(number("SUPPCARDS") == 0x414dc686u);
static_assert(number("VMTYPE") == 0x431a3ebbu);
static_assert(number("PACKAGETYPE") == 0x6c5adb31u);
static_assert(number("PACKAGEPRESENCE") == 0x49908a17u);
static_assert(number("RESTARTTYPE") == 0x65236b01u);
static_assert(number("PIPD") == 0x6894ef4bu);
static_assert(number("CARDTYPE") == 0x46951c49u);

} // namespace swd::rpmtag

#endif
#endif
