// DISK_SPACE_PRECHECK: what a pending prepare allows, the package cache
// emptied, the service packs fetched on the default SDR, then the
// administration plane's disk check for a prepare or an activate. The
// operation record itself waits on the plane's online event for each request.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "inst_safety.h"
#include "instcomm_file.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"

#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
// Decides whether an operation may proceed and chains up to two waits on the administration plane
// before it starts. Control enters at instmgr_fsm_disk_space_precheck, which refuses, queues the
// package fetch, or goes straight to instmgr_start_disk_space_precheck; that one queues the
// plane's disk check or posts START. The two queued callbacks share a pattern: give up on an
// expired timer, return 1 while the plane is not connected, then send one request. They work on
// the operation in gl.fctx and queue its embedded context, so the operation must outlive the wait.
constexpr uint32_t k_sp_fetch_limit_s = 120;
constexpr uint32_t k_disk_check_limit_s = 600;
constexpr const char *k_timeout_text = "Aborting install operation because of timeout\n";
// This and the disk phrase below start in mid-sentence because they are passed to
// instmgr_fsm_set_error_text as the tail of a message.
constexpr const char *k_download_phrase =
    "to download packages. This could be due to process not responding for request. Please retry the operation.";
constexpr const char *k_disk_phrase = "to complete disk space check. This could be due to process not responding for "
                                      "request. Please retry the operation.";

bool prepare_checkpoint_exists()
{
    // Only existence is tested, so an empty checkpoint file still counts as a pending prepare.
    return access(swd::root_path(INSTMGR_PREP_CHKPT).c_str(), F_OK) == 0;
}

// The prepare checkpoint holds a line with the text (what grep found).
bool prepare_checkpoint_holds(const std::string &text)
{
    swd::FilePtr f(std::fopen(swd::root_path(INSTMGR_PREP_CHKPT).c_str(), "re"));
    // A checkpoint that cannot be opened counts as not holding the text, so the caller falls
    // through to its general prepare rule.
    if (!f)
        return false;
    swd::LineReader lines(f.get());
    // The text may stand anywhere in a line, and each call reads the file again from the start.
    while (auto line = lines.next())
        if (line->find(text) != std::string_view::npos)
            return true;
    return false;
}

uint32_t current_step_action(const instmgr_fsm_operation &op)
{
    // Follows action_index, so it can differ from action[0], which the refusal and the fetch
    // decision look at.
    uint32_t i = op.fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op.fsm_input.action[i] : 0;
}

void abort_op()
{
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// The operation-log line of a refused operation, shown to the operator
// whether or not the command waits for the operation; false when it may go
// on.
bool refused_by_prepare(const instmgr_fsm_operation &op)
{
    // The rule comes from the first action of the request. Without a checkpoint, or for a kind
    // allowed after a prepare, the operation goes on and the file's content is not read.
    const uint8_t after_prepare = instmgr_op_kind_or_none(op.fsm_input.action[0])->after_prepare;
    if (!prepare_checkpoint_exists() || after_prepare == INSTMGR_AFTER_PREPARE_ALLOWED)
        return false;
    // The two texts may be on different lines, but both must be present. This case comes before
    // the package rule because its only way out is the clean, even for an activate without
    // packages.
    if (prepare_checkpoint_holds("restart_type 5") && prepare_checkpoint_holds("abort 1")) {
        instmgr_log_internal('I', 1,
                             "Error: Detected node-reload/switch-over condition post install prepare operation.\n");
        instmgr_log_internal('I', 1,
                             "Please do \"install prepare clean\" before trying  any other install operation.\n");
        INSTMGR_LOG("Error in %s: Detected node-reload/switch-over  condition post install prepare operation.\nPlease "
                    "do \"install prepare clean\" before trying any other install operation.\n",
                    "instmgr_fsm_disk_space_precheck");
        return true;
    }
    // A kind marked WITHOUT_PKGS passes only with an empty package list: pkg_cnt 0 goes on to
    // return false, while pkg_cnt 2 is refused.
    if (after_prepare != INSTMGR_AFTER_PREPARE_WITHOUT_PKGS || op.fsm_input.pkg_cnt != 0) {
        instmgr_log_internal('I', 1,
                             "Install prepare operation was performed previously. Only \"install prepare clean\" "
                             "operation or \"install activate\" operation  with no package specified are allowed.\n");
        INSTMGR_LOG("%s: %s file exists, only \"install prepare clean\" operation or \"install activate\" operation "
                    "with no package specified is allowed\n",
                    "instmgr_fsm_disk_space_precheck", INSTMGR_PREP_CHKPT);
        return true;
    }
    return false;
}

void disk_check_failed()
{
    // A negative result means the abort was not posted; event_sent is then cleared, with an atomic
    // release store, provided there still is an operation.
    if (INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort) < 0 && gl.fctx != nullptr)
        __atomic_store_n(&gl.fctx->event_sent, 0u, __ATOMIC_RELEASE);
    instmgr_fsm_set_error_text(k_disk_phrase);
}

