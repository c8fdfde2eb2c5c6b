// The update of the SDR's master software profile at the end of each
// sub-operation (and of a change in a new VM): the request to the
// administration plane with the searches for the packages the new ones
// replace, and its reply, which moves the change on.
#include "ops/activate/instmgr_activate.h"

#include "core/instmgr_log.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_ksmu.h"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_sp.h"
#include "instcomm_swprofile.h"
#include "noderoot.h"
#include "plane/instmgr_replies.h"
#include "swd/cptr.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Asks the administration plane to rewrite, add to, remove from or replace parts of the SDR's
// software profile, and acts on its answer. instmgr_fsm_update_swprofile is a queued callback:
// returning 1 leaves the request waiting, 0 ends it. It derives the request type from the restart
// type and the action, gathers the packages and, for plain activations, runs one of two searches
// over the profile held in gl. instmgr_fsm_swc_act_swp_update dequeues the request, refreshes that
// profile from the reply, and then starts the next sub-operation, ends the change or posts an
// abort.
constexpr uint32_t k_req_rewrite = 0;
constexpr uint32_t k_req_add = 1;
constexpr uint32_t k_req_remove = 2;
constexpr uint32_t k_req_replace = 3;
// Sent as the VM type whenever the change is not an ISSU; the same number selects "Zorv" in the
// word table of vm_type_word.
constexpr uint32_t k_vm_zorv = 3;
constexpr uint32_t k_sp_update_done = 8;

// Package entry type of a package record's type.
uint32_t entry_type(uint32_t record_type)
{
    // The two numberings differ, so a record type cannot be passed on as it is: 6 becomes 5, while
    // 7 becomes 4. A type without a case, such as 0 or 2, is sent as 1.
    switch (record_type) {
    case 1:
        return 2;
    case 3:
        return 3;
    case 6:
        return 5;
    case 7:
        return 4;
    case 8:
        return 6;
    default:
        return 1;
    }
}

const char *vm_type_word(uint32_t t)
{
    // The VM type is the index, so the order of the words must not change. The last valid index is
    // 6 ("Zel"); 7 and above give "unknown" instead of reading past the table.
    static const char *const k_words[] = {"unknown", "Host", "Admin", "Zorv", "LC Zorv", "Service VM", "Zel"};
    return t <= 6 ? k_words[t] : "unknown";
}

// An entry lends the record's texts: the request is only encoded.
wirec_tolv_pkg_entry entry_of(const instmgr_pkg_group &g)
{
    wirec_tolv_pkg_entry e{};
    e.name = g.pkg_name;
    WIREC_SET(&e, 1);
    // A record without an rpm list leaves field 2 unmarked, so that a missing list is not
    // announced as an empty one.
    if (g.rpm_names != nullptr) {
        e.rpm_names = g.rpm_names;
        e.rpm_names_cnt = g.rpm_cnt;
        WIREC_SET(&e, 2);
    }
    e.pkg_type = entry_type(g.pkg_type);
    WIREC_SET(&e, 3);
    return e;
}

// Makes an entry where only a name is at hand: the rpm list and the type stay unmarked. The
// pointer is borrowed, so the text must live until the request has been sent.
wirec_tolv_pkg_entry name_entry(char *name)
{
    wirec_tolv_pkg_entry e{};
    e.name = name;
    WIREC_SET(&e, 1);
    return e;
}

// Finds the record whose name equals the given one exactly, passing over records without a name.
// The result points into the record's own list; on null the caller falls back to name_entry.
const instmgr_pkg_group *group_named(const instmgr_fsm_swc_input &swc, const char *name)
{
    for (uint32_t i = 0; swc.swc_pkg_list != nullptr && i < swc.swc_pkg_list_cnt; ++i)
        if (swc.swc_pkg_list[i].pkg_name != nullptr && std::strcmp(swc.swc_pkg_list[i].pkg_name, name) == 0)
            return &swc.swc_pkg_list[i];
    return nullptr;
}

