// The package check of a prepare: the restart-type mask of a package list,
// the compatibility check against the active software, and the few helpers
// they share for running tools without a shell.
#ifndef SWD_INSTMGR_PREP_CHECK_H
#define SWD_INSTMGR_PREP_CHECK_H

#include "wirec_inst_admin.h"

#include <cstdint>

extern "C" {
// The restart types the packages of the cache files `rpms` allow, as a mask
// of 0x10000000 reload, 0x20000000 process restart, 0x40000000 ISSU and
// 0x80000000 manual reload (0: not worked out). `iso` given narrows the
// start to reload and ISSU. *mask is written only on success.
uint64_t instmgr_calculate_restart_type(const char *iso, char **rpms, uint32_t rpm_cnt, uint32_t *mask);
// The route-processor RPMs of the cache files `rpms` (and of `iso` when
// given) checked against the software profile `swp`: 0 when compatible or
// skipped, INSTMGR_RC_FAILED not compatible, INSTMGR_RC_SEVERAL_RELEASES a
// package given in two releases.
uint64_t instmgr_compat_check(const char *iso, char **rpms, uint32_t rpm_cnt, const wirec_inst_sw_profile_sdr_ext *swp);
}

#ifdef __cplusplus
#include <cstddef>
#include <string>
#include <vector>

struct instmgr_fsm_operation;

namespace prepchk
{
// What the package rules hand on to the restart type and the prepare input.
struct Check {
    bool crvm = false;          // a cross-VM SMU operation
    uint32_t zorv_cnt = 0;      // router-plane packages
    uint32_t tolv_cnt = 0;      // administration-plane and host packages
    char **archs = nullptr;     // architectures of the last group examined
    uint8_t arch_cnt = 0;       // (the list belongs to the library)
    bool examined = false;      // a file was examined
    uint32_t last_vm = 0;       // VM type of the bundle of the last file examined
    bool sp_all_active = false; // nothing left to prepare: the SP's SMUs are active
};
// The package rules (steps 2 to 10 of the check); 0 or the refusal.
uint64_t rules(instmgr_fsm_operation *op, Check &c);
// The restart type, the prepare input and the nodes, then the state's
// success event (steps 11 to 19); 0 or the failure.
uint64_t prepare_input(instmgr_fsm_operation *op, Check &c);
// The end of the check: the service pack's outcome or the abort (step 20).
void end_check(instmgr_fsm_operation *op, const Check &c, uint64_t rc);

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
#endif
