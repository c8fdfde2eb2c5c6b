// The administration plane's install lock: the first state of every
// operation asks for it, the answer allocates the operation id and, once the
// other route processors hold it, writes the start banner; or the answer
// refuses the operation; the end releases it; a reconnection
// renews it; and one reply callback hands every lock answer to its handler by
// the label of its context.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_disk.h"
#include "instcomm_pkgkind.h"
#include "instmgr_fsm_gen.h"
#include "noderoot.h"
#include "swd/format.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
constexpr uint32_t k_lock_limit_s = 600;
constexpr uint32_t k_disk_report_len = 4096;
constexpr const char *k_busy_text =
    "ERROR! there is an active Admin install operation already running, please try later\n";
constexpr const char *k_not_committed_text = "ERROR! there was an SU/ISSU done. please perform install commit before "
                                             "proceeding with any other prepare/activate/deactivate operation\n";
constexpr const char *k_timeout_text = "Aborting install operation because of timeout\n";
constexpr const char *k_lock_answer_text =
    "ERROR! The install operation could not start: the administration plane's answer to the install lock could "
    "not be read\n";
constexpr const char *k_no_id_text = "ERROR! The install operation could not start: no operation id could be given "
                                     "(the install database's operation id file could not be read or written)\n";

uint32_t step_action(const instmgr_fsm_operation &op)
{
    uint32_t i = op.fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op.fsm_input.action[i] : 0;
}

uint32_t last_action(const instmgr_fsm_operation &op)
{
    uint32_t n = op.fsm_input.action_cnt;
    return n > 0 && n <= INSTMGR_ACTION_MAX ? op.fsm_input.action[n - 1] : op.fsm_input.action[0];
}

const char *action_word(uint32_t action)
{
    const instmgr_op_kind *kind = instmgr_op_kind_of(action);
    return kind != nullptr ? kind->action_word : "unknown";
}

// Appends to gl_op_req_data; a text that does not fit is cut and logged.
bool req_data_append(const std::string &text)
{
    size_t used = std::strlen(gl_op_req_data);
    size_t room = sizeof gl_op_req_data - used - 1;
    size_t n = text.size() < room ? text.size() : room;
    std::memcpy(gl_op_req_data + used, text.data(), n);
    gl_op_req_data[used + n] = '\0';
    if (n < text.size()) {
        INSTMGR_LOG("ERROR: Failed to copy strings %s(%d)\n", "instmgr_fsm_check_n_set_op_reply_handler", __LINE__);
        return false;
    }
    return true;
}

void rebuild_req_data(const instmgr_fsm_operation &op)
{
    gl_op_req_data[0] = '\0';
    if (!req_data_append(swd::format("User %s, Op Id %d\n", op.user, gl.operation_id)))
        return;
    if (!req_data_append(swd::format("install %s %s\n", action_word(last_action(op)), gl.issu_op != 0 ? "issu" : " ")))
        return;
    for (uint32_t i = 0; i < op.fsm_input.pkg_cnt && op.fsm_input.pkgs != nullptr; ++i)
        if (!req_data_append(swd::format("%s\n", op.fsm_input.pkgs[i])))
            return;
}

// The repository list follows the package list that grew from `named`
// entries: an added package is one the operation names (repository 0), and
// the entry after the last stays 0.
uint64_t fit_repos(instmgr_fsm_input &in, uint32_t named)
{
    if (in.pkg_cnt <= named)
        return 0;
    const uint32_t kept = in.pkg_repos != nullptr ? named : 0;
    auto *grown = static_cast<uint32_t *>(std::realloc(in.pkg_repos, (in.pkg_cnt + 1) * sizeof(uint32_t)));
    if (grown == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_fsm_check_n_set_op_reply_handler",
                    __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    for (uint32_t i = kept; i <= in.pkg_cnt; ++i)
        grown[i] = 0;
    in.pkg_repos = grown;
    return 0;
}

// The operation's start banner, as its row writes it.
uint64_t write_banner(instmgr_fsm_operation &op)
{
    uint32_t action = step_action(op);
    const instmgr_op_kind *kind = instmgr_op_kind_of(action);
    if (kind == nullptr || kind->banner == nullptr) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", "instmgr_fsm_check_n_set_op_reply_handler", action);
        return INSTMGR_RC_FAILED;
    }
    kind->banner(&op);
    return 0;
}

