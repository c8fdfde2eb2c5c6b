// The verify operation: VERIFY_START chooses the nodes, builds the tracking
// table and has the administration plane refresh the master software
// profile; VERIFY_EXECUTE sends the verify-start message with that profile;
// the agents' answers fill the table; VERIFY_END reports each node;
// VERIFY_ABORT tells the waiting agents to stop. One state timer set at
// VERIFY_START covers the whole verify. Everything runs on the reactor
// thread; an agent's text reaches the logs only as a text argument.
#include "ops/verify/instmgr_verify.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/ports.h"
#include "generic/agent_round.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "generic/instmgr_fsm_track.h"
#include "instcomm_pkgkind.h"
#include "pkgdist_ctrl_send.h"
#include "plane/instmgr_tolv.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr uint32_t k_max_locations = 32;
constexpr int32_t k_verify_timer_s = 7200;
constexpr uint32_t k_master_swp_limit_s = 900;
constexpr uint32_t k_msg_verify_start = 14;
constexpr uint32_t k_msg_verify_done = 15;
constexpr uint32_t k_msg_verify_abort = 16;
constexpr uint32_t k_card_class_list = 4;

using instmgr_step::post_abort;

// Lines of a node's verify report that name a file found wrong: rpm's
// findings on a package's files and view links without their target.
constexpr const char *k_rpm_finding = "RPM detected '";
constexpr const char *k_link_finding = " : target for symlink does  not exist";
constexpr uint32_t k_max_console_findings = 10;

// The operator learns which files made a node need repair: the finding
// lines of its report reach the console (the whole report stays in the
// operation's detailed log), at most k_max_console_findings of them.
void report_findings(const char *node, const char *report)
{
    uint32_t shown = 0, more = 0;
    for (const char *line = report; line != nullptr && *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        size_t len = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        std::string text(line, len);
        line = end != nullptr ? end + 1 : nullptr;
        if (text.rfind(k_rpm_finding, 0) != 0 && text.find(k_link_finding) == std::string::npos)
            continue;
        if (shown < k_max_console_findings) {
            instmgr_log_internal('I', 1, "%s: %s\n", node, text.c_str());
            ++shown;
        } else {
            ++more;
        }
    }
    if (more != 0)
        instmgr_log_internal('I', 1, "%s: %u more findings, see 'show install log %d detail'\n", node, more,
                             static_cast<int>(gl.operation_id));
}

// The display name of a node id; false when it has none.
bool name_of_id(uint32_t id, char (&name)[INSTMGR_NODE_NAME_LEN])
{
    name[0] = '\0';
    return instmgr_ports.node_name(id, name, sizeof name) == 0;
}

