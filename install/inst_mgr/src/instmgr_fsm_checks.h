/* The operation checkpoint's text form and the per-node checks that gate an
 * operation: the agents' disk-space precheck, their service-pack replies and
 * their self test before and after an operation. Everything runs on the
 * reactor thread. */
#ifndef SWD_INSTMGR_FSM_CHECKS_H
#define SWD_INSTMGR_FSM_CHECKS_H

#include "instmsg_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The checkpoint's content as text, to the trace and the install log. */
void instmgr_fsm_dump_global_ctx(void);

#ifdef __cplusplus
}
#endif
#endif
