/* Rules that compute the next package list of a load path from the current
 * load-path string and the packages of an activation or deactivation. The
 * result is put into precedence order (instcomm_ldpath_sort_package_list)
 * and joined into the next load-path string. Files are not touched. */
#ifndef LDPATH_RULES_H
#define LDPATH_RULES_H

#include <stdint.h>

#include "ldpath_api.h"
#include "ldpath_pkg.h"
#include "ldpath_pkgnames.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Activation in the new package format: the new packages (each element
 * once), then the active elements that no new package of the same name
 * replaces. A new SMU replaces nothing unless it is a host-OS package. The
 * replaced elements come back ':'-joined in *replaced (null when none). The
 * build-time table is not read. */
LDPATH_API uint64_t instcomm_ldpath_replace_pkg_list(const ldpath_pkg *new_pkgs, uint32_t new_count,
                                                     const char *ldpath_str, ldpath_pkg **pkg_list, uint32_t *pkg_count,
                                                     char **replaced, swprofile_pkg_info **bt_table, uint32_t bt_count,
                                                     const char *root, char **err_str);

/* Activation in the old package format: every active element (build time
 * from the table, attributes undecided), then the new packages not yet in
 * the list. */
LDPATH_API uint64_t instcomm_ldpath_add_pkg_list(const ldpath_pkg *new_pkgs, uint32_t new_count, const char *ldpath_str,
                                                 ldpath_pkg **pkg_list, uint32_t *pkg_count,
                                                 swprofile_pkg_info **bt_table, uint32_t bt_count, char **err_str);

/* Deactivation: the active elements less the ones named. */
LDPATH_API uint64_t instcomm_ldpath_remove_pkg(char **remove_list, uint32_t remove_count, const char *ldpath_str,
                                               ldpath_pkg **pkg_list, uint32_t *pkg_count, char **err_str);

/* Rewrites each name into the part before its last '-' cut at its last '.',
 * a '-' and the part after the last '-'; names without '-' are dropped and
 * repeats merged. The list and its count are replaced. */
LDPATH_API uint64_t instcomm_ldpath_mod_pkg_list(char ***pkg_list, uint32_t *pkg_count);

#ifdef __cplusplus
}
#endif
#endif
