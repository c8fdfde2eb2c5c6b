/* Bundle information files and bundle MD5 validation.
 *
 * A bundle is a tar archive of RPMs with a metadata file "bundle_info.txt":
 * "Key: value" lines (Name, Version, Parent-version, Release, OS, Platform,
 * Package-type, Package-presence, Restart-type, Install-method, MD5Sum) and
 * one "Package: <name> <md5> <cards> <pipd>" line per RPM. The parsed record
 * owns every text and entry; release it with free_bundle_info. Results are
 * 64-bit codes; error texts follow the operator error-text rule. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_BUNDLE_INFO_H
#define SWD_PKGMETA_INSTCOMM_RPM_BUNDLE_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct bundle_pkg_info {
    char *name;  /* RPM name */
    char *md5;   /* MD5 of the RPM file */
    char *cards; /* third word; "all" for a single RPM */
    char *pipd;  /* fourth word; the RPM's PI/PD value for a single RPM */
    char *arch;  /* not in the file; the RPM's architecture for a single RPM */
} bundle_pkg_info_t;

typedef struct bundle_info {
    char *name;
    char *version;
    char *parent_version;
    char *release;
    char *os;
    char *platform;
    char *package_type;
    char *package_presence;
    char *restart_type;
    char *install_method;
    char *md5sum; /* empty when the file has none */
    uint32_t package_count;
    bundle_pkg_info_t *packages; /* sorted by name */
} bundle_info_t;

/* Buffer sizes of the record of a single RPM. */
enum {
    BUNDLE_RPM_NAME_LEN = 500,
    BUNDLE_RPM_VERSION_LEN = 32,
    BUNDLE_RPM_PARENT_VERSION_LEN = 32,
    BUNDLE_RPM_RELEASE_LEN = 64,
    BUNDLE_RPM_OS_LEN = 20,
    BUNDLE_RPM_PLATFORM_LEN = 25,
    BUNDLE_RPM_PACKAGE_TYPE_LEN = 64,
    BUNDLE_RPM_PRESENCE_LEN = 32,
    BUNDLE_RPM_RESTART_TYPE_LEN = 32,
    BUNDLE_RPM_INSTALL_METHOD_LEN = 64,
    BUNDLE_RPM_MD5SUM_LEN = 64,
};

uint64_t instcomm_get_bundle_info_from_mdata_file(const char *path, bundle_info_t **info, char **err_str);
/* MD5 of the bundle's RPMs concatenated in file-name order. */
uint64_t instcomm_compute_bundle_md5_in_dir(const char *dir, char **md5, char **err_str);
/* 1 when the RPMs found are the declared ones (always for SMU and PACKAGE
 * bundles), else 0. Upper-cases info->package_type in place. */
uint32_t is_bundle_valid(uint32_t count, char **names, char **md5s, bundle_info_t *info);

uint64_t inst_common_alloc_bundle_info_for_rpm(bundle_info_t **info);
void init_bundle_info(bundle_info_t **info);
void free_bundle_info(bundle_info_t **info);
void free_bundle_pkg_info(bundle_pkg_info_t *entry);
void free_bundle_pkg_info_list(uint32_t count, bundle_pkg_info_t **list);
void instcomm_bundle_pkg_list_sort(bundle_pkg_info_t *list, uint32_t count);
void print_bundle_info(const bundle_info_t *info);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
