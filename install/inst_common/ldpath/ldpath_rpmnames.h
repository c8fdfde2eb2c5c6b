/* Load-path elements of the packages held by RPM files. */
#ifndef LDPATH_RPMNAMES_H
#define LDPATH_RPMNAMES_H

#include <stdint.h>

#include "ldpath_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The load-path element of every package that the RPM files hold, in file
 * order (NAME-VERSION-RELEASE in the new package format, NAME-VERSION in the
 * old one). The list is handed out as the load-path split hands it out. */
LDPATH_API uint64_t instcomm_ldpath_get_rpm_names_from_rpms(char ***names, int32_t *name_count, char **rpms,
                                                            int32_t rpm_count, char **err_str);

#ifdef __cplusplus
}
#endif
#endif
