// Encodings of `wirec_capi_header` and `wirec_msgchan_endpoint` (see
// wire_shim.h): the codec library's when it is part of the build, otherwise
// the stand-in below.
#include "wire_shim.h"

#include <cstring>

#if __has_include("wirec_capi.h") && !defined(SWD_NO_WIRE_CODECS)
#include "wirec_capi.h"
// Each of the two sets of definitions below covers every function declared in wire_shim.h, so a
// changed signature or field has to be carried into both.
#define SWD_WIRE_CODECS 1
#endif

namespace swd::wire
{

#ifdef SWD_WIRE_CODECS

namespace
{

// The record borrows the string buffers of `h`, so it must not outlive `h` or be used after `h`
// changes. The ten presence bits are split over two bytes: 0x201 (fields 1 and 10) becomes 0x01
// and 0x02.
wirec_capi_header to_rec(const CapiHeader &h)
{
    wirec_capi_header r{};
    r.function = h.function;
    r.request_id = h.request_id;
    r.status = h.status;
    r.final = h.final_flag;
    r.service = const_cast<char *>(h.service.c_str());
    r.address = h.address;
    r.pid = h.pid;
    r.version = const_cast<char *>(h.version.c_str());
    r.argv0 = const_cast<char *>(h.argv0.c_str());
    r.sequence = h.sequence;
    r.present[0] = uint8_t(h.presence & 0xff);
    r.present[1] = uint8_t((h.presence >> 8) & 0x3);
    return r;
}

} // namespace

size_t capi_header_size(const CapiHeader &h)
{
    wirec_capi_header r = to_rec(h);
    return static_cast<size_t>(wirec_capi_header_encode_ext(&r, nullptr, 0, nullptr, nullptr, 0));
}

int capi_header_encode(const CapiHeader &h, uint8_t *buf, size_t room)
{
    if (buf == nullptr)
        return -1;
    wirec_capi_header r = to_rec(h);
    uint64_t n = wirec_capi_header_encode_ext(&r, buf, room, nullptr, nullptr, 0);
    // A return value above `room` means the record did not fit.
    return n <= room ? static_cast<int>(n) : -1;
}

int capi_header_decode(const uint8_t *buf, size_t len, CapiHeader &h)
{
    wirec_capi_header r{};
    int32_t rc = wirec_capi_header_decode_ext(&r, buf, len, wirec_plain_alloc, nullptr, 0);
    if (rc == 0) {
        // `h` is touched only after a successful decode, so a caller keeps its old header on
        // failure.
        h = CapiHeader{};
        h.presence = uint16_t(r.present[0] | (r.present[1] & 0x3) << 8);
        h.function = r.function;
        h.request_id = r.request_id;
        h.status = r.status;
        h.final_flag = r.final;
        // The strings are copied here because the record's own are released below; a null one
        // becomes empty.
        h.service = r.service ? r.service : "";
        h.address = r.address;
        h.pid = r.pid;
        h.version = r.version ? r.version : "";
        h.argv0 = r.argv0 ? r.argv0 : "";
        h.sequence = r.sequence;
    }
    // Runs after a failed decode too, so that anything allocated before the failure is released.
    wirec_capi_header_free_ext(&r, wirec_plain_free, nullptr, 0);
    return rc == 0 ? 0 : -1;
}

int endpoint_encode(const msgchan_endpoint_t &ep, uint8_t *buf, size_t room)
{
    if (buf == nullptr)
        return -1;
    wirec_msgchan_endpoint r{};
    r.ipv4 = ep.ipv4;
    r.port = ep.port;
    // Other bits in `ep.presence` are dropped instead of being encoded.
    r.present[0] = uint8_t(ep.presence & (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT));
    uint64_t n = wirec_msgchan_endpoint_encode_ext(&r, buf, room, nullptr, nullptr, 0);
    return n <= room ? static_cast<int>(n) : -1;
}

int endpoint_decode(const uint8_t *buf, size_t len, msgchan_endpoint_t &ep)
{
    wirec_msgchan_endpoint r{};
    int32_t rc = wirec_msgchan_endpoint_decode_ext(&r, buf, len, wirec_plain_alloc, nullptr, 0);
    wirec_msgchan_endpoint_free_ext(&r, wirec_plain_free, nullptr, 0);
    if (rc != 0)
        return -1;
    ep.presence = r.present[0] & (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT);
    ep.ipv4 = r.ipv4;
    ep.port = r.port;
    return 0;
}

#else

namespace
{

enum class Kind { u32, i32, u8, str };

// Appends to the caller's buffer, or only counts when there is none. `ok` never returns to true
// after a failure, while later smaller writes may still advance `len`, so `len` is meaningful only
// while `ok` holds.
struct Writer {
    uint8_t *buf;
    size_t room;
    size_t len = 0;
    bool ok = true;
    void put(const void *p, size_t n)
    {
        if (buf == nullptr) { // counting only
            len += n;
            return;
        }
        // Checked before copying, so nothing lands beyond `room`; a write that fills the buffer
        // exactly passes.
        if (len + n > room) {
            ok = false;
            return;
        }
        std::memcpy(buf + len, p, n);
        len += n;
    }
    void u32(uint32_t v)
    {
        // Shifts make the byte order independent of the host: 0x01020304 is written as 01 02 03
        // 04.
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
    void u8(uint8_t v) { put(&v, 1); }
    void str(const std::string &s)
    {
        // The length prefix has 16 bits, so 65535 bytes is the longest string; this also fails
        // when only counting.
        if (s.size() > 0xffff) {
            ok = false;
            return;
        }
        // A string of 300 bytes gets the prefix 01 2c.
        uint8_t b[2] = {uint8_t(s.size() >> 8), uint8_t(s.size())};
        put(b, 2);
        put(s.data(), s.size());
    }
};

// Reads forward through `len` bytes. A read past the end clears `ok` for good and yields zero or
// an empty string, so callers can read all fields and test `ok` once at the end.
struct Reader {
    const uint8_t *buf;
    size_t len;
    size_t pos = 0;
    bool ok = true;
    bool take(void *p, size_t n)
    {
        if (pos + n > len) {
            ok = false;
            return false;
        }
        std::memcpy(p, buf + pos, n);
        pos += n;
        return true;
    }
    uint32_t u32()
    {
        uint8_t b[4] = {};
        take(b, 4);
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    uint8_t u8()
    {
        uint8_t b = 0;
        take(&b, 1);
        return b;
    }
    std::string str()
    {
        uint8_t b[2] = {};
        if (!take(b, 2))
            return {};
        size_t n = size_t(b[0]) << 8 | b[1];
        // The length comes from the input, so it is checked against the remaining bytes before the
        // string is built.
        if (pos + n > len) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char *>(buf + pos), n);
        pos += n;
        return s;
    }
};

// Field k of the header: its kind and member.
template <typename Visit> void each_field(CapiHeader &h, Visit v)
{
    // The number selects the presence bit and the order of the calls is the order of the bytes,
    // for writing and reading alike. Each kind must match the member's type, because the pointer
    // reaches the visitor as `void *`.
    v(1, Kind::u32, &h.function);
    v(2, Kind::u32, &h.request_id);
    v(3, Kind::i32, &h.status);
    v(4, Kind::u8, &h.final_flag);
    v(5, Kind::str, &h.service);
    v(6, Kind::u32, &h.address);
    v(7, Kind::u32, &h.pid);
    v(8, Kind::str, &h.version);
    v(9, Kind::str, &h.argv0);
    v(10, Kind::u32, &h.sequence);
}

// The cast trusts `k`: `m` must point to exactly the type that kind stands for. read_field has to
// mirror every case here.
void write_field(Writer &w, Kind k, void *m)
{
    switch (k) {
    case Kind::u32:
        w.u32(*static_cast<uint32_t *>(m));
        break;
    case Kind::i32:
        // Sent as its two's complement bits, so -1 becomes ff ff ff ff and read_field restores it.
        w.u32(static_cast<uint32_t>(*static_cast<int32_t *>(m)));
        break;
    case Kind::u8:
        w.u8(*static_cast<uint8_t *>(m));
        break;
    case Kind::str:
        w.str(*static_cast<std::string *>(m));
        break;
    }
}

void read_field(Reader &r, Kind k, void *m)
{
    switch (k) {
    case Kind::u32:
        *static_cast<uint32_t *>(m) = r.u32();
        break;
    case Kind::i32:
        *static_cast<int32_t *>(m) = static_cast<int32_t>(r.u32());
        break;
    case Kind::u8:
        *static_cast<uint8_t *>(m) = r.u8();
        break;
    case Kind::str:
        *static_cast<std::string *>(m) = r.str();
        break;
    }
}

void write_presence(Writer &w, uint16_t p)
{
    w.u8(uint8_t(p & 0xff));
    w.u8(uint8_t(p >> 8));
}

// The presence bytes stand last, so they are found from the end before any field is read. A tail
// of 09 00 gives 0x0009, fields 1 and 4.
bool read_presence(const uint8_t *buf, size_t len, uint16_t *p)
{
    if (buf == nullptr || len < 2)
        return false;
    *p = uint16_t(buf[len - 2] | buf[len - 1] << 8);
    return true;
}

} // namespace

namespace
{
Writer write_header(const CapiHeader &h, uint8_t *buf, size_t room)
{
    Writer w{buf, room};
    // each_field hands out mutable pointers, which a const header cannot supply.
    CapiHeader copy = h;
    each_field(copy, [&](int k, Kind kind, void *m) {
        // Field 5 is tested with 1 << 4, 0x10; an absent field takes no bytes.
        if (copy.presence & (1u << (k - 1)))
            write_field(w, kind, m);
    });
    // Bits above field 10 are cleared, since the decoder rejects them.
    write_presence(w, h.presence & 0x3ff);
    return w;
}
} // namespace

size_t capi_header_size(const CapiHeader &h)
{
    Writer w = write_header(h, nullptr, 0);
    // 0 stands for a string that is too long; even a header without fields takes two bytes.
    return w.ok ? w.len : 0;
}

int capi_header_encode(const CapiHeader &h, uint8_t *buf, size_t room)
{
    if (buf == nullptr)
        return -1;
    Writer w = write_header(h, buf, room);
    return w.ok ? static_cast<int>(w.len) : -1;
}

int capi_header_decode(const uint8_t *buf, size_t len, CapiHeader &h)
{
    uint16_t presence = 0;
    // A bit for an unknown field is refused because its length, and so the place of the fields
    // after it, cannot be known.
    if (!read_presence(buf, len, &presence) || (presence & ~0x3ffu) != 0)
        return -1;
    CapiHeader out;
    out.presence = presence;
    // The reader stops before the presence bytes; read_presence has already ensured that `len` is
    // at least 2.
    Reader r{buf, len - 2};
    each_field(out, [&](int k, Kind kind, void *m) {
        if (presence & (1u << (k - 1)))
            read_field(r, kind, m);
    });
    // Bytes left over are as wrong as missing ones: the fields must fill the input exactly.
    if (!r.ok || r.pos != r.len)
        return -1;
    h = std::move(out);
    return 0;
}

int endpoint_encode(const msgchan_endpoint_t &ep, uint8_t *buf, size_t room)
{
    if (buf == nullptr)
        return -1;
    // With both fields present this takes 4 + 4 + 2 = 10 bytes; the read order in endpoint_decode
    // must match.
    Writer w{buf, room};
    uint16_t presence = static_cast<uint16_t>(ep.presence & (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT));
    if (presence & MSGCHAN_EP_IPV4)
        w.u32(ep.ipv4);
    if (presence & MSGCHAN_EP_PORT)
        w.u32(ep.port);
    write_presence(w, presence);
    return w.ok ? static_cast<int>(w.len) : -1;
}

int endpoint_decode(const uint8_t *buf, size_t len, msgchan_endpoint_t &ep)
{
    uint16_t presence = 0;
    if (!read_presence(buf, len, &presence) || (presence & ~3u) != 0)
        return -1;
    Reader r{buf, len - 2};
    msgchan_endpoint_t out{};
    out.presence = presence;
    if (presence & MSGCHAN_EP_IPV4)
        out.ipv4 = r.u32();
    if (presence & MSGCHAN_EP_PORT)
        out.port = r.u32();
    if (!r.ok || r.pos != r.len)
        return -1;
    // Assigned only after every check, so a failed decode leaves `ep` unchanged.
    ep = out;
    return 0;
}

#endif

} // namespace swd::wire
