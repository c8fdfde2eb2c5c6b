/* The one description of the administration plane's install-manager API:
 * every request kind, its reply and the unasked messages. The records of
 * tolv_instmgr.h, their codecs, the request functions and the callback
 * setters are all expanded from these lists; a kind is described here and
 * nowhere else.
 *
 * A field list is a macro taking F and expanding to F(number, KIND, member,
 * nested type) per field, in field-number order. KIND is one of
 *   U8    uint8_t (a flag or bool)      U32, I32, U64, I64   integers
 *   STR   char * text                   STRS  char ** texts + uint32_t <member>_cnt
 *   U32S  uint32_t * + <member>_cnt     MSG   a nested record held inline
 *   MSGS  nested records + <member>_cnt
 * and the nested type is `_` unless KIND is MSG or MSGS. Presence bit k-1
 * marks field k, as in every wirec_ record.
 *
 * Requests: field 1 is the SDR header (wirec_tolv_sdr_hdr), then the kind's
 * own fields from 2. The plane's actions (29-35) keep field 1 for the header
 * but are sent without it. Three kinds have no header at all and use field 1
 * for their first field: sdr_get_pkg_detail (the package name, as the
 * package view sends it), su_activate_cleanup and sdr_update_label_info.
 *
 * Replies: field 1 errno (i32), field 2 errmsg, then the kind's fields, unless
 * the list says otherwise (a fixed field number or type of the plane).
 *
 * Decisions where the callers' descriptions differ:
 * - add validate: list 1 carries the staging paths
 *   ("/install/tmp_staging/<file>"), list 2 the repository names.
 * - the package-files reply reaches the common five-argument callback.
 * - the unlock reply's status and flag are 32-bit.
 * - the remove reply carries errno, errmsg and the skipped names.
 * - sdr_swp_update carries the union of the fields its two senders fill.
 * - the package view's PIPD code is passed as the plane sends it ("PD"/"PI").
 * - the software profile is the outside record wirec_inst_sw_profile_sdr_ext.
 */
#ifndef SWD_PLATFORM_TOLV_INSTMGR_TABLE_H
#define SWD_PLATFORM_TOLV_INSTMGR_TABLE_H

/* ---- nested records new to this API ---- */

/* SDR header of a request. */
// The table is laid out by hand: clang-format does not settle on one layout
// of these macro lists.
// clang-format off
#define TOLV_REC_sdr_hdr(F)                                                                                            \
    F(1, U32, rack, _)                                                                                                 \
    F(2, U32, slot, _)                                                                                                 \
    F(3, U32, instance, _) F(4, U32, sdr_id, _) F(5, STR, sdr_name, _) F(6, I32, requester_pid, _)                     \
        F(7, STR, requester_name, _)
/* Package entry; type: entry types 1-6 of the plane. */
#define TOLV_REC_pkg_entry(F) F(1, STR, name, _) F(2, STRS, rpm_names, _) F(3, U32, pkg_type, _)
/* Repository entry of the inventory. */
#define TOLV_REC_repo_entry(F)                                                                                         \
    F(1, U32, ipv4, _)                                                                                                 \
    F(2, U32, rack, _)                                                                                                 \
    F(3, U32, slot, _) F(4, U32, instance, _) F(5, STR, path, _) F(6, MSGS, pkgs, wirec_tolv_pkg_entry)                \
        F(7, U32, vm_type, _)
/* A node of the plane's active or committed view. */
#define TOLV_REC_node_view(F)                                                                                          \
    F(1, STR, location, _)                                                                                             \
    F(2, STR, node_type, _) F(3, STR, boot_partition, _) F(4, U32, pkg_num, _) F(5, STRS, pkg_names, _)
/* An RPM of the package view. */
#define TOLV_REC_rpm_detail(F)                                                                                         \
    F(1, STR, rpm_name, _)                                                                                             \
    F(2, STR, version, _)                                                                                              \
    F(3, STR, license, _) F(4, STR, summary, _) F(5, STR, description, _) F(6, STR, package_type, _)                   \
        F(7, STR, package_presence, _) F(8, STR, pipd, _) F(9, STR, restart_type, _) F(10, STR, install_method, _)     \
            F(11, STR, platform, _) F(12, STR, card_type, _) F(13, STRS, files, _)
