// The node disk-space precheck: after the administration plane has told the
// space an operation needs, every node's agent checks its own disk (install
// message 27) and the last answer starts or aborts the operation. A forced
// operation never aborts for lack of space. Runs on the reactor thread.
#include "generic/instmgr_fsm_checks.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/ports.h"
#include "generic/agent_round.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "pkgdist_ctrl_send.h"
#include "platform.h"

#include <cstring>

namespace
{
// Sends one question to the nodes' agents and turns their answers into a single event for the
// operation. The entry point opens an agent round and sends the message; each later answer goes
// through the handler into the same round, whose table k_round names all_answered and lost as the
// ways it ends. The outcome also depends on gl.op_failure_rc, which can already hold the plane's
// own result, and on the force and aborted flags of the operation in gl.fctx. The round has to be
// started before the message is sent, since the answers are matched against it.
constexpr uint32_t k_msg_disk = 27;
constexpr uint32_t k_card_class_list = 4;
constexpr int32_t k_wait_s = 600;
constexpr const char *k_short_text =
    "Error! Not enough free disk space for installation.\n\t\tPlease free required disk space based on above "
    "information.\n\t\tUse \"show storage\" command to check disk space utilization.\n\t\tPlease consider following "
    "steps to proceed :\n\t\t1. Use \"install remove inactive all\" to free up disk space on install:\n\t\t2. Use "
    "delete command to remove unwanted user files in harddisk:\n\t\t3. If free space in /var/log is lesser than 10240 "
    "KB then remove unwanted files manually\n\t\t4. If free space in /tmp usage is lesser than 10240 KB then reload "
    "the reported node\n";

uint32_t current_action(const instmgr_fsm_operation &op)
{
    // An index at or past INSTMGR_ACTION_MAX yields action 0 instead of reading beyond the array.
    uint32_t i = op.fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op.fsm_input.action[i] : 0;
}

// The end of the check when it could not take place or its outcome could
// not be posted: a forced operation starts, any other aborts.
void start_or_abort(bool with_reason)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("ERROR: hit null pointer, failed to send abort\n");
        return;
    }
    // Force is tested before any error text is set, so a forced operation goes on without one.
    if (op->force != 0) {
        INSTMGR_FSM_POST(EV_INST_OP_START, ev_inst_op_start);
        return;
    }
    if (with_reason)
        instmgr_fsm_set_error_text("to send disk space precheck message to agents.");
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// An answer that could not be placed: the check cannot complete.
void lost()
{
    // The tracking table is reset before the event is posted, so the abandoned round is no longer
    // tracked when the operation moves on.
    instmgr_fsm_track_tbl_reset();
    start_or_abort(false);
}

// Every node has answered: a node short of space (or the plane's own
// check failing) aborts an operation that is not forced; otherwise START.
void all_answered(instmgr_fsm_operation *op)
{
    INSTMGR_LOG("DEBUG: %s received reply from all nodes\n", "instmgr_fsm_disk_space_precheck_zorv_uc_handler");
    // The round is closed first, whatever comes next, and a non-zero result for
    // INSTMGR_RC_DISK_SHORT means at least one node lacks space.
    bool short_node = instmgr_agent_round_close(INSTMGR_RC_DISK_SHORT) != 0;
    // An operation aborted while the answers were coming in must not be started by the last of
    // them, so it gets DONE and the space results are ignored.
    if (op->aborted != 0) {
        INSTMGR_LOG("INFO: Operation has already aborted\n");
        instmgr_fsm_stop_timer();
        if (INSTMGR_FSM_POST(EV_INST_DONE, ev_inst_done) < 0) {
            instmgr_fsm_track_tbl_reset();
            start_or_abort(false);
        }
        return;
    }
    // Either source is enough: a short node, or a shortage already recorded in gl.op_failure_rc.
    // The advice is logged for a forced operation too. With force 1 and one short node, the text
    // appears, no abort is posted here, and START follows below.
    if (short_node || gl.op_failure_rc == INSTMGR_RC_DISK_SHORT) {
        instmgr_log_internal('I', 1, "%s", k_short_text);
        if (op->force == 0) {
            INSTMGR_LOG("Disk space check failed, hence aborting.");
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        }
    }
    if (gl.op_failure_rc == INSTCOMM_RC_PLANE_CHECK_FAILED) {
        instmgr_log_internal('I', gl.sync_op, "Error! disk space check failed. Please try again after some time.\n");
        if (op->force == 0) {
            INSTMGR_LOG("Disk space check failed, hence aborting.");
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        }
    }
    instmgr_fsm_stop_timer();
    // Cleared only after both tests above have read it; a value left behind would be taken for a
    // failure by the next check.
    gl.op_failure_rc = 0;
    if (INSTMGR_FSM_POST(EV_INST_OP_START, ev_inst_op_start) < 0) {
        instmgr_fsm_track_tbl_reset();
        start_or_abort(false);
    }
}

