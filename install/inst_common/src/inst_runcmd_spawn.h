// The core of the piped runners: a shell command started with posix_spawn in
// a process group of its own, its standard output and standard error read on
// two pipes together, an optional time budget that kills the whole group, and
// an optional secret handed over on an inherited descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace icu
{

// The environment variable that names the descriptor on which a secret
// command reads its secret (to the end of file).
inline constexpr const char *SECRET_FD_ENV = "SWD_SECRET_FD";
// The descriptor number the secret has in the command.
inline constexpr int SECRET_FD = 3;
// Longest secret handed over (one pipe write that cannot block).
inline constexpr size_t MAX_SECRET = 4096;

// True when the command uses something that /bin/sh (a plain POSIX shell)
// reads differently from bash or not at all; such commands run with bash.
bool cmd_needs_bash(std::string_view cmd);

// A command that needs no shell: a program, its words (quotes removed) and
// redirections of descriptors 0 to 2, in the order written.
struct SimpleCmd {
    struct Redirect {
        int fd = 1;
        int from_fd = -1; // ">&m": a copy of descriptor m, no file
        std::string path;
        int flags = 0; // open flags of the file
    };
    std::vector<std::string> argv;
    std::vector<Redirect> redirects;
};

// The command as a program to start directly, when it is made only of plain
// or quoted words without expansions ($, `, \ in double quotes, globs,
// ~, comments), of redirections "[n]> file", "[n]>> file", "< file" and
// "[n]>&m", and its first word is not something a shell runs itself.
std::optional<SimpleCmd> parse_simple_cmd(std::string_view cmd);

struct PipedRun {
    const char *cmd = nullptr;
    size_t keep_out = 0;       // bytes of standard output kept for the caller
    bool log_out = true;       // standard output chunks go to the log
    bool log_err = true;       // standard error chunks go to the log
    size_t keep_err = 0;       // bytes of standard error kept (not logged then)
    bool time_limit = true;    // the 360-second budget (lifted by /tmp/wise)
    std::string_view secret{}; // handed over on SECRET_FD when not empty
    bool with_secret = false;  // the command gets a secret descriptor
};

struct PipedResult {
    bool started = false; // false: nothing ran (the cause is logged)
    bool timed_out = false;
    bool read_error = false;
    int status = -1;      // wait status, -1 when the child could not be reaped
    std::string out;      // the first keep_out bytes of standard output
    size_t out_total = 0; // bytes of standard output in all
    char out_last = 0;    // its last byte
    std::string err;      // the first keep_err bytes of standard error
};

// Runs the command and reaps it: a simple command (above) as its program, any
// other with a shell. The child leads its own process group, which a
// time-out and an aborted wsystem_wrap kill as a whole. A program that
// cannot be found or opened, or a redirection file that cannot be opened,
// ends as a shell would end it (status 127, 126 or 2, its message on
// standard error).
PipedResult run_piped(const PipedRun &run);

// inst_runcmd_outbuff on a ready command. With keep_err > 0 standard error is
// kept in *err (its first keep_err bytes) instead of being logged.
uint64_t runcmd_outbuff(const char *cmd, char *out, uint32_t size, size_t keep_err, std::string *err);

// The main runner with the whole standard output (without its final line
// end) in out, whatever its length.
uint64_t runcmd_output(const char *cmd, std::string &out);

// inst_runcmd on a ready command, with the whole standard output in out.
uint64_t runcmd_popen(const char *cmd, std::string &out);

} // namespace icu
