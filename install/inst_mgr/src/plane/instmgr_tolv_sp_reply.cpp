// The administration plane's answer to the service-pack download and the
// service-pack rules it applies: one SP per prepare or activate, no SP of a
// lower version than an active one, an SP already active or inactive is
// skipped, an SP's own rpms take the place of its name in the package list,
// and a deactivation takes out the rpms the system's script computes.
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_sp_lists.h"
#include "plane/instmgr_replies.h"

#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_sp.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Handed to posix_spawn, so the script runs with the daemon's own environment.
extern char **environ;

namespace
{
constexpr const char *k_sp_phrase = "to download packages from Sysadmin";
constexpr const char *k_debug_marker = "/tmp/enable_sp_debugs";
constexpr const char *k_swtasks = "/pkg/bin/swtasks.py";

// The bound check gives action 0 for an index outside the array.
uint32_t step_action(const instmgr_fsm_operation *op)
{
    uint32_t i = op->fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
}

// Posts the abort even when there is no operation record; only the error text needs one.
void abort_op()
{
    if (gl.fctx != nullptr)
        instmgr_fsm_set_error_text(k_sp_phrase);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// A failure code decides: nothing left to do ends the state, anything else
// aborts.
void decide(uint64_t rc)
{
    if (rc == INSTMGR_RC_NOTHING_LEFT)
        INSTMGR_FSM_POST(EV_INST_PREP_COMPLETE, ev_inst_prep_complete);
    else
        abort_op();
}

// Keeps the repository list at least as long as the package list, so that
// readers of the parallel list never run past it after the SP rules grew the
// package list (the sentinel entry after the last is 0).
void fit_repos(instmgr_fsm_input &in)
{
    // One slot more than the packages is asked for: 3 packages give 4 entries, and entry 3 is the
    // closing 0. Call this after each change of the package list.
    auto *grown = static_cast<uint32_t *>(std::realloc(in.pkg_repos, (in.pkg_cnt + 1) * sizeof(uint32_t)));
    if (grown == nullptr)
        return;
    // The pointer is replaced only after realloc succeeded, since a failed realloc leaves the old
    // block valid and still owned by the input.
    in.pkg_repos = grown;
    in.pkg_repos[in.pkg_cnt] = 0;
}

// The list function works on an array of names, so the single name is wrapped in an array of one.
// List and count are passed by address because both can change.
void remove_pkg(instmgr_fsm_input &in, const char *name)
{
    char *one[] = {const_cast<char *>(name)};
    instcomm_remove_from_list(&in.pkgs, &in.pkg_cnt, one, 1);
}

// An SP name joined into the script's argument: the characters of package
// file names only, so that the separators ":" and "#" stay unambiguous.
bool sp_name_ok(const char *name)
{
    // A leading "-" would look like an option to the script. A name of 255 characters is still
    // accepted, one of 256 is not.
    if (name == nullptr || name[0] == '\0' || name[0] == '-' || std::strlen(name) > 255)
        return false;
    for (const char *p = name; *p != '\0'; ++p) {
        char c = *p;
        // With this set "sp-1.2" passes, while "a:b" and "a#b" are refused, as is any name with a
        // space or a slash.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

// Runs the script by argument vector; true when it exited with 0.
bool run_swtasks(const std::vector<std::string> &args)
{
    // The argument array only borrows pointers, so this string and the caller's vector must stay
    // unchanged until the script has been started. The path serves as argument 0, and a null
    // pointer closes the array.
    std::string path = swd::root_path(k_swtasks);
    std::vector<char *> argv;
    argv.push_back(path.data());
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The script is started directly, with no shell to split or expand the joined names.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait while the script still runs, so the wait is repeated in that
    // case.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A script killed by a signal counts as failed, just like one with another exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Empties the reply's SP list. Pointer, count and presence bit are cleared together, so that the
// caller's later release of the reply does not free the names twice. It may be used only on the
// handler's own copy.
void drop_found_sps(wirec_tolv_sdr_download_sp_reply *reply)
{
    for (uint32_t i = 0; i < reply->found_sps_cnt && reply->found_sps != nullptr; ++i)
        std::free(reply->found_sps[i]);
    std::free(reply->found_sps);
    reply->found_sps = nullptr;
    reply->found_sps_cnt = 0;
    WIREC_CLEAR(reply, 3);
}

// Steps 6a-6b of the download answer: true when the handler is done.
bool prepare_activate_rules(instmgr_fsm_operation *op, wirec_tolv_sdr_download_sp_reply *reply, char **active,
                            uint32_t active_cnt, bool &dropped)
{
    // The caller has checked that the found list is present and holds at least one entry, so entry
    // 0 can be read. A true result means an event was posted; "dropped" tells the caller that the
    // list of found SPs is now empty.
    instmgr_fsm_input &in = op->fsm_input;
    char **found = reply->found_sps;
    // The choices are listed to the user, numbered from 1, before the operation is aborted.
    if (reply->found_sps_cnt > 1) {
        INSTMGR_LOG("SPERROR: %d SP's are specified on CLI\n", static_cast<int>(reply->found_sps_cnt));
        instmgr_log_internal('I', gl.sync_op, "Only 1 SP can be specified for this operation.\n");
        instmgr_log_internal('I', gl.sync_op, "   Please pick one of the following:\n");
        for (uint32_t i = 0; i < reply->found_sps_cnt; ++i)
            instmgr_log_internal('I', gl.sync_op, "  %d. %s\n", static_cast<int>(i + 1),
                                 found[i] != nullptr ? found[i] : "");
        abort_op();
        return true;
    }
    bool bundle = false;
    // One supported bundle image among the packages is enough to switch off both the version rule
    // and the test for an already active SP.
    for (uint32_t i = 0; i < in.pkg_cnt && !bundle; ++i)
        bundle = in.pkgs[i] != nullptr && instcomm_is_supported_bundle_iso(in.pkgs[i]) != 0;
    if (active_cnt == 0 || bundle || found[0] == nullptr)
        return false;
    // Only the pointers are copied, so sorting does not disturb the order of the reply's own list.
    // Entry 0 then stands for the highest active version.
    std::vector<char *> sorted(active, active + active_cnt);
    sort_spdescending(sorted.data(), static_cast<int>(sorted.size()));
    bool debug = inst_marker_exists(k_debug_marker) != 0;
    if (debug)
        INSTMGR_LOG("SPDEBUG: sp_names %s swp_sp_names %s\n", found[0], sorted[0]);
    char *pair[] = {found[0], sorted[0]};
    // The comparison is written for sorting in descending order and takes pointers to the names. A
    // positive result means the requested SP would come after the active one, so its version is
    // lower.
    if (desc_spcompare(&pair[0], &pair[1]) > 0) {
        instmgr_log_internal('I', gl.sync_op, "ERROR: Failed to activate SP %s\n", found[0]);
        instmgr_log_internal('I', gl.sync_op,
                             "    Lower version SP (%s) cannot be installed if a higher version SP (%s) is active\n",
                             found[0], sorted[0]);
        INSTMGR_LOG("SPERROR: SP %s is of lower version than active SP %s\n", found[0], sorted[0]);
        abort_op();
        return true;
    }
    bool is_active = false;
    // An equal version passes the rule above, so the name is compared with every active SP, not
    // just the highest.
    for (uint32_t i = 0; i < active_cnt && !is_active; ++i)
        is_active = active[i] != nullptr && std::strcmp(active[i], found[0]) == 0;
    if (is_active) {
        std::string name = found[0];
        remove_pkg(in, name.c_str());
        fit_repos(in);
        // The message is written only if other packages remain. If the SP was the sole input, the
        // count is now 0 and the state ends below without it.
        if (in.pkg_cnt != 0)
            instmgr_log_internal('I', gl.sync_op, "Skipping SP %s as it is already active.\n", name.c_str());
        // This frees the names that "found" points to, so nothing after it may read that list.
        drop_found_sps(reply);
        dropped = true;
    }
    if (debug)
        INSTMGR_LOG("SPDEBUG: count %d\n", static_cast<int>(in.pkg_cnt));
    // With nothing left to prepare or activate, the step ends as complete and not as an abort.
    if (in.pkg_cnt == 0) {
        INSTMGR_FSM_POST(EV_INST_PREP_COMPLETE, ev_inst_prep_complete);
        return true;
    }
    return false;
}

// Goes on without an SP: the packages left in the input go straight to the disk space check.
void no_sp_left()
{
    INSTMGR_LOG("SPINFO: There are No SP's specified in the list\n ");
    instmgr_start_disk_space_precheck();
}
} // namespace

extern "C" void instmgr_sdr_download_sp_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_sdr_download_sp_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context)
{
    const char *fn = "instmgr_sdr_download_sp_reply_cb";
    bool usable = true;
    // A null reply is usable when an error explains it; the handler ends on the error first.
    if (h == nullptr || (reply == nullptr && error == 0)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        usable = false;
    } else if (!instcm_cxt_valid(context)) {
        INSTMGR_LOG("ERROR! Invalid context ptr for sp download reply\n");
        usable = false;
    }
    if (!usable) {
        // The handler will not run, so a context that is still live has to be taken off its event
        // here.
        if (context != nullptr && instcm_cxt_valid(context))
            instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
        abort_op();
        return;
    }
    INSTMGR_LOG("DEBUG: Valid context with label=%d for %s\n", static_cast<instcm_cxt *>(context)->tmpl->label, fn);
    if (error != 0)
        INSTMGR_LOG("SPERROR: Received %s with error:%d\n", fn, static_cast<int>(error));
    else
        INSTMGR_LOG("Received %s, flags=0x%x, cxt=0x%lx, errno=%ld, errmsg=%s, ", fn, flags,
                    reinterpret_cast<unsigned long>(context), static_cast<long>(reply->err_no),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    // The handler may rewrite the reply's SP list: it works on its own copy.
    wirec_tolv_sdr_download_sp_reply copy{};
    // The copy starts zeroed, so it can be released after a duplication that stopped halfway, and
    // also when there was no reply to duplicate.
    if (reply != nullptr && wirec_tolv_sdr_download_sp_reply_duplicate(&copy, reply, wirec_plain_alloc, nullptr) != 0) {
        wirec_tolv_sdr_download_sp_reply_free_ext(&copy, wirec_plain_free, nullptr, 0);
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
        abort_op();
        return;
    }
    // Null is passed on only together with an error, since a null reply without one was turned
    // away above.
    instmgr_fsm_download_sp_reply_handler(reply != nullptr ? &copy : nullptr, flags, error, context);
    // The copy ends here, so names the operation needs later must be duplicated, as the handler
    // does for sp_names.
    wirec_tolv_sdr_download_sp_reply_free_ext(&copy, wirec_plain_free, nullptr, 0);
}

// Failures are dealt with first, then the test of the input packages against the cached SPs, then
// the rules for bringing in or taking out. Only after these are the SP names kept in the input and
// replaced by their rpms. Each path that does not end the state starts the disk space check.
extern "C" void instmgr_fsm_download_sp_reply_handler(wirec_tolv_sdr_download_sp_reply *reply, uint32_t flags,
                                                      uint32_t error, void *context)
{
    instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (error != 0) {
        INSTMGR_LOG("SPERROR: Install sdr download sp handler received  CAPI error: %d\n", static_cast<int>(error));
        abort_op();
        return;
    }
    if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("ERROR! Install download_sp reply handler received unexpected CAPI flags: %x\n", flags);
        abort_op();
        return;
    }
    if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR! Failed to download sp pkgs: rc=0x%lx\n", static_cast<unsigned long>(reply->err_no));
        gl.op_failure_rc = reply->err_no;
        if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr)
            instmgr_log_internal('I', gl.sync_op, "%s\n", reply->errmsg);
        // The code decides between completion and abort: INSTMGR_RC_NOTHING_LEFT completes the
        // state, although op_failure_rc was set to it just before.
        decide(reply->err_no);
        return;
    }
    instmgr_fsm_operation *op = gl.fctx;
    // Everything below edits the operation's input, so without a record the answer is dropped and
    // no event is posted.
    if (op == nullptr) {
        INSTMGR_LOG("ERROR: Failed to send abort event\n");
        return;
    }
    instmgr_fsm_input &in = op->fsm_input;
    uint32_t action = step_action(op);
    const instmgr_op_kind *kind = instmgr_op_kind_of(action);
    // An action without a row gets no special rules: neither the version test nor the deactivation
    // script runs, but its SP names are still replaced by their rpms.
    const uint32_t rules = kind != nullptr ? kind->sp_rules : static_cast<uint32_t>(INSTMGR_SP_RULES_NONE);
    // The plane copied the SPs' information files into the node's own cache.
    const std::string cache = swd::root_path(INSTMGR_SP_CACHE);
    char *err = nullptr;
    // This test runs even if the answer names no SP, because it concerns the ordinary packages in
    // the input.
    if (uint64_t rc = instcomm_check_if_pkg_part_of_sp(in.pkgs, in.pkg_cnt, action, cache.c_str(), &err); rc != 0) {
        if (err != nullptr)
            instmgr_log_internal('I', gl.sync_op, "%s", err);
        else
            instmgr_log_internal('I', gl.sync_op, "Failed to check if input packages are part of a SP\n");
        std::free(err);
        decide(rc);
        return;
    }
    // The message can be set on success too, so it is freed on both paths; freeing null does
    // nothing.
    std::free(err);
    if (!WIREC_HAS(reply, 3) || reply->found_sps_cnt == 0 || reply->found_sps == nullptr) {
        no_sp_left();
        return;
    }
    // Pointer and count are settled together: a missing list gives null and 0, and the code below
    // needs to test only the count.
    char **active = WIREC_HAS(reply, 4) ? reply->active_sps : nullptr;
    uint32_t active_cnt = active != nullptr ? reply->active_sps_cnt : 0;
    if (rules == INSTMGR_SP_RULES_BRING_IN) {
        bool dropped = false;
        // True means the rules have already posted the event that ends the state; a second one
        // must not follow.
        if (prepare_activate_rules(op, reply, active, active_cnt, dropped))
            return;
        if (dropped) {
            no_sp_left();
            return;
        }
    }
    // Shown only now, so that an SP refused or skipped by the rules above gets no message.
    display_sp_message(reply->found_sps, reply->found_sps_cnt, cache.c_str(), action);
    if (rules == INSTMGR_SP_RULES_TAKE_OUT) {
        // With no active SP there is nothing to take out. Each requested SP is reported as skipped
        // and the check goes on with the input unchanged.
        if (active_cnt == 0) {
            for (uint32_t i = 0; i < reply->found_sps_cnt; ++i)
                INSTMGR_LOG("Skipping SP %s as it is already inactive.\n",
                            reply->found_sps[i] != nullptr ? reply->found_sps[i] : "");
            instmgr_start_disk_space_precheck();
            return;
        }
        instmgr_display_sp_rpms(reply->found_sps, reply->found_sps_cnt);
        // The list goes in by address because inactive SPs are removed from it. With A and B
        // requested and only A active, it comes back with A alone, and the rpms to deactivate have
        // been added to the package list.
        uint64_t rc = instmgr_sp_deactivate_precheck(&reply->found_sps, &reply->found_sps_cnt, active, active_cnt);
        if (rc != 0) {
            instmgr_log_internal('I', gl.sync_op, "Failed to process SP for deactivate\n");
            decide(rc);
            return;
        }
        if (reply->found_sps_cnt == 0) {
            no_sp_left();
            return;
        }
    }
    uint32_t n = reply->found_sps_cnt;
    INSTMGR_LOG("SPINFO: There are %u sp's specified on CLI\n", n);
    // Names kept from an earlier pass are released before the new ones are stored. The count goes
    // to 0 before the allocation, so a failed one leaves an empty list with a matching count.
    for (uint32_t i = 0; i < in.sp_name_cnt && in.sp_names != nullptr; ++i)
        std::free(in.sp_names[i]);
    std::free(in.sp_names);
    in.sp_name_cnt = 0;
    in.sp_names = static_cast<char **>(std::calloc(n, sizeof(char *)));
    if (in.sp_names == nullptr) {
        gl.op_failure_rc = INSTMGR_RC_SP_NOMEM;
        INSTMGR_LOG("SPERROR: Failed to allocate memory for sp_names\n");
        abort_op();
        return;
    }
    // The count is set before the names are filled in. calloc left the entries null, so after an
    // early return the list can still be freed entry by entry.
    in.sp_name_cnt = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (reply->found_sps[i] == nullptr || (in.sp_names[i] = strdup(reply->found_sps[i])) == nullptr) {
            abort_op();
            return;
        }
        // When SPs are taken out, the script has already supplied the rpms; only the name is kept
        // here.
        if (rules == INSTMGR_SP_RULES_TAKE_OUT)
            continue;
        uint64_t rc = instmgr_add_sp_pkgs_prep_list(in.sp_names[i], cache.c_str());
        // Done before the result is looked at, because a failed call may already have added some
        // rpms.
        fit_repos(in);
        if (rc != 0) {
            // A failure before the last SP always aborts, since others are still unprocessed. With
            // two SPs, i = 0 gives 1 < 2 and aborts; i = 1 leaves it to the code, which may also
            // complete the state.
            if (i + 1 < n)
                abort_op();
            else
                decide(rc);
            return;
        }
    }
    INSTMGR_LOG("SPINFO: Removing Sp names from input list\n");
    // The names leave the package list only after all SPs were expanded, so the rpms are already
    // in place when this runs.
    instcomm_remove_from_list(&in.pkgs, &in.pkg_cnt, in.sp_names, in.sp_name_cnt);
    fit_repos(in);
    // The old detail is freed and the pointer cleared before the refill, so a failed fill cannot
    // leave a pointer to freed memory.
    free_service_pack(op->sp_detail);
    op->sp_detail = nullptr;
    if (uint64_t rc = instcomm_fill_splist(in.sp_names, cache.c_str(), static_cast<int>(in.sp_name_cnt), &op->sp_detail,
                                           INST_SP_VM_TYPE_ALL);
        rc != 0) {
        INSTMGR_LOG("SPERROR: %s Failed to fill FSM_SWC_INPUT.sp_list\n", "instmgr_fsm_download_sp_reply_handler");
        decide(rc);
        return;
    }
    instmgr_start_disk_space_precheck();
}

