/* The verify operation's names that the request queue, package
 * distribution and the tests call. */
#ifndef SWD_INSTMGR_VERIFY_H
#define SWD_INSTMGR_VERIFY_H

#include "core/instmgr_fsm_op.h"
#include "instcm.h"
#include "instmsg_wire.h"
#include "pkgdist.h"
#include "swctl_wire.h"

#include <stdint.h>

/* The checkpoint's resume point of the verify, aborted when the daemon comes back: the state that
 * reaches it sets it, the registration gives it its handler. */
enum { INSTMGR_RESUME_VERIFY = 6 };

#ifdef __cplusplus
extern "C" {
#endif

/* The tracking table of the chosen nodes, each waiting for message 15. */
uint64_t instmgr_verify_ttbl_init(void);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_update_master_swp(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_verify_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);

/* The command's entry: (argument record, error text, its size), and its word
 * processing. */
uint64_t instmgr_op_verify(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
uint64_t instmgr_fsm_verify_cli_args_processing(wirec_instcmd_install_operation_start *req, char *cmd, uint32_t cmd_len,
                                                uint32_t **locations, uint32_t *location_cnt, uint32_t *verify_opt);
/* Message 16 (the abort's end) to `node_ip`, or to every waiting node with 0. */
uint64_t instmgr_fsm_verify_mc_abort_end(uint32_t node_ip);
/* The agent of `node_ip`, whose verify answer is owed, came back: message 16
 * to it, and the node answered as restarted during verification. */
uint64_t instmgr_fsm_verify_agent_back(uint32_t node_ip);
/* The agents' answers of the verify. */
void instmgr_fsm_verify_zorv_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);

/* The row's first step. */
bool instmgr_verify_first_step(instmgr_fsm_operation *op, int32_t *post_rc);

#ifdef __cplusplus
}
#endif
#endif
