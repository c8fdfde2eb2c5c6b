// The prepare's first two states: the command's package list checked and
// matched against the administration plane's repository, then the agents
// asked to clean their package caches.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "ops/add/instmgr_add.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "swcommon_deps.h"
#include "swd/format.hpp"
#include "zorv_os.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

namespace
{
// Takes a prepare from the operator's package list to the cache clean on the agents. The command
// check refuses long or repeated lists and queues the repository inventory request; the reply
// handler matches every name against the inventory, sorts the matches into one group per
// repository and queues the software profile request. instmgr_fsm_prep_pkg_info then starts the
// tracking table, sets the abort handler and sends the clean message. The steps share the
// operation in gl.fctx, and failures leave through abort_with, which posts the abort event.
constexpr uint32_t k_repo_limit_s = 300;
constexpr uint32_t k_profile_limit_s = 600;
constexpr uint32_t k_max_pkgs = 128;
constexpr uint32_t k_progress_prepare = 1;
constexpr uint32_t k_action_activate = 3;
constexpr uint32_t k_msg_prep_clean_cache = 2;
constexpr size_t k_grp_line_max = 8192;

// A null phrase leaves the operation's error text as it is. Callers return right after this, so
// that nothing more is queued for an operation that is being aborted.
void abort_with(const char *phrase)
{
    if (phrase != nullptr)
        instmgr_fsm_set_error_text(phrase);
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

void show(const char *text)
{
    instmgr_log_internal('I', gl.sync_op, "%s", text);
}

// Never returns null, because the result goes straight into a %s; an index outside the action
// array is looked up as action 0.
const char *action_word(const instmgr_fsm_operation &op)
{
    uint32_t idx = op.fsm_op.action_index;
    const char *w = instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op.fsm_input.action[idx] : 0);
    return w != nullptr ? w : "";
}

// The name the repository entry `entry` would carry for `want`: the name
// itself, or with the entry's architecture added when only the entry has one.
std::string candidate(const char *want, const char *entry, bool add_arch)
{
    if (add_arch) {
        const char *arch = instcomm_get_arch_from_pkg_name(entry);
        // A wanted name that has its own architecture is left alone, so foo.x86_64 does not become
        // foo.x86_64.x86_64. The added part alone makes no match: for foo against the entry
        // bar.x86_64 the candidate is foo.x86_64, and the caller still compares whole names.
        if (arch != nullptr && *arch != '\0' && instcomm_get_arch_from_pkg_name(want) == nullptr)
            return swd::format("%s.%s", want, arch);
    }
    return want;
}

bool append_name(instmgr_prep_pkg_grp &grp, const std::string &name)
{
    // Two slots beyond the count: one for the new name and one for the null pointer that ends the
    // list. With three names there is room for five pointers, the new name going to index 3 and
    // the null to index 4.
    auto *grown = static_cast<char **>(std::realloc(grp.grp_pkgs, sizeof(char *) * (grp.pkg_cnt + 2)));
    if (grown == nullptr)
        return false;
    // Stored before the copy is tried, because realloc may already have released the old block. If
    // the copy then fails, the count still covers only filled entries and free_groups can release
    // the list.
    grp.grp_pkgs = grown;
    char *copy = strdup(name.c_str());
    if (copy == nullptr)
        return false;
    grown[grp.pkg_cnt++] = copy;
    grown[grp.pkg_cnt] = nullptr;
    return true;
}

// Releases the paths and names the groups own and leaves a null list with count zero, so it may be
// called again or on an operation that has no groups yet.
void free_groups(instmgr_fsm_prep_op &p)
{
    for (uint32_t i = 0; p.pkg_grp_list != nullptr && i < p.pkg_grp_cnt; ++i) {
        std::free(p.pkg_grp_list[i].repo_path);
        inst_free_string_list(p.pkg_grp_list[i].pkg_cnt, &p.pkg_grp_list[i].grp_pkgs);
    }
    std::free(p.pkg_grp_list);
    p.pkg_grp_list = nullptr;
    p.pkg_grp_cnt = 0;
}

void log_groups(const instmgr_fsm_prep_op &p)
{
    std::string line = swd::format("Global pkg_grp_list: pkg_grp_cnt=%d, ", static_cast<int>(p.pkg_grp_cnt));
    for (uint32_t i = 0; i < p.pkg_grp_cnt; ++i) {
        const instmgr_prep_pkg_grp &g = p.pkg_grp_list[i];
        line += swd::format("grp %d: repo_path=%s, pkg_cnt=%d, ", static_cast<int>(i),
                            g.repo_path != nullptr ? g.repo_path : "NULL", static_cast<int>(g.pkg_cnt));
        for (uint32_t k = 0; k < g.pkg_cnt; ++k)
            line += swd::format("%s, ", g.grp_pkgs[k]);
    }
    // Keeps at most 8191 characters, one less than the limit, which leaves room for a terminator.
    if (line.size() > k_grp_line_max - 1)
        line.resize(k_grp_line_max - 1);
    INSTMGR_LOG("%s\n", line.c_str());
}
} // namespace

