/* Whole-database operations of the package metadata library: the active
 * package list of this VM, and the preparation of a Zorv VM partition
 * (packages installed into a partition mounted under a root directory, with
 * the files of the other card types left out).
 *
 * Results are 32-bit: 0, errno-style values (12 no memory, 22 bad
 * arguments) or the low 32 bits of a 64-bit library code. Error texts follow
 * the operator error-text rule. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_VMPREP_H
#define SWD_PKGMETA_INSTCOMM_RPM_VMPREP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The packages installed in this VM's rpm database as name-version-release
 * (name-version in the old packaging format); at most 1500. The list is a
 * string list (inst_free_string_list). */
#define INSTCOMM_ACTIVE_PKG_MAX 1500u
uint32_t instcomm_rpm_get_active_pkg_list(char ***list, uint32_t *count);

/* For every package (a package file) that is not thirdparty, in order, one
 * text of rpm options "--excludepath=<prefix>/<card> " that leaves out the
 * files of every supported card other than the local card type (an index
 * into rpm_card_type_str) and "all"; a path that is not made only of
 * ordinary characters is shell-quoted after the "=". The list is a string
 * list (inst_free_string_list). */
uint32_t instcomm_rpm_create_exclude_path(uint32_t pkg_count, char **pkgs, uint32_t card_type, uint32_t *exclude_count,
                                          char ***exclude_list, char **err_str);

/* Installs the package files into the partition mounted on `root` (a path
 * on the node, put under the node root). New format: rpm runs inside the
 * partition through chroot; the files wait in a private directory of the
 * node's scratch area, bind-mounted at the staging directory
 * "temp_loc_for_rpm/" of the partition, and unmounted and removed again
 * afterwards. Old format: rpm --root. */
#define INSTCOMM_VMPREP_STAGING_DIR "temp_loc_for_rpm/"
uint32_t instcomm_rpm_install_zorv_vm_prep(const char *root, uint32_t pkg_count, char **pkgs, uint32_t card_type,
                                           char **err_str);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
