// The administration plane's answers to operation steps: the inactive
// packages of a remove (an inactive base package of an SMU of the SDR
// profile is kept), the remove itself, the software-profile update, the
// sorted packages and the three extract steps. Each checks that its context
// is still a live operation record running the step it answers, then hands
// over to the step's handler or decides by itself.
#include "instmgr_entry.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
#include "instmgr_op_kinds.h"
#include "instmgr_replies.h"

#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_swprofile.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
uint32_t step_action(const instmgr_fsm_operation *op)
{
    uint32_t i = op->fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
}

instmgr_fsm_operation *op_of(void *context)
{
    return reinterpret_cast<instmgr_fsm_operation *>(static_cast<instcm_cxt *>(context));
}

bool valid_cxt(void *context)
{
    return context != nullptr && instcm_cxt_valid(context);
}

void dequeue(void *context)
{
    if (valid_cxt(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
}

// The operation record behind a valid context of label 1, or nullptr
// (logged).
instmgr_fsm_operation *op_record(const char *fn, void *context)
{
    auto *cxt = static_cast<instcm_cxt *>(context);
    if (cxt->tmpl->label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, cxt->tmpl->label);
        return nullptr;
    }
    return op_of(context);
}

// Keeps, in the remove's list, an inactive package that is the base of an
// SMU of the SDR profile: it is listed as ignored and its entry reads
// "Ignore pkgs".
void keep_smu_bases(instmgr_fsm_operation *op, const wirec_tolv_sdr_get_inactive_reply *reply)
{
    char **rpms = nullptr;
    int32_t rpm_cnt = 0;
    if (instcomm_get_rpms_in_swprofile(&gl.sdr_sw_profile, &rpms, &rpm_cnt) != 0)
        return;
    uint32_t n = reply->pkgs_cnt;
    uint32_t vm_cnt = WIREC_HAS(reply, 3) != 0 ? reply->vm_types_cnt : 0;
    inst_free_string_list(op->rmv_pkg_cnt, &op->rmv_pkgs);
    std::free(op->rmv_pkg_repos);
    // One VM type per package, also when the plane sent fewer.
    op->rmv_pkg_repos = static_cast<uint32_t *>(std::calloc((vm_cnt > n ? vm_cnt : n) + 1, sizeof(uint32_t)));
    op->rmv_pkgs = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    op->rmv_pkg_cnt = op->rmv_pkgs != nullptr ? n : 0;
    instmgr_log_internal('I', gl.sync_op, "Package list:\n");
    for (uint32_t i = 0; i < n && op->rmv_pkgs != nullptr && op->rmv_pkg_repos != nullptr; ++i) {
        const char *name = reply->pkgs[i].name != nullptr ? reply->pkgs[i].name : "";
        uint32_t vm = i < vm_cnt ? reply->vm_types[i] : 0;
        op->rmv_pkg_repos[i] = vm;
        op->rmv_pkgs[i] = strdup(name);
        if (op->rmv_pkgs[i] == nullptr) {
            INSTMGR_LOG("Unable to allocate memory for rmv_pkg\n");
            break;
        }
        INSTMGR_LOG("Inactive pkgs %s vm_type %d \n", name, static_cast<int>(vm));
        instmgr_log_internal('I', gl.sync_op, "\t%s\n", name);
        std::string base = name;
        instcomm_strip_arch_from_package_name(base.data());
        base.resize(std::strlen(base.c_str()));
        bool is_base = false;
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
        std::free(op->rmv_pkgs[i]);
        op->rmv_pkgs[i] = ignore;
    }
    inst_free_string_list(static_cast<uint32_t>(rpm_cnt), &rpms);
}
} // namespace

extern "C" {
void instmgr_tolv_instmgr_get_inactive_reply_cb(tolv_instmgr_handle_t *h,
                                                const wirec_tolv_sdr_get_inactive_reply *reply, uint32_t flags,
                                                uint32_t error, void *context)
{
    const char *fn = __func__;
    INSTMGR_LOG("Received inactive packages from tolv_instmgr\n");
    dequeue(context);
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0) {
        INSTMGR_LOG("Received instmgr get_inactive cb with error:%d\n", static_cast<int>(error));
        return;
    }
    if (!valid_cxt(context)) {
        INSTMGR_LOG("Invalid ctx received\n");
        return;
    }
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr)
        return;
    if (op->wildcard_pending != 0) {
        uint32_t action = step_action(op);
        if (action != INSTMGR_ACT_PREPARE && action != INSTMGR_ACT_REMOVE) {
            INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, action);
            return;
        }
        INSTMGR_LOG("Calling instmgr_fsm_match_wild_card_against_inact_repo\n");
        op->wildcard_pending = 0;
        instmgr_fsm_match_wild_card_against_inact_repo(reply, flags, error, static_cast<instcm_cxt *>(context));
        return;
    }
    uint32_t n = WIREC_HAS(reply, 4) != 0 ? reply->pkgs_cnt : 0;
    if (n == 0) {
        INSTMGR_LOG("Error: Total Inactive pkgs %d \n", 0);
        instmgr_log_internal('I', gl.sync_op, "Error: No inactive package(s) in software repository\n");
        INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
        return;
    }
    if (op->fsm_op.current_action != INSTMGR_ACT_REMOVE) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, op->fsm_op.current_action);
        return;
    }
    keep_smu_bases(op, reply);
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}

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
        for (uint32_t i = kept; i < op->rmv_pkg_cnt; ++i)
            op->rmv_pkgs[i] = nullptr;
        op->rmv_pkg_cnt = kept;
    }
    if (op->fsm_op.current_action != INSTMGR_ACT_REMOVE) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, op->fsm_op.current_action);
        return;
    }
    instmgr_fsm_rmv_tol_remove(reply, flags, error, context);
}

