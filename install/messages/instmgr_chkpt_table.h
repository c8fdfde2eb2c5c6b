/* The one description of the operation checkpoint: a field list per record.
 * The wire records of instmgr_chkpt_wire.h and their codecs, the saved
 * sub-records of the operation record (instmgr_fsm_op.h) and the daemon's
 * encode and decode between the two are all expanded from these lists; a
 * saved field is named here and nowhere else.
 *
 * A list is a macro taking F and expanding to F(number, KIND, name, aux,
 * when) per entry, in field-number order. KIND is one of
 *   FLAG     u32 0/1 in the operation record, bool on the wire (written 0 or 1)
 *   U32      u32 in both
 *   STR      char * text
 *   STRS     char ** texts
 *   U32S     uint32_t * words
 *   ACTIONS  the action codes: a fixed array of INSTMGR_ACTION_MAX in the
 *            operation record, a u32 list on the wire
 *   LOCS     wirec_inst_node_loc * node locations
 *   GROUPS   instmgr_pkg_group * in the operation record,
 *            wirec_inst_pkg_list_td on the wire (its list is PKG_GROUP)
 *   MSG      a nested wire record held inline; aux is its type
 *   CNT      a count of the operation record only (number 0): the length of
 *            the lists that name it as aux; lists that share one hold
 *            entries at the same index
 *   RSV_U32, RSV_STR, RSV_FLAG
 *            a field of the wire only that the daemon never fills
 * A wire list's count is <name>_cnt; aux of a list is the operation record's
 * count. when is the writer's condition for the field (an expression on the
 * operation record `r`): an absent field leaves its presence bit clear. The
 * records that exist on the wire only (the abort record and the checkpoint
 * itself) take `_` for when. Presence bit k-1 marks field k, as in every
 * wirec_ record. */
#ifndef SWD_INSTMGR_CHKPT_TABLE_H
#define SWD_INSTMGR_CHKPT_TABLE_H

// The lists are laid out by hand, a field a line.
// clang-format off

/* ---- saved sub-records of the operation record ---- */

/* What the user asked for: fsm_input. */
#define INSTMGR_CHKPT_INPUT(F)                                                 \
    F(1, ACTIONS, action, action_cnt, r.action_cnt != 0)                       \
    F(0, CNT, action_cnt, _, _)                                                \
    F(2, STRS, pkgs, pkg_cnt, r.pkgs != NULL)                                  \
    F(3, U32S, pkg_repos, pkg_cnt, r.pkg_repos != NULL)                        \
    F(0, CNT, pkg_cnt, _, _)                                                   \
    F(4, U32S, add_ids, add_id_cnt, r.add_ids != NULL)                         \
    F(0, CNT, add_id_cnt, _, _)                                                \
    F(5, STRS, sp_names, sp_name_cnt, r.sp_names != NULL)                      \
    F(0, CNT, sp_name_cnt, _, _)                                               \
    F(6, FLAG, sdr_only, _, r.sdr_only != 0)

/* The running step and how the operation ends: fsm_op. */
#define INSTMGR_CHKPT_OP(F)                                                    \
    F(1, U32, action_index, _, 1)                                              \
    F(2, FLAG, system_op, _, 1)                                                \
    F(3, FLAG, system_reload, _, 1)                                            \
    F(4, FLAG, sdr_reboot, _, 1)                                               \
    F(5, FLAG, sdr_reload, _, 1)                                               \
    F(6, FLAG, instmgr_proc_restart, _, 1)                                     \
    F(7, FLAG, user_abort, _, 1)                                               \
    F(8, FLAG, reboot_reload_confirmed, _, 1)                                  \
    F(9, U32, current_action, _, 1)                                            \
    F(10, FLAG, crvm_smu_op, _, 1)

/* The prepare: fsm_prep_op. */
#define INSTMGR_CHKPT_PREP_OP(F)                                               \
    F(1, U32S, nodeid_list, nodeid_cnt, r.nodeid_list != NULL)                 \
    F(2, LOCS, node_locs, nodeid_cnt, r.node_locs != NULL)                     \
    F(0, CNT, nodeid_cnt, _, _)                                                \
    F(3, FLAG, prepare_only, _, 1)                                             \
    F(4, STR, base_iso, _, r.base_iso != NULL)                                 \
    F(5, STRS, rpms, rpm_cnt, r.rpms != NULL)                                  \
    F(6, U32S, vmtypes, rpm_cnt, r.vmtypes != NULL)                            \
    F(0, CNT, rpm_cnt, _, _)                                                   \
    F(7, U32, restart_type, _, 1)                                              \
    F(8, RSV_U32, reserved_8, _, 0)                                            \
    F(9, RSV_STR, reserved_9, _, 0)                                            \
    F(10, RSV_FLAG, reserved_10, _, 0)

