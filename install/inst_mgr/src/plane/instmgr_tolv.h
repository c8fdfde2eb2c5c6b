/* The daemon's side of the administration plane's install manager: the
 * client's start, its connection callbacks, the three unasked messages, and
 * the owners of its replies by request kind. */
#ifndef SWD_INSTMGR_TOLV_H
#define SWD_INSTMGR_TOLV_H

#include "core/instmgr_syslog.h"
#include "instcm.h"
#include "tolv_instmgr.h"
#include "yoss.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The replies the daemon takes: X(kind, setter key). A kind answered
 * through another kind's callback (sdr_install_prepare_clean_lcp) and the
 * kinds never answered have no row. */
// clang-format off
#define INSTMGR_TOLV_REPLIES(X) \
    X(sdr_check_n_set_op, sdr_check_n_set_op_reply) \
    X(sdr_check_sdr_admin_comp, sdr_check_sdr_admin_comp_reply) \
    X(sdr_get_staging_location, sdr_get_staging_location_reply) \
    X(crvm_acti_deacti_cleanup, crvm_acti_deacti_cleanup_reply) \
    X(sdr_inst_crvm_smu_activate, sdr_inst_crvm_smu_activate_reply) \
    X(swdeployd_crvm_smu_deactivate, swdeployd_crvm_smu_deactivate_reply) \
    X(sdr_inst_crvm_smu_prepare, sdr_inst_crvm_smu_prepare_reply) \
    X(sdr_get_ver_pkg_info, sdr_get_ver_pkg_info_reply) \
    X(sdr_install_deactivate, sdr_install_deactivate_reply) \
    X(swdeployd_get_zorv_tol_pkgs, swdeployd_get_zorv_tol_pkgs_reply) \
    X(swdeployd_deactivate_tolv_pkgs_precheck, swdeployd_deactivate_tolv_pkgs_precheck_reply) \
    X(sdr_install_seq_sort_pkgs, sdr_install_seq_sort_pkgs_reply) \
    X(sdr_get_show_inactive, sdr_get_show_inactive_reply) \
    X(sdr_get_superseded, sdr_get_superseded_reply) \
    X(sdr_get_inactive, sdr_get_inactive_reply) \
    X(sdr_get_repo_inv, sdr_get_repo_inv_reply) \
    X(sdr_extract_pre_check_req, sdr_extract_pre_check_reply) \
    X(sdr_extract_distribute_req, sdr_extract_distribute_reply) \
    X(sdr_extract_start_req, sdr_extract_start_reply) \
    X(sdr_install_commit, sdr_install_commit_reply) \
    X(sdr_install_prepare_clean, sdr_install_prepare_clean_reply) \
    X(sdr_install_remove, sdr_install_remove_reply) \
    X(sdr_swp_update, sdr_install_act_swp_update_reply) \
    X(sdr_install_activate, sdr_install_activate_reply) \
    X(sdr_install_prepare_lv, sdr_install_prepare_lv_reply) \
    X(sdr_get_pkg_detail, sdr_get_pkg_detail_reply) \
    X(sdr_execute_cmd, sdr_execute_cmd_reply) \
    X(sdr_inst_add_action_for_tolv, sdr_inst_add_action_for_tolv_reply) \
    X(sdr_inst_remove_action_for_tolv, sdr_inst_remove_action_for_tolv_reply) \
    X(sdr_inst_prepare_action_for_tolv, sdr_inst_prepare_action_for_tolv_reply) \
    X(sdr_inst_activate_action_for_tolv, sdr_inst_activate_action_for_tolv_reply) \
    X(sdr_inst_deactivate_action_for_tolv, sdr_inst_deactivate_action_for_tolv_reply) \
    X(sdr_inst_extract_action_for_tolv, sdr_inst_extract_action_for_tolv_reply) \
    X(sdr_inst_install_commit_for_tolv, sdr_inst_install_commit_for_tolv_reply) \
    X(sdr_inst_show_active_for_tolv, sdr_inst_show_active_for_tolv_reply) \
    X(sdr_inst_show_inactive_for_tolv, sdr_inst_show_inactive_for_tolv_reply) \
    X(sdr_inst_show_commit_for_tolv, sdr_inst_show_commit_for_tolv_reply) \
    X(sdr_inst_show_log_for_tolv, sdr_inst_show_log_for_tolv_reply) \
    X(show_log_detail_last_n_entries_for_tolv, show_log_detail_last_n_entries_for_tolv_reply) \
    X(show_package_for_tolv, show_package_for_tolv_reply) \
    X(show_which_for_tolv, show_which_for_tolv_reply) \
    X(show_request_for_tolv, show_request_for_tolv_reply) \
    X(show_repo_for_tolv, show_repo_for_tolv_reply) \
    X(show_version_for_tolv, show_version_for_tolv_reply) \
    X(show_prepare_for_tolv, show_prepare_for_tolv_reply) \
    X(sdr_install_add_validate, sdr_install_add_validate_reply) \
    X(sdr_install_add_deposit, sdr_install_add_deposit_reply) \
    X(sdr_install_add_distribute, sdr_install_add_distribute_reply) \
    X(sdr_get_sw_profile, sdr_get_sw_profile_reply) \
    X(sdr_master_swp_update, sdr_install_get_master_swp_update_reply) \
    X(instmgr_disk_space_precheck, disk_space_precheck_reply) \
    X(sdr_download_sp, sdr_download_sp_reply) \
    X(sdr_knock_or_add_sp, sdr_knock_or_add_sp_reply) \
    X(sdr_get_pkg_files, get_pkg_files_reply)
