/* Compatibility of new packages with the running software.
 *
 * Records: what each new package requires (pkg_require_info), what the new
 * packages provide (a provides_info array) and what installed kernel SMUs
 * supersede (pkg_supercede_info); the SMU name rules; the checks before
 * prepare (requires and releases, kernel supersedes), the check before
 * deactivation, the version comparison of dotted versions, and the gathering
 * of compatibility metadata through the metadata script.
 *
 * A check answers with a compatible flag (1 compatible, 0 not) and a heap
 * text for the operator (NULL when compatible), and separately with its
 * result, which is 0 whenever a verdict was reached; on any other result the
 * verdict outputs are not written. Results are 64-bit codes of facility
 * 0x1278 or the plain values 22 (invalid argument) and 12 (no memory); callers
 * test for non-zero. Error texts follow the operator error-text rule. */
#ifndef SWD_PKGMETA_INSTCOMM_COMPAT_H
#define SWD_PKGMETA_INSTCOMM_COMPAT_H

#include "instcomm_rpm_installed.h"
#include "instcomm_rpm_mdata.h"
#include "wirec_inst_admin.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct iso_info;

/* The require information of one new package. */
typedef struct pkg_require_info {
    char *name;
    char *version; /* for an SMU in the old format, the parent version of its name */
    char *release;
    char *zorv_release; /* ZORVRELEASE tag, or NULL */
    char *file;         /* base name of the caller's path (borrowed) */
    uint32_t require_count;
    provides_info_t *require_list; /* NULL when the count is 0 */
} pkg_require_info_t;

/* What one installed kernel package supersedes. */
typedef struct pkg_supercede_info {
    char *name;
    char *version; /* left NULL */
    uint32_t supercede_count;
    provides_info_t *supercede_list; /* name and version; no operator */
} pkg_supercede_info_t;

/* SMU rules. A defect identifier is "DFX", two lower-case letters and five
 * digits. */
uint32_t is_smu_package(const package_mdata_t *mdata);
uint64_t get_smu_parent_version_from_name(const char *name, char **version);
uint64_t get_smu_parent_version_from_mdata(const package_mdata_t *mdata, char **version);
uint64_t instcomm_get_dfid_and_version_from_smu(const char *smu, char **dfid, char **version);
/* Removes the defect identifier from the text in place (the pointer stays the
 * same allocation). */
void strip_dfx_id(char **text);

/* Records. */
uint64_t instcomm_get_require_info_from_files(uint32_t count, char **files, char **file_names, pkg_require_info_t **out,
                                              char **err_str);
uint64_t instcomm_get_provides_info_from_files(uint32_t count, char **files, provides_info_t **out, uint32_t *out_count,
                                               char **err_str);
uint64_t instcomm_get_supercede_info_from_installed_rpms(uint32_t count, char **names, pkg_supercede_info_t **out);
uint64_t instcomm_get_parent_pkg_for_rpm(const char *rpm, const wirec_inst_sw_profile_sdr_ext *swp, char **parent);
void free_pkg_require_info(pkg_require_info_t **list, uint32_t count);
void free_pkg_supercede_info(pkg_supercede_info_t **list, uint32_t count);
void print_pkg_require_info(const pkg_require_info_t *info);
void print_pkg_supercede_info(const pkg_supercede_info_t *info);

/* Version comparison: *result negative, 0 or positive as new_ver is lower
 * than, equal to or higher than present_ver. */
uint64_t instcomm_compare_versions(const char *new_ver, const char *present_ver, int32_t *result, char **err_str);

/* Checks before prepare. */
uint64_t instcomm_pkg_compat_check_iso(const char *iso, uint32_t count, char **files, char **names,
                                       uint32_t *compatible, char **text, const wirec_inst_sw_profile_sdr_ext *swp);
uint64_t instcomm_pkg_compat_check_with_bundles(const char *iso, uint32_t count, char **bundles, uint32_t *compatible,
                                                char **text, uint32_t card, const wirec_inst_sw_profile_sdr_ext *swp);
uint64_t instcomm_pkg_compat_check(const char *iso_info_file, uint32_t count, char **files, char **names,
                                   uint32_t *compatible, char **text, const wirec_inst_sw_profile_sdr_ext *swp,
                                   const char *iso);
uint64_t instcomm_pkg_compat_check_requires(uint32_t count, pkg_require_info_t *require_info, uint32_t base_count,
                                            char **base, uint32_t *compatible, char **text,
                                            const wirec_inst_sw_profile_sdr_ext *swp, const struct iso_info *iso);
uint64_t instcomm_pkg_compat_check_kernel_supercede(uint32_t count, package_mdata_t **mdata, char **names,
                                                    uint32_t sup_count, pkg_supercede_info_t *sup, uint32_t *compatible,
                                                    char **text, const wirec_inst_sw_profile_sdr_ext *swp);
uint64_t instcomm_pkg_compat_check_requires2(uint32_t count, char **files, pkg_require_info_t *require_info,
                                             uint32_t installed_count, installed_rpm_t **installed,
                                             uint32_t provides_count, provides_info_t **provides, uint32_t *compatible,
                                             char **text, const wirec_inst_sw_profile_sdr_ext *swp,
                                             const struct iso_info *iso, int release_check);
uint64_t instcomm_compose_n_print_errors(const char *file, const provides_info_t *require, const char *require_nv,
                                         char **text, const wirec_inst_sw_profile_sdr_ext *swp,
                                         const struct iso_info *iso);

/* Check before deactivation; takes over the active-bundle array and its
 * strings. */
uint64_t instcomm_pkg_compat_check_for_deact(uint32_t count, char **pkgs, uint32_t active_count, char **active,
                                             uint32_t *compatible, char **text, uint32_t card);

/* Compatibility metadata of images and the running software. */
uint64_t instcomm_exec_cmd_with_output_redirect(const char *cmd);
uint64_t instcomm_get_installed_compat_info(const char *out_dir);
uint64_t instcomm_get_compat_info_frm_image(int is_iso, const char *out_dir, const char *file);
uint64_t instcomm_extract_compat_mdata_xml_files(const char *iso, char **pkgs, uint32_t count, char **work_dir);
uint64_t instcomm_get_bundles_from_swprofile(const wirec_inst_sw_profile_sdr_ext *swp, char ***names, uint32_t *count);
uint64_t instcomm_pkg_get_version(const char *file, char **version);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
