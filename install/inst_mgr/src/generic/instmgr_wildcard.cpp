// Package names with patterns and the deactivation of every superseded
// package: the administration plane's answer (inactive list, repository
// inventory, software profile, superseded list) becomes the operation's
// package list, and the machine is started; or the operation ends before it
// started. Runs on the reactor thread, in the reply callbacks.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "instcomm_sp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Turns replies of the administration plane into the package list of the operation in gl.fctx and
// posts the event that starts its state machine. The pattern callbacks take the record, check the
// reply, split the record's names into patterns and literals, and collect the candidates that
// match. kick_off then stores the list and posts the event. The superseded path builds its list
// from the plane's answer, the SDR profile held in gl and a script's flags. Pattern callbacks end
// a failed operation themselves, while the superseded path mostly returns a code on which its
// wrapper acts.
constexpr const char *k_swtasks_py = "/pkg/bin/swtasks.py";
constexpr uint32_t k_vm_zorv = 3;
constexpr uint32_t k_vm_admin = 2;
constexpr uint32_t k_host_pkg_class = 5;

// Holds its own copy of the name, so a list built from a reply does not depend on the reply's
// memory. repo stays 0 unless the inactive-package reply gives a VM type for the entry.
struct Named {
    std::string name;
    uint32_t repo = 0;
};

// Only '*' and '?' make a pattern: "foo-*" is one, "foo-1.0" is a literal, and so is a name with
// brackets alone. Null is no pattern.
bool is_pattern(const char *name)
{
    return name != nullptr && std::strpbrk(name, "*?") != nullptr;
}

// Replaces the record's package list.
bool store(instmgr_fsm_operation *op, const std::vector<Named> &list)
{
    // Both arrays are complete before the record is touched, so a failed allocation leaves the old
    // list in place. The extra slot ends the names with a null and keeps the size above zero for
    // an empty list.
    auto *names = static_cast<char **>(std::calloc(list.size() + 1, sizeof(char *)));
    auto *repos = static_cast<uint32_t *>(std::calloc(list.size() + 1, sizeof(uint32_t)));
    bool ok = names != nullptr && repos != nullptr;
    for (size_t i = 0; ok && i < list.size(); ++i) {
        names[i] = strdup(list[i].name.c_str());
        repos[i] = list[i].repo;
        ok = names[i] != nullptr;
    }
    if (!ok) {
        // calloc zeroed the slots, so those the copy loop did not reach hold null, which free
        // ignores.
        for (size_t i = 0; names != nullptr && i < list.size(); ++i)
            std::free(names[i]);
        std::free(names);
        std::free(repos);
        return false;
    }
    // The record owns the strings and both arrays. Pointers read from the old list are dead after
    // this; the strings in Args and Named are copies and are not affected.
    for (uint32_t i = 0; i < op->fsm_input.pkg_cnt && op->fsm_input.pkgs != nullptr; ++i)
        std::free(op->fsm_input.pkgs[i]);
    std::free(op->fsm_input.pkgs);
    std::free(op->fsm_input.pkg_repos);
    op->fsm_input.pkgs = names;
    op->fsm_input.pkg_repos = repos;
    op->fsm_input.pkg_cnt = static_cast<uint32_t>(list.size());
    return true;
}

// The operation ends before its start.
void end_before_start(instmgr_fsm_operation *op)
{
    // The mark is written while the record is still in hand. Callers return after this without
    // using op again, and new code has to do the same.
    op->prestart_failed = 1;
    instmgr_fsm_op_end();
}

// Shared failure exit of the pattern callbacks. A refused reply, a failed store and a failed post
// also come here, so the operator reads the same closing text for all of them.
void pattern_failed(instmgr_fsm_operation *op)
{
    INSTMGR_LOG("Aborting the operation as pattern matched err'ed\n");
    instmgr_log_internal('I', gl.sync_op, "Pattern matching failed, aborting the operation\n");
    end_before_start(op);
}

