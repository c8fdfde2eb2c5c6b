/* The daemon's doors to the outside: the calls that leave it for the agents,
 * the administration plane's request queue, the other route processors, the
 * state timer, the machine, the operation log and console, and the end of
 * the process each go through one entry of instmgr_ports. The entries start
 * as the production ones and start-up sets them again
 * (instmgr_ports_set_defaults); a test replaces entries to see what leaves
 * and answer for the outside, then sets the production ones back.
 *
 * The entries are read on every thread of the daemon and written only while
 * no other thread of it runs (start-up, a test between its steps). */
#ifndef SWD_INSTMGR_PORTS_H
#define SWD_INSTMGR_PORTS_H

#include "core/instmgr_fsm_op.h"
#include "instcm.h"
#include "instcomm_sync.h"
#include "pkgdist_ctrl_send.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct instmgr_ports {
    /* A message to the agents of a card class, or to the listed nodes (one
     * node: a message to that agent alone). */
    uint64_t (*agent_send)(const void *payload, uint64_t size, uint32_t msg_class, uint32_t card_class,
                           const uint32_t *dest_ids, uint32_t dest_cnt, struct reactor *loop,
                           pkgdist_ctrl_mc_status_cb_t cb, void *ctx);
    /* The live agents of a card class and, when ips is given, their
     * addresses (malloc'd, the caller frees). */
    uint64_t (*agent_nodes)(uint32_t card_class, uint32_t **ips);
    /* A node's name ("0/RP0/CPU0") from its node id. */
    uint64_t (*node_name)(uint32_t nodeid, char *buf, size_t len);
    /* A request function queued on an event of the request-context library
     * (the plane's and the director's online events) with a time limit. */
    int32_t (*plane_queue)(instcm_evt *evt, instcm_cxt *cxt, instcm_cb_t cb, uint32_t timeout_s);
    /* Files of a repository pushed to the other route processors. */
    uint64_t (*rp_push)(char **names, uint32_t n, uint32_t type, uint32_t prio, uint32_t xact_id,
                        instcomm_rp_sync_push_cb_t cb, void *ctx);
    /* The operation's log and the operation-id file pushed to them. */
    uint64_t (*op_log_push)(instcomm_rp_sync_push_cb_t cb, void *ctx);
    /* The state timer: started for a number of seconds, stopped. */
    void (*timer_start)(int32_t seconds);
    void (*timer_stop)(void);
    /* An event posted to the machine under the one-event-per-state guard
     * (instmgr_fsm_post_guarded). */
    int32_t (*post)(const char *func, int line, instmgr_fsm_poster_t poster, uint32_t event);
    /* A line of the operation log, formatted (instmgr_log_internal): level,
     * whether the console gets a copy, the text. */
    void (*log)(char level, uint32_t console, const char *text);
    /* The end of the process. */
    void (*exit)(int status);
} instmgr_ports_t;

extern instmgr_ports_t instmgr_ports;

/* The production entries. */
extern const instmgr_ports_t instmgr_ports_production;
/* Sets every entry to the production one. */
void instmgr_ports_set_defaults(void);

/* The production entries that are the daemon's own. */
uint64_t instmgr_op_log_push_rps(instcomm_rp_sync_push_cb_t cb, void *ctx);
void instmgr_fsm_timer_start_leaf(int32_t seconds);
void instmgr_fsm_timer_stop_leaf(void);
int32_t instmgr_fsm_post_once(const char *func, int line, instmgr_fsm_poster_t poster, uint32_t event);
void instmgr_log_write(char level, uint32_t console, const char *text);
void instmgr_exit_now(int status);

#ifdef __cplusplus
}
#endif
#endif
