/* The generic states every operation passes: the administration plane's
 * lock and its release, the disk-space precheck with the service-pack fetch,
 * the start, the end through success or abort, the software-profile update
 * and the system reload requests, and the lock reply of an operation taken
 * up again after a restart.
 *
 * Threads: everything runs on the reactor thread (entry actions, queued
 * request functions, their time limits, the plane's replies), except
 * instmgr_fsm_op_prestart_abort, which entry points call from their own
 * thread: it reports the text there and hands the rest (the lock's release
 * and the end) to the reactor. The request contexts are used under the
 * request-context library's one lock. */
#ifndef SWD_INSTMGR_FSM_GENERIC_H
#define SWD_INSTMGR_FSM_GENERIC_H

#include "install_rc.h"
/* pkgdist.h before instmgr_log.h: the latter then leaves its records alone. */
#include "pkgdist.h"

#include "core/instmgr_log.h"

#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_syslog.h"
#include "instcm.h"
#include "tolv_instmgr.h"
#include "yoss.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_INSTDB "/var/log/install/instdb/"
#define INSTMGR_PREP_CHKPT INSTMGR_INSTDB "prepare_chkpt"
#define INSTMGR_OP_CHKPT INSTMGR_INSTDB "operation_checkpoint"
/* The manual-reload marker: in a directory only root writes, and left out of
 * the install database's mirror, since the reload it asks for is that of the
 * node that keeps it. */
#define INSTMGR_MANUAL_RELOAD "/var/log/install/manual_reload"

/* Context labels of the daemon's templates. */
#define INSTMGR_LABEL_OP 1
#define INSTMGR_LABEL_SHOW 2
#define INSTMGR_LABEL_LOCK 3
#define INSTMGR_LABEL_UNLOCK 4

