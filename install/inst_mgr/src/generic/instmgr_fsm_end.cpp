// The end of every operation: the release of the administration plane's lock
// and its reply, the end itself (final lines, system-log records, reload,
// reboot or restart, the command client released, the record freed, the
// daemon ready for the next operation), the pre-start abort of operations
// refused before the machine started, and the release of the record.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "inst_safety.h"
#include "instcomm_disk.h"
#include "instcomm_file.h"
#include "instcomm_log.h"
#include "instcomm_sp.h"
#include "instmgr_server.h"
#include "noderoot.h"
#include "platform.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"
#include "swd/loop.hpp"
#include "sysmgr.h"
#include "zorv_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char **environ;

namespace
{
constexpr uint32_t k_unlock_limit_s = 600;
constexpr const char *k_timeout_text = "Aborting install operation because of timeout\n";
constexpr uint32_t k_console_max = 8191;
constexpr uint32_t k_prune_tries = 3;
constexpr const char *k_add_ids_dir = "/var/log/install/instdb/add_ids/";
constexpr const char *k_log_dir = "/var/log/install/instdb/log/";
constexpr const char *k_replace_commit_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";
constexpr const char *k_prune_marker = "/var/log/install/instdb/rep_commit_remove_inactive_all_marker_file";
constexpr const char *k_issu_sync_file = "/var/log/install/instdb/issu_in_progress.txt";
constexpr const char *k_prune_tool = "/pkg/bin/swprune.py";
constexpr const char *k_default_prestart_text = "Install manager hit an error while processing this command.\n";

// Results of nodes that their own states have reported already.
bool reported_by_state(uint64_t rc)
{
    switch (rc) {
    case INSTMGR_RC_DISK_SHORT:
    case INSTCOMM_RC_PROC_NOT_RESTARTED:
    case INSTCOMM_RC_RELOAD_FROM_ADMIN:
    case INSTCOMM_RC_RELOAD_FROM_ADMIN2:
    case INSTCOMM_RC_VERIFY_ANOMALY:
    case INSTCOMM_RC_VERIFY_RESTARTED:
        return true;
    default:
        return false;
    }
}

// One line per node whose error no state reported (level and console as for
// the final lines, which they follow).
void report_failed_nodes(const instmgr_fsm_operation &op, char level, uint32_t console)
{
    for (uint32_t i = 0; i < op.node_cnt && op.node_tbl != nullptr; ++i) {
        const instmgr_fsm_node_rec &n = op.node_tbl[i];
        if (n.last_error == 0 || reported_by_state(n.last_error))
            continue;
        uint32_t nodeid = 0;
        char name[32] = "";
        nodeid_from_InternalEtherIPAddr(n.nodeid, &nodeid);
        instmgr_ports.node_name(nodeid, name, sizeof name);
        if (n.last_text[0] != '\0')
            instmgr_log_internal(level, console, "node %s: %s", name, n.last_text);
        else
            instmgr_log_internal(level, console, "node %s: encountered an error\n", name);
    }
}

// Runs the prune tool by its path, no shell; true when it exited with 0.
bool run_prune_tool()
{
    std::string path = swd::root_path(k_prune_tool);
    char *argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void trigger_inactive_removal()
{
    if (::access(swd::root_path(k_prune_marker).c_str(), F_OK) != 0)
        return;
    INSTMGR_LOG("INFO: Auto inactive pkgs removal marker found\n");
    for (uint32_t i = 0; i < k_prune_tries; ++i) {
        if (run_prune_tool()) {
            INSTMGR_LOG("DEBUG: install remove inactive all is triggered\n");
            yoss_errmsg(&yoss_msg_rec_instmgr_rep_com_remove_started, 2);
            return;
        }
        INSTMGR_LOG("ERROR: Failed to trigger install remove inactive all\n");
    }
    yoss_errmsg(&yoss_msg_rec_instmgr_rep_com_remove_trigger_failure, 2);
    if (swd::op_kind_call(&instmgr_op_kind::delete_rep_commit_remove_marker, "delete_rep_commit_remove_marker_file",
                          INSTMGR_RC_FAILED) != 0) {
        ::unlink(swd::root_path(k_prune_marker).c_str());
        instcomm_sync_node_fs();
    }
}

bool whole_system_reload(const instmgr_fsm_operation *op)
{
    return op != nullptr && (op->fsm_op.system_op != 0 || op->fsm_op.crvm_smu_op != 0) && op->fsm_op.system_reload != 0;
}

// The reboot or reload of the nodes that the end of the operation asks
// for: the text that says so, or nullptr when it asks for none (the whole
// system's reload says for itself whether it could be started).
const char *reload_notice(const instmgr_fsm_operation *op, uint32_t reboot, uint32_t reload)
{
    if (whole_system_reload(op) || (reboot == 0 && reload == 0) || inst_marker_exists("/tmp/inst_debug_skip_reload"))
        return nullptr;
    return reboot != 0 ? "The system will be rebooted to complete install operation %d\n"
                       : "The system will be reloaded to complete install operation %d\n";
}

// Step 8 of the end: at most one reload, reboot or restart.
void reload_or_restart(const instmgr_fsm_operation *op, uint32_t restart, uint32_t reboot, uint32_t reload)
{
    uint32_t id = gl.operation_id;
    if (whole_system_reload(op)) {
        yoss_errmsg(&yoss_msg_rec_instmgr_system_reload_info, 2, id);
        INSTMGR_LOG("The whole system will be reloaded to complete install operation %d\n", id);
        instmgr_note_reload_announced();
        if (instmgr_fsm_sys_reload() != 0) {
            INSTMGR_LOG("Something wrong with system upgrade. System will not be reloaded to complete install "
                        "operation %d\n",
                        id);
        } else if (::access(swd::root_path(k_replace_commit_marker).c_str(), F_OK) == 0) {
            instmgr_log_internal('I', gl.sync_op, "Commit for this operation will be done post reload\n");
            yoss_errmsg(&yoss_msg_rec_instmgr_replace_commit_pending, 2);
        }
    } else if ((reboot != 0 || reload != 0) && inst_marker_exists("/tmp/inst_debug_skip_reload")) {
        zorv_syslog(6, "DEBUG skip reloading the system to complete install operation %d\n", id);
        INSTMGR_LOG("DEBUG skip reloading the system\n");
    } else if (reboot != 0) {
        yoss_errmsg(&yoss_msg_rec_instmgr_sdr_reboot_info, 2, id);
        INSTMGR_LOG("The system will be rebooted to complete install operation %d\n", id);
        instmgr_fsm_send_node_reload(id, 0);
    } else if (reload != 0) {
        yoss_errmsg(&yoss_msg_rec_instmgr_sdr_reload_info, 2, id);
        INSTMGR_LOG("The system will be reloaded to complete install operation %d\n", id);
        instmgr_fsm_send_node_reload(id, 0);
    } else if (restart != 0) {
        yoss_errmsg(&yoss_msg_rec_instmgr_instmgr_restart_info, 2, id);
        INSTMGR_LOG("Instmgr process will be restarted to complete install operation %d\n", id);
        sysmgr_restart_self();
        INSTMGR_LOG("%s: Failed to restart itself with sysmgr\n", "instmgr_handle_reload");
        std::exit(-1);
    }
}

void free_strs(char ***list, uint32_t count)
{
    if (*list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        std::free((*list)[i]);
    std::free(*list);
    *list = nullptr;
}

template <typename T> void free_ptr(T *&p)
{
    std::free(p);
    p = nullptr;
}

void free_record_lists(instmgr_fsm_operation &op)
{
    instmgr_fsm_input &in = op.fsm_input;
    free_strs(&in.pkgs, in.pkg_cnt);
    free_ptr(in.pkg_repos);
    free_ptr(in.add_ids);
    free_strs(&in.sp_names, in.sp_name_cnt);
    if (auto free_beside = swd::op_kind_step(&instmgr_op_kind::free_beside_record, nullptr))
        free_beside(&op);
    free_ptr(op.verify_locations);
    free_ptr(op.verify_tbl);
    // A node whose agent went down after its last answer may still have its
    // agent-down wait running: it goes with the table.
    for (uint32_t i = 0; op.node_tbl != nullptr && i < op.node_cnt; ++i)
        instmgr_stop_node_timer(&op.node_tbl[i]);
    free_ptr(op.node_tbl);
    op.node_cnt = 0;
    free_ptr(op.add_src);
    free_strs(&op.add_pkgs, op.add_pkg_cnt);
    if (op.add_enc_pwd != nullptr) {
        explicit_bzero(op.add_enc_pwd, std::strlen(op.add_enc_pwd));
        free_ptr(op.add_enc_pwd);
    }
    free_ptr(op.add_user);
    free_ptr(op.add_server);
    free_ptr(op.add_path);
    free_strs(&op.add_files, op.add_file_cnt);
    free_ptr(op.staging_dir);
    free_ptr(op.valid_info);
    free_strs(&op.valid_pkgs, op.valid_pkg_cnt);
    free_ptr(op.valid_pkg_repos);
    free_strs(&op.skipped_pkgs, op.skipped_pkg_cnt);
    free_ptr(op.skipped_pkg_repos);
    free_strs(&op.tmp_pkgs, op.valid_pkg_cnt);
    if (op.add_pwd_file != nullptr) {
        ::unlink(op.add_pwd_file);
        free_ptr(op.add_pwd_file);
    }
    if (op.add_pwd_key != nullptr) {
        explicit_bzero(op.add_pwd_key, std::strlen(op.add_pwd_key));
        free_ptr(op.add_pwd_key);
    }
    free_strs(&op.rmv_pkgs, op.rmv_pkg_cnt);
    free_ptr(op.rmv_pkg_repos);
    free_strs(&op.ignored_pkgs, op.ignored_pkg_cnt);
    free_strs(&op.commit_rpms, op.commit_rpm_cnt);
    instmgr_fsm_prep_op &p = op.fsm_prep_op;
    free_strs(&p.prep_pkgs, p.prep_pkg_cnt);
    free_strs(&p.prep_zorv_pkgs, p.prep_zorv_pkg_cnt);
    free_strs(&p.prep_tolv_pkgs, p.prep_tolv_pkg_cnt);
    free_ptr(p.nodeid_list);
    free_ptr(p.node_locs);
    for (uint32_t i = 0; i < p.pkg_grp_cnt && p.pkg_grp_list != nullptr; ++i) {
        free_ptr(p.pkg_grp_list[i].repo_path);
        free_strs(&p.pkg_grp_list[i].grp_pkgs, p.pkg_grp_list[i].pkg_cnt);
    }
    free_ptr(p.pkg_grp_list);
    free_ptr(p.base_iso);
    free_strs(&p.rpms, p.rpm_cnt);
    free_ptr(p.host_iso_smu);
    free_ptr(p.vmtypes);
    free_strs(&p.giso_rpms, p.giso_rpm_cnt);
    instmgr_fsm_swc_input &s = op.fsm_swc_input;
    free_ptr(s.swc_base_iso);
    free_strs(&s.swc_pkgs, s.swc_pkg_cnt);
    free_strs(&s.swc_rpms, s.swc_rpm_cnt);
    free_strs(&s.sorted_pkgs, s.sorted_pkg_cnt);
    instmgr_free_pkg_groups(&s.swc_pkg_list, static_cast<int32_t>(s.swc_pkg_list_cnt));
    instmgr_fsm_issu_op &i = op.fsm_issu_op;
    free_ptr(i.issu_base_iso);
    free_strs(&i.issu_rpms, i.issu_rpm_cnt);
    free_ptr(i.issu_vmtypes);
    free_strs(&i.issu_v2_pkgs, i.issu_v2_pkg_cnt);
    free_ptr(op.prep_clean_nodeids);
    free_ptr(op.prep_clean_node_locs);
    free_strs(&op.fsm_deact_input.deact_pkgs, op.fsm_deact_input.deact_pkg_cnt);
    free_strs(&op.fsm_deact_input.deact_tolv_pkgs, op.fsm_deact_input.deact_tolv_pkg_cnt);
    free_strs(&op.fsm_extract_input.extract_input_pkgs, op.fsm_extract_input.extract_input_cnt);
    free_strs(&op.extract_op_pkgs, op.extract_op_cnt);
    free_ptr(op.extract_op_repos);
    if (op.sp_detail != nullptr) {
        free_service_pack(op.sp_detail);
        op.sp_detail = nullptr;
    }
}

// Step 10 of the end: the daemon holds no operation any more.
void reset_operation_state()
{
    wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    gl.abort_rec = wirec_instmgr_abort{};
    gl.issu_op = 0;
    ::unlink(swd::root_path(k_issu_sync_file).c_str());
    gl.post_op_self_test_requested = 0;
    gl.send_sw_change = 0;
    gl.resume_state = 0;
    gl.resume_count = 0;
    __atomic_store_n(&xml_reload_sdr, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&xml_install_add, 0, __ATOMIC_RELEASE);
    {
        // A client that reattached while the end ran, after the end let the
        // operation's client go, saw the operation still in progress and
        // stayed: it goes with the operation, or it would wait for a release
        // that no longer comes. A new start attaches its client only once the
        // flag is clear.
        std::lock_guard lk(swd::instcmd_mutex);
        gl.op_in_progress = 0;
        if (gl.instcmd_hdl != nullptr) {
            INSTMGR_LOG("%s: to release instcmd\n", "instmgr_fsm_op_end");
            if (instmgr_release_cli(gl.instcmd_hdl, 0) == 0)
                gl.instcmd_hdl = nullptr;
        }
    }
    gl.is_reload = 0;
    gl_op_req_data[0] = '\0';
    for (char *&t : gl.req_status_text)
        free_ptr(t);
    free_ptr(gl.cur_subop_text);
    instmgr_edm_update_request_status("No install operation in progress", 0);
}

// Sends the text to the attached command client, or keeps it in con_output
// when none is attached; true when a client was sent it.
bool show_user(const char *func, const char *text)
{
    std::lock_guard lk(swd::instcmd_mutex);
    if (gl.instcmd_hdl != nullptr) {
        wirec_instcmd_console_message m{};
        m.text = const_cast<char *>(text);
        WIREC_SET(&m, 1);
        int crc = instmgr_instcmd_console_message(gl.instcmd_hdl, &m);
        if (crc != 0)
            INSTMGR_LOG("ERROR! %s failed to send console message: crc=%d\n", func, crc);
        return crc == 0;
    }
    std::free(con_output);
    con_output = strdup(text);
    return false;
}

// The final lines of the operation: the reload notice (the operator hears
// that the nodes go down before the success line) and "finished
// successfully", or "aborted". Level 'C' shows them on the console only,
// console 0 writes them to the log only.
void final_lines(const instmgr_fsm_operation &op, char level, uint32_t console)
{
    if (op.success != 0) {
        const char *notice = reload_notice(&op, op.fsm_op.sdr_reboot, op.fsm_op.sdr_reload);
        if (notice != nullptr && gl.op_in_progress != 0)
            instmgr_log_internal(level, console, notice, gl.operation_id);
        instmgr_log_internal(level, console, "Install operation %d finished successfully\n", gl.operation_id);
    } else if (op.abort != 0) {
        instmgr_log_internal(level, console, "Install operation %d aborted\n", gl.operation_id);
    }
}

// An operation without "synchronous" that aborted shows its client what it
// logged for a synchronous one before its final line (the abort's reason);
// the texts of one that finished are left in its log.
void show_reason(const instmgr_fsm_operation &op)
{
    if (op.abort != 0 && op.success == 0)
        instmgr_log_show_held();
    else
        instmgr_log_close_held();
}

// The alarm of a manual reload still to be done: its two lines (level and
// console as for the final lines); the operation that left the marker, or 0
// when there is none.
uint32_t manual_reload_alarm(char level, uint32_t console)
{
    uint32_t marked = 0;
    if (instmgr_manual_reload_pending(&marked) == 0)
        return 0;
    instmgr_log_internal(level, console, "Explicit system reload needed for [de]activation of software via op id %u.\n",
                         marked);
    instmgr_log_internal(level, console, "Please trigger a System Reload else system will be in inconsistent state\n");
    return marked;
}

void prestart_abort_on_loop()
{
    if (gl.fctx != nullptr)
        gl.fctx->prestart_failed = 1;
    instmgr_fsm_op_release_lock();
}
} // namespace

extern "C" uint64_t instmgr_remove_matching(const char *dir, const char *pattern)
{
    swd::UniqueFd dfd(::open(swd::root_path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd)
        return INSTMGR_RC_ERRNO(errno);
    swd::DirPtr d(::fdopendir(::dup(dfd.get())));
    if (!d)
        return INSTMGR_RC_ERRNO(errno);
    while (dirent *e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            ::fnmatch(pattern, e->d_name, 0) != 0)
            continue;
        struct stat st {
        };
        if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        ::unlinkat(dfd.get(), e->d_name, 0);
    }
    return 0;
}

extern "C" void instmgr_fsm_show_user(const char *func, const char *text)
{
    show_user(func, text);
}

namespace
{
// The release of a lock that no running operation holds (one cut off before
// this daemon went active) is told by its context's description: the one
// whose answer ends what the cut-off operation left, and the one whose
// answer ends nothing. An operation begun while such a release was out is
// not the one it releases: the answer neither ends it nor speaks to its
// client.
constexpr const char *k_unheld_ending = "instmgr_unset_op of a cut-off operation";
constexpr const char *k_unheld_only = "instmgr_unset_op of no operation";

enum class Unheld { no, ending, only };

Unheld unheld_kind(const instcm_cxt *cxt)
{
    if (cxt == nullptr)
        return Unheld::no;
    if (std::strcmp(cxt->desc, k_unheld_ending) == 0)
        return Unheld::ending;
    return std::strcmp(cxt->desc, k_unheld_only) == 0 ? Unheld::only : Unheld::no;
}

// Whether the answer (or the time limit) of an unheld release ends what the
// cut-off operation left: not when another operation runs by now.
bool unheld_release_ends(Unheld kind)
{
    return kind == Unheld::ending && gl.op_in_progress == 0 && gl.fctx == nullptr;
}
} // namespace

extern "C" int32_t instmgr_fsm_evt_tolv_instmgr_unset_op(instcm_cxt *cxt, instcm_evt *)
{
    const Unheld unheld = unheld_kind(cxt);
    if (unheld != Unheld::no && is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out releasing the plane's lock that no operation holds\n");
        instcm_cxt_free(cxt);
        if (unheld_release_ends(unheld))
            instmgr_fsm_op_end();
        return 0;
    }
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out sending check_n_set_op from tolv_instmgr. Abort install operation\n");
        instmgr_fsm_show_user("instmgr_fsm_evt_tolv_instmgr_unset_op", k_timeout_text);
        // No answer came: the operation ends now and its context goes, so a
        // late answer finds no valid context and cannot end a later one.
        instcm_cxt_free(cxt);
        instmgr_fsm_op_end();
        return 0;
    }
    if (!gl.tolv_instmgr_connected) {
        INSTMGR_LOG("WARNING: tolv_instmgr is not online.\n");
        return 1;
    }
    wirec_tolv_sdr_check_n_set_op_req req = swd::lock_request(0);
    if (unheld != Unheld::no) {
        // The operation that took the lock was cut off.
        req.aborted = 1;
        WIREC_SET(&req, 3);
    } else if (instmgr_fsm_operation *op = gl.fctx) {
        req.aborted = op->aborted != 0;
        WIREC_SET(&req, 3);
        uint32_t cur = op->fsm_op.current_action;
        req.sdr_act_deact =
            op->fsm_op.system_op == 0 && instmgr_op_kind_or_none(cur)->sw_change != INSTMGR_SW_CHANGE_NONE;
        WIREC_SET(&req, 4);
        req.action = cur;
        WIREC_SET(&req, 6);
        req.deact_nothing = instmgr_op_kind_or_none(op->fsm_input.action[0])->sw_change == INSTMGR_SW_CHANGE_REMOVES &&
                            op->fsm_deact_input.deact_pkg_cnt == 0 && op->fsm_deact_input.deact_tolv_pkg_cnt == 0;
        WIREC_SET(&req, 7);
        // The plane keeps the operation's id as one its SDR gave, also for
        // an operation that sent it no other request.
        if (gl.operation_id != 0) {
            req.op_id = gl.operation_id;
            WIREC_SET(&req, 9);
        }
    }
    if (uint64_t rc = tolv_instmgr_sdr_check_n_set_op(gl.tolv_instmgr_hdl, &req, cxt); rc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_unset_op(unlock) request to tolv_instmgr, rc=%ld\n",
                    "instmgr_fsm_evt_tolv_instmgr_unset_op", static_cast<long>(rc));
    else if (unheld != Unheld::no)
        INSTMGR_LOG("Sent request to release the lock no operation holds\n");
    else
        INSTMGR_LOG("Sent request to unlock tolvaran state machine\n");
    return 1;
}

extern "C" void instmgr_fsm_op_release_lock(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->has_fsm_lock == 0) {
        instmgr_fsm_op_end();
        return;
    }
    instcm_cxt *cxt = instcm_cxt_calloc(&gl.unset_op_tmpl, "instmgr_unset_op");
    if (cxt == nullptr) {
        // Without a context the lock cannot be released; the operation must
        // still end, as when the request cannot be queued.
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_fsm_op_release_lock", __LINE__);
        instmgr_fsm_op_end();
        return;
    }
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, cxt, instmgr_fsm_evt_tolv_instmgr_unset_op,
                                               k_unlock_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", "instmgr_fsm_op_release_lock", static_cast<long>(rc));
        instcm_cxt_free(cxt);
        instmgr_fsm_op_end();
    }
}