/* An operation-log entry. */
#define TOLV_REC_log_entry(F) F(1, U32, op_id, _) F(2, STR, text, _)
/* Deactivate information: a text and the resolved package names. */
#define TOLV_REC_deact_info(F) F(1, STR, text, _) F(2, STRS, pkg_names, _)
/* A package of a new partition. */
#define TOLV_REC_lv_pkg(F) F(1, STR, rpm_name, _) F(2, U32, vm_type, _)

#define TOLV_NESTED(X)                                                                                                 \
    X(sdr_hdr) X(pkg_entry) X(repo_entry) X(node_view) X(rpm_detail) X(log_entry) X(deact_info) X(lv_pkg)

/* ---- request and reply fields, by kind ---- */

#define TOLV_HDR(F) F(1, MSG, hdr, wirec_tolv_sdr_hdr)
#define TOLV_ERR(F) F(1, I32, err_no, _) F(2, STR, errmsg, _)
#define TOLV_OP(F) TOLV_HDR(F) F(2, U32, op_id, _)

/* 1 lock and unlock; reply status = errno, message = errmsg. The request's
 * op_id names the operation on an unlock and on a resumed operation's lock;
 * the reply's last_op_id is the highest operation id the plane has had from
 * the SDR. Both are optional: a peer that does not know them skips them, and
 * without last_op_id the daemon numbers from its own install database. */
#define TOLV_REQ_sdr_check_n_set_op(F)                                                                                 \
    TOLV_HDR(F)                                                                                                        \
    F(2, U8, set, _)                                                                                                   \
    F(3, U8, aborted, _) F(4, U8, sdr_act_deact, _) F(5, U8, reconnect, _) F(6, U32, action, _)                        \
        F(7, U8, deact_nothing, _) F(8, U8, optim, _) F(9, U32, op_id, _)
#define TOLV_REP_sdr_check_n_set_op(F) TOLV_ERR(F) F(3, U8, not_committed, _) F(4, U32, last_op_id, _)
/* 2 compatibility: no errmsg. */
#define TOLV_REQ_sdr_check_sdr_admin_comp(F) TOLV_HDR(F) F(2, STRS, image_names, _)
#define TOLV_REP_sdr_check_sdr_admin_comp(F) F(1, I32, err_no, _) F(2, U32, is_sdr_admin_comp, _) F(3, STR, comp_log, _)
/* 3 */
#define TOLV_REQ_sdr_get_staging_location(F) TOLV_HDR(F)
#define TOLV_REP_sdr_get_staging_location(F)                                                                           \
    F(1, U32, err_no, _) F(2, STR, errmsg, _) F(3, U32, ipv4, _) F(4, STR, staging_path, _)
/* 4 error number i64 in 1, message in 3. */
#define TOLV_REQ_crvm_acti_deacti_cleanup(F) TOLV_OP(F)
#define TOLV_REP_crvm_acti_deacti_cleanup(F) F(1, I64, err_no, _) F(3, STR, errmsg, _)
/* 5 result 0 = success. */
#define TOLV_REQ_sdr_inst_crvm_smu_activate(F) TOLV_OP(F) F(3, U32, restart_type, _) F(4, U8, reload_forced, _)
#define TOLV_REP_sdr_inst_crvm_smu_activate(F) F(1, U32, result, _) F(2, STR, errmsg, _)
/* 6 */
#define TOLV_REQ_swdeployd_crvm_smu_deactivate(F) TOLV_OP(F) F(3, STRS, pkg_names, _) F(4, STRS, cli_sps, _)
#define TOLV_REP_swdeployd_crvm_smu_deactivate(F) TOLV_ERR(F)
/* 7 mode 1 prepare, 0 clean. */
#define TOLV_REQ_sdr_inst_crvm_smu_prepare(F)                                                                          \
    TOLV_OP(F)                                                                                                         \
    F(3, U32, mode, _)                                                                                                 \
    F(4, STRS, pkg_names, _) F(5, U32, host_iso_smu, _) F(6, U32, tolv_pkg_count, _) F(7, U32, restart_type, _)        \
        F(8, STRS, sp_names, _)
