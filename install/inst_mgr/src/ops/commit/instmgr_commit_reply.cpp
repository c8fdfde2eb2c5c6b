// The administration plane's answer to the commit.
#include "ops/commit/instmgr_commit.h"

#include "core/instmgr_fsm_op.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

using swd::plane_reply::Check;
using swd::plane_reply::hand_over;

extern "C" {
// Passes the plane's commit answer to the shared hand_over together with the check to apply, the
// commit action it belongs to and instmgr_fsm_tolv_commit, the handler that receives reply, flags,
// error and context.
void instmgr_tolv_instmgr_commit_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_install_commit_reply *reply,
                                          uint32_t flags, uint32_t error, void *context)
{
    hand_over(__func__, "Received commit reply from tolv_instmgr\n", Check::current, INSTMGR_ACT_COMMIT, false, h,
              reply, flags, error, context, instmgr_fsm_tolv_commit);
}
}
