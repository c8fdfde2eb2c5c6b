/* ISO images and install-area mounts.
 *
 * Images are mounted through the platform's mount front ("mount -o loop"),
 * which mounts ISO images with FUSE. A mount made here belongs to the caller,
 * who unmounts it ("umount <dir>"). No function changes the process's working
 * directory. Install areas live under "/install/" and "/install_repo/" (under
 * the node root) and, where the platform-dependent hooks name platform
 * storage, are bind mounts of hidden directories of that storage. */
#ifndef SWD_SWCOMMON_INSTCOMM_ISO_MOUNT_H
#define SWD_SWCOMMON_INSTCOMM_ISO_MOUNT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Mounts the image on a new directory "/tmp/iso.XXXXXX" (handed out); on
 * failure a heap one-line message in *err_msg. */
uint64_t instcomm_mount_iso(const char *iso, char **mount_dir, char **err_msg);
/* Base names of the RPM files of the VM type's RPM directory ("rpm/tolvaran"
 * for 2, "rpm/zorv" for 3, else "rpm") of the image mounted on `dir` (first
 * mounted there when mount_flag is non-zero). */
uint64_t instcomm_extract_rpm_from_iso(const char *iso, const char *dir, uint32_t vm_type, uint32_t card,
                                       int32_t mount_flag, uint32_t *mounted, uint32_t *count, char ***list);
uint64_t instcomm_mount_install_path(const char *path, uint32_t vm_type);
uint64_t instcomm_get_version_from_iso(const char *iso, char **version);
uint64_t instcomm_get_iso_name_with_ver(const char *iso, char **name);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
