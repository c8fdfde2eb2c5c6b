/*
 * Turns records into the channel's framed messages and back. Building measures header and payload
 * first, then encodes both into one buffer of exactly that size; parsing decodes the header alone
 * and leaves the payload as a view into the received bytes, which a Record decodes once the kind
 * is known. Parsed and Record release what decoding allocated, but a Frame has no destructor, so
 * its buffer is freed by whoever holds it.
 */
#include "tolv_frame.hpp"

#include <cstdlib>
#include <cstring>

namespace tolv
{

wirec_capi_header header(uint32_t function, uint32_t request_id, int32_t status, bool final)
{
    wirec_capi_header h{};
    h.function = function;
    h.request_id = request_id;
    h.status = status;
    h.final = final ? 1 : 0;
    WIREC_SET(&h, 1);
    WIREC_SET(&h, 2);
    WIREC_SET(&h, 3);
    WIREC_SET(&h, 4);
    return h;
}

bool build(const wirec_capi_header &hdr, const wirec::msg_desc *d, const void *payload, Frame &out)
{
    const wirec::msg_desc &hd = wirec::desc_of<wirec_capi_header>::value;
    uint64_t hlen = wirec::measure(hd, &hdr);
    uint64_t plen = (d && payload) ? wirec::measure(*d, payload) : 0;
    // Each length is bounded before the sum, so the sum cannot wrap; the four prefix bytes count
    // towards the limit.
    if (hlen > k_max_message || plen > k_max_message || 4 + hlen + plen > k_max_message)
        return false;
    uint64_t total = 4 + hlen + plen;
    auto *b = static_cast<uint8_t *>(malloc(total));
    if (b == nullptr)
        return false;
    b[0] = static_cast<uint8_t>(hlen >> 24);
    b[1] = static_cast<uint8_t>(hlen >> 16);
    b[2] = static_cast<uint8_t>(hlen >> 8);
    b[3] = static_cast<uint8_t>(hlen);
    wirec::encode(hd, &hdr, b + 4, hlen, nullptr, nullptr);
    if (plen)
        wirec::encode(*d, payload, b + 4 + hlen, plen, nullptr, nullptr);
    out.buf = b;
    out.len = static_cast<uint32_t>(total);
    return true;
}

Parsed::~Parsed()
{
    wirec::release(wirec::desc_of<wirec_capi_header>::value, &hdr, wirec_plain_free, nullptr);
}

void parse(const void *buf, uint64_t size, Parsed &out)
{
    out.ok = false;
    if (buf == nullptr || size < 4 || size > k_max_message)
        return;
    const auto *b = static_cast<const uint8_t *>(buf);
    uint64_t hlen = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | uint64_t(b[3]);
    // With size 10, a header length of 6 leaves an empty payload and 7 is refused.
    if (hlen > size - 4)
        return;
    if (wirec::decode(wirec::desc_of<wirec_capi_header>::value, &out.hdr, b + 4, hlen, wirec_plain_alloc, nullptr) != 0)
        return;
    out.payload = b + 4 + hlen;
    out.payload_len = size - 4 - hlen;
    out.ok = true;
}

Record::Record(const wirec::msg_desc &d) : d_(d), mem_(calloc(1, d.size ? d.size : 1)) {}

Record::~Record()
{
    if (mem_ && filled_)
        wirec::release(d_, mem_, wirec_plain_free, nullptr);
    free(mem_);
}

int32_t Record::decode(const uint8_t *data, uint64_t len)
{
    if (mem_ == nullptr)
        return WIREC_ERR_NO_MEMORY;
    // Set before decoding, since a decode that fails may already have allocated members the
    // destructor must release.
    filled_ = true;
    return wirec::decode(d_, mem_, data, len, wirec_plain_alloc, nullptr);
}

} // namespace tolv
