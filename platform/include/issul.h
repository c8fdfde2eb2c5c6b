/* ISSU library stand-in: a process's milestones, its ISSU abort request, its
 * debug script and its ISSU role. Each call that reaches the ISSU library is
 * appended to "<run dir>/sim/issu" as one line:
 *   "<node> <client> register <milestone> <debug script> <flags>"
 *   "<node> <client> milestone <milestone>"
 *   "<node> <client> abort <reason> <text>"
 *   "<node> <client> debug <script> <flags>"
 * Results are 0 or an error code; a control line "fail <node> <function>
 * <code>" fails the next call of that function. */
#ifndef SWD_PLATFORM_ISSUL_H
#define SWD_PLATFORM_ISSUL_H
#include "event_manager.h"
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)
typedef struct issul_handle *issul_handle_t;

typedef struct issul_init_info {
    event_manager_t *evm;
    char client_name[64];
} issul_init_info_t;

typedef struct issul_milestones {
    uint32_t milestone;
    char debug_script[64];
    uint32_t flags;
} issul_milestones_t;

typedef struct issul_abort {
    uint32_t reason;
    char text[256];
} issul_abort_t;

uint64_t issul_init(const issul_init_info_t *info, issul_handle_t *out);
/* Ends the connection. NULL is ignored. */
void issul_fini(issul_handle_t h);
uint64_t issul_register_milestones(issul_handle_t h, const issul_milestones_t *milestones);
/* Refused (ENOENT) for a milestone that was not registered. */
uint64_t issul_milestone_met(issul_handle_t h, uint32_t milestone);
uint64_t issul_send_issu_abort(issul_handle_t h, const issul_abort_t *request);
uint64_t issul_invoke_debug_script(issul_handle_t h, const char *script, uint32_t flags);
/* The ISSU role of the own node: that of the latest control line
 * "role <own node> primary|secondary|tertiary" (1, 2, 3), else 1. */
uint32_t issul_get_issu_role(void);
#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
