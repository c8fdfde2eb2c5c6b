/* Load-path strings (the elements of the active packages in precedence
 * order, joined by ':') and the per-domain load-path files. */
#ifndef LDPATH_STR_H
#define LDPATH_STR_H

#include <stdint.h>

#include "ldpath_api.h"
#include "ldpath_pkg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Joins the install_path of the records (null ones skipped) with ':'. The
 * new string belongs to the caller. */
LDPATH_API uint64_t instcomm_ldpath_create_ldpath_str(const ldpath_pkg *pkg_list, uint32_t pkg_count, char **ldpath_str,
                                                      char **err_str);

/* The same over plain texts. */
LDPATH_API uint64_t instcomm_ldpath_create_ldpath_str2(char **texts, uint32_t count, char **ldpath_str);

/* Splits a load-path string at ':' (empty parts are no elements) into new
 * copies; the caller frees each, then the array. A null string is no
 * failure: the places stay untouched. No element gives a null list, 0. */
LDPATH_API uint64_t instcomm_ldpath_get_packages_from_ldpath_str(const char *ldpath_str, char ***pkg_list,
                                                                 int32_t *pkg_count, char **err_str);

/* Writes the load-path file of the VM type (2, 3, 4 or 6) below the root
 * (null: the node root). The file is replaced as a whole. */
LDPATH_API uint64_t instcomm_ldpath_write_local_ldpath(const char *ldpath_str, const char *root, uint32_t vm_type,
                                                       char **err_str);

/* Reads the load-path string of the VM type's file; when the file holds
 * none, the result is 0 and *ldpath_str is left as it was. */
LDPATH_API uint64_t instcomm_ldpath_get_local_ldpath_str(char **ldpath_str, const char *root, int32_t vm_type,
                                                         char **err_str);

#ifdef __cplusplus
}
#endif
#endif
