/* The show-version data of the node: the router information record that
 * "show version" prints. Stand-in: the record of this node is read from
 * "/etc/show_version.txt" under the node root, whose lines
 *     Processor = <processor name>
 *     Processor Detail = <detail>
 * fill the record's two texts; a file without a "Processor = " line has no
 * entry for the node. */
#ifndef SWD_PLATFORM_SHOW_VER_H
#define SWD_PLATFORM_SHOW_VER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define SHOW_VER_ROUTER_INFO_LEN 1284
#define SHOW_VER_TEXT_LEN 256

typedef struct show_ver_tree show_ver_tree_t;

/* 0 and a handle, or an errno value. */
int show_ver_tree_bind(show_ver_tree_t **tree);
void show_ver_tree_unbind(show_ver_tree_t *tree);
/* This node's entry: its name into `node` (n bytes); 0, or ENOENT when the
 * node has none. */
int show_ver_find_info_node(show_ver_tree_t *tree, char *node, size_t n);
/* Fills the record of the entry `node`: the processor name in its first
 * SHOW_VER_TEXT_LEN bytes, the detail in the next SHOW_VER_TEXT_LEN, zeros
 * after. 0 or an errno value. */
int show_ver_get_router_info(show_ver_tree_t *tree, const char *node, char *info, size_t n);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