/* One package of a software change with its RPMs (instmgr_pkg_group). The
 * second word has no meaning here: it is written as 0. */
#define INSTMGR_CHKPT_PKG_GROUP(F)                                             \
    F(1, STR, pkg_name, _, r.pkg_name != NULL)                                 \
    F(2, RSV_U32, reserved_2, _, 1)                                            \
    F(3, STRS, rpm_names, rpm_cnt, r.rpm_names != NULL)                        \
    F(0, CNT, rpm_cnt, _, _)                                                   \
    F(4, RSV_U32, reserved_4, _, 0)                                            \
    F(5, U32, pkg_type, _, 1)

/* The software change: fsm_swc_input. The sub-operation index is saved with
 * the sequence flag only. */
#define INSTMGR_CHKPT_SWC_INPUT(F)                                             \
    F(1, U32, swc_restart_type, _, 1)                                          \
    F(2, STR, swc_base_iso, _, r.swc_base_iso != NULL)                         \
    F(3, STRS, swc_pkgs, swc_pkg_cnt, r.swc_pkgs != NULL)                      \
    F(0, CNT, swc_pkg_cnt, _, _)                                               \
    F(4, FLAG, is_seq_op, _, r.is_seq_op != 0)                                 \
    F(5, U32, cur_pkg_index, _, r.is_seq_op != 0)                              \
    F(6, STRS, sorted_pkgs, sorted_pkg_cnt, r.sorted_pkgs != NULL)             \
    F(0, CNT, sorted_pkg_cnt, _, _)                                            \
    F(7, GROUPS, swc_pkg_list, swc_pkg_list_cnt,                               \
      r.swc_pkg_list != NULL && r.swc_pkg_list_cnt != 0)                       \
    F(0, CNT, swc_pkg_list_cnt, _, _)

/* The deactivate: fsm_deact_input. */
#define INSTMGR_CHKPT_DEACT_INPUT(F)                                           \
    F(1, STRS, deact_pkgs, deact_pkg_cnt, r.deact_pkgs != NULL)                \
    F(0, CNT, deact_pkg_cnt, _, _)

/* The extract: fsm_extract_input. */
#define INSTMGR_CHKPT_EXTRACT_INPUT(F)                                         \
    F(1, STRS, extract_input_pkgs, extract_input_cnt,                          \
      r.extract_input_pkgs != NULL)                                            \
    F(0, CNT, extract_input_cnt, _, _)

/* The ISSU command and options: fsm_issu_op. */
#define INSTMGR_CHKPT_ISSU_OP(F)                                               \
    F(1, U32, issu_cmd, _, 1)                                                  \
    F(2, STR, issu_base_iso, _, r.issu_base_iso != NULL)                       \
    F(3, STRS, issu_rpms, issu_rpm_cnt, r.issu_rpms != NULL)                   \
    F(0, CNT, issu_rpm_cnt, _, _)                                              \
    F(4, FLAG, ha_disabled, _, 1)                                              \
    F(5, FLAG, state_preserve, _, 1)                                           \
    F(6, FLAG, timer_off, _, 1)                                                \
    F(7, FLAG, abort_disabled, _, 1)                                           \
    F(8, U32, swp_req_type, _, 1)                                              \
    F(9, FLAG, step_by_step, _, 1)                                             \
    F(10, U32, swp_vm_type, _, 1)                                              \
    F(11, FLAG, issu_swp_update_done, _, 1)                                    \
    F(12, FLAG, issu_swp_update_sent, _, 1)                                    \
    F(13, FLAG, issu_done, _, 1)                                               \
    F(14, U32, issu_last_cmd, _, 1)                                            \
    F(15, U32, auto_abort_cleanup, _, 1)                                       \
    F(16, U32, issu_type, _, 1)

/* Record type names: X(list, operation record's type, wire type). */
#define INSTMGR_CHKPT_SUBRECORDS(X)                                            \
    X(INSTMGR_CHKPT_PKG_GROUP, instmgr_pkg_group, wirec_inst_pkg_list_td)      \
    X(INSTMGR_CHKPT_INPUT, instmgr_fsm_input, wirec_instmgr_fsm_input_chkpt)   \
    X(INSTMGR_CHKPT_OP, instmgr_fsm_op_state, wirec_instmgr_fsm_op_chkpt)      \
    X(INSTMGR_CHKPT_PREP_OP, instmgr_fsm_prep_op,                              \
      wirec_instmgr_fsm_prep_op_chkpt)                                         \
    X(INSTMGR_CHKPT_SWC_INPUT, instmgr_fsm_swc_input,                          \
      wirec_instmgr_fsm_swc_input_chkpt)                                       \
    X(INSTMGR_CHKPT_DEACT_INPUT, instmgr_fsm_deact_input,                      \
      wirec_instmgr_fsm_deact_input_chkpt)                                     \
    X(INSTMGR_CHKPT_EXTRACT_INPUT, instmgr_fsm_extract_input,                  \
      wirec_instmgr_fsm_extract_input_chkpt)                                   \
    X(INSTMGR_CHKPT_ISSU_OP, instmgr_fsm_issu_op,                              \
      wirec_instmgr_fsm_issu_op_chkpt)

