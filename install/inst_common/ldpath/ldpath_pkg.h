/* Packages of a load path: records built from RPM files, their precedence
 * order, and the release of a list of records. */
#ifndef LDPATH_PKG_H
#define LDPATH_PKG_H

#include <stdint.h>

#include "ldpath_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One package of a load path. A list is one array with a separate count;
 * the caller owns the array and every text, and releases them with
 * instcomm_ldpath_pkg_list_delete. */
typedef struct ldpath_pkg {
    char *pkg_name;          /* NAME */
    char *pkg_ver;           /* VERSION */
    char *install_path;      /* load-path element: NAME-VERSION, or NAME-VERSION-RELEASE (new format) */
    char *pkg_rel;           /* RELEASE, new format only; may be null */
    int64_t buildtime;       /* BUILDTIME, seconds since the epoch */
    uint8_t attrs_known;     /* 1 once the three flags below are decided */
    uint8_t is_pi_pkg;       /* platform independent */
    uint8_t is_optional_pkg; /* optional */
    uint8_t is_smu_pkg;      /* maintenance update */
} ldpath_pkg;

/* One record per RPM file whose query printed a line, in path order. A count
 * of 0 is no failure (places untouched, an operator text is set). */
LDPATH_API uint64_t instcomm_ldpath_get_pkg_list_from_rpms(ldpath_pkg **pkg_list, uint32_t *pkg_count, const char *root,
                                                           char **rpms, int32_t rpm_count, char **err_str);

/* Decides the attributes of every record that lacks them, then sorts the
 * list in place into precedence order. */
LDPATH_API uint64_t instcomm_ldpath_sort_package_list(ldpath_pkg *pkg_list, int32_t pkg_count, const char *root,
                                                      char **err_str);

/* Negative when a comes first in the load path, positive when b does, 0
 * when the order does not matter. Not a strict weak order in every case. */
LDPATH_API int32_t inst_ldpath_pkg_package_compare(const ldpath_pkg *a, const ldpath_pkg *b);

/* Frees the texts of the first count records, then the array; sets *pkg_list
 * to null. */
LDPATH_API void instcomm_ldpath_pkg_list_delete(ldpath_pkg **pkg_list, int32_t pkg_count);

#ifdef __cplusplus
}
static_assert(sizeof(ldpath_pkg) == 48, "ldpath_pkg layout");
#endif
#endif
