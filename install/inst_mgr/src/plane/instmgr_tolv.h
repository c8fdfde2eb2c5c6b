/* The daemon's side of the administration plane's install manager: the
 * client's start, its connection callbacks, the three unasked messages, and
 * the table of reply callbacks the client is given. */
#ifndef SWD_INSTMGR_TOLV_H
#define SWD_INSTMGR_TOLV_H

#include "instmgr_syslog.h"
#include "tolv_instmgr.h"
#include "yoss.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reply callbacks: X(kind, setter key, daemon callback). A kind answered
 * through another kind's callback (sdr_install_prepare_clean_lcp) and the
 * kinds never answered have no row. */
// clang-format off
#define INSTMGR_TOLV_REPLIES(X)                                                                                        \
    X(sdr_check_n_set_op, sdr_check_n_set_op_reply, instmgr_tolv_instmgr_check_n_set_op_reply_cb)                      \
    X(sdr_check_sdr_admin_comp, sdr_check_sdr_admin_comp_reply, instmgr_sdr_check_sdr_admin_comp_reply_cb)             \
    X(sdr_get_staging_location, sdr_get_staging_location_reply, instmgr_tolv_instmgr_get_staging_location_reply_cb)    \
    X(crvm_acti_deacti_cleanup, crvm_acti_deacti_cleanup_reply, instmgr_tolv_instmgr_crvm_acti_deacti_cleanup_reply_cb) \
    X(sdr_inst_crvm_smu_activate, sdr_inst_crvm_smu_activate_reply, instmgr_tolv_instmgr_crvm_smu_activate_cb)        \
    X(swdeployd_crvm_smu_deactivate, swdeployd_crvm_smu_deactivate_reply,                                             \
      instmgr_tolv_instmgr_crvm_smu_deactivate_reply_cb)                                                               \
    X(sdr_inst_crvm_smu_prepare, sdr_inst_crvm_smu_prepare_reply, instmgr_tolv_instmgr_crvm_smu_prepare_cb)            \
    X(sdr_get_ver_pkg_info, sdr_get_ver_pkg_info_reply, instmgr_tolv_instmgr_get_ver_pkg_info_reply_cb)                \
    X(sdr_install_deactivate, sdr_install_deactivate_reply, instmgr_tolv_instmgr_deactivate_reply_cb)                  \
    X(swdeployd_get_zorv_tol_pkgs, swdeployd_get_zorv_tol_pkgs_reply, instmgr_tolv_instmgr_zorv_tol_pkgs_reply_cb)     \
    X(swdeployd_deactivate_tolv_pkgs_precheck, swdeployd_deactivate_tolv_pkgs_precheck_reply,                         \
      instmgr_tolv_instmgr_deact_tolv_pkgs_precheck_reply_cb)                                                          \
    X(sdr_install_seq_sort_pkgs, sdr_install_seq_sort_pkgs_reply, instmgr_tolv_instmgr_seq_sort_pkgs_reply_cb)         \
    X(sdr_get_show_inactive, sdr_get_show_inactive_reply, instmgr_tolv_instmgr_get_show_inactive_reply_cb)             \
    X(sdr_get_superseded, sdr_get_superseded_reply, instmgr_tolv_instmgr_get_superseded_reply_cb)                      \
    X(sdr_get_inactive, sdr_get_inactive_reply, instmgr_tolv_instmgr_get_inactive_reply_cb)                            \
    X(sdr_get_repo_inv, sdr_get_repo_inv_reply, instmgr_tolv_instmgr_get_repo_inv_reply_cb)                            \
    X(sdr_extract_pre_check_req, sdr_extract_pre_check_reply, instmgr_tolv_instmgr_extract_pre_check_reply_cb)         \
    X(sdr_extract_distribute_req, sdr_extract_distribute_reply, instmgr_tolv_instmgr_extract_distribute_reply_cb)      \
    X(sdr_extract_start_req, sdr_extract_start_reply, instmgr_tolv_instmgr_extract_start_reply_cb)                     \
    X(sdr_install_commit, sdr_install_commit_reply, instmgr_tolv_instmgr_commit_reply_cb)                              \
    X(sdr_install_prepare_clean, sdr_install_prepare_clean_reply, instmgr_tolv_instmgr_prep_clean_reply_cb)            \
    X(sdr_install_remove, sdr_install_remove_reply, instmgr_tolv_instmgr_remove_reply_cb)                              \
    X(sdr_swp_update, sdr_install_act_swp_update_reply, instmgr_tolv_instmgr_act_swp_update_reply_cb)                  \
    X(sdr_install_activate, sdr_install_activate_reply, instmgr_tolv_instmgr_install_activate_reply_cb)                \
    X(sdr_install_prepare_lv, sdr_install_prepare_lv_reply, instmgr_tolv_instmgr_install_prepare_lv_reply_cb)          \
    X(sdr_get_pkg_detail, sdr_get_pkg_detail_reply, instmgr_tolv_instmgr_get_pkg_detail_reply_cb)                      \
    X(sdr_execute_cmd, sdr_execute_cmd_reply, instmgr_tolv_instmgr_execute_cmd_reply_cb)                               \
    X(sdr_inst_add_action_for_tolv, sdr_inst_add_action_for_tolv_reply, instmgr_tolv_instmgr_add_action_for_tolv_reply_cb) \
    X(sdr_inst_remove_action_for_tolv, sdr_inst_remove_action_for_tolv_reply,                                         \
      instmgr_tolv_instmgr_remove_action_for_tolv_reply_cb)                                                            \
    X(sdr_inst_prepare_action_for_tolv, sdr_inst_prepare_action_for_tolv_reply,                                       \
      instmgr_tolv_instmgr_prepare_action_for_tolv_reply_cb)                                                           \
    X(sdr_inst_activate_action_for_tolv, sdr_inst_activate_action_for_tolv_reply,                                     \
      instmgr_tolv_instmgr_activate_action_for_tolv_reply_cb)                                                          \
    X(sdr_inst_deactivate_action_for_tolv, sdr_inst_deactivate_action_for_tolv_reply,                                 \
      instmgr_tolv_instmgr_deactivate_action_for_tolv_reply_cb)                                                        \
    X(sdr_inst_extract_action_for_tolv, sdr_inst_extract_action_for_tolv_reply,                                       \
      instmgr_tolv_instmgr_extract_action_for_tolv_reply_cb)                                                           \
    X(sdr_inst_install_commit_for_tolv, sdr_inst_install_commit_for_tolv_reply,                                       \
      instmgr_tolv_instmgr_install_commit_for_tolv_reply_cb)                                                           \
    X(sdr_inst_show_active_for_tolv, sdr_inst_show_active_for_tolv_reply,                                             \
      instmgr_tolv_instmgr_show_active_for_tolv_reply_cb)                                                              \
    X(sdr_inst_show_inactive_for_tolv, sdr_inst_show_inactive_for_tolv_reply,                                         \
      instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb)                                                            \
    X(sdr_inst_show_commit_for_tolv, sdr_inst_show_commit_for_tolv_reply,                                             \
      instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb)                                                              \
    X(sdr_inst_show_log_for_tolv, sdr_inst_show_log_for_tolv_reply, instmgr_tolv_instmgr_show_log_for_tolv_reply_cb)   \
    X(show_log_detail_last_n_entries_for_tolv, show_log_detail_last_n_entries_for_tolv_reply,                         \
      tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb)                                                   \
    X(show_package_for_tolv, show_package_for_tolv_reply, instmgr_tolv_instmgr_show_package_for_tolv_reply_cb)         \
    X(show_which_for_tolv, show_which_for_tolv_reply, instmgr_tolv_instmgr_show_which_for_tolv_reply_cb)               \
    X(show_request_for_tolv, show_request_for_tolv_reply, instmgr_tolv_instmgr_show_request_for_tolv_reply_cb)         \
    X(show_repo_for_tolv, show_repo_for_tolv_reply, instmgr_tolv_instmgr_show_repo_for_tolv_reply_cb)                  \
    X(show_version_for_tolv, show_version_for_tolv_reply, instmgr_tolv_instmgr_show_version_for_tolv_reply_cb)         \
    X(show_prepare_for_tolv, show_prepare_for_tolv_reply, instmgr_tolv_instmgr_show_prepare_for_tolv_reply_cb)         \
    X(sdr_install_add_validate, sdr_install_add_validate_reply, instmgr_tolv_instmgr_install_add_validate_reply_cb)    \
    X(sdr_install_add_deposit, sdr_install_add_deposit_reply, instmgr_tolv_instmgr_install_add_deposit_reply_cb)       \
    X(sdr_install_add_distribute, sdr_install_add_distribute_reply, instmgr_tolv_instmgr_install_add_distribute_reply_cb) \
    X(sdr_get_sw_profile, sdr_get_sw_profile_reply, instmgr_tolv_instmgr_get_sw_profile_reply_cb)                      \
    X(sdr_master_swp_update, sdr_install_get_master_swp_update_reply, instmgr_tolv_instmgr_get_master_swp_update_cb)   \
    X(instmgr_disk_space_precheck, disk_space_precheck_reply, instmgr_tolv_instmgr_disk_space_precheck_reply_cb)       \
    X(sdr_download_sp, sdr_download_sp_reply, instmgr_sdr_download_sp_reply_cb)                                        \
    X(sdr_knock_or_add_sp, sdr_knock_or_add_sp_reply, instmgr_sdr_knock_or_add_sp_reply_cb)                            \
    X(sdr_get_pkg_files, get_pkg_files_reply, instmgr_tolv_instmgr_get_pkg_files_reply_cb)
