/* Package names for the node install agent: the load-path elements of the
 * packages held by RPM files, and the packages of a software profile with
 * their build times. */
#ifndef LDPATH_PKGNAMES_H
#define LDPATH_PKGNAMES_H

#include <stdint.h>

#include "ldpath_api.h"
#include "wirec_inst_admin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One package of a software profile or of a build-time table. Lists are
 * arrays of pointers with a separate count, owned by the caller. */
typedef struct swprofile_pkg_info {
    char name[256];
    int64_t build_time; /* seconds since the epoch, 0 when none */
} swprofile_pkg_info;

/* The load-path element of every package that the RPM files hold, in file
 * order (NAME-VERSION-RELEASE in the new package format, NAME-VERSION in the
 * old one). The list is handed out as the load-path split hands it out. */
LDPATH_API uint64_t instcomm_ldpath_get_rpm_names_from_rpms(char ***names, int32_t *name_count, char **rpms,
                                                            int32_t rpm_count, char **err_str);

/* One entry per package of the profile, each followed by one per RPM name of
 * that package, all with the package's build time. The caller frees every
 * record, then the array. */
LDPATH_API uint64_t instcomm_ldpath_get_pkgs_info_from_swprofile(const wirec_inst_sw_profile_sdr_ext *profile,
                                                                 swprofile_pkg_info ***pkg_list, uint32_t *pkg_count,
                                                                 char **err_str);

#ifdef __cplusplus
}
static_assert(sizeof(swprofile_pkg_info) == 264, "swprofile_pkg_info layout");
#endif
#endif
