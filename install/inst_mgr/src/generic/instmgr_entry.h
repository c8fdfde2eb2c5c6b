/* How a typed command becomes an operation: the entry points of the ten
 * verbs, the processing of their word vectors, the VRF of an add source, the
 * SMU list optimisation, the expansion of wildcard package names against the
 * administration plane's answers, and the hand-over of ISSU sub-commands to
 * the running ISSU.
 *
 * Threads: the entry points and the pass-through run on the caller's thread
 * (the service thread, or a data-manager thread); they touch the machine only
 * through the guarded poster and the request-context queue. The wildcard
 * handlers and the inactive-list request run on the reactor thread. */
#ifndef SWD_INSTMGR_ENTRY_H
#define SWD_INSTMGR_ENTRY_H

#include "install_rc.h"
#include "instcm.h"
// clang-format off
#include "pkgdist.h" /* before instcomm_sync.h, which declares its records otherwise */
#include "instcomm_sync.h"
// clang-format on
#include "instmgr_gl.h"
#include "swctl_wire.h"
#include "tolv_instmgr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the option word of prepare, activate and deactivate. */
#define INSTMGR_OPT_ISSU 0x40000000u
#define INSTMGR_OPT_PROC_RESTART 0x20000000u
#define INSTMGR_OPT_RELOAD 0x10000000u
#define INSTMGR_OPT_ISSU_LOAD 0x08000000u
#define INSTMGR_OPT_ISSU_RUN 0x04000000u
#define INSTMGR_OPT_ISSU_CLEANUP 0x02000000u
#define INSTMGR_OPT_ISSU_ABORT 0x01000000u
#define INSTMGR_OPT_AUTO_ABORT_TIMER_OFF 0x00800000u
#define INSTMGR_OPT_PRESERVE_STATE 0x00400000u
#define INSTMGR_OPT_ABORT_DISABLE 0x00200000u
#define INSTMGR_OPT_HA_REQUIRED 0x00100000u
#define INSTMGR_OPT_AUTO_ABORT_CLEANUP 0x00020000u
#define INSTMGR_OPT_NON_TIMER_ABORT_OFF 0x00010000u

/* ---- entry points: (argument record, error text, its size) ---- */
uint64_t instmgr_op_add(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_prepare(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_prepare_pkgs(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_prepare_clean(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_activate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_deactivate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_commit(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_remove(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_extract(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_verify(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_fsm_verify_cli_args_processing(wirec_instcmd_install_operation_start *req, char *cmd, uint32_t cmd_len,
                                                uint32_t **locations, uint32_t *location_cnt, uint32_t *verify_opt);

/* ---- argument processing ---- */
uint64_t instmgr_fsm_cli_args_processing(wirec_instcmd_install_operation_start *req, const char *op_name,
                                         uint32_t items_optional, uint32_t mode_index, char *cmd, uint32_t cmd_len,
                                         char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt, uint32_t **ids,
                                         uint32_t *id_cnt, char *err, uint32_t err_len, uint32_t *wildcard);
void instmgr_build_issu_cmd_str(uint32_t argc, char **argv, uint32_t opt, char *buf, uint32_t size);

/* ---- add source VRF ---- */
extern char *install_add_vrf_int;
uint64_t sdr_instadd_parse_set_vrf_path(char *source);
const char *instmgr_get_add_vrf(void);

/* ---- SMU list optimisation ---- */
uint64_t instmgr_fsm_optimize_smu_list(char ***pkgs, uint32_t **pkg_repos, uint32_t *pkg_cnt);

/* ---- wildcards and the administration plane's lists ---- */
int32_t instmgr_get_inactive_pkgs_req(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_match_wild_card_against_inact_repo(const wirec_tolv_sdr_get_inactive_reply *reply, uint32_t flags,
                                                    uint32_t error, instcm_cxt *cxt);
void instmgr_fsm_match_wild_card_against_repo(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                              uint32_t error, instcm_cxt *cxt);
void instmgr_fsm_match_wild_card_against_swp(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                             uint32_t error, instcm_cxt *cxt);
uint64_t instmgr_fsm_deact_sup_all(const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags, uint32_t error,
                                   instcm_cxt *cxt);

/* ---- ISSU pass-through: 1 handed to the ISSU director, 0 not ---- */
int32_t instmgr_issu_cmd_pass_through(wirec_instcmd_install_operation_start *req, uint32_t background);

/* ---- names of other parts that these call ---- */
void instmgr_fsm_op_prestart_abort(char *text, uint32_t size);
void instmgr_fsm_op_end(void);
void instmgr_fsm_free_op_ctx(void);
uint64_t get_prepare_restart_type(uint32_t *prepared, uint32_t *restart_type, char *key);
uint64_t set_activate_issu_variables(uint32_t flags, uint32_t *skip_pkgs);
uint64_t set_deactivate_issu_variables(uint32_t flags, uint32_t *skip_pkgs);
uint64_t instmgr_fsm_chkpt_write(void);
uint64_t instmgr_delete_replace_commit_marker_file(void);
uint64_t instmgr_fsm_su_activate_cleanup(void);
void instmgr_fsm_ready_go_background(void);
void instmgr_log_internal(char level, uint32_t console, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
uint64_t instmgr_push_op_log_to_rps(instcomm_rp_sync_push_cb_t cb, void *ctx);
int32_t instmgr_get_superseded_pkgs_req(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_get_sw_profile(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_issudir_cmd_req(instcm_cxt *cxt, instcm_evt *evt);

/* A text for the operator outside the operation log: one console message to
 * the attached command client, or, with none attached, the new con_output. */
void instmgr_console_or_con_output(const char *text);

#ifdef __cplusplus
}

#include <string>
#include <string_view>
namespace swd
{
/* The source with the password of its "user:password@" part masked by '*'. */
std::string instmgr_mask_source(std::string_view source);
} // namespace swd
#endif
#endif
