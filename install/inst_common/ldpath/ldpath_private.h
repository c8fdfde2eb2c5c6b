/* Operations of libactiveview that only the library itself calls. They keep
 * default visibility so that the library's tests reach them. */
#ifndef LDPATH_PRIVATE_H
#define LDPATH_PRIVATE_H

#include <stdint.h>

#include "ldpath_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New path (the caller frees it) of the load-path file of the VM type below
 * the root; 0x40101278ca100801 for a VM type without a file. */
LDPATH_API uint64_t instcomm_ldpath_get_local_ldpath_default_file(const char *root, char **path_out, uint32_t vm_type);

/* The card instances of this card from "<root>/root/card_instances.txt":
 * the text after the first blank, without the final byte. An absent file is
 * no failure (buffer untouched). */
LDPATH_API uint64_t read_card_instance_from_file(const char *root, char *buf, int32_t size);

#ifdef __cplusplus
}
#endif
#endif