#define TOLV_REP_sdr_inst_crvm_smu_prepare(F) F(1, I64, result, _) F(2, STR, errmsg, _) F(3, U32, prepare_mode, _)
/* 8 */
#define TOLV_REQ_sdr_get_ver_pkg_info(F) TOLV_HDR(F)
#define TOLV_REP_sdr_get_ver_pkg_info(F) TOLV_ERR(F) F(3, STRS, pkg_info, _)
/* 9 */
#define TOLV_REQ_sdr_install_deactivate(F) TOLV_OP(F) F(3, STRS, pkg_names, _)
#define TOLV_REP_sdr_install_deactivate(F)                                                                             \
    F(1, U64, result, _) F(2, STR, errmsg, _) F(3, MSG, info, wirec_tolv_deact_info)
/* 10 */
#define TOLV_REQ_swdeployd_get_zorv_tol_pkgs(F) TOLV_OP(F) F(3, STRS, pkg_names, _)
#define TOLV_REP_swdeployd_get_zorv_tol_pkgs(F)                                                                        \
    F(1, U64, result, _)                                                                                               \
    F(2, STR, errmsg, _)                                                                                               \
    F(3, STRS, sdr_pkgs, _) F(4, STRS, tolv_pkgs, _) F(5, STRS, sdr_skipped, _) F(6, STRS, tolv_skipped, _)
/* 11 restart type 2 manual reload, 3 reload. */
#define TOLV_REQ_swdeployd_deactivate_tolv_pkgs_precheck(F)                                                            \
    TOLV_OP(F) F(3, STRS, pkg_names, _) F(4, U8, reload_forced, _)
#define TOLV_REP_swdeployd_deactivate_tolv_pkgs_precheck(F) TOLV_ERR(F) F(3, U32, restart_type, _)
/* 12 entries in change order, name only. */
#define TOLV_REQ_sdr_install_seq_sort_pkgs(F) TOLV_HDR(F) F(2, U8, activate, _) F(3, STRS, rpms, _)
#define TOLV_REP_sdr_install_seq_sort_pkgs(F) TOLV_ERR(F) F(3, MSGS, pkgs, wirec_tolv_pkg_entry)
/* 13 */
#define TOLV_REQ_sdr_get_show_inactive(F) TOLV_HDR(F) F(2, U64, reserved, _) F(3, U8, flag, _)
#define TOLV_REP_sdr_get_show_inactive(F)                                                                              \
    TOLV_ERR(F)                                                                                                        \
    F(3, U32, ipv4, _)                                                                                                 \
    F(4, U32, rack, _) F(5, U32, slot, _) F(6, U32, instance, _) F(7, STR, path, _)                                    \
        F(8, MSGS, pkgs, wirec_tolv_pkg_entry) F(9, STRS, inactive_names, _) F(10, MSG, sp_list, wirec_serv_packs)
/* 14 */
#define TOLV_REQ_sdr_get_superseded(F) TOLV_HDR(F)
#define TOLV_REP_sdr_get_superseded(F) TOLV_ERR(F) F(3, MSGS, pkgs, wirec_tolv_pkg_entry) F(4, U8, flag, _)
/* 15 entry i has VM type i. */
#define TOLV_REQ_sdr_get_inactive(F) TOLV_HDR(F) F(2, U32S, vm_types, _)
#define TOLV_REP_sdr_get_inactive(F) TOLV_ERR(F) F(3, U32S, vm_types, _) F(4, MSGS, pkgs, wirec_tolv_pkg_entry)
/* 16 field 3 = 3: the Zorv repository only. */
#define TOLV_REQ_sdr_get_repo_inv(F) TOLV_HDR(F) F(2, U64, reserved, _) F(3, U32, vm_type, _)
#define TOLV_REP_sdr_get_repo_inv(F) TOLV_ERR(F) F(3, MSGS, repos, wirec_tolv_repo_entry)
/* 17-19 extraction. */
#define TOLV_REQ_sdr_extract_pre_check_req(F) TOLV_OP(F) F(3, STRS, names, _)
#define TOLV_REP_sdr_extract_pre_check_req(F) TOLV_ERR(F)
#define TOLV_REQ_sdr_extract_distribute_req(F) TOLV_OP(F) F(3, STRS, names, _) F(4, U32S, repos, _)
#define TOLV_REP_sdr_extract_distribute_req(F) TOLV_ERR(F)
#define TOLV_REQ_sdr_extract_start_req(F) TOLV_OP(F) F(3, STRS, names, _)
#define TOLV_REP_sdr_extract_start_req(F) TOLV_ERR(F) F(3, STRS, extracted, _)
/* 20 */
#define TOLV_REQ_sdr_install_commit(F) TOLV_OP(F) F(3, U32, vm_type, _) F(4, U8, sdr_only, _)
#define TOLV_REP_sdr_install_commit(F) F(1, U64, result, _) F(2, STR, errmsg, _)
/* 21, 22 (22 is answered through the callback of 21); result 7: nothing to clean. */
#define TOLV_REQ_sdr_install_prepare_clean(F)                                                                          \
    TOLV_OP(F)                                                                                                         \
    F(3, U32, prepared_op_id, _) F(4, MSGS, nodes, wirec_inst_node_loc) F(5, U8, system_op, _) F(6, U8, optim, _)
