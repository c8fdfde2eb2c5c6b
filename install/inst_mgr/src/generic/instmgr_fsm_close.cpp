// The three entry actions that close an operation: SUCCESS marks it
// successful (with the manual-reload marker and the lost-configuration
// check), ABORT marks it aborted and runs the abort handler its failing state
// installed, DONE removes its checkpoints from every route processor and
// releases the administration plane's lock.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "instcomm_file.h"
#include "noderoot.h"
#include "pkgdist_data_send.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr uint32_t k_loc_instdb = 2;
constexpr uint32_t k_card_class_rp = 1;
constexpr uint32_t k_restart_manual_reload = 2;
constexpr const char *k_removed_cfg_dir = "/misc/config/config/lr/removed_cfg/";
constexpr const char *k_replace_commit_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";

// The default ending of an abort: the record is marked and the machine moves
// on to the agents' status check.
void default_abort_end()
{
    instmgr_fsm_operation *op = gl.fctx;
    gl.op_failure_rc = 0;
    if (op != nullptr)
        op->abort = 1;
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

// The most recently changed file of the removed-configuration directory
// (its first 31 characters), or "".
std::string newest_removed_cfg()
{
    swd::DirPtr dir(::opendir(swd::root_path(k_removed_cfg_dir).c_str()));
    if (!dir)
        return "";
    std::string best;
    struct timespec best_time {
    };
    while (dirent *e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st {
        };
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        bool newer = best.empty() || st.st_mtim.tv_sec > best_time.tv_sec ||
                     (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec >= best_time.tv_nsec);
        if (newer) {
            best = e->d_name;
            best_time = st.st_mtim;
        }
    }
    return best.substr(0, 31);
}

// Decimal value of a run of digits (what a number conversion reads).
unsigned long long leading_number(const std::string &s)
{
    return std::strtoull(s.c_str(), nullptr, 10);
}

// The file's name stem against the operation's start, both "%Y%m%d%H%M%S":
// the first six digits first, then the rest.
bool file_is_newer(const std::string &file, const char *start)
{
    std::string stem = file.substr(0, file.find('.')).substr(0, 14);
    std::string begin = start;
    unsigned long long a = leading_number(stem.substr(0, 6)), b = leading_number(begin.substr(0, 6));
    if (a != b)
        return a > b;
    unsigned long long c = stem.size() > 6 ? leading_number(stem.substr(6)) : 0;
    unsigned long long d = begin.size() > 6 ? leading_number(begin.substr(6)) : 0;
    return c > d;
}

void report_lost_config()
{
    std::string file = newest_removed_cfg();
    if (file.empty() || !file_is_newer(file, gl.op_start_time))
        return;
    instmgr_log_internal('I', 1, "Some config lost as part of current operation\n");
    instmgr_log_internal('I', 1, "To see lost config use cli: \"show configuration removed %s\"\n", file.c_str());
    instmgr_log_internal('I', 1, "To load lost config use cli: \"load configuration removed %s\"\n", file.c_str());
}

// Deletes a file of the install database on the other route processors.
// The sender removes its own copy only when the command completes, and no
// completion is asked for here.
uint64_t delete_on_other_rps(const char *name)
{
    char *names[] = {const_cast<char *>(name)};
    return instcomm_pkgdist_data_send_file_delete(names, 1, k_loc_instdb, instcomm_pkgdist_get_send_xact_id(),
                                                  k_card_class_rp, nullptr, 0, nullptr, nullptr, nullptr);
}

// Deletes a file of the install database on every route processor: the local
// copy at once.
uint64_t delete_everywhere(const char *name)
{
    uint64_t rc = delete_on_other_rps(name);
    ::unlink(swd::root_path(std::string(INSTMGR_INSTDB) + name).c_str());
    return rc;
}

void log_checkpoint_delete(uint64_t rc)
{
    if (rc != 0)
        INSTMGR_LOG("ERROR! failed pkgdist delete of fsm chkpt file, rc=%ld.\n", static_cast<long>(rc));
    else
        INSTMGR_LOG("Success sending pkgdist delete for fsm chkpt file.\n");
}

// The end's push of the log, then a second one, and only then the checkpoint's
// delete on the other route processors. Sent at once, the delete can reach
// them before the log: a route processor that takes over then finds no
// checkpoint and a log without the end, and closes as cut off an operation
// that finished. The second push: a receiver takes pushes of one file that
// overlap as one transfer, so the end's push, made while the pushes of the
// operation's last lines were still out, can complete with their content;
// the second starts once they are all over, and carries the end. A later
// operation begun meanwhile writes its own checkpoint over this one: nothing
// more is sent then.
constexpr uintptr_t k_second_push = uintptr_t{1} << 32;

void delete_checkpoint_after_log_push(uint64_t, uint32_t, uint32_t, void *ctx, pkgdist_node_status *, uint32_t)
{
    const auto tag = reinterpret_cast<uintptr_t>(ctx);
    const auto ended = static_cast<uint32_t>(tag & 0xffffffffu);
    if (gl.op_in_progress != 0 && static_cast<uint32_t>(gl.operation_id) != ended) {
        INSTMGR_LOG("Operation %u began before the log of operation %u reached the other RPs; its checkpoint "
                    "replaces the old one there\n",
                    static_cast<uint32_t>(gl.operation_id), ended);
        return;
    }
    if ((tag & k_second_push) == 0 && instmgr_push_op_log_to_rps(delete_checkpoint_after_log_push,
                                                                 reinterpret_cast<void *>(tag | k_second_push)) == 0)
        return;
    log_checkpoint_delete(delete_on_other_rps("operation_checkpoint"));
}
} // namespace

