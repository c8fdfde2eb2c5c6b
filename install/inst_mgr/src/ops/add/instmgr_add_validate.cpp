// ADD_VALIDATE, ADD_DEPOSIT and ADD_DISTRIBUTE: the administration plane
// validates the staged files, puts the new packages into its repository and
// copies them to the other nodes; by default a worker runs the optimised
// distribution after the validation instead.
#include "generic/instmgr_child.h"
#include "ops/add/instmgr_add.h"

#include "core/instmgr_daemon.h"
#include "core/ports.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_file.h"
#include "instcomm_pkgkind.h"
#include "noderoot.h"
#include "swd/format.hpp"
#include "swd/loop.hpp"
#include "zorv_os.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <vector>

namespace
{
constexpr const char *k_timeout_text = "Aborting install operation because of timeout\n";
constexpr const char *k_validate_phrase = "while handling validate reply";

struct DistResult {
    int status = -1;
    std::string output;
};
instmgr_child::WorkerSlot<DistResult> g_dist;

using instmgr_step::post_abort;
using instmgr_step::write;

// A state entry: the timer, then the request; a user abort or a failed
// enqueue aborts with the state's error text.
void enter_step(uint32_t timer_s, instcm_cb_t fn, uint32_t limit_s, const char *enqueue_error, const char *phrase)
{
    instmgr_fsm_operation *op = gl.fctx;
    instmgr_fsm_start_timer(static_cast<int32_t>(timer_s));
    if (op == nullptr)
        return;
    if (instmgr_add::user_aborted(*op)) {
        instmgr_step::fail_step(phrase);
        return;
    }
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, fn, limit_s); rc != 0) {
        INSTMGR_LOG(enqueue_error, static_cast<long>(rc));
        instmgr_step::fail_step(phrase);
    }
}

// The checks every reply handler of the add makes first (the shared ones,
// then a reply and an operation to apply it to); false when the reply failed.
bool reply_usable(const char *name, const void *reply, uint32_t flags, uint32_t error, void *context)
{
    return instmgr_step::reply_usable(name, flags, error, context) && reply != nullptr && gl.fctx != nullptr;
}

char **copy_strs(char **src, uint32_t n, bool &ok)
{
    auto **out = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    ok = out != nullptr;
    for (uint32_t i = 0; ok && i < n; ++i)
        ok = (out[i] = strdup(src[i] != nullptr ? src[i] : "")) != nullptr;
    return out;
}

uint32_t *copy_u32s(const uint32_t *src, uint32_t n, bool &ok)
{
    auto *out = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
    ok = out != nullptr;
    if (ok && n > 0)
        std::memcpy(out, src, n * sizeof(uint32_t));
    return out;
}

// The reply's lists into the record: false when memory ran out.
bool keep_lists(instmgr_fsm_operation &op, const wirec_tolv_sdr_install_add_validate_reply &r)
{
    inst_free_string_list(op.valid_pkg_cnt, &op.valid_pkgs);
    inst_free_string_list(op.valid_pkg_cnt, &op.tmp_pkgs);
    std::free(op.valid_pkg_repos);
    op.valid_pkg_repos = nullptr;
    inst_free_string_list(op.skipped_pkg_cnt, &op.skipped_pkgs);
    std::free(op.skipped_pkg_repos);
    op.skipped_pkg_repos = nullptr;
    op.valid_pkg_cnt = op.skipped_pkg_cnt = 0;
    bool a = true, b = true, c = true, d = true, e = true;
    uint32_t n = r.valid_pkgs_cnt, k = r.skipped_cnt;
    op.valid_pkgs = copy_strs(r.valid_pkgs, n, a);
    op.tmp_pkgs = copy_strs(r.tmp_pkgs, n, b);
    op.valid_pkg_repos = copy_u32s(r.tmp_pkg_repos, n, c);
    op.valid_pkg_cnt = n;
    op.skipped_pkgs = copy_strs(r.skipped, k, d);
    op.skipped_pkg_repos = copy_u32s(r.skipped_repos, k, e);
    op.skipped_pkg_cnt = k;
    if (a && b && c && d && e)
        return true;
    INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_fsm_add_tolv_validate_reply_handler",
                __LINE__);
    return false;
}

// The staged packages into the abort record, as copies (the record is freed
// deeply at the end of the operation).
void fill_abort_info(const instmgr_fsm_operation &op)
{
    wirec_instmgr_abort_add &a = gl.abort_rec.add_info;
    inst_free_string_list(a.pkg_names_cnt, &a.pkg_names);
    std::free(a.repo_types);
    a = wirec_instmgr_abort_add{};
    bool ok1 = true, ok2 = true;
    a.pkg_names = copy_strs(op.tmp_pkgs, op.valid_pkg_cnt, ok1);
    a.repo_types = copy_u32s(op.valid_pkg_repos, op.valid_pkg_cnt, ok2);
    a.pkg_names_cnt = a.repo_types_cnt = op.valid_pkg_cnt;
    WIREC_SET(&a, 1);
    WIREC_SET(&a, 2);
    WIREC_SET(&gl.abort_rec, 7);
}