extern "C" void instmgr_fsm_unset_op_reply_handler(const wirec_tolv_sdr_check_n_set_op_reply *reply, uint64_t flags,
                                                   uint64_t error, void *context)
{
    auto *cxt = static_cast<instcm_cxt *>(context);
    instcm_cxt_evt_dequeue(cxt);
    const Unheld unheld = unheld_kind(cxt);
    if (error != 0) {
        INSTMGR_LOG("unset lock reply handler received CAPI error: %d\n", static_cast<int>(error));
    } else if ((flags & 1u) != 0 && reply != nullptr) {
        if (reply->err_no != 0) {
            std::fputs(" tolvaran busy\n", stderr);
            INSTMGR_LOG("ERROR! failed to release the lock on Admin (%d)\n", reply->err_no);
        }
    } else {
        INSTMGR_LOG("unset lock reply handler received unexpected  CAPI flags: %x\n", static_cast<unsigned>(flags));
    }
    // The alarm names the operation that left the marker; where DONE already
    // put it in the log, before the final lines, it goes to the console only.
    if (unheld != Unheld::no) {
        instcm_cxt_free(cxt);
        if (!unheld_release_ends(unheld)) {
            INSTMGR_LOG("The plane's lock that no operation holds is released\n");
            return;
        }
    }
    const bool logged = gl.fctx != nullptr && gl.fctx->end_logged != 0;
    if (uint32_t marked = manual_reload_alarm(logged ? 'C' : 'I', 1); marked != 0)
        yoss_errmsg(&yoss_msg_rec_instmgr_sdr_trigger_system_reload, 6, marked);
    if (unheld == Unheld::no)
        instcm_cxt_free(cxt);
    instmgr_fsm_op_end();
}

