// Set-up of the daemon's one state machine: the instance in IDLE, its event
// FIFO on the reactor's loop, the idle values of the operation fields and the
// state timer's leaf.
#include "core/instmgr_daemon.h"

#include <cerrno>
#include <cstring>

namespace
{
constexpr uint32_t k_state_idle = 1;
constexpr uint32_t k_fifo_depth = 20;
} // namespace

// Needs gl.reactor_loop and gl.timer_tree in place. Stops at the first step that fails and returns
// that step's code, leaving the earlier steps' results as they are.
extern "C" uint64_t instmgr_fsm_init(void)
{
    INSTMGR_LOG("Initializing instmgr FSM...\n");
    // The address of the pointer, not the record: gl.fctx changes with each operation, and the
    // machine's context follows it.
    gl.fsm.user_ctx = &gl.fctx;
    // Zero lets the atomic exchange in instmgr_fsm_op_init admit the first operation.
    gl.op_in_progress = 0;
    gl.is_reload = 0;
    gl.operation_id = 0;
    gl.resume_count = 0;
    gl.resume_state = 0;
    gl.issu_op = 0;
    gl.tolv_restart_in_su = 0;
    if (int rc = instmgr_fsm_machine_init(&gl.fsm, k_state_idle); rc != 0) {
        INSTMGR_LOG("Failed to init install FSAL, rc=%d\n", rc);
        return INSTMGR_RC_FSM_INIT;
    }
    fsa_schedulable_set_t *set = fsa_schedulable_set_create(gl.reactor_loop, 1, k_fifo_depth);
    if (set == nullptr) {
        INSTMGR_LOG("Failed to create fsm async fifos\n");
        return INSTMGR_RC_FSM_FIFO;
    }
    if (fsa_schedulable_set_attach(&gl.fsm, set) < 0) {
        INSTMGR_LOG("Failed to attach install fsm to async scheduling\n");
        fsa_schedulable_set_destroy(set);
        return INSTMGR_RC_FSM_ATTACH;
    }
    instmgr_edm_update_request_status("No install operation in progress", 0);
    // instmgr_fsm_abort_info_init frees what this record points to before refilling it, so it must
    // start out empty.
    gl.abort_rec = wirec_instmgr_abort{};
    treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
    if (root == nullptr) {
        // Saved first, since logging may change errno.
        int e = errno;
        INSTMGR_LOG("ERROR: %s Unable to get timer tree root: %d(%s)\n", __func__, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    // Only created here; instmgr_fsm_state_entered starts or stops the state timer as states are
    // entered.
    gl.fsm_timer_leaf = treetimer_leaf_new(gl.timer_tree, root, INSTMGR_TIMER_FSM, nullptr);
    if (gl.fsm_timer_leaf == nullptr) {
        int e = errno;
        INSTMGR_LOG("ERROR: %s unable to create new timer leaf: %d(%s)\n", __func__, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    return 0;
}
