/* The ISSU hand-over between two instances of the daemon: the sync file that
 * the old primary writes before the switch-over and the new instance reads
 * when it goes active, and the in-process handler of the new instance.
 * Everything here runs on the reactor thread. */
#ifndef SWD_INSTMGR_ISSU_H
#define SWD_INSTMGR_ISSU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_ISSU_SYNC_FILE "/var/log/install/instdb/issu_in_progress.txt"
#define INSTMGR_ISSU_MILESTONE_SYNC 4u
#define INSTMGR_ISSU_DEBUG_SCRIPT "instmgr_issu_debug_script"

/* Writes the sync file from gl and the operation record: 0 (also when there
 * is no record: nothing is written) or a result code. */
uint64_t instmgr_issu_sync_write(void);
/* Reads the sync file back into gl and the operation record. */
uint64_t instmgr_issu_sync_read(void);
/* Logs the ISSU options of the current operation. */
void instmgr_issu_dump_options(void);
/* On an ISSU secondary going active: takes the ISSU over, or aborts it. */
void instmgr_issu_in_process_handler(void);

#ifdef __cplusplus
}
#endif
#endif
