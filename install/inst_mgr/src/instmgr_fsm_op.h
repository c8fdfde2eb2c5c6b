/* The operation record: a request context of the template
 * "instmgr_fsm_operation" (the header first), then the operation's fields.
 * The request-context template is sized from this struct, so the record
 * always fits its context. */
#ifndef SWD_INSTMGR_FSM_OP_H
#define SWD_INSTMGR_FSM_OP_H
#include "instcm.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct instmgr_fsm_operation {
    instcm_cxt cxt; /* request-context header */
    /* The operation's fields follow; they are added with the code that runs
     * operations. */
} instmgr_fsm_operation;
#ifdef __cplusplus
}
#endif
#endif
