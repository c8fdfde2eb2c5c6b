/* The daemon's handling of the administration plane's answers: add steps,
 * software profiles, disk space and service packs. The reply callbacks
 * themselves are declared by instmgr_tolv.h; this header holds the helpers
 * they share and the handlers of other parts they hand the answers to.
 *
 * Everything here runs on the reactor thread. */
#ifndef SWD_INSTMGR_REPLIES_H
#define SWD_INSTMGR_REPLIES_H

#include "install_rc.h"
#include "instcm.h"
#include "instmgr_tolv.h"
#include "operschema_records.h"
#include "regtree.h"
#include "wirec_inst_admin.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTMGR_SP_CACHE "/install/instmgr_cache/"

/* ---- software profiles ---- */
void instmgr_init_sw_profile_from_cb(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags, uint32_t which,
                                     uint32_t error);

/* ---- disk space and service packs ---- */
void instmgr_fsm_tolv_disk_space_precheck_reply_handler(const wirec_tolv_instmgr_disk_space_precheck_reply *reply,
                                                        uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_download_sp_reply_handler(wirec_tolv_sdr_download_sp_reply *reply, uint32_t flags, uint32_t error,
                                           void *context);
uint64_t instmgr_add_sp_pkgs_prep_list(const char *sp_name, const char *dir);
uint64_t instmgr_filter_inactive_sps(char **sp_names, uint32_t count, char ***inactive, uint32_t *inactive_cnt,
                                     char **active, uint32_t active_cnt);
uint64_t instmgr_sp_deactivate_precheck(char ***sp_names, uint32_t *count, char **active, uint32_t active_cnt);
uint64_t instmgr_setup_deactivation_parameters(char ***sp_names, uint32_t *count, char **active, uint32_t active_cnt);
void instmgr_fsm_tolv_knock_or_add_sp_reply_handler(const wirec_tolv_sdr_knock_or_add_sp_reply *reply, uint32_t flags,
                                                    uint32_t error, void *context);

/* ---- handlers of the operations' own parts ---- */
void instmgr_fsm_add_tolv_validate_reply_handler(const wirec_tolv_sdr_install_add_validate_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context);
void instmgr_fsm_add_tolv_deposit_reply_handler(const wirec_tolv_sdr_install_add_deposit_reply *reply, uint32_t flags,
                                                uint32_t error, void *context);
void instmgr_fsm_add_tolv_distribute_reply_handler(const wirec_tolv_sdr_install_add_distribute_reply *reply,
                                                   uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_remove_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                                   uint32_t error, void *context);
void instmgr_fsm_prep_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context);
void instmgr_fsm_match_wild_card_against_swp(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                             uint32_t error, instcm_cxt *cxt);
void instmgr_fsm_rmv_tol_remove(const wirec_tolv_sdr_install_remove_reply *reply, uint32_t flags, uint32_t error,
                                void *context);
void instmgr_fsm_swc_act_swp_update(const wirec_tolv_sdr_swp_update_reply *reply, uint32_t flags, uint32_t error,
                                    void *context);
void instmgr_fsm_swc_sort_pkgs_reply_handler(const wirec_tolv_sdr_install_seq_sort_pkgs_reply *reply, uint32_t flags,
                                             uint32_t error, void *context);
