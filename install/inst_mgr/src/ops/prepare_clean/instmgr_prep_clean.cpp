// `install prepare clean`: the prepare checkpoint tells how the software was
// prepared; the clean that matches it removes the prepared software (the
// administration plane, the ISSU director or the node agents), then the
// prepare checkpoint and the golden ISO's configuration go from every node.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_checks.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "generic/instmgr_prep_chkpt.h"
#include "ops/prepare/instmgr_prepare.h"
#include "ops/prepare_clean/instmgr_prepare_clean.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include "instcomm_pkgkind.h"
#include "noderoot.h"
#include "pkgdist_data_send.h"
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
namespace pc = instmgr::prep_chkpt;

constexpr int32_t k_state_limit_s = 600;
// Limit for the first prepare-clean request queued to the plane; its event callback tests for the
// expiry itself.
constexpr uint32_t k_plane_limit_s = 600;
// Given to plane_queue where the queued context carries no limit of its own.
constexpr uint32_t k_no_limit = 0;
constexpr uint32_t k_issu_cmd_prep_clean = 8;
// Has the same value as k_issu_cmd_prep_clean but goes into gl.resume_state, not into issu_cmd;
// the two are not interchangeable.
constexpr uint32_t k_resume_prep_clean_issu = 8;
// Compared with the current entry of fsm_input.action when the plane answers a clean made for a
// prepare.
constexpr uint32_t k_issu_abort_clean_step = 9;
// A reply result that both clean reply handlers accept like 0: nothing left to remove is no
// failure.
constexpr uint32_t k_plane_nothing_to_clean = 7;
constexpr const char *k_system_errors = "while prepare clean due to system errors";
constexpr const char *k_enqueue_admin = "to enqueue prepare clean context to admin";

void show(const char *text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text);
}

const char *action_word(uint32_t action)
{
    return instmgr_fsm_get_action_string(action);
}

