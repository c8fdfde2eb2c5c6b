/* The ISSU hand-over between two instances of the daemon: the sync file that
 * the old primary writes before the switch-over and the new instance reads
 * when it goes active, and the in-process handler of the new instance.
 * Everything here runs on the reactor thread. */
#ifndef SWD_INSTMGR_ISSU_H
#define SWD_INSTMGR_ISSU_H

#include "issudir.h"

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

/* The ISSU director: its connection, made on gl.reactor_loop by
 * instmgr_issudir_init (declared with start-up), and its callbacks. */
void instmgr_issudir_connect_cb(issudir_handle_t h, int32_t status);
void instmgr_issudir_disconnect_cb(issudir_handle_t h, int32_t status);
void instmgr_issudir_error_cb(issudir_handle_t h, uint32_t code);
/* A command's completion: its status becomes a machine event, an
 * operation-log line or the prepare-clean request; `context` is the request
 * context the command was sent with, trusted only once the context library
 * knows it. */
void install_issu_cmd_done_cb(issudir_handle_t h, const issudir_cmd_done_t *reply, uint64_t unused, uint32_t error,
                              uint64_t context);
/* The ISSU's end: done, aborted or aborted with clean-up; the operation is
 * checkpointed afterwards. */
void install_issu_operation_done_cb(issudir_handle_t h, const issudir_op_done_t *notification);
/* After an abort clean-up notification: the running operation's current
 * step becomes the ISSU abort clean-up and the prepare-clean request is
 * queued. */
void install_issu_operation_abort(void);

#ifdef __cplusplus
}
#endif
#endif
