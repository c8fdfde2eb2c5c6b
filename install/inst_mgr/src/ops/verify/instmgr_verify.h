/* The verify operation's names that the request queue, package
 * distribution and the tests call. */
#ifndef SWD_INSTMGR_VERIFY_H
#define SWD_INSTMGR_VERIFY_H

#include "instcm.h"
#include "pkgdist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The tracking table of the chosen nodes, each waiting for message 15. */
uint64_t instmgr_verify_ttbl_init(void);
int32_t instmgr_fsm_evt_tolv_instmgr_ol_update_master_swp(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_verify_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count);

#ifdef __cplusplus
}
#endif
#endif
