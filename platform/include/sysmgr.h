/* System manager stand-in: process ready, the primary wait, job id, respawn
 * count and the restart of the process itself, driven by the router
 * configuration and the simulation control file ($SWDEPLOY_SIM_CONTROL, see
 * platform/README.md). Results are 0 or an error code; a control line
 * "fail <node> <function> <code>" makes the next call of that function on
 * that node answer <code>. */
#ifndef SWD_PLATFORM_SYSMGR_H
#define SWD_PLATFORM_SYSMGR_H
#include "event_manager.h"
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)
uint64_t sysmgr_proc_ready(void);
/* The process's job id (its pid). */
uint64_t sysmgr_get_job_id(uint32_t *jid);
/* Returns once this node is the primary one: the first node with
 * "daemon = yes", unless the latest "primary <node>" line names another; until
 * then it blocks (on the control file, not on the event manager). */
uint64_t sysmgr_block_until_primary_evm(event_manager_t *evm, event_msg_t *msg);
/* 1 for the first start since the node's last "boot <node>" line, 2, 3, ...
 * for the restarts after it (counted in the run directory); a line
 * "respawn <node> <n>" sets the answer to n. */
uint64_t sysmgr_get_respawn_count(uint32_t *count);
/* The time of day (seconds since the epoch) at which this node last booted,
 * as the node's launcher recorded it in the node root when it booted the node
 * (swd::record_node_boot). An error when none is recorded. */
uint64_t sysmgr_node_boot_time(uint64_t *secs);
/* Appends "restart <node> <process name>" to the control file and ends the
 * process with ZORV_EXIT_RESTART_ME for its supervisor to start it again.
 * Returns only when the system manager refuses (a "fail" control line for
 * this function); the caller then has to end the process itself. */
void sysmgr_restart_self(void);
#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
