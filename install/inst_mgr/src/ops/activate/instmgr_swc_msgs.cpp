// The software change's messages to the node agents (SWC_BEGIN, SWC_GO,
// SWC_END), the completion of their multicast, the agents' replies and the
// end of one step.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_err_str.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_sp.h"
#include "noderoot.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
constexpr uint32_t k_msg_class_install = 2;
constexpr uint32_t k_card_class_list = 4;
// Error that the multicast completion records for a waiting node the message did not reach,
// provided the node has an agent-down timer.
constexpr uint64_t k_unresponsive = 0x4010133fca100e34ULL;
// A node record that already holds this error is passed over by the multicast completion, so the
// error is not replaced by k_unresponsive.
constexpr uint64_t k_agent_down = 0x4010133fca100e31ULL;
constexpr const char *k_restart_after_begin = "/tmp/instmgr_restart_after_msg_swc_begin";

// Text for one impact code of a SWC_GO reply. A code outside 0 to 6 gives "(default)", so a value
// that this table does not know still yields a printable string.
const char *impact_text(uint32_t code)
{
    switch (code) {
    case 0:
        return "(unknown)";
    case 1:
        return "(unchanged)";
    case 2:
        return "(modified)";
    case 3:
        return "(added)";
    case 4:
        return "(removed)";
    case 5:
        return "(impacted)";
    case 6:
        return "(modified and impacted)";
    default:
        return "(default)";
    }
}

// The three messages that open a change share one decision in all_answered: the step is checked
// for refusing and lost nodes before it may go on.
bool is_begin(uint32_t msg_id)
{
    return msg_id == INSTMGR_MSG_SWC_BEGIN || msg_id == INSTMGR_MSG_SWC_ISSU_BEGIN ||
           msg_id == INSTMGR_MSG_PREP_ISSU_BEGIN;
}

// The service-pack RPM names without their architectures; false after a
// logged failure (rc holds it).
bool sp_rpm_names(const inst_sp_list *sp, char ***names, uint32_t *count, uint64_t *rc)
{
    *rc = instcomm_get_rpms_from_sp_list(sp, names, count, nullptr, nullptr);
    if (*rc != 0)
        return false;
    for (uint32_t i = 0; i < *count; ++i)
        if ((*names)[i] != nullptr)
            instcomm_strip_arch_from_package_name((*names)[i]);
    return true;
}

// Copies the pointer and count, not the entries, so the list must outlive the encoding of the
// message. The details have a presence bit of their own, set when bit 0 of sp->present is set, and
// field 19 marks the whole service-pack part as present.
void lend_sp_list(wirec_instmsg_mgr_msg &m, const inst_sp_list *sp)
{
    // Lent for the encoding only, never released with the message.
    m.serv_packs.sp_details = sp->sp_details;
    m.serv_packs.sp_cnt = sp->sp_cnt;
    if (sp->present & 1u)
        WIREC_SET(&m.serv_packs, 1);
    WIREC_SET(&m, 19);
}

// The service packs of an activation go with the message when one of their
// RPM names begins one of the names being activated.
uint64_t activate_sp(wirec_instmsg_mgr_msg &m, instmgr_fsm_operation &op, const char *fn)
{
    const inst_sp_list *sp = op.sp_detail;
    INSTMGR_LOG("SPINFO: %s SP information present in this op.\n", fn);
    char **names = nullptr;
    uint32_t count = 0;
    uint64_t rc = 0;
    if (!sp_rpm_names(sp, &names, &count, &rc))
        return rc;
    const bool debug = inst_marker_exists("/tmp/enable_sp_debugs") != 0;
    bool match = false;
    for (uint32_t i = 0; i < m.pkg_count && !match; ++i) {
        for (uint32_t k = 0; k < count && !match; ++k) {
            if (names[k] == nullptr || m.pkg_names[i] == nullptr)
                continue;
            if (debug)
                INSTMGR_LOG("SPDEBUG: Comparing %s with %s\n", names[k], m.pkg_names[i]);
            // The service-pack name has lost its architecture while the package name may still
            // carry one, so a prefix is compared. For example, "foo-1.0" matches "foo-1.0.x86_64"
            // because the first seven characters agree.
            match = std::strncmp(m.pkg_names[i], names[k], std::strlen(names[k])) == 0;
        }
    }
    // The loops leave a flag rather than a pointer into the list, so the names can be released
    // before the result is used.
    inst_free_string_list(count, &names);
    if (match) {
        lend_sp_list(m, sp);
        instmgr_show_serv_pack(const_cast<inst_sp_list *>(sp), fn);
    } else {
        INSTMGR_LOG("SPINFO: This rpm activation is not part of SP\n");
    }
    return 0;
}

