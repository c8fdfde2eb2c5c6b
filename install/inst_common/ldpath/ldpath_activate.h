/* Activation and deactivation of a domain's load path: the next load-path
 * string from RPM files or elements, and the local load path of a VM type
 * with its load-path file and, on request, its install view. */
#ifndef LDPATH_ACTIVATE_H
#define LDPATH_ACTIVATE_H

#include <stdbool.h>
#include <stdint.h>

#include "ldpath_api.h"
#include "ldpath_pkgnames.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The new load-path string after activating the RPM files (other vendors'
 * packages left out), the added elements and, in the new package format,
 * the replaced ones. Nothing is written; the places are set on success. */
LDPATH_API uint64_t instcomm_ldpath_acti_create_ldpath(char **rpms, uint32_t rpm_count, const char *root,
                                                       const char *ldpath_str, char **new_ldpath_str,
                                                       char **added_pkgs_str, char **replaced_pkgs_str,
                                                       const void *reserved, swprofile_pkg_info **bt_table,
                                                       uint32_t bt_count, char **err_str);

/* The new load-path string (current order) after removing the elements,
 * and the removed elements joined by ':'. */
LDPATH_API uint64_t instcomm_ldpath_deacti_create_ldpath(char **pkgs, uint32_t pkg_count, const char *root,
                                                         const char *ldpath_str, char **new_ldpath_str,
                                                         char **removed_pkgs_str, const void *reserved, char **err_str);

/* Adds the RPM files to, or removes the elements from, the local load path
 * of the VM type: the load-path file, then (on request) the symlinks of the
 * changed packages. */
LDPATH_API uint64_t instcomm_ldpath_add_ldpath_from_rpm_list(char **rpms, uint32_t rpm_count, const char *root,
                                                             int32_t vm_type, bool update_symlinks, int32_t card_type);
LDPATH_API uint64_t instcomm_ldpath_remove_ldpath_from_rpm_list(char **pkgs, uint32_t pkg_count, const char *root,
                                                                int32_t vm_type, bool update_symlinks,
                                                                int32_t card_type);

/* The first load path of the VM type from every installed package: the
 * load-path file and, on request, the whole install view. */
LDPATH_API uint64_t instcomm_ldpath_create_ldpath_from_rpm_list(const void *reserved, int32_t expected_count,
                                                                const char *root, int32_t vm_type, bool update_symlinks,
                                                                int32_t card_type, char **err_str);

#ifdef __cplusplus
}
#endif
#endif
