// The agents' self test before an operation changes anything and after it
// has changed the nodes, as the operation's row asks (install message 25,
// answered by message 26). The two checks are told
// apart by gl.send_sw_change: 0 before, 1 after. Runs on the reactor thread.
#include "generic/instmgr_fsm_checks.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_ip4.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/agent_round.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "instcomm_pkgkind.h"
#include "pkgdist_ctrl_send.h"
#include "platform.h"
#include "swd/cptr.hpp"
#include "treetimer.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t k_msg_start = 25, k_msg_done = 26;
constexpr uint32_t k_card_class_list = 4;
constexpr int32_t k_wait_s = 1200, k_ut_wait_s = 120;
constexpr const char *k_ut_timeout_marker = "/tmp/inst_ut_force_self_test_timeout";

// The row of the operation's current action.
const instmgr_op_kind &current_kind(const instmgr_fsm_operation &op)
{
    return *instmgr_op_kind_or_none(op.fsm_op.current_action);
}

void post_success_or_done(const instmgr_fsm_operation &op)
{
    if (op.aborted != 0)
        INSTMGR_FSM_POST(EV_INST_DONE, ev_inst_done);
    else
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// A reply that could not be taken up, or whose outcome could not be posted.
void reply_failed()
{
    instmgr_fsm_track_tbl_reset();
    INSTMGR_LOG("Error while parsing response for self-test reply\n");
    const instmgr_fsm_operation *op = gl.fctx;
    if (gl.send_sw_change != 0) {
        if (op != nullptr && op->aborted == 0) {
            INSTMGR_LOG("Moving to success\n");
            INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        } else {
            INSTMGR_LOG("Moving to done\n");
            INSTMGR_FSM_POST(EV_INST_DONE, ev_inst_done);
        }
        return;
    }
    INSTMGR_LOG("Aborting...\n");
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// The outcome once every node has answered; the result of its post.
int32_t outcome(const instmgr_fsm_operation &op, bool failed)
{
    const instmgr_op_kind &kind = current_kind(op);
    const bool post_check = gl.send_sw_change != 0;
    if (failed && !post_check) {
        INSTMGR_LOG("Aborting as a node failed self-test\n");
        if (kind.self_test_failed_text != nullptr)
            instmgr_log_internal('I', gl.sync_op, "%s", kind.self_test_failed_text);
        return INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
    }
    if (post_check)
        return instmgr_self_test_after_op_outcome(&op, failed ? 1 : 0);
    if (kind.pre_op_self_test_then == nullptr)
        return 0;
    instmgr_fsm_stop_timer();
    return kind.pre_op_self_test_then();
}

// A node the change lost: its agent went down while its answer was awaited.
struct LostNode {
    uint32_t ip;
    std::string text;
};

// The nodes the operation's change lost. Each was named then and counted
// among the nodes to reload; it runs the software it booted, which may be
// the SDR's old one when it came back before the SDR's profile changed.
std::vector<LostNode> lost_in_change(const instmgr_fsm_operation &op)
{
    std::vector<LostNode> lost;
    for (uint32_t i = 0; op.node_tbl != nullptr && i < op.node_cnt; ++i)
        if (op.node_tbl[i].last_error == INSTMGR_RC_UNRESPONSIVE)
            lost.push_back({op.node_tbl[i].nodeid, op.node_tbl[i].last_text});
    return lost;
}

// The self test after the change awaits no answer of a lost node: the end
// of the change has reported it as one to reload, and the rest of the SDR is
// checked against the new software. Its report stays for the end.
void leave_out(instmgr_fsm_operation &op, const std::vector<LostNode> &lost)
{
    for (const LostNode &l : lost) {
        int32_t i = instmgr_fsm_track_tbl_find_node(l.ip);
        if (i < 0 || op.node_tbl[i].state != INSTMGR_NODE_WAITING)
            continue;
        instmgr_fsm_node_rec &n = op.node_tbl[i];
        n.state = INSTMGR_NODE_ANSWERED;
        n.last_error = INSTMGR_RC_UNRESPONSIVE;
        std::snprintf(n.last_text, sizeof n.last_text, "%s", l.text.c_str());
        if (op.pending_replies > 0)
            --op.pending_replies;
        INSTMGR_LOG("Node %d.%d.%d.%d was lost during the change: left out of the self test\n", l.ip >> 24 & 0xff,
                    l.ip >> 16 & 0xff, l.ip >> 8 & 0xff, l.ip & 0xff);
    }
    if (!lost.empty())
        instmgr_fsm_track_tbl_note_waiting();
}

// A node of the change whose agent went down once it had answered: its
// agent-down wait still runs when the self test after the change begins.
struct DownNode {
    uint32_t ip;
    struct timespec left;
};

// The nodes of the change that wait for their agents, each with the time
// left of its wait; taken before the self test's table is built anew from
// the live agents, which stops the old table's waits.
std::vector<DownNode> down_in_wait(const instmgr_fsm_operation &op)
{
    std::vector<DownNode> down;
    for (uint32_t i = 0; op.node_tbl != nullptr && i < op.node_cnt; ++i) {
        const instmgr_fsm_node_rec &n = op.node_tbl[i];
        if (n.down_timer == nullptr || n.error != 0 || n.state == INSTMGR_NODE_FAILED)
            continue;
        DownNode d{n.nodeid, {0, 0}};
        treetimer_leaf_remaining(n.down_timer, &d.left);
        down.push_back(d);
    }
    return down;
}

// The self test after the change waits for a node whose agent went down
// once it had answered the change, as for one whose agent goes down during
// the test, on what is left of its wait: back in time, it is sent the test
// again and answers as any other; else it is lost to the action, named and
// one to reload. The live agents' table lacks it while its agent is down.
void await_down(const std::vector<DownNode> &down)
{
    std::vector<uint32_t> absent;
    for (const DownNode &d : down)
        if (instmgr_fsm_track_tbl_find_node(d.ip) < 0)
            absent.push_back(d.ip);
    instmgr_fsm_track_tbl_add_down_nodes(absent.data(), static_cast<uint32_t>(absent.size()));
    for (const DownNode &d : down) {
        const int32_t i = instmgr_fsm_track_tbl_find_node(d.ip);
        if (i < 0 || gl.fctx->node_tbl[i].state != INSTMGR_NODE_WAITING)
            continue;
        instmgr_fsm_node_rec &n = gl.fctx->node_tbl[i];
        INSTMGR_LOG("Node %d.%d.%d.%d went down after its answer to the change: awaited on its agent-down wait\n",
                    IP4(d.ip));
        if (n.down_timer == nullptr)
            instmgr_start_agt_down_timer(&n, d.ip, 0);
        if (n.down_timer != nullptr)
            treetimer_leaf_start(n.down_timer, &d.left);
    }
    if (!down.empty())
        instmgr_fsm_track_tbl_note_waiting();
}

// Whether the node (its internal address) is outside the nodes the
// operation changes: it was down when they were taken and came back later.
// False when the operation has not named its nodes.
bool outside_change(const instmgr_fsm_operation &op, uint32_t ip)
{
    const instmgr_fsm_prep_op &p = op.fsm_prep_op;
    uint32_t id = 0;
    if (p.nodeid_list == nullptr || nodeid_from_InternalEtherIPAddr(ip, &id) != 0)
        return false;
    for (uint32_t i = 0; i < p.nodeid_cnt; ++i)
        if (p.nodeid_list[i] == id)
            return false;
    return true;
}

// The self test after the change: a node lost during it (its agent went
// down and stayed away past its wait) is, as a node lost during the change,
// named with the action (by instmgr_fsm_node_lost) and one to reload. The
// change has ended on every node and the SDR's software holds it: the node
// boots that software, so its loss fails nothing and the end gives no advice
// that would undo the change. So for a node that took no part in the change
// (down when the operation took its nodes, back since) and fails the test:
// it booted the SDR's software of its return, which may be the one before
// the change; its answer named it, and a reload of it (or the system reboot
// the change announced) boots the SDR's software. Such a node's error is
// cleared, its report kept for the end. True when another node failed the
// test.
bool after_op_failed(instmgr_fsm_operation &op)
{
    uint32_t lost = 0, problems = 0;
    bool failed = false;
    for (uint32_t i = 0; op.node_tbl != nullptr && i < op.node_cnt; ++i) {
        instmgr_fsm_node_rec &n = op.node_tbl[i];
        if (n.state == INSTMGR_NODE_FAILED && n.error == INSTMGR_RC_UNRESPONSIVE) {
            n.error = 0;
            ++lost;
        } else if (n.state == INSTMGR_NODE_FAILED && n.error != 0 && outside_change(op, n.nodeid)) {
            INSTMGR_LOG("Node %d.%d.%d.%d took no part in the change and failed the self test: one to reload\n",
                        n.nodeid >> 24 & 0xff, n.nodeid >> 16 & 0xff, n.nodeid >> 8 & 0xff, n.nodeid & 0xff);
            n.error = 0;
            ++lost;
        } else if (n.error != 0) {
            failed = true;
        }
        if (n.last_error != 0)
            ++problems;
    }
    if (lost == 0 || failed || op.aborted != 0)
        return failed;
    const uint32_t cnt = op.fsm_input.action_cnt;
    const uint32_t last = cnt > 0 && cnt <= INSTMGR_ACTION_MAX ? op.fsm_input.action[cnt - 1] : 0;
    instmgr_log_internal('I', gl.sync_op,
                         "Action %d: install %s action completed, however %d node(s) encountered problems and "
                         "should be reloaded to recover.\n",
                         static_cast<int>(cnt), instmgr_fsm_get_action_string(last), static_cast<int>(problems));
    return false;
}

// Install message 25 to the nodes, answered by message 26; the answers'
// errors are shown by the handler itself.
const instmgr_agent_round k_round = {
    .msg_id = k_msg_start,
    .answer_id = k_msg_done,
    .card_class = k_card_class_list,
    .mc_done = instmgr_fsm_system_status_mc_cb,
    .uc_done = instmgr_fsm_system_status_mc_cb,
    .sender = "instmgr_send_self_test_mc_msg",
    .sending = "Sending INSTMSG_MSG_SELF_TEST_START msg \n",
    .too_large = "Error! %s buf size %d too small to encode msg of size %ld\n",
    .mc_failed = "Error: failed to send self test start msg to agents, rc=%ld\n",
    .uc_failed = "Error: failed to send self test start msg to agents, rc=%ld\n",
    .no_table = "ERROR! instmgr_send_self_test_check_request failed to init tracking table, rc=%ld\n",
    .not_armed = "ERROR! instmgr_send_self_test_check_request failed to start tracking table, rc=%ld\n",
    .handler = "instmgr_fsm_self_test_done_uc_handler",
    .not_taken = "ERROR! %s failed to update track table, rc=%ld\n",
};

// Whether every node of the inventory without a live agent is one of
// `gone`: nodes the change lost or that wait for their agents.
bool only_gone_unreached(const std::vector<uint32_t> &gone)
{
    uint32_t *raw = nullptr;
    const uint32_t cnt = instmgr_fsm_live_agent_nodes(&raw);
    swd::c_ptr<uint32_t> live(raw);
    for (uint32_t i = 0; i < gl.node_inv_cnt; ++i) {
        const uint32_t ip = gl.node_inv_ip[i];
        bool reached = false;
        for (uint32_t k = 0; live != nullptr && k < cnt && !reached; ++k)
            reached = live.get()[k] == ip;
        if (!reached && std::find(gone.begin(), gone.end(), ip) == gone.end())
            return false;
    }
    return true;
}

// The self test's table, from the live agents. After the change, a node of
// the inventory whose agent the change lost, or whose agent is down while
// its wait runs, does not fail the table as a node that never answers
// would: the live nodes are tested and the end names it.
uint64_t start_round(const std::vector<LostNode> &lost, const std::vector<DownNode> &down)
{
    std::vector<uint32_t> gone;
    for (const LostNode &l : lost)
        gone.push_back(l.ip);
    for (const DownNode &d : down)
        gone.push_back(d.ip);
    if (gone.empty() || !only_gone_unreached(gone))
        return instmgr_agent_round_start(&k_round);
    if (uint64_t rc = instmgr_fsm_track_tbl_init_reachable(); rc != 0) {
        INSTMGR_LOG(k_round.no_table, static_cast<long>(rc));
        return rc;
    }
    uint64_t rc = instmgr_fsm_track_tbl_start(k_round.answer_id, 0, nullptr);
    if (rc != 0)
        INSTMGR_LOG(k_round.not_armed, static_cast<long>(rc));
    return rc;
}
} // namespace

extern "C" uint64_t instmgr_send_self_test_mc_msg(uint32_t node_ip)
{
    const instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    const instmgr_op_kind &kind = current_kind(*op);
    uint8_t cross_vm = 0;
    if (kind.self_test_cross_vm_unless_sdr_only && op->fsm_input.sdr_only == 0) {
        INSTMGR_LOG("Commit operation and not sdr only commit\n");
        INSTMGR_LOG("setting CRVM flag\n");
        cross_vm = 1;
    }
    if (op->fsm_op.crvm_smu_op != 0) {
        INSTMGR_LOG("Setting crvm to TRUE\n");
        cross_vm = 1;
    }
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_start;
    m.op_id = gl.operation_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    // A shallow copy: the message is only encoded.
    m.sw_profile = gl.sdr_sw_profile;
    if (wirec_inst_sw_profile_sdr_ext_encode_ext(&m.sw_profile, nullptr, 0, nullptr, nullptr, 0) != 0)
        WIREC_SET(&m, 10);
    m.new_request = gl.post_op_self_test_requested == 0 ? 1 : 0;
    m.profiles_equal = gl.act_comm_swp_equal != 0 ? 1 : 0;
    m.cross_vm = cross_vm;
    WIREC_SET(&m, 11);
    WIREC_SET(&m, 13);
    WIREC_SET(&m, 15);
    if (kind.post_op_self_test && gl.send_sw_change != 0 && op->abort == 0) {
        m.sw_changed = 1;
        WIREC_SET(&m, 18);
    }
    INSTMGR_LOG("send sw change flag: %d\n", gl.send_sw_change);
    INSTMGR_LOG("is_op_abort: %d\n", op->abort);
    return instmgr_agent_round_send(&k_round, &m, node_ip);
}

extern "C" uint64_t instmgr_send_self_test_check_request(void)
{
    std::vector<LostNode> lost;
    std::vector<DownNode> down;
    if (gl.send_sw_change != 0 && gl.fctx != nullptr) {
        lost = lost_in_change(*gl.fctx);
        down = down_in_wait(*gl.fctx);
    }
    if (uint64_t rc = start_round(lost, down); rc != 0)
        return rc;
    leave_out(*gl.fctx, lost);
    uint64_t rc = instmgr_send_self_test_mc_msg(0);
    if (rc != 0)
        INSTMGR_LOG("Error: failed to send self test start msg to agents, rc=%ld\n", static_cast<long>(rc));
    else
        await_down(down);
    return rc;
}

extern "C" void instmgr_fsm_pre_op_check_self_check_status(void *)
{
    const instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("No FSM context, returning\n");
        return;
    }
    const instmgr_op_kind &kind = current_kind(*op);
    if (op->fsm_op.system_op == 0 && kind.pre_op_self_test_then != nullptr) {
        INSTMGR_LOG("PRE_OP: Requesting agent on all nodes for self-test status\n");
        if (inst_marker_exists(k_ut_timeout_marker)) {
            INSTMGR_LOG("UT: Keeping a 2 min timeout for self-test timeout\n");
            instmgr_fsm_start_timer(k_ut_wait_s);
        } else {
            instmgr_fsm_start_timer(k_wait_s);
        }
        gl.send_sw_change = 0;
        if (instmgr_send_self_test_check_request() != 0) {
            INSTMGR_LOG("Error Failed to send pre_op self test request\n");
            instmgr_fsm_stop_timer();
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        }
        return;
    }
    INSTMGR_LOG("Not a prep/deact, hence moving on without pre_op self-test check\n");
    if (kind.pre_op_self_test_skipped != nullptr)
        kind.pre_op_self_test_skipped();
}