void instmgr_tolv_instmgr_act_swp_update_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_swp_update_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context)
{
    const char *fn = __func__;
    (void)h;
    if (error != 0)
        INSTMGR_LOG("Rxd tolvaran reply for SW Profile update, error:%d\n", static_cast<int>(error));
    else if (reply != nullptr)
        INSTMGR_LOG("Rxd tolvaran reply for SW Profile update, flags=0x%x, errno=%d, errmsg=%s\n", flags, reply->err_no,
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    // Operation code 8 is handed on before any context check.
    if (reply != nullptr && WIREC_HAS(reply, 5) != 0 && reply->sp_status == 8)
        instmgr_fsm_swc_act_swp_update(reply, flags, error, context);
    if (reply == nullptr)
        return;
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr 0x%p\n", fn, context);
        return;
    }
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr)
        return;
    uint32_t action = step_action(op);
    if (action == INSTMGR_ACT_ACTIVATE || action == INSTMGR_ACT_DEACTIVATE)
        instmgr_fsm_swc_act_swp_update(reply, flags, error, context);
    else
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, action);
}

void instmgr_tolv_instmgr_seq_sort_pkgs_reply_cb(tolv_instmgr_handle_t *,
                                                 const wirec_tolv_sdr_install_seq_sort_pkgs_reply *reply,
                                                 uint32_t flags, uint32_t error, void *context)
{
    INSTMGR_LOG("Received sorted packages from from tolv_instmgr, flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s", flags,
                reinterpret_cast<unsigned long>(context), reply != nullptr ? reply->err_no : 0,
                reply != nullptr ? swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg) : "<EMPTY>");
    instmgr_fsm_swc_sort_pkgs_reply_handler(reply, flags, error, context);
}
}

namespace
{
// The three extract steps: every path that misses the handler aborts.
template <typename Reply, typename Handler>
void extract_reply(const char *fn, const char *arrival, tolv_instmgr_handle_t *h, const Reply *reply, uint32_t flags,
                   uint32_t error, void *context, Handler handler)
{
    INSTMGR_LOG("%s", arrival);
    auto abort = [] { INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort); };
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        abort();
        return;
    }
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        abort();
        return;
    }
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr) {
        abort();
        return;
    }
    if (step_action(op) != INSTMGR_ACT_EXTRACT) {
        INSTMGR_LOG("%s(%d): Unexpected action for FSM %d\n", fn, __LINE__, step_action(op));
        abort();
        return;
    }
    INSTMGR_LOG("Calling instmgr_fsm_extract_pre_check\n");
    handler(reply, flags, error, context);
}
} // namespace

extern "C" {
void instmgr_tolv_instmgr_extract_pre_check_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_extract_pre_check_req_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context)
{
    extract_reply(__func__, "Received SDR repository inventory from tolv_instmgr\n", h, reply, flags, error, context,
                  instmgr_fsm_extract_tol_instmgr_get_pre_check_reply);
}
void instmgr_tolv_instmgr_extract_distribute_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_extract_distribute_req_reply *reply,
                                                      uint32_t flags, uint32_t error, void *context)
{
    extract_reply(__func__, "Received SDR repository inventory from tolv_instmgr\n", h, reply, flags, error, context,
                  instmgr_fsm_extract_tol_instmgr_get_redistrib_reply);
}
void instmgr_tolv_instmgr_extract_start_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_sdr_extract_start_req_reply *reply, uint32_t flags,
                                                 uint32_t error, void *context)
{
    extract_reply(__func__, "Received sdr_extract_start_req from tolv_instmgr\n", h, reply, flags, error, context,
                  instmgr_fsm_extract_tol_instmgr_get_start_reply);
}
}