// clang-format on

#define INSTMGR_TOLV_DECLARE_REPLY(kind, key, cb)                                                                      \
    void cb(tolv_instmgr_handle_t *h, const wirec_tolv_##kind##_reply *reply, uint32_t flags, uint32_t error,          \
            void *context);
INSTMGR_TOLV_REPLIES(INSTMGR_TOLV_DECLARE_REPLY)

/* Creates the client, registers every callback and starts connecting: 0 or
 * the client's result. Called once the SDR information has arrived. */
uint64_t instmgr_tolv_instmgr_init(void);
void instmgr_tolv_instmgr_connect_cb(tolv_instmgr_handle_t *h, uint32_t status);
void instmgr_tolv_instmgr_disconnect_cb(tolv_instmgr_handle_t *h);
void instmgr_tolv_instmgr_error_cb(tolv_instmgr_handle_t *h, uint32_t code);
void instmgr_tolv_instmgr_install_operation_progress_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_install_operation_progress_msg *msg,
                                                        uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_syslog_message_to_zorv_cb(tolv_instmgr_handle_t *h, const wirec_tolv_syslog_message_to_zorv_msg *msg,
                                            uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_install_operation_update_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_install_operation_update_msg *msg,
                                                      uint32_t flags, uint32_t error, void *context);

#ifdef __cplusplus
}
#endif
#endif
