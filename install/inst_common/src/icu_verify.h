// Private helpers of the verifications and the self test: report lines and
// the anomaly flag under the stop of a self test's worker, the rpm output
// check, and the services of libactiveview the load-path check calls.
#pragma once

#include "instcomm_verify.h"
#include "swd/loop.hpp"

#include <cstdint>
#include <string>

extern "C" {
// libactiveview links libswcommon, so it cannot be linked back (the build
// refuses the cycle): its two load-path readers are weak references, bound
// when the program has loaded libactiveview and NULL otherwise.
uint64_t instcomm_ldpath_get_local_ldpath_str(char **ldpath_str, const char *root, int32_t vm_type, char **err_str)
    __attribute__((weak));
uint64_t instcomm_ldpath_get_packages_from_ldpath_str(const char *ldpath_str, char ***pkg_list, int32_t *pkg_count,
                                                      char **err_str) __attribute__((weak));
}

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

// Self-test workers that have not ended yet (a worker past its deadline is
// left to end by itself). Waits at most `clock_ns` of the time-stamp clock
// until none runs; true when none does.
bool wait_self_test_workers(uint64_t clock_ns);

// True in report mode (report_on set).
bool report_mode();
// Writes a line into the report when in report mode with a stream.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void raise_anomaly();

} // namespace icu