// The service packs of a deactivation go with the message that removes the
// last of their RPMs still to be deactivated.
uint64_t deactivate_sp(wirec_instmsg_mgr_msg &m, instmgr_fsm_operation &op)
{
    const inst_sp_list *sp = op.sp_detail;
    char **names = nullptr;
    uint32_t count = 0;
    uint64_t rc = 0;
    if (!sp_rpm_names(sp, &names, &count, &rc))
        return rc;
    instmgr_fsm_swc_input &swc = op.fsm_swc_input;
    char **rest = swc.swc_rpms;
    uint32_t rest_cnt = swc.swc_rpm_cnt;
    // In a sequence the list starts at the current package. With sorted packages A, X, B, C, a
    // pack of A, B and C, and index 2, the rest is B, C and the count is 2, so nothing is
    // attached; at index 3 the rest is C, the count is 1 and the pack goes along.
    if (swc.is_seq_op != 0) {
        rest = swc.sorted_pkgs + swc.cur_pkg_index;
        // The subtraction is unsigned, so an index at or past the end has to give 0 here;
        // otherwise it would wrap to a huge count.
        rest_cnt = swc.cur_pkg_index < swc.sorted_pkg_cnt ? swc.sorted_pkg_cnt - swc.cur_pkg_index : 0;
    }
    uint32_t remaining = 0;
    rc = find_list1_in_list2_count(names, count, rest, rest_cnt, &remaining);
    inst_free_string_list(count, &names);
    if (rc != 0) {
        INSTMGR_LOG("SPERROR: Failed to find sp rpms in input list\n");
        return rc;
    }
    INSTMGR_LOG("Remaining SP rpms in deactivate list count = %d\n", static_cast<int>(remaining));
    if (remaining == 1) {
        INSTMGR_LOG("SPINFO: This is the last rpm of SP now send it to be removed from SWP\n");
        lend_sp_list(m, sp);
    }
    return 0;
}

// Encodes and sends a manager message to one node, or to the waiting nodes
// of the table with the multicast completion.
uint64_t send_msg(const wirec_instmsg_mgr_msg &m, uint32_t msg_id, uint32_t node_ip, const char *fn)
{
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg(&m, &raw, &size, fn))
        return rc;
    // Takes ownership of the encoded bytes, so both send paths release them on return.
    swd::c_ptr<uint8_t> buf(raw);
    const char *name = instmgr_msg_id_to_str(msg_id);
    if (node_ip != 0) {
        uint64_t rc = instmgr_ports.agent_send(buf.get(), size, k_msg_class_install, k_card_class_list, &node_ip, 1,
                                               gl.reactor_loop, nullptr, nullptr);
        if (rc != 0)
            INSTMGR_LOG("Error: failed to send UC %s msg to agent, rc=%ld\n", name, static_cast<long>(rc));
        return rc;
    }
    // The completion learns the message from its context.
    uint64_t rc = instmgr_fsm_select_mc_nodes(buf.get(), size, instmgr_fsm_swc_mc_cb,
                                              reinterpret_cast<void *>(static_cast<uintptr_t>(msg_id)));
    if (rc != 0)
        INSTMGR_LOG("Error: failed to send MC %s msg to agents, rc=%ld\n", name, static_cast<long>(rc));
    return rc;
}