// Returns 1 at the first match in any repository, and 0 when there is none or no groups are given.
// The architecture is borrowed from the entry being compared, so a base name without one can match
// an entry that has one.
extern "C" uint32_t instmgr_check_base_in_inv(const char *base, const wirec_tolv_repo_entry *groups, uint32_t grp_cnt)
{
    if (base == nullptr) {
        INSTMGR_LOG("unexpected null pointer in function %s:%d\n", __func__, __LINE__);
        return 0;
    }
    for (uint32_t g = 0; groups != nullptr && g < grp_cnt; ++g)
        for (uint32_t k = 0; k < groups[g].pkgs_cnt; ++k) {
            const char *name = groups[g].pkgs[k].name;
            if (name != nullptr && candidate(base, name, true) == name) {
                INSTMGR_LOG("base match found Match found");
                return 1;
            }
        }
    return 0;
}

// Makes the checks that need no answer from the plane, then queues the inventory request. Success
// posts no event here: the state goes on when the reply arrives.
extern "C" void instmgr_fsm_prep_cmd_check(void *)
{
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return abort_with("to complete prepare/activate precheck");
    uint32_t idx = op->fsm_op.action_index;
    instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action started\n", static_cast<int>(idx + 1),
                         action_word(*op));
    // A prepare followed directly by an activation stays in the foreground, because the choice of
    // road may still ask the operator to confirm, and the answer then sends it to the background.
    // The bound is tested first so that the last action does not read past the array.
    if (idx + 1 >= INSTMGR_ACTION_MAX || op->fsm_input.action[idx + 1] != k_action_activate)
        instmgr_fsm_ready_go_background();
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    // The limit itself is allowed: 128 packages pass and 129 are refused. Being tested first, it
    // also bounds the pairwise comparison below to 8128 pairs.
    if (p.prep_pkg_cnt > k_max_pkgs) {
        const std::string text = swd::format(
            "ERROR: Number of packages to prepare/activate exceeds maximum allowed limit of %d per operation\n",
            static_cast<int>(k_max_pkgs));
        INSTMGR_LOG("%s", text.c_str());
        show(text.c_str());
        return abort_with("to complete prepare/activate precheck");
    }
    // Starting k at i + 1 compares each pair once and never a name with itself. Names are compared
    // exactly as given, and null entries are skipped.
    for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i)
        for (uint32_t k = i + 1; k < p.prep_pkg_cnt; ++k)
            if (p.prep_pkgs[i] != nullptr && p.prep_pkgs[k] != nullptr &&
                std::strcmp(p.prep_pkgs[i], p.prep_pkgs[k]) == 0) {
                INSTMGR_LOG("ERROR! %s pkg %s being specified twice\n", __func__, p.prep_pkgs[i]);
                instmgr_log_internal('I', gl.sync_op, "ERROR: package \"%s\" has been specified more than once\n",
                                     p.prep_pkgs[i]);
                return abort_with("to complete prepare/activate precheck");
            }
    // A request that was not queued brings neither a reply nor an expiry, so the failure has to
    // abort here.
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                               instmgr_fsm_evt_tolv_instmgr_ol_get_repo_inv, k_repo_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", __func__, static_cast<long>(rc));
        return abort_with("to complete prepare/activate precheck");
    }
}