// clang-format on

/* The owners of the plane's replies, by request kind: each part of the daemon
 * that sends a request sets the callback that takes its reply at start-up
 * (instmgr_register_all), as the agents' messages have their handlers by
 * message id. The client is given the plane's relays, which call the owner
 * when the reply arrives; a kind without an owner is dropped, as the client
 * drops a kind it has no callback for. */
typedef struct instmgr_tolv_reply_owners {
#define INSTMGR_TOLV_OWNER_SLOT(kind, key) tolv_instmgr_##key##_cb_t kind;
    INSTMGR_TOLV_REPLIES(INSTMGR_TOLV_OWNER_SLOT)
#undef INSTMGR_TOLV_OWNER_SLOT
    /* The unasked progress text of an operation the plane runs. */
    tolv_instmgr_sdr_install_operation_progress_cb_t operation_progress;
    /* The show contexts' part of the repository inventory (a context of
     * label 2, reply NULL when it came without one): true when the show took
     * the answer. */
    bool (*repo_inv_show)(instcm_cxt *cxt, const wirec_tolv_sdr_get_repo_inv_reply *reply);
} instmgr_tolv_reply_owners;

extern instmgr_tolv_reply_owners instmgr_tolv_replies;

/* Sets the owners of the replies plane/ takes itself: the lock, the disk
 * space check, the service packs and the software profiles. */
void instmgr_tolv_register(void);

/* The production queue of a request to the plane (instmgr_ports.plane_queue):
 * as instcm_evt_enqueue2, and a request on the plane's online event with a
 * time limit that the plane leaves unanswered for a while is sent again (the
 * callback called anew), twice at most, before the limit ends the wait. */
int32_t instmgr_plane_queue(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb, uint32_t timeout_s);
/* The number of the plane's connection that came up last (each connection
 * counts one; 0 before the first). */
uint64_t instmgr_tolv_connection(void);

/* Creates the client, registers every callback and starts connecting: 0 or
 * the client's result. Called once the SDR information has arrived. */
uint64_t instmgr_tolv_instmgr_init(void);
void instmgr_tolv_instmgr_connect_cb(tolv_instmgr_handle_t *h, uint32_t status);
void instmgr_tolv_instmgr_disconnect_cb(tolv_instmgr_handle_t *h);
void instmgr_tolv_instmgr_error_cb(tolv_instmgr_handle_t *h, uint32_t code);
void instmgr_tolv_syslog_message_to_zorv_cb(tolv_instmgr_handle_t *h, const wirec_tolv_syslog_message_to_zorv_msg *msg,
                                            uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_install_operation_update_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_install_operation_update_msg *msg,
                                                      uint32_t flags, uint32_t error, void *context);

#ifdef __cplusplus
}
#endif
#endif
