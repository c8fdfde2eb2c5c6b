// ADD_SUCCESS and the add's abort handler: the staging directory emptied,
// the add-id files of the operation, the operator's summary, and the
// administration plane's clean-up request (with the packages after an
// abort).
#include "ops/add/instmgr_add.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_sp_lists.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_add_id.h"
#include "instcomm_file.h"
#include "instcomm_pkgkind.h"
#include "instcomm_sp.h"
#include "noderoot.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
void write_line(const std::string &text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text.c_str());
}

void clear_staging()
{
    instcomm_clear_dir_content(swd::root_path(INSTMGR_ADD_STAGING).c_str());
}

uint64_t add_id_file(char **names, const uint32_t *repos, uint32_t count)
{
    std::vector<int32_t> numbers(count + 1);
    for (uint32_t i = 0; i < count; ++i)
        numbers[i] = static_cast<int32_t>(repos != nullptr ? repos[i] : 0);
    return instcomm_add_id_setup_add_id_file(names, numbers.data(), count, gl.operation_id);
}

void announce_recorded_sp(const instmgr_fsm_operation &op)
{
    // The answer (a service pack's name, or False) is read whole.
    std::string out;
    uint64_t rc = inst_runcmd_output(swd::swtasks_sh_source() + "add_id_dir_has_sp", out);
    if (rc != 0 || out.empty()) {
        INSTMGR_LOG("Do not know if SP present in input\n");
        return;
    }
    if (out == "False") {
        INSTMGR_LOG("SP is not being added in this install operation\n");
        return;
    }
    char *names[] = {out.data()};
    display_sp_message(names, 1, swd::root_path(INSTMGR_ADD_IDS_DIR).c_str(), op.fsm_op.current_action);
}

// Steps 3 to 8 of the success: false when an add-id file could not be
// written (the add then aborts).
bool record_and_report(instmgr_fsm_operation &op)
{
    if (op.skipped_pkg_cnt > 0 && add_id_file(op.skipped_pkgs, op.skipped_pkg_repos, op.skipped_pkg_cnt) != 0) {
        INSTMGR_LOG("Failed to create add_id file for skipped pkgs for op_id %d\n", static_cast<int>(gl.operation_id));
        return false;
    }
    if (op.add_sp_name[0] == '\0')
        announce_recorded_sp(op);
    if (op.skipped_pkg_cnt > 0) {
        write_line("Packages skipped as they are already in the repository:\n");
        remove_duplicates_from_list(op.skipped_pkgs, &op.skipped_pkg_cnt);
        for (uint32_t i = 0; i < op.skipped_pkg_cnt; ++i)
            write_line(swd::format("    %s\n", op.skipped_pkgs[i]));
    }
    if (op.valid_pkg_cnt > 0 && add_id_file(op.tmp_pkgs, op.valid_pkg_repos, op.valid_pkg_cnt) != 0) {
        INSTMGR_LOG("Failed to create add_id file for op_id %d\n", static_cast<int>(gl.operation_id));
        return false;
    }
    if (op.add_sp_name[0] != '\0') {
        char *names[] = {op.add_sp_name};
        uint32_t repo = 3;
        if (add_id_file(names, &repo, 1) != 0) {
            INSTMGR_LOG("Failed to create add_id file for sp %s for op_id %d\n", op.add_sp_name,
                        static_cast<int>(gl.operation_id));
            return false;
        }
        instmgr_remove_matching(INSTMGR_ADD_IDS_DIR, "*-sp*");
    }
    if (op.valid_pkg_cnt > 0) {
        write_line("Packages added:\n");
        for (uint32_t i = 0; i < op.valid_pkg_cnt; ++i)
            write_line(swd::format("    %s\n", op.tmp_pkgs[i]));
    }
    return true;
}

// The add-id file of operation `id` on this route processor.
std::string add_id_path(uint32_t id)
{
    return swd::root_path(swd::format("%sadd_id.%u", INSTMGR_ADD_IDS_DIR, id));
}

