// Frames of the system database's socket protocol and the request and answer
// payloads they carry, on both sides; nothing here touches a socket.
#include "regtree_internal.h"
#include "regtree_lists.h"

namespace regtree
{

std::string Out::frame() const
{
    // The length counts the payload only: 5 payload bytes make a frame of 9. `s_` is left as it
    // is, so more can be added and framed again.
    Out head;
    head.u32(static_cast<uint32_t>(s_.size()));
    return head.s_ + s_;
}

bool In::u8(uint8_t &v)
{
    if (pos_ >= s_.size())
        return false;
    v = static_cast<uint8_t>(s_[pos_++]);
    return true;
}

bool In::u32(uint32_t &v)
{
    // `pos_` never passes the end, so this subtraction cannot wrap.
    if (s_.size() - pos_ < 4)
        return false;
    v = 0;
    // The inner cast to uint8_t keeps bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(s_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
}

// The view points into the source buffer and lives no longer than that does. When the announced
// length does not fit, the four length bytes have already been consumed.
bool In::bytes(std::string_view &v)
{
    uint32_t n = 0;
    if (!u32(n) || n > s_.size() - pos_)
        return false;
    v = s_.substr(pos_, n);
    pos_ += n;
    return true;
}

Split split_frame(std::string_view buf, uint32_t max, std::string_view &payload, size_t &used)
{
    uint32_t len = 0;
    if (buf.size() < 4 || !In(buf).u32(len))
        return Split::more;
    // Tested before the body is complete, so an oversized frame is refused after its first four
    // bytes instead of being buffered.
    if (len > max)
        return Split::bad;
    if (buf.size() - 4 < len)
        return Split::more;
    payload = buf.substr(4, len);
    used = 4 + static_cast<size_t>(len);
    return Split::whole;
}

std::string request_frame(uint8_t op, uint32_t kind, std::string_view path)
{
    Out o;
    o.u8(op);
    o.u32(kind);
    o.str(path);
    return o.frame();
}

bool parse_request(std::string_view payload, RequestFrame &out)
{
    In in(payload);
    // The reads must run in wire order, and && stops at the first that fails. done() refuses bytes
    // left over after the path.
    return in.u8(out.op) && in.u32(out.kind) && in.bytes(out.path) && in.done() && out.op >= REGTREE_EDM_OP_GET &&
           out.op <= REGTREE_EDM_OP_DATALIST;
}

bool parse_answer(std::string_view payload, uint8_t &type, uint32_t &word, std::string_view &rest)
{
    In in(payload);
    if (!in.u8(type) || !in.u32(word))
        return false;
    // Skips the type byte and the four bytes of the word.
    rest = payload.substr(5);
    return true;
}

bool parse_item(std::string_view rest, uint32_t &kind, std::string_view &value)
{
    In in(rest);
    return in.u32(kind) && in.bytes(value);
}

bool parse_list(std::string_view rest, uint32_t &count, std::vector<Entry> &entries)
{
    In in(rest);
    uint32_t n = 0;
    entries.clear();
    // Each entry takes 12 bytes at least: a count beyond that is a lie.
    if (!in.u32(count) || !in.u32(n) || n > rest.size() / 12)
        return false;
    // Names and values are copied, so the entries outlive the buffer. After a failure, `entries`
    // still holds those read before the broken one.
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view name, value;
        uint32_t kind = 0;
        if (!in.bytes(name) || !in.u32(kind) || !in.bytes(value))
            return false;
        entries.push_back(Entry{std::string(name), kind, std::string(value)});
    }
    return true;
}

} // namespace regtree
