// The software change's states on the main road: ACT_ACTIVATE, the
// precheck with its question, the pre-install, the choice of the change with
// the package sort, the steps of one sub-operation (SWC_LOCAL, SWC_GO,
// SWC_END, SWC_SWP), the change in a new VM and the end of the change; with
// the guards and actions of their time-outs.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "noderoot.h"
#include "plane/instmgr_replies.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
// Drives a software change from its precheck to its end by queuing requests, messaging the node
// agents and posting the event that selects the next state.
// instmgr_fsm_evt_tolv_instmgr_swc_prepare chooses between a new VM, an ISSU and a local change,
// which for several packages is sorted first. A local change passes through begin, go and end
// messages, tracked in one node table, and then the profile update, once per sorted package. The
// steps share gl.fctx, and gl.resume_state and gl.abort_rec, which say where to resume and how to
// abort.
constexpr uint32_t k_prepare_limit_s = 21600;
constexpr uint32_t k_swp_limit_s = 600;
constexpr uint32_t k_activate_limit_s = 7200;

// Logs a missing operation and returns null. The callers then simply return, without posting an
// event, as there is no operation left to move on.
instmgr_fsm_operation *op_or_log(const char *fn)
{
    if (gl.fctx == nullptr)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", fn, __LINE__, 0L);
    return gl.fctx;
}

// The error text is recorded before the abort event is posted, so that it is in place when the
// abort is handled. A null phrase leaves the text as it was.
void abort_with(const char *phrase)
{
    if (phrase != nullptr)
        instmgr_fsm_set_error_text(phrase);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// "NONE" is the stored word for no ISO, so it counts the same as a null pointer.
bool iso_named(const char *iso)
{
    return iso != nullptr && std::strcmp(iso, "NONE") != 0;
}

// Queues a request of the administration plane with the operation record.
bool queue_plane(instcm_cb_t cb, uint32_t limit_s, const char *fn)
{
    // gl.fctx is used unchecked, so the caller must have made sure that an operation exists. The
    // callback stays queued while it returns 1 and is finished when it returns 0.
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &gl.fctx->cxt, cb, limit_s); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        return false;
    }
    return true;
}

// The table of a step: built anew from the live nodes for the first
// sub-operation and at a resume (the record has none then), kept after it so
// that nodes that failed stay out. A table built names the operation's nodes
// in the record once; *built says whether it was built.
uint64_t step_table(const instmgr_fsm_operation &op, bool anew, const char *fn, bool *built)
{
    *built = anew || op.node_tbl == nullptr;
    // The argument is 0 for a table built anew and 1 for one that is kept. *built is set even if
    // this call fails, so the caller has to look at the return value first.
    uint64_t rc = instmgr_fsm_track_tbl_init(*built ? 0 : 1);
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s failed to init tracking table\n", fn);
    else if (*built)
        instmgr_fsm_track_tbl_note_nodes();
    return rc;
}

// Arms the table for one message and sends it to the waiting nodes. In a
// table built at a resume, the operation's nodes whose agents are gone then
// wait on their agent-down timers, as nodes that went down during the step.
uint64_t start_and_send(uint32_t msg_id, uint64_t (*sender)(uint32_t), const char *sender_name, const char *fn,
                        bool built)
{
    // The table is armed before the message goes out, so that an agent that answers at once is
    // already being waited for under this message.
    if (uint64_t rc = instmgr_fsm_track_tbl_start(msg_id, 0, nullptr); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to start tracking table, rc=%ld\n", fn, static_cast<long>(rc));
        return rc;
    }
    if (uint64_t rc = sender(0); rc != 0) {
        INSTMGR_LOG("ERROR! %s %s failed, rc=%ld\n", fn, sender_name, static_cast<long>(rc));
        return rc;
    }
    // Done only after the send: these nodes have no agent to send to and are merely added to those
    // waited for. A kept table already accounts for its nodes.
    if (built)
        instmgr_fsm_track_tbl_add_gone_nodes();
    return 0;
}