#define TOLV_REP_sdr_install_prepare_clean(F) F(1, U32, result, _) F(2, STR, errmsg, _)
#define TOLV_REQ_sdr_install_prepare_clean_lcp(F) TOLV_REQ_sdr_install_prepare_clean(F)
/* 23 */
#define TOLV_REQ_sdr_install_remove(F) TOLV_OP(F) F(3, STRS, names, _) F(4, U32S, vm_types, _) F(5, U8, inactive, _)
#define TOLV_REP_sdr_install_remove(F) TOLV_ERR(F) F(3, STRS, skipped, _)
/* 24 request type 0 rewrite, 1 add, 2 remove, 3 replace, 8 SP update; change
 * 1 activate, 2 deactivate; reply field 5: 8 = SP update finished. */
#define TOLV_REQ_sdr_swp_update(F)                                                                                     \
    TOLV_OP(F)                                                                                                         \
    F(3, U32, req_type, _)                                                                                             \
    F(4, U32, change_kind, _) F(5, MSG, iso_pkg, wirec_tolv_pkg_entry) F(6, MSGS, pkgs, wirec_tolv_pkg_entry)          \
        F(7, U8, issu, _) F(8, U32, swp_selector, _) F(9, U32, vm_type, _) F(10, STRS, replacements, _)                \
            F(11, U32, restart_type, _) F(12, MSG, sp_list, wirec_serv_packs)
#define TOLV_REP_sdr_swp_update(F)                                                                                     \
    TOLV_ERR(F)                                                                                                        \
    F(3, MSG, sdr_profile, wirec_inst_sw_profile_sdr_ext) F(4, U32, act_eq_commit, _) F(5, U32, sp_status, _)
/* 25 */
#define TOLV_REQ_sdr_install_activate(F)                                                                               \
    TOLV_OP(F)                                                                                                         \
    F(3, MSGS, nodes, wirec_inst_node_loc) F(4, U8, system_op, _) F(5, U8, prepare_only, _) F(6, STR, base_iso, _)
#define TOLV_REP_sdr_install_activate(F) F(1, U64, result, _) F(2, STR, errmsg, _)
/* 26 result 9: more than one SDR. Fields 12-14 are never set by the system. */
#define TOLV_REQ_sdr_install_prepare_lv(F)                                                                             \
    TOLV_OP(F)                                                                                                         \
    F(3, MSGS, nodes, wirec_inst_node_loc)                                                                             \
    F(4, U8, system_op, _) F(5, U8, prepare_only, _) F(6, STR, base_image, _) F(7, MSGS, pkgs, wirec_tolv_lv_pkg)      \
        F(8, STR, host_iso_smu, _) F(9, U8, force, _) F(10, U8, is_replace, _) F(11, STRS, sp_names, _)                \
            F(12, U8, flag1, _) F(13, U8, flag2, _) F(14, U32, counter, _)
#define TOLV_REP_sdr_install_prepare_lv(F) F(1, U32, result, _) F(2, STR, errmsg, _)
/* 27 no header: field 1 is the package name. */
#define TOLV_REQ_sdr_get_pkg_detail(F) F(1, STR, pkg_name, _) F(2, STR, option, _)
#define TOLV_REP_sdr_get_pkg_detail(F) TOLV_ERR(F) F(3, STR, info, _)
/* 28 action code from adminexec only. */
#define TOLV_REQ_sdr_execute_cmd(F) TOLV_HDR(F) F(2, STR, cmd, _) F(3, U32, action, _)
#define TOLV_REP_sdr_execute_cmd(F) TOLV_ERR(F) F(3, STR, output, _)
/* 29-35 the plane's actions (sent without the header); reply: operation id. */
#define TOLV_REP_ACTION(F) TOLV_ERR(F) F(3, I32, op_id, _)
#define TOLV_REQ_sdr_inst_add_action_for_tolv(F)                                                                       \
    TOLV_HDR(F) F(2, U32, source_type, _) F(3, STR, user, _) F(4, STR, server, _) F(5, STR, path, _) F(6, STRS, pkgs, _)