// Works in two passes: all three rpm lists are read first, and only then is the package list
// changed. An information file that cannot be read therefore leaves the input as it was.
extern "C" uint64_t instmgr_add_sp_pkgs_prep_list(const char *sp_name, const char *dir)
{
    if (sp_name == nullptr || dir == nullptr || gl.fctx == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        return INSTMGR_RC_NULL;
    }
    const std::string path = std::string(dir) + "/" + sp_name;
    // Entry 0 is a filler, so that the numbers 1 to 3 used in the loops index both arrays
    // directly.
    static const char *const plane_names[] = {"", "Host", "Admin", "Zorv"};
    struct PlaneRpms {
        char **list = nullptr;
        uint32_t cnt = 0;
    } planes[4];
    // Called on every way out after the reading has begun. Each slot is reset after it is freed,
    // and a slot never filled is skipped because its count is 0.
    auto release = [&planes] {
        for (PlaneRpms &p : planes) {
            for (uint32_t i = 0; i < p.cnt && p.list != nullptr; ++i)
                std::free(p.list[i]);
            std::free(p.list);
            p = PlaneRpms{};
        }
    };
    for (uint32_t vm = 1; vm <= 3; ++vm) {
        if (uint64_t rc = instcomm_get_sp_rpms_from_info(path.c_str(), vm, &planes[vm].list, &planes[vm].cnt);
            rc != 0) {
            INSTMGR_LOG("SPERROR: %s Failed to process SP rpms for %s\n", __func__, plane_names[vm]);
            release();
            return rc;
        }
    }
    instmgr_fsm_input &in = gl.fctx->fsm_input;
    // A failure here can come late: if number 2 fails, the rpms of number 1 are already in the
    // package list. The download handler ends the state on any such failure.
    for (uint32_t vm = 1; vm <= 3; ++vm) {
        PlaneRpms &p = planes[vm];
        if (p.cnt == 0)
            continue;
        INSTMGR_LOG("SPINFO: Removing base pkg from the sp list for [%s]\n", plane_names[vm]);
        // The count is passed by address, and what it holds afterwards is the number of rpms added
        // below.
        if (uint64_t rc = instcomm_remove_base_pkg_if_smu_present(p.list, nullptr, &p.cnt); rc != 0) {
            INSTMGR_LOG("ERROR: Failed to remove base rpm from sp rpm list: 0x%lx\n", static_cast<unsigned long>(rc));
            release();
            return rc;
        }
        if (uint64_t rc = instmgr_add_to_list(&in.pkgs, &in.pkg_cnt, p.list, p.cnt); rc != 0) {
            INSTMGR_LOG("SPERROR: %s Failed to add Sp %s rpms for vmtype %s \n", __func__, sp_name, plane_names[vm]);
            release();
            return rc;
        }
    }
    release();
    return 0;
}

