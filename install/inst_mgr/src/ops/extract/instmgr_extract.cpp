// The extract operation: the administration plane checks the named package
// (EXTRACT_PRE_CHECK), extracts it and answers with the packages it produced
// (EXTRACT_START), and distributes those (EXTRACT_DISTRIBUTE); the daemon
// records them under the operation's add id. From the extract reply on, the
// abort asks the plane to clean the extracted packages up; the list goes
// into the abort record and the checkpoint so that a restarted daemon still
// knows it. The abort record holds its own copies of the list: the end of
// the operation frees the record and the operation's arrays separately.
// Everything runs on the reactor thread.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_step.h"
#include "inst_string_list.h"
#include "instcomm_add_id.h"
#include "instcomm_pkgkind.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
int32_t instmgr_fsm_evt_tolv_instmgr_extract_pre_check(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_extract_start(instcm_cxt *cxt, instcm_evt *evt);
int32_t instmgr_fsm_evt_tolv_instmgr_extract_distrib(instcm_cxt *cxt, instcm_evt *evt);
void instmgr_fsm_extract_chkpt_write(void);
}

namespace
{
// Each extract state arms the state timer, but the machine gives these
// states no time-out row: an expiry is only logged by the engine ("FSA error
// state detected, on timer event.") and the operation stays where it is. What
// ends a step that gets no answer is its request's own limit, which aborts.
// The states keep the arming in their entry functions, not a `limit` on
// their state lines: the machine refuses a limit without a time-out row.
constexpr int32_t k_state_timer_s = 60;
constexpr uint32_t k_request_limit_s = 300;
constexpr uint32_t k_max_pkgs = 1;
constexpr uint32_t k_zorv_repo = 3;

using instmgr_step::post_abort;
using instmgr_step::write;

bool user_aborted(const instmgr_fsm_operation &op)
{
    if (op.fsm_op.user_abort == 0)
        return false;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n",
                         static_cast<int>(op.fsm_op.action_index + 1),
                         instmgr_fsm_get_action_string(op.fsm_op.current_action));
    return true;
}

// A count of named packages within the limit queues the request; false
// when the operation aborts.
void queue_within_limit(const instmgr_fsm_operation &op, instcm_cb_t fn, const char *caller)
{
    if (op.fsm_extract_input.extract_input_cnt >= k_max_pkgs + 1) {
        INSTMGR_LOG("ERROR: Number of packages to extract exceeds maximum allowed limit of %d per operation\n",
                    static_cast<int>(k_max_pkgs));
        instmgr_log_internal('I', gl.sync_op,
                             "ERROR: Number of packages to extract exceeds maximum allowed limit of %d per operation\n",
                             static_cast<int>(k_max_pkgs));
        post_abort();
        return;
    }
    instmgr_fsm_operation *rec = gl.fctx;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &rec->cxt, fn, k_request_limit_s); rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", caller, static_cast<long>(rc));
        post_abort();
    }
}

// The checks of every reply: the context off the queue, the call's error
// and flags, the plane's result. False when the operation aborts.
bool reply_ok(const char *name, int32_t err_no, const char *errmsg, uint32_t flags, uint32_t error, void *context)
{
    if (!instmgr_step::reply_usable(name, flags, error, context)) {
        post_abort();
        return false;
    }
    if (err_no != 0) {
        const char *msg = errmsg != nullptr ? errmsg : "";
        INSTMGR_LOG("ERROR: %s %s\n", name, msg);
        instmgr_log_internal('I', gl.sync_op, "ERROR: %s\n", msg);
        post_abort();
        return false;
    }
    return true;
}