void post_op_start()
{
    // A negative result means START was not posted, and the operation is aborted rather than left
    // without an event.
    if (INSTMGR_FSM_POST(EV_INST_OP_START, ev_inst_op_start) >= 0)
        return;
    abort_op();
}
} // namespace

extern "C" void instmgr_fsm_disk_space_precheck(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", "instmgr_fsm_disk_space_precheck", __LINE__);
        abort_op();
        return;
    }
    if (refused_by_prepare(*op)) {
        abort_op();
        return;
    }
    // Done after the refusal test, so a refused operation leaves the cache alone, and before the
    // fetch is queued, so newly fetched packages are not wiped. It also runs when nothing will be
    // fetched.
    instcomm_clear_dir_content(swd::root_path("/install/instmgr_cache/").c_str());
    // The name is checked for null before strcmp. The fetch needs all of these: the default SDR, a
    // kind that does not opt out, and at least one package; otherwise the disk check starts at
    // once.
    if (gl.sdr_name != nullptr && std::strcmp(gl.sdr_name, "default-sdr") == 0 &&
        !instmgr_op_kind_or_none(op->fsm_input.action[0])->no_sp_fetch && op->fsm_input.pkg_cnt != 0) {
        if (int32_t rc =
                instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_fetch_sp, k_sp_fetch_limit_s);
            rc != 0) {
            INSTMGR_LOG("ERROR! %s failed to enqueue context to retrieve packages : %ld\n",
                        "instmgr_fsm_disk_space_precheck", static_cast<long>(rc));
            abort_op();
        }
        // Returns whether or not the queueing worked: the disk check must not start while the
        // fetch is pending, nor after an abort.
        return;
    }
    instmgr_start_disk_space_precheck();
}

extern "C" int32_t instmgr_fetch_sp(instcm_cxt *cxt, instcm_evt *)
{
    // Expiry is tested before the connection, so a plane that never comes online ends in an abort
    // once the 120 seconds are over instead of waiting forever.
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("ERROR: Timed out downloading packages\n");
        instmgr_log_internal('I', gl.sync_op, "%s", k_timeout_text);
        instmgr_fsm_set_error_text(k_download_phrase);
        abort_op();
        return 0;
    }
    // Nothing has been sent yet; 1 is also what a successful send returns, while 0 is returned
    // once the operation has been aborted.
    if (!gl.tolv_instmgr_connected)
        return 1;
    instmgr_fsm_operation *op = gl.fctx;
    INSTMGR_LOG("Sending request to tolv_instmgr to fetch sp packages for count %d\n", op->fsm_input.pkg_cnt);
    wirec_tolv_sdr_download_sp_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    if (op->fsm_input.pkg_cnt != 0) {
        // The request points at the operation's own package array; no copy is made here. Field 2
        // is marked present only when there are names.
        req.pkg_names = op->fsm_input.pkgs;
        req.pkg_names_cnt = op->fsm_input.pkg_cnt;
        WIREC_SET(&req, 2);
    }
    // The operation has not started yet: its current action is the one at
    // the action index, not the record's current_action (set at the start).
    req.deactivate = instmgr_op_kind_or_none(current_step_action(*op))->sw_change == INSTMGR_SW_CHANGE_REMOVES;
    WIREC_SET(&req, 3);
    if (uint64_t rc = tolv_instmgr_sdr_download_sp(gl.tolv_instmgr_hdl, &req, cxt); rc != 0) {
        INSTMGR_LOG("ERROR: Failed to send instmgr_sdr_download_sprequest to tolv_instmgr: %ld\n",
                    static_cast<long>(rc));
        abort_op();
        instmgr_fsm_set_error_text(k_download_phrase);
        return 0;
    }
    INSTMGR_LOG("INFO: Sent tolv_instmgr_sdr_download_sp request to tolv_instmgr\n");
    return 1;
}

