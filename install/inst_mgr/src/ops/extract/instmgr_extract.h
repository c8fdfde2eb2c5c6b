/* The extract operation's names that its register and the tests call. */
#ifndef SWD_INSTMGR_EXTRACT_H
#define SWD_INSTMGR_EXTRACT_H

#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command's entry: (argument record, error text, its size). */
uint64_t instmgr_op_extract(wirec_instcmd_install_operation_start *req, char *err, uint32_t err_len);
/* The abort record of an extract taken up again from the checkpoint. */
void instmgr_fsm_extract_restore_abort_info(void);
/* Abort handlers (INSTMGR_ABORT_EXTRACT_*). */
uint64_t instmgr_fsm_extract_pre_check_abort_handler(void);
uint64_t instmgr_fsm_extract_start_abort_handler(void);
uint64_t instmgr_fsm_extract_distrib_abort_handler(void);

#ifdef __cplusplus
}
#endif
#endif
