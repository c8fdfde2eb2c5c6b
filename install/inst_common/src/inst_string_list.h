/* String lists: a u32 count and a heap array of heap strings, passed side by
 * side. The function that builds a list gives it to the caller, who releases
 * it with inst_free_string_list. Results are 0, 0x40101278ca100802 (out of
 * memory) or 0x40101278ca100803 (NULL argument) unless a function says
 * otherwise. */
#ifndef SWD_SWCOMMON_INST_STRING_LIST_H
#define SWD_SWCOMMON_INST_STRING_LIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define INST_DEFAULT_ARG(v) = v
extern "C" {
#else
#define INST_DEFAULT_ARG(v)
#endif
#pragma GCC visibility push(default)

/* One-to-n mapping: a key with a chain of values. The strings belong to the
 * lists the mapping was built from; records and nodes to the mapping. */
typedef struct inst_one_to_n_node {
    char *value;
    struct inst_one_to_n_node *next;
} inst_one_to_n_node_t;

typedef struct inst_one_to_n_mapping_td {
    char *key;
    inst_one_to_n_node_t *head;
} inst_one_to_n_mapping_td_t;

/* Lifetime. */
void inst_free_string_list(uint32_t count, char ***list);
/* err_str is accepted for callers that pass one and is not used. */
uint64_t inst_dup_string_list(uint32_t count, char **src, char ***out, char **err_str INST_DEFAULT_ARG(NULL));
uint64_t inst_merge_2_string_lists(uint32_t count1, char **list1, uint32_t count2, char **list2, uint32_t *out_count,
                                   char ***out_list);
uint64_t inst_dup_uint32_list(uint32_t count, const uint32_t *src, uint32_t **out);
void inst_free_one_to_n_mapping_td_list(uint32_t count, inst_one_to_n_mapping_td_t **list);

/* Building from text. */
uint32_t instcomm_str_list_get_items_count(char *text);
uint32_t instcomm_str_list_append_entry(char *text, char **items, uint32_t max_count, const char *prefix);
uint64_t instcomm_split_string(const char *text, const char *delims, uint32_t *count, char ***list);

/* Editing in place. */
uint64_t instcomm_add_to_list(char ***list, uint32_t *count, char **to_add, uint32_t add_count);
uint64_t instcomm_remove_from_list(char ***list, uint32_t *count, char **to_remove, uint32_t remove_count);
void instcomm_remove_from_list_optimized(char **list, uint32_t *count, char **to_remove, uint32_t remove_count);
void remove_duplicates_from_list(char **list, uint32_t *count);
void sort_ascending(char **list, int32_t count);
void sort_descending(char **list, int32_t count);

/* Comparing. */
int instcomm_match_lists(char ***list1, uint32_t count1, char ***list2, uint32_t count2, char ***out_list,
                         uint32_t *out_count);
uint64_t find_list1_in_list2_count(char **list1, uint32_t count1, char **list2, uint32_t count2, uint32_t *out);
int instcomm_list_has_item_with_prefix(const char *prefix, char **list, int32_t count);

/* Rendering and strings. */
void inst_print_list(char *buf, uint32_t size, char **list, uint32_t count);
int instcomm_convert_to_uppercase(char *text);
int string_ends_with(const char *path, const char *name);
char *inst_strrstr(const char *text, const char *pattern);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
