/* The ISSU sub-commands' names that the registration, the data-manager
 * action and the tests call. (The peers' instmgr_issu.h is the ISSU
 * director's connection.) */
#ifndef SWD_INSTMGR_ISSU_CMD_H
#define SWD_INSTMGR_ISSU_CMD_H

#include "swctl_wire.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hands an install command to the running ISSU: 1 taken (handed to the ISSU
 * director), 0 not taken. */
int32_t instmgr_issu_cmd_pass_through(wirec_instcmd_install_operation_start *req, uint32_t background);

/* The ISSU's resume points (its prepare, prepare clean and software-change
 * states', 7 to 11, 14 and 15) put in the resume's table. */
void instmgr_issu_register(void);

#ifdef __cplusplus
}
#endif
#endif
