// The administration plane's answer to the prepare's upload of its package
// files into the package cache: success moves the prepare on to the package
// check, every failure aborts it with its error text.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"

namespace
{
constexpr uint32_t k_progress_prepare = 1;
constexpr uint32_t k_result_base_extract = 2;
} // namespace

extern "C" void instmgr_tolv_instmgr_get_pkg_files_reply_cb(tolv_instmgr_handle_t *h,
                                                            const wirec_tolv_sdr_get_pkg_files_reply *reply, uint32_t,
                                                            uint32_t error, void *context)
{
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        // No answer (the plane refused the request or sent one that does
        // not decode): the upload of the live prepare failed.
        if (error != 0 && context != nullptr && context == gl.fctx && instcm_cxt_valid(context) != 0) {
            instmgr_fsm_set_error_text("to handle reply for get package files");
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        }
        return;
    }
    if (reply->op_id != gl.operation_id) {
        INSTMGR_LOG("Received get_pkg_files reply with op_id %d!=%d, ignore\n", static_cast<int>(reply->op_id),
                    static_cast<int>(gl.operation_id));
        return;
    }
    INSTMGR_LOG("Received get_pkg_files reply with errno=%d\n", static_cast<int>(reply->result));
    if (reply->result == 0) {
        instmgr_fsm_stop_timer();
        instmgr_send_progress_update_to_edm(k_progress_prepare, 40, "Received the packages being prepared");
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    if (reply->result == k_result_base_extract) {
        instmgr_fsm_set_error_text("to extract base package from iso while activation of hostos/keldra-boot SMU in "
                                   "activation list.");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    if (WIREC_HAS(reply, 3) != 0 && reply->errmsg != nullptr)
        instmgr_log_internal('I', gl.sync_op, "%s", reply->errmsg);
    instmgr_fsm_set_error_text("to handle reply for get package files");
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