// The request step common to the three requests; send() builds and sends.
template <typename Send> int32_t request(instcm_cxt *cxt, const char *what, Send send)
{
    if (is_instcm_timer_expired(cxt)) {
        write("Aborting install operation because of timeout\n");
        post_abort();
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    if (uint64_t rc = send(*op); rc != 0)
        INSTMGR_LOG("Failed to send %s request to tolv_instmgr: %ld\n", what, static_cast<long>(rc));
    else
        INSTMGR_LOG("Sent %s request to tolv_instmgr\n", what);
    return 1;
}

// The pre-check and extract requests: the header, the operation id and the
// named package.
template <typename Req, typename Send> uint64_t send_named(instmgr_fsm_operation &op, instcm_cxt *cxt, Send send)
{
    Req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    req.names = op.fsm_extract_input.extract_input_pkgs;
    req.names_cnt = op.fsm_extract_input.extract_input_cnt;
    WIREC_SET(&req, 3);
    return send(gl.tolv_instmgr_hdl, &req, cxt);
}

void log_extracted(const instmgr_fsm_operation &op, const char *name_fmt, const char *repo_fmt)
{
    for (uint32_t i = 0; i < op.extract_op_cnt; ++i) {
        INSTMGR_LOG(name_fmt, op.extract_op_pkgs[i]);
        INSTMGR_LOG(repo_fmt, static_cast<int>(op.extract_op_repos[i]));
    }
}

// Copies of a package list and its repositories; false without memory
// (nothing is then kept).
bool copy_list(char *const *names, const uint32_t *repos, uint32_t n, char ***names_out, uint32_t **repos_out)
{
    auto **nv = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    auto *rv = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
    bool ok = nv != nullptr && rv != nullptr;
    for (uint32_t i = 0; ok && i < n; ++i) {
        nv[i] = strdup(names[i] != nullptr ? names[i] : "");
        rv[i] = repos != nullptr ? repos[i] : k_zorv_repo;
        ok = nv[i] != nullptr;
    }
    if (!ok) {
        inst_free_string_list(n, &nv);
        std::free(rv);
        return false;
    }
    *names_out = nv;
    *repos_out = rv;
    return true;
}

uint64_t abort_step(const char *name)
{
    INSTMGR_LOG("%s processing abort request\n", name);
    // Aborted, and its result too: the end tells the operator "Install
    // operation <n> aborted" and raises the abort record.
    if (gl.fctx != nullptr) {
        gl.fctx->aborted = 1;
        gl.fctx->abort = 1;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}
} // namespace

extern "C" void instmgr_fsm_extract_chkpt_write(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    wirec_instmgr_abort_extract &x = gl.abort_rec.extract_info;
    inst_free_string_list(x.pkg_names_cnt, &x.pkg_names);
    std::free(x.repo_types);
    x = wirec_instmgr_abort_extract{};
    if (op != nullptr && op->extract_op_cnt != 0 &&
        !copy_list(op->extract_op_pkgs, op->extract_op_repos, op->extract_op_cnt, &x.pkg_names, &x.repo_types))
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
    else if (op != nullptr)
        x.pkg_names_cnt = x.repo_types_cnt = op->extract_op_cnt;
    WIREC_SET(&x, 1);
    WIREC_SET(&x, 2);
    WIREC_SET(&gl.abort_rec, 9);
    if (uint64_t rc = instmgr_fsm_chkpt_write(); rc != 0)
        INSTMGR_LOG("ERROR! %s failed to write the checkpoint, rc=%ld\n", __func__, static_cast<long>(rc));
}

extern "C" void instmgr_fsm_extract_restore_abort_info(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    const wirec_instmgr_abort_extract &x = gl.abort_rec.extract_info;
    uint32_t n = WIREC_HAS(&x, 1) && x.pkg_names != nullptr ? x.pkg_names_cnt : 0;
    if (op == nullptr)
        return;
    inst_free_string_list(op->extract_op_cnt, &op->extract_op_pkgs);
    std::free(op->extract_op_repos);
    op->extract_op_repos = nullptr;
    op->extract_op_cnt = 0;
    if (n == 0)
        return;
    const uint32_t *repos = WIREC_HAS(&x, 2) && x.repo_types_cnt >= n ? x.repo_types : nullptr;
    if (!copy_list(x.pkg_names, repos, n, &op->extract_op_pkgs, &op->extract_op_repos)) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return;
    }
    op->extract_op_cnt = n;
}

