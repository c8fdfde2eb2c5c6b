// The package check's helpers for running tools without a shell, shared by
// the prepare, the commit, the deactivate and the which view: a program run
// by argument vector with its command log, the package cache's paths and
// directory listing, and the string lists the checks build.
#ifndef SWD_INSTMGR_PREP_RUN_H
#define SWD_INSTMGR_PREP_RUN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace prepchk
{
// Paths of the package cache and the command logs, under the node root.
std::string cache_path(const char *name);
std::string restart_type_log();
std::string compat_log();

// A file name that may become one component of a path: not empty, not "."
// or "..", without "/", blanks or control characters, and short enough.
bool name_ok(const char *name);

// Runs a program by its argument vector (argv[0] looked up on PATH when it
// holds no "/"), without a shell and in the daemon's working directory.
// Its standard output is kept in *out (at most `keep` bytes) when out is
// given, with its standard error too when `with_err`; everything it writes
// is appended to the command log `log_path`. Returns the wait status, or -1
// when it could not run.
int run(const std::vector<std::string> &argv, const std::string &log_path, std::string *out = nullptr, size_t keep = 0,
        bool with_err = false);
// Appends a copy of `text` ("" for none) to a null-terminated heap list of
// `cnt` strings; false when memory runs out.
bool push_str(char **&list, uint32_t cnt, const char *text);
// Logs the failed allocation in `fn` and gives INSTMGR_RC_NOMEM.
uint64_t no_memory(const char *fn, int line);
// The entries of `dir` that `keep` accepts, as "<dir>/<name>" in directory
// order: 0, the errno when it cannot be opened, INSTMGR_RC_SYNTAX for a name
// that may not become a path (logged for `fn`).
uint64_t list_dir(const std::string &dir, bool (*keep)(const char *name), const char *fn,
                  std::vector<std::string> &out);
// Copies the cache file `name` into `dir` by a filesystem call: 0, or
// INSTCOMM_RC_FAILED with the reason in the command log.
uint64_t copy_to(const char *name, const std::string &dir, const std::string &log_path, const char *fn);
// Appends a line to a command log.
void log_append(const std::string &log_path, const std::string &text);
// The argument vector as one line for the logs.
std::string joined(const std::vector<std::string> &argv);
} // namespace prepchk
#endif
