/* The node tracking table of the running operation (gl.fctx->node_tbl) and
 * the multicasts to the install agents. Everything here runs on the reactor
 * thread, which owns the table. */
#ifndef SWD_INSTMGR_FSM_TRACK_H
#define SWD_INSTMGR_FSM_TRACK_H

#include "core/instmgr_fsm_node.h"
#include "install_rc.h"
#include "instmsg_wire.h"
#include "pkgdist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Progress status of a node (progress_status). */
#define INSTMGR_PROGRESS_IDLE 1
#define INSTMGR_PROGRESS_IN_PROGRESS 2
#define INSTMGR_PROGRESS_COMPLETED 3
#define INSTMGR_PROGRESS_FAILED 4
#define INSTMGR_PROGRESS_TIMED_OUT 5

/* Shows on "show install request" which nodes the armed table still
 * waits for (none: no such line). Called whenever that changes. */
void instmgr_fsm_track_tbl_note_waiting(void);
/* The live install agents (card class all) that package distribution
 * counts, less the nodes the inventory manager reported down: their number
 * and, in *ips, their addresses (malloc'd, the caller frees; NULL when none). */
uint32_t instmgr_fsm_live_agent_nodes(uint32_t **ips);
/* keep 0: built anew from the live nodes; 1: the nodes stay, those with an
 * error keep it. */
uint64_t instmgr_fsm_track_tbl_init(uint32_t keep);
/* A table of the live nodes alone, for an abort's rollback: a node of the
 * inventory that cannot be reached is left out (named in the log) instead of
 * failing the table, since the nodes that began the change must still be
 * rolled back. INSTMGR_RC_NODE_COUNT when no node is live. */
uint64_t instmgr_fsm_track_tbl_init_reachable(void);
/* The nodes of the operation, for a table built again after a restart or
 * failover: the operation's first table names them (by node id) in the
 * operation record's node list, which the checkpoint carries, unless the
 * record names the operation's nodes already. */
void instmgr_fsm_track_tbl_note_nodes(void);
/* Right after a table built again at a resume was armed and its message
 * sent: every node of the operation that the table lacks (its agent went
 * down before the resume) is tracked as waiting with its agent-down timer
 * running, as a node whose agent goes down during the step: it takes part
 * again when its agent comes back in time, else it counts as failed ("...
 * went down during ..."). Returns how many were added. */
uint32_t instmgr_fsm_track_tbl_add_gone_nodes(void);
/* Right after a table was built and armed for its message: the nodes `ips`,
 * none of them in the table, are added to it as waiting nodes whose agents
 * are down, each with its agent-down timer running. Returns how many were
 * added (none when the table is not armed). */
uint32_t instmgr_fsm_track_tbl_add_down_nodes(const uint32_t *ips, uint32_t cnt);
/* Arms the table for one expected message id; with_list/list are 0. */
uint64_t instmgr_fsm_track_tbl_start(uint32_t msg_id, uint32_t with_list, void *list);
uint64_t instmgr_fsm_track_tbl_reset(void);
/* Applies one agent answer from `sender`; *error set when the node failed,
 * *all_replied when no node is left to answer. */
uint64_t instmgr_fsm_track_tbl_update(const wirec_instmsg_agt_msg *msg, uint32_t sender, uint32_t *error,
                                      uint32_t *all_replied);
uint64_t instmgr_fsm_track_tbl_set_restart_status(uint32_t node_ip, uint32_t status);
uint32_t instmgr_fsm_track_tbl_restarts_done(void);
int32_t instmgr_fsm_track_tbl_find_node(uint32_t node_ip);
const char *instmgr_node_status_str(uint32_t status);
/* Sends an encoded install message to the nodes waiting in the table. */
uint64_t instmgr_fsm_select_mc_nodes(const void *msg, uint64_t size, pkgdist_ctrl_mc_status_cb_t cb, void *ctx);
uint32_t instmgr_fsm_did_all_nodes_timeout(void);
uint32_t instmgr_fsm_did_lead_node_timeout(void);

/* Encodes a manager message into a buffer of its size (the caller frees
 * it); a message larger than the largest allowed, or no memory, fails. */
uint64_t instmgr_fsm_encode_mgr_msg(const wirec_instmsg_mgr_msg *m, uint8_t **buf, uint64_t *size, const char *fn);
/* The same with the refusal's text: a printf form of (fn, largest size, size). */
uint64_t instmgr_fsm_encode_mgr_msg_as(const wirec_instmsg_mgr_msg *m, uint8_t **buf, uint64_t *size, const char *fn,
                                       const char *too_large_fmt);
/* Multicasts (completion callbacks get the message id as their context). */
uint64_t instmgr_fsm_mc_simple_msg(uint32_t msg_id);
/* The same message on behalf of operation `op_id` (not the running one's). */
uint64_t instmgr_fsm_mc_simple_msg_for(uint32_t msg_id, uint32_t op_id);
uint64_t instmgr_install_rpm_mdata_cleanup(void);
/* The reload of the nodes for operation `op_id`, which ended at `end_time`
 * (wall time in seconds, 0: now): noted as announced (no operation starts
 * before it comes), multicast to every agent, and watched: sent again to
 * the nodes it has not reached while this daemon's own node has not gone
 * down with it. Every send carries the end's time: an agent whose node
 * booted after it does not reload, as its node runs what the reload boots. */
void instmgr_fsm_send_node_reload(uint32_t op_id, uint64_t end_time);
/* The same reload sent to every node's agent but this node's, which booted
 * since the operation's end, and watched until each has taken it or gone
 * down; new operations are not held off. */
void instmgr_fsm_send_node_reload_to_others(uint32_t op_id, uint64_t end_time);
/* The operation whose reload of the nodes last went out from a route
 * processor (recorded before the send and pushed to the others), 0 when
 * none is known. */
uint32_t instmgr_reload_sent_op(void);
/* An agent's down or up notice, for the reload's watch. */
void instmgr_reload_watch_agent_change(uint32_t node_ip);
/* The watch's timer (leaf type INSTMGR_TIMER_RELOAD). */
void instmgr_reload_watch_timer_cb(treetimer_leaf_t *leaf, void *ctx);
void instmgr_fsm_mc_simple_msg_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);
void instmgr_rpm_mdata_cleanup_status_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);
void instmgr_fsm_system_status_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);
const char *instmgr_restart_type_str(uint32_t restart_type);
/* Shows an agent's error text for `node`: an error stack ("E:...") goes to
 * the detail log behind a pointer line, any other text is shown as it came
 * (as data, never as a format). The parser cuts the text up. */
void instmgr_show_agent_error(char *text, const char *node);
uint64_t instmgr_fsm_knock_or_add_sp(uint32_t node_ip);

#ifdef __cplusplus
}
#endif
#endif
