// Messages the test client sends to platform_events_peer: message i of
// peer_msg_count has peer_msg_size(i) bytes (1 byte up to 64 KiB) of
// peer_msg_byte(i, j).
#pragma once

#include <cstdint>

constexpr uint32_t peer_msg_count = 1000;

constexpr uint32_t peer_msg_size(uint32_t i)
{
    return 1 + static_cast<uint32_t>(uint64_t(i) * 65535 / (peer_msg_count - 1));
}

constexpr uint8_t peer_msg_byte(uint32_t i, uint32_t j)
{
    return static_cast<uint8_t>(i + j * 31);
}

static_assert(peer_msg_size(0) == 1 && peer_msg_size(peer_msg_count - 1) == 65536);
