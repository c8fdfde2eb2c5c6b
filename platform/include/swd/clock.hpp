// Waits, sleeps and wall-clock reads through the time-stamp seam (tstamp.h).
// Only platform/src/tstamp.cpp reads a real clock or sleeps (tools/check-clock
// keeps it so): every wait of the system is measured on the tstamp clock, so
// a test's manual or scaled clock ends it.
#pragma once

#include "platform_api.h"

#include "tstamp.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace swd
{

// A duration in nanoseconds as a timespec.
inline timespec ns_to_timespec(uint64_t ns)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
    t.tv_nsec = static_cast<long>(ns % 1000000000ULL);
    return t;
}

// Real nanoseconds to wait before looking at the tstamp clock again for
// `deadline` (a tstamp value): 0 once it has passed, otherwise the rest in
// real time, cut into slices so that a manual clock that is advanced (or a
// clock scaled meanwhile) is noticed soon.
PLATFORM_API uint64_t clock_slice_ns(uint64_t deadline);

// Sleeps for `clock_ns` of the tstamp clock (with a manual clock: until it
// is advanced past the end).
PLATFORM_API void clock_sleep(uint64_t clock_ns);

// Sleeps for `real_ns` of real time whatever the tstamp clock (manual or
// scaled): for letting work gather before it is handled, such as datagrams in
// a socket that are then read in one call. Never for a time limit or for
// waiting on a peer: those follow the tstamp clock.
PLATFORM_API void pause_real(uint64_t real_ns);

// Waits on `cv` (with `lk` held) until pred() holds or `clock_ns` of the
// tstamp clock have passed; pred()'s value at the end.
template <typename Pred>
bool clock_wait_for(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, uint64_t clock_ns, Pred pred)
{
    const uint64_t deadline = tstamp_get_stamp_fast() + clock_ns;
    while (!pred()) {
        uint64_t ns = clock_slice_ns(deadline);
        if (ns == 0)
            return pred();
        cv.wait_for(lk, std::chrono::nanoseconds(ns));
    }
    return true;
}

// The CLOCK_REALTIME time `real_ns` of real time from now, for the timed
// pthread waits that take an absolute time (pthread_mutex_timedlock,
// pthread_timedjoin_np). Scale a duration of the tstamp clock first
// (tstamp_real_wait_ns).
PLATFORM_API timespec realtime_after(uint64_t real_ns);

// The time of day, for stamps in logs and records, never for measuring a
// wait. False when the clock cannot be read.
PLATFORM_API bool wall_now(timespec &out);

} // namespace swd
