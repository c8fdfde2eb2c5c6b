/* The operation checkpoint's text form and the per-node checks that gate an
 * operation: the agents' disk-space precheck, their service-pack replies and
 * their self test before and after an operation. Everything runs on the
 * reactor thread. */
#ifndef SWD_INSTMGR_FSM_CHECKS_H
#define SWD_INSTMGR_FSM_CHECKS_H

#include "instmgr_chkpt_wire.h"
#include "instmsg_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The checkpoint's content as text, to the trace and the install log. */
void instmgr_fsm_dump_global_ctx(void);
/* The inverse of the checkpoint's writing: gl and the saved sub-records of
 * gl.fctx (a new operation record) from a decoded checkpoint. 0, or
 * INSTMGR_RC_FAILED when a copy fails or the record does not hold together
 * (lists of one length that differ, too many actions, a package format too
 * long); what was copied belongs to the record either way. INSTMGR_RC_NULL
 * without a record. */
uint64_t instmgr_fsm_chkpt_restore(const wirec_instmgr_chkpt *c);

/* ---- node disk-space precheck (message 27) ---- */
/* Starts the nodes' check with the administration plane's text (kept in
 * gl.disk_precheck_text); 0 when the message went out. */
uint64_t instmgr_install_disk_space_precheck_zorv(const char *disk_text);
/* Sends message 27: node_ip 0 to every waiting node, else to that node. */
uint64_t instmgr_fsm_disk_space_precheck_zorv(uint32_t node_ip, const char *disk_text);
void instmgr_fsm_disk_space_precheck_timeout(void *uctx);
/* The operation-log text for nodes without enough free disk space. */
const char *instmgr_disk_short_text(void);

/* ---- agent self test (messages 25 and 26) ---- */
uint64_t instmgr_send_self_test_mc_msg(uint32_t node_ip);
uint64_t instmgr_send_self_test_check_request(void);
void instmgr_fsm_pre_op_check_self_check_status(void *uctx);
void instmgr_fsm_self_test_timeout(void *uctx);
/* The outcome of a self test run after the operation: DONE when the
 * operation had aborted, SELF_TEST_FAILED when a node failed, else
 * STATE_SUCCESS; the result of the post. */
int32_t instmgr_self_test_after_op_outcome(const struct instmgr_fsm_operation *op, int failed);
/* The nodes' answers to the self test after the change, before the table is
 * reset: 1 when a node failed it. A node lost during it is one to reload, as
 * one lost during the change, and fails nothing. */
int instmgr_self_test_after_op_failed(void);

#ifdef __cplusplus
}
#endif
#endif
