// Helpers shared by the sources of libactiveview (not installed, not
// exported). Owned C resources, heap copies, formatting, quoting and errno
// results come from the kit (swd/*.hpp).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "pkg_fmt_info.h"
#include "rcode.h"

namespace ldpath
{

constexpr uint64_t kFailed = RC_INSTLIB_FAILED;              // generic failure
constexpr uint64_t kNoMem = RC_INSTLIB_NOMEM;                // out of memory
constexpr uint64_t kNullArg = RC_INSTLIB_NULL_ARG;           // null argument or failed bounded copy
constexpr uint64_t kNoPkgs = RC_MAKE(RC_FAC_INSTLIB, 0x808); // activation or deactivation with no packages

// The package format in force: the low byte of the shared record's flag,
// read each time it is needed.
inline bool new_pkg_fmt()
{
    return (g_inst_pkg_fmt_info.is_new_pkg_fmt & 0xffu) != 0;
}

inline const char *tf(bool v)
{
    return v ? "TRUE" : "FALSE";
}
inline const char *or_null(const char *s)
{
    return s ? s : "null";
}

// One debug line on standard error when the debug level is above the
// threshold, with the prefix that g_inst_common_debug_prefix selects. op is
// the operation's name and line the source line (prefix kind 2).
void debug_line(unsigned threshold, const char *op, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Appends one line, without prefix, to the load-path log file; a file that
// cannot be opened drops the line.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Local time of the real-time clock as "%b %d %H:%M:%S" and its
// milliseconds; "<Unknown Time>       : " and 0 when the clock fails.
void wall_time(char (&text)[24], long &millis);

// The operator error text of one operation: "E:" segments, each message's
// last line end turned into ';' (or ';' appended), at most 2048 bytes.
// Called operations receive place(); whatever they hand in stays first.
class ErrText
{
  public:
    static constexpr size_t kSize = 2048;
    ErrText() = default;
    ~ErrText();
    ErrText(const ErrText &) = delete;
    ErrText &operator=(const ErrText &) = delete;

    char **place() { return &text_; }
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Hands the text to the caller's place when that is empty, else frees it.
    void deliver(char **caller);

  private:
    char *text_ = nullptr;
};

// Timing and counting of one rpm query in the library's statistics.
enum RpmQueryKind : uint32_t { kFilesQuery = 0, kPkgListQuery = 1 };
class RpmQueryStats
{
  public:
    explicit RpmQueryStats(RpmQueryKind kind);
    void done(); // records the elapsed time and counts the query (once)

  private:
    RpmQueryKind kind_;
    uint64_t start_ = 0;
    bool timed_ = false;
    bool done_ = false;
};

// A test or debug marker file: honoured only when it is a regular file owned
// by root below the node root. An honoured marker is removed, so it acts once.
bool take_marker(const char *abs_path);

// root (may be null) followed by abs, below the node root. Empty when the
// result does not fit in 4095 characters.
std::string path_below_root(const char *root, const char *abs);

// Runs an operation's body so that no exception leaves the library: a failed
// allocation becomes the out-of-memory result.
template <typename Body> auto no_throw(Body &&body, decltype(body()) on_failure = kNoMem) noexcept
{
    try {
        return body();
    } catch (...) {
        return on_failure;
    }
}

} // namespace ldpath

// Debug line of the operation named by kOp in scope.
#define LDP_DBG(th, ...) ::ldpath::debug_line((th), kOp, __LINE__, __VA_ARGS__)
