// What liboperschema must hold: the records in registration order, and its
// fetch functions with the row names of their tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Holds the expected contents of a schema library as three constant tables to compare against:
// record names in order, type fetch functions with their row names, and sub-type fetch functions
// with pairs of number and name. Each table is a function-local static, built on the first call
// and handed out by const reference. The tables are tied by name: every record in the order list
// also has a type fetch function, named `parcel_fetch_`, then the record, then `_0_6`. Records
// with sub-types have a second function ending in `_subtypes_0_6`, so related entries must change
// together.
inline const std::vector<std::string> &registration_order()
{
    // The position is part of the data, so the list can't be sorted or regrouped:
    // `inst_packages_parcel` stands between two `instmgr_` names, and `inst_string_ptr` comes near
    // the end. Types such as `inst_pkg_type` or `package_list` have a fetch function below but no
    // place in this list.
    static const std::vector<std::string> order = {"install_log",
                                                   "admin_output",
                                                   "current_install_operation",
                                                   "show_version_info",
                                                   "instmgr_operation_id",
                                                   "instmgr_tolv_show_inst_act_td",
                                                   "inst_packages_parcel",
                                                   "instmgr_show_inst_superseded_td",
                                                   "instmgr_show_inst_sup_summary_td",
                                                   "instmgr_show_inst_log_td",
                                                   "instmgr_show_inst_request_td",
                                                   "instmgr_show_valid_logid_td",
                                                   "instmgr_show_inst_repo_td",
                                                   "instmgr_show_inst_inactive",
                                                   "instmgr_show_inst_sup_td",
                                                   "inst_all_packages_parcel",
                                                   "instmgr_tolv_show_inst_log_td",
                                                   "instmgr_tolv_show_inst_package_td",
                                                   "instmgr_tolv_operation_id",
                                                   "instmgr_tolv_show_inst_commit_td",
                                                   "inst_string_ptr",
                                                   "instmgr_show_install_prepare",
                                                   "instmgr_yang_show_install_prepare"};
    // The function is inline, so several source files may include it and still share this one
    // vector.
    return order;
}

// Pairs one function name with the rows its table must hold. `function` is a bare pointer that
// owns nothing, which works because the table below fills it with string literals that live for
// the whole run; a pointer into a temporary string would dangle. `rows` owns its strings, and they
// need not include the record's own name: `package_list` has just `Packages`.
struct FetchTable {
    const char *function;
    std::vector<std::string> rows;
};