void post_abort()
{
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// The phrase is a sentence fragment ("to ...", "due to ...", "while ..."). It is set before the
// abort is posted, so the text is in place when the abort is handled.
void fail(const char *phrase)
{
    instmgr_fsm_set_error_text(phrase);
    post_abort();
}

// A failed write never stops the clean; it is only logged. `what` appears in the success line
// alone and does not choose what is written.
void write_chkpt(const char *fn, const char *what)
{
    if (instmgr_fsm_chkpt_write() != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", fn);
    else
        INSTMGR_LOG("Chkpt file write successful for %s\n", what);
}

// From here on an abort removes the prepare files on every node.
void arm_prep_clean_abort()
{
    // Called where there is no way back: on the plane's path after the plane reported the removal,
    // on the agents' path just before the message goes out.
    instmgr_abort_handler_set(INSTMGR_ABORT_PREP_CLEAN);
}

// The file's node ids and their locations in the record.
bool take_nodes(instmgr_fsm_operation &op, const pc::Contents &c, const char *fn)
{
    // The record owns both arrays. They are freed and the count zeroed first, so a repeated call
    // does not leak and an early return leaves an empty list instead of stale pointers.
    std::free(op.prep_clean_nodeids);
    std::free(op.prep_clean_node_locs);
    op.prep_clean_nodeids = nullptr;
    op.prep_clean_node_locs = nullptr;
    op.prep_clean_node_cnt = 0;
    size_t n = c.nodeids.size();
    // No nodes is a valid outcome, not a failure; the damaged-checkpoint path relies on it to
    // clear the list.
    if (n == 0)
        return true;
    op.prep_clean_nodeids = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
    op.prep_clean_node_locs = static_cast<wirec_inst_node_loc *>(std::calloc(n, sizeof(wirec_inst_node_loc)));
    if (op.prep_clean_nodeids == nullptr || op.prep_clean_node_locs == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        return false;
    }
    // Set before the loop, so when a node id cannot be split the list is already counted but only
    // partly filled. The caller must abort on false and not use it.
    op.prep_clean_node_cnt = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        op.prep_clean_nodeids[i] = c.nodeids[i];
        wirec_inst_node_loc &loc = op.prep_clean_node_locs[i];
        if (uint64_t rc = nodeid_extract_fields(c.nodeids[i], &loc.rack, &loc.slot, &loc.instance); rc != 0) {
            INSTMGR_LOG("ERROR! %s failed extract fields from nodeid %d, rc=%ld\n", fn, static_cast<int>(c.nodeids[i]),
                        static_cast<long>(rc));
            return false;
        }
        // Marks the three location fields as present; storing the values alone does not set these
        // bits.
        WIREC_SET(&loc, 1);
        WIREC_SET(&loc, 2);
        WIREC_SET(&loc, 3);
    }
    return true;
}

// The clean that matches the way the software was prepared.
int32_t choose_clean(const pc::Contents &c)
{
    // The order of the tests decides. Restart type 5 wins over everything else, then a crvm SMU,
    // then an SDR upgrade, and only then does the restart type separate local from partition. For
    // example, restart_type 3 with sdr_upgrade 1 takes the VM clean, though type 3 alone would be
    // cleaned locally.
    if (c.restart_type == 5) {
        // Read again by second_request_due and by the request's event callback, where it allows
        // the additional line-card request.
        gl.issu_op = 1;
        show("Cleaning up previously prepared issu partition\n");
        return INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_ISSU_START, ev_inst_prep_clean_issu_start);
    }
    if (c.crvm_smu_op != 0) {
        show("Cleaning up sysadmin prepared packages\n");
        INSTMGR_LOG("Cleaning up syadmin prepared packages\n");
        return INSTMGR_FSM_POST(EV_INST_TOLV_PREP_CLEAN_START, ev_inst_tolv_prep_clean_start);
    }
    if (c.sdr_upgrade != 0) {
        show("Cleaning up previously prepared partition for Zorv Upgrade\n");
        return INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_VM_START, ev_inst_prep_clean_vm_start);
    }
    // Every type except 4 ends here as a local clean; 4 falls through to the VM clean, the same
    // event as for an SDR upgrade.
    if (c.restart_type != 4) {
        show("Cleaning up locally prepared packages\n");
        return INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_LOCAL_START, ev_inst_prep_clean_local_start);
    }
    show("Cleaning up previously prepared partition\n");
    return INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_VM_START, ev_inst_prep_clean_vm_start);
}

// The prepare-clean request, plain or for the line-card plane.
template <typename Req> void fill_prep_clean_req(Req *req, const instmgr_fsm_operation &op)
{
    // Works for both request types because they share these field names and numbers. Each field is
    // marked present as it is filled.
    instmgr_fsm_fill_sdr_hdr(&req->hdr);
    WIREC_SET(req, 1);
    req->op_id = gl.operation_id;
    WIREC_SET(req, 2);
    // Two ids travel together: op_id is this clean's own operation, prepared_op_id the prepare's,
    // as read from its checkpoint.
    req->prepared_op_id = op.prep_op_id;
    WIREC_SET(req, 3);
    // An optimised prepare is cleaned without a node list: field 4 stays unmarked and system_op is
    // forced to 1, whatever the record says.
    if (op.prep_clean_optim != 0) {
        INSTMGR_LOG("INFO: Optimized prepare, skipping filling node details\n");
        INSTMGR_LOG("DEBUG: optim_prepare: Setting system_op to TRUE\n");
        req->system_op = 1;
        req->optim = 1;
    } else {
        // Lends the record's array to the request without copying it, so the record must keep the
        // array until the send call has returned.
        req->nodes = op.prep_clean_node_locs;
        req->nodes_cnt = op.prep_clean_node_cnt;
        WIREC_SET(req, 4);
        req->system_op = op.fsm_op.system_op != 0 ? 1 : 0;
        req->optim = 0;
    }
    // Fields 5 and 6 are marked here for both branches, since each branch gives system_op and
    // optim a value.
    WIREC_SET(req, 5);
    WIREC_SET(req, 6);
}

