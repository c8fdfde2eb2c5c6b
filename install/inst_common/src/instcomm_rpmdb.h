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

/* How long one read of a package database in this process waits while
 * another process holds the database locked: the bound of an rpm command of
 * the command runner. */
#define INSTCOMM_RPMDB_READ_WAIT_NS (300ULL * 1000000000ULL)

/* One read of a package database in this process (a librpm query). It calls
 * wait(wait_ctx) while the database is locked by another process: 1 means
 * try again (after a short wait), 0 means give up; after giving up the read
 * sets *locked to 1 and fails. Returns its status (0: success). */
typedef int (*instcomm_rpmdb_read_fn)(void *ctx, int (*wait)(void *wait_ctx), void *wait_ctx, int *locked);

/* Runs the read under the process's rpm lock, its wait for the database
 * bounded to limit_ns of the system's clock. A read that gave up is followed,
 * as a stalled rpm command of the runner is, by the database check (once more
 * after a second when a process holds its lock files) and, when the
 * database is usable, by one more read with the same bound. Returns the last
 * read's status. */
int instcomm_rpmdb_read_bounded(instcomm_rpmdb_read_fn read, void *ctx, uint64_t limit_ns);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include <type_traits>

namespace swd
{

// instcomm_rpmdb_read_bounded for a callable read(wait, locked), where wait()
// returns true to try again and `locked` is a bool&.
template <typename Read> int rpmdb_read_bounded(Read &&read, uint64_t limit_ns = INSTCOMM_RPMDB_READ_WAIT_NS)
{
    auto call = [](void *ctx, int (*wait)(void *), void *wait_ctx, int *locked) -> int {
        bool gave_up = false;
        int status = (*static_cast<std::remove_reference_t<Read> *>(ctx))(
            [wait, wait_ctx] { return wait(wait_ctx) != 0; }, gave_up);
        *locked = gave_up ? 1 : 0;
        return status;
    };
    return instcomm_rpmdb_read_bounded(call, &read, limit_ns);
}

} // namespace swd
#endif
#endif
