// Services of the common install library and the package metadata library
// that libactiveview calls. libactiveview links both, so these resolve
// through its own link; what those two take from libactiveview is named in
// swcommon_deps.h and pkgmeta_deps.h.
#pragma once

#include <cstdint>

#include "instcomm_compat.h"    // instcomm_compare_versions
#include "instcomm_log.h"       // g_inst_common_instagt_su_mode
#include "instcomm_pkgkind.h"   // instcomm_is_hostos_pkg, instcomm_get_package_buildtime
#include "instcomm_rpm_cache.h" // search_in_list, package_mdata_t
#include "instcomm_rpm_group.h" // the package classifiers, instcomm_rpm_get_group_str