// The lcp_clean_sent flag limits this to one additional request per clean: once it is 1, the
// answer is false until a reply handler resets it.
bool second_request_due(const instmgr_fsm_operation &op)
{
    return gl.issu_op != 0 && op.lcp_clean_sent == 0 && centralized_platform != 0;
}

// On a centralised platform the clean after an ISSU goes to the line-card
// plane as well: the request is queued once more and its reply comes back
// to the same handler.
bool queue_second_request(instmgr_fsm_operation &op, const char *fn)
{
    // Set before queueing because the event callback picks the line-card request by this flag. It
    // is taken back on failure, or a later clean would start with the wrong request.
    op.lcp_clean_sent = 1;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op.cxt,
                                               instmgr_fsm_evt_tolv_instmgr_prep_clean, k_no_limit);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        op.lcp_clean_sent = 0;
        return false;
    }
    return true;
}

} // namespace

extern "C" void instmgr_fsm_prep_clean_precheck(void *)
{
    const char *fn = "instmgr_fsm_prep_clean_precheck";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        post_abort();
        return;
    }
    // The index counts from 0 and the operator sees it from 1: action_index 0 is shown as "Action
    // 1".
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n",
                         static_cast<int>(op->fsm_op.action_index + 1), action_word(op->fsm_op.current_action));
    pc::Contents c;
    pc::ReadError err;
    int e = pc::read(&c, &err, pc::Upto::sdr_upgrade, true);
    // ENOENT means "nothing prepared" only when it comes from opening the file. Any other read
    // error, ENOENT on a later item included, is handled as a damaged checkpoint below.
    if (e == ENOENT && err.item == pc::Item::open) {
        show("No pending install prepare operation found, abort this operation \n");
        INSTMGR_LOG("%s: %s file does not exists. Could not continue install prepare clean operation\n", fn,
                    INSTMGR_PREP_CHKPT_FILE);
        post_abort();
        return;
    }
    if (e != 0) {
        // A prepare checkpoint that does not read (emptied or cut by a power
        // loss) still stands for a prepare whose software may be on the
        // nodes: the clean removes the prepared software from every node and
        // then the checkpoint, so that it never blocks the next prepare.
        INSTMGR_LOG("%s", pc::read_error_line(fn, err).c_str());
        INSTMGR_LOG("%s: the prepare checkpoint %s is damaged; cleaning the prepared packages of every node\n", fn,
                    INSTMGR_PREP_CHKPT_FILE);
        show("The prepare checkpoint is damaged: cleaning up the prepared packages of every node\n");
        // Nothing from the partly read contents is used: the fields that steer a clean are zeroed
        // and the local clean is started directly, bypassing choose_clean.
        op->prep_op_id = 0;
        op->prep_clean_optim = 0;
        op->fsm_op.crvm_smu_op = 0;
        op->fsm_op.system_op = 0;
        // Empty contents clear the node list. The event is posted only if that worked, and either
        // failure leads to the same abort.
        if (!take_nodes(*op, pc::Contents{}, fn) ||
            INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_LOCAL_START, ev_inst_prep_clean_local_start) < 0)
            fail(k_system_errors);
        return;
    }
    // Kept in the record because the request to the plane is filled later, when its event callback
    // runs.
    op->prep_op_id = static_cast<uint32_t>(c.operation_id);
    op->prep_clean_optim = c.is_optim_prepare != 0 ? 1 : 0;
    int32_t posted = 0;
    // Tested before choose_clean, so an optimised prepare always takes the VM clean, even with
    // restart_type 5, and gl.issu_op is not set here. Its nodes are not taken over because the
    // request leaves them out.
    if (c.is_optim_prepare != 0) {
        INSTMGR_LOG("Read prepare chkpt file: %s\n", pc::summary(c).c_str());
        show("Cleaning up previously prepared partition\n");
        posted = INSTMGR_FSM_POST(EV_INST_PREP_CLEAN_VM_START, ev_inst_prep_clean_vm_start);
    } else {
        // The record must hold the nodes before a start event is posted, since the plane's request
        // is filled from them.
        if (!take_nodes(*op, c, fn)) {
            fail(k_system_errors);
            return;
        }
        op->fsm_op.crvm_smu_op = static_cast<uint32_t>(c.crvm_smu_op);
        INSTMGR_LOG("Read prepare chkpt file: %s\n", pc::summary(c).c_str());
        op->fsm_op.system_op = c.system_op != 0 ? 1 : 0;
        posted = choose_clean(c);
    }
    // A negative result means the start event was not posted, so nothing else would carry the
    // clean on; it is aborted here.
    if (posted < 0)
        fail(k_system_errors);
}

