// The administration plane's repository inventory, asked for by the
// command client's shows, the SDR's own views and the operations' steps. The
// answer is routed by its context: a show context (label 2) to the views that
// own it, an operation record (label 1) to the row of the step's action.
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include "generic/instmgr_fsm_generic.h"
#include "swd/format.hpp"

#include <string>

namespace
{
constexpr size_t k_log_line_max = 8160;

// This test has to come before label_of or any cast of the context.
bool valid_cxt(void *context)
{
    return context != nullptr && instcm_cxt_valid(context) != 0;
}

// Reads through the context without a check, so the caller must have found it valid.
uint32_t label_of(void *context)
{
    return static_cast<instcm_cxt *>(context)->tmpl->label;
}

// An index at INSTMGR_ACTION_MAX or beyond yields action 0, which keeps the read inside the array.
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
    // A null array with a count above 0 gives an empty list and not a crash. A package without a
    // name adds just its space.
    for (uint32_t i = 0; i < count && pkgs != nullptr; ++i) {
        text += pkgs[i].name != nullptr ? pkgs[i].name : "";
        text += ' ';
    }
    // One character of each line is kept back for the closing ")". A text of 10000 characters is
    // logged as pieces of 8159 and 1841, so the longest line has 8160 before its newline. The text
    // holds at least the list's opening, so one line is always written.
    const size_t piece = k_log_line_max - 1;
    for (size_t at = 0; at < text.size(); at += piece)
        INSTMGR_LOG("%s)\n", text.substr(at, piece).c_str());
}

} // namespace

// Builds the header for one node's package list and leaves the splitting to log_pkg_list. A null
// path prints as empty, and pkg_count shows the count as received, even if the array is missing.
void swd::log_node_list(const char *what, uint32_t flags, void *context, int32_t err_no, uint32_t has_errmsg,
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

// Logs the answer, offers it to the show views, and only then treats it as an operation's. Nothing
// here takes the context off its event, so whoever receives the answer gets it as it arrived.
extern "C" void instmgr_tolv_instmgr_get_repo_inv_reply_cb(tolv_instmgr_handle_t *h,
                                                           const wirec_tolv_sdr_get_repo_inv_reply *reply,
                                                           uint32_t flags, uint32_t error, void *context)
{
    const char *fn = __func__;
    INSTMGR_LOG("Received SDR repository inventory from tolv_instmgr\n");
    if (h == nullptr || reply == nullptr)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
    else if (error != 0)
        INSTMGR_LOG("Received instmgr get_repo_inv cb with error:%d\n", static_cast<int>(error));
    else
        for (uint32_t i = 0; i < reply->repos_cnt; ++i) {
            // Each repository is logged with its own header, repeating the flags, error number and
            // message of the whole reply.
            const wirec_tolv_repo_entry &r = reply->repos[i];
            swd::log_node_list("repo inventory", flags, context, reply->err_no, WIREC_HAS(reply, 2), reply->errmsg,
                               r.ipv4, r.rack, r.slot, r.instance, r.path, r.pkgs, r.pkgs_cnt);
        }
    const bool valid = valid_cxt(context);
    // The order of the tests matters: the label is read only from a valid context, and the owner
    // is called only if one was set. A show that declines the answer falls through and ends at the
    // label test below.
    if (valid && label_of(context) == INSTMGR_LABEL_SHOW && instmgr_tolv_replies.repo_inv_show != nullptr &&
        instmgr_tolv_replies.repo_inv_show(static_cast<instcm_cxt *>(context), reply))
        return;
    // A null reply is given up only after the show had its chance, because the show's owner
    // accepts one and an operation's row is not called with one.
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
    // This cast holds only for a context of label 1, which is why every other label has returned
    // by now.
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(static_cast<instcm_cxt *>(context));
    const uint32_t action = step_action(op);
    const instmgr_op_kind *kind = instmgr_op_kind_of(action);
    // An action without a row, or a row that takes no inventory, drops the answer; no event is
    // posted for the operation.
    if (kind == nullptr || kind->repo_inv_reply == nullptr) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, static_cast<int>(action));
        return;
    }
    // An error was only logged above. It is passed on, so the row decides how the step ends.
    kind->repo_inv_reply(reply, flags, error, op);
}