// Replaces the progress text of the current sub-operation. The index counts from 0 and the text
// from 1, so index 0 with "Activating" and "foo" gives "Activating package 1 (foo)".
void set_step_text(const char *word, uint32_t index, const char *name)
{
    std::string text = std::string(word) + " package " + std::to_string(index + 1) + " (" + name + ")\n";
    // The copy is made before the old text is released, so when memory runs out the previous text
    // stays in place and valid.
    char *copy = ::strdup(text.c_str());
    if (copy == nullptr) {
        INSTMGR_LOG("INFO: Failed to alloc memory (%s)\n", "instmgr_setup_swc_parameters");
        return;
    }
    std::free(gl.cur_subop_text);
    gl.cur_subop_text = copy;
}

void node_name_of(uint32_t nodeid, char *buf, size_t len, const char *fn)
{
    // Gives the caller an empty string to print if the lookup fails without writing to the buffer.
    // A failure is logged and not reported back.
    buf[0] = '\0';
    if (uint64_t rc = instmgr_ports.node_name(nodeid, buf, len); rc != 0)
        INSTMGR_LOG("ERROR! %s failed to get node name from nodeid, rc=%ld", fn, static_cast<long>(rc));
}

// The processes a SWC_GO reply says the change restarts; false when the
// reply lacks them (the caller goes on to the decision).
void go_reply(const wirec_instmsg_agt_msg &msg, uint32_t sender, instmgr_fsm_operation &op, const char *fn)
{
    const wirec_instmsg_agt_swc_go &go = msg.swc_go;
    // The reply counts as complete when its SWC_GO part is present with at least one of the four
    // fields. Which fields they are is sorted out below, each tested before it is read.
    bool any = WIREC_HAS(&msg, 6) && (WIREC_HAS(&go, 1) || WIREC_HAS(&go, 2) || WIREC_HAS(&go, 3) || WIREC_HAS(&go, 4));
    char name[256] = {0};
    if (!any) {
        INSTMGR_LOG("ERROR! %s received SWC_GO reply from %d.%d.%d.%d without required field\n", fn,
                    INSTMGR_IP4(sender));
        node_name_of(msg.node_id, name, sizeof name, fn);
        instmgr_log_internal('I', gl.sync_op, "%s replied with error for start of install operation.\n", name);
        return;
    }
    // A count is taken from the reply when its field is present and is 0 otherwise, so an absent
    // list is not walked. Names and codes are counted apart because the two lists may differ in
    // length.
    const uint32_t names = WIREC_HAS(&go, 3) ? go.proc_count : 0;
    const uint32_t codes = WIREC_HAS(&go, 4) ? go.impact_count : 0;
    INSTMGR_LOG("begin restart list received cnt %d\n", static_cast<int>(names));
    INSTMGR_LOG("proc restart tags recevied %d\n", static_cast<int>(codes));
    if (uint64_t rc = instmgr_ports.node_name(msg.node_id, name, sizeof name); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to get node name from nodeid, rc=%ld", fn, static_cast<long>(rc));
        return;
    }
    instmgr_log_internal('I', gl.sync_op, "%d processes affected at node %s\n", static_cast<int>(names), name);
    for (uint32_t i = 0; i < names; ++i) {
        // A name without its code is shown as unknown rather than read past
        // the end of the code list.
        const char *impact = i < codes && go.impact_codes != nullptr ? impact_text(go.impact_codes[i]) : "(unknown)";
        instmgr_log_internal('I', gl.sync_op, "  %-20s    %s\n",
                             go.proc_names != nullptr && go.proc_names[i] != nullptr ? go.proc_names[i] : "", impact);
    }
    if (WIREC_HAS(&go, 1) && go.restart_manager != 0) {
        INSTMGR_LOG("Instmgr process needs to be restarted at %s\n", name);
        instmgr_log_internal('I', gl.sync_op, "Instmgr process needs to be restarted at %s\n", name);
        // The flag on the operation concerns the manager process on this node, so a reply from
        // another node is logged without setting it.
        if (sender == gl.my_ip)
            op.fsm_op.instmgr_proc_restart = 1;
    }
    if (WIREC_HAS(&go, 2) && go.restart_agent != 0) {
        INSTMGR_LOG("Instagt process needs to be restarted at %s\n", name);
        instmgr_log_internal('I', gl.sync_op, "Instagt process needs to be restarted at %s\n", name);
    }
}

