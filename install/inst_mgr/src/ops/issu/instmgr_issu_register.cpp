// The ISSU's part of the daemon's tables, filled at start-up: what the
// resume from the checkpoint does at the resume points its states leave.
#include "ops/issu/instmgr_issu_cmd.h"

#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"

namespace
{
// An ISSU goes on only on its primary; elsewhere it is left to the primary.
void resume_issu(uint32_t point)
{
    if (point == 15)
        INSTMGR_LOG("ISSU ongoing. In PREP_ISSU_LOCAL state\n");
    if (point == 7 || point == 8 || point == 14 || point == 15)
        INSTMGR_LOG("ISSU ongoing. In SWC_ISSU_LOCAL state\n");
    gl.issu_op = 1;
    if (gl.issu_role != 1) {
        INSTMGR_LOG("Restart detected, ISSU ongoing but this is not primary. Ignoring \n");
        instmgr_log_internal('I', gl.sync_op, "Restart detected.\n");
        return;
    }
    instmgr_resume_again(point);
}
} // namespace

extern "C" void instmgr_issu_register(void)
{
    // 7: the ISSU prepare, 8: its prepare clean, 9 to 11: the software
    // change and its profile updates, 14 and 15: the local ISSU states.
    for (uint32_t point : {7, 8, 9, 10, 11, 14, 15})
        instmgr_resume_point_register(point, resume_issu);
}
