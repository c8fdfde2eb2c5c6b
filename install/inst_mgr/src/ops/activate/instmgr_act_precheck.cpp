// The activation's precheck: the intake of the prepare checkpoint, and the
// completion of its delete on every node once the activation consumed it.
#include "instmgr_activate.h"

#include "instmgr_fsm_generic.h"
#include "instmgr_log.h"

extern "C" void instmgr_fsm_act_precheck_cb(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *nodes,
                                            uint32_t count)
{
    INSTMGR_LOG("prepare_chkpt delete now completed successfully\n");
    if (nodes == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", "instmgr_fsm_act_precheck_cb", __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    // A node that failed the delete is only reported: the prepared set is
    // consumed either way.
    instmgr_swc_log_push_results(nodes, count);
    if (gl.op_failure_rc != 0)
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}