// The guards' common part: every waiting node is marked as timed out.
int timeout_guard(const char *line, bool lead_counts)
{
    // A result of 1 lets the state time out and 0 holds it back. Normally all nodes have to be
    // marked; with lead_counts, the lead node's time-out alone is enough.
    if (instmgr_fsm_did_all_nodes_timeout() != 0) {
        instmgr_log_internal('I', gl.sync_op, "%s", line);
        return 1;
    }
    if (lead_counts && instmgr_fsm_did_lead_node_timeout() != 0) {
        instmgr_log_internal('I', gl.sync_op, "Timeout for agent on lead while performing local software change\n");
        return 1;
    }
    return 0;
}

const char *question_for(const instmgr_fsm_operation &op)
{
    const uint32_t rt = op.fsm_swc_input.swc_restart_type;
    const bool forced_crvm = op.fsm_op.crvm_smu_op != 0 && gl.is_reload != 0;
    // Tested before the reboot type, so a change with crvm_smu_op and a reload under way gets the
    // reload question for types 3 and 5, whichever question would follow otherwise. What passes
    // both tests gets the ISSU question.
    if (rt == INSTMGR_RESTART_RELOAD_UPGRADE || (forced_crvm && (rt == 3 || rt == 5)))
        return "This install operation will reload the system, continue?";
    if (rt == INSTMGR_RESTART_SYSTEM_REBOOT)
        return "This install operation will reboot the sdr, continue?";
    return "This install operation will start the issu,\n'yes' will continue,\n'no' will clean the prepared packages, "
           "continue?";
}

// Common exit for a sort that gave no usable result: it sets one fixed error text and posts the
// abort, while the particular cause is logged by the caller.
void sort_failed()
{
    instmgr_fsm_set_error_text("to handle sort packages request reply");
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// The sorted names of the reply; false when the reply cannot be used (an
// entry without a name is refused: every later step needs one).
bool take_sorted(instmgr_fsm_swc_input &swc, const wirec_tolv_sdr_install_seq_sort_pkgs_reply &reply)
{
    const uint32_t n = reply.pkgs_cnt;
    // All entries are checked before the old list is touched, so a refused reply leaves the
    // record's former list intact.
    for (uint32_t i = 0; i < n; ++i) {
        if (!WIREC_HAS(&reply.pkgs[i], 1) || reply.pkgs[i].name == nullptr || reply.pkgs[i].name[0] == '\0') {
            INSTMGR_LOG("Error! sorted package %d has no name\n", static_cast<int>(i));
            return false;
        }
    }
    inst_free_string_list(swc.sorted_pkg_cnt, &swc.sorted_pkgs);
    swc.sorted_pkg_cnt = 0;
    // One slot is allocated even for an empty reply, because calloc may return null for zero items
    // and that would look like a lack of memory.
    auto **names = static_cast<char **>(std::calloc(n != 0 ? n : 1, sizeof(char *)));
    if (names == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_fsm_swc_sort_pkgs_reply_handler",
                    __LINE__);
        return false;
    }
    // The record takes ownership before the names are copied. If a copy fails midway, the list is
    // still reachable through the record, with null in the unfilled slots thanks to calloc.
    swc.sorted_pkgs = names;
    swc.sorted_pkg_cnt = n;
    for (uint32_t i = 0; i < n; ++i) {
        // The names are copied because the record needs them for the later sub-operations, after
        // the reply has been handled.
        names[i] = ::strdup(reply.pkgs[i].name);
        if (names[i] == nullptr) {
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_fsm_swc_sort_pkgs_reply_handler",
                        __LINE__);
            return false;
        }
    }
    return true;
}
} // namespace

