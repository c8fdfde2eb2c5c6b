/* The deactivate operation's names that its register, the other operations
 * and the tests call. */
#ifndef SWD_INSTMGR_DEACTIVATE_H
#define SWD_INSTMGR_DEACTIVATE_H

#include "instcm.h"
#include "instmsg_wire.h"
#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_deactivate(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* Message 5 (the deactivate precheck) to `node_ip`, or to every waiting node
 * with 0. */
uint64_t instmgr_fsm_deact_mc_prechk(uint32_t node_ip);
/* The agents' answers of the deactivate. */
void instmgr_fsm_deact_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender_ip, void *ctx);
/* Request callback that asks the administration plane for the superseded
 * packages. */
int32_t instmgr_get_superseded_pkgs_req(instcm_cxt *cxt, instcm_evt *evt);

#ifdef __cplusplus
}
#endif
#endif
