/* libswstatus: lets a process outside the daemon add lines to the log of the
 * install operation in progress. The library connects to the daemon as a
 * command client on the caller's loop and sends each line as a status-line
 * message; lines written while the daemon is unreachable wait in a queue and
 * leave in order once it is reachable. Lines may be printed from any thread.
 *
 * Results are 0 or a 64-bit result code (rcode.h). */
#ifndef SWD_INSTMGR_STATUS_H
#define SWD_INSTMGR_STATUS_H

#include "reactor.h"
#include "ringlog.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_STATUS_API __attribute__((visibility("default")))

/* No event loop given. */
#define INSTMGR_STATUS_RC_NO_LOOP 0x4010133fca100e2bULL
/* The library is not initialised. */
#define INSTMGR_STATUS_RC_NOT_INIT 0x4010133fca100f19ULL

INSTMGR_STATUS_API uint64_t instmgr_status_lib_init(ringlog_handle_t parent, reactor_t *loop);
/* Formats the line (cut to 1023 characters) and queues it, sending the queue
 * at once while connected. */
INSTMGR_STATUS_API uint64_t instmgr_print_status_info2(uint32_t op_id, uint32_t category, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
INSTMGR_STATUS_API uint64_t instmgr_status_lib_destroy(void);
/* 1 when "/misc/config/alternate_cfg.mrk" exists under the node root. */
INSTMGR_STATUS_API int instmgr_is_giso_cfg_applicable(void);

/* Kept entry points without effect. */
INSTMGR_STATUS_API void instmgr_print_status_info(void);
INSTMGR_STATUS_API void instmgr_print_status_info3(void);
INSTMGR_STATUS_API void instmgr_print_status_info4(void);
INSTMGR_STATUS_API void instmgr_indicate_activity(void);
INSTMGR_STATUS_API int instmgr_historylog_get_filename_1(void);
INSTMGR_STATUS_API int instmgr_historylog_get_filename_2(void);
INSTMGR_STATUS_API int instmgr_historylog_get_filename_3(void);
INSTMGR_STATUS_API int instmgr_historylog_get_filename_4(void);
INSTMGR_STATUS_API int instmgr_historylog_save(void);

#ifdef __cplusplus
}
#endif
#endif