extern "C" void instmgr_fsm_prep_tol_instmgr_get_repo_inv(const wirec_tolv_sdr_get_repo_inv_reply *reply,
                                                          uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_fsm_prep_tol_instmgr_get_repo_inv";
    // Done before any check, so that every exit below leaves the request off the queue and the
    // operation's context can be queued again for the software profile.
    if (context != nullptr)
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", fn, static_cast<int>(error));
        return abort_with(nullptr);
    }
    if ((flags & 1) == 0) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", fn, flags);
        return abort_with(nullptr);
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (reply == nullptr || op == nullptr)
        return abort_with(nullptr);
    if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR: %s failed to get sdr repo inventory\n", fn);
        show("ERROR: Failed to get sdr repository inventory\n");
        return abort_with(nullptr);
    }
    // The operator may have aborted while the reply was awaited; this is caught before any group
    // is built.
    if (op->fsm_op.user_abort != 0) {
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n",
                             static_cast<int>(op->fsm_op.action_index + 1), action_word(*op));
        return abort_with(nullptr);
    }
    if (reply->repos_cnt == 0 || reply->repos == nullptr) {
        INSTMGR_LOG("ERROR! repository is empty\n");
        show("ERROR! repository is empty\n");
        return abort_with(nullptr);
    }
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    // Groups left from an earlier reply would otherwise leak when the list is replaced.
    free_groups(p);
    // Zeroed memory gives each group null pointers and a zero count, so a list that is only partly
    // filled when an error strikes can still be released. Each repository gets a group, even an
    // empty one, which keeps index g the same in the list and in the reply.
    p.pkg_grp_list = static_cast<instmgr_prep_pkg_grp *>(std::calloc(reply->repos_cnt, sizeof(instmgr_prep_pkg_grp)));
    if (p.pkg_grp_list == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
        return abort_with(nullptr);
    }
    p.pkg_grp_cnt = reply->repos_cnt;
    // The groups keep their own copies of the paths, which free_groups releases. A repository
    // without packages or without a path keeps a null repo_path, logged as NULL.
    for (uint32_t g = 0; g < reply->repos_cnt; ++g)
        if (reply->repos[g].pkgs_cnt > 0 && reply->repos[g].path != nullptr &&
            (p.pkg_grp_list[g].repo_path = strdup(reply->repos[g].path)) == nullptr) {
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
            return abort_with(nullptr);
        }
    // One ISO anywhere in the list switches off the base package check for all the packages, so
    // this has to be known before the matching loop starts.
    bool iso_in_input = false;
    for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i)
        if (p.prep_pkgs[i] != nullptr &&
            (instcomm_is_supported_bundle_iso(p.prep_pkgs[i]) || instcomm_is_ostrela_iso(p.prep_pkgs[i], nullptr))) {
            INSTMGR_LOG("INFO: ISO in input\n");
            iso_in_input = true;
        }
    const bool new_fmt = gl.pkg_fmt_info.is_new_pkg_fmt != 0;
    std::vector<char *> not_found;
    bool failed = false;
    for (uint32_t i = 0; i < p.prep_pkg_cnt; ++i) {
        const char *want = p.prep_pkgs[i] != nullptr ? p.prep_pkgs[i] : "";
        bool found = false;
        std::string matched;
        // The first match ends both loops: a package held by two repositories goes only into the
        // group of the first.
        for (uint32_t g = 0; !found && g < reply->repos_cnt; ++g) {
            const wirec_tolv_repo_entry &grp = reply->repos[g];
            for (uint32_t k = 0; !found && k < grp.pkgs_cnt; ++k) {
                const char *name = grp.pkgs[k].name;
                if (name == nullptr)
                    continue;
                std::string cand = candidate(want, name, new_fmt);
                if (cand != name)
                    continue;
                found = true;
                matched = cand;
                if (!append_name(p.pkg_grp_list[g], cand)) {
                    INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", fn, __LINE__);
                    return abort_with(nullptr);
                }
            }
        }
        // A missing package does not end the loop, so the operator is told of all of them in one
        // attempt.
        if (!found) {
            instmgr_log_internal('I', gl.sync_op, "ERROR: package %s not found in software repository\n", want);
            INSTMGR_LOG("ERROR: %s package %s not found in repository\n", fn, want);
            INSTMGR_LOG("Note: This package might have been removed from admin.\n");
            show("Note: This package might have been removed from admin.\n");
            // The list only borrows the operation's strings; it is used up before the abort is
            // posted below.
            not_found.push_back(const_cast<char *>(want));
            failed = true;
            continue;
        }
        // The matched name is used rather than the operator's, since it may have gained the
        // architecture of the repository entry.
        if (new_fmt && instcomm_is_tp_pkg(matched.c_str(), 0) && !iso_in_input) {
            char *base = nullptr;
            uint32_t base_len = 0;
            instcomm_get_release_base_pkg(matched.c_str(), &base, &base_len, nullptr);
            // No base name means there is nothing to look up, and the package passes. Otherwise
            // the string belongs to this function and is freed after the lookup.
            if (base != nullptr) {
                INSTMGR_LOG(" base pkg is %s\n", base);
                if (instmgr_check_base_in_inv(base, reply->repos, reply->repos_cnt) == 0) {
                    instmgr_log_internal('I', gl.sync_op,
                                         "ERROR: base package %s for smu %s does not exist in repository\n", base,
                                         matched.c_str());
                    // The package itself was found, so it is not added to not_found: the operation
                    // fails, but this package's add ids are not invalidated.
                    failed = true;
                }
                std::free(base);
            }
        }
    }
    INSTMGR_LOG("Count of packages not in the repository %d\n", static_cast<int>(not_found.size()));
    if (failed) {
        instmgr_invalidate_add_ids(not_found.data(), static_cast<uint32_t>(not_found.size()));
        return abort_with(nullptr);
    }
    log_groups(p);
    // The groups are complete by now, so the profile's reply can rely on them. The context is the
    // one taken off the queue at the top.
    if (int32_t rc = instmgr_ports.plane_queue(&gl.tolv_instmgr_online, &op->cxt,
                                               instmgr_fsm_evt_tolv_instmgr_get_sw_profile, k_profile_limit_s);
        rc != 0) {
        INSTMGR_LOG("ERROR! %s failed to enqueue context, %ld\n", fn, static_cast<long>(rc));
        return abort_with(nullptr);
    }
    instmgr_send_progress_update_to_edm(k_progress_prepare, 20,
                                        "Received repository info for the packages being prepared");
}