// What a node's error answer says, on one line: the first error of an error
// text ("E:<error>;R:<resolution>;"), or the first line of a plain one.
std::string said_by_node(const char *text)
{
    std::string t = text != nullptr ? text : "";
    // Without a semicolon the length is npos, which takes everything after the "E:" prefix.
    if (t.rfind("E:", 0) == 0)
        t = t.substr(2, t.find(';') == std::string::npos ? std::string::npos : t.find(';') - 2);
    t = t.substr(0, t.find('\n'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '.' || t.back() == '\r'))
        t.pop_back();
    return t;
}

// The abort of a begin that nodes refused: each refusing node and what it
// said, or, when none refused, that nodes stayed silent.
void say_begin_refused(const instmgr_fsm_operation &op, uint32_t failed)
{
    if (failed == 0) {
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR! some of the nodes failed to respond to request. Aborting current operation.\n");
        return;
    }
    for (uint32_t i = 0; i < op.node_cnt; ++i) {
        const instmgr_fsm_node_rec &n = op.node_tbl[i];
        // Nodes that answered without error and nodes that were lost have refused nothing, so they
        // are not listed.
        if (n.error == 0 || n.error == INSTMGR_RC_UNRESPONSIVE)
            continue;
        // The node by its name, else by its address.
        uint32_t nodeid = 0;
        char name[64] = "";
        // The lookups run in order and stop at the first failure; a failed lookup or an empty name
        // falls back to the dotted address.
        if (nodeid_from_InternalEtherIPAddr(n.nodeid, &nodeid) != 0 ||
            instmgr_ports.node_name(nodeid, name, sizeof name) != 0 || name[0] == '\0')
            std::snprintf(name, sizeof name, "%d.%d.%d.%d", INSTMGR_IP4(n.nodeid));
        const std::string said = said_by_node(n.text);
        instmgr_log_internal('I', gl.sync_op, "ERROR! Node %s refused the request: %s\n", name,
                             said.empty() ? "no reason given" : said.c_str());
    }
    instmgr_log_internal('I', gl.sync_op, "Aborting current operation.\n");
}

// The decision once every node has answered a step.
void all_answered(instmgr_fsm_operation &op, uint32_t msg_id, const char *fn)
{
    INSTMGR_LOG("%s received reply from all nodes\n", fn);
    if (is_begin(msg_id)) {
        // A node that went down during the step is left out, as when its
        // agent-down timer is the last to end the wait; only an error answer
        // of a node aborts the first sub-operation.
        uint32_t failed = 0, gone = 0;
        for (uint32_t i = 0; i < op.node_cnt; ++i)
            if (op.node_tbl[i].error == INSTMGR_RC_UNRESPONSIVE)
                ++gone;
            else if (op.node_tbl[i].error != 0)
                ++failed;
        // For the first package one refusal is enough to abort, as is the loss of all nodes. For
        // later packages the change goes on while at least one node is left. With four nodes, one
        // refusing and one gone, the first package aborts, but a later one continues because 1 + 1
        // is not 4. An empty table aborts in both cases.
        bool abort = op.fsm_swc_input.cur_pkg_index == 0 ? failed != 0 || gone == op.node_cnt
                                                         : op.node_cnt == 0 || failed + gone == op.node_cnt;
        if (abort) {
            say_begin_refused(op, failed);
            INSTMGR_LOG("Cannot proceed to SWC_GO due to error encountered during SWC_BEGIN\n");
            // The refusals have been logged from the table by now, so it can be reset ahead of the
            // abort event.
            instmgr_fsm_track_tbl_reset();
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
            return;
        }
    } else if (msg_id == INSTMGR_MSG_V2_PARTITION_INFO) {
        for (uint32_t i = 0; i < op.node_cnt; ++i)
            if (op.node_tbl[i].error != 0)
                INSTMGR_LOG("Node encountered error in MSG_V2_PARTITION_INFO CMD %d.%d.%d.%d\n",
                            INSTMGR_IP4(op.node_tbl[i].nodeid));
        INSTMGR_LOG("Proceeding ahead\n");
        instmgr_fsm_track_tbl_reset();
        INSTMGR_LOG("FSM_OP.system_reload:%d , sdr_reboot:%d,sdr_reload:%d \n", op.fsm_op.system_reload,
                    op.fsm_op.sdr_reboot, op.fsm_op.sdr_reload);
        op.fsm_op.sdr_reload = 1;
        op.fsm_op.system_reload = 1;
        INSTMGR_FSM_POST(EV_INST_CFG_SAVE, ev_inst_cfg_save);
    }
    if (op.agent_restart_pending == 0) {
        instmgr_fsm_swc_end_subop(1, msg_id);
        return;
    }
    // While an agent restart is outstanding the step stays open and no success event is posted
    // from here. The flag is cleared once the restarts are done, so the next step does not start
    // out waiting for them.
    if (instmgr_fsm_track_tbl_restarts_done() != 0) {
        op.agent_restart_pending = 0;
        instmgr_fsm_swc_end_subop(1, msg_id);
    }
}

