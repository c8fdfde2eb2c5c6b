// Private to libswcommon: its log macros and result codes.
#pragma once

#include "instcomm_log.h"
#include "rcode.h"
#include "ringlog.h"

#include <cstdint>
#include <string>

// Every line: a trace point on the library's buffer, then the install log.
#define ICU_LOG(...) instcomm_log_with_trace(cu_ringlog_hdl, __LINE__, RINGLOG_LEVEL_INFO, __VA_ARGS__)
#define ICU_ERR(...) instcomm_log_with_trace(cu_ringlog_hdl, __LINE__, RINGLOG_LEVEL_ERROR, __VA_ARGS__)
#define ICU_DBG(...) instcomm_log_with_trace(cu_ringlog_hdl, __LINE__, RINGLOG_LEVEL_DEBUG, __VA_ARGS__)

// The argument check of the library's functions.
#define ICU_LOG_NULL_ARG() ICU_ERR("Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__)

namespace icu
{

constexpr uint64_t RC_MISSING = 0x40101278ca100815ULL;

// The package-listing script's path, whole (a node root of any length), and
// its VM word into `vm_word` when given (see
// instcomm_get_rpm_tool_location).
std::string rpm_tool_location(std::string *vm_word = nullptr);

} // namespace icu