extern "C" void instmgr_fsm_prep_pkg_info(void *)
{
    const char *phrase = "send prepare MC clean message to agents";
    // The table must be running before the message goes out, because the agents' answers are
    // tracked in it.
    if (instmgr_fsm_track_tbl_init(0) != 0 || instmgr_fsm_track_tbl_start(k_msg_prep_clean_cache, 0, nullptr) != 0)
        return abort_with(phrase);
    // Set before the send, so that an abort caused by a failed send or an agent's error already
    // finds the local prepare's handler in place. The checkpoint is written after it, and a failed
    // write does not stop the prepare.
    instmgr_abort_handler_set(INSTMGR_ABORT_PREP_LOCAL);
    if (instmgr_fsm_chkpt_write() != 0)
        INSTMGR_LOG("ERROR! %s failed to write chkpt, ignore this problem and continue\n", __func__);
    else
        INSTMGR_LOG("Chkpt file write successful for prep_local\n");
    // Success posts no event: instmgr_fsm_prep_uc_handler carries on when the agents have
    // answered.
    if (uint64_t rc = instmgr_fsm_prep_mc_clean_local(0); rc != 0) {
        INSTMGR_LOG("ERROR! %s instmgr_fsm_prep_mc_clean_local failed, rc=%ld\n", __func__, static_cast<long>(rc));
        return abort_with(phrase);
    }
}

extern "C" void instmgr_fsm_prep_cmd_check_timeout(void *)
{
    show("Time out while performing checks for starting prepare operation\n");
}

// A running download worker is stopped (it posts nothing afterwards);
// before it the agents were still answering: the silent nodes are named.
// The plane's loss takes this road at once: it is told as what it was, not
// as a time-out.
extern "C" void instmgr_fsm_prep_pkg_info_timeout(void *)
{
    // The lost connection changes only the wording; the worker is stopped or the silent nodes are
    // named in both cases.
    if (gl.tolv_instmgr_connected == 0)
        show("The connection to the administration plane was lost while it held the request for the meta-data of "
             "the package(s) to be prepared\n");
    else
        show("Timeout while retrieving meta-data of the package(s) to be prepared\n");
    // A stop that returns 0 is treated like no worker running, and the nodes are checked instead.
    if (gl.fctx != nullptr && gl.fctx->fsm_prep_op.prep_thread_running != 0 && instmgr_prep_dnld_stop() != 0)
        INSTMGR_LOG("Download worker thread cancelled\n");
    else
        instmgr_fsm_did_all_nodes_timeout();
}

// Needs no operation: it reads neither gl.fctx nor posts an event, and the text goes to both the
// install log and syslog.
extern "C" void instmgr_fsm_prep_no_impact(void *)
{
    const char *text = "It is a NO IMPACT OPERATION\nas all packages are already active\n";
    instmgr_log_internal('I', 1, "%s", text);
    zorv_syslog(LOG_INFO, "%s", text);
}
