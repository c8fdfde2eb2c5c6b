// The prepares the administration plane carries out: the new-VM prepare
// (new partitions for a reload upgrade) and the cross-VM prepare (the
// administration-plane and host SMUs), with the ISSU prepare handed to the
// ISSU director. Everything runs on the reactor thread.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prep_road.h"
#include "plane/instmgr_replies.h"

#include "inst_string_list.h"
#include "tolv_instmgr.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// The router-plane packages of the change are its package records: the
// package check fills them during a prepare, the activation reads them back
// from the prepare checkpoint.
extern "C" int instmgr_fsm_has_zorv_pkgs(void *)
{
    // With no operation both counts stay 0 and the answer is 0. Otherwise either count alone is
    // enough: 0 packages with 3 RPMs gives 1.
    const instmgr_fsm_operation *op = gl.fctx;
    const uint32_t pkgs = op != nullptr ? op->fsm_swc_input.swc_pkg_list_cnt : 0;
    const uint32_t rpms = op != nullptr ? op->fsm_swc_input.swc_rpm_cnt : 0;
    INSTMGR_LOG("FSM_SWC_INPUT.pkg_cnt = %d , FSM_SWC_INPUT.rpm_cnt =%d\n", static_cast<int>(pkgs),
                static_cast<int>(rpms));
    return pkgs != 0 || rpms != 0 ? 1 : 0;
}

namespace
{
// Seconds a queued administration-plane request may stay open, 70 minutes in all. It covers the
// wait for the connection as well as the wait for the reply, since the callbacks test for expiry
// before anything else.
constexpr uint32_t k_request_limit_s = 4200;
// At 45 minutes this state timer is shorter than the 70 minute request limit started in the same
// step, so it is the first of the two to run out.
constexpr int32_t k_crvm_state_s = 2700;
// Each step puts its own value in gl.resume_state just before it writes its checkpoint; keep the
// values distinct and the order as it is.
constexpr uint32_t k_resume_prep_vm = 2;
constexpr uint32_t k_resume_prep_issu = 7;
constexpr uint32_t k_resume_crvm_prep = 16;
constexpr uint32_t k_result_multi_sdr = 9;
// The request-status view's texts of the plane's prepares.
constexpr uint32_t k_status_crvm = 0;
constexpr uint32_t k_status_new_vm = 2;

// The slot owns a heap copy, so literals can be passed in. The old text is freed before the copy
// is made, so `text` must not be the slot's own current string. If strdup fails, the slot is left
// NULL.
void set_status_text(uint32_t i, const char *text)
{
    std::free(gl.req_status_text[i]);
    gl.req_status_text[i] = strdup(text);
}

// Only reports the timeout: `trace` goes to the debug log and a fixed text to the operation's log.
// Posting the abort event is left to the caller.
void timed_out(const char *trace)
{
    INSTMGR_LOG("%s", trace);
    instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
}

// The opening of PREP_VM and PREP_ISSU: the command client let go, and a
// user abort asked meanwhile ends the step with `phrase`. The record, or
// NULL when the step ends here.
instmgr_fsm_operation *start_handover(const char *phrase)
{
    instmgr_fsm_ready_go_background();
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return nullptr;
    // Tested before the caller sets its abort handler, writes a checkpoint or queues a request, so
    // an abort at this point leaves none of these behind.
    if (op->fsm_op.user_abort != 0) {
        instmgr_prep_log_user_abort(*op);
        instmgr_step::fail_step(phrase);
        return nullptr;
    }
    return op;
}

// Queues the record's request; a refusal ends the step with `phrase`.
void queue_or_fail(instcm_evt *evt, instmgr_fsm_operation &op, instcm_cb_t cb, uint32_t limit, const char *fn,
                   const char *phrase)
{
    // The queue is given the context embedded in the operation record, not a copy made here, so
    // the record has to outlive the queued request. A limit of 0 means no time limit.
    if (int32_t rc = instmgr_ports.plane_queue(evt, &op.cxt, cb, limit); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        instmgr_step::fail_step(phrase);
    }
}

// A copy of `n` names, NULL for none; false when a copy fails (what was
// copied is released).
bool copy_names(char **from, uint32_t n, char ***to)
{
    *to = nullptr;
    if (n == 0)
        return true;
    // The extra zeroed slot ends the list with NULL: 2 names take 3 slots. Zeroing also means a
    // list abandoned halfway holds only valid copies or NULL.
    char **out = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    if (out == nullptr)
        return false;
    // A NULL name is not a failure; its slot stays NULL so the later names keep their index. `*to`
    // is assigned only once every copy is made, so the caller sees a full list or NULL.
    for (uint32_t i = 0; i < n; ++i)
        if (from[i] != nullptr && (out[i] = strdup(from[i])) == nullptr) {
            inst_free_string_list(n, &out);
            return false;
        }
    *to = out;
    return true;
}
} // namespace