bool is_default_sdr()
{
    return gl.sdr_name != nullptr && std::strcmp(gl.sdr_name, "default-sdr") == 0;
}

void dist_done(DistResult r)
{
    INSTMGR_LOG("Optimised add distribute complete, Rc = %d\n", r.status);
    instmgr_fsm_stop_timer();
    if (r.status == 0) {
        instmgr_send_progress_update_to_edm(0, 70, "Add Distribution completed");
        if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) >= 0)
            return;
    }
    if (!r.output.empty() && r.output.find("Invalid RPM Name") != std::string::npos)
        instmgr_log_internal('I', gl.sync_op,
                             "Install detected a change in RPM name.\n%s\nInstall does not support renamed RPM's. "
                             "Please revert\nand try\n",
                             r.output.c_str());
    else if (r.output.find("Error") != std::string::npos)
        instmgr_log_internal('I', gl.sync_op, "%s", r.output.c_str());
    instmgr_step::fail_step(k_validate_phrase);
}

// The optimised road after a valid reply; false when the reply handler must
// fail.
bool start_optimised_distribution()
{
    if (!is_default_sdr()) {
        inst_runcmd_outbuff(nullptr, 0, "%s \"stat /opt/ostrela/tolvaran/bin/utils/swmirror.py\"",
                            swd::shell_quote(swd::root_path("/pkg/bin/adminexec")).c_str());
        write("ERROR! Sysadmin and Zorv seems to be in different version\nEither upgrade sysadmin or use SMU for "
              "install add \nto work from here\n");
        return false;
    }
    INSTMGR_LOG("Starting Optimised Add Pkg distribution\n");
    INSTMGR_LOG("In optimised add thread\n");
    std::vector<std::string> argv = {swd::root_path("/pkg/bin/swtasks.py"), "invoke_optimised_add_distbn",
                                     INSTMGR_ADD_STAGING, gl.sdr_name};
    int rc = g_dist.start(
        gl.reactor_loop,
        [argv](instmgr_child::ChildSlot &child, const swd::StopToken &) {
            INSTMGR_LOG("Add distribution start\n");
            DistResult r;
            instmgr_child::OutputFile out("add_distbn");
            int status = child.run(argv, out.fd(), nullptr);
            r.status = status < 0 ? -1 : WEXITSTATUS(status);
            r.output = out.read();
            return r;
        },
        [](DistResult r) { dist_done(std::move(r)); });
    if (rc != 0) {
        INSTMGR_LOG("ERROR! pthread_create failed for optimised add distribute thread: %s\n", std::strerror(rc));
        instmgr_step::fail_step("while spawning add distribute thread");
    }
    return true;
}

template <typename Req> void set_tmp_lists(Req &req, const instmgr_fsm_operation &op, int names_bit, int repos_bit)
{
    req.tmp_pkgs = op.tmp_pkgs;
    req.tmp_pkgs_cnt = op.valid_pkg_cnt;
    req.tmp_pkg_repos = op.valid_pkg_repos;
    req.tmp_pkg_repos_cnt = op.valid_pkg_cnt;
    WIREC_SET(&req, names_bit);
    WIREC_SET(&req, repos_bit);
}

// Deposit and distribute replies: the same checks, their own words.
template <typename Reply>
void step_reply(const char *name, const Reply *reply, uint32_t flags, uint32_t error, void *context,
                const char *log_fmt, const char *fail_text, const char *progress, uint32_t pct, const char *phrase)
{
    bool ok = reply_usable(name, reply, flags, error, context);
    if (ok && reply->result != 0) {
        INSTMGR_LOG(log_fmt, static_cast<int>(reply->result));
        write(fail_text);
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "ERROR!    %s\n", reply->errmsg);
        ok = false;
    }
    if (!ok) {
        if (phrase != nullptr)
            instmgr_step::fail_step(phrase);
        else
            post_abort();
        return;
    }
    instmgr_fsm_stop_timer();
    instmgr_send_progress_update_to_edm(0, pct, progress);
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}
// The pattern of the add's three requests: at the time limit the abort; while
// the plane is away a wait; else `send` (its result: 0 sent, else logged and
// the context keeps waiting for its limit) and the progress line.
template <typename Send>
int32_t step_request(instcm_cxt *cxt, const char *timeout_log, const char *phrase, const char *what,
                     const char *progress, Send send)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("%s", timeout_log);
        write(k_timeout_text);
        if (phrase != nullptr)
            instmgr_step::fail_step(phrase);
        else
            post_abort();
        return 0;
    }
    if (!gl.tolv_instmgr_connected || gl.fctx == nullptr)
        return 1;
    if (uint64_t rc = send(*gl.fctx); rc != 0) {
        INSTMGR_LOG("ERROR: Failed to send add %s request to tolv_instmgr: %ld\n", what, static_cast<long>(rc));
        return 1;
    }
    INSTMGR_LOG("INFO: Sent add %s request to tolv_instmgr\n", what);
    instmgr_send_progress_update_to_edm(0, gl.progress_pct, progress);
    return 1;
}
} // namespace