extern "C" void instmgr_fsm_release_unheld_lock(uint32_t ends_cut_off_op)
{
    // A running operation holds the lock or is about to take it: it is not
    // released from under it.
    if (gl.fctx != nullptr || gl.op_in_progress != 0)
        return;
    instcm_cxt *cxt = instcm_cxt_calloc(&gl.unset_op_tmpl, ends_cut_off_op != 0 ? k_unheld_ending : k_unheld_only);
    if (cxt == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return;
    }
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, cxt, instmgr_fsm_evt_tolv_instmgr_unset_op,
                                               k_unlock_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        instcm_cxt_free(cxt);
    }
}

extern "C" uint32_t instmgr_fsm_log_final_lines(instcomm_rp_sync_push_cb_t pushed, void *ctx)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr || op->prestart_failed != 0 || gl.op_in_progress == 0 || (op->success == 0 && op->abort == 0))
        return 0;
    // In the log as the end orders them: the alarm that the lock's release
    // writes, then the final lines and the nodes' errors; the end adds only
    // its "Ending operation" line, which a route processor that takes over
    // writes itself.
    show_reason(*op);
    manual_reload_alarm('I', 0);
    final_lines(*op, 'I', 0);
    report_failed_nodes(*op, 'I', 0);
    op->end_logged = 1;
    return instmgr_push_op_log_to_rps(pushed, ctx) == 0 ? 1 : 0;
}

