/* Package metadata of RPM files: one package_mdata per file, read from the
 * file's header through librpm (old package format) or copied from the
 * metadata cache's record of the file (new format). */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_FILES_H
#define SWD_PKGMETA_INSTCOMM_RPM_FILES_H

#include "instcomm_rpm_mdata.h"

#include <rpm/header.h>
#include <rpm/rpmts.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* An array of `count` records, in input order, each owned by the caller
 * (release each with instcomm_rpm_cleanup_package_mdata, then the array with
 * free()). On failure no array. */
uint64_t instcomm_rpm_get_rpm_mdata_from_files(uint32_t count, char **files, package_mdata_t ***mdata_list,
                                               char **err_str);
uint64_t instcomm_rpm_get_rpm_mdata_from_file(const char *file, package_mdata_t **mdata);

/* The header road. Results 0, 5 (file or header unreadable), 12 (memory),
 * 22 (arguments). The caller holds the rpm lock. */
uint64_t read_rpm_tags_from_file(rpmts ts, const char *path, package_mdata_t **mdata, uint32_t new_pkg_fmt,
                                 char **err_str);
uint64_t read_rpm_tags_from_header(Header h, package_mdata_t **mdata, uint32_t new_pkg_fmt);
int get_dependency_set_strings(Header h, rpmTagVal tag, uint32_t *count, char ***names);

/* The files named `base` (last component) that the packages of the node
 * root's database list: paths[i], as its package lists it, held by owners[i]
 * (the package's name-version-release.arch); `count` pairs, 0 with no list
 * when none. Release both with inst_free_string_list. 0, or a failure of the
 * database read. */
uint64_t instcomm_rpm_files_by_base(const char *base, char ***paths, char ***owners, uint32_t *count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
