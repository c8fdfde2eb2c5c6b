// What the operations' entry points share: beginning the operation, the
// first event under its guard, the end of a failed start, and the common
// sequence of the operations that take packages by words (prepare,
// activate, deactivate, remove, extract), which each operation's rules
// (ops/<op>/instmgr_<op>_entry.cpp) complete. They run on the caller's
// thread and touch the machine only through the guarded poster and the
// request-context queue.
#include "generic/instmgr_entry.h"
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "inst_safety.h"
#include "instcomm_pkgkind.h"
#include "swd/format.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// Kept as an absolute path: file_exists and the unlink put it under swd::root_path, while the push
// to the other RPs names the file by its base name alone.
constexpr const char *k_replace_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";
constexpr uint32_t k_wildcard_limit_s = 300;
constexpr uint32_t k_user_log_max = 32;

// Lists built by the argument processing until the record owns them.
struct Lists {
    char **pkgs = nullptr;
    uint32_t *repos = nullptr;
    uint32_t cnt = 0;
    uint32_t *ids = nullptr;
    uint32_t id_cnt = 0;
    ~Lists()
    {
        // The pointer is tested in the loop condition, so a count without a list frees nothing;
        // free accepts the null pointers below.
        for (uint32_t i = 0; pkgs != nullptr && i < cnt; ++i)
            std::free(pkgs[i]);
        std::free(pkgs);
        std::free(repos);
        std::free(ids);
    }
};
} // namespace

