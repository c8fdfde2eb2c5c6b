/* The daemon's handling of the administration plane's answers that plane/
 * takes itself: the lock (through its registration), the disk space check,
 * the service packs, the software profiles, the repository inventory and the
 * inactive packages routed by the running operation's row, the prepare clean
 * and the cross-VM SMU prepare; and the helpers the owners of the other
 * answers share. The owners of the replies are set in instmgr_tolv_replies
 * (instmgr_tolv.h).
 *
 * Everything here runs on the reactor thread. */
#ifndef SWD_INSTMGR_REPLIES_H
#define SWD_INSTMGR_REPLIES_H

#include "install_rc.h"
#include "instcm.h"
#include "operschema_records.h"
#include "plane/instmgr_tolv.h"
#include "regtree.h"
#include "wirec_inst_admin.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the replies plane/ takes ---- */
void instmgr_tolv_instmgr_crvm_smu_prepare_cb(tolv_instmgr_handle_t *h,
                                              const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);
void instmgr_tolv_instmgr_get_inactive_reply_cb(tolv_instmgr_handle_t *h,
                                                const wirec_tolv_sdr_get_inactive_reply *reply, uint32_t flags,
                                                uint32_t error, void *context);
void instmgr_tolv_instmgr_get_repo_inv_reply_cb(tolv_instmgr_handle_t *h,
                                                const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                                uint32_t error, void *context);
void instmgr_tolv_instmgr_prep_clean_reply_cb(tolv_instmgr_handle_t *h,
                                              const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                              uint32_t error, void *context);
void instmgr_tolv_instmgr_get_sw_profile_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context);
void instmgr_tolv_instmgr_get_master_swp_update_cb(tolv_instmgr_handle_t *h,
                                                   const wirec_tolv_sdr_master_swp_update_reply *reply, uint32_t flags,
                                                   uint32_t error, void *context);
void instmgr_tolv_instmgr_disk_space_precheck_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_instmgr_disk_space_precheck_reply *reply,
                                                       uint32_t flags, uint32_t error, void *context);
void instmgr_sdr_download_sp_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_download_sp_reply *reply,
                                      uint32_t flags, uint32_t error, void *context);
void instmgr_sdr_knock_or_add_sp_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_knock_or_add_sp_reply *reply,
                                          uint32_t flags, uint32_t error, void *context);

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

#ifdef __cplusplus
}

#include <string>
#include <string_view>
namespace swd
{
/* The error text of a reply, or "<EMPTY>". */
inline const char *reply_text_or_empty(uint32_t has, const char *text)
{
    return has != 0 && text != nullptr ? text : "<EMPTY>";
}
/* Logs a package list of the plane's answer: its header line ("Received
 * <what> from instmgr, ...") and the names, in lines of at most 8160
 * characters. */
void log_node_list(const char *what, uint32_t flags, void *context, int32_t err_no, uint32_t has_errmsg,
                   const char *errmsg, uint32_t ip, uint32_t rack, uint32_t slot, uint32_t inst, const char *path,
                   const wirec_tolv_pkg_entry *pkgs, uint32_t count);
} // namespace swd
#endif
#endif
