// Services of the common install library and the package metadata library
// that libactiveview calls. The three libraries link in a cycle; only the
// other direction is linked here, so these resolve when a program loads all
// three.
//
// Until those libraries export them, the declarations live here; when their
// public headers land, include those instead and drop these lines.
#pragma once

#include <cstdint>

#include "instcomm_log.h" // g_inst_common_instagt_su_mode

struct package_mdata; // metadata record of the package metadata cache

extern "C" {

// Common install library.
int instcomm_is_hostos_pkg(const char *pkg_name);
uint64_t instcomm_get_package_buildtime(const char *dir, const char *pkg, int64_t *build_time, const char *root,
                                        uint32_t by_name, char **err_str);

// Package metadata library.
uint32_t is_pi_pkg(const char *pkg, const char *group);
uint32_t is_optional_pkg(const char *root, const char *pkg, const char *text);
uint32_t is_smu_pkg(const char *pkg, const char *text);
uint32_t is_optional_smu_pkg(const char *pkg, const char *root, const char *group);
uint64_t instcomm_rpm_get_group_str(const char *pkg_name, const char *pkg_ver, const char *root, char **group);
uint64_t instcomm_compare_versions(const char *a, const char *b, int32_t *result, char **err_str);
uint64_t search_in_list(const char *rpm_name, uint32_t kind, package_mdata **mdata, const char *version);
}

namespace ldpath
{
// The PACKAGETYPE and PACKAGEPRESENCE texts of a cache record (either may be
// null). They read package_mdata, whose layout belongs to the package
// metadata library.
const char *mdata_package_type(const package_mdata *m);
const char *mdata_package_presence(const package_mdata *m);
} // namespace ldpath
