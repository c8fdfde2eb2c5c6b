/*
 * Maps a request's kind number to the function that answers it and to the flags that steer its
 * handling. Plane::behave asks kind_row for the row and calls its behave pointer with the plane
 * and the call; a row without one leads to the refusal it writes itself. The lookup is plain
 * indexing, so it is right only while the rows stand in number order without gaps, which a
 * compile-time check enforces. The table is constant and holds no state of a request; what a
 * behaviour changes lives in the plane and the call.
 */
#include "sim_kind_table.hpp"

#include "sim_kinds.hpp"

#include <array>

namespace tolvsim
{

namespace
{

// The validate reply of the "malformed" fault: one staged name fewer than
// the lists of repositories say.
void validate_short_list(Call &c)
{
    // The reply is viewed as the validate record without a check of the kind, so this function
    // belongs only in that kind's row. Only the count is lowered: with 3 names it becomes 2, and
    // the third name stays in the array beyond the count. A count of 0 is left alone, since there
    // is nothing to take away.
    auto &r = c.rp<wirec_tolv_sdr_install_add_validate_reply>();
    if (r.valid_pkgs_cnt > 0)
        --r.valid_pkgs_cnt;
}

// A field left out keeps its default from KindRow, and the fields named must follow their order of
// declaration there, as C++ demands of designated initializers. A behaviour that fills Call::jobs
// needs file_work, or Plane::behave prints a complaint: kind_add_action queues its copies and is
// marked, while kind_remove_action unlinks directly and is not. The plane's own actions are not
// marked replayed because ActionKinds::admit itself recognises a request sent again while the
// operation runs.
constexpr KindRow k_rows[] = {
    {.kind = TOLV_KIND_sdr_check_n_set_op, .behave = kind_lock},
    {.kind = TOLV_KIND_sdr_check_sdr_admin_comp, .behave = kind_admin_comp, .unbounded = true},
    {.kind = TOLV_KIND_sdr_get_staging_location, .behave = kind_staging},
    {.kind = TOLV_KIND_crvm_acti_deacti_cleanup, .behave = kind_crvm_cleanup, .replayed = true},
    {.kind = TOLV_KIND_sdr_inst_crvm_smu_activate,
     .behave = kind_crvm_activate,
     .replayed = true,
     .step = "Cross-VM activation"},
    {.kind = TOLV_KIND_swdeployd_crvm_smu_deactivate,
     .behave = kind_crvm_deactivate,
     .replayed = true,
     .step = "Cross-VM deactivation"},
    {.kind = TOLV_KIND_sdr_inst_crvm_smu_prepare,
     .behave = kind_crvm_prepare,
     .replayed = true,
     .step = "Cross-VM prepare",
     .unbounded = true},
    {.kind = TOLV_KIND_sdr_get_ver_pkg_info, .behave = kind_ver_pkg_info},
    {.kind = TOLV_KIND_sdr_install_deactivate, .behave = kind_deactivate_check},
    {.kind = TOLV_KIND_swdeployd_get_zorv_tol_pkgs, .behave = kind_split},
    {.kind = TOLV_KIND_swdeployd_deactivate_tolv_pkgs_precheck, .behave = kind_tolv_precheck, .file_work = true},
    {.kind = TOLV_KIND_sdr_install_seq_sort_pkgs, .behave = kind_sort},
    {.kind = TOLV_KIND_sdr_get_show_inactive, .behave = kind_show_inactive},
    {.kind = TOLV_KIND_sdr_get_superseded, .behave = kind_superseded},
    {.kind = TOLV_KIND_sdr_get_inactive, .behave = kind_inactive},
    {.kind = TOLV_KIND_sdr_get_repo_inv, .behave = kind_repo_inv},
    {.kind = TOLV_KIND_sdr_extract_pre_check_req,
     .behave = kind_extract_pre_check,
     .replayed = true,
     .file_work = true},
    {.kind = TOLV_KIND_sdr_extract_distribute_req,
     .behave = kind_extract_distribute,
     .replayed = true,
     .file_work = true},
    {.kind = TOLV_KIND_sdr_extract_start_req, .behave = kind_extract_start, .replayed = true, .file_work = true},
    {.kind = TOLV_KIND_sdr_install_commit, .behave = kind_commit, .replayed = true, .step = "Install commit"},
    {.kind = TOLV_KIND_sdr_install_prepare_clean, .behave = kind_prepare_clean, .replayed = true, .unbounded = true},
    {.kind = TOLV_KIND_sdr_install_prepare_clean_lcp,
     .behave = kind_prepare_clean_lcp,
     .replayed = true,
     .unbounded = true},
    {.kind = TOLV_KIND_sdr_install_remove, .behave = kind_remove, .replayed = true, .step = "Install remove"},
    {.kind = TOLV_KIND_sdr_swp_update, .behave = kind_swp_update, .replayed = true},
    {.kind = TOLV_KIND_sdr_install_activate,
     .behave = kind_install_activate,
     .replayed = true,
     .step = "System upgrade activation"},
    {.kind = TOLV_KIND_sdr_install_prepare_lv,
     .behave = kind_prepare_lv,
     .replayed = true,
     .step = "New VM preparation"},
    {.kind = TOLV_KIND_sdr_get_pkg_detail, .behave = kind_pkg_detail, .headerless = true, .file_work = true},
    {.kind = TOLV_KIND_sdr_execute_cmd, .behave = kind_execute_cmd},
    {.kind = TOLV_KIND_sdr_inst_add_action_for_tolv, .behave = kind_add_action, .headerless = true, .file_work = true},
    {.kind = TOLV_KIND_sdr_inst_remove_action_for_tolv, .behave = kind_remove_action, .headerless = true},
    {.kind = TOLV_KIND_sdr_inst_prepare_action_for_tolv, .behave = kind_prepare_action, .headerless = true},
    {.kind = TOLV_KIND_sdr_inst_activate_action_for_tolv, .behave = kind_activate_action, .headerless = true},
    {.kind = TOLV_KIND_sdr_inst_deactivate_action_for_tolv, .behave = kind_deactivate_action, .headerless = true},
    {.kind = TOLV_KIND_sdr_inst_extract_action_for_tolv,
     .behave = kind_extract_action,
     .headerless = true,
     .file_work = true},
    {.kind = TOLV_KIND_sdr_inst_install_commit_for_tolv, .behave = kind_commit_action, .headerless = true},
    {.kind = TOLV_KIND_sdr_inst_show_active_for_tolv, .behave = kind_show_active},
    {.kind = TOLV_KIND_sdr_inst_show_inactive_for_tolv, .behave = kind_show_inactive_view},
    {.kind = TOLV_KIND_sdr_inst_show_commit_for_tolv, .behave = kind_show_committed},
    {.kind = TOLV_KIND_sdr_inst_show_log_for_tolv, .behave = kind_show_log},
    {.kind = TOLV_KIND_show_log_detail_last_n_entries_for_tolv, .behave = kind_show_log_last},
    {.kind = TOLV_KIND_show_package_for_tolv, .behave = kind_show_package, .file_work = true},
    {.kind = TOLV_KIND_show_which_for_tolv, .behave = kind_show_which, .file_work = true},
    {.kind = TOLV_KIND_show_request_for_tolv, .behave = kind_show_request},
    {.kind = TOLV_KIND_show_repo_for_tolv, .behave = kind_show_repo},
    {.kind = TOLV_KIND_show_version_for_tolv, .behave = kind_show_version},
    {.kind = TOLV_KIND_show_prepare_for_tolv, .behave = kind_show_prepare},
    {.kind = TOLV_KIND_sdr_install_add_validate,
     .behave = kind_validate,
     .file_work = true,
     .malformed = validate_short_list},
    {.kind = TOLV_KIND_sdr_install_add_deposit, .behave = kind_deposit, .file_work = true},
    {.kind = TOLV_KIND_sdr_install_add_distribute,
     .behave = kind_distribute,
     .replayed = true,
     .file_work = true,
     .step = "Install add distribution"},
    {.kind = TOLV_KIND_sdr_get_sw_profile, .behave = kind_get_profile},
    {.kind = TOLV_KIND_sdr_master_swp_update, .behave = kind_master_update},
    {.kind = TOLV_KIND_instmgr_disk_space_precheck, .behave = kind_disk_precheck},
    {.kind = TOLV_KIND_sdr_download_sp, .behave = kind_download_sp, .file_work = true},
    {.kind = TOLV_KIND_sdr_knock_or_add_sp, .behave = kind_knock_or_add_sp, .replayed = true},
    {.kind = TOLV_KIND_sdr_get_pkg_files, .behave = kind_pkg_files, .file_work = true, .unbounded = true},
    {.kind = TOLV_KIND_sdr_install_add_clean, .behave = kind_add_clean, .file_work = true},
    {.kind = TOLV_KIND_sdr_install_extract_clean, .behave = kind_extract_clean, .file_work = true},
    {.kind = TOLV_KIND_sdr_install_system_reload, .behave = kind_system_reload},
    {.kind = TOLV_KIND_su_activate_cleanup, .behave = kind_su_cleanup, .headerless = true},
    {.kind = TOLV_KIND_sdr_update_label_info, .behave = kind_label, .headerless = true},
};

// Row k-1 is kind k: every kind has its row, in number order.
constexpr bool every_kind_in_order()
{
    // Kinds count from 1 and the array from 0. If the row of kind 3 were dropped, k_rows[2] would
    // hold kind 4, which is not 3, and the check fails; swapped or doubled rows fail likewise, as
    // does a row that leaves its kind at 0.
    for (size_t i = 0; i < std::size(k_rows); ++i)
        if (k_rows[i].kind != i + 1)
            return false;
    // The loop sees only the rows that exist, so a table cut short at its end would pass it;
    // comparing the length catches that.
    return std::size(k_rows) == TOLV_INSTMGR_KIND_COUNT;
}
// A new kind that raises the count stops the build until its row is added at the end, instead of
// being answered as unsupported at run time.
static_assert(every_kind_in_order(), "one row per request kind, in number order");

} // namespace

const KindRow &kind_row(uint32_t kind)
{
    // Static because a reference to it is returned and must outlive the call. Its behave is
    // nullptr and its flags are false.
    static const KindRow none{};
    // The lower bound keeps kind 0 out, for which the unsigned kind - 1 would wrap to 4294967295.
    // The upper bound is inclusive: the last kind equals the table's length and reads the last
    // row.
    return kind >= 1 && kind <= std::size(k_rows) ? k_rows[kind - 1] : none;
}

} // namespace tolvsim