extern "C" void instmgr_start_disk_space_precheck(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    // Without an operation, or for a kind that needs no plane check, control drops to the end and
    // START is posted directly.
    if (op != nullptr && instmgr_op_kind_or_none(current_step_action(*op))->plane_disk_precheck) {
        const char *marker = "/install/inst_ut_skip_disk_space_check";
        // The marker works once: it is removed before START is posted, so the next operation is
        // checked again unless the marker is put back.
        if (inst_marker_exists(marker)) {
            ::unlink(swd::root_path(marker).c_str());
            INSTMGR_LOG("UT: Skipping disk space precheck \n");
            post_op_start();
            return;
        }
        // A prepared operation with restart type 5 skips the plane's check and falls through to
        // START, like a kind that needs none.
        if (op->fsm_prep_op.restart_type != 5) {
            if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                                       instmgr_tolv_do_disk_space_precheck, k_disk_check_limit_s);
                rc != 0) {
                INSTMGR_LOG("ERROR! %s failed to enqueue context to retrieve tolvaran disk precheck: %ld\n",
                            "instmgr_start_disk_space_precheck", static_cast<long>(rc));
                abort_op();
            }
            // Ends the function after success and failure alike, so START below is not posted
            // while the plane's check is outstanding.
            return;
        }
    }
    INSTMGR_LOG("INFO: Disk space precheck not required.\n");
    post_op_start();
}

extern "C" int32_t instmgr_tolv_do_disk_space_precheck(instcm_cxt *cxt, instcm_evt *)
{
    // Checked ahead of the connection, as in the package fetch, so the 600-second limit also holds
    // while the plane is offline.
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("ERROR: Timed out getting the disk precheck from tolv_instmgr. Abort install disk space "
                    "precheck\n");
        instmgr_log_internal('I', gl.sync_op, "%s", k_timeout_text);
        disk_check_failed();
        return 0;
    }
    if (!gl.tolv_instmgr_connected)
        return 1;
    instmgr_fsm_operation *op = gl.fctx;
    // No packages and an existing checkpoint mean the operation uses what was prepared earlier, so
    // it starts without asking the plane. With packages listed, or without a checkpoint, the
    // request is sent.
    if (op->fsm_input.pkg_cnt == 0 && prepare_checkpoint_exists()) {
        INSTMGR_FSM_POST(EV_INST_OP_START, ev_inst_op_start);
        return 0;
    }
    INSTMGR_LOG("INFO: Sending request to tolv_instmgr for disk precheck\n");
    wirec_tolv_instmgr_disk_space_precheck_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    // An operation without packages leaves field 3 unset, so the list is absent from the request
    // rather than present and empty.
    if (op->fsm_input.pkg_cnt != 0) {
        req.pkg_names = op->fsm_input.pkgs;
        req.pkg_names_cnt = op->fsm_input.pkg_cnt;
        WIREC_SET(&req, 3);
    }
    // The operation's context goes with the request. If the send fails, no answer will come, so
    // the operation is aborted here and 0 is returned.
    if (uint64_t rc = tolv_instmgr_instmgr_disk_space_precheck(gl.tolv_instmgr_hdl, &req, cxt); rc != 0) {
        INSTMGR_LOG("ERROR: Failed to send instmgr_tolv_do_disk_space_precheck request to tolv_instmgr: %ld\n",
                    static_cast<long>(rc));
        disk_check_failed();
        return 0;
    }
    INSTMGR_LOG("INFO: Sent instmgr_tolv_do_disk_space_precheck request to tolv_instmgr\n");
    return 1;
}