// Only queues the record's context. The request itself is built and sent by
// instmgr_fsm_evt_tolv_instmgr_prep_clean, and the state ends with the plane's reply or an abort.
extern "C" void instmgr_fsm_prep_clean_vm(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    instmgr_fsm_ready_go_background();
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                               instmgr_fsm_evt_tolv_instmgr_prep_clean, k_plane_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", "instmgr_fsm_prep_clean_vm", static_cast<long>(rc));
        fail(k_enqueue_admin);
    }
}

// Runs for the first request and for the additional line-card one. It returns 0 only after a
// timeout, when the clean is given up, and 1 while the context is still needed: before the plane
// is connected and while its reply is awaited.
extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_prep_clean(instcm_cxt *cxt, instcm_evt *)
{
    const char *fn = "instmgr_fsm_evt_tolv_instmgr_prep_clean";
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for prepare_clean from tolv_instmgr. Abort install prepare_clean\n");
        show("Aborting install operation because of timeout\n");
        fail("to send prepare clean request to admin");
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    // Valid only while cxt is the first member of the operation record: the queue was given
    // &op->cxt, and the same address is read back as the record.
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    INSTMGR_LOG("Sending request to tolv_instmgr for prepare_clean\n");
    uint64_t rc = 0;
    // The conditions of second_request_due with the flag now set. The first pass has
    // lcp_clean_sent 0 and sends the plain request; after queue_second_request it is 1 and the
    // line-card request goes out.
    if (gl.issu_op != 0 && op->lcp_clean_sent != 0 && centralized_platform != 0) {
        wirec_tolv_sdr_install_prepare_clean_lcp_req req{};
        fill_prep_clean_req(&req, *op);
        rc = tolv_instmgr_sdr_install_prepare_clean_lcp(gl.tolv_instmgr_hdl, &req, cxt);
    } else {
        wirec_tolv_sdr_install_prepare_clean_req req{};
        fill_prep_clean_req(&req, *op);
        rc = tolv_instmgr_sdr_install_prepare_clean(gl.tolv_instmgr_hdl, &req, cxt);
    }
    if (rc != 0)
        INSTMGR_LOG("%s: Failed to send prepare_clean request to tolv_instmgr, rc2=%ld\n", fn, static_cast<long>(rc));
    else
        INSTMGR_LOG("%s: Sent prepare_clean request to tolv_instmgr\n", fn);
    return 1;
}

