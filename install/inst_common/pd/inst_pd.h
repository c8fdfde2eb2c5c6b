/* Platform-dependent hooks of the install libraries. */
#ifndef SWD_PLATDEP_INST_PD_H
#define SWD_PLATDEP_INST_PD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Names the platform storage root under which the install areas get their
 * hidden directories: 0 and, when `path` is given, a heap text the caller
 * frees, or NULL when there is none. This system names none: every install
 * area stays on local disk, whatever the VM type. */
uint64_t inst_pd_set_local_install_pd_path(char **path, uint32_t vm_type);

#ifdef __cplusplus
}
#endif
#endif