// A node whose boot undid the change (it booted after its switch, before the
// end) runs the software it booted, the SDR's of that moment, and says so in
// place of its answer: the change has lost it as one whose agent went down,
// and names it among the nodes to reload. False when the answer is not one
// the step awaits (the tracking table then refuses it as any other).
bool lost_by_boot(const wirec_instmsg_agt_msg &msg, uint32_t sender, const char *fn)
{
    instmgr_fsm_operation *op = gl.fctx;
    // The answer must belong to the running operation and to the message now awaited. A late
    // answer from an earlier step or operation therefore cannot take a node out of the present
    // one.
    if (gl.op_in_progress == 0 || op == nullptr || msg.op_id != gl.operation_id || msg.msg_id != op->expected_msg_id)
        return false;
    const int32_t i = instmgr_fsm_track_tbl_find_node(sender);
    // A node that has already answered or been lost is no longer waiting, so a repeated answer
    // does not lose it a second time.
    if (i < 0 || op->node_tbl[i].state != INSTMGR_NODE_WAITING)
        return false;
    INSTMGR_LOG("%s: node %d.%d.%d.%d booted during the change and runs the software it booted\n", fn,
                INSTMGR_IP4(sender));
    instmgr_fsm_node_lost(&op->node_tbl[i], INSTMGR_RC_UNRESPONSIVE);
    // Losing this node may have ended the wait. No further reply would then arrive to trigger the
    // decision, so it is taken here.
    if (op->pending_replies == 0)
        all_answered(*op, msg.msg_id, fn);
    return true;
}
} // namespace