extern "C" void instmgr_fsm_post_op_check_self_check_status(void *)
{
    const instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("No operation context returning\n");
        return;
    }
    if (gl.post_op_self_test_requested != 0) {
        INSTMGR_LOG("Post op self test check is done, moving to done\n");
        INSTMGR_FSM_POST(EV_INST_DONE, ev_inst_done);
        return;
    }
    const bool crvm_ok =
        op->fsm_op.crvm_smu_op == 0 || (op->fsm_prep_op.is_host_iso_smu_present == 0 && op->aborted == 0);
    if (op->fsm_op.system_op == 0 && op->sdr_upgrade == 0 && crvm_ok && current_kind(*op).post_op_self_test) {
        INSTMGR_LOG("POST_OP: Requesting agent on all nodes for self-test status.\n");
        instmgr_fsm_start_timer(k_wait_s);
        gl.send_sw_change = 1;
        gl.post_op_self_test_requested = 0;
        if (instmgr_send_self_test_check_request() != 0) {
            instmgr_fsm_stop_timer();
            INSTMGR_LOG("Error Failed to send post_op self test request\n");
            post_success_or_done(*op);
        }
        gl.post_op_self_test_requested = 1;
        return;
    }
    INSTMGR_LOG("Not an act/deact op hence bypassing post_op self-test check\n");
    post_success_or_done(*op);
}