// Unlike pattern_failed, this sends its text to the install client's console, or keeps it in
// con_output when no client is connected, instead of to the operation's messages.
void nothing_matched(instmgr_fsm_operation *op)
{
    static const char k_text[] = "No matching packages found, aborting the operation\n";
    INSTMGR_LOG("%s", k_text);
    instmgr_console_or_con_output(k_text);
    end_before_start(op);
}

// Patterns and literal names of the record, in their order.
struct Args {
    // Each vector keeps the record's order, but the order between the two kinds is lost: "a*",
    // "b", "c?" becomes patterns "a*", "c?" and literal "b".
    std::vector<std::string> patterns;
    std::vector<std::string> literals;
};

Args split_args(const instmgr_fsm_operation *op)
{
    Args a;
    for (uint32_t i = 0; i < op->fsm_input.pkg_cnt && op->fsm_input.pkgs != nullptr; ++i) {
        const char *p = op->fsm_input.pkgs[i];
        if (p == nullptr)
            continue;
        (is_pattern(p) ? a.patterns : a.literals).emplace_back(p);
    }
    return a;
}

// Whether the candidate matches one of the patterns; false with *failed set
// when the matcher fails.
bool matches(const char *candidate, const Args &a, bool *failed)
{
    // The first hit ends the search, so a matcher error counts only if no earlier pattern matched.
    // *failed is set here but never cleared, so the caller must start it at false. Without
    // patterns nothing matches.
    for (const auto &pattern : a.patterns) {
        uint32_t matched = 0;
        if (instcomm_pattern_match(candidate, pattern.c_str(), &matched) != 0) {
            *failed = true;
            return false;
        }
        if (matched)
            return true;
    }
    return false;
}

// Checks of the common frame; false when the reply is refused.
bool reply_usable(const char *func, uint32_t flags, uint32_t error, int32_t err_no, const char *errno_text)
{
    // Callers test the reply for null first in the same condition, because err_no is read from it
    // to make this call. Transport errors are only logged; an error number from the plane shows
    // the caller's text to the operator.
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", func, error);
        return false;
    }
    if ((flags & 1u) == 0) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", func, flags);
        return false;
    }
    if (err_no != 0) {
        instmgr_log_internal('I', gl.sync_op, "%s", errno_text);
        return false;
    }
    return true;
}

// The context's event is dequeued even when no operation is left, so a late reply does not leave
// it queued. The result may be null, and callers then return without further work.
instmgr_fsm_operation *take_record(const char *func, instcm_cxt *cxt)
{
    INSTMGR_LOG("In %s\n", func);
    if (cxt != nullptr)
        instcm_cxt_evt_dequeue(cxt);
    return gl.fctx;
}

// Stores the new list and starts the machine; the abort path on failure.
void kick_off(instmgr_fsm_operation *op, const std::vector<Named> &list)
{
    // Storing comes before posting, so that the machine does not start on a record that still
    // holds patterns.
    if (!store(op, list)) {
        pattern_failed(op);
        return;
    }
    INSTMGR_LOG("Cleaned up old entries containing wild card\n");
    for (uint32_t i = 0; i < op->fsm_input.pkg_cnt; ++i)
        INSTMGR_LOG("index %d: %s\n", i, op->fsm_input.pkgs[i]);
    INSTMGR_LOG("FSM being kicked off for the operation\n");
    // A negative result is taken as a start that did not happen, so the operation is ended here
    // and not left waiting.
    if (INSTMGR_FSM_POST(EV_INST_CHECK_TOLVARAN_OP, ev_inst_check_tolvaran_op) < 0)
        pattern_failed(op);
}

// Literals follow the matches with repo 0 and are not compared with the reply, so one literal is
// enough to start. If "x*" finds nothing, the literal "y-1.0" still goes ahead alone; with "x*" as
// the only argument the operation ends as unmatched.
void finish_matching(instmgr_fsm_operation *op, std::vector<Named> list, const Args &a)
{
    for (const auto &l : a.literals)
        list.push_back({l, 0});
    if (list.empty()) {
        nothing_matched(op);
        return;
    }
    kick_off(op, list);
}