extern "C" void instmgr_fsm_extract_pre_check(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    instmgr_fsm_start_timer(k_state_timer_s);
    if (op == nullptr)
        return;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n",
                         static_cast<int>(op->fsm_op.action_index + 1),
                         instmgr_fsm_get_action_string(op->fsm_op.current_action));
    instmgr_fsm_ready_go_background();
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    instmgr_abort_handler_set(INSTMGR_ABORT_EXTRACT_PRE_CHECK);
    queue_within_limit(*op, instmgr_fsm_evt_tolv_instmgr_extract_pre_check, __func__);
}

extern "C" void instmgr_fsm_extract_start(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    instmgr_fsm_start_timer(k_state_timer_s);
    if (op == nullptr)
        return;
    instmgr_abort_handler_set(INSTMGR_ABORT_EXTRACT_START);
    instmgr_fsm_extract_chkpt_write();
    queue_within_limit(*op, instmgr_fsm_evt_tolv_instmgr_extract_start, __func__);
}

extern "C" void instmgr_fsm_extract_distrib(void *)
{
    instmgr_fsm_start_timer(k_state_timer_s);
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                               instmgr_fsm_evt_tolv_instmgr_extract_distrib, k_request_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        post_abort();
    }
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_extract_pre_check(instcm_cxt *cxt, instcm_evt *)
{
    return request(cxt, "sdr_extract_pre_check", [cxt](instmgr_fsm_operation &op) {
        return send_named<wirec_tolv_sdr_extract_pre_check_req_req>(op, cxt, tolv_instmgr_sdr_extract_pre_check_req);
    });
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_extract_start(instcm_cxt *cxt, instcm_evt *)
{
    return request(cxt, "sdr_extract_start", [cxt](instmgr_fsm_operation &op) {
        return send_named<wirec_tolv_sdr_extract_start_req_req>(op, cxt, tolv_instmgr_sdr_extract_start_req);
    });
}

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_extract_distrib(instcm_cxt *cxt, instcm_evt *)
{
    return request(cxt, "sdr_extract_distribute", [cxt](instmgr_fsm_operation &op) {
        log_extracted(op, "%s \n", "%d \n");
        wirec_tolv_sdr_extract_distribute_req_req req{};
        instmgr_fsm_fill_sdr_hdr(&req.hdr);
        WIREC_SET(&req, 1);
        req.op_id = gl.operation_id;
        WIREC_SET(&req, 2);
        req.names = op.extract_op_pkgs;
        req.names_cnt = op.extract_op_cnt;
        WIREC_SET(&req, 3);
        req.repos = op.extract_op_repos;
        req.repos_cnt = op.extract_op_cnt;
        WIREC_SET(&req, 4);
        return tolv_instmgr_sdr_extract_distribute_req(gl.tolv_instmgr_hdl, &req, cxt);
    });
}

extern "C" void
instmgr_fsm_extract_tol_instmgr_get_pre_check_reply(const wirec_tolv_sdr_extract_pre_check_req_reply *reply,
                                                    uint32_t flags, uint32_t error, void *context)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (reply == nullptr || op == nullptr) {
        post_abort();
        return;
    }
    if (!reply_ok(__func__, reply->err_no, WIREC_HAS(reply, 2) ? reply->errmsg : nullptr, flags, error, context))
        return;
    if (user_aborted(*op)) {
        post_abort();
        return;
    }
    INSTMGR_LOG("pkg count is %d\n", static_cast<int>(op->fsm_extract_input.extract_input_cnt));
    INSTMGR_FSM_POST(EV_INST_EXTRACT_START, ev_inst_extract_start);
}