// An aborted add leaves no add id: the packages its success recorded before
// it aborted (a failover after the success, a later step that failed) are
// taken out of the repository by the clean-up, so the id would name packages
// that are not there. The file goes here and on the other route processors.
void drop_add_id(uint32_t id)
{
    const std::string path = add_id_path(id);
    if (id == 0 || ::access(path.c_str(), F_OK) != 0)
        return;
    ::unlink(path.c_str());
    instcomm_add_id_remove_id_file(id);
    INSTMGR_LOG("Removed the add id file of the aborted add %d\n", static_cast<int>(id));
}
} // namespace

uint32_t instmgr_add::recorded(uint32_t op_id)
{
    return op_id != 0 && ::access(add_id_path(op_id).c_str(), F_OK) == 0 ? 1 : 0;
}

namespace
{
// Whether the log of operation `id` says it was an add: the line after its
// start names the command ("Install operation N started by U:" and the
// command on a line of its own, each line led by its level character).
bool logged_as_add(uint32_t id)
{
    return swd::instmgr_op_logged_command(id).rfind("install add ", 0) == 0;
}

// The operation whose abort clean waits for the plane (one at a time: only
// the last operation is ever cut off).
uint32_t g_cut_off_add = 0;
constexpr uint32_t k_cut_off_clean_limit_s = 600;

// Sends the abort clean of the cut-off add once the plane is there; no
// record holds it and no reply comes, so its context goes with the send.
int32_t send_cut_off_clean(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out waiting for tolvaran instmgr to clean up the cut-off add %d\n",
                    static_cast<int>(g_cut_off_add));
        instcm_cxt_free(cxt);
        return 0;
    }
    if (!gl.tolv_instmgr_connected)
        return 1;
    wirec_tolv_sdr_install_add_clean_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = g_cut_off_add;
    WIREC_SET(&req, 2);
    req.success = 0;
    WIREC_SET(&req, 3);
    if (uint64_t rc = tolv_instmgr_sdr_install_add_clean(gl.tolv_instmgr_hdl, &req, nullptr); rc != 0)
        INSTMGR_LOG("ERROR! Failed to send the cleanup of the cut-off add %d to tolvaran instmgr: %ld\n",
                    static_cast<int>(g_cut_off_add), static_cast<long>(rc));
    else
        INSTMGR_LOG("Sent the cleanup of the cut-off add %d to tolvaran instmgr\n", static_cast<int>(g_cut_off_add));
    instcm_cxt_free(cxt);
    return 0;
}
} // namespace