namespace swd::entry
{
bool file_exists(const char *abs_path)
{
    struct stat st {
    };
    // Whatever makes stat fail, a missing directory or a denied search alike, reads as "not
    // there".
    return ::stat(swd::root_path(abs_path).c_str(), &st) == 0;
}

std::string_view word(const wirec_instcmd_install_operation_start *req, uint32_t i)
{
    // The index is checked before the element is read; a null entry reads the same as a word past
    // the end.
    if (req == nullptr || req->argv == nullptr || i >= req->argc || req->argv[i] == nullptr)
        return {};
    return req->argv[i];
}

bool has_user(const wirec_instcmd_install_operation_start *req)
{
    // Both the presence bit and the pointer are needed; an empty name still counts as a user.
    return req != nullptr && WIREC_HAS(req, 1) && req->user_name != nullptr;
}

bool user_for_log(const wirec_instcmd_install_operation_start *req, std::string &user)
{
    if (has_user(req)) {
        // strnlen stops the scan at the limit, so a name of 40 bytes is logged as its first 32.
        user.assign(req->user_name, strnlen(req->user_name, k_user_log_max));
        return true;
    }
    user = "unknown";
    return false;
}

void copy_text(char *dst, size_t size, std::string_view src)
{
    // size must be at least 1, since size - 1 is unsigned. With size 8 and a source of 10 bytes, 7
    // are copied and dst[7] is the terminator.
    size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool begin(uint64_t *rc)
{
    *rc = instmgr_fsm_op_init();
    return *rc == 0 || *rc == INSTMGR_RC_NOMEM;
}

uint64_t post_first_event()
{
    instmgr_fsm_operation *op = gl.fctx;
    // An event already sent for this operation counts as success, so a second call posts nothing.
    if (op != nullptr && __atomic_load_n(&op->event_sent, __ATOMIC_ACQUIRE) != 0)
        return 0;
    int32_t rc = INSTMGR_FSM_POST(EV_INST_CHECK_TOLVARAN_OP, ev_inst_check_tolvaran_op);
    // The poster answers a negative errno: -12 goes back as INSTMGR_RC_ERRNO(12).
    if (rc < 0)
        return INSTMGR_RC_ERRNO(static_cast<uint32_t>(-rc));
    return 0;
}

void set_actions(instmgr_fsm_operation *op, std::initializer_list<uint32_t> actions)
{
    // The caller keeps the list within the action array; start_with_args passes one or two codes.
    uint32_t i = 0;
    for (uint32_t a : actions)
        op->fsm_input.action[i++] = a;
    op->fsm_input.action_cnt = i;
}

uint64_t fail_start(uint64_t rc, char *err, uint32_t err_len)
{
    // The abort needs a buffer for its text, so a local one stands in when the caller gave none;
    // that text is then dropped.
    char local[INSTMGR_ERROR_TEXT_LEN] = {};
    if (err == nullptr || err_len == 0)
        instmgr_fsm_op_prestart_abort(local, sizeof local);
    else
        instmgr_fsm_op_prestart_abort(err, err_len);
    return rc;
}

bool wildcards_to_inactive_list(instmgr_fsm_operation *op, uint32_t wildcard, uint64_t *rc)
{
    // *rc stays untouched here, and false sends start_with_args on to post the first event itself.
    if (!wildcard)
        return false;
    INSTMGR_LOG("CAPI req for repo\n");
    // Marked before the request leaves: its reply runs on the reactor
    // and may come back before this thread would get further.
    op->wildcard_pending = 1;
    if (int32_t q = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt, instmgr_get_inactive_pkgs_req,
                                              k_wildcard_limit_s);
        q != 0) {
        // No reply will come for a request that was not queued, so the mark is taken back. True
        // with *rc set makes the caller end the start.
        op->wildcard_pending = 0;
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", "start_with_args", static_cast<long>(q));
        *rc = INSTMGR_RC_FAILED;
        return true;
    }
    *rc = 0;
    return true;
}

uint64_t start_with_args(const instmgr_args_rules &rules, wirec_instcmd_install_operation_start *req, char *err,
                         uint32_t err_len)
{
    // Refused before begin, so there is no started operation to abort.
    if (req == nullptr)
        return INSTMGR_RC_NULL;
    uint64_t rc = 0;
    // Another operation holds the daemon here; going through fail_start would abort a start that
    // is not ours.
    if (!begin(&rc))
        return rc;
    if (rc != 0)
        return fail_start(rc, err, err_len);
    instmgr_fsm_operation *op = gl.fctx;
    // Remembered once, so that the failure path deletes the marker only if it was there when this
    // start began.
    const bool marker = rules.replace_marker && file_exists(k_replace_marker);
    if (marker) {
        char name[] = "replace_commit_marker_file.txt";
        char *names[] = {name};
        // A failed push is only logged and the start goes on.
        if (instmgr_ports.rp_push(names, 1, 2, 2, 0, nullptr, nullptr) != 0)
            INSTMGR_LOG("ERROR: Failed to send the %s to other RPs Ignored as it may be synced later at the end of "
                        "operation\n",
                        name);
    }
    // From here on each failure leaves through this lambda, which clears the marker before the
    // abort; the direct unlink is the fallback when the operation kind's own deletion reports an
    // error.
    auto failed = [&](uint64_t code) {
        if (marker && swd::op_kind_call(&instmgr_op_kind::delete_replace_commit_marker,
                                        "delete_replace_commit_marker_file", INSTMGR_RC_FAILED) != 0) {
            INSTMGR_LOG("ERROR: Deleting the replace commit marker file\n");
            ::unlink(swd::root_path(k_replace_marker).c_str());
        }
        return fail_start(code, err, err_len);
    };

    Lists l;
    uint32_t wildcard = 0;
    std::vector<char> cmd(INSTMGR_COMMAND_LEN);
    rc = process_args(rules, req, cmd.data(), INSTMGR_COMMAND_LEN, &l.pkgs, &l.repos, &l.cnt, &l.ids, &l.id_cnt, err,
                      err_len, &wildcard);
    // The record may have gone or been replaced during the word processing; op must not be touched
    // then, and an rc of 0 is turned into a failure.
    if (rc != 0 || gl.fctx != op)
        return failed(rc != 0 ? rc : INSTMGR_RC_FAILED);
    op->cli_id_cnt = l.id_cnt;
    copy_text(op->command, sizeof op->command, cmd.data());
    if (!has_user(req)) {
        INSTMGR_LOG("Username information missing\n");
        return failed(INSTMGR_RC_NO_USER);
    }
    copy_text(op->user, sizeof op->user, req->user_name);
    // With packages the record gets two actions, first_with_pkgs and then action; without
    // packages, or with first_with_pkgs 0, just the one.
    if (rules.first_with_pkgs != 0 && l.cnt > 0)
        set_actions(op, {rules.first_with_pkgs, rules.action});
    else
        set_actions(op, {rules.action});
    // Runs after the actions are chosen, so a count changed here does not alter them. An error is
    // logged and the start continues with the list.
    if (rules.drop_smu_bases && gl.pkg_fmt_info.is_new_pkg_fmt && l.cnt > 0) {
        if (uint64_t r = instcomm_remove_base_pkg_if_smu_present(l.pkgs, l.repos, &l.cnt); r != 0)
            INSTMGR_LOG("Failed to remove base rpm from input list: 0x%lx\n", static_cast<unsigned long>(r));
    }
    // Ownership moves to the record: the exchange leaves null and 0 in Lists, so its destructor
    // cannot free the same memory again. Ids that the rules do not keep stay behind and are freed
    // on return.
    op->fsm_input.pkgs = std::exchange(l.pkgs, nullptr);
    op->fsm_input.pkg_repos = std::exchange(l.repos, nullptr);
    op->fsm_input.pkg_cnt = std::exchange(l.cnt, 0);
    if (rules.keep_ids) {
        op->fsm_input.add_ids = std::exchange(l.ids, nullptr);
        op->fsm_input.add_id_cnt = std::exchange(l.id_cnt, 0);
    }
    // Comes after the record is filled, because the plane's reply may run on the reactor before
    // this call returns. True ends the start here, without posting the first event.
    if (rules.to_plane != nullptr && rules.to_plane(op, wildcard, &rc))
        return rc != 0 ? failed(rc) : 0;
    if (uint64_t r = post_first_event(); r != 0)
        return failed(r);
    return 0;
}
} // namespace swd::entry