// The operation that waits for its new id file's push to be answered, and
// the push's number: an answer is taken by the push it belongs to, for the
// operation that still waits in the lock state, holding the lock.
struct IdPushWait {
    instmgr_fsm_operation *op = nullptr;
    uint32_t push = 0;
};
IdPushWait g_id_push;
uint32_t g_id_push_seq = 0;
// Set while the id is allocated: an answer that comes within the push call
// (a system of one route processor) lets the lock reply go on by itself.
bool g_allocating_id = false;

void id_file_pushed(uint64_t status, uint32_t, uint32_t, void *ctx, pkgdist_node_status *, uint32_t count);

// Step 5 of the lock reply: the lock is held; the first check that fails
// gives the result. The operation's id is taken last: its push to the other
// route processors may still be under way on return (g_id_push).
uint64_t take_up_lock(instmgr_fsm_operation &op, const wirec_tolv_sdr_check_n_set_op_reply &reply)
{
    op.has_fsm_lock = 1;
    uint32_t cmd = op.fsm_issu_op.issu_cmd;
    bool issu_in_progress = gl.issu_op != 0 && (cmd == 5 || cmd == 6 || cmd == 7);
    if (!issu_in_progress && WIREC_HAS(&reply, 3) && reply.not_committed != 0 &&
        instmgr_op_kind_or_none(last_action(op))->lock_refused_uncommitted) {
        INSTMGR_LOG("%s", k_not_committed_text);
        instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler", k_not_committed_text);
        return INSTMGR_RC_NOT_COMMITTED;
    }
    for (const char *path : {"/var/log", "/tmp"}) {
        char report[k_disk_report_len] = "";
        if (instcomm_check_and_report_disk_space_err(path, report, sizeof report) == INSTMGR_RC_DISK_SHORT) {
            std::string text = swd::format("ERROR! %s\n", report);
            INSTMGR_LOG("%s", text.c_str());
            instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler", text.c_str());
            return INSTMGR_RC_DISK_SHORT;
        }
    }
    if (inst_marker_exists("/tmp/inst_ut_read_op_id_failure")) {
        INSTMGR_LOG("[TEST]Fake operation_id read error\n");
        instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler", k_no_id_text);
        return INSTMGR_RC_FAILED;
    }
    uint32_t id = 0;
    if (++g_id_push_seq == 0)
        g_id_push_seq = 1;
    g_id_push = {&op, g_id_push_seq};
    g_allocating_id = true;
    const uint32_t plane_last = WIREC_HAS(&reply, 4) ? reply.last_op_id : 0;
    uint64_t rc =
        swd::update_operation_id(&id, id_file_pushed, reinterpret_cast<void *>(uintptr_t{g_id_push_seq}), plane_last);
    g_allocating_id = false;
    if (rc != 0) {
        g_id_push = {};
        INSTMGR_LOG("ERROR! %s failed to allocate operation id:%ld\n", "instmgr_fsm_check_n_set_op_reply_handler",
                    static_cast<long>(rc));
        instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler", k_no_id_text);
        return rc;
    }
    gl.operation_id = id;
    return 0;
}

// The start of an operation whose id the other route processors hold (or
// that has none to hold it): from here on it is seen, and one that takes
// over after a failover finds its id and ends it.
uint64_t begin_operation(instmgr_fsm_operation &op)
{
    uint64_t rc = 0;
    if (instcomm_pkg_fmt_is_new() && op.fsm_op.action_index == 0 && op.fsm_input.pkg_cnt != 0 &&
        instmgr_op_kind_or_none(op.fsm_input.action[0])->lock_adds_hostos_assoc) {
        const uint32_t named = op.fsm_input.pkg_cnt;
        rc = instcomm_append_associate_rpm_of_hostos_rpm(&op.fsm_input.pkgs, nullptr, &op.fsm_input.pkg_cnt);
        if (uint64_t r = fit_repos(op.fsm_input, named); r != 0 && rc == 0)
            rc = r;
    }
    instmgr_edm_update_request_status(
        swd::format("The install operation %d is 0%% complete\n", gl.operation_id).c_str(), 0);
    INSTMGR_LOG("........Starting operation %d........\n", gl.operation_id);
    // Its client, once the operation ended, may come back to another daemon.
    swd::instcmd_keep_starter(gl.operation_id);
    instmgr_install_rpm_mdata_cleanup();
    if (uint64_t b = write_banner(op); b != 0)
        rc = b;
    return rc;
}

