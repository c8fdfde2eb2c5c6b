// The kick-start: when the last replies to an install message will not come
// (their agents stayed down, or the send did not reach them), take the
// decision that the reply handler of that message would have taken after
// the last reply. Runs on the reactor thread; changes no state by itself.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/agent_round.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"

namespace
{
constexpr const char *k_func = "instmgr_kick_start_fsm";

// Awaited message ids.
enum : uint32_t {
    k_msg_prep_clean_cache = 2,
    k_msg_swc_begin = 3,
    k_msg_swc_end = 4,
    k_msg_deact_prechk = 5,
    k_msg_prep_local_abort = 6,
    k_msg_swc_go = 12,
    k_msg_verify_agt_done = 15,
    k_msg_swc_issu_begin = 18,
    k_msg_prep_issu_begin = 19,
    k_msg_self_test_done = 26,
    k_msg_disk_space = 27,
};

// The result of a guarded post as the kick-start reports it: a refused post
// is no error, a failed one the poster's code.
uint64_t posted(int32_t rc)
{
    return rc < 0 ? INSTMGR_RC_ERRNO(rc) : 0;
}

#define KICK_POST(EV, ev) posted(INSTMGR_FSM_POST(EV, ev))

// The row of the step's action decides; without a decision the state
// succeeds.
uint64_t step_case(instmgr_fsm_operation &op)
{
    uint32_t i = op.fsm_op.action_index;
    if (i < INSTMGR_ACTION_MAX)
        if (auto kick = instmgr_op_kind_or_none(op.fsm_input.action[i])->on_kick_start)
            return kick(&op);
    return KICK_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

uint64_t self_test_case(instmgr_fsm_operation &op)
{
    const bool after_op = gl.post_op_self_test_requested != 0;
    bool failed = after_op ? instmgr_self_test_after_op_failed() != 0 : instmgr_agent_round_failed_unanswered(0) != 0;
    instmgr_fsm_track_tbl_reset();
    INSTMGR_LOG("gl.post_op_self_test_requested : %d\n", gl.post_op_self_test_requested);
    if (failed && !after_op) {
        INSTMGR_LOG("Aborting as a node failed self-test\n");
        return KICK_POST(EV_INST_ABORT, ev_inst_abort);
    }
    if (after_op)
        return posted(instmgr_self_test_after_op_outcome(&op, failed ? 1 : 0));
    if (auto kick = instmgr_op_kind_or_none(op.fsm_op.current_action)->self_test_kick_start)
        return kick();
    return 0;
}

// The state timer keeps running: the reply handler stops it, the kick-start
// leaves that to the state it posts into.
uint64_t disk_space_case(instmgr_fsm_operation &op)
{
    bool short_node = instmgr_agent_round_failed_unanswered(INSTMGR_RC_DISK_SHORT) != 0;
    if (short_node)
        INSTMGR_LOG("Aborting as node failed disk space precheck\n");
    instmgr_fsm_track_tbl_reset();
    if (op.aborted != 0) {
        INSTMGR_LOG("INFO: Operation has already aborted\n");
        return KICK_POST(EV_INST_DONE, ev_inst_done);
    }
    if ((short_node || gl.op_failure_rc == INSTMGR_RC_DISK_SHORT) && op.force == 0) {
        instmgr_log_internal('I', 1, "%s", instmgr_disk_short_text());
        if (uint64_t rc = KICK_POST(EV_INST_ABORT, ev_inst_abort); rc != 0)
            return rc;
    }
    gl.op_failure_rc = 0;
    return KICK_POST(EV_INST_OP_START, ev_inst_op_start);
}
} // namespace

extern "C" uint64_t instmgr_kick_start_fsm(void)
{
    INSTMGR_LOG("%s simulate last received reply from all nodes\n", k_func);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    switch (op->expected_msg_id) {
    case k_msg_prep_clean_cache:
    case k_msg_deact_prechk:
        return step_case(*op);
    case k_msg_swc_begin:
    case k_msg_swc_go:
    case k_msg_verify_agt_done:
    case k_msg_swc_issu_begin:
    case k_msg_prep_issu_begin:
        return KICK_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    case k_msg_swc_end:
        return swd::op_kind_call(&instmgr_op_kind::swc_end_subop, "swc_end_subop", INSTMGR_RC_FAILED, 0u,
                                 uint32_t{k_msg_swc_end});
    case k_msg_prep_local_abort:
        return swd::op_kind_call(&instmgr_op_kind::local_abort_step2, "prep_abort_step2", INSTMGR_RC_FAILED);
    case k_msg_self_test_done:
        return self_test_case(*op);
    case k_msg_disk_space:
        return disk_space_case(*op);
    default:
        return 0;
    }
}