// Covers the registered records and also the types they are built from. Each registered record has
// a row with its own name, as `install_log` does beside `Log`. A type and its `_td` partner are
// separate entries with separate rows: `package_list_td` has only the row `package_list_td`.
inline const std::vector<FetchTable> &type_fetch_tables()
{
    // Entries run alphabetically by function name, which makes a gap or a double entry easy to
    // spot. The two underscores in `parcel_fetch_instmgr_pkg__0_6` are right, because the type
    // name itself ends in one. Keep a single pair of braces around the rows: with two pairs, a
    // list of two literals would still compile, but as one string built from two unrelated
    // pointers.
    static const std::vector<FetchTable> t = {
        {"parcel_fetch_admin_output_0_6", {"admin_output"}},
        {"parcel_fetch_current_install_operation_0_6", {"current_install_operation"}},
        {"parcel_fetch_inst_all_packages_parcel_0_6", {"Node", "inst_all_packages_parcel"}},
        {"parcel_fetch_inst_all_pkg_type_0_6", {"inst_all_pkg_type"}},
        {"parcel_fetch_inst_packages_parcel_0_6", {"inst_packages_parcel", "Packages"}},
        {"parcel_fetch_inst_pkg_type_0_6", {"inst_pkg_type"}},
        {"parcel_fetch_inst_req_state_type_0_6", {"inst_req_state_type", "Failure", "%ids%", "Success", "InProgress"}},
        {"parcel_fetch_inst_string_ptr_0_6", {"inst_string_ptr"}},
        {"parcel_fetch_install_log_0_6", {"install_log", "Log"}},
        {"parcel_fetch_instmgr_operation_id_0_6", {"Log", "OperationID", "instmgr_operation_id"}},
        {"parcel_fetch_instmgr_pkg__0_6", {"Release", "Version", "Name", "Epoch", "Architecture"}},
        {"parcel_fetch_instmgr_repo_0_6", {"instmgr_repo"}},
        {"parcel_fetch_instmgr_repo_pkgs_0_6", {"Packages"}},
        {"parcel_fetch_instmgr_show_inst_inactive_0_6", {"Packages", "instmgr_show_inst_inactive"}},
        {"parcel_fetch_instmgr_show_inst_log_td_0_6",
         {"InputPackages", "Action", "instmgr_show_inst_log_td", "Status", "SkippedPackages"}},
        {"parcel_fetch_instmgr_show_inst_repo_td_0_6", {"instmgr_show_inst_repo_td", "Zorv", "Host", "Admin"}},
        {"parcel_fetch_instmgr_show_inst_request_td_0_6", {"Request", "Timestamp", "instmgr_show_inst_request_td"}},
        {"parcel_fetch_instmgr_show_inst_sup_row_td_0_6", {"instmgr_show_inst_sup_row_td"}},
        {"parcel_fetch_instmgr_show_inst_sup_summary_td_0_6", {"Packages", "instmgr_show_inst_sup_summary_td"}},
        {"parcel_fetch_instmgr_show_inst_sup_td_0_6", {"instmgr_show_inst_sup_td"}},
        {"parcel_fetch_instmgr_show_inst_superseded_row_0_6",
         {"BootPartitionName", "Packages", "NumberOfPackages", "NodeType", "Location"}},
        {"parcel_fetch_instmgr_show_inst_superseded_row_td_0_6", {"instmgr_show_inst_superseded_row_td"}},
        {"parcel_fetch_instmgr_show_inst_superseded_td_0_6", {"instmgr_show_inst_superseded_td", "PackageInfo"}},
        {"parcel_fetch_instmgr_show_install_prepare_0_6", {"instmgr_show_install_prepare"}},
        {"parcel_fetch_instmgr_show_valid_logid_td_0_6", {"instmgr_show_valid_logid_td"}},
        {"parcel_fetch_instmgr_tolv_operation_id_0_6", {"instmgr_tolv_operation_id"}},
        {"parcel_fetch_instmgr_tolv_rpm_list_row_td_0_6", {"instmgr_tolv_rpm_list_row_td"}},
        {"parcel_fetch_instmgr_tolv_show_inst_act_row_td_0_6", {"instmgr_tolv_show_inst_act_row_td"}},
        {"parcel_fetch_instmgr_tolv_show_inst_act_td_0_6", {"instmgr_tolv_show_inst_act_td"}},
        {"parcel_fetch_instmgr_tolv_show_inst_commit_row_td_0_6", {"instmgr_tolv_show_inst_commit_row_td"}},
        {"parcel_fetch_instmgr_tolv_show_inst_commit_td_0_6", {"instmgr_tolv_show_inst_commit_td"}},
        {"parcel_fetch_instmgr_tolv_show_inst_log_row_td_0_6", {"instmgr_tolv_show_inst_log_row_td"}},
        {"parcel_fetch_instmgr_tolv_show_inst_log_td_0_6", {"instmgr_tolv_show_inst_log_td"}},
        {"parcel_fetch_instmgr_tolv_show_inst_package_td_0_6", {"instmgr_tolv_show_inst_package_td"}},
        {"parcel_fetch_instmgr_yang_show_install_prepare_0_6",
         {"PreparedBootImage", "instmgr_yang_show_install_prepare", "Packages", "PreparedBootPartition"}},
        {"parcel_fetch_package_info_sup_0_6", {"Package", "SupersededBy"}},
        {"parcel_fetch_package_info_sup_td_0_6", {"package_info_sup_td"}},
        {"parcel_fetch_package_list_0_6", {"Packages"}},
        {"parcel_fetch_package_list_sup_0_6", {"SupersededPackage"}},
        {"parcel_fetch_package_list_sup_td_0_6", {"package_list_sup_td"}},
        {"parcel_fetch_package_list_td_0_6", {"package_list_td"}},
        {"parcel_fetch_show_inst_all_nodes_0_6", {"Packages"}},
        {"parcel_fetch_show_version_info_0_6",
         {"HardwareInfo", "Package", "ImgInfo", "CopyrightInfo", "Label", "SystemUptime", "show_version_info",
          "Location"}},
        {"parcel_fetch_superseded_info_0_6", {"Packages"}},
        {"parcel_fetch_superseded_info_td_0_6", {"superseded_info_td"}},
        {"parcel_fetch_version_package_list_0_6", {"BuildHost", "Version", "BuiltBy", "BuiltOn", "Name", "Workspace"}},
        {"parcel_fetch_version_package_list_td_0_6", {"version_package_list_td"}},
    };
    // The vector is const and lives until the program ends, so references and pointers to its
    // entries stay valid after the call.
    return t;
}

