// The in-service upgrade's software change. SWC_ISSU_LOCAL and
// PREP_ISSU_LOCAL tell every node's agent to begin the ISSU of an activation
// or of a prepare; SWC_ISSU writes the ISSU sync data for the new install
// manager, pushes it to the other route processors and, once they have it,
// hands the operation to the ISSU director. In the new instance SWC_ISSU_V2
// (and SWC_ISSU_V2_LCP for the line cards' VM of a centralised platform) has
// the plane update the master software profile. Everything runs on the
// reactor thread.
#include "ops/activate/instmgr_activate.h"

#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "noderoot.h"
#include "peers/instmgr_issu.h"
#include "plane/instmgr_replies.h"
#include "swd/cptr.hpp"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
// The state functions ignore their pointer argument and find the operation in gl.fctx; with none
// there, they return without posting an event.
void instmgr_fsm_swc_issu_local(void *);
void instmgr_fsm_prep_issu_local(void *);
void instmgr_fsm_swc_issu(void *);
void instmgr_fsm_swc_issu_v2(void *);
void instmgr_fsm_swc_issu_v2_lcp(void *);
uint64_t instmgr_setup_swc_issu_parameters(uint32_t msg_id, uint32_t node_ip);
void instmgr_rp_sync_issu_file_cb(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx,
                                  pkgdist_node_status *nodes, uint32_t count);
int32_t instmgr_fsm_update_swprofile(instcm_cxt *cxt, instcm_evt *evt);
}

namespace
{
constexpr int32_t k_local_timer_s = 3600;
constexpr uint32_t k_swp_limit_s = 600;
// These resume points are stored in gl.resume_state ahead of the checkpoint and have to agree with
// the numbers that instmgr_issu_register puts in the resume's table. A number changed here alone
// would resume at the wrong point or at none.
constexpr uint32_t k_resume_swc_issu = 9;
constexpr uint32_t k_resume_swc_issu_v2 = 10;
constexpr uint32_t k_resume_swc_issu_v2_lcp = 11;
constexpr uint32_t k_resume_swc_issu_local = 14;
constexpr uint32_t k_resume_prep_issu_local = 15;
constexpr uint32_t k_swp_sel_zorv = 1;
constexpr uint32_t k_swp_sel_lcp = 4;
constexpr uint32_t k_vm_zorv = 3;
constexpr uint32_t k_vm_lc_zorv = 4;
constexpr uint32_t k_repo_instdb = 2;
constexpr uint32_t k_card_class_list = 4;
constexpr uint32_t k_msg_class_install = 2;
constexpr int k_restart_status = 5;
constexpr const char *k_restart_marker = "/tmp/instmgr_restart_after_msg_swc_begin";

using instmgr_step::post_abort;

// Clears both outputs first and sets the count only after the copy succeeds, so a failure never
// leaves a count without its list. An empty source is a success with a null list.
bool copy_names(char *const *from, uint32_t n, char ***to, uint32_t *to_cnt)
{
    *to = nullptr;
    *to_cnt = 0;
    if (n == 0)
        return true;
    if (inst_dup_string_list(n, const_cast<char **>(from), to) != 0)
        return false;
    *to_cnt = n;
    return true;
}

// Copies before it frees, so a failed allocation leaves the old text in place and `text` may even
// be the field's own string. A null `text` clears the field and counts as success.
bool replace_text(char *&field, const char *text)
{
    char *copy = text != nullptr ? strdup(text) : nullptr;
    if (text != nullptr && copy == nullptr)
        return false;
    std::free(field);
    field = copy;
    return true;
}

// The common entry of the two local states: the table, the checkpoint at
// `resume`, the operation log on the other route processors, and message
// `msg_id` to every node.
void issu_local(const char *fn, uint32_t msg_id, uint32_t resume, const char *chkpt_line, bool copy_iso)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    instmgr_fsm_start_timer(k_local_timer_s);
    // An existing tracking table is kept only when the change is past its first package: index 0
    // starts afresh even if a table is there, index 2 with a table passes 1 and keeps it.
    const bool keep = op->fsm_swc_input.cur_pkg_index != 0 && op->node_tbl != nullptr;
    if (uint64_t rc = instmgr_fsm_track_tbl_init(keep ? 1 : 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to init tracking table\n", fn);
        post_abort();
        return;
    }
    // Set before the checkpoint below is written, so that a restart from it comes back to this
    // state.
    gl.resume_state = resume;
    // Only the activation's state asks for this copy; the prepare leaves issu_base_iso as it is.
    // It is made ahead of the checkpoint and of any message, so a failed allocation aborts before
    // the nodes are told to begin.
    if (copy_iso && !replace_text(op->fsm_issu_op.issu_base_iso, op->fsm_swc_input.swc_base_iso)) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        post_abort();
        return;
    }
    instmgr_swc_chkpt(fn, chkpt_line);
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    // Tracking starts before the message goes out, so that a node that answers quickly finds the
    // table already started.
    if (uint64_t rc = instmgr_fsm_track_tbl_start(msg_id, 0, nullptr); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to start tracking table, rc=%ld\n", fn, static_cast<long>(rc));
        post_abort();
        return;
    }
    // Node address 0 selects the multicast branch, which reaches the nodes together instead of one
    // by one.
    if (uint64_t rc = instmgr_setup_swc_issu_parameters(msg_id, 0); rc != 0) {
        INSTMGR_LOG("ERROR! %s instmgr_setup_swc_issu_parameters failed, rc=%ld\n", fn, static_cast<long>(rc));
        post_abort();
    }
}