void name_of_ip(uint32_t ip, char (&name)[INSTMGR_NODE_NAME_LEN])
{
    uint32_t id = 0;
    if (nodeid_from_InternalEtherIPAddr(ip, &id) != 0 || !name_of_id(id, name))
        std::snprintf(name, sizeof name, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

// Locations given: the count limit and repetitions, then the live nodes.
bool choose_nodes(instmgr_fsm_operation &op)
{
    if (op.verify_opt != 0) {
        if (op.verify_location_cnt > k_max_locations) {
            INSTMGR_LOG("ERROR! Number of locations to verify exceeds maximum allowed limit of %d per operation\n",
                        static_cast<int>(k_max_locations));
            instmgr_log_internal('D', 0,
                                 "ERROR: Number of locations to verify  exceeds maximum allowed limit of %d per "
                                 "operation\n",
                                 static_cast<int>(k_max_locations));
            return false;
        }
        for (uint32_t i = 0; i < op.verify_location_cnt; ++i) {
            bool repeated = false;
            for (uint32_t j = i + 1; j < op.verify_location_cnt; ++j)
                if (op.verify_locations[j] == op.verify_locations[i]) {
                    INSTMGR_LOG("ERROR! %s location %d being specified twice\n", "instmgr_fsm_verify_zorv_start",
                                static_cast<int>(op.verify_locations[i]));
                    instmgr_log_internal('D', 0, "ERROR: location \"%d\" has been specified more than once\n",
                                         static_cast<int>(op.verify_locations[i]));
                    repeated = true;
                }
            if (repeated)
                return false;
        }
        return instmgr_validate_node_locations(&op.verify_locations, &op.verify_location_cnt) == 0;
    }
    // Every live node; a card the inventory reported down was named at the
    // start and is not waited for, as package distribution may still count
    // its silent agent.
    uint32_t *ips = nullptr;
    const uint32_t cnt = instmgr_fsm_live_agent_nodes(&ips);
    std::free(op.verify_tbl);
    op.verify_tbl = ips;
    op.verify_location_cnt = cnt;
    return true;
}

// The verify start to the nodes (its answers below), and the verify abort.
const instmgr_agent_round k_start_round = {
    .msg_id = k_msg_verify_start,
    .answer_id = k_msg_verify_done,
    .card_class = k_card_class_list,
    .mc_done = instmgr_fsm_verify_mc_cb,
    .sender = "instmgr_fsm_verify_zorv_execute",
    .sending = "Sending wirec_INSTMSG_MSG_VERIFY_START  msg\n",
    .too_large = "Error! %s buf size %d too small to encode msg of size %ld\n",
    .handler = "instmgr_fsm_verify_zorv_uc_handler",
    .not_taken = "ERROR! %s failed to update track tble, rc=%ld\n",
};
const instmgr_agent_round k_abort_round = [] {
    instmgr_agent_round r = k_start_round;
    r.msg_id = k_msg_verify_abort;
    r.sender = "instmgr_fsm_verify_mc_abort_end";
    r.sending = "Sending wirec_INSTMSG_MSG_VERIFY_ABORT  msg\n";
    return r;
}();
} // namespace

extern "C" uint64_t instmgr_verify_ttbl_init(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    if (op->verify_location_cnt == 0 || op->verify_tbl == nullptr) {
        INSTMGR_LOG("in %s: could not find any nodes \n", __func__);
        return INSTMGR_RC_NODE_COUNT;
    }
    auto *tbl = static_cast<instmgr_fsm_node_rec *>(std::calloc(op->verify_location_cnt, sizeof(instmgr_fsm_node_rec)));
    if (tbl == nullptr)
        return INSTMGR_RC_NOMEM;
    for (uint32_t i = 0; i < op->node_cnt; ++i)
        instmgr_stop_node_timer(&op->node_tbl[i]);
    std::free(op->node_tbl);
    op->node_tbl = tbl;
    op->node_cnt = op->pending_replies = op->verify_location_cnt;
    op->expected_msg_id = k_msg_verify_done;
    for (uint32_t i = 0; i < op->node_cnt; ++i) {
        tbl[i].nodeid = op->verify_tbl[i];
        tbl[i].state = INSTMGR_NODE_WAITING;
    }
    return 0;
}

extern "C" void instmgr_fsm_verify_zorv_start(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    gl.resume_state = INSTMGR_RESUME_VERIFY;
    if (uint64_t rc = instmgr_fsm_chkpt_write(); rc != 0)
        INSTMGR_LOG("ERROR! failed to write chkpt during verify operation, ignore this problem and continue: %ld\n",
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("Chkpt written successfully during verify operation\n");
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n",
                         static_cast<int>(op->fsm_op.action_index + 1),
                         instmgr_fsm_get_action_string(op->fsm_op.current_action));
    instmgr_fsm_ready_go_background();
    instmgr_fsm_start_timer(k_verify_timer_s);
    if (!choose_nodes(*op) || instmgr_verify_ttbl_init() != 0) {
        post_abort();
        return;
    }
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                               instmgr_fsm_evt_tolv_instmgr_ol_update_master_swp, k_master_swp_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        post_abort();
    }
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_update_master_swp(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        post_abort();
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    wirec_tolv_sdr_master_swp_update_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    if (uint64_t rc = tolv_instmgr_sdr_master_swp_update(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_master_swp_update request to tolv_instmgr, rc=%ld\n", __func__,
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("%s: Sent sdr_master_swp_update request to tolv_instmgr\n", __func__);
    return 1;
}

extern "C" void instmgr_fsm_verify_mc_cb(uint64_t status, void *, pkgdist_node_status *, uint32_t count)
{
    INSTMGR_LOG("MC command was sent with status=%ld, %d nodes got the message\n", static_cast<long>(status),
                static_cast<int>(count));
}

extern "C" void instmgr_fsm_verify_zorv_execute(void *)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_verify_start;
    m.op_id = gl.operation_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    // A shallow copy: the message is only encoded, never released.
    m.sw_profile = gl.sdr_sw_profile;
    WIREC_SET(&m, 10);
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    if (uint64_t rc = instmgr_agent_round_send(&k_start_round, &m, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to send the verify start message, rc=%ld\n", __func__, static_cast<long>(rc));
        post_abort();
    }
}

extern "C" uint64_t instmgr_fsm_verify_mc_abort_end(uint32_t node)
{
    wirec_instmsg_mgr_msg m{};
    m.msg_id = k_msg_verify_abort;
    m.op_id = gl.operation_id;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    return instmgr_agent_round_send(&k_abort_round, &m, node);
}

namespace
{
void note_restarted(const char *node)
{
    instmgr_log_internal('D', 0,
                         "Either failover/restart happened or %s restarted during verification. please verify "
                         "it later\n",
                         node);
    std::fprintf(stderr, "%s restarted during verification. please verify it later\n", node);
    INSTMGR_LOG("node %s restarted ", node);
}
} // namespace

// The agent of a node that still owes its verify answer came back: it is
// told to abandon the verify, and the node counts as one that restarted
// during verification. An agent that restarted with the verify under way
// answers the abort so, but one whose node went down before the verify's
// start reached it has no verify to abandon and drops the abort: waiting for
// its answer would hold the operation until the verify's timer, two hours.
// A later answer of that node is not taken again.
extern "C" uint64_t instmgr_fsm_verify_agent_back(uint32_t node_ip)
{
    const uint64_t rc = instmgr_fsm_verify_mc_abort_end(node_ip);
    wirec_instmsg_agt_msg m{};
    if (uint32_t id = 0; nodeid_from_InternalEtherIPAddr(node_ip, &id) == 0) {
        m.node_id = id;
        WIREC_SET(&m, 1);
    }
    m.msg_id = k_msg_verify_done;
    m.op_id = static_cast<uint32_t>(gl.operation_id);
    m.result = INSTCOMM_RC_VERIFY_RESTARTED;
    for (uint32_t field = 2; field <= 4; ++field)
        WIREC_SET(&m, field);
    instmgr_round_answer a;
    if (node_ip == 0 || instmgr_agent_round_take(&k_start_round, &m, node_ip, &a) == 0)
        return rc;
    char node[INSTMGR_NODE_NAME_LEN];
    name_of_ip(node_ip, node);
    note_restarted(node);
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    if (a.all != 0)
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return rc;
}

extern "C" void instmgr_fsm_verify_zorv_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    if (msg == nullptr)
        return;
    char node[INSTMGR_NODE_NAME_LEN];
    if (!name_of_id(msg->node_id, node)) {
        INSTMGR_LOG("in %s: could not get node string from node id\n", __func__);
        return;
    }
    instmgr_round_answer a;
    if (instmgr_agent_round_take(&k_start_round, msg, sender, &a) == 0)
        return;
    bool has_result = WIREC_HAS(msg, 4) != 0;
    uint64_t result = has_result ? msg->result : 0;
    if (has_result && result == INSTCOMM_RC_VERIFY_ANOMALY) {
        instmgr_log_internal('I', 1, "Anomaly Detected on %s --> needs repair\n", node);
        if (WIREC_HAS(msg, 5))
            report_findings(node, msg->error_text);
        INSTMGR_LOG("Anomaly found at node %s", node);
        result = 0;
    }
    if (has_result && result == INSTCOMM_RC_VERIFY_RESTARTED)
        note_restarted(node);
    if (WIREC_HAS(msg, 5) && msg->error_text != nullptr) {
        if (result == 0 || result == INSTCOMM_RC_VERIFY_RESTARTED)
            instmgr_log_internal('D', 0, "Node %s \n %s\n", node, msg->error_text);
        std::fprintf(stderr, "%s replied . check 'show install log %d detail' for detailed log\n", node,
                     static_cast<int>(gl.operation_id));
    }
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    if (a.all != 0)
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_fsm_verify_zorv_end(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    for (uint32_t i = 0; op != nullptr && i < op->node_cnt; ++i) {
        instmgr_fsm_node_rec &n = op->node_tbl[i];
        char node[INSTMGR_NODE_NAME_LEN];
        name_of_ip(n.nodeid, node);
        // A node that found anomalies completed its verification, but not
        // with a clean result: it says so rather than "successfully".
        const bool anomaly = n.error == INSTCOMM_RC_VERIFY_ANOMALY;
        if (anomaly)
            n.error = 0;
        if (n.error == 0 && n.state == INSTMGR_NODE_ANSWERED && anomaly)
            instmgr_log_internal('I', 1, "%s completed verification with anomalies: needs repair\n", node);
        else if (n.error == 0 && n.state == INSTMGR_NODE_ANSWERED)
            instmgr_log_internal('I', 1, "%s completed verification successfully\n", node);
        else
            instmgr_log_internal('I', 1, "%s failed to complete verification successfully\n", node);
    }
    INSTMGR_LOG("verify done\n");
    INSTMGR_FSM_POST(EV_INST_VERIFY_DONE, ev_inst_verify_done);
}

extern "C" void instmgr_fsm_verify_zorv_abort(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr)
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted\n",
                             static_cast<int>(op->fsm_op.action_index + 1),
                             instmgr_fsm_get_action_string(op->fsm_op.current_action));
    instmgr_fsm_verify_mc_abort_end(0);
}