extern "C" void instmgr_fsm_self_test_done_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    static const char *const fn = "instmgr_fsm_self_test_done_uc_handler";
    char location[INSTMGR_NODE_NAME_LEN] = "";
    if (instmgr_ports.node_name(msg->node_id, location, sizeof location) != 0) {
        INSTMGR_LOG("in %s: could not get node string from node id\n", fn);
        reply_failed();
        return;
    }
    instmgr_round_answer a;
    if (instmgr_agent_round_take(&k_round, msg, sender, &a) == 0)
        return;
    const instmgr_fsm_operation *op = gl.fctx;
    const bool admin_node = WIREC_HAS(msg, 15) && msg->admin_node_name != nullptr;
    if (admin_node)
        INSTMGR_LOG("Received tolv node : %s\n", msg->admin_node_name);
    if (a.error != 0) {
        INSTMGR_LOG("ERROR! %s received error reply from %d.%d.%d.%d\n", fn, sender >> 24 & 0xff, sender >> 16 & 0xff,
                    sender >> 8 & 0xff, sender & 0xff);
        if (WIREC_HAS(msg, 5) && msg->error_text != nullptr) {
            INSTMGR_LOG("%s\n", msg->error_text);
            instmgr_log_internal('I', gl.sync_op, "%s on %s\n", msg->error_text, location);
        }
        if (WIREC_HAS(msg, 4) && op->fsm_op.crvm_smu_op == 0) {
            if (admin_node &&
                (msg->result == INSTCOMM_RC_RELOAD_FROM_ADMIN || msg->result == INSTCOMM_RC_RELOAD_FROM_ADMIN2))
                instmgr_log_internal('I', gl.sync_op,
                                     "Login to Admin and execute 'card location %s reload force' to recover\n",
                                     msg->admin_node_name);
            else if (msg->result == INSTCOMM_RC_PROC_NOT_RESTARTED)
                instmgr_log_internal('I', gl.sync_op, "Use 'reload location %s force' to recover\n", location);
        }
    }
    if (a.all == 0)
        return;
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    INSTMGR_LOG("%s received reply from all nodes\n", fn);
    if (gl.send_sw_change != 0)
        (void)instmgr_self_test_after_op_failed();
    bool failed = instmgr_agent_round_close(0) != 0;
    INSTMGR_LOG("gl.post_op_self_test_requested : %d\n", gl.post_op_self_test_requested);
    if (outcome(*op, failed) < 0)
        reply_failed();
}

extern "C" int instmgr_self_test_after_op_failed(void)
{
    return gl.fctx != nullptr && after_op_failed(*gl.fctx) ? 1 : 0;
}

extern "C" int32_t instmgr_self_test_after_op_outcome(const instmgr_fsm_operation *op, int failed)
{
    if (op->aborted != 0) {
        INSTMGR_LOG("Operation has already aborted\n");
        return INSTMGR_FSM_POST(EV_INST_DONE, ev_inst_done);
    }
    if (failed != 0) {
        INSTMGR_LOG("Post op self test has failed, hence aborting\n");
        return INSTMGR_FSM_POST(EV_INST_SELF_TEST_FAILED, ev_inst_self_test_failed);
    }
    INSTMGR_LOG("Post op self test has passed, moving on\n");
    return INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_fsm_self_test_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while waiting for self-test status\n");
    (void)instmgr_fsm_did_all_nodes_timeout();
}