// Handles the plane's reply when the running operation is the prepare clean itself; any failure
// aborts it. Compare instmgr_fsm_prep_tolv_prep_clean, which carries on despite errors.
extern "C" void instmgr_fsm_prepc_tolv_prep_clean(const wirec_tolv_sdr_install_prepare_clean_reply *reply,
                                                  uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_fsm_prepc_tolv_prep_clean";
    // Done before any check, so that the context leaves the queue on every path, and free again
    // for the second request queued below.
    if (context != nullptr)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    instmgr_fsm_operation *op = gl.fctx;
    bool failed = false;
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", fn, static_cast<int>(error));
        // Without an error code the reply still counts only if bit 0 of the flags is set and the
        // pointer is not null.
        failed = true;
    } else if ((flags & 1) == 0 || reply == nullptr) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", fn, flags);
        failed = true;
    }
    if (failed || op == nullptr) {
        fail("due to CAPI errors");
        return;
    }
    // Results 0 and 7 go on; a result of 3, for example, aborts before the abort handler is armed,
    // which is what keeps the checkpoint.
    if (reply->result != 0 && reply->result != k_plane_nothing_to_clean) {
        // The plane could not remove what was prepared: the operator is not
        // told the clean succeeded, and the prepare checkpoint stays so that
        // the clean can be run again.
        INSTMGR_LOG("ERROR! %s received tolv instmgr prepare_clean error reply\n", fn);
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "Error: %s\n", reply->errmsg);
        // Reset here too, so that a repeated clean begins with the plain request again.
        op->lcp_clean_sent = 0;
        fail("to clean up the prepared software on admin");
        return;
    }
    // Reached only after the plane confirmed the removal. With two requests this part runs once
    // per reply, which only repeats the arming and the write.
    arm_prep_clean_abort();
    write_chkpt(fn, "prep_clean");
    // With an ISSU on a centralised platform, the first reply finds the flag at 0, queues the
    // second request and returns without an event. The second reply finds it at 1, resets it and
    // posts the success. On other platforms the first reply ends the state.
    if (second_request_due(*op)) {
        if (!queue_second_request(*op, fn))
            fail(k_enqueue_admin);
        return;
    }
    op->lcp_clean_sent = 0;
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// Handles the same reply for a prepare that is being undone. Errors from the plane are logged or
// shown but never end the handling, because the rest of the abort has to run anyway.
extern "C" void instmgr_fsm_prep_tolv_prep_clean(const wirec_tolv_sdr_install_prepare_clean_reply *reply,
                                                 uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_fsm_prep_tolv_prep_clean";
    if (context != nullptr)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (error != 0)
        INSTMGR_LOG("%s received CAPI error code:%d\n", fn, static_cast<int>(error));
    if (reply != nullptr && (flags & 1) != 0 && reply->result != 0 && reply->result != k_plane_nothing_to_clean) {
        INSTMGR_LOG("ERROR! %s received tolv instmgr prepare_clean error reply\n", fn);
        show("Failed to prepare clean logical volume for new VM\n");
    }
    if ((flags & 1) == 0)
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", fn, flags);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    if (second_request_due(*op)) {
        // If the second request cannot be queued, the code goes on as though the replies were
        // complete; the flag has already been taken back.
        if (queue_second_request(*op, fn))
            return;
    }
    op->lcp_clean_sent = 0;
    // An index past the action array gives 0, which does not match the step compared below, so the
    // ordinary abort is taken.
    uint32_t step = op->fsm_op.action_index < INSTMGR_ACTION_MAX ? op->fsm_input.action[op->fsm_op.action_index] : 0;
    if (step == k_issu_abort_clean_step) {
        // Removes this node's copies only, then posts the abort instead of going on to step 2 of a
        // local prepare's abort.
        for (const char *f : {"prepare_chkpt", "router.cfg", "autorun"})
            ::unlink(swd::root_path(std::string(INSTMGR_INSTDB) + f).c_str());
        post_abort();
        return;
    }
    instmgr_fsm_prep_abort_step2();
}

extern "C" uint64_t instmgr_fsm_tolv_cross_vm_prepare_clean2(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    // The context is queued without a limit, so this state timer of 600 seconds is what bounds the
    // wait for the plane.
    instmgr_fsm_start_timer(k_state_limit_s);
    if (op == nullptr)
        return INSTMGR_RC_FAILED;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                               instmgr_fsm_evt_tolv_cross_vm_prepare_clean, k_no_limit);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", "instmgr_fsm_tolv_cross_vm_prepare_clean2",
                    static_cast<long>(rc));
        return INSTMGR_RC_FAILED;
    }
    return 0;
}