extern "C" int instmgr_fsm_add_is_no_optim(void *)
{
    return gl.no_optim_add != 0;
}

extern "C" void instmgr_fsm_add_validate(void *)
{
    enter_step(gl.no_optim_add ? 1800 : 2700, instmgr_fsm_add_tolv_validate, 1800,
               "ERROR! Failed to enqueue validation request for added packages: %ld\n",
               "to commence package validation request");
}

extern "C" void instmgr_fsm_add_deposit(void *)
{
    enter_step(2400, instmgr_fsm_add_tolv_deposit, 900,
               "ERROR! Failed to enqueue deposition request for added packages: %ld\n",
               "to complete package deposite request");
}

extern "C" void instmgr_fsm_add_distribute(void *)
{
    enter_step(12000, instmgr_fsm_add_tolv_distribute, 1800,
               "ERROR! Failed to enqueue distribute request for added packages: %ld\n",
               "to complete package distribute request");
}

extern "C" void instmgr_fsm_add_validate_timeout(void *)
{
    if (!gl.no_optim_add)
        instmgr_fsm_add_cancel_distribute_thread();
    write("Timeout while validating the package(s) to be added\n");
}

extern "C" void instmgr_fsm_add_deposit_timeout(void *)
{
    write("Timeout while adding package(s) to repository\n");
}

extern "C" void instmgr_fsm_add_distribute_timeout(void *)
{
    write("Timeout while distributing the package(s) to other nodes\n");
}

extern "C" int32_t instmgr_fsm_add_tolv_validate(instcm_cxt *cxt, instcm_evt *)
{
    return step_request(cxt,
                        "Timed out getting package validation reply from tolv_instmgr. Abort install add validate\n",
                        "to send package validation request\n", "validate", "Add validate request sent to sysadmin",
                        [cxt](instmgr_fsm_operation &op) {
                            instmgr_add::drop_password_file(op);
                            std::vector<char *> names(op.add_pkgs, op.add_pkgs + op.add_pkg_cnt);
                            wirec_tolv_sdr_install_add_validate_req req{};
                            instmgr_fsm_fill_sdr_hdr(&req.hdr);
                            WIREC_SET(&req, 1);
                            req.file_names = names.data();
                            req.file_names_cnt = static_cast<uint32_t>(names.size());
                            WIREC_SET(&req, 2);
                            // The plane keeps what this add validates and
                            // deposits under the add's id, which the field
                            // after the names carries (0 in the plane's
                            // eyes: an add that names none): the add's
                            // clean undoes only that.
                            req.reserved = gl.operation_id;
                            WIREC_SET(&req, 3);
                            return tolv_instmgr_sdr_install_add_validate(gl.tolv_instmgr_hdl, &req, cxt);
                        });
}

extern "C" int32_t instmgr_fsm_add_tolv_deposit(instcm_cxt *cxt, instcm_evt *)
{
    return step_request(cxt,
                        "Timed out getting package deposition reply from tolv_instmgr. Abort install add deposit\n",
                        nullptr, "deposit", "Add deposit request sent to sysadmin", [cxt](instmgr_fsm_operation &op) {
                            wirec_tolv_sdr_install_add_deposit_req req{};
                            instmgr_fsm_fill_sdr_hdr(&req.hdr);
                            WIREC_SET(&req, 1);
                            req.valid_pkgs = op.valid_pkgs;
                            req.valid_pkgs_cnt = op.valid_pkg_cnt;
                            WIREC_SET(&req, 2);
                            set_tmp_lists(req, op, 3, 4);
                            return tolv_instmgr_sdr_install_add_deposit(gl.tolv_instmgr_hdl, &req, cxt);
                        });
}

extern "C" int32_t instmgr_fsm_add_tolv_distribute(instcm_cxt *cxt, instcm_evt *)
{
    return step_request(
        cxt, "Timed out getting package distribution reply from tolv_instmgr. Abort install add distribute\n", nullptr,
        "distribute", "Add distribute request sent to sysadmin", [cxt](instmgr_fsm_operation &op) {
            wirec_tolv_sdr_install_add_distribute_req req{};
            instmgr_fsm_fill_sdr_hdr(&req.hdr);
            WIREC_SET(&req, 1);
            req.op_id = gl.operation_id;
            WIREC_SET(&req, 2);
            set_tmp_lists(req, op, 3, 4);
            return tolv_instmgr_sdr_install_add_distribute(gl.tolv_instmgr_hdl, &req, cxt);
        });
}