void optimise_smu_list(instmgr_fsm_operation &op)
{
    if (inst_marker_exists("/tmp/skip_smu_optimization")) {
        INSTMGR_LOG("UT file found /tmp/skip_smu_optimization, skipingSMU optimization \n");
        return;
    }
    if (!instcomm_pkg_fmt_is_new() || op.fsm_op.action_index != 0 ||
        !instmgr_op_kind_or_none(op.fsm_input.action[0])->lock_optimises_smu_list)
        return;
    uint32_t before = op.fsm_input.pkg_cnt;
    instmgr_fsm_optimize_smu_list(&op.fsm_input.pkgs, &op.fsm_input.pkg_repos, &op.fsm_input.pkg_cnt);
    if (op.fsm_input.pkg_cnt < before && (op.cli_id_cnt != 0 || op.fsm_input.pkg_cnt != 0)) {
        instmgr_log_internal('I', 1, "Optimized package list:\n");
        for (uint32_t i = 0; i < op.fsm_input.pkg_cnt; ++i)
            instmgr_log_internal('I', 1, "    %s\n", op.fsm_input.pkgs[i]);
    }
}

void set_issu_type(instmgr_fsm_operation &op)
{
    op.fsm_issu_op.issu_type = 1;
    for (uint32_t i = 0; i < op.fsm_input.pkg_cnt && op.fsm_input.pkgs != nullptr; ++i) {
        if (instcomm_is_ostrela_iso(op.fsm_input.pkgs[i], nullptr)) {
            INSTMGR_LOG("DEBUG: iso found, setting issu type to image\n");
            op.fsm_issu_op.issu_type = 0;
            break;
        }
    }
    INSTMGR_LOG("DEBUG: Final issu_type set : [%d]\n", op.fsm_issu_op.issu_type);
}

// Step 6 of the lock reply, whatever came of the lock.
void finish_lock_reply(instmgr_fsm_operation &op, uint64_t rc)
{
    optimise_smu_list(op);
    set_issu_type(op);
    rebuild_req_data(op);
    if (op.force != 0) {
        instmgr_log_internal('I', 1,
                             "Warning: 'force' option has been disabled. Install will perform package compatibility "
                             "check\n");
        op.force = 0;
        INSTMGR_LOG("DEBUG: Force made FALSE\n");
    }
    if (rc != 0) {
        op.prestart_failed = 1;
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
    } else {
        // The started operation's first lines (its banner, its package list)
        // go to the other route processors now: one that takes over before
        // the first checkpoint shows the operation that it ends.
        instmgr_push_op_log_to_rps(nullptr, nullptr);
        INSTMGR_FSM_POST(EV_INST_DISK_SPACE_PRECHECK, ev_inst_disk_space_precheck);
    }
}

// The answer of the new id file's push: the operation starts. It starts
// whatever the answer says: the push gives up by its own limit on a route
// processor that is not there or does not answer, which gets the file later
// from the lead's file list, and an operation must not wait on one that is
// away.
void id_file_pushed(uint64_t status, uint32_t, uint32_t, void *ctx, pkgdist_node_status *, uint32_t count)
{
    const auto push = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    instmgr_fsm_operation *op = nullptr;
    if (push != 0 && push == g_id_push.push) {
        op = g_id_push.op;
        g_id_push = {};
    }
    // An operation aborted meanwhile has left the lock state or gone: nothing
    // of it starts any more.
    if (op == nullptr || op != gl.fctx || gl.fsm_state != CHECK_TOLVARAN_OP || op->has_fsm_lock == 0) {
        INSTMGR_LOG("Answer of an operation id push that no operation waits for: ignored\n");
        return;
    }
    if (status != 0)
        INSTMGR_LOG("The other route processors did not take the new operation id (%u answered, status 0x%lx)\n", count,
                    static_cast<unsigned long>(status));
    else
        INSTMGR_LOG("The other route processors hold the new operation id\n");
    if (g_allocating_id)
        return; // the lock reply goes on with the start
    finish_lock_reply(*op, begin_operation(*op));
}