/* ---- records of the wire only ---- */

/* Packages that an add placed in the repository, with the repository (VM
 * type) of the name at the same index; the extract's part is the same. */
#define INSTMGR_CHKPT_ABORT_PKGS(F)                                            \
    F(1, STRS, pkg_names, _, _)                                                \
    F(2, U32S, repo_types, _, _)

/* The remove's request to the plane as REMOVE sends it (the names and VM
 * types after the repository check or the inactive list, and the inactive
 * forms), so that a daemon that takes over sends the same request again. */
#define INSTMGR_CHKPT_RMV_INPUT(F)                                             \
    F(1, STRS, pkgs, _, _)                                                     \
    F(2, U32S, pkg_repos, _, _)                                                \
    F(3, FLAG, inactive, _, _)                                                 \
    F(4, FLAG, inactive_all, _, _)

/* The abort record (gl.abort_rec); func is the abort-handler id. */
#define INSTMGR_CHKPT_ABORT(F)                                                 \
    F(1, U32, reason, _, _)                                                    \
    F(2, U32, op_id, _, _)                                                     \
    F(3, U32, action, _, _)                                                    \
    F(4, U32, pid, _, _)                                                       \
    F(5, U32, nodeid, _, _)                                                    \
    F(6, U32, func, _, _)                                                      \
    F(7, MSG, add_info, wirec_instmgr_abort_add, _)                            \
    F(8, FLAG, issu_op, _, _)                                                  \
    F(9, MSG, extract_info, wirec_instmgr_abort_extract, _)

/* The checkpoint: gl's operation id, resume state and count, the saved
 * sub-records of the operation record and gl's abort record, then the
 * package format, the plane's lock, the reload and the sync flag, the
 * remove's request once REMOVE sent it, and the RPMs of the active software
 * a commit is to commit once COMMIT asked for it. */
#define INSTMGR_CHKPT(F)                                                       \
    F(1, U32, operation_id, _, _)                                              \
    F(2, U32, resume_state, _, _)                                              \
    F(3, U32, resume_count, _, _)                                              \
    F(4, MSG, fsm_input, wirec_instmgr_fsm_input_chkpt, _)                     \
    F(5, MSG, fsm_op, wirec_instmgr_fsm_op_chkpt, _)                           \
    F(6, MSG, fsm_prep_op, wirec_instmgr_fsm_prep_op_chkpt, _)                 \
    F(7, MSG, fsm_swc_input, wirec_instmgr_fsm_swc_input_chkpt, _)             \
    F(8, MSG, fsm_deact_input, wirec_instmgr_fsm_deact_input_chkpt, _)         \
    F(9, MSG, abort_rec, wirec_instmgr_abort, _)                               \
    F(10, MSG, fsm_issu_op, wirec_instmgr_fsm_issu_op_chkpt, _)                \
    F(11, MSG, fsm_extract_input, wirec_instmgr_fsm_extract_input_chkpt, _)    \
    F(12, STR, pkg_fmt_ver, _, _)                                              \
    F(13, FLAG, has_fsm_lock, _, _)                                            \
    F(14, FLAG, is_reload, _, _)                                               \
    F(15, FLAG, sync_op, _, _)                                                 \
    F(16, MSG, fsm_rmv_input, wirec_instmgr_fsm_rmv_input_chkpt, _)           \
    F(17, STRS, commit_rpms, _, _)

/* Wire-only record type names: X(list, wire type). */
#define INSTMGR_CHKPT_WIRE_ONLY(X)                                             \
    X(INSTMGR_CHKPT_ABORT_PKGS, wirec_instmgr_abort_add)                       \
    X(INSTMGR_CHKPT_ABORT_PKGS, wirec_instmgr_abort_extract)                   \
    X(INSTMGR_CHKPT_ABORT, wirec_instmgr_abort)                                \
    X(INSTMGR_CHKPT_RMV_INPUT, wirec_instmgr_fsm_rmv_input_chkpt)

// clang-format on

/* ---- members ---- */