extern "C" int32_t instmgr_fsm_evt_tolv_cross_vm_prepare_clean(instcm_cxt *cxt, instcm_evt *)
{
    const char *fn = "instmgr_fsm_evt_tolv_cross_vm_prepare_clean";
    // 1 keeps the context waiting until the plane is connected. No expiry is tested here, unlike
    // in the other callback, because this context was queued without a limit.
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    wirec_tolv_sdr_inst_crvm_smu_prepare_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    // The clean uses the same request type as the crvm SMU prepare; mode 0 is the value sent for a
    // clean, and no node list goes with it.
    req.mode = 0;
    WIREC_SET(&req, 3);
    if (uint64_t rc = tolv_instmgr_sdr_inst_crvm_smu_prepare(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("%s: Failed to send cross vm prepare request to tolv_instmgr, rc2=%ld\n", fn,
                    static_cast<long>(rc));
    else
        INSTMGR_LOG("%s: Sent cross vm smu prepare request to tolv_instmgr\n", fn);
    return 1;
}

extern "C" void instmgr_fsm_prep_clean_tolv(void *)
{
    const char *fn = "instmgr_fsm_prep_clean_tolv";
    instmgr_fsm_ready_go_background();
    // Set before the write, so that the state is current when the checkpoint is written. The
    // "prep_vm" below is only a label for the log.
    gl.resume_state = INSTMGR_RESUME_PREP_CLEAN_TOLV;
    write_chkpt(fn, "prep_vm");
    if (instmgr_fsm_tolv_cross_vm_prepare_clean2() != 0)
        fail(k_enqueue_admin);
}

extern "C" void instmgr_fsm_prep_clean_issu(void *)
{
    const char *fn = "instmgr_fsm_prep_clean_issu";
    instmgr_fsm_operation *op = gl.fctx;
    instmgr_fsm_ready_go_background();
    gl.resume_state = k_resume_prep_clean_issu;
    write_chkpt(fn, "prep_vm");
    if (op == nullptr)
        return;
    // Set before queueing, because the queued callback may run at any time afterwards and takes
    // its command from the record.
    op->fsm_issu_op.issu_cmd = k_issu_cmd_prep_clean;
    // Waits on the ISSU director's connection, not on the administration plane's as the other
    // cleans do.
    if (int32_t rc =
            instmgr_ports.plane_queue(&gl.issudir_online, &op->cxt, instmgr_fsm_evt_issudir_cmd_req, k_no_limit);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        fail("to enqueue prepare clean context to issudir");
    }
}

extern "C" void instmgr_fsm_prep_clean_local(void *)
{
    const char *fn = "instmgr_fsm_prep_clean_local";
    instmgr_fsm_ready_go_background();
    bool sent = false;
    // The tracking table has to be set up and started before the message goes out, or early
    // answers would find nothing to be counted in. Its type 2 is the one registered for the
    // agents' answers and for sending again.
    if (uint64_t rc = instmgr_fsm_track_tbl_init(0); rc == 0) {
        instmgr_fsm_track_tbl_start(2, 0, nullptr);
        // Armed before sending, because some nodes may have removed their software even if the
        // send reports a failure.
        arm_prep_clean_abort();
        write_chkpt(fn, "prep_clean");
        // Address 0 sends to every waiting node.
        if (uint64_t mc = instmgr_fsm_prep_mc_clean_local(0); mc != 0)
            INSTMGR_LOG("ERROR! %s instmgr_fsm_prep_mc_clean_local failed, rc=%ld\n", fn, static_cast<long>(mc));
        else
            sent = true;
    }
    // One exit for both failures, the table and the send. After a failed send the abort handler is
    // already armed, so the abort deletes the prepare files as well.
    if (!sent)
        fail("to send prepare clean message to agents");
}

extern "C" void instmgr_fsm_prep_clean_success_cb(uint64_t, uint32_t, uint32_t, void *, pkgdist_node_status *nodes,
                                                  uint32_t count)
{
    const char *fn = "instmgr_fsm_prep_clean_success_cb";
    pc::log_deleted(fn, nodes, count);
    if (instmgr_fsm_operation *op = gl.fctx) {
        // Counts the finished action first, so index is the number of actions done. With one
        // action, action_index goes from 0 to 1, equals action_cnt, and the line reads "Action 1"
        // with the word of action[0].
        uint32_t index = ++op->fsm_op.action_index;
        bool done = false;
        // A prepare clean has to be the last action; if another one follows, the operation is
        // aborted.
        if (index == op->fsm_input.action_cnt) {
            // The operator is told of the success only once the event has been posted; otherwise
            // done stays false and the abort follows.
            if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) >= 0) {
                instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action completed successfully\n",
                                     static_cast<int>(index),
                                     action_word(index - 1 < INSTMGR_ACTION_MAX ? op->fsm_input.action[index - 1] : 0));
                done = true;
            }
        } else {
            INSTMGR_LOG("ERROR! %s invalid next action %d\n", fn,
                        static_cast<int>(index < INSTMGR_ACTION_MAX ? op->fsm_input.action[index] : 0));
        }
        if (!done)
            post_abort();
    }
    // Reached on every path, also after an abort and without a running operation.
    instmgr_fm_fault(gl.my_nodeid, 0);
}

