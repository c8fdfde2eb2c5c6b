// Inside the platform: the one mechanism through which every loop attachment
// (descriptors, timer trees, channels, message channels, the directory
// service, event managers) puts work on a loop. An attachment is a Source
// held by its owner through a SourcePtr (swd/loop.hpp), whose end detaches it.
#pragma once

#include "reactor.h"
#include "swd/loop.hpp"

#include <cstdint>
#include <functional>
#include <sys/time.h>

namespace swd::loop
{

// Runs on the loop's thread with the libevent event bits (EV_READ, EV_WRITE,
// EV_TIMEOUT) under the loop's rules: one callback at a time, and inside
// zorv_event_dispatch for a manager's loop.
using Fire = std::function<void(short what)>;
// Called by reactor_destroy for a source still attached: the source is
// detached already (its handle stays valid and does nothing more), so the
// owner only forgets the loop. Runs on the destroying thread.
using Gone = std::function<void()>;

// A source watching `fd` for `what` (EV_READ/EV_WRITE, EV_PERSIST added), or,
// with fd -1 and what 0, a timer/user source driven by arm and activate.
// Created disarmed. Empty when the loop is being destroyed or on no memory.
SourcePtr source_new(reactor_t *r, int fd, short what, Fire fire, Gone gone = {});
// Arms the source (with a timeout when tv is given). Any thread.
int source_arm(const SourcePtr &s, const timeval *tv = nullptr);
void source_disarm(const SourcePtr &s);
// Makes the source fire once soon (EV_TIMEOUT bits absent). Any thread.
void source_activate(const SourcePtr &s);

// The real-time wait for a duration of the tstamp clock (tstamp_real_wait_ns),
// at least 1 us so that a due timer still runs through the loop.
timeval real_wait(uint64_t clock_ns);

} // namespace swd::loop

// Loop internals used by the event manager.
namespace swd::loop::managed
{
// Waits once for events of the loop and queues them instead of running them.
// The number of queued events, or -1 when none (woken, stopped, busy).
int collect(reactor_t *r);
// Runs the oldest queued event; false when none was queued.
bool dispatch_one(reactor_t *r);
bool has_queued(reactor_t *r);
} // namespace swd::loop::managed