extern "C" void instmgr_fsm_op_end(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    uint32_t restart = op != nullptr ? op->fsm_op.instmgr_proc_restart : 0;
    uint32_t reboot = op != nullptr ? op->fsm_op.sdr_reboot : 0;
    uint32_t reload = op != nullptr ? op->fsm_op.sdr_reload : 0;
    if (op != nullptr) {
        show_reason(*op);
        final_lines(*op, op->end_logged != 0 ? 'C' : 'I', 1);
    }
    if (op != nullptr && op->success != 0) {
        yoss_errmsg(&yoss_msg_rec_instmgr_operation_success, 2, gl.operation_id);
    } else if (op != nullptr && op->abort != 0) {
        if (op->prestart_failed == 0)
            yoss_errmsg(&yoss_msg_rec_instmgr_operation_abort, 3, gl.operation_id);
    }
    if (gl.op_in_progress == 0) {
        INSTMGR_LOG("Error: no pending install operation to end\n");
        instmgr_rp_sync_restart_mfl();
        trigger_inactive_removal();
        return;
    }
    if (op != nullptr) {
        report_failed_nodes(*op, op->end_logged != 0 ? 'C' : 'I', 1);
        if (op->prestart_failed == 0)
            INSTMGR_LOG("........Ending operation %d........\n", gl.operation_id);
    }
    instmgr_log_internal('I', gl.sync_op, "Ending operation %d\n", gl.operation_id);
    if (op != nullptr && op->success != 0) {
        const instmgr_op_kind *kind = instmgr_op_kind_or_none(op->fsm_op.current_action);
        if (kind->sw_change != INSTMGR_SW_CHANGE_NONE || kind->status_at_end)
            instmgr_send_system_status_at_end();
    }
    // Released under the lock under which a disconnecting client's handle
    // leaves gl before it is destroyed, so the handle stays valid meanwhile.
    pthread_mutex_lock(&instmgr_instcmd_lock);
    if (gl.instcmd_hdl != nullptr) {
        INSTMGR_LOG("%s: to release instcmd\n", "instmgr_fsm_op_end");
        if (instmgr_release_cli(gl.instcmd_hdl, 0) == 0)
            gl.instcmd_hdl = nullptr;
    }
    pthread_mutex_unlock(&instmgr_instcmd_lock);
    gl.sync_op = 0;
    gl.no_optim_add = 0;
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    instmgr_remove_matching(k_add_ids_dir, "*-sp*");
    instmgr_install_rpm_mdata_cleanup();
    instcomm_clear_install_logs(swd::root_path(k_log_dir).c_str());
    INSTMGR_LOG("FSM_OP.system_reload:%d , sdr_reboot:%d, sdr_reload:%d, instmgr_restart:%d\n",
                op != nullptr ? op->fsm_op.system_reload : 0, reboot, reload, restart);
    reload_or_restart(op, restart, reboot, reload);
    if (op != nullptr) {
        op->fsm_op.crvm_smu_op = 0;
        op->host_smu_op = 0;
        op->has_fsm_lock = 0;
        instmgr_fsm_free_op_ctx();
    }
    reset_operation_state();
    instmgr_rp_sync_restart_mfl();
    trigger_inactive_removal();
}