namespace
{
// Which action a step reply is checked against: the step's, the current
// one, or none (label 1 is enough).
enum class Check { none, step, current };

// The common pattern of the replies that only hand over: arrival, a missing
// handle or reply, the error, a live context of label 1 running the action
// the reply serves, then the handler. With `dequeue`, a reply that reaches
// no handler takes its context off its event.
template <typename Reply, typename Handler>
void hand_over(const char *fn, const char *arrival, Check check, uint32_t action, bool dequeue_unhandled,
               tolv_instmgr_handle_t *h, const Reply *reply, uint32_t flags, uint32_t error, void *context,
               Handler handler)
{
    INSTMGR_LOG("%s", arrival);
    bool handled = false;
    auto done = [&] {
        if (dequeue_unhandled && !handled)
            dequeue(context);
    };
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        done();
        return;
    }
    if (error != 0)
        INSTMGR_LOG("%s received error:%d\n", fn, static_cast<int>(error));
    else
        INSTMGR_LOG("%s: flags=0x%x, cxt=0x%lx, errmsg=%s\n", fn, flags, reinterpret_cast<unsigned long>(context),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr) {
        done();
        return;
    }
    uint32_t running = check == Check::step ? step_action(op) : op->fsm_op.current_action;
    if (check != Check::none && running != action) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, running);
        done();
        return;
    }
    handled = true;
    handler(reply, flags, error, context);
}
} // namespace

extern "C" {
void instmgr_tolv_instmgr_get_staging_location_reply_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_get_staging_location_reply *reply,
                                                        uint32_t flags, uint32_t error, void *context)
{
    hand_over(__func__, "Received staging location from tolv_instmgr\n", Check::step, INSTMGR_ACT_ADD, false, h, reply,
              flags, error, context, instmgr_add_tolv_get_staging_location_reply_handler);
}
void instmgr_tolv_instmgr_install_prepare_lv_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_sdr_install_prepare_lv_reply *reply,
                                                      uint32_t flags, uint32_t error, void *context)
{
    hand_over(__func__, "Received prepare reply from tolv_instmgr\n", Check::none, 0, true, h, reply, flags, error,
              context, instmgr_fsm_prep_tolv_prep_lv);
}
void instmgr_tolv_instmgr_install_activate_reply_cb(tolv_instmgr_handle_t *h,
                                                    const wirec_tolv_sdr_install_activate_reply *reply, uint32_t flags,
                                                    uint32_t error, void *context)
{
    hand_over(__func__, "Received activate reply from tolv_instmgr\n", Check::none, 0, false, h, reply, flags, error,
              context, instmgr_fsm_act_tolv_activate_lv);
}
void instmgr_tolv_instmgr_deactivate_reply_cb(tolv_instmgr_handle_t *h,
                                              const wirec_tolv_sdr_install_deactivate_reply *reply, uint32_t flags,
                                              uint32_t error, void *context)
{
    hand_over(__func__, "Received deactivate reply from tolv_instmgr\n", Check::current, INSTMGR_ACT_DEACTIVATE, false,
              h, reply, flags, error, context, instmgr_fsm_deact_tol_deactivate);
}
void instmgr_tolv_instmgr_zorv_tol_pkgs_reply_cb(tolv_instmgr_handle_t *h,
                                                 const wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply *reply,
                                                 uint32_t flags, uint32_t error, void *context)
{
    hand_over(__func__, "Received zorv and tolvaran packages from tolv_instmgr\n", Check::none, 0, false, h, reply,
              flags, error, context, instmgr_fsm_deact_get_zorv_tol_pkgs_reply);
}
void instmgr_tolv_instmgr_commit_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_install_commit_reply *reply,
                                          uint32_t flags, uint32_t error, void *context)
{
    hand_over(__func__, "Received commit reply from tolv_instmgr\n", Check::current, INSTMGR_ACT_COMMIT, false, h,
              reply, flags, error, context, instmgr_fsm_tolv_commit);
}
}

extern "C" void instmgr_tolv_instmgr_prep_clean_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_sdr_install_prepare_clean_reply *reply,
                                                         uint32_t flags, uint32_t error, void *context)
{
    const char *fn = __func__;
    INSTMGR_LOG("Received prepare clean reply from tolv_instmgr\n");
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        dequeue(context);
        return;
    }
    if (error != 0)
        INSTMGR_LOG("%s received error:%d\n", fn, static_cast<int>(error));
    else
        INSTMGR_LOG("%s: flags=0x%x, cxt=0x%lx, errmsg=%s\n", fn, flags, reinterpret_cast<unsigned long>(context),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    if (!valid_cxt(context)) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, static_cast<instcm_cxt *>(context)->tmpl->label);
    instmgr_fsm_operation *op = op_record(fn, context);
    if (op == nullptr) {
        dequeue(context);
        return;
    }
    if (instmgr_fsm_first_spawn_clean_reply(op) != 0)
        return;
    // The operation's row says who takes the answer.
    const instmgr_op_kind *kind = instmgr_op_kind_of(op->fsm_op.current_action);
    if (kind == nullptr || kind->prep_clean_reply == nullptr) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, op->fsm_op.current_action);
        dequeue(context);
        return;
    }
    kind->prep_clean_reply(reply, flags, error, context);
}