void instmgr_fsm_extract_tol_instmgr_get_pre_check_reply(const wirec_tolv_sdr_extract_pre_check_req_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_extract_tol_instmgr_get_redistrib_reply(const wirec_tolv_sdr_extract_distribute_req_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_extract_tol_instmgr_get_start_reply(const wirec_tolv_sdr_extract_start_req_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context);
void instmgr_add_tolv_get_staging_location_reply_handler(const wirec_tolv_sdr_get_staging_location_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_prep_tolv_prep_lv(const wirec_tolv_sdr_install_prepare_lv_reply *reply, uint32_t flags, uint32_t error,
                                   void *context);
void instmgr_fsm_act_tolv_activate_lv(const wirec_tolv_sdr_install_activate_reply *reply, uint32_t flags,
                                      uint32_t error, void *context);
void instmgr_fsm_deact_tol_deactivate(const wirec_tolv_sdr_install_deactivate_reply *reply, uint32_t flags,
                                      uint32_t error, void *context);
void instmgr_fsm_deact_get_zorv_tol_pkgs_reply(const wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply *reply,
                                               uint32_t flags, uint32_t error, void *context);
void instmgr_fsm_tolv_commit(const wirec_tolv_sdr_install_commit_reply *reply, uint32_t flags, uint32_t error,
                             void *context);
void instmgr_fsm_prep_tolv_prep_clean(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                      uint32_t error, void *context);
void instmgr_fsm_prep_tol_instmgr_get_repo_inv(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                               uint32_t error, void *context);
void instmgr_fsm_rmv_tol_instmgr_get_repo_inv(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);
void instmgr_fsm_prepc_tolv_prep_clean(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                       uint32_t error, void *context);
/* Aborts the running prepare after the plane reported major changes. */
uint64_t instmgr_fsm_abt_prepare_op(void);
/* Sets the version view's package lines: 0 or the failure. */
uint64_t instmgr_edm_sh_ver_update(char **lines, uint32_t count);
/* Starts the nodes' disk-space check with the plane's text. */
uint64_t instmgr_install_disk_space_precheck_zorv(const char *disk_text);
/* Shows the operator what the service packs bring (action: the step's). */
void display_sp_message(char **sp_names, uint32_t count, const char *dir, uint32_t action);
/* Lists the SP rpms a deactivation leaves in place. */
void instmgr_display_sp_rpms(char **sp_names, uint32_t count);
/* Appends names to a list, skipping a name that matches the start of an
 * entry already there: 0 or an error code. */
uint64_t instmgr_add_to_list(char ***list, uint32_t *count, char **names, uint32_t name_cnt);

/* ---- the SDR's own views answered from the plane's lists ----
 * Each takes the suspended data-manager request (the package view's list
 * request) and the reply, which may be NULL, and answers the request. */
void instmgr_edm_show_inactive_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_show_inactive_reply *reply);
void instmgr_edm_show_repository_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *reply);
void instmgr_edm_show_package_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *reply);

/* ---- answers of the views the administration plane serves ----
 * Each takes the suspended data-manager request and answers it; what it is
 * given stays the caller's. */
/* The result a view's request is resumed with when the plane gave no usable
 * answer (no reply, a transport error, no memory for the answer). */
#define INSTMGR_EDM_RC_NO_ANSWER 0xca100e2bu
void instmgr_edm_tolv_show_text_get_resp(const char *text, regtree_edm_req_t *req);
void instmgr_edm_tolv_show_log_get_resp(const char *text, regtree_edm_req_t *req);
void instmgr_edm_tolv_show_inactive_get_resp(const char *text, regtree_edm_req_t *req);
void instmgr_edm_tolv_show_active_get_resp(const instmgr_tolv_show_inst_act_row *rows, uint32_t count,
                                           regtree_edm_req_t *req);
void instmgr_edm_tolv_show_commit_get_resp(const instmgr_tolv_show_inst_commit_row *rows, uint32_t count,
                                           regtree_edm_req_t *req);
void instmgr_edm_tolv_show_log_detail_last_n_entries_get_resp(const instmgr_tolv_show_inst_log_row *rows,
                                                              uint32_t count, regtree_edm_req_t *req);
void instmgr_edm_tolv_show_package_get_resp(const instmgr_tolv_show_inst_package_td *pkg,
                                            const instmgr_tolv_rpm_list_row *rpms, uint32_t count,
                                            regtree_edm_req_t *req);

#ifdef __cplusplus
}

#include <string>
#include <string_view>
namespace swd
{
/* The answer form a read of the plane's active, inactive or committed view
 * asked for (its number: 2, 3 and 64 ask for the structured form), kept
 * per read from its handler to its completion; take gives 0 for a read
 * that set none and forgets the read. */
void tolv_read_form_set(const regtree_edm_req_t *req, uint32_t form);
uint32_t tolv_read_form_take(const regtree_edm_req_t *req);
/* Encodes the record into the suspended read's value and resumes it, or
 * resumes it with the encoding's failure: the failure or 0. */
uint32_t edm_resume_parcel(regtree_edm_req_t *req, const void *record, const parcel_descriptor *desc);
/* The error text of a reply, or "<EMPTY>". */
inline const char *reply_text_or_empty(uint32_t has, const char *text)
{
    return has != 0 && text != nullptr ? text : "<EMPTY>";
}
} // namespace swd
#endif
#endif