// First step of the activation. A system operation only queues its own activation request with the
// plane and leaves; any other change deletes the prepare checkpoint and moves on to the precheck.
// In both cases the operation log is pushed before a possible abort is posted.
extern "C" void instmgr_fsm_swc_remove_chkpt_file(void *)
{
    static const char *const fn = "instmgr_fsm_swc_remove_chkpt_file";
    gl.op_failure_rc = 0;
    instmgr_fsm_operation *op = op_or_log(fn);
    if (op == nullptr)
        return;
    if (op->fsm_swc_input.swc_system_op != 0) {
        // Set before queuing, so that an abort from here on already follows the path of a system
        // upgrade.
        gl.abort_rec.func = INSTMGR_ABORT_SU_ACTIVATE;
        // Marks the reload question as settled, so a system operation that reaches the precheck is
        // not asked again.
        op->fsm_op.reboot_reload_confirmed = 1;
        bool queued = queue_plane(instmgr_fsm_evt_tolv_instmgr_ol_activate, k_activate_limit_s, fn);
        // The state's timer is stopped only once the request is queued, since the queue entry then
        // brings its own limit of 7200 seconds.
        if (queued)
            instmgr_fsm_stop_timer();
        instmgr_push_op_log_to_rps(nullptr, nullptr);
        if (!queued)
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    bool ok = instmgr_swc_delete_prep_chkpt(fn, instmgr_fsm_act_precheck_cb) == 0;
    if (ok) {
        instmgr_send_progress_update_to_edm(2, 10, "Prepare check-point read");
        // A post that fails is treated like a checkpoint that could not be removed: both end in
        // the abort below.
        ok = INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) >= 0;
    }
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    if (!ok)
        abort_with("to remove pkgdist checkpoint file");
}

// Compares the live nodes first and aborts on a mismatch, before the user is asked anything. Then
// it either puts the reload question, whose answer moves the state on, or posts success itself.
extern "C" void instmgr_fsm_swc_precheck(void *)
{
    instmgr_fsm_start_timer(600);
    instmgr_fsm_operation *op = op_or_log("instmgr_fsm_swc_precheck");
    if (op == nullptr)
        return;
    if (instmgr_swc_live_nodes_match(nullptr, nullptr) == 0) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    const uint32_t rt = op->fsm_swc_input.swc_restart_type;
    // Only restart types 3, 4 and 5 need consent, and only as long as no answer has been recorded.
    if (op->fsm_op.reboot_reload_confirmed == 0 && (rt == 3 || rt == 4 || rt == 5)) {
        const char *question = question_for(*op);
        if (op->noprompt != 0) {
            instmgr_log_internal('I', gl.sync_op, "%s\n [yes/no]:[%s] ", question, "default yes");
            // Without a prompt the answer handler is called directly with yes, so both ways run
            // through the same code and the return below is right for both.
            instmgr_fsm_swc_reload_confirm(1, nullptr);
        } else {
            instmgr_fsm_query_yesno(question, 1, instmgr_fsm_swc_reload_confirm);
        }
        return;
    }
    instmgr_send_progress_update_to_edm(3, 15, "Software change pre-check in progress");
    if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) < 0)
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Handles the answer to the reload question, whether typed by the user or supplied by the
// precheck. A yes posts success, a no posts the abort. If instmgr_swc_answer_received gives back
// no operation, the answer is dropped.
extern "C" void instmgr_fsm_swc_reload_confirm(uint32_t yes, const char *reason)
{
    instmgr_fsm_operation *op = instmgr_swc_answer_received(yes, reason, "instmgr_fsm_swc_reload_confirm");
    if (op == nullptr)
        return;
    // Set for a no as well: the flag means that the question was answered, and the precheck's
    // time-out reads it that way.
    op->fsm_op.reboot_reload_confirmed = 1;
    if (yes != 0) {
        op->keep_prepare = 0;
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    // A given reason is logged in place of the standard line; it is passed as an argument and not
    // as the format, so percent signs in it do no harm.
    if (reason != nullptr)
        instmgr_log_internal('I', gl.sync_op, "%s", reason);
    else
        instmgr_log_internal('I', gl.sync_op, "User aborted this install operation\n");
    // Tells this abort apart as the user's own choice, and keep_prepare is set with it.
    op->fsm_op.user_abort = 1;
    op->keep_prepare = 1;
    instmgr_fm_fault(gl.my_nodeid, 0);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Runs when the precheck takes too long. For an ISSU whose question is still open, silence is
// treated like a no and keep_prepare is set. It posts no event itself.
extern "C" void instmgr_fsm_swc_precheck_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while performing prechecks for the activate operation\n");
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr && op->fsm_op.reboot_reload_confirmed == 0 &&
        op->fsm_swc_input.swc_restart_type == INSTMGR_RESTART_ISSU)
        op->keep_prepare = 1;
}