extern "C" void instmgr_fsm_op_success(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr) {
        op->success = 1;
        bool act_deact = instmgr_op_kind_or_none(op->fsm_op.current_action)->sw_change != INSTMGR_SW_CHANGE_NONE;
        if (gl.op_failure_rc == 0 && act_deact &&
            (op->fsm_prep_op.restart_type == k_restart_manual_reload ||
             op->fsm_swc_input.swc_restart_type == k_restart_manual_reload))
            instmgr_manual_reload_set(static_cast<uint32_t>(gl.operation_id));
        if (act_deact)
            report_lost_config();
    }
    instmgr_push_op_log_to_rps(nullptr, nullptr);
}

extern "C" uint64_t instmgr_fsm_default_abort(void)
{
    if (gl.abort_rec.reason == 2)
        instmgr_log_internal('I', gl.sync_op,
                             "Install operation aborted due to unexpected instmgr process restart or node reload\n");
    instcomm_clear_dir_content(swd::root_path("/install/tmp_staging/").c_str());
    if (gl.fctx != nullptr)
        gl.fctx->aborted = 1;
    return 0;
}

extern "C" void instmgr_fsm_op_abort(void *)
{
    std::free(gl.disk_precheck_text);
    gl.disk_precheck_text = nullptr;
    instmgr_fsm_default_abort();
    if (instmgr_fsm_operation *op = gl.fctx) {
        // Marked before its handler runs: a handler that ends early (a table
        // or a send that fails) still ends the operation as aborted, never
        // with neither end (no final line, and its client told success).
        op->abort = 1;
        // The reason reaches the operator even when the command does not
        // wait for the operation: the end line alone would say nothing.
        if (op->error_text[0] != '\0')
            instmgr_log_internal('I', 1, "%s\n", op->error_text);
        if (op->is_replace != 0 && ::access(swd::root_path(k_replace_commit_marker).c_str(), F_OK) == 0) {
            if (swd::op_kind_call(&instmgr_op_kind::delete_replace_commit_marker, "delete_replace_commit_marker_file",
                                  INSTMGR_RC_FAILED) != 0) {
                INSTMGR_LOG("ERROR: Deleting the replace commit marker file\n");
                ::unlink(swd::root_path(k_replace_commit_marker).c_str());
            } else {
                INSTMGR_LOG("DEBUG: commit marker file deleted on abort\n");
            }
        }
    }
    uint32_t id = gl.abort_rec.func;
    if (id == 0) {
        default_abort_end();
        return;
    }
    if (const instmgr_abort_kind *k = instmgr_abort_kind_of(id)) {
        k->run();
        if (k->then != nullptr)
            k->then();
        return;
    }
    // No state installs these ids; the operation still has to reach DONE.
    INSTMGR_LOG("ERROR! %s no handler for func %d\n", "instmgr_fsm_op_abort", id);
    default_abort_end();
}

extern "C" void instmgr_fsm_op_done(void *)
{
    instcomm_clear_dir_content(swd::root_path("/install/instmgr_cache/").c_str());
    std::free(gl.disk_precheck_text);
    gl.disk_precheck_text = nullptr;
    gl.op_failure_rc = 0;
    // The end goes into the log, and the log to the other route processors,
    // before the checkpoint goes (there once the log's push completed): a
    // daemon cut off from here on (the lock's release still out) finds the
    // operation ended, not one to resume or to close as aborted, whichever
    // route processor takes over.
    const auto ended = static_cast<uint32_t>(gl.operation_id);
    if (instmgr_fsm_log_final_lines(delete_checkpoint_after_log_push,
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(ended))) != 0)
        ::unlink(swd::root_path(std::string(INSTMGR_INSTDB) + "operation_checkpoint").c_str());
    else
        log_checkpoint_delete(delete_everywhere("operation_checkpoint"));
    instmgr_fsm_operation *op = gl.fctx;
    if (op != nullptr && instmgr_op_kind_or_none(op->fsm_op.current_action)->done_removes_prepare_chkpt &&
        op->declined != 1) {
        if (uint64_t rc = delete_everywhere("prepare_chkpt"); rc != 0)
            INSTMGR_LOG("ERROR! %s failed pkgdist delete of prepare chkpt file, rc=%ld\n", "instmgr_fsm_op_done",
                        static_cast<long>(INSTMGR_RC_ERRNO(rc)));
        else
            INSTMGR_LOG("%s succeeded pkgdist delete of prepare chkpt file\n", "instmgr_fsm_op_done");
    }
    gl.query_yesno_cb = nullptr;
    instmgr_fsm_op_release_lock();
}