// Builds and sends SWC_BEGIN or SWC_GO from the state of the running operation. Both messages
// carry the same package names and options, so an agent gets matching parameters in the two steps.
// An error found while filling the message returns before anything is sent.
extern "C" uint64_t instmgr_setup_swc_parameters(uint32_t msg_id, uint32_t node_ip)
{
    static const char *const fn = "instmgr_setup_swc_parameters";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    instmgr_fsm_swc_input &swc = op->fsm_swc_input;
    const uint32_t action = op->fsm_op.current_action;
    wirec_instmsg_mgr_msg m{};
    m.msg_id = msg_id;
    m.op_id = gl.operation_id;
    // In a sequence this index tells which package the message is about.
    m.seq_index = swc.cur_pkg_index;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    WIREC_SET(&m, 9);
    char *current = nullptr;
    if (swc.is_seq_op != 0) {
        const char *word = nullptr;
        if (action == INSTMGR_ACT_ACTIVATE)
            word = "Activating";
        else if (action == INSTMGR_ACT_DEACTIVATE)
            word = "Deactivating";
        // A sequence step needs an activation or a deactivation and a valid current package. The
        // tests run left to right, so the list and the index are checked before the entry is read.
        if (word == nullptr || swc.sorted_pkgs == nullptr || swc.cur_pkg_index >= swc.sorted_pkg_cnt ||
            swc.sorted_pkgs[swc.cur_pkg_index] == nullptr) {
            INSTMGR_LOG("Error! Unexpected 'current_action' value, %d \n", static_cast<int>(action));
            return INSTMGR_RC_FAILED;
        }
        current = swc.sorted_pkgs[swc.cur_pkg_index];
        // The same package is sent again with SWC_GO, so announcing it on the begin alone keeps
        // the operation log to one entry per package.
        if (msg_id == INSTMGR_MSG_SWC_BEGIN) {
            instmgr_log_internal('I', gl.sync_op, "%s package %s \n", word, current);
            INSTMGR_LOG("%s package %d, %s \n", word, static_cast<int>(swc.cur_pkg_index), current);
            set_step_text(word, swc.cur_pkg_index, current);
        }
        // A sequence sends one package per message, as a list of one. The list is the local
        // variable itself, which stays valid because send_msg encodes the message before this
        // function returns.
        m.pkg_names = &current;
        m.pkg_count = 1;
    } else {
        m.pkg_names = swc.swc_rpms;
        m.pkg_count = swc.swc_rpm_cnt;
    }
    WIREC_SET(&m, 3);
    // The service-pack checks read the package names from the message or the current index, so
    // they come after the names are set. The activate field is left at 0 by the initialisation for
    // actions other than an activation.
    if (action == INSTMGR_ACT_ACTIVATE) {
        if (op->sp_detail != nullptr)
            if (uint64_t rc = activate_sp(m, *op, fn))
                return rc;
        m.swc_begin.activate = 1;
    } else if (action == INSTMGR_ACT_DEACTIVATE && op->sp_detail != nullptr) {
        if (uint64_t rc = deactivate_sp(m, *op))
            return rc;
    }
    // Any nonzero force value is sent as 1.
    m.swc_begin.force = op->force != 0 ? 1 : 0;
    m.swc_begin.restart_type = swc.swc_restart_type;
    WIREC_SET(&m.swc_begin, 1);
    WIREC_SET(&m.swc_begin, 2);
    WIREC_SET(&m.swc_begin, 3);
    WIREC_SET(&m, 4);
    INSTMGR_LOG("Sending %s msg\n", instmgr_msg_id_to_str(msg_id));
    uint64_t rc = send_msg(m, msg_id, node_ip, fn);
    // The marker is looked at after a successful send, so a failed send returns its error without
    // a restart.
    if (rc == 0)
        instmgr_swc_restart_if_marked(k_restart_after_begin, 5);
    return rc;
}

extern "C" uint64_t instmgr_fsm_swc_mc_swc_begin(uint32_t node_ip)
{
    return instmgr_setup_swc_parameters(INSTMGR_MSG_SWC_BEGIN, node_ip);
}

extern "C" uint64_t instmgr_fsm_swc_mc_swc_go(uint32_t node_ip)
{
    return instmgr_setup_swc_parameters(INSTMGR_MSG_SWC_GO, node_ip);
}

// Closes a step on the agents. Unlike the begin and go messages it names no packages and relies on
// the operation id; it also carries this manager's address as the lead.
extern "C" uint64_t instmgr_fsm_swc_mc_swc_end(uint32_t node_ip)
{
    // In an ISSU operation the success event is posted here, ahead of the agents' replies to this
    // message.
    if (gl.issu_op != 0)
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    wirec_instmsg_mgr_msg m{};
    m.msg_id = INSTMGR_MSG_SWC_END;
    m.op_id = gl.operation_id;
    m.lead_ip = gl.my_ip;
    WIREC_SET(&m, 1);
    WIREC_SET(&m, 2);
    WIREC_SET(&m, 5);
    INSTMGR_LOG("Sending INSTMSG_MSG_SWC_END msg\n");
    return send_msg(m, INSTMGR_MSG_SWC_END, node_ip, "instmgr_fsm_swc_mc_swc_end");
}