uint32_t instmgr_add::undo_cut_off(uint32_t op_id)
{
    if (op_id == 0 || !logged_as_add(op_id))
        return 0;
    // Without its checkpoint the packages it validated are not known here:
    // the clean names none, and the plane undoes every one this add (of
    // either route processor) deposited. It goes out as soon as the plane is
    // there, before a later add can have the plane validate anything (that
    // add first waits for the lock's answer).
    INSTMGR_LOG("Add %d was cut off and is closed as aborted; cleaning up what it left on tolvaran\n",
                static_cast<int>(op_id));
    clear_staging();
    g_cut_off_add = op_id;
    instcm_cxt *cxt = instcm_cxt_calloc(&gl.unset_op_tmpl, "add clean of a cut-off operation");
    if (cxt == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return 1;
    }
    if (int32_t rc =
            instmgr_ports.plane_queue(&gl.tolv_instmgr_online, cxt, send_cut_off_clean, k_cut_off_clean_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        instcm_cxt_free(cxt);
    }
    return 1;
}

void instmgr_add::stop_workers()
{
    instmgr_fsm_add_cancel_download_thread();
    instmgr_fsm_add_cancel_distribute_thread();
}

extern "C" void instmgr_fsm_add_success(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    if (instmgr_add::user_aborted(*op)) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    clear_staging();
    if (!record_and_report(*op)) {
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    instmgr_fsm_add_cleanup(1);
    const uint32_t done = op->fsm_op.action_index;
    const char *word = instmgr_add::action_word(*op, done);
    op->fsm_op.action_index = done + 1;
    int32_t rc = 0;
    if (op->fsm_op.action_index >= op->fsm_input.action_cnt) {
        rc = INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    } else if (op->fsm_input.action[op->fsm_op.action_index] == INSTMGR_ACT_PREPARE) {
        rc = INSTMGR_FSM_POST(EV_INST_PREP_START, ev_inst_prep_start);
    } else {
        INSTMGR_LOG("ERROR! %s invalid next action %d\n", __func__,
                    static_cast<int>(op->fsm_input.action[op->fsm_op.action_index]));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    if (rc >= 0)
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action completed successfully\n",
                             static_cast<int>(op->fsm_op.action_index), word);
}

extern "C" uint64_t instmgr_fsm_add_abort_handler(void)
{
    instmgr_add::stop_workers();
    xml_install_add = 0;
    instmgr_fsm_add_cleanup(0);
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr) {
        instmgr_add::drop_password_file(*op);
        if (op->add_sp_name[0] != '\0' && instmgr_add::sp_name_ok(op->add_sp_name)) {
            std::error_code ec;
            fs::remove_all(swd::root_path(INSTMGR_ADD_IDS_DIR) + op->add_sp_name, ec);
            INSTMGR_LOG("SPINFO: Removed SP from %s\n", INSTMGR_ADD_IDS_DIR);
        }
    }
    clear_staging();
    drop_add_id(gl.operation_id);
    // Aborted, and its result too: the end tells the operator "Install
    // operation <n> aborted" and raises the abort record.
    if (op != nullptr) {
        op->aborted = 1;
        op->abort = 1;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
    return 0;
}

extern "C" void instmgr_fsm_add_cleanup(int32_t success)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    op->clean_after_abort = success == 0 ? 1 : 0;
    // An abort may find the record still waiting for a request's reply.
    instcm_cxt_evt_dequeue(&op->cxt);
    if (int32_t rc = instcm_evt_enqueue(&gl.tolv_instmgr_online, &op->cxt, instmgr_fsm_add_tolv_clean); rc != 0)
        INSTMGR_LOG("ERROR! %s failed to enqueue context to start add cleanup: %ld\n", __func__, static_cast<long>(rc));
}

extern "C" int32_t instmgr_fsm_add_tolv_clean(instcm_cxt *, instcm_evt *)
{
    INSTMGR_LOG("Sending add cleanup request to tolvaran instmgr\n");
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    wirec_tolv_sdr_install_add_clean_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    req.success = op->clean_after_abort ? 0 : 1;
    WIREC_SET(&req, 3);
    if (op->clean_after_abort) {
        req.tmp_pkgs = op->tmp_pkgs;
        req.tmp_pkgs_cnt = op->valid_pkg_cnt;
        req.tmp_pkg_repos = op->valid_pkg_repos;
        req.tmp_pkg_repos_cnt = op->valid_pkg_cnt;
        WIREC_SET(&req, 4);
        WIREC_SET(&req, 5);
        if (op->add_sp_name[0] != '\0') {
            req.sp_name = op->add_sp_name;
            WIREC_SET(&req, 6);
        }
    }
    if (tolv_instmgr_sdr_install_add_clean(gl.tolv_instmgr_hdl, &req, nullptr) != 0)
        write_line("WARNING: Failed to clean up temporary files\n");
    else
        instmgr_send_progress_update_to_edm(0, 100, "Performing add cleanup");
    return 0;
}

extern "C" void instmgr_fsm_add_restore_abort_info(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    const wirec_instmgr_abort_add &a = gl.abort_rec.add_info;
    const uint32_t n_saved = WIREC_HAS(&a, 1) ? a.pkg_names_cnt : 0;
    INSTMGR_LOG("%s: %d package(s) from the abort record\n", __func__, static_cast<int>(n_saved));
    if (op == nullptr || n_saved == 0)
        return;
    inst_free_string_list(op->valid_pkg_cnt, &op->tmp_pkgs);
    std::free(op->valid_pkg_repos);
    op->valid_pkg_repos = nullptr;
    inst_free_string_list(op->valid_pkg_cnt, &op->valid_pkgs);
    op->valid_pkg_cnt = 0;
    uint32_t n = a.pkg_names_cnt;
    op->tmp_pkgs = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    op->valid_pkg_repos = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
    if (op->tmp_pkgs == nullptr || op->valid_pkg_repos == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        op->tmp_pkgs[i] = strdup(a.pkg_names[i] != nullptr ? a.pkg_names[i] : "");
        op->valid_pkg_repos[i] = WIREC_HAS(&a, 2) && i < a.repo_types_cnt ? a.repo_types[i] : 0;
    }
    op->valid_pkg_cnt = n;
}
