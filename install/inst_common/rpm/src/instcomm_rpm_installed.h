/* Installed-package lists and provides: the system's own installed packages
 * (groups of the administration plane and of Zorv) as records, optionally
 * with the capabilities they provide. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_INSTALLED_H
#define SWD_PKGMETA_INSTCOMM_RPM_INSTALLED_H

#include "instcomm_rpm_mdata.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct installed_rpm {
    char *name;
    char *version;
    char *install_path;  /* name-version-release (new format) or name-version (old) */
    char *release;       /* new format, when not empty; else NULL */
    uint64_t build_time; /* 0 here */
    uint32_t attr_known; /* 1 */
    uint32_t is_pi;
    uint32_t is_optional;
    uint32_t is_smu;
} installed_rpm_t;

/* *count on input: the capacity (positive) or 0 or less to count first; on
 * success the number of records. The provides are listed in the new format
 * when `provides` is given. */
uint64_t instcomm_get_all_installed_rpms(installed_rpm_t **list, const char *root, int32_t *count,
                                         provides_info_t **provides, uint32_t *provides_count, char **err_str);
uint64_t instcomm_get_provides_from_installed_rpms(installed_rpm_t **list, const char *root, int32_t *count);
/* Adds the number of provides lines of the installed packages to *count. */
uint64_t instcomm_get_rpm_provides_count(uint32_t *count, char **err_str);
void instcomm_rpm_pkg_list_delete(installed_rpm_t **list, uint32_t count);
/* Splits "name-version" at its last '-' (a text without '-' is all name, with
 * an empty version). name and version must each have room for
 * strlen(text) + 1 bytes: neither part is longer than the text, and nothing
 * beyond that is written. */
uint64_t instcomm_rpm_get_name_version_from_rpm(const char *text, char *name, char *version);
/* The lines of rpm's information query about one installed package. */
uint64_t instcomm_rpm_get_rpm_mdata_for_installed_pkg(const char *pkg_name, const char *root, char ***lines,
                                                      uint32_t *line_count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
