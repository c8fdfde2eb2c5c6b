/* The install view of a domain: its symlink tree, the changed files between
 * two file tables, the running processes they impact, and the lookup of a
 * file in the active packages. */
#ifndef LDPATH_VIEW_H
#define LDPATH_VIEW_H

#include <stdint.h>

#include "ldpath_api.h"
#include "ldpath_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One changed file of the install view. A list is one array with a separate
 * count, released with instcomm_ldpath_free_file_diff_list. */
typedef struct file_diff {
    char *real_path; /* the new view's file, else the old view's, else null */
    char *view_path;
    uint32_t diff_tag; /* 1 unchanged, 2 modified, 3 added, 4 deleted */
} file_diff;

/* One impacted process, or a modified executable that nothing runs (pid 0).
 * A list is one array with a separate count, released with
 * instcomm_ldpath_free_impacted_proc_list. */
typedef struct impacted_proc {
    int32_t pid;
    char *name;          /* base name of the executable */
    char *view_path;     /* view path of the executable */
    uint32_t impact_tag; /* 2 modified, 4 deleted, 5 impacted through its libraries */
    char **libs;         /* base names of the changed libraries it maps, may be null */
    uint32_t *lib_tag;   /* their diff tags */
    uint32_t lib_count;
} impacted_proc;

/* One running process of the node found by the scan of "/proc". */
typedef struct inst_proc_info {
    int32_t pid;
    char *name;       /* base name of the executable */
    uint32_t exe_tag; /* diff tag of the changed executable matched to it, 0 when none */
    char *exe_path;   /* the node's path of the executable */
    char **libs;      /* distinct mapped libraries of the package tree */
    uint32_t lib_count;
    uint32_t *lib_tag; /* diff tag of each library, 0 when unchanged */
    uint32_t changed_lib_count;
    uint8_t impacted;
} inst_proc_info;

/* Symlink tree: links every file of the packages (load-path elements), or of
 * the packages of a load-path string, at its view path to its real path. */
LDPATH_API uint64_t instcomm_ldpath_update_symlinks_from_rpm_list(char **pkgs, int32_t pkg_count, const char *root,
                                                                  int32_t vm_type, int32_t card_type, char **err_str);
LDPATH_API uint64_t instcomm_ldpath_update_symlinks_from_ldpath_str(const char *ldpath_str, const char *root,
                                                                    int32_t vm_type, int32_t card_type, char **err_str);
/* Re-links every file of the changed packages against the whole new load
 * path and removes the view paths that no package provides any more. */
LDPATH_API uint64_t instcomm_ldpath_update_pkg_symlinks(const char *changed_ldpath_str, const char *ldpath_str,
                                                        const char *root, int32_t vm_type, int32_t card_type);

/* The changed files of the candidate tables between the old and the new
 * view (the second candidate table and either view may be null). */
LDPATH_API uint64_t instcomm_ldpath_get_files_diff(const file_table *old_table, const file_table *new_table,
                                                   const file_table *candidates, const file_table *candidates2,
                                                   file_diff **diff_list, uint32_t *diff_count, char **err_str);
LDPATH_API void instcomm_ldpath_free_file_diff_list(file_diff **diff_list, uint32_t diff_count);
/* Links tags 1 to 3 to their real paths and removes tag 4. */
LDPATH_API uint64_t instcomm_ldpath_update_changed_symlinks(const file_diff *diff_list, uint32_t diff_count,
                                                            char **err_str);

/* The running processes that the changed files impact, then the modified
 * executables that no process runs. */
LDPATH_API uint64_t instcomm_ldpath_get_impacted_procs2(const file_diff *diff_list, uint32_t diff_count,
                                                        int32_t vm_type, impacted_proc **procs, uint32_t *proc_count,
                                                        char **err_str);
LDPATH_API uint64_t instcomm_ldpath_get_impacted_procs(const file_diff *diff_list, uint32_t diff_count,
                                                       impacted_proc **procs, uint32_t *proc_count);
LDPATH_API void instcomm_ldpath_free_impacted_proc_list(impacted_proc **procs, uint32_t proc_count);
LDPATH_API void install_free_inst_proc_info_list(inst_proc_info **procs, uint32_t proc_count);

/* The first file named like the pattern (a find name pattern) in the package
 * directories of the local load path of the VM type, in load-path order. */
LDPATH_API uint64_t instcomm_get_full_filepath_from_ldpath(const char *file_name, int32_t vm_type, uint8_t *found,
                                                           char **full_path);

#ifdef __cplusplus
}
static_assert(sizeof(file_diff) == 24, "file_diff layout");
static_assert(sizeof(impacted_proc) == 56, "impacted_proc layout");
#endif
#endif