// The operation taken up after a restart is dropped: no operation, no
// checkpoint, a daemon ready for the next one.
void drop_restarted_operation(instcm_cxt *cxt)
{
    gl.op_in_progress = 0;
    gl.operation_id = 0;
    gl.is_reload = 0;
    wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    gl.abort_rec = wirec_instmgr_abort{};
    ::unlink(swd::root_path(INSTMGR_OP_CHKPT).c_str());
    // The context is the operation record itself: freeing the record frees it.
    if (gl.fctx != nullptr && cxt == &gl.fctx->cxt)
        instmgr_fsm_free_op_ctx();
    else
        instcm_cxt_free(cxt);
}
} // namespace

extern "C" void instmgr_fsm_check_tolvaran_op(void *)
{
    instcm_cxt *cxt = instcm_cxt_calloc(&gl.check_n_set_op_tmpl, "instmgr_check_n_set_op");
    if (cxt == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_fsm_check_tolvaran_op", __LINE__);
    } else if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, cxt,
                                                      instmgr_fsm_evt_tolv_instmgr_check_n_set_op, k_lock_limit_s);
               rc != 0) {
        std::fputs("failed\n", stderr);
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", "instmgr_fsm_check_tolvaran_op",
                    static_cast<long>(rc));
        instcm_cxt_free(cxt);
    } else {
        return;
    }
    instmgr_fsm_set_error_text("to check the state of admin install operation");
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_check_n_set_op(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out sending check_n_set_op from tolv_instmgr. Abort install operation\n");
        instmgr_fsm_show_user("instmgr_fsm_evt_tolv_instmgr_check_n_set_op", k_timeout_text);
        if (gl.fctx != nullptr)
            gl.fctx->prestart_failed = 1;
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        // Nothing answers this request any more: its context goes, so that a
        // late answer finds no valid context.
        instcm_cxt_free(cxt);
        return 0;
    }
    if (!gl.tolv_instmgr_connected) {
        INSTMGR_LOG("WARNING: tolv_instmgr is not online.\n");
        return 1;
    }
    wirec_tolv_sdr_check_n_set_op_req req = swd::lock_request(1);
    // A resumed operation (its record is the context) names its id, which
    // the plane keeps as one its SDR gave.
    if (cxt->tmpl->label == INSTMGR_LABEL_OP && gl.operation_id != 0) {
        req.op_id = gl.operation_id;
        WIREC_SET(&req, 9);
    }
    if (gl.fctx != nullptr) {
        req.action = gl.fctx->fsm_input.action[0];
        WIREC_SET(&req, 6);
        if (gl.fctx->optim != 0) {
            req.optim = 1;
            WIREC_SET(&req, 8);
        }
    }
    if (uint64_t rc = tolv_instmgr_sdr_check_n_set_op(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_check_n_set_op(lock) request to tolv_instmgr, rc=%ld\n",
                    "instmgr_fsm_evt_tolv_instmgr_check_n_set_op", static_cast<long>(rc));
    else
        INSTMGR_LOG("Sent request to lock tolvaran state machine\n");
    return 1;
}

extern "C" void instmgr_fsm_check_n_set_op_reply_handler(const wirec_tolv_sdr_check_n_set_op_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context)
{
    auto *cxt = static_cast<instcm_cxt *>(context);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", "instmgr_fsm_check_n_set_op_reply_handler",
                    __LINE__);
        instcm_cxt_evt_dequeue(cxt);
        instcm_cxt_free(cxt);
        return;
    }
    uint64_t rc = 0;
    op->prestart_failed = 0;
    instcm_cxt_evt_dequeue(cxt);
    if (error != 0) {
        std::fprintf(stderr, "error in %s\n", "instmgr_fsm_check_n_set_op_reply_handler");
        INSTMGR_LOG("install_check_n_set_op reply handler received CAPI error: %d\n", static_cast<int>(error));
        instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler", k_lock_answer_text);
        rc = INSTMGR_RC_FAILED;
    } else if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("install_check_n_set_op reply handler received unexpected CAPI flags: %x\n", flags);
        instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler", k_lock_answer_text);
        rc = INSTMGR_RC_FAILED;
    } else if (reply->err_no != 0) {
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr) {
            instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler",
                                  swd::format("%s\n", reply->errmsg).c_str());
        } else {
            INSTMGR_LOG("ERROR! There is an existing tolvaran operation already running %d\n", reply->err_no);
            instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_reply_handler", k_busy_text);
        }
        rc = INSTMGR_RC_BUSY;
    } else if ((rc = take_up_lock(*op, *reply)) == 0 && g_id_push.op == op) {
        INSTMGR_LOG("Operation %d starts once the other route processors hold its id\n",
                    static_cast<int>(gl.operation_id));
        instcm_cxt_free(cxt);
        return;
    } else if (rc == 0) {
        rc = begin_operation(*op);
    }
    finish_lock_reply(*op, rc);
    instcm_cxt_free(cxt);
}