/* The wire record's members of an entry. */
#define INSTMGR_CHKPT_WIRE_MEMBER(n, K, name, aux, when) INSTMGR_CHKPT_WIRE_##K(name, aux)
#define INSTMGR_CHKPT_WIRE_FLAG(name, aux) uint8_t name;
#define INSTMGR_CHKPT_WIRE_U32(name, aux) uint32_t name;
#define INSTMGR_CHKPT_WIRE_STR(name, aux) char *name;
#define INSTMGR_CHKPT_WIRE_LIST(T, name)                                                                               \
    T *name;                                                                                                           \
    uint32_t name##_cnt;
#define INSTMGR_CHKPT_WIRE_STRS(name, aux) INSTMGR_CHKPT_WIRE_LIST(char *, name)
#define INSTMGR_CHKPT_WIRE_U32S(name, aux) INSTMGR_CHKPT_WIRE_LIST(uint32_t, name)
#define INSTMGR_CHKPT_WIRE_ACTIONS(name, aux) INSTMGR_CHKPT_WIRE_LIST(uint32_t, name)
#define INSTMGR_CHKPT_WIRE_LOCS(name, aux) INSTMGR_CHKPT_WIRE_LIST(wirec_inst_node_loc, name)
#define INSTMGR_CHKPT_WIRE_GROUPS(name, aux) INSTMGR_CHKPT_WIRE_LIST(struct wirec_inst_pkg_list_td, name)
#define INSTMGR_CHKPT_WIRE_MSG(name, aux) aux name;
#define INSTMGR_CHKPT_WIRE_CNT(name, aux)
#define INSTMGR_CHKPT_WIRE_RSV_U32(name, aux) uint32_t name;
#define INSTMGR_CHKPT_WIRE_RSV_STR(name, aux) char *name;
#define INSTMGR_CHKPT_WIRE_RSV_FLAG(name, aux) uint8_t name;

/* The operation record's members of an entry (none for the wire's own). */
#define INSTMGR_CHKPT_REC_MEMBER(n, K, name, aux, when) INSTMGR_CHKPT_REC_##K(name)
#define INSTMGR_CHKPT_REC_FLAG(name) uint32_t name;
#define INSTMGR_CHKPT_REC_U32(name) uint32_t name;
#define INSTMGR_CHKPT_REC_STR(name) char *name;
#define INSTMGR_CHKPT_REC_STRS(name) char **name;
#define INSTMGR_CHKPT_REC_U32S(name) uint32_t *name;
#define INSTMGR_CHKPT_REC_ACTIONS(name) uint32_t name[INSTMGR_ACTION_MAX];
#define INSTMGR_CHKPT_REC_LOCS(name) wirec_inst_node_loc *name;
#define INSTMGR_CHKPT_REC_GROUPS(name) struct instmgr_pkg_group *name;
#define INSTMGR_CHKPT_REC_CNT(name) uint32_t name;
#define INSTMGR_CHKPT_REC_RSV_U32(name)
#define INSTMGR_CHKPT_REC_RSV_STR(name)
#define INSTMGR_CHKPT_REC_RSV_FLAG(name)

/* Presence bytes of a list: the fields come in number order, so the last
 * numbered entry holds the highest number (counts add nothing). */
#define INSTMGR_CHKPT_LAST(n, K, name, aux, when) INSTMGR_CHKPT_LAST_##K(n)
#define INSTMGR_CHKPT_LAST_FLAG(n) *0 + n
#define INSTMGR_CHKPT_LAST_U32(n) *0 + n
#define INSTMGR_CHKPT_LAST_STR(n) *0 + n
#define INSTMGR_CHKPT_LAST_STRS(n) *0 + n
#define INSTMGR_CHKPT_LAST_U32S(n) *0 + n
#define INSTMGR_CHKPT_LAST_ACTIONS(n) *0 + n
#define INSTMGR_CHKPT_LAST_LOCS(n) *0 + n
#define INSTMGR_CHKPT_LAST_GROUPS(n) *0 + n
#define INSTMGR_CHKPT_LAST_MSG(n) *0 + n
#define INSTMGR_CHKPT_LAST_CNT(n)
#define INSTMGR_CHKPT_LAST_RSV_U32(n) *0 + n
#define INSTMGR_CHKPT_LAST_RSV_STR(n) *0 + n
#define INSTMGR_CHKPT_LAST_RSV_FLAG(n) *0 + n
#define INSTMGR_CHKPT_PRESENCE_BYTES(L) (((0 L(INSTMGR_CHKPT_LAST)) + 7) / 8)

/* The wire record T of list L. */
#define INSTMGR_CHKPT_WIRE_RECORD(L, T)                                                                                \
    typedef struct T {                                                                                                 \
        L(INSTMGR_CHKPT_WIRE_MEMBER)                                                                                   \
        uint8_t present[INSTMGR_CHKPT_PRESENCE_BYTES(L)];                                                              \
    } T;

#endif