extern "C" void instmgr_fsm_extract_tol_instmgr_get_start_reply(const wirec_tolv_sdr_extract_start_req_reply *reply,
                                                                uint32_t flags, uint32_t error, void *context)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (reply == nullptr || op == nullptr) {
        post_abort();
        return;
    }
    if (!reply_ok(__func__, reply->err_no, WIREC_HAS(reply, 2) ? reply->errmsg : nullptr, flags, error, context))
        return;
    uint32_t n = WIREC_HAS(reply, 3) && reply->extracted != nullptr ? reply->extracted_cnt : 0;
    // An extraction that produced nothing has nothing to distribute or
    // record: it fails (the abort then has nothing to clean up).
    if (n == 0) {
        INSTMGR_LOG("ERROR: %s the extract reply names no package\n", __func__);
        post_abort();
        return;
    }
    inst_free_string_list(op->extract_op_cnt, &op->extract_op_pkgs);
    std::free(op->extract_op_repos);
    op->extract_op_repos = nullptr;
    op->extract_op_cnt = 0;
    bool ok = copy_list(reply->extracted, nullptr, n, &op->extract_op_pkgs, &op->extract_op_repos);
    if (ok) {
        op->extract_op_cnt = n;
        log_extracted(*op, "%s \n", "%d \n");
    } else {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
    }
    if (user_aborted(*op)) {
        post_abort();
        return;
    }
    instmgr_abort_handler_set(INSTMGR_ABORT_EXTRACT_DISTRIB);
    instmgr_fsm_extract_chkpt_write();
    INSTMGR_LOG("pkg count is %d\n", static_cast<int>(op->extract_op_cnt));
    if (ok)
        INSTMGR_FSM_POST(EV_INST_EXTRACT_DISTRIB, ev_inst_extract_distrib);
    else
        post_abort();
}

extern "C" void
instmgr_fsm_extract_tol_instmgr_get_redistrib_reply(const wirec_tolv_sdr_extract_distribute_req_reply *reply,
                                                    uint32_t flags, uint32_t error, void *context)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (reply == nullptr || op == nullptr) {
        post_abort();
        return;
    }
    if (!reply_ok(__func__, reply->err_no, WIREC_HAS(reply, 2) ? reply->errmsg : nullptr, flags, error, context))
        return;
    if (op->extract_op_cnt == 0) {
        INSTMGR_LOG("ERROR: %s no extracted package to record\n", __func__);
        post_abort();
        return;
    }
    // Every package the tar held is named: the operator adds none by hand.
    for (uint32_t i = 0; i < op->extract_op_cnt; ++i)
        instmgr_log_internal('I', gl.sync_op, "Extracted Package: %s\n", op->extract_op_pkgs[i]);
    std::vector<int32_t> numbers(op->extract_op_cnt + 1);
    for (uint32_t i = 0; i < op->extract_op_cnt; ++i)
        numbers[i] = static_cast<int32_t>(op->extract_op_repos[i]);
    if (instcomm_add_id_setup_add_id_file(op->extract_op_pkgs, numbers.data(), op->extract_op_cnt, gl.operation_id) !=
        0) {
        INSTMGR_LOG("Failed to create add_id file for op_id %d\n", static_cast<int>(gl.operation_id));
        post_abort();
        return;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" uint64_t instmgr_fsm_extract_pre_check_abort_handler(void)
{
    return abort_step(__func__);
}

extern "C" uint64_t instmgr_fsm_extract_start_abort_handler(void)
{
    return abort_step(__func__);
}

extern "C" uint64_t instmgr_fsm_extract_distrib_abort_handler(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr) {
        log_extracted(*op, "pkg_name %s ", "pkg_repo %d \n");
        INSTMGR_LOG("Sending request to tolv_instmgr for cleanup request\n");
        wirec_tolv_sdr_install_extract_clean_req req{};
        instmgr_fsm_fill_sdr_hdr(&req.hdr);
        WIREC_SET(&req, 1);
        req.op_id = gl.operation_id;
        WIREC_SET(&req, 2);
        req.names = op->extract_op_pkgs;
        req.names_cnt = op->extract_op_cnt;
        WIREC_SET(&req, 3);
        req.repos = op->extract_op_repos;
        req.repos_cnt = op->extract_op_cnt;
        WIREC_SET(&req, 4);
        if (uint64_t rc = tolv_instmgr_sdr_install_extract_clean(gl.tolv_instmgr_hdl, &req, nullptr); rc != 0) {
            INSTMGR_LOG("Failed to send install_extract_clean request to tolv_instmgr: %ld\n", static_cast<long>(rc));
            write("WARNING: Failed to clean up temporary files\n");
        } else {
            INSTMGR_LOG("Sent install_extract_clean request to tolv_instmgr\n");
        }
    }
    INSTMGR_LOG("%s processing abort request", __func__);
    if (op != nullptr) {
        op->aborted = 1;
        op->abort = 1;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}
