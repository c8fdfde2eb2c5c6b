// The simulation control file ($SWDEPLOY_SIM_CONTROL): lines
// "<verb> <node> <args...>" that the processes of a simulated router append
// (node reloads, the platform stand-ins' inventory, primary, respawn and
// failure lines). One follower reads it for the platform stand-ins and the
// launcher's supervisor alike:
// - it counts only while it is a regular file (not a link) owned by root or by
//   the process's user; otherwise it is as if it were empty;
// - what was appended since the last read is read; a file cut short is read
//   again from its start; a line without its newline waits for it, and one
//   longer than kControlFileMaxLine is dropped;
// - the watch is on the file's directory, for its name, so that a file made
//   or replaced later counts; lines appended while the watch is set up are
//   read by the first read after watch(), which the caller makes.
#pragma once

#include "platform_api.h"

#include "swd/cptr.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace swd
{

inline constexpr size_t kControlFileMaxLine = 4096;

struct ControlLine {
    std::string verb;
    std::string node;
    std::vector<std::string> args;
};

// Splits a line at blanks; nothing for a line without a verb.
PLATFORM_API std::optional<ControlLine> parse_control_line(std::string_view text);

// Appends one line (a '\n' is added) in one write under the file's lock,
// creating the file (0600) when there is none. 0 or an errno value.
PLATFORM_API int append_control_line(const std::string &path, const std::string &line);

class PLATFORM_API ControlFileReader
{
  public:
    explicit ControlFileReader(std::string path = "") : path_(std::move(path)) {}
    ControlFileReader(const ControlFileReader &) = delete;
    ControlFileReader &operator=(const ControlFileReader &) = delete;

    const std::string &path() const { return path_; }
    // Follows another file from its start.
    void reset(std::string path);
    // The complete lines appended since the last read. *restarted is set
    // when the file was cut short and is read again from its start.
    std::vector<ControlLine> read_new(bool *restarted = nullptr);

    // An inotify descriptor (non-blocking, the caller's) that becomes
    // readable when the file's directory changes; invalid (errno set) when it
    // cannot be made.
    UniqueFd watch() const;
    // Reads the pending events of `fd` (from watch()): true when one names
    // the file.
    bool take_events(int fd) const;

  private:
    std::string path_;
    off_t offset_ = 0;
    std::string partial_;
    bool skipping_ = false; // dropping the rest of an over-long line
};

} // namespace swd