// Collects the requested SPs that are not active. The result is an array allocated for the caller,
// whose entries still belong to the requested list: free the array, not the names.
extern "C" uint64_t instmgr_filter_inactive_sps(char **sp_names, uint32_t count, char ***inactive,
                                                uint32_t *inactive_cnt, char **active, uint32_t active_cnt)
{
    if (sp_names == nullptr || inactive == nullptr || inactive_cnt == nullptr || active == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        return INSTMGR_RC_NULL;
    }
    *inactive = nullptr;
    *inactive_cnt = 0;
    if (instcomm_match_lists(&sp_names, count, &active, active_cnt, inactive, inactive_cnt) != 0) {
        INSTMGR_LOG("ERROR: %s Failed to find inactive rpms\n", __func__);
        // Whatever the matching reports, callers see this one code.
        return INSTMGR_RC_FAILED;
    }
    return 0;
}

// Removes inactive SPs from the caller's list, then has the script work out the rpms of the rest.
// A result of 0 with a count of 0 means that nothing was active, and the caller must test for it.
extern "C" uint64_t instmgr_sp_deactivate_precheck(char ***sp_names, uint32_t *count, char **active,
                                                   uint32_t active_cnt)
{
    if (sp_names == nullptr || count == nullptr || active == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        return INSTMGR_RC_NULL;
    }
    char **inactive = nullptr;
    uint32_t inactive_cnt = 0;
    if (uint64_t rc = instmgr_filter_inactive_sps(*sp_names, *count, &inactive, &inactive_cnt, active, active_cnt);
        rc != 0) {
        INSTMGR_LOG("SPERROR: Failed to find inactive rpms in %s\n", __func__);
        return rc;
    }
    // The inactive names point into the requested list: copy them before
    // that list is edited.
    std::vector<std::string> skip;
    for (uint32_t i = 0; i < inactive_cnt; ++i) {
        INSTMGR_LOG("Skipping SP %s as it is already inactive.\n", inactive[i]);
        skip.emplace_back(inactive[i]);
    }
    // Only the array is freed, as its entries belong to the requested list.
    std::free(inactive);
    INSTMGR_LOG("SPINFO: Removing inactive Sp names from sp list\n");
    for (std::string &s : skip) {
        char *one[] = {s.data()};
        // Both pointers are the caller's, so each removal shortens the list in the reply copy
        // itself.
        instcomm_remove_from_list(sp_names, count, one, 1);
    }
    if (*count == 0) {
        INSTMGR_LOG("SPINFO: All service packs's are inactive\n");
        return 0;
    }
    // From here on the requested list holds only SPs that were found active.
    uint64_t rc = instmgr_setup_deactivation_parameters(sp_names, count, active, active_cnt);
    if (rc != 0)
        INSTMGR_LOG("SPERROR: %s Failed to setup deactivation parameters\n", __func__);
    return rc;
}