// Marks fields 1 to 7 as present, but leaves out 5 when gl.sdr_name is null, so that a missing
// name is not announced. The header borrows both name strings, so neither may be freed through it.
wirec_tolv_sdr_hdr sdr_header()
{
    wirec_tolv_sdr_hdr h{};
    h.rack = gl.rack;
    h.slot = gl.slot;
    h.instance = gl.inst;
    h.sdr_id = gl.sdr_id;
    h.sdr_name = gl.sdr_name;
    h.requester_pid = static_cast<int32_t>(getpid());
    h.requester_name = const_cast<char *>("swdeployd");
    for (uint32_t k = 1; k <= 7; ++k)
        if (k != 5 || h.sdr_name != nullptr)
            WIREC_SET(&h, k);
    return h;
}

// Which packages of the SDR's profile are superseded; false when the script
// failed.
bool sdr_superseded(const wirec_inst_sw_profile &swp, std::vector<std::string> &out, uint64_t *rc)
{
    // asked runs parallel to the names in joined, so flag i of the answer belongs to asked[i], not
    // to packages[i]. For packages A, an unfit name and C, the script gets "A:C", and the answer
    // "01" marks C, which is asked[1].
    std::vector<const wirec_inst_sw_profile_pkg *> asked;
    std::string joined;
    for (uint32_t i = 0; i < swp.pkg_cnt && swp.packages != nullptr; ++i) {
        const wirec_inst_sw_profile_pkg &p = swp.packages[i];
        if (!swd::package_word_ok(p.name))
            continue;
        if (!joined.empty())
            joined += ':';
        joined += p.name;
        asked.push_back(&p);
    }
    // With no name to ask about, the script is not run and the empty result counts as success.
    if (asked.empty())
        return true;
    // The answer is read whole; one flag a package is looked at.
    std::string buf;
    *rc = inst_runcmd_output(
        swd::shell_quote(swd::root_path(k_swtasks_py)) + " are_smus_superseded " + swd::shell_quote(joined), buf);
    if (*rc != 0) {
        INSTMGR_LOG("ERROR: %s failed to get superseded packages, rc=0x%lx\n", __func__,
                    static_cast<unsigned long>(*rc));
        return false;
    }
    // Host packages take up a position in the question but do not enter the result. If the answer
    // is shorter than asked, the packages without a flag count as not superseded.
    for (size_t i = 0; i < asked.size(); ++i)
        if (i < buf.size() && buf[i] == '1' && asked[i]->pkg_class != k_host_pkg_class)
            out.emplace_back(asked[i]->name);
    return true;
}
} // namespace

// The lock covers both the test and the use of the handle, so it cannot change in between under a
// holder of the same lock. con_output owns a heap copy that the next text replaces, so only the
// latest one is kept; text itself stays the caller's.
extern "C" void instmgr_console_or_con_output(const char *text)
{
    pthread_mutex_lock(&instmgr_instcmd_lock);
    if (gl.instcmd_hdl != nullptr) {
        wirec_instcmd_console_message msg{};
        msg.text = const_cast<char *>(text);
        WIREC_SET(&msg, 1);
        if (int rc = instmgr_instcmd_console_message(gl.instcmd_hdl, &msg); rc != 0)
            INSTMGR_LOG("ERROR! %s failed to send console message: crc=%d\n", __func__, rc);
    } else {
        std::free(con_output);
        con_output = strdup(text);
    }
    pthread_mutex_unlock(&instmgr_instcmd_lock);
}

