/* Package kinds, host SMUs and SMU base packages.
 *
 * Kind tests by name (the grammar of instcomm_pkgname.h; the platform name of
 * instcomm_platform_get_name): the maker's packages and images, host images,
 * bundle images, host operating-system packages, the boot package and host
 * packages. The tests answer 1 or 0 and never fail. The host operating-system,
 * boot and host package tests answer 0 in the old packaging format.
 *
 * The package-listing script "swlist.py" is taken from the administration
 * plane's bin directory when its package view exists, else from "/pkg/bin/"
 * when the router plane's exists, else by its bare name.
 *
 * Commands to other nodes run over ssh with host-key checking on, against the
 * managed known-hosts file of the internal nodes (INSTCOMM_SSH_KNOWN_HOSTS,
 * under the node root), in batch mode. */
#ifndef SWD_SWCOMMON_INSTCOMM_PKGKIND_H
#define SWD_SWCOMMON_INSTCOMM_PKGKIND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct wirec_inst_sw_profile_pkg;

/* The package views of the two planes (256 bytes each). */
extern char tolvaran_symlink_farm[256];
extern char zorv_symlink_farm[256];

#define INSTCOMM_SSH_KNOWN_HOSTS "/etc/ssh/swdeploy_known_hosts"

/* Kind tests. instcomm_is_ostrela_iso hands out the image's VM word
 * ("sysadmin", "zorv" or "host") as a heap text when vm_word is given. */
int instcomm_is_ostrela_pkg(const char *pkg_name);
int instcomm_is_ostrela_iso(const char *iso_path, char **vm_word);
int instcomm_is_ostrela_host_iso(const char *iso_name);
int instcomm_is_supported_bundle_iso(const char *iso_name);
int instcomm_is_hostos_pkg(const char *pkg_name);
int instcomm_is_keldra_boot_pkg(const char *pkg_path);
int instcomm_is_host_pkg(const char *pkg_name);
int inst_is_rp_install(uint32_t value);

/* The word of an operation code ("add", ..., "unknown"). */
const char *instmgr_fsm_get_action_string(uint32_t op);

/* Path of the package-listing script and the VM word of its plane. */
void instcomm_get_rpm_tool_location(char *path, int path_size, char *vm_word, uint32_t vm_word_size);

/* Host SMUs installed on a host (over ssh) or, for NULL, in the local
 * administration plane: a heap text of RPM names, or NULL. */
char *instcomm_host_smu_get_list(const char *host);
uint32_t instcomm_host_smu_get_count(const char *host);
/* Stores copies of the names (architecture stripped) from list[0] on; the
 * caller provides room. Returns their number. */
uint32_t instcomm_host_smu_append_list(const char *host, char **list);

/* Host operating-system versions. `buf` holds 8192 bytes (host) or 1024
 * bytes (sysadmin). 0, the runner's failure, or 0x40101278ca100801 when the
 * answer holds no version (the buffer is then untouched). */
uint64_t instcomm_get_host_version(const char *host, char *buf);
uint64_t instcomm_get_sysadmin_hostos_version(char *buf);

/* Build time of a package file or (installed non-zero) an installed RPM
 * under `root`. */
uint64_t instcomm_get_package_buildtime(const char *bundle_dir, const char *pkg, uint64_t *build_time, const char *root,
                                        uint32_t installed, char **err_str);

/* SMUs and their base packages. */
void instcomm_get_release_base_pkg(const char *smu, char **base, uint32_t *base_len, const char *image);
uint64_t is_base_pkg_for_smu(const char *pkg, const char *smu, uint32_t *is_base);
uint64_t instcomm_remove_base_pkg_if_smu_present(char **list, uint32_t *parallel, uint32_t *count);
uint64_t instcomm_find_tp_smu_nobase(char **list, int count, char ***out_list, uint32_t *out_count);

/* Architecture compatibility with a target (NULL: the local card's). */
int instcomm_is_pkg_compatible(const char *pkg_name, const char *arch);

/* Associate RPMs of host operating-system RPMs (".host" and ".admin"). */
int is_associate_rpm_present(const char *text, char **list, uint32_t count);
uint64_t instcomm_append_associate_rpm_of_hostos_rpm(char ***list, char ***parallel, uint32_t *count);

/* Architectures. */
void instcomm_strip_arch_from_package_name(char *pkg_name);
/* For every entry and architecture in order, "<name without arch>.<arch>";
 * freed with inst_free_string_list. NULL when out of memory. */
char **instcomm_update_pkg_arch(const struct wirec_inst_sw_profile_pkg *entries, uint32_t count, uint32_t *out_count,
                                char **archs, uint32_t arch_count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
