/* ISO and network-boot image information: the "iso_info.txt" grammar and its
 * record, reading it out of an image (isoinfo, or a mount through the
 * platform's mount front), the golden-ISO label, the validation script, the
 * RPMs of an image, the image-metadata query, ISO names files and VM types.
 *
 * "iso_info.txt": an optional first line "PKG_FORMAT_VER: <v>", the identity
 * line "Name: <n> Version: <v> Type: <t>", then "Package: <name>" lines
 * (lines holding "Initrd" may stand between them in ISO files).
 *
 * Records belong to the caller (free_iso_info, free_iso_names). Results are
 * 64-bit codes; error texts follow the operator error-text rule. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_ISO_INFO_H
#define SWD_PKGMETA_INSTCOMM_RPM_ISO_INFO_H

#include "instcomm_rpm_installed.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct iso_info {
    char *name;
    char *version;
    uint32_t type; /* ISO type 1..6; 0 in records read from NBI files */
    uint32_t package_count;
    char **packages;   /* in file order; NULL when the count is 0 */
    char *pkg_fmt_ver; /* "PKG_FORMAT_VER:" value or NULL */
    char *giso_label;  /* golden-ISO label or NULL */
} iso_info_t;

/* ISO types. */
enum {
    ISO_TYPE_BUNDLE = 1,
    ISO_TYPE_ADMIN = 2,
    ISO_TYPE_ZORV = 3,
    ISO_TYPE_HOST = 4,
    ISO_TYPE_ZEL = 5,
    ISO_TYPE_MAX = 6,
};

#define INSTCOMM_RC_ISO_CORRUPT 0x40101278ca100821ULL

/* Information files. */
uint64_t instcomm_get_iso_info_from_mdata_file(const char *path, iso_info_t **info, char **err_str);
uint64_t instcomm_get_nbi_info_from_mdata_file(const char *path, iso_info_t **info);
/* Takes `member` out of the initrd into a private directory and reads its
 * version. */
uint64_t instcomm_get_nbi_initrd_version_info(const char *initrd, const char *member, char **version);
/* Always 0; *supported tells whether the hint script's output was obtained. */
uint64_t instcomm_get_bundle_meta(const char *image, uint32_t *supported, char **output, int all, const char *selector,
                                  char **err_str);
void free_iso_info(iso_info_t **info);
void print_iso_info(const iso_info_t *info);

/* Reading ISO contents. Without a destination directory the information file
 * goes to "/install/tmp//iso_info.txt" (under the node root). */
uint64_t instcomm_create_dir(const char *path);
uint64_t instcomm_get_iso_info_file_by_isoinfo(const char *iso, const char *dest_dir, char **err_str);
uint64_t instcomm_get_iso_info_by_isoinfo(const char *iso, const char *dest_dir, iso_info_t **info, char **err_str);
uint64_t instcomm_get_iso_info_file_by_mount(const char *iso, const char *dest_dir, const char *mount_dir,
                                             uint32_t *mounted, char **err_str);
uint64_t instcomm_get_iso_info_file(const char *iso, const char *dest_dir);
uint64_t instcomm_get_giso_label(const char *mdata_file, char *buf, uint32_t size);
uint64_t instcomm_get_iso_info_by_mount(const char *iso, const char *mount_dir, iso_info_t **info, uint32_t *mounted,
                                        char **err_str);
uint64_t instcomm_get_iso_info_from_iso(const char *iso, const char *mount_dir, iso_info_t **info, uint32_t *mounted,
                                        char **err_str);
uint64_t instcomm_get_installed_rpms_from_iso(const iso_info_t *info, const char *iso, installed_rpm_t **rpms,
                                              uint32_t *rpm_count, provides_info_t **provides,
                                              uint32_t *provides_count);

/* ISO names files. */
typedef struct iso_names {
    char *host_iso;
    char *admin_iso;
    char *sdr_iso;
    char *admin_nbi;
    char *admin_nbi_initrd;
} iso_names_t;

uint64_t instcomm_get_iso_names_from_mdata_file(const char *path, iso_names_t **names);
void init_iso_names(iso_names_t **names);
void free_iso_names(iso_names_t **names);

/* VM types: of an OS-type text (upper-cased in place) and of an ISO image. */
uint32_t instcomm_get_vm_type_from_os_type(char *os_type);
uint32_t instcomm_get_iso_vm_type(const char *iso);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