// Sub-type fetch functions: rows of (type number, sub-type name).
inline const std::vector<std::pair<const char *, std::vector<std::pair<std::string, std::string>>>> &
subtype_fetch_tables()
{
    // Entries follow the registration order and leave out records without sub-types, such as
    // `install_log`. Within an entry the numbers rise. They are kept as text, so "7" and "07"
    // would differ. A number stands for the same sub-type wherever it appears: 7 is `instmgr_pkg_`
    // and 9 is `package_list` in each entry that has them, so a renumbered type must be changed in
    // all of them. The `instmgr_show_inst_log_td` entry, for example, expects exactly those two
    // rows.
    static const std::vector<std::pair<const char *, std::vector<std::pair<std::string, std::string>>>> t = {
        {"parcel_fetch_show_version_info_subtypes_0_6",
         {{"4", "install_parcel_optional_string"}, {"5", "version_package_list"}}},
        {"parcel_fetch_instmgr_tolv_show_inst_act_td_subtypes_0_6", {{"13", "instmgr_tolv_show_inst_act_row"}}},
        {"parcel_fetch_inst_packages_parcel_subtypes_0_6", {{"7", "instmgr_pkg_"}}},
        {"parcel_fetch_instmgr_show_inst_superseded_td_subtypes_0_6",
         {{"7", "instmgr_pkg_"},
          {"17", "superseded_info"},
          {"19", "package_info_sup"},
          {"21", "package_list_sup"},
          {"23", "instmgr_show_inst_superseded_row"}}},
        {"parcel_fetch_instmgr_show_inst_sup_summary_td_subtypes_0_6",
         {{"7", "instmgr_pkg_"}, {"17", "superseded_info"}, {"19", "package_info_sup"}, {"21", "package_list_sup"}}},
        {"parcel_fetch_instmgr_show_inst_log_td_subtypes_0_6", {{"7", "instmgr_pkg_"}, {"9", "package_list"}}},
        {"parcel_fetch_instmgr_show_inst_repo_td_subtypes_0_6",
         {{"7", "instmgr_pkg_"}, {"9", "package_list"}, {"30", "instmgr_repo_pkgs"}}},
        {"parcel_fetch_instmgr_show_inst_inactive_subtypes_0_6", {{"7", "instmgr_pkg_"}, {"9", "package_list"}}},
        {"parcel_fetch_instmgr_show_inst_sup_td_subtypes_0_6", {{"34", "instmgr_show_inst_sup_row"}}},
        {"parcel_fetch_inst_all_packages_parcel_subtypes_0_6", {{"7", "instmgr_pkg_"}, {"37", "show_inst_all_nodes"}}},
        {"parcel_fetch_instmgr_tolv_show_inst_log_td_subtypes_0_6", {{"40", "instmgr_tolv_show_inst_log_row"}}},
        {"parcel_fetch_instmgr_tolv_show_inst_package_td_subtypes_0_6", {{"43", "instmgr_tolv_rpm_list_row"}}},
        {"parcel_fetch_instmgr_tolv_show_inst_commit_td_subtypes_0_6", {{"47", "instmgr_tolv_show_inst_commit_row"}}},
        {"parcel_fetch_instmgr_show_install_prepare_subtypes_0_6", {{"50", "inst_string_ptr"}}},
        {"parcel_fetch_instmgr_yang_show_install_prepare_subtypes_0_6", {{"7", "instmgr_pkg_"}, {"9", "package_list"}}},
    };
    // In each element `first` is the function name and `second` its rows, and in a row `first` is
    // the number and `second` the sub-type name.
    return t;
}