// Returns 0 after posting an abort, on timeout or on a failed send. It returns 1 both when the
// request went out and when the plane is not connected, where nothing was sent.
extern "C" int32_t instmgr_get_inactive_pkgs_req(instcm_cxt *cxt, instcm_evt *)
{
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out getting reply for get inactive pkgsfrom tolv_instmgr.\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    if (gl.tolv_instmgr_connected == 0)
        return 1;
    // The cast holds only for a context that sits at the very start of its operation record; any
    // other context would be read as the wrong type.
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    uint32_t vm_types[2] = {k_vm_zorv, k_vm_admin};
    wirec_tolv_sdr_get_inactive_req req{};
    req.hdr = sdr_header();
    req.vm_types = vm_types;
    // The count decides how much of the array is sent: 1 asks for type 3 alone, 2 asks for types 3
    // and 2. A null op gets both.
    req.vm_types_cnt = op != nullptr && op->rmv_all_inact_zorv ? 1 : 2;
    WIREC_SET(&req, 1);
    WIREC_SET(&req, 2);
    uint64_t rc = tolv_instmgr_sdr_get_inactive(gl.tolv_instmgr_hdl, &req, cxt);
    if (rc != 0) {
        INSTMGR_LOG("%s: Failed to send sdr_get_inactive request to tolv_instmgr, rc=%ld\n", __func__,
                    static_cast<long>(rc));
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return 0;
    }
    INSTMGR_LOG("%s: Sent sdr_get_inactive request to tolv_instmgr\n", __func__);
    return 1;
}

// Of the three pattern callbacks, this is the one that records a VM type for a match and removes
// duplicates from the whole list, literals included.
extern "C" void instmgr_fsm_match_wild_card_against_inact_repo(const wirec_tolv_sdr_get_inactive_reply *reply,
                                                               uint32_t flags, uint32_t error, instcm_cxt *cxt)
{
    instmgr_fsm_operation *op = take_record(__func__, cxt);
    if (op == nullptr)
        return;
    if (reply == nullptr ||
        !reply_usable(__func__, flags, error, reply->err_no, "ERROR: Failed to get sdr repository inventory\n")) {
        pattern_failed(op);
        return;
    }
    const Args a = split_args(op);
    std::vector<Named> list;
    bool failed = false;
    for (uint32_t i = 0; i < reply->pkgs_cnt && !failed; ++i) {
        // vm_types runs parallel to pkgs but may be shorter; a package beyond its end gets repo 0.
        const char *name = reply->pkgs[i].name;
        if (name != nullptr && matches(name, a, &failed))
            list.push_back({name, i < reply->vm_types_cnt ? reply->vm_types[i] : 0});
    }
    if (failed) {
        pattern_failed(op);
        return;
    }
    for (const auto &l : a.literals)
        list.push_back({l, 0});
    // The last occurrence of a name is kept, in its place.
    std::vector<Named> unique;
    // For a, b, a the first a sees an equal name behind it and is dropped, which leaves b, a.
    // Literals stand last, so a literal that a pattern also matched keeps the literal's entry,
    // with repo 0.
    for (size_t i = 0; i < list.size(); ++i) {
        bool later = std::any_of(list.begin() + static_cast<long>(i) + 1, list.end(),
                                 [&](const Named &n) { return n.name == list[i].name; });
        if (later)
            INSTMGR_LOG("Duplicate found, removing %s from the list\n", list[i].name.c_str());
        else
            unique.push_back(list[i]);
    }
    INSTMGR_LOG("Pkg count after removal of duplicates = %d\n", static_cast<int>(unique.size()));
    if (unique.empty()) {
        nothing_matched(op);
        return;
    }
    kick_off(op, unique);
}

// Searches the packages of every repository in the reply with the same patterns. The entries do
// not record which repository they came from; their repo is 0.
extern "C" void instmgr_fsm_match_wild_card_against_repo(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                                         uint32_t error, instcm_cxt *cxt)
{
    instmgr_fsm_operation *op = take_record(__func__, cxt);
    if (op == nullptr)
        return;
    if (reply == nullptr ||
        !reply_usable(__func__, flags, error, reply->err_no, "ERROR: Failed to get sdr repository inventory\n")) {
        pattern_failed(op);
        return;
    }
    INSTMGR_LOG("Repo count : %d\n", reply->repos_cnt);
    // An empty inventory is a failure, even when the record holds literals; an inventory that
    // merely has no match goes on to finish_matching.
    if (reply->repos_cnt == 0) {
        INSTMGR_LOG("ERROR! repository is empty\n");
        pattern_failed(op);
        return;
    }
    const Args a = split_args(op);
    std::vector<Named> list;
    bool failed = false;
    for (uint32_t r = 0; r < reply->repos_cnt && !failed; ++r) {
        const wirec_tolv_repo_entry &repo = reply->repos[r];
        for (uint32_t i = 0; i < repo.pkgs_cnt && !failed; ++i) {
            const char *name = repo.pkgs[i].name;
            if (name != nullptr && matches(name, a, &failed))
                list.push_back({name, 0});
        }
    }
    if (failed) {
        pattern_failed(op);
        return;
    }
    finish_matching(op, std::move(list), a);
}