extern "C" void instmgr_fsm_add_tolv_validate_reply_handler(const wirec_tolv_sdr_install_add_validate_reply *reply,
                                                            uint32_t flags, uint32_t error, void *context)
{
    const char *name = "install add validate";
    bool failed = !reply_usable(name, reply, flags, error, context);
    instmgr_fsm_operation *op = gl.fctx;
    if (!failed && reply->result != 0) {
        INSTMGR_LOG("ERROR! Failed to validate packages for add: %d\n", static_cast<int>(reply->result));
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "%s\n", reply->errmsg);
        else
            write("ERROR! Failed to validate packages for add\n");
        failed = true;
    }
    if (!failed) {
        for (int bit : {6, 9}) {
            uint8_t flag = bit == 6 ? reply->warning1 : reply->warning2;
            if (WIREC_HAS(reply, bit) && flag != 0)
                write(WIREC_HAS(reply, 2) && reply->errmsg != nullptr ? reply->errmsg
                                                                      : "ERROR! Failed to validate packages for add\n");
        }
        // The three valid lists and the two skipped lists each have one
        // count; a reply that breaks that fails the validation.
        if (reply->valid_pkgs_cnt != reply->tmp_pkgs_cnt || reply->valid_pkgs_cnt != reply->tmp_pkg_repos_cnt ||
            reply->skipped_cnt != reply->skipped_repos_cnt) {
            INSTMGR_LOG("ERROR: Malformed add validate reply: %d, %d, %d valid and %d, %d skipped entries\n",
                        static_cast<int>(reply->valid_pkgs_cnt), static_cast<int>(reply->tmp_pkgs_cnt),
                        static_cast<int>(reply->tmp_pkg_repos_cnt), static_cast<int>(reply->skipped_cnt),
                        static_cast<int>(reply->skipped_repos_cnt));
            failed = true;
        } else if (!keep_lists(*op, *reply)) {
            failed = true;
        }
    }
    if (!failed) {
        fill_abort_info(*op);
        if (uint64_t rc = instmgr_fsm_chkpt_write(); rc != 0)
            INSTMGR_LOG("ERROR! failed to write chkpt during add operation, ignore this problem and continue: %ld\n",
                        static_cast<long>(rc));
    }
    if (op != nullptr)
        INSTMGR_LOG("skipped_pkg_count : %d\n", static_cast<int>(op->skipped_pkg_cnt));
    instmgr_fsm_stop_timer();
    if (!failed && op->valid_pkg_cnt == 0 && op->skipped_pkg_cnt == 0) {
        write("ERROR! No packages to add.\n");
        failed = true;
    }
    if (failed) {
        instmgr_step::fail_step(k_validate_phrase);
        return;
    }
    if (op->valid_pkg_cnt == 0) {
        const char *noop = "It is a NO IMPACT OPERATION as all packages have already been added\n";
        instmgr_log_internal('I', 1, "%s", noop);
        zorv_syslog(LOG_INFO, "%s", noop);
        instcomm_clear_dir_content(swd::root_path(INSTMGR_ADD_STAGING).c_str());
        INSTMGR_FSM_POST(EV_INST_NOOP, ev_inst_noop);
        return;
    }
    if (!gl.no_optim_add) {
        if (!start_optimised_distribution())
            instmgr_step::fail_step(k_validate_phrase);
        return;
    }
    instmgr_send_progress_update_to_edm(0, 70, "Add distriubute in progress");
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

extern "C" void instmgr_fsm_add_tolv_deposit_reply_handler(const wirec_tolv_sdr_install_add_deposit_reply *reply,
                                                           uint32_t flags, uint32_t error, void *context)
{
    step_reply("install add deposit", reply, flags, error, context, "ERROR! Failed to deposit packages for add: %d\n",
               "ERROR! Failed to deposit packages\n", "Packages deposited to repository", 80,
               "while handling deposit reply");
}

extern "C" void instmgr_fsm_add_tolv_distribute_reply_handler(const wirec_tolv_sdr_install_add_distribute_reply *reply,
                                                              uint32_t flags, uint32_t error, void *context)
{
    step_reply("install add distribute", reply, flags, error, context,
               "ERROR! Failed to distribute packages for add: %d\n", "ERROR! Failed to distribute packages\n",
               "Packages distributed to repository on other nodes", 90, nullptr);
}

extern "C" void instmgr_fsm_add_cancel_distribute_thread(void)
{
    if (g_dist.stop())
        INSTMGR_LOG("Distribute worker thread cancelled\n");
}
