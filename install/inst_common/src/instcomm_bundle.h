/* Bundles and tarballs: unpacking bundles (tar archives of RPMs, or a single
 * RPM file in the new packaging format) and tarballs, and turning directories
 * of RPM files into string lists (inst_free_string_list releases them).
 *
 * The work files of a call (command log, MD5 listing, rpm file listing) are
 * files of its own in the root-only scratch directory, removed when the call
 * ends; no call changes the process's working directory, so calls may run at
 * once on different destinations. Results are 64-bit codes; error texts
 * follow the operator error-text rule. */
#ifndef SWD_SWCOMMON_INSTCOMM_BUNDLE_H
#define SWD_SWCOMMON_INSTCOMM_BUNDLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_RC_NO_DISK_SPACE 0x40101278ca10081cULL
#define INSTCOMM_RC_TAR_EOF 0x40101278ca10082cULL
/* Free space a tarball needs beyond its own size. */
#define INSTCOMM_TARBALL_SPACE_MARGIN 0x1400000ULL

uint64_t instcomm_extract_rpm_packages_from_bundle(const char *bundle, const char *dest, char **err_str);
uint64_t instcomm_extract_rpm_packages_from_bundle2(const char *bundle, const char *dest);
/* Full paths of the directory's files that suit the card filter. */
uint64_t instcomm_get_rpm_package_list_from_dir(const char *dir, uint32_t *count, char ***list, uint32_t card,
                                                char **err_str);
/* Bare names of the directory's RPM files and their MD5 sums, in name order. */
uint64_t instcomm_get_rpm_packages_with_md5(const char *dir, uint32_t *count, char ***names, char ***md5s,
                                            char **err_str);
/* Paths of the files (not directories) an RPM installs. */
uint64_t instcomm_extract_filesincluded_in_rpm(const char *rpm, uint32_t *count, char ***list);
uint64_t instcomm_get_rpm_package_list_from_bundle(const char *bundle, const char *dest, uint32_t *count, char ***list,
                                                   uint32_t card, uint64_t *build_time, char **err_str);
uint64_t instcomm_get_rpm_list_from_bundle_list(char **bundles, uint32_t bundle_count, const char *work_dir,
                                                uint32_t *rpm_count, char ***rpm_list, char ***rpm_bundles,
                                                uint32_t card, char **err_str);
/* Appends the bundle's "Name:" and "Version:" lines and its first RPM's
 * build user and host to `buf` (never past `size` bytes). */
uint64_t instcomm_get_pkg_info(const char *pkg_file, const char *dir, char *buf, int32_t size);
/* Writes the install area for unpacking bundles into out (n bytes):
 * "/misc/disk1" on the platform "zibhar", else "/install/tmp" (both under the
 * node root). 0, or -1 with errno set when the path does not fit. */
int instcomm_bundle_area(char *out, size_t n);
/* Puts df of the root file system and du of the install areas into the
 * install log (after an unpack ran out of space). */
void instcomm_log_install_disk_usage(void);
uint64_t instcomm_extract_packages_from_tarball(const char *tarball, const char *dest, uint32_t *count, char ***list);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include "inst_safety.h" // swd::ScratchDir

#include <climits>
#include <string>

// C++ faces of the above, built into each caller (only C names leave the library).
namespace swd
{
/* The install area for unpacking bundles (see instcomm_bundle_area). Work
 * directories there are held by swd::ScratchDir(bundle_area(), "bundle"). */
inline std::string bundle_area()
{
    char dir[PATH_MAX];
    return instcomm_bundle_area(dir, sizeof dir) == 0 ? std::string(dir) : std::string();
}
/* A new private directory "<bundle_area()>/bundle.XXXXXX" that the caller
 * removes. Empty when it cannot be made; errno tells why. */
inline std::string make_bundle_tmpdir()
{
    return ScratchDir(bundle_area(), "bundle").release();
}
inline void log_install_disk_usage()
{
    instcomm_log_install_disk_usage();
}
} // namespace swd
#endif
#endif
