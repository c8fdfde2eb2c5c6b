/* Add-operation ids (libaddtag).
 *
 * For every `install add` id N the file "<repository dir><sub-dir>add_id.N"
 * lists the packages the add brought, one "<name> <number>\n" line each
 * (the number is the package's VM type). New files are pushed to the other
 * route processors through directory synchronisation; removed ids are
 * deleted there through package distribution.
 *
 * Results are 64-bit codes of facility 0x1278: 0x40101278ca100803 a missing
 * argument or a path that cannot be formed, 0x40101278ca100806 the library
 * was not started, 0x40101278ca100fd1 memory exhausted, 0x40101278ca100fd3
 * an add-id file could not be read or written. Arrays and texts handed out
 * are released by the caller with free (each name, then the arrays). */
#ifndef SWD_ADDTAG_INSTCOMM_ADD_ID_H
#define SWD_ADDTAG_INSTCOMM_ADD_ID_H

#include "addtag_api.h"
#include "reactor.h"
#include "ringlog.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the settings (the strings are kept, not copied) and opens the trace
 * buffer "addid". The daemon gives "/var/log/install/instdb/", "add_ids/"
 * and storage location type 2. */
ADDTAG_API uint64_t instcomm_add_id_init(ringlog_handle_t parent, reactor_t *loop, const char *repo_dir_loc,
                                         const char *addid_subdir, uint32_t loc_type);
/* The path of id's file (under the node root). */
ADDTAG_API uint64_t instcomm_add_id_get_file_path(uint32_t id, char *buf, uint32_t size);
/* Appends one line per package to id's file and pushes the file. */
ADDTAG_API uint64_t instcomm_add_id_setup_add_id_file(char **names, int32_t *numbers, uint32_t count, uint32_t id);
/* Appends id's packages not yet in the arrays, growing them (NULL arrays
 * start with room for 10). */
ADDTAG_API uint64_t instcomm_add_id_get_package_names_from_id(uint32_t id, char ***names, int32_t **numbers,
                                                              uint32_t *count, uint32_t *capacity);
ADDTAG_API uint64_t instcomm_add_id_get_package_names_from_ids(int32_t *ids, uint32_t count, char ***names,
                                                               int32_t **numbers, uint32_t *out_count);
/* Deletes id's file on the other route processors (a refused delete is
 * only logged). */
ADDTAG_API uint64_t instcomm_add_id_remove_id_file(uint32_t id);
ADDTAG_API uint64_t instcomm_add_id_remove_id_files(uint32_t count, int32_t *ids);
/* Ids whose files list one of the packages (by exact name); NULL and 0 when
 * none does. */
ADDTAG_API uint64_t instcomm_add_id_get_ids_containing_package_names(char **names, uint32_t count, int32_t **ids,
                                                                     uint32_t *id_count);
ADDTAG_API uint64_t instcomm_add_id_remove_ids_containing_package_names(char **names, uint32_t count, int32_t **ids,
                                                                        uint32_t *id_count);
/* "%d<sep>" for each id. */
ADDTAG_API uint64_t instcomm_add_id_get_ids_str(int32_t *ids, uint32_t count, char sep, char **out);
/* flags[i] = 1 when the file of ids[i] exists, else 0. */
ADDTAG_API void instcomm_add_id_validate_ids(uint32_t count, int32_t *ids, uint32_t *flags);
/* The distinct ids in first-seen order, in a new array. */
ADDTAG_API uint64_t instcomm_add_id_unique_ids(int32_t *ids, uint32_t count, int32_t **out, uint32_t *out_count);

#ifdef __cplusplus
}
#endif
#endif