// Install message 27 to the nodes and their answers.
const instmgr_agent_round k_round = {
    .msg_id = k_msg_disk,
    .answer_id = k_msg_disk,
    .card_class = k_card_class_list,
    .limit_s = k_wait_s,
    .mc_done = instmgr_fsm_system_status_mc_cb,
    .sender = "instmgr_fsm_disk_space_precheck_zorv",
    .sending = "INFO: Sending INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV msg\n",
    .too_large = "ERROR! %s buf size %d too small to encode msg of size %ld\n",
    .mc_failed = "ERROR: failed to send MC disk space precheck to agents, rc=%ld\n",
    .uc_failed = "ERROR: failed to send UC disk space precheck to agents, rc=%ld\n",
    .handler = "instmgr_fsm_disk_space_precheck_zorv_uc_handler",
    .not_taken = "ERROR! %s failed to update track tble, rc=%ld\n",
    .no_name = "ERROR! %s failed to get node name from nodeid, rc=%ld",
    .error_reply = "ERROR! %s received error reply from %s (%d.%d.%d.%d)\n",
    .error_text = "On Zorv Node %s:\n\t\t%s\n",
    .error_text_console = 1,
    .received = "INFO: Received disk space precheck response from %d.%d.%d.%d \n",
    .all_answered = all_answered,
    .lost = lost,
};
} // namespace

// Hands out the same constant text that all_answered logs, so the two cannot drift apart. It has
// static storage and must not be freed.
extern "C" const char *instmgr_disk_short_text(void)
{
    return k_short_text;
}

extern "C" uint64_t instmgr_fsm_disk_space_precheck_zorv(uint32_t node_ip, const char *disk_text)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_disk;
    m.op_id = gl.operation_id;
    // The message field is not const, hence the cast; a null text is sent as an empty string.
    m.disk_space_data = const_cast<char *>(disk_text != nullptr ? disk_text : "");
    m.action = current_action(*op);
    // Filling a field is not enough: its presence bit must be set as well.
    for (uint32_t k : {1, 2, 16, 17})
        WIREC_SET(&m, k);
    return instmgr_agent_round_send(&k_round, &m, node_ip);
}

extern "C" uint64_t instmgr_install_disk_space_precheck_zorv(const char *disk_text)
{
    // Tested before the round is opened, so no table is left waiting for answers. The caller gets
    // INSTMGR_RC_FAILED even when a forced operation was started instead of aborted.
    if (gl.op_failure_rc == INSTCOMM_RC_PLANE_RESTARTED) {
        INSTMGR_LOG("ERROR: One or more nodes or process restart happened or mgr failed to send msg on sysadmin. "
                    "Abort here.\n");
        start_or_abort(true);
        return INSTMGR_RC_FAILED;
    }
    // The null test comes first, so no round is started without an operation; start_or_abort then
    // only logs, having nothing to post for.
    if (gl.fctx == nullptr || instmgr_agent_round_start(&k_round) != 0) {
        start_or_abort(true);
        return INSTMGR_RC_FAILED;
    }
    INSTMGR_LOG("DEBUG: Disk space data string from tolvaran %s\n", disk_text != nullptr ? disk_text : "");
    uint64_t rc = instmgr_fsm_disk_space_precheck_zorv(0, disk_text);
    if (rc == 0)
        return 0;
    INSTMGR_LOG("ERROR! %s instmgr_fsm_disk_space_precheck_zorv failed, rc=%ld\n",
                "instmgr_install_disk_space_precheck_zorv", static_cast<long>(rc));
    start_or_abort(true);
    return rc;
}

extern "C" void instmgr_fsm_disk_space_precheck_zorv_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    // The same k_round as for the send is passed, so the final answer leads to all_answered and
    // one that cannot be placed leads to lost.
    instmgr_agent_round_answer(&k_round, msg, sender);
}

extern "C" void instmgr_fsm_disk_space_precheck_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while waiting for disk space information from nodes.\n");
}