/* ---- lock (CHECK_TOLVARAN_OP) ---- */
void instmgr_fsm_check_tolvaran_op(void *uctx);
int32_t instmgr_fsm_evt_tolv_instmgr_check_n_set_op(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_check_n_set_op_reply_handler(const wirec_tolv_sdr_check_n_set_op_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);
int32_t instmgr_fsm_evt_tolv_instmgr_unset_op(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_reconnect_n_set_op(void);
void instmgr_log_op_start_banner(const char *command, int32_t id_cnt, char **pkgs, uint32_t pkg_cnt, const char *user);
void instmgr_tolv_instmgr_check_n_set_op_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_check_n_set_op_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context);
void instmgr_fsm_check_n_set_op_restart_reply_handler(const wirec_tolv_sdr_check_n_set_op_reply *reply, uint32_t flags,
                                                      uint32_t error, void *context);

/* ---- disk-space precheck (DISK_SPACE_PRECHECK) ---- */
void instmgr_fsm_disk_space_precheck(void *uctx);
int32_t instmgr_fetch_sp(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_start_disk_space_precheck(void);
int32_t instmgr_tolv_do_disk_space_precheck(instcm_cxt *cxt, instcm_evt *evt);

/* ---- start (START) and the ISSU options ---- */
void instmgr_fsm_op_start(void *uctx);
uint64_t get_prepare_restart_type(uint32_t *prepared, uint32_t *restart_type, char *key);
uint64_t set_activate_issu_variables(uint32_t flags, uint32_t *skip);
uint64_t set_deactivate_issu_variables(uint32_t flags, uint32_t *skip);
uint64_t instmgr_fsm_get_time_str(char *buf);

/* ---- software profile and system reload ---- */
int32_t instmgr_tolv_update_sps_in_swp(instcm_cxt *cxt, instcm_evt *evt);
uint64_t instmgr_fsm_sys_reload(void);
/* 1 when any field of the software-profile entry, or of the image entry
 * embedded in it, is present; else 0 (also for NULL). */
uint32_t instmgr_swp_entry_has_data(const wirec_inst_sw_profile *entry);

/* ---- success, abort, done and the end ---- */
void instmgr_fsm_op_success(void *uctx);
uint64_t instmgr_fsm_default_abort(void);
void instmgr_fsm_op_abort(void *uctx);
void instmgr_fsm_op_done(void *uctx);
void instmgr_fsm_op_release_lock(void);
void instmgr_fsm_unset_op_reply_handler(const wirec_tolv_sdr_check_n_set_op_reply *reply, uint64_t flags,
                                        uint64_t error, void *context);
void instmgr_fsm_op_end(void);
/* Writes the operation's final lines to its log only (DONE, before the
 * checkpoint goes), so that a daemon cut off later finds the end there, and
 * pushes the log to the other route processors; `pushed` is called when that
 * push completed. 1 when the push was started (`pushed` will be called), 0
 * when nothing was written or the push could not start. */
uint32_t instmgr_fsm_log_final_lines(instcomm_rp_sync_push_cb_t pushed, void *ctx);

/* The manual-reload marker "Op_id <n>": set by the success of an activation
 * or deactivation whose software runs only after the nodes reload; pending
 * (1, with the operation's id in *op_id) while it is a regular file of root,
 * not a link, written since the node's last boot; cleared by the first start
 * of the daemon after its node booted, which is the reload it asked for. */
void instmgr_manual_reload_set(uint32_t op_id);
int instmgr_manual_reload_pending(uint32_t *op_id);
void instmgr_manual_reload_clear(void);

void instmgr_fsm_free_op_ctx(void);
void instmgr_fsm_op_prestart_abort(char *text, uint32_t size);

/* Shows a text to the user: one console message to the attached command
 * client (a failure logged under `func`), or, with none attached, the text
 * replaces con_output. */
void instmgr_fsm_show_user(const char *func, const char *text);
/* The SDR header every request of an operation carries (process name
 * "swdeployd", every field present); the name is gl.sdr_name, not a copy. */
void instmgr_fsm_fill_sdr_hdr(wirec_tolv_sdr_hdr *h);
/* Removes the entries of `dir` (an absolute path under the node root) whose
 * names match the glob pattern, other than directories, without following
 * links: the shell's "rm -f <dir>/<pattern>". 0 or a failed-call code. */
uint64_t instmgr_remove_matching(const char *dir, const char *pattern);
/* Sets the record's error_text to "ERROR!! failed <phrase>\n". */
void instmgr_fsm_set_error_text(const char *phrase);

/* ---- the resume from the checkpoint (the resume points' handlers) ---- */
/* The line in the install log and the operation's. */
void instmgr_resume_say(const char *log_text, const char *op_text);
/* Both logs' line that the interrupted operation is aborted. */
void instmgr_resume_say_aborting(void);
/* Posts `event` for the resume; a failed post gives the operation up (its
 * checkpoint, its record and its state in gl), a refused one leaves it. */
void instmgr_resume_post(instmgr_fsm_poster_t poster, uint32_t event);
/* Posts the event by which `point` re-enters its state from IDLE, as
 * instmgr_resume_post; nothing for a point without one. */
void instmgr_resume_post_event(uint32_t point);
/* The common handler: "initiating install operation again" in both logs,
 * then the point's event. */
void instmgr_resume_again(uint32_t point);

/* ---- owned by the daemon's other parts ---- */
uint64_t instmgr_fsm_chkpt_write(void);
uint64_t instmgr_fsm_optimize_smu_list(char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt);
/* The prepare clean's reply for the record of the first-spawn clean-up: 1
 * when `op` is that record (then released), 0 for any other. */
uint32_t instmgr_fsm_first_spawn_clean_reply(struct instmgr_fsm_operation *op);
void instmgr_fsm_post_op_check_self_check_status(void *uctx);

#ifdef __cplusplus
}

namespace swd
{
/* The lock request to the administration plane, with the header: `set` 1
 * takes the lock, 0 releases it. */
wirec_tolv_sdr_check_n_set_op_req lock_request(uint8_t set);
} // namespace swd
#endif
#endif
