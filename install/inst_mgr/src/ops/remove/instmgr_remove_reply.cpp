// The administration plane's answers the remove takes: the remove itself,
// and its part of the inactive packages (an inactive base package of an SMU
// of the SDR profile is kept) and of the repository inventory, which
// plane/ routes to it by its row.
#include "ops/remove/instmgr_remove.h"

#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_swprofile.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using swd::plane_reply::op_record;
using swd::plane_reply::valid_cxt;

namespace
{
// Keeps, in the remove's list, an inactive package that is the base of an
// SMU of the SDR profile: it is listed as ignored and its entry reads
// "Ignore pkgs".
void keep_smu_bases(instmgr_fsm_operation *op, const wirec_tolv_sdr_get_inactive_reply *reply)
{
    // Fetches the package names of the SDR profile before anything in op is touched: if that
    // fails, the remove list stays as it was, and the caller still posts success.
    char **rpms = nullptr;
    int32_t rpm_cnt = 0;
    if (instcomm_get_rpms_in_swprofile(&gl.sdr_sw_profile, &rpms, &rpm_cnt) != 0)
        return;
    uint32_t n = reply->pkgs_cnt;
    // The VM types count only when field 3 of the reply is set; otherwise vm_cnt is 0 and each
    // package gets VM type 0.
    uint32_t vm_cnt = WIREC_HAS(reply, 3) != 0 ? reply->vm_types_cnt : 0;
    inst_free_string_list(op->rmv_pkg_cnt, &op->rmv_pkgs);
    std::free(op->rmv_pkg_repos);
    // One VM type per package, also when the plane sent fewer.
    op->rmv_pkg_repos = static_cast<uint32_t *>(std::calloc((vm_cnt > n ? vm_cnt : n) + 1, sizeof(uint32_t)));
    // The extra zeroed slot leaves a null after the last name. If the allocation fails the count
    // becomes 0, so it never promises entries of a missing array.
    op->rmv_pkgs = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    op->rmv_pkg_cnt = op->rmv_pkgs != nullptr ? n : 0;
    instmgr_log_internal('I', gl.sync_op, "Package list:\n");
    for (uint32_t i = 0; i < n && op->rmv_pkgs != nullptr && op->rmv_pkg_repos != nullptr; ++i) {
        const char *name = reply->pkgs[i].name != nullptr ? reply->pkgs[i].name : "";
        // With three packages and two VM types, the third package gets 0.
        uint32_t vm = i < vm_cnt ? reply->vm_types[i] : 0;
        op->rmv_pkg_repos[i] = vm;
        op->rmv_pkgs[i] = strdup(name);
        if (op->rmv_pkgs[i] == nullptr) {
            INSTMGR_LOG("Unable to allocate memory for rmv_pkg\n");
            break;
        }
        INSTMGR_LOG("Inactive pkgs %s vm_type %d \n", name, static_cast<int>(vm));
        instmgr_log_internal('I', gl.sync_op, "\t%s\n", name);
        // The architecture is cut off inside the string's own buffer, so the length is then set
        // again from the terminating null. Only this copy is shortened; the lists keep the full
        // name.
        std::string base = name;
        instcomm_strip_arch_from_package_name(base.data());
        base.resize(std::strlen(base.c_str()));
        bool is_base = false;
        // One match is enough to keep the package. A failed check counts as no match for that
        // entry, and the next one is tried.
        for (int32_t k = 0; k < rpm_cnt && !is_base; ++k) {
            INSTMGR_LOG("Checking %s against %s\n", base.c_str(), rpms[k]);
            uint32_t found = 0;
            if (is_base_pkg_for_smu(base.c_str(), rpms[k], &found) != 0) {
                INSTMGR_LOG("ERROR: Unable to check %s against %s Continuing with rest of packages.\n", base.c_str(),
                            rpms[k]);
                continue;
            }
            is_base = found != 0;
        }
        if (!is_base)
            continue;
        char *keep = strdup(name);
        char *ignore = strdup("Ignore pkgs");
        // The two spare slots hold the new name and a closing null: with 3 ignored packages the
        // array grows to 5 pointers, the name goes to index 3 and the null to index 4. The result
        // is held apart from op->ignored_pkgs because a failed realloc leaves the old array valid
        // and still owned by op.
        auto **grown =
            keep != nullptr && ignore != nullptr
                ? static_cast<char **>(std::realloc(op->ignored_pkgs, (op->ignored_pkg_cnt + 2) * sizeof(char *)))
                : nullptr;
        if (grown == nullptr) {
            std::free(keep);
            std::free(ignore);
            break;
        }
        op->ignored_pkgs = grown;
        op->ignored_pkgs[op->ignored_pkg_cnt++] = keep;
        op->ignored_pkgs[op->ignored_pkg_cnt] = nullptr;
        // The entry is replaced rather than taken out, so that index i still pairs with
        // rmv_pkg_repos[i].
        std::free(op->rmv_pkgs[i]);
        op->rmv_pkgs[i] = ignore;
    }
    // Reached after an early break too, since the breaks leave only the package loop.
    inst_free_string_list(static_cast<uint32_t>(rpm_cnt), &rpms);
}
} // namespace