// Runs when the multicast is finished and deals with delivery, not with the agents' answers. The
// overall status is logged, while the status of each node decides what happens to its record.
extern "C" void instmgr_fsm_swc_mc_cb(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    const uint32_t msg_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    INSTMGR_LOG("MC command SWC %s was sent with status=%ld, %d nodes got the message\n", instmgr_msg_id_to_str(msg_id),
                static_cast<long>(status), static_cast<int>(count));
    instmgr_fsm_operation *op = gl.fctx;
    // The completion can arrive after the operation has ended, when there is no node table left to
    // update.
    if (op == nullptr || op->node_tbl == nullptr) {
        INSTMGR_LOG("Operation has already completed\n");
        return;
    }
    for (uint32_t i = 0; nodes != nullptr && i < count; ++i) {
        const uint32_t ip = nodes[i].node_ip;
        int32_t idx = instmgr_fsm_track_tbl_find_node(ip);
        if (idx < 0) {
            INSTMGR_LOG("Node %d.%d.%d.%d is not part of current operation, ignoring status change\n", INSTMGR_IP4(ip));
            continue;
        }
        // Delivery is not an answer: the node stays in the waiting state until its agent replies
        // or it is lost.
        if (nodes[i].status == 0) {
            INSTMGR_LOG("node %d.%d.%d.%d received successfully 0x%lx\n", INSTMGR_IP4(ip),
                        static_cast<unsigned long>(nodes[i].status));
            continue;
        }
        INSTMGR_LOG("node %d.%d.%d.%d had error 0x%lx\n", INSTMGR_IP4(ip), static_cast<unsigned long>(nodes[i].status));
        instmgr_fsm_node_rec &n = op->node_tbl[idx];
        // A failed delivery loses the node here when it is still awaited, has an agent-down timer
        // and is not already marked with the agent-down error. Otherwise its record is left as it
        // is.
        if (n.state != INSTMGR_NODE_WAITING || n.down_timer == nullptr || n.error == k_agent_down)
            continue;
        // The message did not get to the node whose agent went down: it is
        // lost to the change, as when its agent-down timer ends the wait,
        // and named now (a node that boots meanwhile runs the software it
        // boots, not the change's).
        instmgr_fsm_node_lost(&n, k_unresponsive);
        std::snprintf(n.text, sizeof n.text, "%s", "Node is unresponsive");
        // If this was the last awaited node, no reply will come to move the operation on, so the
        // state machine is started from here.
        if (op->pending_replies == 0)
            instmgr_kick_start_fsm();
    }
}

