// The message asking the node agents to clean the prepared packages out of
// their package caches, and the agents' replies to it.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/agent_round.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "ops/prepare/instmgr_prepare.h"

#include "inst_err_str.h"
#include "instmsg_wire.h"
#include "pkgdist_ctrl_send.h"

#include <cstdlib>

// Sends install message 2 through the shared agent round and acts on what the agents answer. The
// handler feeds each reply to the round, and when the last one is in it closes the round and picks
// the next step: abort step 2 for a local abort, otherwise the download or the state's success
// event, depending on the current action. The operation is read from gl.fctx, so replies that come
// when it is null are dropped.
extern "C" void instmgr_fsm_prep_clean_cache_cb(uint64_t status, void *, pkgdist_node_status *, uint32_t count);

namespace
{
constexpr uint32_t k_msg_prep_clean_cache = 2;
constexpr uint32_t k_msg_prep_local_abort = 6;
constexpr uint32_t k_card_class_list = 4;
constexpr uint32_t k_action_prepare = 2;
constexpr uint32_t k_action_prepare_clean = 6;

// Install message 2 to the nodes and their answers (the answers to the
// local abort, message 6, come to the same handler); the agents' error texts
// are shown by the handler.
const instmgr_agent_round k_round = {
    .msg_id = k_msg_prep_clean_cache,
    .answer_id = k_msg_prep_clean_cache,
    .card_class = k_card_class_list,
    .mc_done = instmgr_fsm_prep_clean_cache_cb,
    .sender = "instmgr_fsm_prep_mc_clean_local",
    .sending = "Sending INSTMSG_MSG_PREP_CLEAN_CACHE msg\n",
    .too_large = "Error! %s buf size %d too small to encode msg of size %ld\n",
    .mc_failed = "Error: failed to send MC prep clean msg to agents, rc=%ld\n",
    .uc_failed = "Error: failed to send UC prep clean msg to agents, rc=%ld\n",
    .handler = "instmgr_fsm_prep_uc_handler",
    .not_taken = "ERROR! %s failed to update track tble, rc=%ld\n",
    .no_name = "ERROR! %s failed to get node name from nodeid, rc=%ld",
    .error_reply = "ERROR! %s received error reply from %s (%d.%d.%d.%d)\n",
};
} // namespace

// Only logs the delivery; what moves the prepare on is the agents' answers in
// instmgr_fsm_prep_uc_handler.
extern "C" void instmgr_fsm_prep_clean_cache_cb(uint64_t status, void *, pkgdist_node_status *, uint32_t count)
{
    INSTMGR_LOG("Prepare_clean_cache command was sent with status=%ld, %d nodes got the message\n",
                static_cast<long>(status), static_cast<int>(count));
}

// The tracking table has to be started before this call, as instmgr_fsm_prep_pkg_info does; that
// caller aborts the operation on a non-zero result.
extern "C" uint64_t instmgr_fsm_prep_mc_clean_local(uint32_t node_ip)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_prep_clean_cache;
    m.op_id = gl.operation_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    return instmgr_agent_round_send(&k_round, &m, node_ip);
}

extern "C" void instmgr_fsm_prep_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    static const char *const fn = "instmgr_fsm_prep_uc_handler";
    if (msg == nullptr || gl.fctx == nullptr)
        return;
    if (msg->msg_id != k_msg_prep_clean_cache && msg->msg_id != k_msg_prep_local_abort) {
        INSTMGR_LOG("ERROR! %s unknown message %d\n", fn, static_cast<int>(msg->msg_id));
        return;
    }
    instmgr_round_answer a;
    if (instmgr_agent_round_take(&k_round, msg, sender, &a) == 0)
        return;
    instmgr_fsm_operation *op = gl.fctx;
    if (a.error != 0) {
        if (WIREC_HAS(msg, 5) && msg->error_text != nullptr)
            instmgr_show_agent_error(msg->error_text, op->node_name);
        // A failed clean aborts the prepare at once, without waiting for the other nodes. A failed
        // local abort falls through instead, so that the round can still complete and the prepare
        // files are removed.
        if (msg->msg_id == k_msg_prep_clean_cache) {
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
            return;
        }
    }
    if (a.all == 0)
        return;
    instmgr_agent_round_close(0);
    INSTMGR_LOG("%s received reply from all nodes\n", fn);
    // A prepare's abort goes on to remove the prepare files once every node
    // has answered, whatever the answers were.
    if (msg->msg_id == k_msg_prep_local_abort) {
        instmgr_fsm_prep_abort_step2();
        return;
    }
    const uint32_t idx = op->fsm_op.action_index;
    // An index outside the action array gives action 0, which matches neither branch below: it is
    // logged and no event is posted.
    const uint32_t action = idx < INSTMGR_ACTION_MAX ? op->fsm_input.action[idx] : 0;
    if (action == k_action_prepare) {
        // A base ISO with no RPMs leaves nothing to download, so the state ends here with its
        // timer stopped. With a base ISO and rpm_cnt 3, or with no ISO, the download starts and
        // the timer is left running, since the state is not finished yet.
        if (op->fsm_prep_op.base_iso == nullptr || op->fsm_prep_op.rpm_cnt != 0) {
            instmgr_push_op_log_to_rps(nullptr, nullptr);
            instmgr_fsm_prep_dnld_start();
        } else {
            instmgr_fsm_stop_timer();
            INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        }
    } else if (action == k_action_prepare_clean) {
        instmgr_fsm_stop_timer();
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    } else {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, static_cast<int>(action));
    }
}