// The plane's error text, a user abort and the shape of the profiles are all checked before any
// name is matched, and each of them ends the operation through pattern_failed.
extern "C" void instmgr_fsm_match_wild_card_against_swp(const wirec_tolv_sdr_get_sw_profile_reply *reply,
                                                        uint32_t flags, uint32_t error, instcm_cxt *cxt)
{
    instmgr_fsm_operation *op = take_record(__func__, cxt);
    if (op == nullptr)
        return;
    if (reply == nullptr ||
        !reply_usable(__func__, flags, error, reply->err_no, "ERROR: Failed to get sdr sw_profile information\n")) {
        pattern_failed(op);
        return;
    }
    if (WIREC_HAS(reply, 2) && reply->errmsg != nullptr) {
        instmgr_log_internal('I', gl.sync_op, "ERROR: Failed to get sdr sw_profile information. errmsg = %s\n",
                             reply->errmsg);
        pattern_failed(op);
        return;
    }
    if (op->fsm_op.user_abort) {
        // The index counts from 0 and the operator sees it from 1, so index 0 reads "Action 1". An
        // index at or past INSTMGR_ACTION_MAX yields action 0, so the array is not read past its
        // end.
        uint32_t idx = op->fsm_op.action_index;
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n", idx + 1,
                             instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op->fsm_input.action[idx] : 0));
        pattern_failed(op);
        return;
    }
    // The profile must name this SDR and carry an image with a boot image.
    auto usable = [](const wirec_inst_sw_profile_sdr_ext &p, bool check_key) {
        // Presence marks are tested from the outer record inwards, each before the part it covers
        // is read. With check_key set, sdr_key must equal gl.sdr_name, so a null gl.sdr_name
        // refuses the profile.
        if (!WIREC_HAS(&p, 1)) {
            INSTMGR_LOG("SDR profile is empty\n");
            return false;
        }
        if (!WIREC_HAS(&p.sdr, 3)) {
            INSTMGR_LOG("sdr sw profile doesn't exist\n");
            return false;
        }
        if (check_key && (!WIREC_HAS(&p.sdr, 2) || p.sdr.sdr_key == nullptr)) {
            INSTMGR_LOG("Error, received SW Profile has no sdr_key\n");
            return false;
        }
        if (check_key && (gl.sdr_name == nullptr || std::strcmp(p.sdr.sdr_key, gl.sdr_name) != 0)) {
            INSTMGR_LOG("Error, rxd SW Profile has wrong sdr_key=%s\n", p.sdr.sdr_key);
            return false;
        }
        if (!WIREC_HAS(&p.sdr.swp, 2)) {
            INSTMGR_LOG("SDR sw profile doesn't exist.\n");
            INSTMGR_LOG("ERROR, the sw_profile has no image\n");
            return false;
        }
        if (!WIREC_HAS(&p.sdr.swp.image, 1) || p.sdr.swp.image.name == nullptr) {
            INSTMGR_LOG("ERROR, failed to get the boot image\n");
            return false;
        }
        return true;
    };
    if (!usable(reply->active, true)) {
        pattern_failed(op);
        return;
    }
    // These pointers reach into the reply, so they must not be kept beyond this callback.
    std::vector<const wirec_inst_sw_profile *> profiles{&reply->active.sdr.swp};
    // Only the SDR named "default-sdr" also searches the second profile, and only if the reply
    // carries it. That profile is checked without its key, but a malformed one still fails the
    // whole operation.
    if (gl.sdr_name != nullptr && std::strcmp(gl.sdr_name, "default-sdr") == 0 && WIREC_HAS(reply, 6)) {
        if (!usable(reply->tolv_profile, false)) {
            pattern_failed(op);
            return;
        }
        profiles.push_back(&reply->tolv_profile.sdr.swp);
    }
    const Args a = split_args(op);
    std::vector<Named> list;
    std::vector<std::string> sps;
    bool failed = false;
    for (const wirec_inst_sw_profile *swp : profiles) {
        if (swp->pkg_cnt == 0)
            INSTMGR_LOG("Sw profile doesnt have any packages\n");
        for (uint32_t i = 0; i < swp->pkg_cnt && !failed; ++i) {
            const wirec_inst_sw_profile_pkg &p = swp->packages[i];
            if (p.name == nullptr) {
                INSTMGR_LOG("Current pkg is sw profile is NULL\n");
                continue;
            }
            // The class is tested before the name, so even the pattern "*" does not select a host
            // package.
            if (p.pkg_class != k_host_pkg_class && matches(p.name, a, &failed))
                list.push_back({p.name, 0});
        }
        // Service packs are gathered apart from the packages because they are sorted on their own
        // further down. The local flag lets the log name the pack on which the matcher failed.
        for (uint32_t i = 0; i < swp->sp_cnt && swp->sp_names != nullptr; ++i) {
            bool sp_failed = false;
            if (swp->sp_names[i] != nullptr && matches(swp->sp_names[i], a, &sp_failed))
                sps.emplace_back(swp->sp_names[i]);
            if (sp_failed) {
                INSTMGR_LOG("SPERROR: %s Failed to match pattern\n", swp->sp_names[i]);
                failed = true;
            }
        }
    }
    if (failed) {
        pattern_failed(op);
        return;
    }
    // unique removes only neighbouring equals, so the sort must come first: sp1, sp3, sp1 becomes
    // sp3, sp1, sp1 and then sp3, sp1. A pack found in both profiles is thus listed once.
    std::sort(sps.begin(), sps.end(), std::greater<>());
    sps.erase(std::unique(sps.begin(), sps.end()), sps.end());
    INSTMGR_LOG("final pkg count = %d all_sp_idx = %d\n", static_cast<int>(list.size() + sps.size()),
                static_cast<int>(sps.size()));
    // The final order is packages, then service packs in descending order, then the literals that
    // finish_matching adds.
    for (auto &sp : sps)
        list.push_back({sp, 0});
    finish_matching(op, std::move(list), a);
}

