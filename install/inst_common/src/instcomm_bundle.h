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
uint64_t instcomm_extract_packages_from_tarball(const char *tarball, const char *dest, uint32_t *count, char ***list);

#ifdef __cplusplus
}

#include <string>

namespace swd
{
/* The install area for unpacking bundles: "/misc/disk1" on the platform
 * "zibhar", else "/install/tmp" (both under the node root). Work directories
 * there are held by swd::ScratchDir(bundle_area(), "bundle"). */
std::string bundle_area();
/* A new private directory "<bundle_area()>/bundle.XXXXXX" that the caller
 * removes. Empty when it cannot be made; errno tells why. */
std::string make_bundle_tmpdir();
/* Puts df of the root file system and du of the install areas into the
 * install log (after an unpack ran out of space). */
void log_install_disk_usage();
} // namespace swd
#endif
#endif
