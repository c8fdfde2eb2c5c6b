// The plane's prepare-clean answer during an activate: only an ISSU cleans
// a prepare while it activates; the answer goes to the prepare's handler.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"
#include "plane/instmgr_replies.h"

extern "C" void instmgr_act_prep_clean_reply(const wirec_tolv_sdr_install_prepare_clean_reply *reply, uint32_t flags,
                                             uint32_t error, void *context)
{
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(static_cast<instcm_cxt *>(context));
    INSTMGR_LOG("Prepare clean response received during activate\n");
    // Action 9 has no word of its own: only an ISSU runs it during an
    // activate.
    uint32_t i = op->fsm_op.action_index;
    uint32_t step = i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
    if (gl.issu_op == 0 && step == 9) {
        INSTMGR_LOG("ERROR: Receving prepare clean during activate allowed only for ISSU\n");
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
        return;
    }
    instmgr_fsm_prep_tolv_prep_clean(reply, flags, error, context);
}