namespace
{
// Returns 0 once the list is stored and the start event is posted. It ends the operation itself
// only when nothing is superseded; after any other failure the record is left for the callers to
// deal with.
uint64_t deact_sup_all(const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags, uint32_t error,
                       instmgr_fsm_operation *op)
{
    if (op == nullptr || reply == nullptr)
        return INSTMGR_RC_NULL;
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", __func__, error);
        return INSTMGR_RC_FAILED;
    }
    if ((flags & 1u) == 0) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", __func__, flags);
        return INSTMGR_RC_FAILED;
    }
    std::vector<Named> list;
    // With flag set, the reply's error number, the user abort and the reply's packages are not
    // looked at, and the list comes from the SDR's own profile alone.
    if (reply->flag) {
        op->superseded_found = 1;
    } else if (reply->err_no != 0) {
        INSTMGR_LOG("ERROR: %s failed to get tolv superseded information\n", __func__);
        if (reply->errmsg != nullptr)
            INSTMGR_LOG("%s\n", reply->errmsg);
        return INSTMGR_RC_SUP_REFUSED;
    } else if (op->fsm_op.user_abort) {
        uint32_t idx = op->fsm_op.action_index;
        instmgr_log_internal('I', gl.sync_op, "Action %d: install %s action aborted by user\n", idx + 1,
                             instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op->fsm_input.action[idx] : 0));
        return INSTMGR_RC_USER_ABORT;
    } else {
        for (uint32_t i = 0; i < reply->pkgs_cnt; ++i)
            if (reply->pkgs[i].name != nullptr)
                list.push_back({reply->pkgs[i].name, 0});
    }

    // This profile comes from gl and not from the reply, so it must have been filled before the
    // reply is handled.
    const wirec_inst_sw_profile &swp = gl.sdr_sw_profile.sdr.swp;
    std::vector<std::string> sps;
    for (uint32_t i = 0; i < swp.sp_cnt && swp.sp_names != nullptr; ++i)
        if (swp.sp_names[i] != nullptr)
            sps.emplace_back(swp.sp_names[i]);
    if (!sps.empty()) {
        std::vector<char *> names;
        for (auto &s : sps)
            names.push_back(s.data());
        // The sort moves only the pointers, which point into the strings of sps. They are copied
        // out in sorted order before sps is replaced, since the assignment frees the strings they
        // point to.
        sort_spdescending(names.data(), static_cast<int>(names.size()));
        std::vector<std::string> sorted(names.begin(), names.end());
        sps = std::move(sorted);
    } else {
        INSTMGR_LOG("Info: response contains no SP\n");
    }
    std::vector<std::string> superseded;
    if (swp.pkg_cnt > 0) {
        uint64_t rc = 0;
        if (!sdr_superseded(swp, superseded, &rc))
            return rc != 0 ? rc : INSTMGR_RC_FAILED;
    }
    // The first service pack after the sort is kept on the system, hence the minus one. The test
    // for empty keeps the unsigned subtraction from wrapping: 3 packs add 2, and 1 or 0 packs add
    // nothing.
    const size_t total = list.size() + superseded.size() + (sps.empty() ? 0 : sps.size() - 1);
    INSTMGR_LOG("final_pkg_cnt = %d\n", static_cast<int>(total));
    if (total == 0) {
        instmgr_console_or_con_output("No fully superseded package(s) found on the system\n");
        end_before_start(op);
        // The operation has already been ended here, and this code tells the wrapper not to end it
        // a second time.
        return INSTMGR_RC_SYNTAX;
    }
    for (auto &s : superseded)
        list.push_back({s, 0});
    // Goes from the back of the descending order and stops before index 0: of three sorted packs,
    // index 2 is added first, then index 1, and index 0 stays out.
    for (size_t i = sps.size(); i > 1; --i)
        list.push_back({sps[i - 1], 0});
    if (!store(op, list))
        return INSTMGR_RC_NOMEM;
    INSTMGR_LOG("FSM being kicked off for the operation\n");
    int32_t prc = INSTMGR_FSM_POST(EV_INST_CHECK_TOLVARAN_OP, ev_inst_check_tolvaran_op);
    // The post reports failure as a negative number, which is turned positive before it is wrapped
    // into the error code.
    return prc < 0 ? INSTMGR_RC_ERRNO(static_cast<uint32_t>(-prc)) : 0;
}
} // namespace

// The refusal by the administration plane is ended by the caller with its own
// text, and "nothing superseded" has ended the operation already; every other
// failure ends the begun operation here, so that no start is left hanging.
extern "C" uint64_t instmgr_fsm_deact_sup_all(const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags,
                                              uint32_t error, instcm_cxt *cxt)
{
    if (cxt != nullptr)
        instcm_cxt_evt_dequeue(cxt);
    instmgr_fsm_operation *op = gl.fctx;
    uint64_t rc = deact_sup_all(reply, flags, error, op);
    // gl.fctx is tested again because a missing operation also gives an error code, and then there
    // is nothing to abort.
    if (rc != 0 && rc != INSTMGR_RC_SUP_REFUSED && rc != INSTMGR_RC_SYNTAX && gl.fctx != nullptr) {
        char text[INSTMGR_ERROR_TEXT_LEN] = {};
        instmgr_fsm_op_prestart_abort(text, sizeof text);
    }
    return rc;
}
