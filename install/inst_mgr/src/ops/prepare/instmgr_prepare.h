// The prepare's own functions that its tests and later steps call.
#ifndef SWD_INSTMGR_PREPARE_H
#define SWD_INSTMGR_PREPARE_H

#include "core/instmgr_fsm_op.h"
#include "instcomm_sp.h"
#include "instmsg_wire.h"
#include "plane/instmgr_tolv.h"
#include "swctl_wire.h"

#include <cstdint>

struct instmgr_args_rules;

extern "C" {
// 1 when a package named `base` (or `base` with an entry's architecture) is
// in the repository groups of an inventory reply.
uint32_t instmgr_check_base_in_inv(const char *base, const wirec_tolv_repo_entry *groups, uint32_t grp_cnt);

// The name of a VM type in operator lines: "Host", "Admin", "Zorv", "LC Zorv",
// "Service VM", "Zel", else "unknown".
const char *instmgr_vm_type_name(uint32_t type);

// Takes out of the Zorv groups of the running prepare the SMUs of the service
// pack `sp_name` (a file in `dir`, a system path) whose base package is
// neither installed, nor prepared, nor in the prepare's mini or golden ISO,
// and shows them. 0 or the failure (INSTCOMM_RC_FAILED in the old packaging
// format, INSTMGR_RC_NO_FILE when the file is missing).
uint64_t instmgr_process_sp(const char *sp_name, const char *dir);

// A new service-pack list holding a copy of the one detail record given
// (count: 1) in *out; nothing changes for a count of 0.
void instmgr_convert_sp_det_to_serv_pack(inst_sp_list **out, const wirec_sp_detail *detail, uint32_t count);

// Expands the golden ISO `iso_name` (its last path component, in the package
// cache) for the running prepare: its signature is checked first; then its
// "router.cfg" and "autorun" go to instdb, its "sp_info.txt" to the cache
// under the service pack's name (added to fsm_input.sp_names), its RPMs to
// the cache and to the Zorv and administration-plane groups. 0 also in the
// old packaging format and for an ISO that is not golden; else the failure.
uint64_t instmgr_process_giso(const char *iso_name);

// Ends a prepare that has nothing left to prepare: the state timer stopped,
// then the service-pack step (sp_available_fmt, with the first service
// pack, after "All the SMU(s) of SP are already active.") when service packs
// and an activation follow, else the end without impact (syslog_text to the
// system log when there is no service pack).
void instmgr_prep_nothing_left(const char *sp_available_fmt, const char *syslog_text);

// Stops the download worker (it posts nothing afterwards): 1 when one was
// running, else 0.
int instmgr_prep_dnld_stop(void);
// Waits at most clock_ns until no download worker runs any more, stopped
// ones included: 1 when none runs.
int instmgr_prep_dnld_idle(uint64_t clock_ns);

// The commands' entries: (argument record, error text, its size).
uint64_t instmgr_op_prepare(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_op_prepare_pkgs(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
// Senders of one install message: 0 sends to every waiting node, any other
// internal address to that node alone (a restarted agent).
uint64_t instmgr_fsm_prep_mc_clean_local(uint32_t node_ip);
uint64_t instmgr_fsm_prep_mc_local_abort(uint32_t node_ip);
// The agents' answers of the prepare.
void instmgr_fsm_prep_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
// Asks the administration plane to check the SDR's compatibility; non-zero
// when the request could not be made and the flavour is chosen at once.
uint64_t instmgr_fsm_admin_sdr_comp_validate(void);
// Chooses the prepare flavour and posts its start event.
uint64_t instmgr_move_prepare_fsm(void);
// Starts the prepare's package download thread; on failure the error text is
// set and EV_INST_ABORT posted. 0 or the error.
uint64_t instmgr_fsm_prep_dnld_start(void);
// The step of a prepare whose nodes passed the self test: the SDR's
// compatibility check on the administration plane when it needs one, else
// the choice of the flavour.
void instmgr_fsm_self_test_prepare_next(void);
// Goes on with a local prepare's abort once the agents' replies are in.
uint64_t instmgr_fsm_prep_abort_step2(void);
// Abort handlers (INSTMGR_ABORT_PREP_LOCAL, _VM, _ISSU).
uint64_t instmgr_fsm_abort_handler_prep_local(void);
uint64_t instmgr_fsm_abort_handler_prep_vm(void);
uint64_t instmgr_fsm_abort_handler_prep_issu(void);
// Going active with operation `op_id` cut off before its end: 1 when it was
// a prepare whose prepare checkpoint stands (its work done; the file is
// pushed to the other route processors again), else 0. The prepare of an
// operation that was to activate it next is removed (0).
uint32_t instmgr_prepare_cut_off_done(uint32_t op_id);
// The row's word rules and first step.
extern const struct instmgr_args_rules instmgr_prepare_args;
bool instmgr_prepare_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

/* ---- the plane's answers the prepare takes (its callbacks registered by instmgr_prepare_register, and the handlers
 * they hand over to) ---- */
void instmgr_sdr_check_sdr_admin_comp_reply_cb(tolv_instmgr_handle_t *h,
                                               const wirec_tolv_sdr_check_sdr_admin_comp_reply *reply, uint32_t flags,
                                               uint32_t error, void *context);
void instmgr_tolv_instmgr_install_prepare_lv_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_install_prepare_lv_reply *reply,
                                                      uint32_t flags, uint32_t error, void *context);
void instmgr_tolv_instmgr_get_pkg_files_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_sdr_get_pkg_files_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context);
void instmgr_fsm_prep_tol_instmgr_get_sw_profile(const wirec_tolv_sdr_get_sw_profile_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context);
void instmgr_fsm_prep_tolv_prep_lv(const wirec_tolv_sdr_install_prepare_lv_reply *reply, uint32_t flags, uint32_t error,
                                   void *context);
void instmgr_fsm_prep_tol_instmgr_get_repo_inv(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                               uint32_t error, void *context);
/* Aborts the running prepare after the plane reported major changes. */
uint64_t instmgr_fsm_abt_prepare_op(void);
bool instmgr_prepare_crvm_prepare_reply(const wirec_tolv_sdr_inst_crvm_smu_prepare_reply *reply);
void instmgr_prepare_repo_inv_reply(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags, uint32_t error,
                                    instmgr_fsm_operation *op);
}

// The administration plane's upload request as the download worker sends it;
// tests put a recorder in its place (nullptr restores the client's).
using instmgr_pkg_files_sender = uint64_t (*)(tolv_instmgr_handle_t *, const wirec_tolv_sdr_get_pkg_files_req *,
                                              void *);
void instmgr_prep_dnld_set_sender(instmgr_pkg_files_sender sender);

#endif
