/* Golden ISOs (GISOs): ISO images that carry a whole software set.
 *
 * Besides the boot image a GISO holds the RPMs of the host, the
 * administration plane and Zorv in the directories "host_rpms/",
 * "tolvaran_rpms/" and "zorv_rpms/", and optional extra files (names
 * beginning "giso_" or "sp_", "router.cfg", "autorun",
 * "yosszorv_image_mdata.yml"). Its root holds "/giso_info.txt", from which the
 * install script's get_giso_rpm_path tells where the content lies:
 *   1  in the boot image of the inner image "iso/system_image.iso", itself in
 *      the boot image of the GISO;
 *   2  in the file system of that inner image;
 *   3  in the boot image of the GISO;
 *   4  in the file system of the GISO.
 * Boot images ("boot/initrd.img") are cpio archives, plain or gzip'ed; they
 * are unpacked into fresh private directories, never outside them
 * (inst_archive.h).
 *
 * Results are 64-bit codes: 0, 0x40101278ca100801 failure, 0x40101278ca100802
 * out of memory, 0x40101278ca100803 NULL argument, 0x40101278ca100805 the
 * mount directory cannot be made, 0x40101278ca100815 missing ISO, unknown
 * layout or test marker, 0x40101278ca10081c no disk space to unpack, or a
 * failed command's wait status. One detection at a time per node: the
 * extraction directories and "/tmp/giso_info.txt" are shared. */
#ifndef SWD_SWCOMMON_INSTCOMM_GISO_H
#define SWD_SWCOMMON_INSTCOMM_GISO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_GISO_CONTENT_PATTERNS "*_rpms/* giso_* sp_* router.cfg autorun yosszorv_image_mdata.yml"
#define INSTCOMM_GISO_EXTRACT_DIR "/install/tmp/initrd_iso_content_dir/"
#define INSTCOMM_GISO_EXTRACT_DIR2 "/install/tmp/initrd_iso_content_dir2/"
#define INSTCOMM_GISO_EXTRACT_LOG "/install/tmp/system_image_iso.log"
#define INSTCOMM_GISO_INFO_COPY "/tmp/giso_info.txt"
#define INSTCOMM_GISO_MOUNT_TEMPLATE "/install/iso.XXXXXX"

/* *is_giso 0 for an ordinary ISO; 1 with the content directory (and, for
 * layouts 1 to 3, the extraction directory) for a GISO whose content was made
 * readable. Layouts 1 and 3 hand out one string in both places (free it
 * once); layout 2 two strings; layout 4 only the content directory. The
 * caller unmounts a content directory that is a mount point and removes the
 * extraction directory. *extract_dir must be NULL on entry. */
uint64_t instcomm_is_golden_iso(const char *iso, char **content_dir, uint32_t *is_giso, char **extract_dir);
/* Loop-mounts the ISO on mount_dir: an existing directory, or a template
 * that mkdtemp completes in place. */
uint64_t instmgr_mount_giso(const char *iso, char *mount_dir);
/* With an ISO, mounts it on mount_dir first (it stays mounted); then makes
 * extract_path a fresh directory, unpacks the members of the mounted
 * "boot/initrd.img" that match the blank-separated patterns into it
 * (inst_archive_unpack: an archive with a member that could land outside is
 * refused) and hands out a copy of its path. The working directory is not
 * changed. */
uint64_t instmgr_mount_extract_giso(const char *iso, const char *patterns, char *mount_dir, char **extract_out,
                                    const char *extract_path);
/* Copies the RPMs of the VM type's domain (1 host, 2 administration plane,
 * 3 Zorv) built for the given architectures into the target directory
 * without their ".rpm" extension, and hands out their file names (a string
 * list). `unused` is not read. */
uint64_t instcomm_process_giso_rpms(const char *content_dir, uint64_t unused, uint32_t vm_type, const char *target,
                                    char ***rpms, uint32_t *count, char **archs, uint32_t arch_count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
