/* File-table operations that only the library itself calls (the loaders
 * create tables and insert into them). They keep default visibility so that
 * the library's tests reach them. */
#ifndef LDPATH_TABLE_PRIVATE_H
#define LDPATH_TABLE_PRIVATE_H

#include <stdint.h>

#include "ldpath_api.h"
#include "ldpath_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LDPATH_FILE_TABLE_STEP 1024
#define LDPATH_FILE_MAP_SIZE 10240

/* A new empty table with its map in *file_table_pp. */
LDPATH_API uint64_t inst_file_table_new(file_table **file_table_pp);

/* Inserts one listed file of a package; 0 also when the file is skipped
 * (outside the package root, another card type or card instance, or a view
 * path the table already holds). */
LDPATH_API uint64_t inst_ldpath_file_table_insert_file(file_table *table, const char *root, const char *pkg,
                                                       const char *file_path, const char *md5, int32_t vm_type,
                                                       int32_t card_type);

/* Bucket of a view path: the sum of its little-endian 32-bit words and of
 * its remaining bytes as signed values, modulo map_size. */
LDPATH_API uint32_t inst_ldpath_file_map_hash(const file_table *table, const char *view_path);

/* Stores the entry unless the table holds its view path (the entry is then
 * released and 0 returned). On failure the entry is released too. */
LDPATH_API uint64_t inst_ldpath_file_map_insert_file(file_table *table, inst_file *file);

LDPATH_API uint64_t inst_file_list_new(inst_file_list **node_p, inst_file *file, inst_file_list *next);
LDPATH_API void inst_file_list_node_delete(inst_file_list **node_p);
LDPATH_API void inst_file_delete(inst_file **file_p);

#ifdef __cplusplus
}
#endif
#endif
