// Messages of the administration plane's channel: a u32 big-endian header
// length H, the encoded wirec_capi_header and the payload record.
#pragma once

#include "wirec_capi.h"
#include "wirec_outside_desc.hpp"

#include <cstdint>
#include <memory>

namespace tolv
{

// The channel refuses larger messages; nothing larger is built or read.
inline constexpr uint64_t k_max_message = 64ull << 20;

struct Frame {
    void *buf = nullptr; // from malloc, for msgchan_send
    uint32_t len = 0;
};

// Encodes header and payload (payload may be nullptr: none) into one message.
// False when the message would exceed the limit or memory runs out.
bool build(const wirec_capi_header &hdr, const wirec::msg_desc *d, const void *payload, Frame &out);

// A header record with function, request id, status and final set.
wirec_capi_header header(uint32_t function, uint32_t request_id, int32_t status, bool final);

// A received message split into its decoded header and payload bytes.
struct Parsed {
    wirec_capi_header hdr{};
    const uint8_t *payload = nullptr;
    uint64_t payload_len = 0;
    bool ok = false; // H within the message and the header decoded
    Parsed() = default;
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed();
};
void parse(const void *buf, uint64_t size, Parsed &out);

// A record decoded into memory of its own, released with it.
class Record
{
  public:
    explicit Record(const wirec::msg_desc &d);
    ~Record();
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    // 0 or the engine's error.
    int32_t decode(const uint8_t *data, uint64_t len);
    const void *get() const { return mem_; }

  private:
    const wirec::msg_desc &d_;
    void *mem_;
    bool filled_ = false;
};

} // namespace tolv
