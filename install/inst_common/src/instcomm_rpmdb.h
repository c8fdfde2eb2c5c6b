/* Health check of the node's two rpm databases ("/rpmdb/lib/rpm" and
 * "/var/lib/rpm" under the node root): stale lock files "__db*.*" are removed
 * only when fuser says with certainty that no process holds them. */
#ifndef SWD_SWCOMMON_INSTCOMM_RPMDB_H
#define SWD_SWCOMMON_INSTCOMM_RPMDB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* 0 when the databases are usable (their free lock files removed), else
 * 0x40101278ca100801; sets *in_use to 1 (when given) when a process holds a
 * lock file. Never clears *in_use. */
uint64_t instcomm_check_rpmdb_sanity(uint32_t *in_use);

/* The process-wide rpm lock: held by the check while it decides and removes,
 * so that no rpm run of this process that also holds it starts in between. */
void instcomm_rpmdb_lock(void);
void instcomm_rpmdb_unlock(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
