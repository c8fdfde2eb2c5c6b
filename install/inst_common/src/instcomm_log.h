/* The install log of the process, the library's start-up and small debugging
 * aids.
 *
 * instcomm_log appends one time-stamped line to
 * "/var/log/install//<short name>.log" under the node root and rotates the file
 * into gzip-compressed slots "<log>.<n>.gz" (0..255, the 16 newest kept) when
 * it grows past 262144 bytes. It may be called from any thread, before or
 * without instcomm_util_init. */
#ifndef SWD_SWCOMMON_INSTCOMM_LOG_H
#define SWD_SWCOMMON_INSTCOMM_LOG_H

#include "ringlog.h"
#include "ship.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct reactor;

/* Trace handle of the library; zero until instcomm_util_init. */
extern ringlog_handle_t cu_ringlog_hdl;
/* Statistics of the library's rpm queries (zero when not registered). */
extern ship_handle_t icu_rpm_op_counter_hdl;
extern ship_handle_t icu_rpm_op_time_hdl;
/* Mode flag of the node install agent; read by the metadata and load path
 * libraries, never written here. */
extern uint16_t g_inst_common_instagt_su_mode;

/* Items of the "INSTCOMM_UTIL" statistics group. */
#define ICU_STAT_SELF_TEST_QUERY 0
#define ICU_STAT_QUERY_FILES_IN_RPM 1

/* Opens the library's trace buffer (under `parent`, which may be none),
 * enables its run-time configuration on `loop` when given and registers the
 * statistics group. 0, or 1 when the trace buffer cannot be set up. */
uint64_t instcomm_util_init(ringlog_handle_t parent, struct reactor *loop);

/* Appends one line; the format carries its own "\n". Returns 0 normally. */
int instcomm_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes the text as a trace point on `h` (when set) and then through
 * instcomm_log, keeping errno. Every log line of the install libraries goes
 * this way. */
void instcomm_log_with_trace(ringlog_handle_t h, uint32_t id, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Touches every "ringlog.ctrl" file under the directory so that the trace
 * facility dumps the buffers. 0x40101278ca100803 for NULL, 0x40101278ca100815
 * when the directory is missing, else the raw status of the command. */
uint64_t instcomm_dump_ringlogs(const char *dir);

/* Copies a text file into the log, one "  %s" line per line, under "%s:\n". */
void instcomm_dump_file_to_trace(const char *title, const char *path);

/* Runs the install script's clear_install_logs on the directory. */
uint64_t instcomm_clear_install_logs(const char *dir);

/* strdup that records the copy in "/var/log/inst_strdup_log". */
char *instcomm_track_STRDUP(const char *func, int line, const char *text);

/* A list of text lines (build information). */
typedef struct instcomm_build_info {
    char **lines;
    uint32_t count;
} instcomm_build_info_t;

/* One heap text holding every line followed by "\n"; the caller frees it.
 * Always 0; on allocation failure the out-parameter is left as it was. */
uint64_t instcomm_get_build_info(const instcomm_build_info_t *info, char **out);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