// Joins both name lists into one argument, lets the script write the rpms to a scratch file, and
// adds the names it reads back to the operation's package list. On every failure before that last
// step the package list is unchanged.
extern "C" uint64_t instmgr_setup_deactivation_parameters(char ***sp_names, uint32_t *count, char **active,
                                                          uint32_t active_cnt)
{
    const char *fn = "instmgr_setup_deactivation_parameters";
    if (sp_names == nullptr || count == nullptr || active == nullptr || gl.fctx == nullptr)
        return INSTMGR_RC_NULL;
    // An empty list on either side is not an error: the script is not run and no rpms are added.
    if (*count == 0 || active_cnt == 0) {
        INSTMGR_LOG("No SP's in active profile/ deactivate list\n");
        return 0;
    }
    // "req1:req2:#act1:act2:", every name checked first so that none can
    // carry a separator or pass for an option of the script.
    std::string all;
    // Requested sp1 and sp2 with active sp1, sp2 and sp3 give "sp1:sp2:#sp1:sp2:sp3:". A single
    // unacceptable name refuses the whole request, so the script never works on part of a list.
    for (uint32_t i = 0; i < *count; ++i) {
        const char *n = (*sp_names)[i];
        if (!sp_name_ok(n)) {
            INSTMGR_LOG("SPERROR: %s Failed to append sp_names[%d]=%s\n", fn, static_cast<int>(i), n ? n : "");
            return INSTMGR_RC_DEACT_SETUP;
        }
        all += n;
        all += ':';
    }
    all += '#';
    for (uint32_t i = 0; i < active_cnt; ++i) {
        const char *n = active[i];
        if (!sp_name_ok(n)) {
            INSTMGR_LOG("SPERROR: %s Failed to append swp_sp_names[%d]=%s\n", fn, static_cast<int>(i), n ? n : "");
            return INSTMGR_RC_DEACT_SETUP;
        }
        all += n;
        all += ':';
    }
    // The script writes its answer into a unique root-only scratch file.
    swd::ScratchFile out("deact_rpms");
    if (!out.ok()) {
        INSTMGR_LOG("INFO: %s Failed to open %s error code: %s\n", fn, "deact_rpms", std::strerror(errno));
        return INSTMGR_RC_DEACT_SETUP;
    }
    // The arguments are the task's name, the joined lists and the file to write to. The file is
    // read only if the script exits with 0, so half-written output of a failed run is not used.
    if (!run_swtasks({"get_sp_rpms_to_deactivate", all, out.path()})) {
        INSTMGR_LOG("SPERROR: Failed to get deactivate rpms for SP\n");
        return INSTMGR_RC_DEACT_SETUP;
    }
    // Opened after the script has ended, so its output is complete. The "e" closes the descriptor
    // in any program started later.
    swd::FilePtr f(std::fopen(out.path().c_str(), "re"));
    if (!f) {
        INSTMGR_LOG("INFO: %s Failed to open %s error code: %s\n", fn, out.path().c_str(), std::strerror(errno));
        return INSTMGR_RC_DEACT_SETUP;
    }
    std::vector<std::string> names;
    swd::LineReader lines(f.get());
    while (auto line = lines.next()) {
        std::string name(*line);
        if (name.empty())
            continue;
        // These rpms stay out of the list, so the deactivation of the SP does not take them out.
        if (instcomm_is_hostos_pkg(name.c_str()) != 0 || instcomm_is_tp_pkg(name.c_str()) != 0) {
            INSTMGR_LOG("INFO: Skipping tp/hostos [%s] rpm\n", name.c_str());
            continue;
        }
        names.push_back(std::move(name));
    }
    // Finding nothing is a success. The package list stays as it is, and the SP's own name is
    // taken out later by the download handler.
    if (names.empty()) {
        INSTMGR_LOG("SPINFO: No rpms in SP needs to be deactivated\n");
        INSTMGR_LOG("INFO: Found 0 rpms to deactivate\n");
        return 0;
    }
    std::vector<char *> ptrs;
    // The pointers are gathered in a second loop because a growing vector moves its strings, and
    // the characters of a short string move with it. "names" must not change from here on.
    for (std::string &s : names)
        ptrs.push_back(s.data());
    instmgr_fsm_input &in = gl.fctx->fsm_input;
    uint64_t rc = instcomm_add_to_list(&in.pkgs, &in.pkg_cnt, ptrs.data(), static_cast<uint32_t>(ptrs.size()));
    // The repository list is fitted even after a failure, in case the package list had grown
    // before it.
    fit_repos(in);
    if (rc != 0)
        INSTMGR_LOG("SPERROR: Failed to add rpms to be deactivated to input list\n");
    return rc;
}