// Tolerates a missing operation: the progress text then falls back to the ordinary one, and
// success is posted all the same.
extern "C" void instmgr_fsm_swc_pre_install(void *)
{
    instmgr_fsm_ready_go_background();
    const bool system_op = gl.fctx != nullptr && gl.fctx->fsm_swc_input.swc_system_op != 0;
    instmgr_send_progress_update_to_edm(
        3, 20, system_op ? "Updating Zorv master software profile" : "Software change pre-install");
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Only queues the choice of the change; the decision is made in the callback. The six-hour limit
// (21600 s) covers the wait for the plane and for its sorted list.
extern "C" void instmgr_fsm_swc_prepare(void *)
{
    static const char *const fn = "instmgr_fsm_swc_prepare";
    if (op_or_log(fn) == nullptr)
        return;
    if (!queue_plane(instmgr_fsm_evt_tolv_instmgr_swc_prepare, k_prepare_limit_s, fn))
        abort_with("to enqueue prepare context to admin");
}

// Decides which kind of change follows. New VM, ISSU and simple local changes are settled without
// the plane and return 0. Only a change of two or more packages waits for a connection, sends the
// sort request and returns 1, so that its context stays queued until the sort reply takes it off.
extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_swc_prepare(instcm_cxt *cxt, instcm_evt *)
{
    static const char *const fn = "instmgr_fsm_evt_tolv_instmgr_swc_prepare";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting pkg sorting reply from tolv_instmgr. Abort install prepare\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        instmgr_log_internal('I', gl.sync_op, "Reload the box as the system may be in point of no return state\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    const instmgr_fsm_swc_input &swc = op->fsm_swc_input;
    const uint32_t rt = swc.swc_restart_type;
    const bool crvm = op->fsm_op.crvm_smu_op != 0;
    // With crvm_smu_op set, neither this restart type nor the system reboot below leads to a new
    // VM; such a change goes on as a local one.
    if (rt == INSTMGR_RESTART_RELOAD_UPGRADE && !crvm) {
        INSTMGR_FSM_POST(EV_INST_SWC_VM_START, ev_inst_swc_vm_start);
        return 0;
    }
    if (rt == INSTMGR_RESTART_ISSU) {
        INSTMGR_FSM_POST(EV_INST_SWC_ISSU_START, ev_inst_swc_issu_start);
        return 0;
    }
    if (rt == INSTMGR_RESTART_SYSTEM_REBOOT && !crvm && iso_named(swc.swc_base_iso)) {
        INSTMGR_FSM_POST(EV_INST_SWC_VM_START, ev_inst_swc_vm_start);
        INSTMGR_LOG("FSM state going to VM_START\n");
        return 0;
    }
    const uint32_t action = op->fsm_op.current_action;
    // One package has no order to find, so the sort is left out and is_seq_op is not set here.
    // This comes before the connection test, which a single package therefore need not pass.
    if (swc.swc_rpm_cnt < 2 || (action != INSTMGR_ACT_ACTIVATE && action != INSTMGR_ACT_DEACTIVATE)) {
        INSTMGR_FSM_POST(EV_INST_SWC_LOCAL_START, ev_inst_swc_local_start);
        return 0;
    }
    // The sort needs the plane: the request waits for it to come online.
    if (!gl.tolv_instmgr_connected)
        return 1;
    wirec_tolv_sdr_install_seq_sort_pkgs_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.activate = action == INSTMGR_ACT_ACTIVATE ? 1 : 0;
    WIREC_SET(&req, 2);
    // The request borrows the record's list, and op->cxt goes along so that the reply can be
    // matched to the queued context.
    req.rpms = swc.swc_rpms;
    req.rpms_cnt = swc.swc_rpm_cnt;
    WIREC_SET(&req, 3);
    if (uint64_t rc = tolv_instmgr_sdr_install_seq_sort_pkgs(gl.tolv_instmgr_hdl, &req, &op->cxt); rc != 0) {
        INSTMGR_LOG("%s: Failed to send sdr_install_seq_sort_pkgs request to tolv_instmgr, rc=%ld\n", fn,
                    static_cast<long>(rc));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        // Done: no reply will come for a request that was not sent.
        return 0;
    }
    INSTMGR_LOG("%s: Sent sdr_install_seq_sort_pkgs request to tolv_instmgr\n", fn);
    return 1;
}

// Stores the sorted order in the record and starts the first sub-operation. Each failure after the
// operation is known to exist goes through sort_failed, so the change never goes on with an
// unusable order.
extern "C" void instmgr_fsm_swc_sort_pkgs_reply_handler(const wirec_tolv_sdr_install_seq_sort_pkgs_reply *reply,
                                                        uint32_t flags, uint32_t error, void *context)
{
    static const char *const fn = "instmgr_fsm_swc_sort_pkgs_reply_handler";
    // The callback returned 1 and left the context queued, so it is removed here before the result
    // is judged.
    instmgr_swc_dequeue(context);
    bool usable = true;
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", fn, static_cast<int>(error));
        usable = false;
    } else if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", fn, flags);
        usable = false;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    if (!usable) {
        sort_failed();
        return;
    }
    const char *inject = "/tmp/instmgr_inject_prep_err";
    // A marker file makes this reply fail on purpose. It is deleted at once, so that one marker
    // spoils one reply and a retry can succeed.
    if (inst_marker_exists(inject)) {
        ::unlink(swd::root_path(inject).c_str());
        INSTMGR_LOG("Injecting error in %s\n", fn);
        sort_failed();
        return;
    }
    if (WIREC_HAS(reply, 1) && reply->err_no != 0) {
        INSTMGR_LOG("ERROR: %s failed to sort packages", fn);
        instmgr_log_internal('I', gl.sync_op, "ERROR: Failed to sort packages \n");
        sort_failed();
        return;
    }
    if (!WIREC_HAS(reply, 3) || reply->pkgs == nullptr) {
        INSTMGR_LOG("Error! No sorted packages received.\n");
        instmgr_log_internal('I', gl.sync_op, "No sorted packages received\n");
        sort_failed();
        return;
    }
    INSTMGR_LOG("Received %d sorted packages: \n", static_cast<int>(reply->pkgs_cnt));
    instmgr_fsm_swc_input &swc = op->fsm_swc_input;
    if (!take_sorted(swc, *reply)) {
        sort_failed();
        return;
    }
    const uint32_t action = op->fsm_op.current_action;
    if (action == INSTMGR_ACT_ACTIVATE)
        instmgr_log_internal('I', gl.sync_op, "Packages will be activated in the following sequence:\n");
    else if (action == INSTMGR_ACT_DEACTIVATE)
        instmgr_log_internal('I', gl.sync_op, "Packages will be deactivated in the following sequence:\n");
    else
        instmgr_log_internal('I', gl.sync_op, "Packages will be processed in the following sequence:\n");
    for (uint32_t i = 0; i < swc.sorted_pkg_cnt; ++i) {
        // For a removal the architecture is cut from the record's own copy in place. The shortened
        // name is thus the one shown here and later sent in the profile update.
        if (action == INSTMGR_ACT_DEACTIVATE)
            instcomm_strip_arch_from_package_name(swc.sorted_pkgs[i]);
        // The user's list counts from 1, while the internal log below keeps the index from 0.
        instmgr_log_internal('I', gl.sync_op, "    %d: %s \n", static_cast<int>(i + 1), swc.sorted_pkgs[i]);
        INSTMGR_LOG("pkg %d: %s \n", static_cast<int>(i), swc.sorted_pkgs[i]);
    }
    // Both are set before the event is posted: the index of 0 makes SWC_LOCAL build a new node
    // table, and is_seq_op makes the profile update send one package at a time.
    swc.is_seq_op = 1;
    swc.cur_pkg_index = 0;
    instmgr_send_progress_update_to_edm(3, 30, "Packages for the operation sorted");
    if (INSTMGR_FSM_POST(EV_INST_SWC_LOCAL_START, ev_inst_swc_local_start) < 0)
        sort_failed();
}

// Opens a sub-operation by sending the begin message to the agents. It runs again for each sorted
// package, and a failure at any step ends in one abort.
extern "C" void instmgr_fsm_swc_local(void *)
{
    static const char *const fn = "instmgr_fsm_swc_local";
    instmgr_fsm_start_timer(3600);
    instmgr_fsm_operation *op = op_or_log(fn);
    if (op == nullptr)
        return;
    bool built = false;
    // Only the first package builds a new table. With three packages, indexes 1 and 2 keep it,
    // unless the record has none.
    uint64_t rc = step_table(*op, op->fsm_swc_input.cur_pkg_index == 0, fn, &built);
    if (rc == 0) {
        // The resume point and the abort path are set before the checkpoint is written, and the
        // checkpoint is written before any agent hears of the change.
        gl.resume_state = 1;
        gl.abort_rec.func = INSTMGR_ABORT_SWC_LOCAL;
        instmgr_swc_chkpt(fn, "Chkpt file write successful for act_swc_local\n");
        // A sequence has already announced its packages in order, so this general line is for
        // unsorted changes only.
        if (op->fsm_swc_input.is_seq_op == 0) {
            if (op->fsm_op.current_action == INSTMGR_ACT_ACTIVATE)
                instmgr_log_internal('I', gl.sync_op, "Activating Zorv packages\n");
            else if (op->fsm_op.current_action == INSTMGR_ACT_DEACTIVATE)
                instmgr_log_internal('I', gl.sync_op, "De-activating Zorv packages\n");
        }
        instmgr_push_op_log_to_rps(nullptr, nullptr);
        rc = start_and_send(INSTMGR_MSG_SWC_BEGIN, instmgr_fsm_swc_mc_swc_begin, "instmgr_fsm_swc_mc_swc_begin", fn,
                            built);
    }
    if (rc != 0)
        abort_with("to send swc begin messages to agents");
}

// Tells the agents to carry out the change. The table of SWC_LOCAL is reused, so nodes that failed
// there are not asked to go on; it is built anew only if the record has none.
extern "C" void instmgr_fsm_swc_go(void *)
{
    static const char *const fn = "instmgr_fsm_swc_go";
    instmgr_fsm_start_timer(2400);
    instmgr_fsm_operation *op = op_or_log(fn);
    if (op == nullptr)
        return;
    bool built = false;
    uint64_t rc = step_table(*op, false, fn, &built);
    if (rc == 0) {
        // Moved past the point of no return before the message is sent, because some agents may
        // already have acted even if the send then reports a failure.
        gl.abort_rec.func = INSTMGR_ABORT_SWC_POST_PONR;
        gl.resume_state = 4;
        instmgr_swc_chkpt(fn, "Chkpt file write successful for act_post_ponr\n");
        rc = start_and_send(INSTMGR_MSG_SWC_GO, instmgr_fsm_swc_mc_swc_go, "instmgr_fsm_swc_mc_swc_go", fn, built);
    }
    if (rc != 0) {
        abort_with("to send swc go messages to agents");
        return;
    }
    instmgr_swc_restart_if_marked("/tmp/instmgr_restart_after_msg_swc_go", 5);
}

// Closes the sub-operation on the nodes with the end message, under a limit of 1200 seconds and
// with the same node table.
extern "C" void instmgr_fsm_swc_end(void *)
{
    static const char *const fn = "instmgr_fsm_swc_end";
    instmgr_fsm_operation *op = op_or_log(fn);
    if (op == nullptr)
        return;
    // A full reload without crvm_smu_op has nothing to end on the agents, so success is posted
    // before a timer, a checkpoint or the table is touched.
    if (op->fsm_swc_input.swc_restart_type == INSTMGR_RESTART_RELOAD_UPGRADE && op->fsm_op.crvm_smu_op == 0) {
        INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        return;
    }
    instmgr_fsm_start_timer(1200);
    gl.resume_state = 5;
    instmgr_swc_chkpt(fn, nullptr);
    bool built = false;
    uint64_t rc = step_table(*op, false, fn, &built);
    if (rc == 0) {
        gl.abort_rec.func = INSTMGR_ABORT_SWC_POST_PONR;
        rc = start_and_send(INSTMGR_MSG_SWC_END, instmgr_fsm_swc_mc_swc_end, "instmgr_fsm_swc_mc_swc_end", fn, built);
    }
    if (rc != 0)
        abort_with("to send swc end messages to agents");
}

// Decides whether the master profile may follow the nodes. One good node is enough: with four
// nodes, three failures still lead to the update, and four abort the change.
extern "C" void instmgr_fsm_swc_swp(void *)
{
    static const char *const fn = "instmgr_fsm_swc_swp";
    instmgr_fsm_operation *op = op_or_log(fn);
    if (op == nullptr)
        return;
    const char *phrase = " due to system errors while updating software profiles";
    uint32_t failed = 0;
    for (uint32_t i = 0; op->node_tbl != nullptr && i < op->node_cnt; ++i)
        if (op->node_tbl[i].last_error != 0)
            ++failed;
    // No table and an empty table count as total failure, since there is then no node known to
    // have taken the software.
    if (op->node_tbl == nullptr || op->node_cnt == 0 || failed == op->node_cnt) {
        INSTMGR_LOG("All %d nodes failed to install software successfully. Master SWP will not be updated\n",
                    static_cast<int>(op->node_cnt));
        abort_with(phrase);
        return;
    }
    if (failed != 0)
        INSTMGR_LOG("%d out of %d nodes failed to install software successfully. Continuing to update master swp\n",
                    static_cast<int>(failed), static_cast<int>(op->node_cnt));
    instmgr_swc_restart_if_marked("/tmp/instmgr_restart_after_swc_swp", 5);
    // On success the work goes on in instmgr_fsm_update_swprofile once the plane's queue calls it;
    // its reply picks the next package or the end.
    if (!queue_plane(instmgr_fsm_update_swprofile, k_swp_limit_s, fn))
        abort_with(phrase);
}

// The change in a new VM sends no messages to the agents: it goes straight to the profile update,
// using the same callback and the same 600-second limit as SWC_SWP.
extern "C" void instmgr_fsm_swc_vm(void *)
{
    static const char *const fn = "instmgr_fsm_swc_vm";
    if (op_or_log(fn) == nullptr)
        return;
    gl.resume_state = 3;
    instmgr_swc_chkpt(fn, "Chkpt file write successful for prep_vm\n");
    if (!queue_plane(instmgr_fsm_update_swprofile, k_swp_limit_s, fn)) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    instmgr_swc_restart_if_marked("/tmp/instmgr_restart_after_swc_vm", 5);
}

// Ends the change: it counts the action as done, works out which reload or reboot is due, posts
// the matching event, and finally reports nodes with problems.
extern "C" void instmgr_fsm_swc_success(void *)
{
    static const char *const fn = "instmgr_fsm_swc_success";
    instmgr_fsm_operation *op = op_or_log(fn);
    if (op == nullptr)
        return;
    instmgr_fsm_op_state &st = op->fsm_op;
    st.action_index += 1;
    // The change must be the last action of the request. With one action the index goes from 0 to
    // 1 and equals the count; any other value aborts.
    if (st.action_index != op->fsm_input.action_cnt) {
        INSTMGR_LOG("ERROR! %s invalid next action %d\n", fn, static_cast<int>(st.action_index));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    const uint32_t rt = op->fsm_swc_input.swc_restart_type;
    const bool crvm = st.crvm_smu_op != 0;
    // A system reload is due after a system operation, and also after a change with crvm_smu_op
    // whose restart type is the full reload.
    if (st.system_op != 0)
        st.system_reload = 1;
    if (st.system_op == 0 && crvm && rt == INSTMGR_RESTART_RELOAD_UPGRADE)
        st.system_reload = 1;
    int32_t rc;
    if (rt == INSTMGR_RESTART_RELOAD_UPGRADE && !crvm) {
        // Here the SDR itself is reloaded, which leads straight to the finishing state and not
        // through the saving of the configuration.
        st.sdr_reload = 1;
        INSTMGR_LOG("FSM_OP.system_op:%d, FSM_OP.sdr_reload:%d, FSM_OP.sdr_reboot:%d \n", st.system_op, st.sdr_reload,
                    st.sdr_reboot);
        rc = INSTMGR_FSM_POST(EV_INST_STATE_FINISHING, ev_inst_state_finishing);
    } else {
        if (rt == INSTMGR_RESTART_SYSTEM_REBOOT)
            st.sdr_reboot = 1;
        // With no reload or reboot due, the change ends directly, or first goes through the
        // service-pack step if there is one. Otherwise the configuration is saved first.
        if (st.sdr_reload != 1 && st.sdr_reboot != 1 && st.system_reload != 1) {
            rc = op->sp_detail != nullptr ? INSTMGR_FSM_POST(EV_INST_KNOCK_OR_ADD_SP, ev_inst_knock_or_add_sp)
                                          : INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        } else {
            rc = INSTMGR_FSM_POST(EV_INST_CFG_SAVE, ev_inst_cfg_save);
        }
    }
    // Returning here keeps a completion message from being logged for a change that is being
    // aborted.
    if (rc < 0) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    uint32_t problems = 0;
    for (uint32_t i = 0; op->node_tbl != nullptr && i < op->node_cnt; ++i) {
        instmgr_fsm_node_rec &n = op->node_tbl[i];
        if (n.last_error == 0)
            continue;
        ++problems;
        // Nodes that timed out get a text of their own in place of their last one; snprintf keeps
        // it within the field. They still count as nodes with problems.
        if (n.last_error == INSTMGR_RC_NODE_TIMEOUT)
            std::snprintf(n.last_text, sizeof n.last_text, "%s", "Timeout : Node will self-recover\n");
    }
    // The index was already raised above, so the first action is reported as 1. Failed nodes do
    // not turn the action into a failure; they are only counted in the message.
    if (problems == 0)
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action completed successfully\n",
                             static_cast<int>(st.action_index), instmgr_swc_action_word());
    else
        instmgr_log_internal('I', gl.sync_op,
                             "Action %d: install %s action completed, however %d node(s) encountered problems and "
                             "should be reloaded to recover.\n",
                             static_cast<int>(st.action_index), instmgr_swc_action_word(), static_cast<int>(problems));
}

// The one guard here that also accepts a time-out of the lead node alone; the go and end steps
// wait until all nodes are marked.
extern "C" int instmgr_fsm_swc_local_timeout(void *)
{
    return timeout_guard("Timeout while performing local software change\n", true);
}

extern "C" int instmgr_fsm_swc_go_timeout(void *)
{
    return timeout_guard("Timeout while performing local software change\n", false);
}

extern "C" int instmgr_fsm_swc_end_timeout(void *)
{
    return timeout_guard("Timeout while ending local software change\n", false);
}

// Guard on crvm_smu_op; without an operation it answers 0 instead of following a null pointer.
extern "C" int instmgr_fsm_is_crvm_op(void *)
{
    return gl.fctx != nullptr && gl.fctx->fsm_op.crvm_smu_op != 0 ? 1 : 0;
}

// Narrows the guard above to deactivations, so it can be 1 only when that one is 1 too.
extern "C" int instmgr_fsm_is_crvm_deact(void *)
{
    return gl.fctx != nullptr && gl.fctx->fsm_op.crvm_smu_op != 0 &&
                   gl.fctx->fsm_op.current_action == INSTMGR_ACT_DEACTIVATE
               ? 1
               : 0;
}
