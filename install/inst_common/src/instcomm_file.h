/* Files, directories and checksums. Paths are the caller's (already under the
 * node root when they name fixed places). Lists are string lists released
 * with inst_free_string_list. Functions with an error-text out-parameter
 * follow the operator error-text rule (inst_err_str.h). */
#ifndef SWD_SWCOMMON_INSTCOMM_FILE_H
#define SWD_SWCOMMON_INSTCOMM_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* File types of instcomm_get_file_type. */
#define INST_FILE_TYPE_UNKNOWN 0
#define INST_FILE_TYPE_ISO 1
#define INST_FILE_TYPE_TAR 2
#define INST_FILE_TYPE_TEXT 5
#define INST_FILE_TYPE_RPM 8
#define INST_FILE_TYPE_SP 11

/* Path names: pointers into the path. */
char *instcomm_extract_file_name_from_path(const char *path); /* NULL without "/" */
char *instcomm_get_file_basename(const char *path);

/* Inspecting files and mounts. */
uint64_t instcomm_check_regular_file(const char *path, uint32_t *is_regular, char **err_str);
uint64_t instcomm_get_file_type(const char *path, uint32_t *type);
uint64_t instcomm_get_local_proc_exe(uint32_t pid, char *buf, size_t size);
int instcomm_is_this_mountpoint(const char *path);
int instcomm_is_mountpoint_valid(const char *mount_point);
int instcomm_check_file_exists_wait(const char *device_file);
int instcomm_is_disk1_exists(void);

/* Listing directories. instcomm_orcdir returns plain errno values (0, 22, 5,
 * 12); instcomm_get_file_list_from_dir returns 0, a library code or the plain
 * errno of a directory that cannot be opened. */
int instcomm_orcdir(const char *dir, uint32_t *count, char ***list);
uint64_t instcomm_get_file_list_from_dir(const char *dir, uint32_t *count, char ***list, char **err_str);
uint64_t instcomm_list_file_in_dir_matching_pattern(const char *dir, const char *pattern, uint32_t *count,
                                                    char ***list);
/* Size of the largest regular file (its name into buf), all ones when the
 * directory cannot be read. */
uint64_t instcomm_retrieve_largest_file(const char *dir, size_t size, char *buf);

/* Removing. */
uint64_t instcomm_remove(const char *path);
uint64_t instcomm_clear_dir_content(const char *dir);
uint32_t instcomm_clean_dir(const char *dir);

/* Reading, writing and copying. */
uint64_t instcomm_get_file_content_into_string(const char *path, char **text);
char *instcomm_read_file_in_buff(const char *path);
uint64_t instcomm_copy_text_file(const char *src, const char *dst);
uint64_t instcomm_get_token_from_file(const char *path, const char *token, char sep, char *buf, size_t size);
uint64_t instcomm_create_empty_file(const char *path);
void instcomm_set_permissions(const char *path, const char *mode);

/* Snapshots of a directory and their comparison. */
uint64_t instcomm_take_snapshot(const char *dir, const char *snapshot_file);
uint64_t instcomm_compute_snapshot_diff(const char *snap1, const char *snap2, const char *script_arg, char ***deleted,
                                        uint32_t *deleted_count, char ***changed, uint32_t *changed_count);

/* Checksums. */
uint64_t calculate_md5sum(char *buf, size_t size, const char *path);
uint64_t inst_get_md5(const char *path, char *buf, size_t size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
