/* The add operation: precheck and source grammar, the remote source's
 * password, the download into the staging directory, the administration
 * plane's validation, deposit and distribution (or the optimised
 * distribution), success, abort and clean-up.
 *
 * Threads: entry actions, request handlers, reply handlers, time-outs and the
 * abort handler run on the reactor thread. The download and the optimised
 * distribution run as workers (swd::Worker) on copies of what they read;
 * their results come back to the reactor, where the state moves on. A
 * time-out or an abort stops a worker and kills the process group of the
 * program it runs; a stopped worker posts nothing. The password answer comes
 * on the service thread and is handed to the reactor. */
#ifndef SWD_INSTMGR_ADD_H
#define SWD_INSTMGR_ADD_H

#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "install_rc.h"
#include "plane/instmgr_replies.h"
#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Source kinds of an add (add_kind of the operation record). */
#define INSTMGR_ADD_SRC_LOCAL 1
#define INSTMGR_ADD_SRC_SCP 2
#define INSTMGR_ADD_SRC_TFTP 3
#define INSTMGR_ADD_SRC_SFTP 4
#define INSTMGR_ADD_SRC_FTP 5
#define INSTMGR_ADD_SRC_HTTP 6
#define INSTMGR_ADD_SRC_HTTPS 7

#define INSTMGR_ADD_STAGING "/install/tmp_staging/"
#define INSTMGR_ADD_IDS_DIR "/var/log/install/instdb/add_ids/"

/* ---- precheck ---- */
void instmgr_fsm_add_precheck(void *uctx);
void instmgr_fsm_add_precheck_timeout(void *uctx);
uint64_t check_and_report_dir_usage_on_err(uint32_t vm_type, const char *dir);
uint64_t tokenise_string(char *text, const char *sep, char **tokens, uint32_t *count);
/* Splits an sftp or ftp source into add_user, add_server and add_path. */
uint64_t instmgr_add_pasrse_for_ftp_sftp(instmgr_fsm_operation *op);
int32_t instmgr_add_tolv_get_staging_location(instcm_cxt *cxt, instcm_evt *evt);

/* ---- password ---- */
void instmgr_fsm_add_get_password(void *uctx);
void instmgr_fsm_add_get_password_timeout(void *uctx);
uint64_t instmgr_add_parse_for_sftp_ftp(char **password, uint32_t *given);
void instmgr_set_sftp_passwd(const char *password);

/* ---- download ---- */
void instmgr_fsm_add_download(void *uctx);
void instmgr_fsm_add_download_timeout(void *uctx);
void instmgr_fsm_add_cancel_download_thread(void);
const char *instmgr_copy_err_str(uint32_t code);
int64_t instmgr_get_free_space_kb(const char *dir);

/* ---- validate, deposit, distribute ---- */
void instmgr_fsm_add_validate(void *uctx);
void instmgr_fsm_add_deposit(void *uctx);
void instmgr_fsm_add_distribute(void *uctx);
void instmgr_fsm_add_validate_timeout(void *uctx);
void instmgr_fsm_add_deposit_timeout(void *uctx);
void instmgr_fsm_add_distribute_timeout(void *uctx);
int instmgr_fsm_add_is_no_optim(void *uctx);
int32_t instmgr_fsm_add_tolv_validate(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_add_tolv_deposit(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_add_tolv_distribute(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_add_cancel_distribute_thread(void);

/* ---- success, abort, clean-up ---- */
void instmgr_fsm_add_success(void *uctx);
void instmgr_fsm_add_cleanup(int32_t success);
int32_t instmgr_fsm_add_tolv_clean(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_add_restore_abort_info(void);

/* ---- entry, source VRF, abort ---- */
uint64_t instmgr_op_add(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
extern char *install_add_vrf_int;
uint64_t sdr_instadd_parse_set_vrf_path(char *source);
const char *instmgr_get_add_vrf(void);
/* Abort handler (INSTMGR_ABORT_ADD). */
uint64_t instmgr_fsm_add_abort_handler(void);

/* ---- the plane's answers the add takes (its callbacks registered by instmgr_add_register, and the handlers they hand
 * over to) ---- */
void instmgr_tolv_instmgr_get_staging_location_reply_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_get_staging_location_reply *reply,
                                                        uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_install_add_validate_reply_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_install_add_validate_reply *reply,
                                                        uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_install_add_deposit_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_sdr_install_add_deposit_reply *reply,
                                                       uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_install_add_distribute_reply_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_install_add_distribute_reply *reply,
                                                          uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_add_tolv_validate_reply_handler(const wirec_tolv_sdr_install_add_validate_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context);
void instmgr_fsm_add_tolv_deposit_reply_handler(const wirec_tolv_sdr_install_add_deposit_reply *reply, uint32_t flags,
                                                uint32_t error, void *context);
void instmgr_fsm_add_tolv_distribute_reply_handler(const wirec_tolv_sdr_install_add_distribute_reply *reply,
                                                   uint32_t flags, uint32_t error, void *context);
void instmgr_add_tolv_get_staging_location_reply_handler(const wirec_tolv_sdr_get_staging_location_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);

/* The row's start banner and first step. */
void instmgr_add_banner(const instmgr_fsm_operation *op);
bool instmgr_add_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace instmgr_add
{
/* The source kind's word ("scp", "tftp", ...; "local" for 1). */
const char *kind_word(uint32_t kind);
/* The word of the operation's action `index` ("" for none). */
const char *action_word(const instmgr_fsm_operation &op, uint32_t index);
/* "Action %d: install %s action aborted by user\n" of the current action,
 * when the user asked for the abort; true then. */
bool user_aborted(const instmgr_fsm_operation &op);
/* A service-pack name is one path component: [A-Za-z0-9._+-]+, not "." or
 * "..". */
bool sp_name_ok(std::string_view name);
/* Stops the add's workers (download, distribution) and the programs they
 * run. */
void stop_workers();
/* The pass phrase and file of the enciphered password go (file removed,
 * phrase wiped). */
void drop_password_file(instmgr_fsm_operation &op);
/* Non-zero when the add of operation `op_id` recorded its packages under its
 * add id: the plane holds them and what was left of the add was its end. */
uint32_t recorded(uint32_t op_id);
/* When operation `op_id`, cut off and closed as aborted without its
 * checkpoint, was an add (its log's command says so): the plane is sent its
 * abort clean, which takes out of the repository what it deposited for that
 * add, whichever route processor asked. Non-zero when it was an add. */
uint32_t undo_cut_off(uint32_t op_id);
} // namespace instmgr_add
#endif
#endif
