// libFuzzer target over the command-client framing: a message as one side
// takes it from its channel (header-length word, header, payload). The first
// byte of an input picks the receiving side (bit 0: the client, else the
// daemon), the rest is the message. It is split and checked as the libraries
// do; a header that decodes is read for the peer's texts and its service; a
// payload of a function that side takes is decoded, and a record that decodes
// must frame again to a message that splits and decodes to the same bytes.
#include "capi_core.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

// The libraries write their traces to ring buffers; here they go nowhere.
void swd::capi::trace(ringlog_handle_t, const char *, ...) {}

namespace
{

using namespace swd::capi;

std::vector<uint8_t> framed(const wirec_capi_header &h, const Message &m, const void *rec)
{
    uint64_t need = encode_frame(nullptr, 0, h, m, rec);
    if (need == 0 || need > UINT32_MAX)
        std::abort();
    std::vector<uint8_t> out(need);
    if (encode_frame(out.data(), out.size(), h, m, rec) != need)
        std::abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > UINT32_MAX)
        return 0;
    const bool client_side = (data[0] & 1) != 0;
    const Traces none;
    Header hdr;
    const uint8_t *payload = nullptr;
    uint32_t plen = 0;
    if (parse_frame(none, data + 1, static_cast<uint32_t>(size - 1), hdr, payload, plen) != Frame::ok)
        return 0;
    if (payload < data + 1 || payload + plen != data + size)
        std::abort();
    Peer peer;
    take_peer(hdr.h, peer);
    service_matches(none, hdr.h, k_service);
    const Message *m = client_side ? to_client(hdr.h.function) : to_daemon(hdr.h.function);
    if (m == nullptr)
        return 0;
    Payload rec(*m);
    if (rec.decode(payload, plen) != 0)
        return 0;
    const std::vector<uint8_t> once = framed(hdr.h, *m, rec.get());
    Header again;
    const uint8_t *p2 = nullptr;
    uint32_t l2 = 0;
    if (parse_frame(none, once.data(), static_cast<uint32_t>(once.size()), again, p2, l2) != Frame::ok ||
        again.h.function != hdr.h.function)
        std::abort();
    Payload rec2(*m);
    if (rec2.decode(p2, l2) != 0 || framed(again.h, *m, rec2.get()) != once)
        std::abort();
    return 0;
}
