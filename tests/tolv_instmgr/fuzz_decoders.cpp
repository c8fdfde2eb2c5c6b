// libFuzzer target over what the client reads from the plane: every kind's
// reply record and the three unasked messages, taken from the kind table, and
// the message framing around them. The first byte of an input picks the
// record, the rest is read twice: as a whole message (length, header,
// payload) the way the client splits it, and as the record's bytes alone. A
// record that decodes must re-encode, framed, to a message that splits and
// decodes to the same bytes again.
#include "tolv_frame.hpp"
#include "tolv_kinds.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

std::vector<const wirec::msg_desc *> records()
{
    std::vector<const wirec::msg_desc *> out;
    for (uint32_t f = 1; f <= TOLV_INSTMGR_KIND_COUNT; ++f)
        if (const wirec::msg_desc *d = tolv::kind_of(f)->reply)
            out.push_back(d);
    for (uint32_t f = TOLV_INSTMGR_FUNC_PROGRESS; f <= TOLV_INSTMGR_FUNC_UPDATE; ++f)
        out.push_back(tolv::kind_of(f)->req);
    return out;
}

std::vector<uint8_t> encode(const wirec::msg_desc &d, const void *rec)
{
    std::vector<uint8_t> out(wirec::measure(d, rec));
    if (wirec::encode(d, rec, out.data(), out.size(), nullptr, nullptr) != out.size())
        std::abort();
    return out;
}

void check(const wirec::msg_desc &d, const uint8_t *data, size_t size)
{
    tolv::Record rec(d);
    if (rec.decode(data, size) != 0)
        return;
    std::vector<uint8_t> once = encode(d, rec.get());
    tolv::Frame f;
    if (!tolv::build(tolv::header(1, 7, 0, true), &d, rec.get(), f))
        std::abort();
    tolv::Parsed p;
    tolv::parse(f.buf, f.len, p);
    tolv::Record again(d);
    if (!p.ok || p.hdr.request_id != 7 || p.payload_len != once.size() ||
        (!once.empty() && std::memcmp(p.payload, once.data(), once.size()) != 0) ||
        again.decode(p.payload, p.payload_len) != 0 || encode(d, again.get()) != once)
        std::abort();
    std::free(f.buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<const wirec::msg_desc *> all = records();
    if (size == 0)
        return 0;
    const wirec::msg_desc &d = *all[data[0] % all.size()];
    tolv::Parsed p;
    tolv::parse(data + 1, size - 1, p);
    if (p.ok)
        check(d, p.payload, p.payload_len);
    check(d, data + 1, size - 1);
    return 0;
}
