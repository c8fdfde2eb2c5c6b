/* Service-pack services of the package metadata library: the SMUs of a
 * service pack whose base package is not there, the service-pack list of a
 * memory-boot image, and the service packs that carry a package.
 *
 * The base package of an SMU is a package of the same RPM NAME whose version
 * ends in ".0". Lists handed out are string lists (inst_free_string_list);
 * duplicated wirec_sp_detail records are released with
 * wirec_sp_detail_free_ext and the array with free. Results are 64-bit
 * codes. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_SP_H
#define SWD_PKGMETA_INSTCOMM_RPM_SP_H

#include "instcomm_rpm_installed.h"
#include "instcomm_sp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The service-pack RPMs whose base package is neither among the operation's
 * packages (as an optional package), nor installed, nor, with an ISO name, in
 * that image. Relative file names (of the SP RPMs, the operation's packages
 * and the image) are names in `dir`; the working directory is left alone. */
uint64_t instcomm_find_incompat_zorv_sp_rpms(char **sp_rpms, uint32_t sp_rpm_count, char ***incompat,
                                             uint32_t *incompat_count, const installed_rpm_t *installed,
                                             uint32_t installed_count, char **op_pkgs, uint32_t op_count,
                                             const char *dir, const char *iso_name);
/* Builds the service-pack list of the SP files in the node's root directory
 * (RPMs of every plane). sp_info must be non-NULL and is not read. */
uint64_t instcomm_memboot_get_sp_list_from_sp_info(const void *sp_info, inst_sp_list **out);
/* The service packs of the list whose RPM names contain pkg_name (or, for
 * NULL, that have RPMs): their names and duplicates of their records (an
 * array of as many slots as the list has SPs). `details` may be NULL. */
uint64_t instcomm_get_sp_names_from_rpm(const inst_sp_list *list, const char *pkg_name, char ***names, uint32_t *count,
                                        wirec_sp_detail **details);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
