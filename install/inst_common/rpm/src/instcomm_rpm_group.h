/* GROUP items and package classifiers.
 *
 * In the old package format a package's own attributes travel in its GROUP
 * tag as '/'-separated items (2 platform, 3 card types, 4 package type, 5
 * presence, 6 PI/PD, 7 restart type, 8 install method); in the new format
 * they are tags of their own. The classifiers answer 0 or 1 and never fail:
 * the package's metadata first, then keywords in its name. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_GROUP_H
#define SWD_PKGMETA_INSTCOMM_RPM_GROUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_GROUP_MAX_ITEMS 9

uint32_t instcomm_is_group_index_valid(uint32_t index);
/* The GROUP of an installed package (under the root when given), with its
 * final newline; 0 and an owned text, or 12. */
uint64_t instcomm_rpm_get_group_str(const char *pkg_name, const char *pkg_version, const char *root, char **group);
uint64_t instcomm_rpm_get_group_items(const char *group, uint32_t *count, char ***items);
uint64_t instcomm_rpm_get_group_item(const char *group, uint32_t index, char **item);

uint32_t is_pi_pkg(const char *pkg_name, const char *group);
/* `value`: the GROUP text (old format) or the PACKAGEPRESENCE value (new). */
uint32_t is_optional_pkg(const char *root, const char *pkg_name, const char *value);
/* `value`: the GROUP text (old format) or the PACKAGETYPE value (new). */
uint32_t is_smu_pkg(const char *pkg_name, const char *value);
/* Bit 0 optional, bit 1 SMU; 0 in the old format. */
uint32_t is_optional_smu_pkg(const char *pkg_name, const char *root, const char *value);
/* Sets *is_smu from the package's PACKAGETYPE through the metadata cache;
 * `installed` 1 for an installed package, 0 for a package file. */
uint64_t instcomm_is_smu_package(const char *root, const char *pkg_name, uint32_t *is_smu, uint32_t installed);
uint32_t is_host_iso(const char *iso_name, uint32_t iso_type);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