extern "C" void instmgr_fsm_reconnect_n_set_op(void)
{
    if (!gl.tolv_instmgr_connected) {
        INSTMGR_LOG("WARNING: tolv_instmgr is not online.probably crashing\n");
        return;
    }
    wirec_tolv_sdr_check_n_set_op_req req = swd::lock_request(1);
    req.reconnect = 1;
    WIREC_SET(&req, 5);
    if (uint64_t rc = tolv_instmgr_sdr_check_n_set_op(gl.tolv_instmgr_hdl, &req, nullptr); rc != 0)
        INSTMGR_LOG("%s: Failed to send reconnect sdr_check_n_set_op(lock) request to tolv_instmgr, rc=%ld\n",
                    "instmgr_fsm_reconnect_n_set_op", static_cast<long>(rc));
    else
        INSTMGR_LOG("Sent reconnect request to tolvaran state machine\n");
}

extern "C" void instmgr_tolv_instmgr_check_n_set_op_reply_cb(tolv_instmgr_handle_t *h,
                                                             const wirec_tolv_sdr_check_n_set_op_reply *reply,
                                                             uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_check_n_set_op_reply_cb";
    INSTMGR_LOG("Received check_n_set_op reply from tolv_instmgr\n");
    // An error comes without a reply record; the handler gets the error.
    if (h == nullptr || (reply == nullptr && error == 0)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0)
        INSTMGR_LOG("Received check_n_set_op reply with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("%s: flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s\n", fn, flags,
                    reinterpret_cast<unsigned long>(context), reply->err_no,
                    WIREC_HAS(reply, 2) && reply->errmsg != nullptr ? reply->errmsg : "<EMPTY>");
    if (!instcm_cxt_valid(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    auto *cxt = static_cast<instcm_cxt *>(context);
    uint32_t label = cxt->tmpl->label;
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, label);
    switch (label) {
    case INSTMGR_LABEL_LOCK:
        instmgr_fsm_check_n_set_op_reply_handler(reply, flags, error, context);
        break;
    case INSTMGR_LABEL_UNLOCK:
        instmgr_fsm_unset_op_reply_handler(reply, flags, error, context);
        break;
    case INSTMGR_LABEL_OP:
        instmgr_fsm_check_n_set_op_restart_reply_handler(reply, flags, error, context);
        break;
    default:
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, label);
        break;
    }
}

extern "C" void instmgr_fsm_check_n_set_op_restart_reply_handler(const wirec_tolv_sdr_check_n_set_op_reply *reply,
                                                                 uint32_t flags, uint32_t error, void *context)
{
    auto *cxt = static_cast<instcm_cxt *>(context);
    instcm_cxt_evt_dequeue(cxt);
    if (error != 0) {
        INSTMGR_LOG("install_check_n_set_op reply handler received CAPI error: %d\n", static_cast<int>(error));
        drop_restarted_operation(cxt);
        return;
    }
    if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("install_check_n_set_op reply handler received unexpected CAPI flags: %x\n", flags);
        drop_restarted_operation(cxt);
        return;
    }
    if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR! There is an existing Admin install operation already running %d, please try later\n",
                    reply->err_no);
        instmgr_fsm_show_user("instmgr_fsm_check_n_set_op_restart_reply_handler", k_busy_text);
        drop_restarted_operation(cxt);
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr) {
        drop_restarted_operation(cxt);
        return;
    }
    if (auto restore = instmgr_op_kind_or_none(op->fsm_op.current_action)->restore_abort_info_on_relock)
        restore();
    gl.abort_rec.reason = 2;
    WIREC_SET(&gl.abort_rec, 1);
    op->has_fsm_lock = 1;
    if (INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort) >= 0)
        return; // ABORT takes over; the context is the record itself
    drop_restarted_operation(cxt);
}
