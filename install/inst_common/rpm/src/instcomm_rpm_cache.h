/* The metadata cache: one package_mdata per package (and root directory)
 * asked about, so that the many questions of an operation cost one set of
 * rpm queries per package. A lookup that misses runs the queries (a
 * key;value query of the package's tags, its requires, obsoletes and
 * provides), keeps the record and hands it out.
 *
 * Records handed out stay the cache's; callers neither change nor release
 * them. Emptying the cache never frees a record under a thread that was
 * handed it: such a record lives on until that thread looks up again after
 * the emptying, empties the cache itself, or ends. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_CACHE_H
#define SWD_PKGMETA_INSTCOMM_RPM_CACHE_H

#include "instcomm_rpm_mdata.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define RPM_MDATA_KEY_LEN 500
/* Seconds a lookup waits for the cache's lock. */
#define RPM_MDATA_LOCK_WAIT_SEC 100

typedef struct rpm_mdata_node {
    char *key;  /* canonical package name */
    char *root; /* root directory queried under, or NULL */
    package_mdata_t *mdata;
    struct rpm_mdata_node *next;
} rpm_mdata_node_t;

typedef struct rpm_mdata_info {
    rpm_mdata_node_t *head;
    pthread_mutex_t lock; /* error-checking */
} rpm_mdata_info_t;

extern rpm_mdata_info_t gl_mdata_info;

/* Lookup: `installed` non-zero asks about the installed package of that name
 * (rpm -q), zero about a package file of that path (rpm -qp). 0 with the
 * record; 0x40101278ca100803 when the queries of a miss fail or for a NULL
 * argument; the lock's failure as an errno result (0x40001278ca10006e
 * time-out, 0x40001278ca100023 a lookup by the thread holding the lock). */
uint64_t search_in_list(const char *rpm_name, uint32_t installed, package_mdata_t **mdata, const char *root);
/* Empties the cache. */
uint64_t instcomm_rpm_cleanup_rpm_mdata_list(void);
/* One field by tag name ("restarttype", "release", "packagetype", "license",
 * "vmtype", "name", "arch", "packagepresence"): an owned copy. */
uint64_t get_rpm_field(const char *rpm_name, const char *tag, uint32_t installed, char **value, const char *root);

/* Pieces of the lookup, called with the cache's lock held. */
package_mdata_t *do_rpm_query(const char *rpm_name, uint32_t installed, const char *root);
uint64_t add_to_rpm_mdata_list(package_mdata_t *mdata, const char *rpm_name, const char *root);
/* The cache key of a name (RPM_MDATA_KEY_LEN bytes): the base name, with
 * ".<arch>.rpm" completed, so that a package file's path, its base name and
 * the package name with its architecture give one key. */
uint64_t add_arch_to_rpm_name(const char *rpm_name, char *key);
/* Reads a requires or obsoletes output file into the full list and the
 * list of the maker's packages. */
uint64_t read_prereq_n_obsoletes_outfile(rpm_str_list_t *all, rpm_str_list_t *maker, const char *path);
void instcomm_rpm_cleanup_rpm_mdata_list_td_node(rpm_mdata_node_t *node);
void display_list(void);
void RPM_PRINT_DEBUGI(const char *text);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include <memory>

namespace pkgmeta
{
/* The lookup for the library's own callers: the record is shared, so it
 * stays valid as long as the caller keeps the pointer, whatever happens to
 * the cache. */
uint64_t cache_lookup(const char *rpm_name, uint32_t installed, const char *root,
                      std::shared_ptr<const package_mdata_t> &out);
} // namespace pkgmeta
#endif
#endif