// The new instance's profile update for one selector and VM type.
void issu_swp_update(const char *fn, uint32_t resume, const char *chkpt_line, uint32_t sel, uint32_t vm,
                     const char *sending, bool send = true)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    gl.resume_state = resume;
    instmgr_swc_chkpt(fn, chkpt_line);
    // An index outside the action array falls back to slot 0, which keeps the write below in
    // bounds. The record is then rewritten as a single activation, whatever it held before.
    const uint32_t idx = op->fsm_op.action_index < INSTMGR_ACTION_MAX ? op->fsm_op.action_index : 0;
    op->fsm_input.action[idx] = INSTMGR_ACT_ACTIVATE;
    op->fsm_input.action_cnt = 1;
    op->fsm_op.current_action = INSTMGR_ACT_ACTIVATE;
    // Without a send, the resume point, the checkpoint and the rewritten action still stand; only
    // the request to the plane is left out.
    if (!send)
        return;
    INSTMGR_LOG("%s", sending);
    // The queue call takes just the context, the handler and a time limit, so the selector and VM
    // type travel in the operation's record and must be there before the call.
    op->fsm_issu_op.swp_req_type = sel;
    op->fsm_issu_op.swp_vm_type = vm;
    if (int32_t rc =
            instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_fsm_update_swprofile, k_swp_limit_s);
        rc != 0)
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
}
} // namespace