// Handles one agent reply: first the answer of a node that booted during the change, then the
// tracking table, then errors, then what is particular to SWC_GO and SWC_END. The decision for the
// whole step comes last, once the table reports that all nodes have answered.
extern "C" void instmgr_fsm_swc_uc_handler(wirec_instmsg_agt_msg *msg, uint32_t sender, void *)
{
    static const char *const fn = "instmgr_fsm_swc_uc_handler";
    if (msg == nullptr)
        return;
    if (msg->result == INSTCOMM_RC_CHANGE_UNDONE_BY_BOOT && lost_by_boot(*msg, sender, fn))
        return;
    uint32_t error = 0, all = 0;
    // The table decides whether the reply is accepted; a refused one is logged and changes nothing
    // further here. It also reports whether the reply is an error and whether it was the last one
    // awaited.
    if (uint64_t rc = instmgr_fsm_track_tbl_update(msg, sender, &error, &all); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to update track tble, rc=%ld\n", fn, static_cast<long>(rc));
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    const uint32_t msg_id = msg->msg_id;
    // Taken before the marker below can change the restart type on the operation, so the rest of
    // this call judges the reply by the type that was in force when it arrived.
    const uint32_t restart_type = op->fsm_swc_input.swc_restart_type;
    if (error != 0) {
        if (inst_marker_exists("/tmp/inst_ut_ignore_agt_swc_errors")) {
            INSTMGR_LOG("UT: ignoring error rxd from agent %d.%d.%d.%d\n", INSTMGR_IP4(sender));
            op->fsm_swc_input.swc_restart_type = INSTMGR_RESTART_SYSTEM_REBOOT;
        } else {
            node_name_of(msg->node_id, op->failed_node_name, sizeof op->failed_node_name, fn);
            INSTMGR_LOG("ERROR! %s received error reply from %s (%d.%d.%d.%d)\n", fn, op->failed_node_name,
                        INSTMGR_IP4(sender));
            if (WIREC_HAS(msg, 5) && msg->error_text != nullptr)
                instmgr_show_agent_error(msg->error_text, op->failed_node_name);
            // An error from the lead's own agent aborts a begin at once, without waiting for the
            // other nodes.
            if (msg_id == INSTMGR_MSG_SWC_BEGIN && sender == gl.my_ip) {
                INSTMGR_LOG("Agent on the lead has err'ed during SWC_BEGIN\n");
                INSTMGR_LOG("Aborting the operation\n");
                instmgr_fsm_track_tbl_reset();
                instmgr_log_internal('I', gl.sync_op,
                                     "Agent on the lead has err'ed during SWC_BEGIN Aborting the operation\n");
                INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
                return;
            }
            // A refusal from another node ends the handling of this reply. The abort is left to
            // all_answered, which weighs the refusals and losses together when the last answer is
            // in. Errors in reply to other messages go on to the code below.
            if (msg_id == INSTMGR_MSG_SWC_BEGIN) {
                if (all != 0)
                    all_answered(*op, msg_id, fn);
                return;
            }
        }
    }
    if (msg_id == INSTMGR_MSG_SWC_GO && restart_type == INSTMGR_RESTART_PROCESS)
        go_reply(*msg, sender, *op, fn);
    if (msg_id == INSTMGR_MSG_SWC_END && restart_type == INSTMGR_RESTART_PROCESS && WIREC_HAS(msg, 12) &&
        msg->agent_restart_pending != 0) {
        INSTMGR_LOG("Instagt process restart pending on node %d.%d.%d.%d \n", INSTMGR_IP4(sender));
        if (uint64_t rc = instmgr_fsm_track_tbl_set_restart_status(sender, 1); rc != 0) {
            INSTMGR_LOG("ERROR! %s failed to update instagt restart status in track tble, rc=%ld\n", fn,
                        static_cast<long>(rc));
            return;
        }
        // Set before the decision below, because all_answered reads it. If this is the last reply,
        // the step must not end until the table says that the restarts are done.
        op->agent_restart_pending = 1;
    }
    if (all != 0)
        all_answered(*op, msg_id, fn);
}

// Ends one step by stopping the timer, posting the success event and pushing the operation log.
// The reset argument takes effect when SWC_END closes the last package of a sequence; in other
// cases the tracking table is left alone. Without an operation it does nothing and returns 0.
extern "C" uint64_t instmgr_fsm_swc_end_subop(uint32_t reset, uint32_t msg_id)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    const instmgr_fsm_swc_input &swc = op->fsm_swc_input;
    // The index counts from 0, so with three packages index 2 is the last (2 + 1 >= 3), while
    // index 1 leaves another package to come.
    if (msg_id == INSTMGR_MSG_SWC_END && swc.is_seq_op != 0 && swc.cur_pkg_index + 1 >= swc.sorted_pkg_cnt) {
        INSTMGR_LOG("Install sequence is done\n");
        instmgr_log_internal('I', gl.sync_op, "%s operation completed for all package(s)\n", instmgr_swc_action_word());
        instmgr_fsm_stop_timer();
        if (reset != 0)
            instmgr_fsm_track_tbl_reset();
    } else {
        instmgr_fsm_stop_timer();
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    return 0;
}
