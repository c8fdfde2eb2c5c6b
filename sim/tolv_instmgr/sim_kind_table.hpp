// The plane's request kinds as one table: per kind its behaviour and how the
// request road treats it. A kind without a behaviour is answered "not
// supported" (Plane::behave); building one is writing its behaviour in the
// sim_kinds*.cpp file of its family and naming it in its row.
#pragma once

#include "sim_plane.hpp"

#include <cstdint>

namespace tolvsim
{

using Behaviour = void (*)(Plane &, Call &);

struct KindRow {
    uint32_t kind = 0;
    Behaviour behave = nullptr; // nullptr: not supported
    // The request has no SDR header.
    bool headerless = false;
    // Its effect must not happen twice when the daemon sends it again after a
    // reconnection: the reply is kept by request content.
    bool replayed = false;
    // The behaviour may leave file work for the pool (Call::jobs).
    bool file_work = false;
    // The kind's own form of the "malformed" fault, acting on the reply
    // record (nullptr: the reply is sent with a field longer than its payload).
    void (*malformed)(Call &) = nullptr;
    // A long kind: the step its operation update and progress text name,
    // sent to the requester before the reply (nullptr: not a long kind).
    const char *step = nullptr;
    // The daemon waits for the reply without a time limit (in some of its
    // uses): a fault never drops it, since nothing would end the wait.
    bool unbounded = false;
};

// The row of a kind 1-60; an empty row for any other number.
const KindRow &kind_row(uint32_t kind);

} // namespace tolvsim
