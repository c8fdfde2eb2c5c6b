// Encodings of the two outside records the platform itself writes: the
// API framework's header (`wirec_capi_header`) and the message-channel
// endpoint (`wirec_msgchan_endpoint`). They belong to the codec library, which
// is used whenever it is part of the build; without it a stand-in encoding
// carries the same fields: the present fields in field order (u32 and i32
// big-endian, u8 as is, strings as a 16-bit big-endian length and the bytes),
// then two presence bytes, bit k-1 for field k, lowest byte first.
#pragma once

#include "msgchan.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace swd::wire
{

struct CapiHeader {
    uint16_t presence = 0;   // bit k-1: field k present
    uint32_t function = 0;   // 1
    uint32_t request_id = 0; // 2
    int32_t status = 0;      // 3
    uint8_t final_flag = 0;  // 4
    std::string service;     // 5
    uint32_t address = 0;    // 6
    uint32_t pid = 0;        // 7
    std::string version;     // 8
    std::string argv0;       // 9
    uint32_t sequence = 0;   // 10
};

size_t capi_header_size(const CapiHeader &h);
// Bytes written, or -1 when `room` is too small or a string is too long.
int capi_header_encode(const CapiHeader &h, uint8_t *buf, size_t room);
// 0, or -1 when the bytes are not a header.
int capi_header_decode(const uint8_t *buf, size_t len, CapiHeader &h);

int endpoint_encode(const msgchan_endpoint_t &ep, uint8_t *buf, size_t room);
int endpoint_decode(const uint8_t *buf, size_t len, msgchan_endpoint_t &ep);

} // namespace swd::wire