#define TOLV_REP_sdr_inst_add_action_for_tolv(F) TOLV_REP_ACTION(F)
#define TOLV_REQ_ACTION_IDS(F) TOLV_HDR(F) F(2, STRS, names, _) F(3, U32S, ids, _) F(4, U32, kind, _)
#define TOLV_REQ_sdr_inst_remove_action_for_tolv(F) TOLV_REQ_ACTION_IDS(F)
#define TOLV_REP_sdr_inst_remove_action_for_tolv(F) TOLV_REP_ACTION(F)
#define TOLV_REQ_sdr_inst_prepare_action_for_tolv(F) TOLV_REQ_ACTION_IDS(F)
#define TOLV_REP_sdr_inst_prepare_action_for_tolv(F) TOLV_REP_ACTION(F)
#define TOLV_REQ_sdr_inst_activate_action_for_tolv(F) TOLV_REQ_ACTION_IDS(F) F(5, STRS, nodes, _)
#define TOLV_REP_sdr_inst_activate_action_for_tolv(F) TOLV_REP_ACTION(F)
#define TOLV_REQ_sdr_inst_deactivate_action_for_tolv(F) TOLV_REQ_ACTION_IDS(F)
#define TOLV_REP_sdr_inst_deactivate_action_for_tolv(F) TOLV_REP_ACTION(F)
#define TOLV_REQ_sdr_inst_extract_action_for_tolv(F) TOLV_HDR(F) F(3, STRS, names, _)
#define TOLV_REP_sdr_inst_extract_action_for_tolv(F) TOLV_REP_ACTION(F)
#define TOLV_REQ_sdr_inst_install_commit_for_tolv(F) TOLV_HDR(F)
#define TOLV_REP_sdr_inst_install_commit_for_tolv(F) TOLV_REP_ACTION(F)
/* 36-46 the plane's views; errno 1 = an errmsg-only answer. */
#define TOLV_REQ_sdr_inst_show_active_for_tolv(F) TOLV_HDR(F) F(2, U32, flag, _)
#define TOLV_REP_sdr_inst_show_active_for_tolv(F) TOLV_ERR(F) F(3, MSGS, nodes, wirec_tolv_node_view)
#define TOLV_REQ_sdr_inst_show_inactive_for_tolv(F) TOLV_HDR(F)
#define TOLV_REP_sdr_inst_show_inactive_for_tolv(F) TOLV_ERR(F) F(3, STR, text, _)
#define TOLV_REQ_sdr_inst_show_commit_for_tolv(F) TOLV_HDR(F)
#define TOLV_REP_sdr_inst_show_commit_for_tolv(F) TOLV_ERR(F) F(3, MSGS, nodes, wirec_tolv_node_view)
#define TOLV_REQ_sdr_inst_show_log_for_tolv(F) TOLV_HDR(F) F(2, U32, op_id, _)
#define TOLV_REP_sdr_inst_show_log_for_tolv(F) TOLV_ERR(F) F(3, STR, text, _)
#define TOLV_REQ_show_log_detail_last_n_entries_for_tolv(F) TOLV_HDR(F) F(2, U32, all, _) F(3, U32, last_n, _)
#define TOLV_REP_show_log_detail_last_n_entries_for_tolv(F) TOLV_ERR(F) F(3, MSGS, entries, wirec_tolv_log_entry)
/* 41 detail 1 "detail", 2 "verbose". */
#define TOLV_REQ_show_package_for_tolv(F) TOLV_HDR(F) F(2, STR, pkg_name, _) F(3, U32, detail, _)
#define TOLV_REP_show_package_for_tolv(F)                                                                              \
    TOLV_ERR(F)                                                                                                        \
    F(3, U32, detail_level, _)                                                                                         \
    F(4, STR, filename, _) F(5, STR, version, _) F(6, STR, parent_version, _) F(7, STR, platform, _)                   \
        F(8, STR, package_type, _) F(9, STR, restart_type, _) F(10, STR, install_method, _) F(11, U32, rpm_count, _)   \
            F(12, U32, iso_type, _) F(13, MSGS, rpms, wirec_tolv_rpm_detail)
