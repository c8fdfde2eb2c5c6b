// Codecs of the abort record, the operation checkpoint with its parts and
// the ISSU sync record. The prepare part's node locations are outside
// records whose descriptor comes from libwirec.
#include "instmgr_chkpt_wire.h"

#include "wirec_outside_desc.hpp"

WIREC_DESC_DECLARE(wirec_instmgr_abort_add)
WIREC_DESC_DECLARE(wirec_instmgr_abort_extract)
WIREC_DESC_DECLARE(wirec_instmgr_abort)
WIREC_DESC_DECLARE(wirec_instmgr_fsm_input_chkpt)
WIREC_DESC_DECLARE(wirec_instmgr_fsm_op_chkpt)
WIREC_DESC_DECLARE(wirec_instmgr_fsm_prep_op_chkpt)
WIREC_DESC_DECLARE(wirec_inst_pkg_list_td)
WIREC_DESC_DECLARE(wirec_instmgr_fsm_swc_input_chkpt)
WIREC_DESC_DECLARE(wirec_instmgr_fsm_deact_input_chkpt)
WIREC_DESC_DECLARE(wirec_instmgr_fsm_extract_input_chkpt)
WIREC_DESC_DECLARE(wirec_instmgr_fsm_issu_op_chkpt)
WIREC_DESC_DECLARE(wirec_instmgr_chkpt)
WIREC_DESC_DECLARE(wirec_issu_sync_data)

// ---- abort record ----

WIREC_MESSAGE(wirec_instmgr_abort_add, WIREC_F_STRINGS(1, pkg_names, pkg_count),
              WIREC_F_U32S(2, repo_types, repo_count))

WIREC_MESSAGE(wirec_instmgr_abort_extract, WIREC_F_STRINGS(1, pkg_names, pkg_count),
              WIREC_F_U32S(2, repo_types, repo_count))

WIREC_MESSAGE(wirec_instmgr_abort, WIREC_F_U32(1, reason), WIREC_F_U32(2, op_id), WIREC_F_U32(3, action),
              WIREC_F_U32(4, pid), WIREC_F_U32(5, nodeid), WIREC_F_U32(6, func), WIREC_F_MSG(7, add_info),
              WIREC_F_BOOL(8, issu_op), WIREC_F_MSG(9, extract_info))

// ---- operation checkpoint ----

WIREC_MESSAGE(wirec_instmgr_fsm_input_chkpt, WIREC_F_U32S(1, action, action_count), WIREC_F_STRINGS(2, pkgs, pkg_count),
              WIREC_F_U32S(3, pkg_repos, pkg_repo_count), WIREC_F_U32S(4, add_ids, add_id_count),
              WIREC_F_STRINGS(5, sp_names, sp_count))

WIREC_MESSAGE(wirec_instmgr_fsm_op_chkpt, WIREC_F_U32(1, action_index), WIREC_F_BOOL(2, system_op),
              WIREC_F_BOOL(3, system_reload), WIREC_F_BOOL(4, sdr_reboot), WIREC_F_BOOL(5, sdr_reload),
              WIREC_F_BOOL(6, instmgr_proc_restart), WIREC_F_BOOL(7, user_abort),
              WIREC_F_BOOL(8, reboot_reload_confirmed), WIREC_F_U32(9, current_action), WIREC_F_BOOL(10, crvm_smu_op))

WIREC_MESSAGE(wirec_instmgr_fsm_prep_op_chkpt, WIREC_F_U32S(1, nodeid_list, nodeid_count),
              WIREC_F_MSGS(2, node_locs, node_loc_count), WIREC_F_BOOL(3, prepare_only), WIREC_F_STRING(4, base_iso),
              WIREC_F_STRINGS(5, rpms, rpm_count), WIREC_F_U32S(6, vmtypes, vmtype_count), WIREC_F_U32(7, restart_type),
              WIREC_F_U32(8, reserved_8), WIREC_F_STRING(9, reserved_9), WIREC_F_BOOL(10, reserved_10))

WIREC_MESSAGE(wirec_inst_pkg_list_td, WIREC_F_STRING(1, pkg_name), WIREC_F_U32(2, reserved_2),
              WIREC_F_STRINGS(3, rpms, rpm_count), WIREC_F_U32(4, reserved_4), WIREC_F_U32(5, pkg_type))

WIREC_MESSAGE(wirec_instmgr_fsm_swc_input_chkpt, WIREC_F_U32(1, restart_type), WIREC_F_STRING(2, base_iso),
              WIREC_F_STRINGS(3, pkgs, pkg_count), WIREC_F_BOOL(4, is_seq_op), WIREC_F_U32(5, cur_pkg_index),
              WIREC_F_STRINGS(6, sorted_pkgs, sorted_pkg_count), WIREC_F_MSGS(7, pkg_list, pkg_list_count))

WIREC_MESSAGE(wirec_instmgr_fsm_deact_input_chkpt, WIREC_F_STRINGS(1, pkgs, pkg_count))

WIREC_MESSAGE(wirec_instmgr_fsm_extract_input_chkpt, WIREC_F_STRINGS(1, pkgs, pkg_count))

WIREC_MESSAGE(wirec_instmgr_fsm_issu_op_chkpt, WIREC_F_U32(1, issu_cmd), WIREC_F_STRING(2, base_iso),
              WIREC_F_STRINGS(3, rpms, rpm_count), WIREC_F_BOOL(4, ha_disabled), WIREC_F_BOOL(5, state_preserve),
              WIREC_F_BOOL(6, timer_off), WIREC_F_BOOL(7, abort_disabled), WIREC_F_U32(8, swp_type),
              WIREC_F_BOOL(9, step_by_step), WIREC_F_U32(10, swp_vm_type), WIREC_F_BOOL(11, swp_update_done),
              WIREC_F_BOOL(12, swp_update_sent), WIREC_F_BOOL(13, issu_done), WIREC_F_U32(14, issu_cmd_sent),
              WIREC_F_U32(15, auto_abort_cleanup), WIREC_F_U32(16, issu_type))

WIREC_MESSAGE(wirec_instmgr_chkpt, WIREC_F_U32(1, op_id), WIREC_F_U32(2, resume_state), WIREC_F_U32(3, resume_count),
              WIREC_F_MSG(4, fsm_input), WIREC_F_MSG(5, fsm_op), WIREC_F_MSG(6, fsm_prep_op),
              WIREC_F_MSG(7, fsm_swc_input), WIREC_F_MSG(8, fsm_deact_input), WIREC_F_MSG(9, fsm_abort),
              WIREC_F_MSG(10, fsm_issu_op), WIREC_F_MSG(11, fsm_extract_input), WIREC_F_STRING(12, pkg_fmt_ver),
              WIREC_F_BOOL(13, has_fsm_lock), WIREC_F_BOOL(14, is_reload), WIREC_F_BOOL(15, sync_op))

// ---- ISSU sync record ----

WIREC_MESSAGE(wirec_issu_sync_data, WIREC_F_U32(1, op_id), WIREC_F_STRING(2, base_iso),
              WIREC_F_STRINGS(3, rpms, rpm_count), WIREC_F_BOOL(4, ha_disabled), WIREC_F_BOOL(5, state_preserve),
              WIREC_F_BOOL(6, timer_off), WIREC_F_BOOL(7, abort_disabled), WIREC_F_BOOL(8, step_by_step),
              WIREC_F_BOOL(9, is_deact), WIREC_F_BOOL(10, auto_abort_cleanup), WIREC_F_U32(11, issu_type))
