// Services of the common install library and the package metadata library
// that libactiveview calls. The three libraries link in a cycle; only the
// other direction is linked here, so these resolve when a program loads all
// three.
#pragma once

#include <cstdint>

#include "instcomm_log.h"       // g_inst_common_instagt_su_mode
#include "instcomm_rpm_cache.h" // search_in_list, package_mdata_t
#include "instcomm_rpm_group.h" // the package classifiers, instcomm_rpm_get_group_str

// Not exported by their libraries yet: declared here with the documented
// names until the owners' headers land (then include those instead).
extern "C" {
// Common install library.
int instcomm_is_hostos_pkg(const char *pkg_name);
uint64_t instcomm_get_package_buildtime(const char *dir, const char *pkg, int64_t *build_time, const char *root,
                                        uint32_t by_name, char **err_str);
// Package metadata library.
uint64_t instcomm_compare_versions(const char *a, const char *b, int32_t *result, char **err_str);
}