#define TOLV_REQ_show_which_for_tolv(F) TOLV_HDR(F) F(2, STR, file_name, _)
#define TOLV_REP_show_which_for_tolv(F) TOLV_ERR(F) F(3, STR, text, _)
#define TOLV_REQ_show_request_for_tolv(F) TOLV_HDR(F)
#define TOLV_REP_show_request_for_tolv(F) TOLV_ERR(F) F(3, STRS, texts, _)
#define TOLV_REQ_show_repo_for_tolv(F) TOLV_HDR(F)
#define TOLV_REP_show_repo_for_tolv(F) TOLV_ERR(F) F(3, STRS, texts, _)
#define TOLV_REQ_show_version_for_tolv(F) TOLV_HDR(F)
#define TOLV_REP_show_version_for_tolv(F) TOLV_ERR(F) F(3, STR, text, _)
#define TOLV_REQ_show_prepare_for_tolv(F) TOLV_HDR(F)
#define TOLV_REP_show_prepare_for_tolv(F) TOLV_ERR(F) F(3, STRS, texts, _)
/* 47 the three valid lists and the two skipped lists have equal counts. */
#define TOLV_REQ_sdr_install_add_validate(F) TOLV_HDR(F) F(2, STRS, file_names, _) F(3, U32, reserved, _)
#define TOLV_REP_sdr_install_add_validate(F)                                                                           \
    F(1, U32, result, _)                                                                                               \
    F(2, STR, errmsg, _)                                                                                               \
    F(3, STRS, valid_pkgs, _) F(4, STRS, tmp_pkgs, _) F(5, U32S, tmp_pkg_repos, _) F(6, U8, warning1, _)               \
        F(7, STRS, skipped, _) F(8, U32S, skipped_repos, _) F(9, U8, warning2, _)
/* 48, 49 */
#define TOLV_REQ_sdr_install_add_deposit(F)                                                                            \
    TOLV_HDR(F) F(2, STRS, valid_pkgs, _) F(3, STRS, tmp_pkgs, _) F(4, U32S, tmp_pkg_repos, _)
#define TOLV_REP_sdr_install_add_deposit(F) F(1, U32, result, _) F(2, STR, errmsg, _)
#define TOLV_REQ_sdr_install_add_distribute(F) TOLV_OP(F) F(3, STRS, tmp_pkgs, _) F(4, U32S, tmp_pkg_repos, _)
#define TOLV_REP_sdr_install_add_distribute(F) F(1, U32, result, _) F(2, STR, errmsg, _)
/* 50 */
#define TOLV_REQ_sdr_get_sw_profile(F) TOLV_HDR(F)
#define TOLV_REP_sdr_get_sw_profile(F)                                                                                 \
    F(1, U64, err_no, _)                                                                                               \
    F(2, STR, errmsg, _)                                                                                               \
    F(3, MSG, active, wirec_inst_sw_profile_sdr_ext) F(4, MSG, committed, wirec_inst_sw_profile_sdr_ext)               \
        F(5, U32, act_eq_commit, _) F(6, MSG, tolv_profile, wirec_inst_sw_profile_sdr_ext)                             \
            F(7, MSGS, sp_details, wirec_sp_detail)
/* 51 */
#define TOLV_REQ_sdr_master_swp_update(F) TOLV_HDR(F)
#define TOLV_REP_sdr_master_swp_update(F)                                                                              \
    TOLV_ERR(F) F(3, MSG, sdr_profile, wirec_inst_sw_profile_sdr_ext) F(4, U32, act_eq_commit, _)
/* 52 the disk-space text is required in practice. */
#define TOLV_REQ_instmgr_disk_space_precheck(F) TOLV_OP(F) F(3, STRS, pkg_names, _)
#define TOLV_REP_instmgr_disk_space_precheck(F) F(1, U64, err_no, _) F(2, STR, errmsg, _) F(3, STR, disk_space, _)
/* 53 */
#define TOLV_REQ_sdr_download_sp(F) TOLV_HDR(F) F(2, STRS, pkg_names, _) F(3, U8, deactivate, _)
#define TOLV_REP_sdr_download_sp(F)                                                                                    \
    F(1, U64, err_no, _) F(2, STR, errmsg, _) F(3, STRS, found_sps, _) F(4, STRS, active_sps, _)
