/* The views' part of the administration plane's answers: the callbacks of
 * the answers the views own (registered by instmgr_views_tolv_register), the
 * answers of the SDR's own views and of the views the plane serves, and the
 * helpers they share.
 *
 * Everything here runs on the reactor thread. */
#ifndef SWD_INSTMGR_TOLV_EDM_REPLY_H
#define SWD_INSTMGR_TOLV_EDM_REPLY_H

#include "operschema_records.h"
#include "plane/instmgr_tolv.h"
#include "regtree.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the owners of the plane's answers the views take. */
void instmgr_views_tolv_register(void);

/* ---- the plane's answers the views take ---- */
void instmgr_tolv_instmgr_get_ver_pkg_info_reply_cb(tolv_instmgr_handle_t *h,
                                                    const wirec_tolv_sdr_get_ver_pkg_info_reply *reply, uint32_t flags,
                                                    uint32_t error, void *context);
void instmgr_tolv_instmgr_get_show_inactive_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_get_show_inactive_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_get_pkg_detail_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_get_pkg_detail_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context);
void instmgr_tolv_instmgr_execute_cmd_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_execute_cmd_reply *reply,
                                               uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_add_action_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_sdr_inst_add_action_for_tolv_reply *reply,
                                                       uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_remove_action_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_inst_remove_action_for_tolv_reply *reply,
                                                          uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_prepare_action_for_tolv_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_sdr_inst_prepare_action_for_tolv_reply *reply, uint32_t flags,
    uint32_t error, void *context);
void instmgr_tolv_instmgr_activate_action_for_tolv_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_sdr_inst_activate_action_for_tolv_reply *reply, uint32_t flags,
    uint32_t error, void *context);
void instmgr_tolv_instmgr_deactivate_action_for_tolv_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_sdr_inst_deactivate_action_for_tolv_reply *reply, uint32_t flags,
    uint32_t error, void *context);
void instmgr_tolv_instmgr_extract_action_for_tolv_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_sdr_inst_extract_action_for_tolv_reply *reply, uint32_t flags,
    uint32_t error, void *context);
void instmgr_tolv_instmgr_install_commit_for_tolv_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_sdr_inst_install_commit_for_tolv_reply *reply, uint32_t flags,
    uint32_t error, void *context);
void instmgr_tolv_instmgr_show_active_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_inst_show_active_for_tolv_reply *reply,
                                                        uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_inst_show_inactive_for_tolv_reply *reply,
                                                          uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_inst_show_commit_for_tolv_reply *reply,
                                                        uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_show_log_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_inst_show_log_for_tolv_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context);
void tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_show_log_detail_last_n_entries_for_tolv_reply *reply, uint32_t flags,
    uint32_t error, void *context);
void instmgr_tolv_instmgr_show_package_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_package_for_tolv_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_show_which_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_show_which_for_tolv_reply *reply,
                                                       uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_show_request_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_request_for_tolv_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_show_repo_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_show_repo_for_tolv_reply *reply, uint32_t flags,
                                                      uint32_t error, void *context);
void instmgr_tolv_instmgr_show_version_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_version_for_tolv_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_show_prepare_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_prepare_for_tolv_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_install_operation_progress_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_install_operation_progress_msg *msg,
                                                        uint32_t flags, uint32_t error, void *context);
/* Sets the version view's package lines: 0 or the failure. */
uint64_t instmgr_edm_sh_ver_update(char **lines, uint32_t count);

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
} // namespace swd
#endif
#endif
