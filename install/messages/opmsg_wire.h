/* libopmsg_wire: codecs of the install messages, the operation checkpoint,
 * the abort record, the ISSU sync record and the install-view exchange
 * records. */
#ifndef SWD_OPMSG_WIRE_H
#define SWD_OPMSG_WIRE_H

#include "install_dx_wire.h"
#include "instmgr_chkpt_wire.h"
#include "instmsg_wire.h"

#endif
