// What libswcommon calls in the libraries above it. libpkgmeta and
// libactiveview link libswcommon, so it cannot link them back (the build
// refuses the cycle). The test exports.swcommon fails on an undefined name of
// the library that no linked library defines and that this file does not name.
//
// libswcommon names libpkgmeta among the libraries it needs without linking it
// (swd_needed_at_load in its CMakeLists), so the names below resolve when it
// is loaded; libplatdep it links.
#pragma once

#include <stdint.h>

#include "inst_pd.h"                  // inst_pd_set_local_install_pd_path (libplatdep)
#include "instcomm_arch.h"            // inst_pkg_fmt_info_t
#include "instcomm_rpm_bundle_info.h" // instcomm_get_bundle_info_from_mdata_file, free_bundle_info
#include "instcomm_rpm_cache.h"       // search_in_list
#include "instcomm_rpm_cmd.h"         // instcomm_rpm_retry_on_failure
#include "instcomm_rpm_files.h"       // instcomm_rpm_get_rpm_mdata_from_file
#include "instcomm_rpm_group.h"       // is_smu_pkg
#include "instcomm_rpm_installed.h"   // instcomm_get_all_installed_rpms, instcomm_rpm_pkg_list_delete
#include "instcomm_rpm_iso_info.h"    // instcomm_get_iso_info_from_iso, free_iso_info
#include "instcomm_rpm_ksmu.h"        // instcomm_is_sp_rpm
#include "instcomm_rpm_mdata.h"       // instcomm_rpm_set_pkg_fmt_info, instcomm_rpm_cleanup_package_mdata
#include "instcomm_rpm_name_tests.h"  // instcomm_is_sp, instcomm_is_tp_pkg
#include "instcomm_rpm_sp.h"          // instcomm_get_sp_names_from_rpm
#include "instcomm_rpm_vmprep.h"      // instcomm_rpm_get_active_pkg_list

// Weak references to libactiveview: bound when the program has loaded it, NULL
// otherwise (the programs and tests of the lower libraries alone). A caller
// that finds one NULL logs that libactiveview is not loaded and goes on
// without it.
#ifdef __cplusplus
extern "C" {
#endif
/* The load-path readers of the load-path check of the self test. */
uint64_t instcomm_ldpath_get_local_ldpath_str(char **ldpath_str, const char *root, int32_t vm_type, char **err_str)
    __attribute__((weak));
uint64_t instcomm_ldpath_get_packages_from_ldpath_str(const char *ldpath_str, char ***pkg_list, int32_t *pkg_count,
                                                      char **err_str) __attribute__((weak));
/* libactiveview's copy of the packaging format, set when the format is found. */
void instcomm_ldpath_set_pkg_fmt_info(const inst_pkg_fmt_info_t *info) __attribute__((weak));
#ifdef __cplusplus
}
#endif
