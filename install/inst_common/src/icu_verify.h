// Private helpers of the verifications and the self test: report lines and
// the anomaly flag under the stop of a self test's worker, the rpm output
// check, and the services of libactiveview the load-path check calls.
#pragma once

#include "instcomm_verify.h"
#include "swcommon_deps.h" // the load-path readers of libactiveview (weak)
#include "swd/loop.hpp"

#include <cstdint>
#include <string>

namespace icu
{

// The stop of the self-test worker running on the calling thread (null
// outside a worker). Once stopped, the worker writes nothing more into the
// report or the verification state, since its caller may have closed the
// report already; the worker's waits end early.
void set_worker_stop(const swd::StopToken *stop);
bool worker_stopped();
// Waits `clock_ns` of the time-stamp clock, less when the worker is stopped.
void worker_pause(uint64_t clock_ns);

// True in report mode (report_on set).
bool report_mode();
// Writes a line into the report when in report mode with a stream.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void raise_anomaly();

} // namespace icu