// Builds and sends the begin message `msg_id`, to one node when `node_ip` is set and otherwise to
// the selected nodes. Returns 0 once the send is accepted, or the code of the step that failed;
// posting an abort is left to the caller.
extern "C" uint64_t instmgr_setup_swc_issu_parameters(uint32_t msg_id, uint32_t node_ip)
{
    const instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return INSTMGR_RC_NULL;
    const char *word = nullptr;
    // The word is only for the log, but the switch is also the check of the action: anything other
    // than an activation, deactivation or prepare returns before a message is built.
    switch (op->fsm_op.current_action) {
    case INSTMGR_ACT_ACTIVATE:
        word = "Activating";
        break;
    case INSTMGR_ACT_DEACTIVATE:
        word = "Deactivating";
        break;
    case INSTMGR_ACT_PREPARE:
        word = "Preparing";
        break;
    default:
        INSTMGR_LOG("Error! Unexpected 'current_action' value, %d \n", static_cast<int>(op->fsm_op.current_action));
        return INSTMGR_RC_FAILED;
    }
    wirec_instmsg_mgr_msg m{};
    m.msg_id = msg_id;
    m.op_id = gl.operation_id;
    m.swc_begin.activate = op->fsm_op.current_action == INSTMGR_ACT_ACTIVATE ? 1 : 0;
    // The restart type of the set being changed: a prepare holds it in its
    // own record (the software-change input is filled by activations only).
    m.swc_begin.restart_type = op->fsm_op.current_action == INSTMGR_ACT_PREPARE ? op->fsm_prep_op.restart_type
                                                                                : op->fsm_swc_input.swc_restart_type;
    WIREC_SET(&m.swc_begin, 1);
    WIREC_SET(&m.swc_begin, 2);
    m.seq_index = op->fsm_swc_input.cur_pkg_index;
    for (uint32_t k : {1u, 2u, 4u, 9u})
        WIREC_SET(&m, k);
    uint8_t *raw = nullptr;
    uint64_t size = 0;
    if (uint64_t rc = instmgr_fsm_encode_mgr_msg(&m, &raw, &size, __func__); rc != 0)
        return rc;
    // From here the encoded bytes belong to `buf`, which frees them on each return below, whether
    // or not the send worked.
    swd::c_ptr<uint8_t> buf(raw);
    const char *name = instmgr_msg_id_to_str(msg_id);
    INSTMGR_LOG("Sending %s msg, operation %s\n", name, word);
    uint64_t rc;
    if (node_ip != 0) {
        rc = instmgr_ports.agent_send(buf.get(), size, k_msg_class_install, k_card_class_list, &node_ip, 1,
                                      gl.reactor_loop, nullptr, nullptr);
        if (rc != 0)
            INSTMGR_LOG("Error: failed to send UC %s msg to agent, rc=%ld\n", name, static_cast<long>(rc));
    } else {
        // The message id itself is carried in the callback's context pointer, so
        // instmgr_fsm_swc_mc_cb must cast it back to a number and never dereference it.
        rc = instmgr_fsm_select_mc_nodes(buf.get(), size, instmgr_fsm_swc_mc_cb,
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(msg_id)));
        if (rc != 0)
            INSTMGR_LOG("Error: failed to send MC %s msg to agents, rc=%ld\n", name, static_cast<long>(rc));
    }
    // Looked at only after a successful send, so the restart falls just after the message has gone
    // out. The marker is removed before the exit; left in place, it would end the next instance at
    // its next send too.
    if (rc == 0 && inst_marker_exists(k_restart_marker)) {
        INSTMGR_LOG("Restarting due to %s\n", k_restart_marker);
        ::unlink(swd::root_path(k_restart_marker).c_str());
        instmgr_ports.exit(k_restart_status);
    }
    return rc;
}

extern "C" void instmgr_fsm_swc_issu_local(void *)
{
    issu_local("instmgr_fsm_swc_issu_local", INSTMGR_MSG_SWC_ISSU_BEGIN, k_resume_swc_issu_local,
               "Chkpt file write successful for swc_issu_local\n", true);
}

extern "C" void instmgr_fsm_prep_issu_local(void *)
{
    issu_local("instmgr_fsm_prep_issu_local", INSTMGR_MSG_PREP_ISSU_BEGIN, k_resume_prep_issu_local,
               "Chkpt file write successful for prep_issu_local\n", false);
}

