// Private helpers of libswcommon: log macros and small shared pieces.
#pragma once

#include "instcomm_log.h"
#include "rcode.h"
#include "ringlog.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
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

inline uint64_t sys_rc(int err)
{
    return RC_MAKE_ERRNO(RC_FAC_INSTLIB, err);
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using c_ptr = std::unique_ptr<T, FreeDeleter>;

// printf into a std::string.
std::string vformat(const char *fmt, va_list ap);
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The name under which the process was started, without its directory.
const char *short_name();

} // namespace icu
