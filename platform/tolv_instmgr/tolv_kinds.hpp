// What the client and the server know of each kind, expanded from the table
// of tolv_instmgr_table.h: its name, the codec descriptors of its request and
// reply, which callback answers it, and how to call that callback.
#pragma once

#include "tolv_instmgr.h"
#include "wirec_engine.hpp"

#include <cstdint>

namespace tolv
{

// A callback stored without its record type, called back through the
// invoker made for that type.
using generic_cb = void (*)();
using invoker = void (*)(generic_cb cb, tolv_instmgr_handle_t *h, const void *rec, uint32_t flags, uint32_t error,
                         void *context);

struct kind_info {
    uint32_t function;            // 1-60, or 0x4001-0x4003
    const char *name;             // the kind, or the unasked message's setter key
    const wirec::msg_desc *req;   // the request (or unasked message) record
    const wirec::msg_desc *reply; // the reply record of the answering kind; nullptr: never answered
    uint32_t slot;                // the kind whose callback answers it (0: none); the unasked slot index + 1
    invoker call;                 // calls a callback of the reply (or message) record type
};

// The kind of a header function number (1-60, 0x4001-0x4003), or nullptr.
const kind_info *kind_of(uint32_t function);

inline bool is_unasked(uint32_t function)
{
    return function >= TOLV_INSTMGR_FUNC_PROGRESS && function <= TOLV_INSTMGR_FUNC_UPDATE;
}

// Field 1 of the kind's request is the SDR header.
bool has_hdr(const kind_info &k);
const wirec::msg_desc &sdr_hdr_desc();

} // namespace tolv