extern "C" {
// Rebuilds the remove list from the reply, then posts success whatever came of it, so the state
// machine moves on even when the list could not be built in full.
void instmgr_remove_inactive_reply(instmgr_fsm_operation *op, const wirec_tolv_sdr_get_inactive_reply *reply)
{
    keep_smu_bases(op, reply);
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

void instmgr_remove_repo_inv_reply(const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags, uint32_t error,
                                   instmgr_fsm_operation *op)
{
    // The answer to a wildcard match of the remove is not used.
    if (op->wildcard_pending != 0)
        return;
    INSTMGR_LOG("Calling instmgr_fsm_rmv_tol_instmgr_get_repo_inv\n");
    instmgr_fsm_rmv_tol_instmgr_get_repo_inv(reply, flags, error, op);
}

// Checks the reply and its context, takes the packages the plane skipped out of the remove list,
// and passes the reply on. A non-zero error is only logged here; it goes on unchanged to
// instmgr_fsm_rmv_tol_remove.
void instmgr_tolv_instmgr_remove_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_install_remove_reply *reply,
                                          uint32_t flags, uint32_t error, void *context)
{
    const char *fn = __func__;
    INSTMGR_LOG("Received remove reply from tolv_instmgr\n");
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0)
        INSTMGR_LOG("Received tolv_instmgr install_remove response with error:%d\n", static_cast<int>(error));
    else
        INSTMGR_LOG("flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s\n", flags, reinterpret_cast<unsigned long>(context),
                    reply->err_no, swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    // Must come before the next log line, which reads the label through the context.
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr)
        return;
    std::vector<std::string> skipped;
    if (WIREC_HAS(reply, 3) != 0)
        for (uint32_t i = 0; i < reply->skipped_cnt; ++i)
            skipped.emplace_back(reply->skipped[i] != nullptr ? reply->skipped[i] : "");
    // Ignored packages alone also lead in here; with nothing skipped by the plane, the loop below
    // keeps each entry.
    if (!skipped.empty() || op->ignored_pkg_cnt != 0) {
        instmgr_log_internal('I', gl.sync_op, "Following packages are skipped:\n");
        for (const std::string &name : skipped) {
            instmgr_log_internal('I', gl.sync_op, " %s\n", name.c_str());
            INSTMGR_LOG("Skipped Pkgs: %s\n", name.c_str());
        }
        for (uint32_t i = 0; i < op->ignored_pkg_cnt; ++i) {
            instmgr_log_internal('I', gl.sync_op, " %s\n", op->ignored_pkgs[i]);
            INSTMGR_LOG("Skipped Pkgs: %s\n", op->ignored_pkgs[i]);
        }
        // Keep, in order, the entries the plane did not skip.
        uint32_t kept = 0;
        // Compacts both arrays in place; kept never passes i, so no unread entry is overwritten.
        // For A, B, C with B skipped, B is freed, C and its VM type move to index 1, and the count
        // becomes 2. A null name matches nothing and is kept.
        for (uint32_t i = 0; i < op->rmv_pkg_cnt; ++i) {
            char *name = op->rmv_pkgs[i];
            bool gone = false;
            for (const std::string &s : skipped)
                gone = gone || (name != nullptr && s == name);
            if (gone) {
                std::free(name);
                continue;
            }
            if (op->rmv_pkg_repos != nullptr)
                op->rmv_pkg_repos[kept] = op->rmv_pkg_repos[i];
            op->rmv_pkgs[kept++] = name;
        }
        // Clears the slots behind the kept entries, so that a name moved down is not still held by
        // its old slot and freed twice.
        for (uint32_t i = kept; i < op->rmv_pkg_cnt; ++i)
            op->rmv_pkgs[i] = nullptr;
        op->rmv_pkg_cnt = kept;
    }
    // A reply that arrives while another action is current ends here, after the lists were
    // trimmed, and does not drive the state machine.
    if (op->fsm_op.current_action != INSTMGR_ACT_REMOVE) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, op->fsm_op.current_action);
        return;
    }
    instmgr_fsm_rmv_tol_remove(reply, flags, error, context);
}
}