// Posts the abort only outside an ISSU. During an ISSU a failed update posts no event from here,
// so the log lines of the callers are what remains of it.
void swp_failed(bool issu)
{
    if (!issu)
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Prints the names into a fixed buffer of 256 bytes. The result is used in log lines only, so its
// length has no bearing on what the request carries.
std::string joined(char *const *names, uint32_t count)
{
    char buf[256] = {0};
    inst_print_list(buf, sizeof buf, const_cast<char **>(names), count);
    return buf;
}
} // namespace

// The search for the older package format: for each new kernel package it picks the profile
// entries whose first rpm has the same kernel class but another name. *found says that a kernel
// package was among the new ones, not that it replaces something; *out_cnt tells that. The caller
// owns *out and its strings. On an error *out stays null and *out_cnt zero.
extern "C" uint64_t instmgr_get_replace_pkgs(instmgr_pkg_group *pkgs, uint32_t count, char ***out, uint32_t *out_cnt,
                                             uint32_t *found)
{
    *found = 0;
    *out = nullptr;
    *out_cnt = 0;
    const wirec_inst_sw_profile_sdr_ext &act = gl.sdr_sw_profile;
    if (!WIREC_HAS(&act, 1) && !WIREC_HAS(&act, 2) && !WIREC_HAS(&act, 3))
        return 0;
    if (WIREC_HAS(&act.sdr, 1))
        INSTMGR_LOG("VM Type: %d (%s) \n", static_cast<int>(act.sdr.vm_type), vm_type_word(act.sdr.vm_type));
    const wirec_inst_sw_profile &swp = act.sdr.swp;
    if (swp.packages == nullptr || swp.pkg_cnt == 0) {
        INSTMGR_LOG("\n No packages found in the profile");
        return 0;
    }
    // At least one slot is requested, because calloc may return null for a size of zero and that
    // would be taken for a lack of memory.
    auto **result = static_cast<char **>(std::calloc(count != 0 ? count : 1, sizeof(char *)));
    if (result == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    uint32_t n = 0;
    for (uint32_t p = 0; pkgs != nullptr && p < count; ++p) {
        const instmgr_pkg_group &g = pkgs[p];
        if (g.rpm_names == nullptr || g.rpm_cnt == 0 || g.rpm_names[0] == nullptr ||
            instcomm_is_kernel_pkg(g.rpm_names[0]) == 0)
            continue;
        // The class is 4 unless the lookup succeeds; it is set again after a failure in case the
        // call changed it.
        uint32_t cls = 4;
        if (instcomm_get_kernel_pkg_class(g.rpm_names[0], &cls) != 0)
            cls = 4;
        *found = 1;
        INSTMGR_LOG("Compare Kernel input SMU: %s\n", g.rpm_names[0]);
        for (uint32_t k = 0; k < swp.pkg_cnt; ++k) {
            const wirec_inst_sw_profile_pkg &e = swp.packages[k];
            const char *first = e.rpms != nullptr && e.rpm_cnt != 0 ? e.rpms[0] : nullptr;
            uint32_t ecls = 4;
            if (first != nullptr && instcomm_is_kernel_pkg(first) != 0) {
                // An active kernel package whose class cannot be read ends the scan for this new
                // package only; matches already found stay, and the outer loop goes on.
                if (instcomm_get_kernel_pkg_class(first, &ecls) != 0)
                    break;
                INSTMGR_LOG("Kernel type for the package %s is %d \n", first, static_cast<int>(ecls));
            }
            INSTMGR_LOG("Compare Kernel active SMU: %s\n", first != nullptr ? first : "");
            // Only the length of the active name is compared, so a new name that begins with the
            // active one counts as the same package. With "abc-1" active, a new "abc-1.x" is
            // skipped, while "abc-2" of the same class goes on to replace it.
            if (first == nullptr || ecls != cls || std::strncmp(g.rpm_names[0], first, std::strlen(first)) == 0)
                continue;
            if (e.name == nullptr) {
                INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
                break;
            }
            // The array has one slot per new package, so matches beyond that number are dropped:
            // one new package that matches two entries reports just the first.
            if (n < count) {
                result[n] = ::strdup(e.name);
                if (result[n] == nullptr) {
                    // Releases the n copies made so far together with the array; *out has not been
                    // set yet, so the caller sees no list.
                    inst_free_string_list(n, &result);
                    return INSTMGR_RC_NOMEM;
                }
                INSTMGR_LOG("Found amatch: replacing package %s\n", e.name);
                ++n;
            }
        }
    }
    *out = result;
    *out_cnt = n;
    return 0;
}

// The search for the new package format: an active package is replaced when a new one has the same
// name part after the split. It walks the active packages outside and the new names inside, so an
// active package is listed at most once per profile entry. When copying the result fails, *found
// may be 1 while *out is null, so callers must look at the count too.
extern "C" uint64_t instmgr_get_replace_pkgs_async(char **names, uint32_t count, char ***out, uint32_t *out_cnt,
                                                   uint32_t *found)
{
    *found = 0;
    *out = nullptr;
    *out_cnt = 0;
    char **active = nullptr;
    int32_t active_cnt = 0;
    if (uint64_t rc = instcomm_get_rpms_in_swprofile(&gl.sdr_sw_profile, &active, &active_cnt); rc != 0)
        return rc;
    const uint32_t na = active_cnt > 0 ? static_cast<uint32_t>(active_cnt) : 0;
    std::vector<std::string> result;
    uint64_t rc = 0;
    for (uint32_t a = 0; a < na && rc == 0; ++a) {
        char *aname = nullptr, *err = nullptr;
        rc = instcomm_split_swp_pkg_entry(active[a], &aname, nullptr, nullptr, &err);
        std::free(err);
        swd::c_ptr<char> active_name(aname);
        // An active entry that splits without error but yields no name ends the search; what was
        // matched before it is still returned, as rc is zero.
        if (rc != 0 || aname == nullptr)
            break;
        for (uint32_t k = 0; k < count && names != nullptr; ++k) {
            char *nname = nullptr, *nerr = nullptr;
            rc = instcomm_split_swp_pkg_entry(names[k], &nname, nullptr, nullptr, &nerr);
            std::free(nerr);
            swd::c_ptr<char> new_name(nname);
            // A failed split leaves rc set, which also stops the outer loop and makes the whole
            // search fail. A null name with rc zero ends only the scan for this active package.
            if (rc != 0 || nname == nullptr)
                break;
            if (std::strcmp(aname, nname) != 0)
                continue;
            // A name match is passed over only when the new package is an SMU, is an ostrela
            // package and is not a hostos one. Any other combination replaces the active package.
            if (is_smu_pkg(names[k], nullptr) == 0 || instcomm_is_ostrela_pkg(names[k]) == 0 ||
                instcomm_is_hostos_pkg(names[k]) != 0) {
                result.emplace_back(active[a]);
                *found = 1;
                INSTMGR_LOG("Found a match: replacing package %s\n", active[a]);
                break;
            }
        }
    }
    // The matches are held as std::string copies, so the active list can be released here, ahead
    // of both the error return and the success return.
    inst_free_string_list(na, &active);
    if (rc != 0)
        return rc;
    if (result.empty())
        return 0;
    auto **list = static_cast<char **>(std::calloc(result.size(), sizeof(char *)));
    if (list == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    for (size_t i = 0; i < result.size(); ++i) {
        list[i] = ::strdup(result[i].c_str());
        if (list[i] == nullptr) {
            inst_free_string_list(static_cast<uint32_t>(i), &list);
            return INSTMGR_RC_NOMEM;
        }
    }
    *out = list;
    *out_cnt = static_cast<uint32_t>(result.size());
    return 0;
}

// Runs from the plane's queue after instmgr_fsm_swc_swp or instmgr_fsm_swc_vm has put it there.
// Each path that sends no request returns 0, except the wait for the connection. After a send, 1
// keeps the context queued until the reply handler removes it.
extern "C" int32_t instmgr_fsm_update_swprofile(instcm_cxt *cxt, instcm_evt *)
{
    static const char *const fn = "instmgr_fsm_update_swprofile";
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return 0;
    const bool issu = gl.issu_op != 0;
    // The timer is looked at before the connection; otherwise a plane that stays away would keep
    // the request waiting past its limit.
    if (is_instcm_timer_expired(cxt)) {
        INSTMGR_LOG("Timed out while requesting to update sw profile Abort update sw profile\n");
        instmgr_log_internal('I', gl.sync_op, "Aborting install operation because of timeout\n");
        instmgr_log_internal('I', gl.sync_op, "Reload the box as the system may be in point of no return state\n");
        swp_failed(issu);
        return 0;
    }
    if (gl.tolv_restart_in_su != 0) {
        INSTMGR_LOG("tolv instmgr restart detected, aborting SU op\n");
        instmgr_log_internal('I', gl.sync_op, "Aborted System Upgrade due to internal error. Please retry again.\n");
        swp_failed(issu);
        return 0;
    }
    if (!gl.tolv_instmgr_connected)
        return 1;
    instmgr_fsm_swc_input &swc = op->fsm_swc_input;
    const uint32_t rt = swc.swc_restart_type;
    const uint32_t action = op->fsm_op.current_action;
    const bool crvm = op->fsm_op.crvm_smu_op != 0;
    wirec_tolv_sdr_swp_update_req req{};
    instmgr_fsm_fill_sdr_hdr(&req.hdr);
    WIREC_SET(&req, 1);
    req.op_id = gl.operation_id;
    WIREC_SET(&req, 2);
    req.restart_type = rt;
    WIREC_SET(&req, 11);
    req.issu = issu ? 1 : 0;
    WIREC_SET(&req, 7);
    if (issu) {
        req.swp_selector = op->fsm_issu_op.swp_req_type;
        WIREC_SET(&req, 8);
    }
    // Outside an ISSU the update is for the Zorv VM; an ISSU names its own VM type, along with the
    // selector set above.
    req.vm_type = issu ? op->fsm_issu_op.swp_vm_type : k_vm_zorv;
    WIREC_SET(&req, 9);

    const char *type_word = "rewrite";
    bool rewrite = false, is_issu = false, sdr_upgrade = false;
    // The restart type is weighed before the action. An activation with a full reload is therefore
    // a rewrite and not an add, whereas the same restart type with crvm_smu_op set falls through
    // to add or remove. A system reboot counts as an upgrade only with a base ISO other than
    // "NONE".
    if (rt == INSTMGR_RESTART_RELOAD_UPGRADE && !crvm) {
        INSTMGR_LOG("Update SWP: this is a full reload case\n");
        rewrite = true;
    } else if (rt == INSTMGR_RESTART_ISSU) {
        INSTMGR_LOG("Update SWP: this is an ISSU case\n");
        rewrite = is_issu = true;
    } else if (rt == INSTMGR_RESTART_SYSTEM_REBOOT && swc.swc_base_iso != nullptr &&
               std::strcmp(swc.swc_base_iso, "NONE") != 0) {
        INSTMGR_LOG("Update SWP: this is a SDR upgrade\n");
        rewrite = sdr_upgrade = true;
    } else if (action == INSTMGR_ACT_ACTIVATE) {
        INSTMGR_LOG("Update SWP: this is a activate case\n");
        req.req_type = k_req_add;
        WIREC_SET(&req, 3);
        type_word = "add";
    } else if (action == INSTMGR_ACT_DEACTIVATE) {
        INSTMGR_LOG("Update SWP: this is a deactivate case\n");
        req.req_type = k_req_remove;
        WIREC_SET(&req, 3);
        type_word = "remove";
    } else {
        INSTMGR_LOG("Error updating SWP: could not determine install type!\n");
    }
    if (rewrite) {
        req.req_type = k_req_rewrite;
        WIREC_SET(&req, 3);
        req.iso_pkg = name_entry(swc.swc_base_iso);
        WIREC_SET(&req, 5);
    }
    if (op->sp_detail != nullptr) {
        instmgr_show_serv_pack(op->sp_detail, fn);
        req.sp_list.sp_details = op->sp_detail->sp_details;
        req.sp_list.sp_cnt = op->sp_detail->sp_cnt;
        if (op->sp_detail->present & 1u)
            WIREC_SET(&req.sp_list, 1);
        WIREC_SET(&req, 12);
    }

    // The packages: one entry for the running sub-operation, else every
    // package record (activation, ISSU) or every name (deactivation).
    std::vector<wirec_tolv_pkg_entry> entries;
    char *current = nullptr;
    char **names = swc.swc_rpms;
    // In a sequence only the package at cur_pkg_index is sent. Its full record is looked up for an
    // activation or an ISSU; a removal needs the name alone.
    if (swc.is_seq_op != 0 && swc.sorted_pkgs != nullptr && swc.cur_pkg_index < swc.sorted_pkg_cnt) {
        current = swc.sorted_pkgs[swc.cur_pkg_index];
        const instmgr_pkg_group *g = action == INSTMGR_ACT_ACTIVATE || is_issu ? group_named(swc, current) : nullptr;
        entries.push_back(g != nullptr ? entry_of(*g) : name_entry(current));
        // Narrows the list to the one running package, so that the log text and the new-format
        // search cover the same package as the request. It points at a local variable and is valid
        // only within this call.
        names = &current;
    } else if (is_issu || action == INSTMGR_ACT_ACTIVATE) {
        for (uint32_t i = 0; swc.swc_pkg_list != nullptr && i < swc.swc_pkg_list_cnt; ++i)
            entries.push_back(entry_of(swc.swc_pkg_list[i]));
    } else {
        for (uint32_t i = 0; i < swc.swc_rpm_cnt; ++i)
            entries.push_back(name_entry(swc.swc_rpms[i]));
    }
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // An add or a removal of no package would leave the profile as it was
    // while the nodes changed: the change fails here instead.
    if (n == 0 && !rewrite && (req.req_type == k_req_add || req.req_type == k_req_remove)) {
        INSTMGR_LOG("Error updating SWP: no package to %s, request not sent\n", type_word);
        instmgr_log_internal('I', gl.sync_op, "ERROR! No package to %s in the software profile\n", type_word);
        swp_failed(issu);
        return 0;
    }
    if (n != 0) {
        // The vector's storage is lent to the request only after the last push_back, since growing
        // the vector would move it and leave the pointer dangling.
        req.pkgs = entries.data();
        req.pkgs_cnt = n;
        WIREC_SET(&req, 6);
    }
    const std::string listed = joined(names, names != nullptr ? n : 0);

    char **replaced = nullptr;
    uint32_t replaced_cnt = 0;
    // An ISSU, an SDR upgrade and a system operation do not look for replacements. If a search
    // fails, that is logged and the request goes out with the type chosen above.
    if (action == INSTMGR_ACT_ACTIVATE && op->fsm_op.system_op != 1 && !is_issu && !sdr_upgrade) {
        uint32_t found = 0;
        if (gl.pkg_fmt_info.is_new_pkg_fmt == 0) {
            if (uint64_t rc =
                    instmgr_get_replace_pkgs(swc.swc_pkg_list, swc.swc_pkg_list_cnt, &replaced, &replaced_cnt, &found))
                INSTMGR_LOG("%s: Failed to find replace packages to tolv_instmgr, rc=%ld\n", fn, static_cast<long>(rc));
        } else if (uint64_t rc = instmgr_get_replace_pkgs_async(names, names != nullptr ? n : 0, &replaced,
                                                                &replaced_cnt, &found)) {
            INSTMGR_LOG("%s: Failed to find replace packages to tolv_instmgr async, rc=%ld\n", fn,
                        static_cast<long>(rc));
        }
        // Both values are needed: either search can set found and still deliver no names.
        if (found != 0 && replaced_cnt != 0) {
            for (uint32_t i = 0; i < replaced_cnt; ++i)
                INSTMGR_LOG("  Replace pkg %d: %s \n", static_cast<int>(i), replaced[i]);
            // Overrides the type chosen earlier, so an add that displaces active packages goes out
            // as one replace request with both lists.
            req.req_type = k_req_replace;
            WIREC_SET(&req, 3);
            req.replacements = replaced;
            req.replacements_cnt = replaced_cnt;
            WIREC_SET(&req, 10);
        }
    }
    const char *iso = rewrite && swc.swc_base_iso != nullptr ? swc.swc_base_iso : "NONE";
    // op->cxt travels with the request; the reply handler takes its context off the queue again.
    uint64_t rc = tolv_instmgr_sdr_swp_update(gl.tolv_instmgr_hdl, &req, &op->cxt);
    // The request borrowed these strings, so they may be released only after the send, whether it
    // worked or not.
    inst_free_string_list(replaced_cnt, &replaced);
    if (rc != 0) {
        INSTMGR_LOG("Failed asking tolv to update SW Profile, req_type=%s iso=%s, num_bundles=%d (%s), rc=0x%lx\n",
                    type_word, iso, static_cast<int>(n), listed.c_str(), static_cast<unsigned long>(rc));
        swp_failed(issu);
        return 0;
    }
    if (issu) {
        op->fsm_issu_op.issu_swp_update_sent = 1;
        INSTMGR_LOG("Asked tolvaran to update Zorv SW Profile, req_type=%s iso=%s, num_bundles=%d (%s) VM TYPE %d "
                    "SWP %d\n",
                    type_word, iso, static_cast<int>(n), listed.c_str(), static_cast<int>(req.vm_type),
                    static_cast<int>(req.swp_selector));
    } else {
        INSTMGR_LOG("Asked tolvaran to update Zorv SW Profile, req_type=%s iso=%s, num_bundles=%d (%s)\n", type_word,
                    iso, static_cast<int>(n), listed.c_str());
    }
    // Once the request is out, an abort has to take the path for a change past its point of no
    // return. This is set before the checkpoint is written.
    gl.abort_rec.func = INSTMGR_ABORT_SWC_POST_PONR;
    instmgr_swc_chkpt(fn, nullptr);
    wirec_tolv_sdr_get_ver_pkg_info_req ver{};
    instmgr_fsm_fill_sdr_hdr(&ver.hdr);
    WIREC_SET(&ver, 1);
    // The version information is asked for on the side: no context is passed, and a failed send is
    // logged without stopping the change.
    if (uint64_t vrc = tolv_instmgr_sdr_get_ver_pkg_info(gl.tolv_instmgr_hdl, &ver, nullptr); vrc != 0)
        INSTMGR_LOG("%s: Failed to send sdr_get_ver_pkg_info request to tolv_instmgr, rc=%ld\n", fn,
                    static_cast<long>(vrc));
    else
        INSTMGR_LOG("Sent get show version package info to tolv instmgr\n");
    // Checked a second time, so that a restart noted during the sends ends the request instead of
    // leaving it to wait for a reply.
    if (gl.tolv_restart_in_su != 0) {
        swp_failed(issu);
        return 0;
    }
    return 1;
}

// Takes the plane's answer to the profile update. The checks gather their verdict in ok, and
// outside an ISSU a false verdict posts the abort. With ok true, reply is known to be non-null.
extern "C" void instmgr_fsm_swc_act_swp_update(const wirec_tolv_sdr_swp_update_reply *reply, uint32_t flags,
                                               uint32_t error, void *context)
{
    static const char *const fn = "instmgr_fsm_swc_act_swp_update";
    // Comes first so that the context leaves the queue for errors as well, and even when the
    // operation is already gone.
    instmgr_swc_dequeue(context);
    bool ok = true;
    if (error != 0) {
        INSTMGR_LOG("%s received CAPI error code:%d\n", fn, static_cast<int>(error));
        ok = false;
    } else if ((flags & 1u) == 0 || reply == nullptr) {
        INSTMGR_LOG("%s received unexpected  CAPI flags:%x\n", fn, flags);
        ok = false;
    } else if (WIREC_HAS(reply, 1) && reply->err_no != 0) {
        INSTMGR_LOG("ERROR! %s received tolv instmgr swp_update error reply\n", fn);
        instmgr_log_internal('I', gl.sync_op, "Errors encountered while updating software profile for new VM\n");
        ok = false;
    }
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    instmgr_fsm_swc_input &swc = op->fsm_swc_input;
    // A full reload without crvm_smu_op does not take over the profile from the reply, so
    // gl.sdr_sw_profile keeps its former content in that case.
    if (ok && !(swc.swc_restart_type == INSTMGR_RESTART_RELOAD_UPGRADE && op->fsm_op.crvm_smu_op == 0) &&
        WIREC_HAS(reply, 3)) {
        char *text = nullptr, *err = nullptr;
        // The text is only for the log, but a profile that cannot be turned into text is treated
        // as a failed update and is not taken over.
        if (instcomm_get_swprofile_sdr_str(&reply->sdr_profile, &text, 1, &err) != 0) {
            INSTMGR_LOG("Failed to get SW profile str from received msg");
            ok = false;
        } else {
            INSTMGR_LOG("DEBUG Zorv SW profile: %s\n", text != nullptr ? text : "");
            if (WIREC_HAS(reply, 4)) {
                gl.act_comm_swp_equal = reply->act_eq_commit;
                INSTMGR_LOG("is act and comm swp equal : %d \n", static_cast<int>(gl.act_comm_swp_equal));
            }
            // The old profile is released and zeroed before the copy, so the duplicate starts from
            // an empty structure and no freed pointer remains. The copy is needed because gl keeps
            // the profile beyond this callback.
            wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
            gl.sdr_sw_profile = wirec_inst_sw_profile_sdr_ext{};
            if (wirec_inst_sw_profile_sdr_ext_duplicate(&gl.sdr_sw_profile, &reply->sdr_profile, wirec_plain_alloc,
                                                        nullptr) != 0) {
                // Drops whatever a failed copy had allocated; with no field marked, the
                // older-format search then returns without a match.
                wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
                gl.sdr_sw_profile = wirec_inst_sw_profile_sdr_ext{};
            }
        }
        std::free(text);
        std::free(err);
    }
    // The service-pack update counts as finished only with a good reply: a
    // failed update must not move the change on as if it had succeeded.
    if (ok && op->sp_detail != nullptr && reply != nullptr && WIREC_HAS(reply, 5) &&
        reply->sp_status == k_sp_update_done) {
        INSTMGR_LOG("SPINFO: SW SP update finished. \n");
        // An event that cannot be posted turns the result into a failure, which outside an ISSU
        // leads to the abort below.
        if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) < 0)
            ok = false;
    }
    if (gl.issu_op == 0) {
        if (!ok) {
            INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        } else {
            // The sub-operations share 70 percent, with integer division: three packages add 23
            // each, an unsorted change adds 70 at once. The floor of 1 prevents a division by
            // zero.
            const uint32_t subops = swc.sorted_pkg_cnt != 0 ? swc.sorted_pkg_cnt : 1;
            const uint32_t pct = gl.progress_pct + 70 / subops;
            INSTMGR_LOG("The new percent complete is %d\n", static_cast<int>(pct));
            INSTMGR_LOG("The new percent next is %d\n", static_cast<int>(pct));
            instmgr_set_progress_stage(pct, gl.progress_stage);
            // Adding 1 before comparing also covers an unsorted change, where 1 >= 0 ends it at
            // once. With three packages, indexes 0 and 1 go on to the next one and index 2
            // finishes.
            if (swc.cur_pkg_index + 1 >= swc.sorted_pkg_cnt) {
                INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
            } else {
                // The index moves on before the event is posted, so the next SWC_LOCAL works on
                // the next package and, as the index is no longer 0, keeps the existing node
                // table.
                swc.cur_pkg_index += 1;
                INSTMGR_LOG("Proceeding to sub-operation %d in sequence\n", static_cast<int>(swc.cur_pkg_index));
                instmgr_swc_restart_if_marked(("/tmp/instmgr_seq" + std::to_string(swc.cur_pkg_index)).c_str(), 5);
                INSTMGR_FSM_POST(EV_INST_SWC_LOCAL_START, ev_inst_swc_local_start);
            }
        }
    } else if (centralized_platform == 0 || op->fsm_issu_op.swp_req_type != 1) {
        // An ISSU goes on only when both the profile update and the ISSU itself are done. This
        // side records its part and posts success if the other flag is already set.
        op->fsm_issu_op.issu_swp_update_done = 1;
        if (op->fsm_issu_op.issu_done != 0)
            INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
        else
            INSTMGR_LOG("Need to wait for ISSU Done to proceed\n");
    } else {
        // On a centralized platform, request type 1 leads to a further ISSU step instead of
        // completing the update here.
        INSTMGR_FSM_POST(EV_INST_SWC_ISSU_V2_LCP, ev_inst_swc_issu_v2_lcp);
    }
    instmgr_swc_chkpt(fn, nullptr);
}
