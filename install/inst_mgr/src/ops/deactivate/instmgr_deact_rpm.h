// The rpm removal test of the deactivate, off the reactor: rpm runs by
// argument vector in a process group of its own on a worker thread, and the
// reactor's timer bounds it. A run that outlasts the limit is killed, the
// rpm database's stale lock files are removed and the test runs once more;
// a second hang fails it. Used on the reactor thread only.
#pragma once

#include "treetimer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace instmgr_deact
{
// Seconds a run of the removal test may take before it counts as hung.
constexpr int32_t k_rpm_limit_s = 300;

// What a removal test ended with: 0 when rpm accepts the removal or fails
// without saying why, else INSTMGR_RC_FAILED (rpm refused, with its words in
// `text`, or it hung twice, or the database could not be cleaned).
struct RpmVerdict {
    uint64_t rc = 0;
    std::string text;
};

// Runs `argv` ("rpm" ...) with its output kept in the command log `log`
// (under the node root; never written through a link), and calls done on the
// reactor when it ended. A hung run is retried only while wanted() holds
// (the step that asked is still waiting). A test already running is stopped
// first. 0, or the errno value when the worker could not start (done is then
// never called).
int start_rpm_test(std::vector<std::string> argv, const char *log, std::function<bool()> wanted,
                   std::function<void(RpmVerdict)> done);
// Stops a test under way: its rpm is killed and done is never called.
void stop_rpm_test();
} // namespace instmgr_deact

extern "C" void instmgr_deact_rpm_timer_cb(treetimer_leaf_t *leaf, void *ctx);
