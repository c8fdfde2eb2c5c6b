// Private helpers of libpkgmeta's rpm parts: log macros, results, the rpm
// lock and debug lines on standard error. Owned C resources,
// formatting, quoting and errno results come from the kit (swd/*.hpp).
#pragma once

#include "instcomm_log.h"
#include "instcomm_rpm_mdata.h"
#include "rcode.h"
#include "ringlog.h"

#include <rpm/rpmtypes.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Every line: a trace point on the library's buffer, then the install log.
#define IRPM_LOG(...) instcomm_log_with_trace(instcomm_rpm_ringlog_hdl_g, __LINE__, RINGLOG_LEVEL_INFO, __VA_ARGS__)
#define IRPM_ERR(...) instcomm_log_with_trace(instcomm_rpm_ringlog_hdl_g, __LINE__, RINGLOG_LEVEL_ERROR, __VA_ARGS__)
#define IRPM_LOG_NULL_ARG() IRPM_ERR("Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__)
#define IRPM_LOG_INVALID_ARGS() IRPM_ERR("Invalid argument(s) passed to function %s\n", __func__)

// Debug lines on standard error, gated by libactiveview's verbosity word:
// errors at any non-zero verbosity, entry, exit and command lines above 1,
// per-package lines above 3.
#define IRPM_DEBUG(threshold, ...) irpm::debug_line((threshold), __func__, __LINE__, __VA_ARGS__)

namespace swd::rpmfront
{
struct QueryRequest;
}

namespace irpm
{

// An in-process query of a package database (swd::rpmfront::query), its wait
// for a database locked by another process bounded as an rpm command of the
// runner is (instcomm_rpmdb_read_bounded): given up after 300 s, then the
// database check and one more query. Takes the rpm lock. Returns rpm's exit
// status.
int query_rpmdb(swd::rpmfront::QueryRequest &req, std::string &out, std::string &err);

// Runs `read` on a transaction set of the node root's package database,
// librpm's configuration read for it and freed after it, under the rpm lock
// and a read transaction on the database whose wait for a database locked by
// another process is bounded as query_rpmdb's is (a wait that gave up is
// followed by the database check and one more read). Returns read's status
// (0: success); RC_FAILED when the configuration could not be read or the
// wait gave up, `gave_up` then set.
uint64_t read_node_rpmdb(const std::function<uint64_t(rpmts)> &read, bool &gave_up);

constexpr uint64_t RC_FAILED = RC_INSTLIB_FAILED;
constexpr uint64_t RC_NOMEM = RC_INSTLIB_NOMEM;
constexpr uint64_t RC_NULL = RC_INSTLIB_NULL_ARG;
constexpr uint64_t RC_RINGLOG = 0x40101278ca100811ULL;
constexpr uint64_t RC_RPM_RUNNING = 0x40101278ca100813ULL;

// True when a dependency name contains one of the maker's package texts
// (get_manual_input_pkgs keeps those).
bool is_maker_pkg(const char *name);
bool is_maker_pkg(std::string_view name);

// True in the new package format (the new-format flag of g_inst_pkg_fmt_info).
bool new_pkg_fmt();

// The process-wide rpm lock of libswcommon, held around every use of librpm
// and every rpm command run on the caller's thread. Recursive. Never held by
// a thread while it waits for an rpm worker thread (the worker takes it).
class RpmLock
{
  public:
    RpmLock();
    ~RpmLock();
    RpmLock(const RpmLock &) = delete;
    RpmLock &operator=(const RpmLock &) = delete;
};

// "rpm " or "rpm --root <root> " for rpm commands on a root directory.
std::string rpm_cmd(const char *root);

// Records one command in the library's statistics (counter and histogram of
// the item); nothing while the groups are not registered.
void stat_update(uint32_t item, uint64_t elapsed_ns);

void debug_line(int threshold, const char *func, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// Entry and exit lines of a function on standard error (verbosity above 1).
class DebugScope
{
  public:
    explicit DebugScope(const char *func);
    ~DebugScope();
    DebugScope(const DebugScope &) = delete;
    DebugScope &operator=(const DebugScope &) = delete;

  private:
    const char *func_;
};

} // namespace irpm
