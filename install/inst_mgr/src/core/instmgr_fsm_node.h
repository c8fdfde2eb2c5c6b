/* One node of an operation's tracking table. The table and its operations
 * belong to the operation record; the state timer's agent-down leaf is kept
 * here (down_timer). */
#ifndef SWD_INSTMGR_FSM_NODE_H
#define SWD_INSTMGR_FSM_NODE_H
#include "treetimer.h"
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
/* node state */
#define INSTMGR_NODE_IDLE 1
#define INSTMGR_NODE_WAITING 2
#define INSTMGR_NODE_ANSWERED 3
#define INSTMGR_NODE_FAILED 4

typedef struct instmgr_fsm_node_rec {
    uint32_t nodeid;              /* the node's internal IPv4 address, host order */
    uint32_t state;               /* INSTMGR_NODE_* */
    uint32_t restart_status;      /* 0 nothing known, 1 restart pending, 2 restarted */
    treetimer_leaf_t *down_timer; /* agent-down leaf while it runs */
    uint64_t error;               /* result of the answer to the current message */
    char text[1024];
    uint64_t last_error;
    char last_text[1024];
    uint32_t percent;
    uint32_t progress_status; /* 1 idle, 2 in progress, 3 completed, 4 failed, 5 timed out */
    char action_text[128];
} instmgr_fsm_node_rec;
#ifdef __cplusplus
}
#endif
#endif