// Nothing is examined here; the success event is posted at once so that the state machine moves
// on.
extern "C" void instmgr_fsm_prep_vm_precheck(void *)
{
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_fsm_prep_vm_success(void *)
{
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_fsm_prep_vm(void *)
{
    const char *phrase = "to send prepare_lv request to admin";
    instmgr_fsm_operation *op = start_handover(phrase);
    if (op == nullptr)
        return;
    // The handler, the resume state and the checkpoint are all in place before the request is
    // queued, so they already hold when the callback gets to send it.
    instmgr_abort_handler_set(INSTMGR_ABORT_PREP_VM);
    gl.resume_state = k_resume_prep_vm;
    instmgr_prep_write_chkpt(__func__, "prep_vm");
    queue_or_fail(&gl.tolv_instmgr_online, *op, instmgr_fsm_evt_tolv_instmgr_ol_prepare_lv, k_request_limit_s, __func__,
                  phrase);
}

// Runs for the request queued by instmgr_fsm_prep_vm. It returns 0 where the request is over
// (timeout, no operation, no memory) and 1 where it still waits for the connection or the reply.
extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_ol_prepare_lv(instcm_cxt *cxt, instcm_evt *)
{
    instmgr_fsm_operation *op = gl.fctx;
    // Expiry comes first so that a peer that never connects still ends the step. The operation has
    // not been checked for NULL yet, hence the guard on the next test.
    if (is_instcm_timer_expired(cxt)) {
        timed_out("Timed out getting reply for prepare_lv from tolv_instmgr. Abort install prepare_lv\n");
        if (op != nullptr && op->fsm_op.system_op == 0)
            instmgr_log_internal('I', gl.sync_op, "Reload the box as the system may be in point of no return state\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    if (op == nullptr)
        return 0;
    const instmgr_fsm_prep_op &p = op->fsm_prep_op;
    // Value initialisation clears all presence marks; WIREC_SET(&req, n) then marks field n as
    // present. A value stored without its mark does not count as set, so the two must be changed
    // together. The strings and lists are borrowed from the operation record, not copied.
    wirec_tolv_sdr_install_prepare_lv_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    req.nodes = p.node_locs;
    // The count follows the pointer: a nodeid_cnt of 4 with no node list is sent as 0, so the
    // request never announces entries it lacks.
    req.nodes_cnt = p.node_locs != nullptr ? p.nodeid_cnt : 0;
    WIREC_SET(&req, 3);
    req.system_op = op->fsm_op.system_op != 0 ? 1 : 0;
    WIREC_SET(&req, 4);
    req.prepare_only = p.prepare_only != 0 ? 1 : 0;
    WIREC_SET(&req, 5);
    req.base_image = p.base_iso;
    if (p.base_iso != nullptr)
        WIREC_SET(&req, 6);
    std::vector<wirec_tolv_lv_pkg> pkgs;
    // The allocation failure is turned into an abort event here, because an exception must not
    // leave this C callback. resize also value-initialises the elements, so their presence marks
    // start clear.
    try {
        pkgs.resize(p.rpm_cnt);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    for (uint32_t i = 0; i < p.rpm_cnt; ++i) {
        pkgs[i].rpm_name = p.rpms[i];
        WIREC_SET(&pkgs[i], 1);
        // vmtypes runs parallel to rpms, entry i describing RPM i. Without that array each package
        // is sent with type 0, still marked present.
        pkgs[i].vm_type = p.vmtypes != nullptr ? p.vmtypes[i] : 0;
        WIREC_SET(&pkgs[i], 2);
    }
    // The array belongs to the local vector and is gone when this function returns, so the pointer
    // must not be kept beyond the send. With no RPMs the field is still marked present, as NULL
    // with count 0.
    req.pkgs = pkgs.empty() ? nullptr : pkgs.data();
    req.pkgs_cnt = p.rpm_cnt;
    WIREC_SET(&req, 7);
    if (p.host_iso_smu != nullptr) {
        req.host_iso_smu = p.host_iso_smu;
        WIREC_SET(&req, 8);
        INSTMGR_LOG("host_iso_smu being set in prepare lv : %s\n", p.host_iso_smu);
    }
    // force and is_replace are marked only when true, unlike system_op and prepare_only, which are
    // sent as 0 or 1 every time.
    if (op->force != 0) {
        req.force = 1;
        WIREC_SET(&req, 9);
    }
    if (op->is_replace != 0) {
        req.is_replace = 1;
        WIREC_SET(&req, 10);
        INSTMGR_LOG("INFO: Setting is_replace to true in prepare_lv req\n");
    } else {
        INSTMGR_LOG("INFO: is_replace is false\n");
    }
    if (op->fsm_input.sp_name_cnt != 0) {
        req.sp_names = op->fsm_input.sp_names;
        req.sp_names_cnt = op->fsm_input.sp_name_cnt;
        WIREC_SET(&req, 11);
    }
    INSTMGR_LOG("Sending request to tolv_instmgr for prepare lv\n");
    if (uint64_t rc = tolv_instmgr_sdr_install_prepare_lv(gl.tolv_instmgr_hdl, &req, op); rc != 0) {
        INSTMGR_LOG("%s: Failed to send prep_lv request to tolv_instmgr, rc2=%ld\n", __func__, static_cast<long>(rc));
    } else {
        INSTMGR_LOG("%s: Sent prep_lv request to tolv_instmgr\n", __func__);
        // The status changes only after a successful send, so the view does not report work that
        // was never requested.
        set_status_text(k_status_new_vm, "Preparing new partition(s) by sysadmin in progress\n");
    }
    return 1;
}

extern "C" void instmgr_fsm_prep_tolv_prep_lv(const wirec_tolv_sdr_install_prepare_lv_reply *reply, uint32_t flags,
                                              uint32_t error, void *context)
{
    const char *fn = "instmgr_fsm_prep_tolv_prep_lv";
    // The transport outcome is judged before the reply is read, as `reply` may be NULL when the
    // call failed.
    if (!instmgr_step::reply_usable(fn, flags, error, context) || reply == nullptr) {
        instmgr_step::post_abort();
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (reply->result != 0) {
        INSTMGR_LOG("ERROR! %s received tolv instmgr prepare_lv error reply\n", fn);
        // The peer's own message takes precedence over the local texts: result 9 with a message
        // shows that message, and result 9 without one shows the multiple SDR text. Any other
        // result without a message gets the general text.
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_step::write(reply->errmsg);
        else if (reply->result == k_result_multi_sdr)
            instmgr_step::write(
                "System upgrade with multiple SDR not supported.Remove the SDR config and try again.\n");
        else
            instmgr_step::write("Failed to prepare logical volume for new VM\n");
        instmgr_step::post_abort();
        return;
    }
    // An abort requested while the partitions were being prepared takes effect here, even though
    // the peer reported success. A failed reply has already been handled above, so its error is
    // the one shown.
    if (op != nullptr && op->fsm_op.user_abort != 0) {
        instmgr_prep_log_user_abort(*op);
        instmgr_step::post_abort();
        return;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    set_status_text(k_status_new_vm, "Preparing new partition(s) by sysadmin is completed\n");
}

extern "C" void instmgr_fsm_cross_vm_tolv_prepare(void *)
{
    // This step runs under a state timer of its own, in addition to the limit on the queued
    // request.
    instmgr_fsm_start_timer(k_crvm_state_s);
    gl.resume_state = k_resume_crvm_prep;
    instmgr_prep_write_chkpt(__func__, "crvm_prep");
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    queue_or_fail(&gl.tolv_instmgr_online, *op, instmgr_fsm_evt_tolv_cross_vm_prepare_start, k_request_limit_s,
                  __func__, "to enqueue cross vm prepare context");
}

extern "C" int32_t instmgr_fsm_evt_tolv_cross_vm_prepare_start(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        timed_out("Timed out getting reply for prepare_lv from tolv_instmgr. Abort install prepare_lv\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    const instmgr_fsm_prep_op &p = op->fsm_prep_op;
    // The host SMU first, then the administration plane's packages; the
    // names stay the record's.
    std::vector<char *> names;
    // Only pointers are gathered, and the list is rebuilt on each call, so a call that finds no
    // connection leaves nothing to release.
    if (p.host_iso_smu != nullptr)
        names.push_back(p.host_iso_smu);
    for (uint32_t i = 0; i < p.prep_tolv_pkg_cnt; ++i)
        names.push_back(p.prep_tolv_pkgs[i]);
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    wirec_tolv_sdr_inst_crvm_smu_prepare_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    req.mode = 1;
    WIREC_SET(&req, 3);
    req.pkg_names = names.empty() ? nullptr : names.data();
    // The total includes the host SMU: a host SMU and two packages give 3 names, with host_iso_smu
    // 1 and tolv_pkg_count 2.
    req.pkg_names_cnt = static_cast<uint32_t>(names.size());
    WIREC_SET(&req, 4);
    if (p.host_iso_smu != nullptr) {
        // Here the field is a flag saying that the first name is the host SMU; in the prepare_lv
        // request the field of the same name carries the name itself.
        req.host_iso_smu = 1;
        WIREC_SET(&req, 5);
    }
    if (p.prep_tolv_pkg_cnt != 0) {
        req.tolv_pkg_count = p.prep_tolv_pkg_cnt;
        WIREC_SET(&req, 6);
    }
    req.restart_type = p.restart_type;
    WIREC_SET(&req, 7);
    if (op->fsm_input.sp_name_cnt != 0) {
        req.sp_names = op->fsm_input.sp_names;
        req.sp_names_cnt = op->fsm_input.sp_name_cnt;
        WIREC_SET(&req, 8);
    }
    if (uint64_t rc = tolv_instmgr_sdr_inst_crvm_smu_prepare(gl.tolv_instmgr_hdl, &req, op); rc != 0) {
        INSTMGR_LOG("%s: Failed to send cross vm prepare request to tolv_instmgr, rc2=%ld\n", __func__,
                    static_cast<long>(rc));
    } else {
        INSTMGR_LOG("%s: Sent cross vm smu prepare request to tolv_instmgr\n", __func__);
        set_status_text(k_status_crvm, "Prepare of sysadmin SMU(s) in progress\n");
    }
    return 1;
}

extern "C" void instmgr_fsm_prep_issu(void *)
{
    const char *phrase = "to submit request to issudir";
    instmgr_fsm_operation *op = start_handover(phrase);
    if (op == nullptr)
        return;
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    // Checked before the handler, the checkpoint and the earlier copies are touched, so a missing
    // base image leaves them as they were.
    if (p.base_iso == nullptr) {
        INSTMGR_LOG("ERROR: %s: base iso is not set \n", __func__);
        instmgr_step::fail_step(phrase);
        return;
    }
    instmgr_abort_handler_set(INSTMGR_ABORT_PREP_ISSU);
    gl.resume_state = k_resume_prep_issu;
    instmgr_prep_write_chkpt(__func__, "prep_vm");
    // The command part owns its copies; a resumed operation may hold earlier
    // ones, which the fresh copies replace.
    instmgr_fsm_issu_op &o = op->fsm_issu_op;
    std::free(o.issu_base_iso);
    // The release needs the old counts, so they are zeroed only after both lists are freed.
    inst_free_string_list(o.issu_rpm_cnt, &o.issu_rpms);
    inst_free_string_list(o.issu_v2_pkg_cnt, &o.issu_v2_pkgs);
    o.issu_rpm_cnt = o.issu_v2_pkg_cnt = 0;
    o.issu_op_id = gl.operation_id;
    o.issu_base_iso = strdup(p.base_iso);
    bool ok = o.issu_base_iso != nullptr;
    if (ok && p.rpm_cnt != 0) {
        ok = copy_names(p.rpms, p.rpm_cnt, &o.issu_rpms);
        // Set only after the copy succeeded, so on failure the list is NULL and its count 0.
        if (ok)
            o.issu_rpm_cnt = p.rpm_cnt;
    } else if (ok) {
        INSTMGR_LOG("Debug: %s rpm cnt is zero\n", __func__);
    }
    const instmgr_fsm_swc_input &s = op->fsm_swc_input;
    if (ok && s.swc_pkg_list_cnt != 0 && s.swc_pkg_list != nullptr) {
        o.issu_v2_pkgs = static_cast<char **>(std::calloc(s.swc_pkg_list_cnt + 1, sizeof(char *)));
        ok = o.issu_v2_pkgs != nullptr;
        // A package without a name leaves a NULL slot and keeps the numbering. A failed copy ends
        // the loop through `ok`, and the names copied so far stay in the record, where a later run
        // of this step frees them.
        for (uint32_t i = 0; ok && i < s.swc_pkg_list_cnt; ++i) {
            const char *name = s.swc_pkg_list[i].pkg_name;
            if (name != nullptr && (o.issu_v2_pkgs[i] = strdup(name)) == nullptr) {
                INSTMGR_LOG("Error: %s read v2 packages failure\n", __func__);
                ok = false;
            }
        }
        o.issu_v2_pkg_cnt = s.swc_pkg_list_cnt;
    }
    // Every copy failure above arrives here, so the request is queued only with a complete set of
    // copies.
    if (!ok) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        instmgr_step::fail_step(phrase);
        return;
    }
    // The director's request has no limit: it waits for the director.
    queue_or_fail(&gl.issudir_online, *op, instmgr_fsm_evt_issudir_cmd_req, 0, __func__, phrase);
}
