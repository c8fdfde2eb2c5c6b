/* Package-name grammar and the rpm_mdata record.
 *
 * RPM file names of the new packaging format read
 *   <name>-<version>-<release>[.<defect>][.<plane>].<arch>.rpm
 * where the name may hold hyphens, the defect is a component holding "DFX"
 * (SMUs), the plane is "zorv", "host" or "admin". ISO images are named
 * <platform>-<kind>-<version>[.iso]; a golden image name has four
 * hyphen-separated tokens, the fourth the version (optionally followed by a
 * hyphen and a label).
 *
 * A parse fills an rpm_mdata whose fields point into its one owned copy
 * `buf` or into the image buffers; release it with free_rpm_mdata after every
 * parse that filled `buf`, also after a failed one. The four image buffers
 * are per thread: a record that points into them stays valid until the same
 * thread parses the next image name. */
#ifndef SWD_SWCOMMON_INSTCOMM_PKGNAME_H
#define SWD_SWCOMMON_INSTCOMM_PKGNAME_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct plat_arch_info;

typedef struct rpm_mdata {
    char *name;
    char *version;
    char *release;
    char *defect;
    char *plane;
    char *arch;
    char *ext;
    char *buf;
} rpm_mdata_t;

#define INSTCOMM_IMG_BUF_LEN 20
extern __thread char img_name[INSTCOMM_IMG_BUF_LEN];
extern __thread char img_version[INSTCOMM_IMG_BUF_LEN];
extern __thread char release[INSTCOMM_IMG_BUF_LEN];
extern __thread char new_release[INSTCOMM_IMG_BUF_LEN];

/* File type of an RPM file: a name without extension is still an RPM. */
#define INSTCOMM_FILE_TYPE_RPM 8

int32_t instcomm_get_rpm_mdata_from_rpmname(const char *name, rpm_mdata_t *md);
int32_t instcomm_get_rpm_mdata_from_filename(const char *name, rpm_mdata_t *md, uint32_t file_type);
uint64_t instcomm_get_vm_type_for_repo(const rpm_mdata_t *md, uint32_t *vm_type);
void free_rpm_mdata(rpm_mdata_t *md);
uint32_t check_hypen_count(const char *name);
void replace_dots(char *text);
bool is_package_matching(const char *file_name, uint32_t card_kind);
int package_comp(const void *a, const void *b);
uint64_t instcomm_pattern_match(const char *pkg_name, const char *pattern, uint32_t *matched);
void instcomm_calc_pkg_name(const char *name, const char *version, const char *rel, const char *arch, char *out,
                            uint32_t size);
uint64_t instcomm_get_version_from_iso_name(const char *iso_name, char *out, int size);
const char *instcomm_get_arch_from_pkg_name(const char *pkg_name);
char **instcomm_get_arch_list_by_pkg_name(const char *file_name, struct plat_arch_info *info, uint8_t *count,
                                          uint32_t use_name);
bool instcomm_is_rpm_arch_supported(const char *file_name, const char *arch, struct plat_arch_info *info);
uint64_t instcomm_filter_rpm_list_on_arch(char **list, uint32_t count, char ***kept, uint32_t *kept_count,
                                          char ***skipped, uint32_t *skipped_count, struct plat_arch_info *info);
uint64_t instcomm_split_swp_pkg_entry(const char *entry, char **name, char **version, char **rel, char **err_str);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
