/* File tables of the install view: one entry per view path, filled package
 * by package in load-path order from the installed-package database (the
 * first package that provides a view path wins it), and the view path of one
 * real file. */
#ifndef LDPATH_TABLE_H
#define LDPATH_TABLE_H

#include <stdint.h>

#include "ldpath_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One file of the install view. */
typedef struct inst_file {
    char *real_path; /* path as the package database lists it (never prefixed with the root) */
    char *view_path; /* root prefix, view root and the view-relative path */
    char md5[33];    /* digest, at most 32 characters, empty for a symbolic link */
} inst_file;

/* One node of a hash chain; the entry belongs to the table's files. */
typedef struct inst_file_list {
    inst_file *file;
    struct inst_file_list *next;
} inst_file_list;

/* The file table: entries in insertion order, and hash chains by view path.
 * Released with instcomm_file_table_delete. */
typedef struct file_table {
    uint32_t table_size;  /* capacity of files: 1024, raised by 1024 when full */
    uint32_t map_size;    /* chain heads in map: 10240 */
    uint32_t file_num;    /* entries in files */
    inst_file **files;    /* owned entries */
    inst_file_list **map; /* owned chain nodes */
} file_table;

/* Releases every entry, every chain node and the table; sets *file_table_p
 * to null. A null place or an empty one changes nothing. */
LDPATH_API void instcomm_file_table_delete(file_table **file_table_p);

/* The entry whose view path is exactly view_path (owned by the table), or
 * null. */
LDPATH_API inst_file *instcomm_ldpath_find_file_by_view_path(const file_table *table, const char *view_path);

/* The view path of one real file below the package root of VM type 2, 3 or
 * 6, as a new text that the caller frees. */
LDPATH_API uint64_t inst_ldpath_get_view_path(const char *real_path, const char *root, int32_t vm_type,
                                              char **view_path);

/* Loads the files of one installed package (a load-path element) into the
 * table. */
LDPATH_API uint64_t instcomm_ldpath_load_files_from_rpm(file_table *table, const char *pkg, const char *root,
                                                        int32_t vm_type, int32_t card_type, char **err_str);

/* A new table (stored in *table_p; one held there before is released) with
 * the files of the packages, in array order. On failure the place is empty. */
LDPATH_API uint64_t instcomm_ldpath_load_files_from_rpm_list(file_table **table_p, char **pkgs, int32_t pkg_count,
                                                             const char *root, int32_t vm_type, int32_t card_type,
                                                             char **err_str);

/* The same for the packages of a load-path string. On success *table_p
 * receives the new table (what it held is overwritten); on failure it is not
 * touched. */
LDPATH_API uint64_t instcomm_ldpath_load_files_from_ldpath_str(const char *ldpath_str, const char *root,
                                                               int32_t vm_type, file_table **table_p, int32_t card_type,
                                                               char **err_str);

#ifdef __cplusplus
}
static_assert(sizeof(inst_file) == 56, "inst_file layout");
static_assert(sizeof(file_table) == 32, "file_table layout");
#endif
#endif
