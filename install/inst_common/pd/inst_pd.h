/* Platform-dependent hooks of the install libraries: the few install
 * decisions that differ between router platforms. This is the generic
 * variant: no start-up work, no platform-specific install path, the mini
 * image required except on two platform models, and reboots through the
 * operating system's call. */
#ifndef SWD_PLATDEP_INST_PD_H
#define SWD_PLATDEP_INST_PD_H

#include "platdep_api.h"
#include "reactor.h"
#include "ringlog.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Start of the hooks; the arguments are not used. Always 0. */
PLATDEP_API uint64_t inst_pd_lib_init(ringlog_handle_t trace, reactor_t *loop, void *reserved);

/* Names the platform storage root under which the install areas get their
 * hidden directories: 0 and, when `path` is given, a heap text the caller
 * frees, or NULL when there is none. This system names none: every install
 * area stays on local disk, whatever the VM type. */
PLATDEP_API uint64_t inst_pd_set_local_install_pd_path(char **path, uint32_t vm_type);

/* 1 when this platform requires the mini image, else 0: 0 on the models
 * "zibhar" and "zibfen" (any case) and while the test marker
 * "/tmp/inst_ut_fake_mini_not_required" exists. */
PLATDEP_API int32_t inst_pd_is_mini_required(void);

/* Restarts the node through the operating system wrapper zorv_reboot; its
 * result. */
PLATDEP_API int inst_pd_reboot(int how);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
