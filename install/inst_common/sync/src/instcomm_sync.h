/* Directory synchronisation between route processors (libpeersync).
 *
 * The lead route processor keeps a master file list (MFL) with a version for
 * each registered directory (storage location types 1 to 6) and pushes the
 * files it writes; another route processor compares every received list with
 * its own copy, pulls what is missing or different, deletes what the lead no
 * longer has and reports once when it first reaches initial data sync.
 *
 * Every call and completion runs on the thread of the event loop given to
 * instcomm_rp_sync_init; the library takes no lock. Results are 64-bit codes
 * of facility 0x1278 (0x40101278ca100806 before instcomm_rp_sync_init). */
#ifndef SWD_PEERSYNC_INSTCOMM_SYNC_H
#define SWD_PEERSYNC_INSTCOMM_SYNC_H

#include "peersync_api.h"
#include "pkgdist_data_send.h"
#include "reactor.h"
#include "ringlog.h"
#include "wirec_inst_sync.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INST_SYNC_LOC_MAX 6 /* storage location types are 1 to 6 */

/* Files to push, by storage location type (slot 0 unused); filled by
 * instcomm_rpsync_allstoragefilelist_add_file, at most 255 names a type. */
typedef struct inst_storage_filelist {
    char **files[INST_SYNC_LOC_MAX + 1];
    uint8_t count[INST_SYNC_LOC_MAX + 1];
} inst_storage_filelist;

/* Completion of a push: the data status of package distribution. */
typedef pkgdist_data_status_cb_t instcomm_rp_sync_push_cb_t;
/* Called once, with its data, when the node first reaches initial data sync. */
typedef void (*instcomm_rp_sync_idt_cb_t)(void *data);
/* The lines (after their level and stamp) with which a daemon that took over
 * closes the log of an operation cut off before its end, not knowing how it
 * ended: as aborted, or (its work done, only its end left) as finished. A
 * log closed so is no record of the operation's end; one with a real end,
 * from another route processor, takes its place. */
#define INST_SYNC_CUT_OFF_ABORTED_FMT "Install operation %u aborted due to node reload/failover\n"
#define INST_SYNC_CUT_OFF_FINISHED_FMT                                                                                 \
    "Install operation %u was closed as finished by a route processor that took over\n"
/* Called with an operation's log (id and bytes, lent for the call) that holds
 * the operation's end here and that the lead's differing copy did not
 * replace: the lead missed that end, and the host hands it to the lead. Once
 * for each copy of the lead's; a 0 return (the log not handed on) has it
 * called again at the next list. */
typedef int (*instcomm_rp_sync_ended_log_cb_t)(uint32_t op_id, const char *text, uint32_t size, void *data);

PEERSYNC_API uint64_t instcomm_rp_sync_init(ringlog_handle_t trace, reactor_t *loop);
/* Registers `dir` as repository `type` (1 to 6); `value` is its card class. */
PEERSYNC_API void instcomm_rp_sync_set_dir(uint32_t type, const char *dir, uint32_t value);
PEERSYNC_API void instcomm_rp_sync_unset_dir(uint32_t type);
PEERSYNC_API uint64_t instcomm_rp_sync_set_dirty(uint32_t type);

/* Fills `msg` (zeroed by the caller, released with
 * wirec_inst_sync_mfl_free_ext and free) with the master lists of every
 * registered repository but the boot-image one, or of that one alone. */
PEERSYNC_API uint64_t instcomm_rp_sync_get_mfl(wirec_inst_sync_mfl *msg);
PEERSYNC_API uint64_t instcomm_tftpboot_rp_sync_get_mfl(wirec_inst_sync_mfl *msg);
PEERSYNC_API void instcomm_rp_sync_print_mfl(const wirec_inst_sync_mfl *msg);
/* Compares a received master list with the local copies, pulls and deletes. */
PEERSYNC_API uint64_t instcomm_rp_sync_process_mfl(const wirec_inst_sync_mfl *msg);

/* Pushes `n` names relative to the repository of `type` to the other route
 * processors; xact_id 0 takes the next push transaction id (from 300). */
PEERSYNC_API uint64_t instcomm_rp_sync_push_files(char **names, uint32_t n, uint32_t type, uint32_t prio,
                                                  uint32_t xact_id, instcomm_rp_sync_push_cb_t cb, void *ctx);
PEERSYNC_API void instcomm_rp_sync_set_idt_cb(instcomm_rp_sync_idt_cb_t cb, void *data);
PEERSYNC_API void instcomm_rp_sync_set_ended_log_cb(instcomm_rp_sync_ended_log_cb_t cb, void *data);
PEERSYNC_API void instcomm_rp_sync_mark_non_modular(void);

PEERSYNC_API int32_t instcomm_rpsync_allstoragefilelist_add_file(const char *file_name, uint32_t type,
                                                                 inst_storage_filelist *list);
PEERSYNC_API void instcomm_rpsync_allstoragefilelist_free(inst_storage_filelist *list);
/* Pushes every non-empty type (priority 0: 2); `client_cb` gets (1 when any
 * push failed else 0, ...) once after the last. */
PEERSYNC_API int32_t instcomm_rpsync_allstoragefilelist_push_files(inst_storage_filelist *list, uint32_t prio,
                                                                   void *unused, instcomm_rp_sync_push_cb_t client_cb);
PEERSYNC_API void instcomm_rpsync_all_storage_files_send_cb(uint64_t status, uint32_t value, uint32_t xact_id,
                                                            void *ctx, pkgdist_node_status *nodes, uint32_t count);

#ifdef __cplusplus
}
#endif
#endif