extern "C" void instmgr_fsm_free_op_ctx(void)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    free_record_lists(*op);
    // The request view reads the record on its own thread under this mutex.
    pthread_mutex_lock(&gl_req_status_mutex);
    gl.fctx = nullptr;
    pthread_mutex_unlock(&gl_req_status_mutex);
    instcm_cxt_evt_dequeue(&op->cxt);
    instcm_cxt_free(&op->cxt);
}

extern "C" void instmgr_fsm_op_prestart_abort(char *text, uint32_t size)
{
    if (gl.op_in_progress == 0)
        return;
    if (text != nullptr && size != 0 && text[0] == '\0')
        std::snprintf(text, size, "%s", k_default_prestart_text);
    std::string shown = text != nullptr ? text : k_default_prestart_text;
    if (shown.size() > k_console_max)
        shown.resize(k_console_max);
    shown += '\n';
    if (show_user("instmgr_fsm_op_prestart_abort", shown.c_str()))
        swd::instcmd_note_start_text_shown();
    // The end belongs to the reactor, which owns the record and the lock's
    // request; an entry point's thread hands it over.
    reactor_t *loop = gl.reactor_loop;
    if (loop != nullptr && !reactor_in_loop_thread(loop) && swd::post(loop, prestart_abort_on_loop) == 0)
        return;
    prestart_abort_on_loop();
}
