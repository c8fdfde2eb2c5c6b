// The administration plane's answers that carry package lists: the inactive
// show and the repository inventory (for the command client's shows, for
// the SDR's own views and for the prepare and remove steps) and the
// superseded packages of "deactivate superseded". Each routes the answer by
// its context: a show context (label 2) by its destination, an operation
// record (label 1) by the step's action.
#include "instmgr_entry.h"
#include "instmgr_fsm_generic.h"
#include "instmgr_fsm_op.h"
#include "instmgr_instcmd.h"
#include "instmgr_replies.h"

#include "swd/format.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
constexpr size_t k_log_line_max = 8160;
constexpr uint32_t k_dest_edm = 0;
constexpr uint32_t k_dest_cli = 1;

bool valid_cxt(void *context)
{
    return context != nullptr && instcm_cxt_valid(context) != 0;
}

uint32_t label_of(void *context)
{
    return static_cast<instcm_cxt *>(context)->tmpl->label;
}

uint32_t step_action(const instmgr_fsm_operation *op)
{
    uint32_t i = op->fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
}

// Logs a reply's header line and its package names, in lines of at most
// 8160 characters, each closed by ")".
void log_pkg_list(const std::string &head, const wirec_tolv_pkg_entry *pkgs, uint32_t count)
{
    std::string text = head + " Pkg List=( ";
    for (uint32_t i = 0; i < count && pkgs != nullptr; ++i) {
        text += pkgs[i].name != nullptr ? pkgs[i].name : "";
        text += ' ';
    }
    const size_t piece = k_log_line_max - 1;
    for (size_t at = 0; at < text.size(); at += piece)
        INSTMGR_LOG("%s)\n", text.substr(at, piece).c_str());
}

void log_node_list(const char *what, uint32_t flags, void *context, int32_t err_no, uint32_t has_errmsg,
                   const char *errmsg, uint32_t ip, uint32_t rack, uint32_t slot, uint32_t inst, const char *path,
                   const wirec_tolv_pkg_entry *pkgs, uint32_t count)
{
    log_pkg_list(swd::format("Received %s from instmgr, flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s, ip=%d, rack=%d, "
                             "slot=%d, inst=%d, path=%s, pkg_count=%d",
                             what, flags, reinterpret_cast<unsigned long>(context), err_no,
                             swd::reply_text_or_empty(has_errmsg, errmsg), static_cast<int>(ip), static_cast<int>(rack),
                             static_cast<int>(slot), static_cast<int>(inst), path != nullptr ? path : "",
                             static_cast<int>(count)),
                 pkgs, count);
}

// The superseded packages handed to the deactivate: 0 when the callback is
// done, else the result it ends with.
uint64_t superseded_step(const char *fn, const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags,
                         uint32_t error, void *context, instmgr_fsm_operation *op, bool &ended)
{
    if (!valid_cxt(context)) {
        INSTMGR_LOG("Invalid context for sw_profile reply, ignoring msg\n");
        return INSTMGR_RC_FAILED;
    }
    INSTMGR_LOG("Rxd superseded pkgs from tolvaran, errno=%d, errmsg=%s\n", reply->err_no,
                swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    if (op == nullptr) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, static_cast<int>(label_of(context)));
        return INSTMGR_RC_FAILED;
    }
    if (op->deact_sup_all != 0) {
        INSTMGR_LOG("Calling instmgr_fsm_deact_sup_all\n");
        if (uint64_t rc = instmgr_fsm_deact_sup_all(reply, flags, error, &op->cxt); rc != 0) {
            // Every failure but the plane's refusal has ended the operation.
            ended = rc != INSTMGR_RC_SUP_REFUSED;
            return rc;
        }
    }
    if (step_action(op) == INSTMGR_ACT_DEACTIVATE) {
        instcm_cxt_evt_dequeue(&op->cxt);
        INSTMGR_LOG("Nothing more needed, moving on...\n");
        return 0;
    }
    INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, static_cast<int>(step_action(op)));
    return INSTMGR_RC_FAILED;
}

void free_show(instmgr_show_cxt *c)
{
    instcm_cxt_evt_dequeue(&c->cxt);
    instcm_cxt_free(&c->cxt);
}
} // namespace

extern "C" {
void instmgr_tolv_instmgr_get_show_inactive_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_get_show_inactive_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context)
{
    INSTMGR_LOG("Received SDR inactive packages from tolv_instmgr\n");
    if (error != 0)
        INSTMGR_LOG("Received instmgr get_show_inactive cb with error:%d\n", static_cast<int>(error));
    else if (h != nullptr && reply != nullptr)
        log_node_list("show inactive", flags, context, reply->err_no, WIREC_HAS(reply, 2), reply->errmsg, reply->ipv4,
                      reply->rack, reply->slot, reply->instance, reply->path, reply->pkgs, reply->pkgs_cnt);
    if (!valid_cxt(context) || label_of(context) != INSTMGR_LABEL_SHOW)
        return;
    auto *c = reinterpret_cast<instmgr_show_cxt *>(static_cast<instcm_cxt *>(context));
    if (c->dest == k_dest_cli) {
        instmgr_show_install_inactive_reply(&c->cxt, reply);
        return;
    }
    if (c->dest == k_dest_edm) {
        INSTMGR_LOG("Calling instmgr_edm_show_inactive_resp\n");
        instmgr_edm_show_inactive_resp(static_cast<regtree_edm_req_t *>(c->edm_req), reply);
    }
    free_show(c);
}