/* 54 kind 1 add, 2 knock out. */
#define TOLV_REQ_sdr_knock_or_add_sp(F) TOLV_OP(F) F(3, MSG, sp_list, wirec_serv_packs) F(4, U32, kind, _)
#define TOLV_REP_sdr_knock_or_add_sp(F) F(1, U64, err_no, _) F(2, STR, errmsg, _)
/* 55 reply: operation id 1, result 2 (2: base-package extraction failed), errmsg 3. */
#define TOLV_REQ_sdr_get_pkg_files(F) TOLV_OP(F) F(3, STR, dest, _) F(4, STRS, names, _) F(5, STRS, repo_paths, _)
#define TOLV_REP_sdr_get_pkg_files(F) F(1, U32, op_id, _) F(2, U32, result, _) F(3, STR, errmsg, _)
/* 56-60 never answered. */
#define TOLV_REQ_sdr_install_add_clean(F)                                                                              \
    TOLV_OP(F) F(3, U8, success, _) F(4, STRS, tmp_pkgs, _) F(5, U32S, tmp_pkg_repos, _) F(6, STR, sp_name, _)
#define TOLV_REQ_sdr_install_extract_clean(F) TOLV_OP(F) F(3, STRS, names, _) F(4, U32S, repos, _)
#define TOLV_REQ_sdr_install_system_reload(F) TOLV_OP(F) F(3, U8, crvm_smu, _)
#define TOLV_REQ_su_activate_cleanup(F) F(1, U32, op_id, _)
#define TOLV_REQ_sdr_update_label_info(F) F(1, STR, label, _)

/* ---- the kinds ----
 * R(number, kind, setter key): answered through its own callback.
 * S(number, kind, kind whose callback answers it).
 * N(number, kind): never answered. L(number, kind): never answered, and the
 * request function takes no context. */