extern "C" void instmgr_fsm_prep_clean_success(void *)
{
    // Only starts the deletion. The state is ended by the callback, which posts the success or the
    // abort once the nodes' results are in.
    pc::delete_everywhere("instmgr_fsm_prep_clean_success", instmgr_fsm_prep_clean_success_cb);
}

extern "C" void instmgr_fsm_prep_clean_abort(void *) {}

extern "C" void instmgr_fsm_abort_handler_prep_clean_cb(uint64_t, uint32_t, uint32_t, void *,
                                                        pkgdist_node_status *nodes, uint32_t count)
{
    pc::log_deleted("instmgr_fsm_abort_handler_prep_clean_cb", nodes, count);
    if (instmgr_fsm_operation *op = gl.fctx) {
        // Marks the operation as aborted before the event, since the abort's own state also ends
        // with EV_INST_STATE_SUCCESS and that event alone would not tell the two apart.
        op->abort = 1;
        instmgr_fm_fault(gl.my_nodeid, 0);
    }
    // Posted even without a running operation.
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" uint64_t instmgr_fsm_abort_handler_prep_clean(void)
{
    show("Install prepare clean operation already cleaned up successfully before abort\n");
    // A deletion that cannot start would leave ABORT waiting: its timer ends it.
    instmgr_fsm_start_timer(k_state_limit_s);
    // Returns only the result of starting the deletion; the per-node results are logged in the
    // callback.
    return pc::delete_everywhere("instmgr_fsm_abort_handler_prep_clean", instmgr_fsm_abort_handler_prep_clean_cb);
}

extern "C" void instmgr_prep_clean_cut_off(uint32_t op_id)
{
    // The nodes were told to clean their prepared software: the prepare the
    // checkpoint describes is gone from some of them at least, so the
    // checkpoint goes too, here and on the other route processors, as the
    // abort handler would have done.
    instmgr_log_append_line('I', op_id, "%s",
                            "Install prepare clean operation already cleaned up successfully before abort\n");
    // The local files go first and their results are ignored: a file that is already missing is
    // the wanted state.
    for (const char *f : {"prepare_chkpt", "router.cfg"})
        ::unlink(swd::root_path(std::string(INSTMGR_INSTDB) + f).c_str());
    // No callback is given, because no operation is running that would wait for the end of the
    // deletion.
    pc::delete_everywhere("instmgr_prep_clean_cut_off", nullptr);
}

// The limit of a waiting clean state: what it waits on is let go.
extern "C" void instmgr_fsm_prep_clean_timeout(void *)
{
    show("Aborting install operation because of timeout\n");
    if (instmgr_fsm_operation *op = gl.fctx) {
        // Taken off the queue first, so that a connection coming up late does not send a request
        // for a clean that has been given up. No event is posted here; only the error text is
        // left.
        instcm_cxt_evt_dequeue(&op->cxt);
        instmgr_fsm_set_error_text("to complete install prepare clean in time");
    }
}