// Fills the ISSU record from the software-change input, writes the sync data from there and pushes
// the file to the other route processors. The state ends with the push:
// instmgr_rp_sync_issu_file_cb carries the operation on, and every failure after the checkpoint
// posts an abort.
extern "C" void instmgr_fsm_swc_issu(void *)
{
    static const char *const fn = "instmgr_fsm_swc_issu";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    gl.resume_state = k_resume_swc_issu;
    instmgr_swc_chkpt(fn, "Chkpt file write successful for swc_issu\n");
    instmgr_fsm_issu_op &o = op->fsm_issu_op;
    const instmgr_fsm_swc_input &s = op->fsm_swc_input;
    o.issu_op_id = gl.operation_id;
    // Tested before the old lists are freed, so a missing base ISO leaves the earlier package and
    // RPM lists as they were.
    if (s.swc_base_iso == nullptr) {
        INSTMGR_LOG("ERROR! %s: base_iso is NULL\n", fn);
        post_abort();
        return;
    }
    // The record may still hold lists from an earlier pass through this state. They are freed with
    // their old counts, so the counts can be zeroed only afterwards; a copy that fails later then
    // leaves no stale count behind.
    inst_free_string_list(o.issu_rpm_cnt, &o.issu_rpms);
    inst_free_string_list(o.issu_v2_pkg_cnt, &o.issu_v2_pkgs);
    o.issu_rpm_cnt = o.issu_v2_pkg_cnt = 0;
    if (!replace_text(o.issu_base_iso, s.swc_base_iso)) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        post_abort();
        return;
    }
    if (!copy_names(s.swc_rpms, s.swc_rpm_cnt, &o.issu_rpms, &o.issu_rpm_cnt)) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        INSTMGR_LOG("Error: %s read rpms failure\n", fn);
        post_abort();
        return;
    }
    if (s.swc_pkg_list_cnt != 0 && s.swc_pkg_list != nullptr) {
        // The extra zeroed slot ends the list with a null. Names "a" and "b" give three slots,
        // "a", "b" and null, with a count of 2.
        o.issu_v2_pkgs = static_cast<char **>(std::calloc(s.swc_pkg_list_cnt + 1, sizeof(char *)));
        bool ok = o.issu_v2_pkgs != nullptr;
        // The count is set before the names are copied, so a list cut short by a failed strdup
        // still has its full length on record, with the unfilled slots null from calloc.
        if (ok)
            o.issu_v2_pkg_cnt = s.swc_pkg_list_cnt;
        for (uint32_t i = 0; ok && i < s.swc_pkg_list_cnt; ++i) {
            const char *name = s.swc_pkg_list[i].pkg_name;
            // A package without a name is no error: its slot stays null and keeps its place, so
            // the indexes match those of swc_pkg_list. Only a failed strdup stops the loop.
            ok = name == nullptr || (o.issu_v2_pkgs[i] = strdup(name)) != nullptr;
        }
        if (!ok) {
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
            INSTMGR_LOG("Error: %s read v2 packages failure\n", fn);
            post_abort();
            return;
        }
    }
    // Has to follow the copies above and come before the push, which sends the file to the other
    // route processors.
    if (instmgr_issu_sync_write() != 0) {
        INSTMGR_LOG("ERROR! %s failed to write issu sync data\n", fn);
        post_abort();
        return;
    }
    INSTMGR_LOG("ISSU sync: sync up file has data\n");
    // The push takes a list of non-const char pointers, so the name is a local array and not a
    // string literal.
    char name[] = "issu_in_progress.txt";
    char *names[] = {name};
    if (instmgr_ports.rp_push(names, 1, k_repo_instdb, 2, 0, instmgr_rp_sync_issu_file_cb, nullptr) != 0) {
        INSTMGR_LOG("ERROR! %s failed to push issu sync data\n", fn);
        post_abort();
        return;
    }
    INSTMGR_LOG("ISSU sync: push file to other RPs.Waiting for callback confirmation\n");
}

// The second half of instmgr_fsm_swc_issu: a sync that succeeded queues the operation for the ISSU
// director, and a failed one aborts, so the director is not asked before the other route
// processors have the file.
extern "C" void instmgr_rp_sync_issu_file_cb(uint64_t status, uint32_t, uint32_t xact_id, void *, pkgdist_node_status *,
                                             uint32_t count)
{
    static const char *const fn = "instmgr_rp_sync_issu_file_cb";
    INSTMGR_LOG("%s has status(%lx), xact_id(%d), node_cnt(%d)\n", fn, static_cast<unsigned long>(status),
                static_cast<int>(xact_id), static_cast<int>(count));
    if (status != 0) {
        INSTMGR_LOG("ERROR! file sync failed. status(%ld)\n", static_cast<long>(status));
        post_abort();
        return;
    }
    // Looked up again because the callback runs after the state has returned; if the operation has
    // gone by then, there is nothing to queue.
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    // No limit: the request waits while the director is away.
    if (int32_t rc = instmgr_ports.plane_queue(&gl.issudir_online, &op->cxt, instmgr_fsm_evt_issudir_cmd_req, 0);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        post_abort();
    }
}

// The send depends on issu_swp_update_sent: at 0 the request is queued with the time limit
// k_swp_limit_s, and at any other value only the resume point, checkpoint and action are renewed.
extern "C" void instmgr_fsm_swc_issu_v2(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    // A resume after the request went out does not send it again: its reply
    // or the director's notification moves the operation on.
    issu_swp_update("instmgr_fsm_swc_issu_v2", k_resume_swc_issu_v2, "Chkpt file write successful for swc_issu_v2\n",
                    k_swp_sel_zorv, k_vm_zorv, "Sending request to update activate swp\n",
                    op->fsm_issu_op.issu_swp_update_sent == 0);
}

// Takes the default for `send`, so unlike the state above it queues its request on every entry.
// The two differ otherwise only in resume point, selector, VM type and log text.
extern "C" void instmgr_fsm_swc_issu_v2_lcp(void *)
{
    issu_swp_update("instmgr_fsm_swc_issu_v2_lcp", k_resume_swc_issu_v2_lcp,
                    "Chkpt file write successful for swc_issu_v2_lcp\n", k_swp_sel_lcp, k_vm_lc_zorv,
                    "Sending request to update activate swp lcp\n");
}