#define TOLV_INSTMGR_KINDS(R, S, N, L)                                                                                 \
    R(1, sdr_check_n_set_op, sdr_check_n_set_op_reply)                                                                 \
    R(2, sdr_check_sdr_admin_comp, sdr_check_sdr_admin_comp_reply)                                                     \
    R(3, sdr_get_staging_location, sdr_get_staging_location_reply)                                                     \
    R(4, crvm_acti_deacti_cleanup, crvm_acti_deacti_cleanup_reply)                                                     \
    R(5, sdr_inst_crvm_smu_activate, sdr_inst_crvm_smu_activate_reply)                                                 \
    R(6, swdeployd_crvm_smu_deactivate, swdeployd_crvm_smu_deactivate_reply)                                           \
    R(7, sdr_inst_crvm_smu_prepare, sdr_inst_crvm_smu_prepare_reply)                                                   \
    R(8, sdr_get_ver_pkg_info, sdr_get_ver_pkg_info_reply)                                                             \
    R(9, sdr_install_deactivate, sdr_install_deactivate_reply)                                                         \
    R(10, swdeployd_get_zorv_tol_pkgs, swdeployd_get_zorv_tol_pkgs_reply)                                              \
    R(11, swdeployd_deactivate_tolv_pkgs_precheck, swdeployd_deactivate_tolv_pkgs_precheck_reply)                      \
    R(12, sdr_install_seq_sort_pkgs, sdr_install_seq_sort_pkgs_reply)                                                  \
    R(13, sdr_get_show_inactive, sdr_get_show_inactive_reply)                                                          \
    R(14, sdr_get_superseded, sdr_get_superseded_reply)                                                                \
    R(15, sdr_get_inactive, sdr_get_inactive_reply)                                                                    \
    R(16, sdr_get_repo_inv, sdr_get_repo_inv_reply)                                                                    \
    R(17, sdr_extract_pre_check_req, sdr_extract_pre_check_reply)                                                      \
    R(18, sdr_extract_distribute_req, sdr_extract_distribute_reply)                                                    \
    R(19, sdr_extract_start_req, sdr_extract_start_reply)                                                              \
    R(20, sdr_install_commit, sdr_install_commit_reply)                                                                \
    R(21, sdr_install_prepare_clean, sdr_install_prepare_clean_reply)                                                  \
    S(22, sdr_install_prepare_clean_lcp, sdr_install_prepare_clean)                                                    \
    R(23, sdr_install_remove, sdr_install_remove_reply)                                                                \
    R(24, sdr_swp_update, sdr_install_act_swp_update_reply)                                                            \
    R(25, sdr_install_activate, sdr_install_activate_reply)                                                            \
    R(26, sdr_install_prepare_lv, sdr_install_prepare_lv_reply)                                                        \
    R(27, sdr_get_pkg_detail, sdr_get_pkg_detail_reply)                                                                \
    R(28, sdr_execute_cmd, sdr_execute_cmd_reply)                                                                      \
    R(29, sdr_inst_add_action_for_tolv, sdr_inst_add_action_for_tolv_reply)                                            \
    R(30, sdr_inst_remove_action_for_tolv, sdr_inst_remove_action_for_tolv_reply)                                      \
    R(31, sdr_inst_prepare_action_for_tolv, sdr_inst_prepare_action_for_tolv_reply)                                    \
    R(32, sdr_inst_activate_action_for_tolv, sdr_inst_activate_action_for_tolv_reply)                                  \
    R(33, sdr_inst_deactivate_action_for_tolv, sdr_inst_deactivate_action_for_tolv_reply)                              \
    R(34, sdr_inst_extract_action_for_tolv, sdr_inst_extract_action_for_tolv_reply)                                    \
    R(35, sdr_inst_install_commit_for_tolv, sdr_inst_install_commit_for_tolv_reply)                                    \
    R(36, sdr_inst_show_active_for_tolv, sdr_inst_show_active_for_tolv_reply)                                          \
    R(37, sdr_inst_show_inactive_for_tolv, sdr_inst_show_inactive_for_tolv_reply)                                      \
    R(38, sdr_inst_show_commit_for_tolv, sdr_inst_show_commit_for_tolv_reply)                                          \
    R(39, sdr_inst_show_log_for_tolv, sdr_inst_show_log_for_tolv_reply)                                                \
    R(40, show_log_detail_last_n_entries_for_tolv, show_log_detail_last_n_entries_for_tolv_reply)                      \
    R(41, show_package_for_tolv, show_package_for_tolv_reply)                                                          \
    R(42, show_which_for_tolv, show_which_for_tolv_reply)                                                              \
    R(43, show_request_for_tolv, show_request_for_tolv_reply)                                                          \
    R(44, show_repo_for_tolv, show_repo_for_tolv_reply)                                                                \
    R(45, show_version_for_tolv, show_version_for_tolv_reply)                                                          \
    R(46, show_prepare_for_tolv, show_prepare_for_tolv_reply)                                                          \
    R(47, sdr_install_add_validate, sdr_install_add_validate_reply)                                                    \
    R(48, sdr_install_add_deposit, sdr_install_add_deposit_reply)                                                      \
    R(49, sdr_install_add_distribute, sdr_install_add_distribute_reply)                                                \
    R(50, sdr_get_sw_profile, sdr_get_sw_profile_reply)                                                                \
    R(51, sdr_master_swp_update, sdr_install_get_master_swp_update_reply)                                              \
    R(52, instmgr_disk_space_precheck, disk_space_precheck_reply)                                                      \
    R(53, sdr_download_sp, sdr_download_sp_reply)                                                                      \
    R(54, sdr_knock_or_add_sp, sdr_knock_or_add_sp_reply)                                                              \
    R(55, sdr_get_pkg_files, get_pkg_files_reply)                                                                      \
    N(56, sdr_install_add_clean)                                                                                       \
    N(57, sdr_install_extract_clean)                                                                                   \
    N(58, sdr_install_system_reload)                                                                                   \
    N(59, su_activate_cleanup)                                                                                         \
    L(60, sdr_update_label_info)

/* ---- unasked messages (plane -> system) ----
 * U(function, setter key, fields). The operation update's location is read
 * under the error flag's bit. */
#define TOLV_MSG_sdr_install_operation_progress(F) F(1, STR, text, _)
#define TOLV_MSG_syslog_message_to_zorv(F) F(1, I32, level, _) F(2, STR, text, _)
#define TOLV_MSG_sdr_install_operation_update(F)                                                                       \
    F(1, STR, text, _) F(2, U32, extension, _) F(3, U8, is_err_msg_update, _) F(4, STR, location, _)

#define TOLV_INSTMGR_UNASKED(U)                                                                                        \
    U(0x4001, sdr_install_operation_progress)                                                                          \
    U(0x4002, syslog_message_to_zorv)                                                                                  \
    U(0x4003, sdr_install_operation_update)
// clang-format on

#endif
