/* What an operator's input file is and what it carries.
 *
 * instcomm_get_bundle_info_all answers, for an RPM file or a tar bundle, the
 * metadata record, the RPMs with their MD5 sums and the bundle MD5; the
 * package-type calls sort any input file into the package types below.
 * Everything handed out belongs to the caller. Results are 64-bit codes;
 * error texts follow the operator error-text rule. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_INPUT_FILE_H
#define SWD_PKGMETA_INSTCOMM_RPM_INPUT_FILE_H

#include "instcomm_rpm_bundle_info.h"
#include "instcomm_rpm_iso_info.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Package types of an input file. */
enum {
    INST_PKG_TYPE_UNKNOWN = 0,
    INST_PKG_TYPE_ISO = 1,
    INST_PKG_TYPE_TAR = 2,
    INST_PKG_TYPE_BUNDLE = 3,
    INST_PKG_TYPE_SMU_BUNDLE = 4,
    INST_PKG_TYPE_TEXT = 5,
    INST_PKG_TYPE_HOST_ISO_BUNDLE = 6,
    INST_PKG_TYPE_KERNEL_SMU_BUNDLE = 7,
    INST_PKG_TYPE_RPM = 8,
    INST_PKG_TYPE_SP = 11,
};

/* Restart types of instcomm_check_reload_type. */
enum {
    INST_RELOAD_NONE = 0,
    INST_RELOAD_DEPENDENT = 1,
    INST_RELOAD_MANUAL = 2,
    INST_RELOAD_REBOOT = 3,
};

uint64_t instcomm_get_bundle_info_all(const char *path, const char *extract_dir, uint32_t *mdata_found,
                                      uint32_t *rpm_count, char ***rpm_names, char ***rpm_md5s, char **bundle_md5,
                                      bundle_info_t **info, time_t *build_time, char **err_str);
uint32_t instcomm_check_reload_type(const char *path);
uint32_t instcomm_get_bundle_vm_type(const char *path);
uint64_t instcomm_has_thirdparty_smu(const char *path, uint32_t *has_thirdparty);

uint64_t instcomm_get_file_package_type(const char *path, uint32_t *type, uint32_t *second, char **bundle_md5,
                                        bundle_info_t **info, char **err_str);
uint64_t instcomm_get_package_content_details(const char *path, const char *mount_dir, const char *extract_dir,
                                              uint32_t *mounted, uint32_t *type, uint32_t *mdata_found,
                                              iso_info_t **iso, bundle_info_t **info, char **image_mdata,
                                              char ***rpm_names, uint32_t *rpm_count);
uint32_t instcomm_get_bundle_package_type(const char *path, char **err_str);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