void instmgr_tolv_instmgr_get_repo_inv_reply_cb(tolv_instmgr_handle_t *h,
                                                const wirec_tolv_sdr_get_repo_inv_reply *reply, uint32_t flags,
                                                uint32_t error, void *context)
{
    const char *fn = __func__;
    INSTMGR_LOG("Received SDR repository inventory from tolv_instmgr\n");
    if (h == nullptr || reply == nullptr)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
    else if (error != 0)
        INSTMGR_LOG("Received instmgr get_repo_inv cb with error:%d\n", static_cast<int>(error));
    else
        for (uint32_t i = 0; i < reply->repos_cnt; ++i) {
            const wirec_tolv_repo_entry &r = reply->repos[i];
            log_node_list("repo inventory", flags, context, reply->err_no, WIREC_HAS(reply, 2), reply->errmsg, r.ipv4,
                          r.rack, r.slot, r.instance, r.path, r.pkgs, r.pkgs_cnt);
        }
    const bool valid = valid_cxt(context);
    if (valid && label_of(context) == INSTMGR_LABEL_SHOW) {
        auto *c = reinterpret_cast<instmgr_show_cxt *>(static_cast<instcm_cxt *>(context));
        if (c->dest == k_dest_cli) {
            instmgr_show_install_repository_reply(&c->cxt, reply);
            return;
        }
        if (c->dest == k_dest_edm) {
            if (std::strcmp(c->cxt.desc, "show repo") == 0) {
                INSTMGR_LOG("Calling instmgr_edm_show_repository_resp\n");
                instmgr_edm_show_repository_resp(static_cast<regtree_edm_req_t *>(c->edm_req), reply);
            } else {
                INSTMGR_LOG("Calling instmgr_edm_show_package_resp\n");
                instmgr_edm_show_package_resp(static_cast<regtree_edm_req_t *>(c->edm_req), reply);
            }
            free_show(c);
            return;
        }
    }
    if (reply == nullptr)
        return;
    if (!valid) {
        INSTMGR_LOG("%s received invalid context ptr\n", fn);
        return;
    }
    INSTMGR_LOG("%s received valid context with label=%d\n", fn, static_cast<int>(label_of(context)));
    if (label_of(context) != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, static_cast<int>(label_of(context)));
        return;
    }
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(static_cast<instcm_cxt *>(context));
    const uint32_t action = step_action(op);
    if (action == INSTMGR_ACT_PREPARE && op->wildcard_pending == 0) {
        INSTMGR_LOG("Calling instmgr_fsm_prep_tol_instmgr_get_repo_inv\n");
        instmgr_fsm_prep_tol_instmgr_get_repo_inv(reply, flags, error, context);
    } else if (action == INSTMGR_ACT_PREPARE) {
        INSTMGR_LOG("Calling instmgr_fsm_match_wild_card_against_repo\n");
        op->wildcard_pending = 0;
        instmgr_fsm_match_wild_card_against_repo(reply, flags, error, &op->cxt);
    } else if (action == INSTMGR_ACT_REMOVE && op->wildcard_pending == 0) {
        INSTMGR_LOG("Calling instmgr_fsm_rmv_tol_instmgr_get_repo_inv\n");
        instmgr_fsm_rmv_tol_instmgr_get_repo_inv(reply, flags, error, context);
    } else if (action != INSTMGR_ACT_REMOVE) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, static_cast<int>(action));
    }
}

void instmgr_tolv_instmgr_get_superseded_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_get_superseded_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context)
{
    const char *fn = __func__;
    const bool valid = valid_cxt(context);
    auto *op = valid && label_of(context) == INSTMGR_LABEL_OP
                   ? reinterpret_cast<instmgr_fsm_operation *>(static_cast<instcm_cxt *>(context))
                   : nullptr;
    // Whether the superseded list has ended the operation already.
    bool ended = false;
    uint64_t rc = INSTMGR_RC_NULL;
    if (h != nullptr && reply != nullptr) {
        rc = superseded_step(fn, reply, flags, error, context, op, ended);
        if (rc == 0)
            return;
    }
    // The superseded list may have ended the operation and freed its record.
    if (valid_cxt(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
    if (rc == INSTMGR_RC_SUP_REFUSED) {
        const char *refusal = "ERROR: Not able to get tolvaran superseded packages' info.\n";
        INSTMGR_LOG("%s", refusal);
        char text[INSTMGR_ERROR_TEXT_LEN];
        std::snprintf(text, sizeof text, "%s", refusal);
        instmgr_fsm_op_prestart_abort(text, sizeof text);
        return;
    }
    INSTMGR_LOG("Unexpected context label or No fully superseded packages to deactivate \n");
    // A begun "deactivate superseded" left without a usable answer would
    // hold the operation flag for good: it is ended before its start.
    if (!ended && op != nullptr && op == gl.fctx && op->deact_sup_all != 0) {
        char text[INSTMGR_ERROR_TEXT_LEN] = {};
        instmgr_fsm_op_prestart_abort(text, sizeof text);
    }
}
}
