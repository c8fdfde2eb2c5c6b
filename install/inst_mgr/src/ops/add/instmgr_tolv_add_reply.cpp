// The administration plane's answers to the requests of an add: validate,
// deposit and distribute (each is logged, refreshes the progress line of the
// request status, is checked against the running add and is handed to the
// add's own handler, which moves the machine on), and the staging location.
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_fsm_generic.h"
#include "ops/add/instmgr_add.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv_reply_check.h"

#include "swd/format.hpp"

#include <cstring>
#include <string>

namespace
{
// Longest line of the validate summary, its newline and terminator included.
constexpr size_t k_line_max = 8160;

// Gives the action at the operation's current index, or 0 once the index has reached
// INSTMGR_ACTION_MAX, so that action[] is not read with such an index.
uint32_t step_action(const instmgr_fsm_operation *op)
{
    uint32_t i = op->fsm_op.action_index;
    return i < INSTMGR_ACTION_MAX ? op->fsm_input.action[i] : 0;
}

// Label and action checks shared by the three: true when the reply belongs
// to the running add.
bool belongs_to_add(const char *fn, void *context)
{
    // The context is dereferenced here without a check of its own; callers must have passed it
    // through instcm_cxt_valid first.
    auto *cxt = static_cast<instcm_cxt *>(context);
    uint32_t label = cxt->tmpl->label;
    if (label != INSTMGR_LABEL_OP) {
        INSTMGR_LOG("%s(): Unexpected context label %d\n", fn, label);
        return false;
    }
    // The label has to be tested before this cast, since only an INSTMGR_LABEL_OP context is taken
    // to be part of an operation. The cast keeps the address, so it holds only while cxt is the
    // first member of instmgr_fsm_operation.
    auto *op = reinterpret_cast<instmgr_fsm_operation *>(cxt);
    if (step_action(op) != INSTMGR_ACT_ADD) {
        INSTMGR_LOG("%s(): Unexpected action for FSM %d\n", fn, step_action(op));
        return false;
    }
    return true;
}

// Changes only the text of the progress line: the percentage is sent as it stands in gl.
void progress(const char *text)
{
    instmgr_send_progress_update_to_edm(0, gl.progress_pct, text);
}

// Deposit and distribute differ only in their words.
struct StepWords {
    // The valid and error texts are printf formats taking one int; summary takes flags, context,
    // result and errmsg in that order, so its conversions must match the call in step_reply. fn
    // carries the callback's name because __func__ inside the template would give the template's.
    const char *fn, *arrival, *invalid, *valid, *error, *summary, *progress;
};

// Reply is a parameter because the two replies are distinct types; each needs result, errmsg and
// the presence bit 2. Handler is called for failed requests too, so it must cope with a null reply
// when error is not 0.
template <typename Reply, typename Handler>
void step_reply(const StepWords &w, tolv_instmgr_handle_t *h, const Reply *reply, uint32_t flags, uint32_t error,
                void *context, Handler handler)
{
    INSTMGR_LOG("%s", w.arrival);
    // A null reply is accepted when error is set: null with error 5 goes on to the handler, null
    // with error 0 stops here. The summary branch below, taken only for error 0, relies on this to
    // read reply.
    if (h == nullptr || (reply == nullptr && error == 0)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", w.fn, __LINE__);
        progress(w.progress);
        return;
    }
    // Must come before the next log line, which already reads the context's template.
    if (!instcm_cxt_valid(context)) {
        INSTMGR_LOG("%s", w.invalid);
        progress(w.progress);
        return;
    }
    INSTMGR_LOG(w.valid, static_cast<instcm_cxt *>(context)->tmpl->label);
    if (error != 0)
        INSTMGR_LOG(w.error, static_cast<int>(error));
    else
        INSTMGR_LOG(w.summary, flags, reinterpret_cast<unsigned long>(context), static_cast<int>(reply->result),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg));
    // Sent before the handler runs, because the handler moves the machine on and this text belongs
    // to the step just answered.
    progress(w.progress);
    // A reply refused here has been logged and shown as progress, but leaves the machine where it
    // is.
    if (belongs_to_add(w.fn, context))
        handler(reply, flags, error, context);
}

// Logs the validate summary in lines of at most k_line_max bytes: a name that
// does not fit starts the next line.
void log_validate_summary(const wirec_tolv_sdr_install_add_validate_reply *reply, uint32_t flags, void *context)
{
    std::string dir = "<NULL>";
    // Only the first path is looked at; without one the summary shows <NULL>.
    if (reply->tmp_pkgs_cnt > 0 && reply->tmp_pkgs != nullptr && reply->tmp_pkgs[0] != nullptr) {
        std::string first = reply->tmp_pkgs[0];
        size_t slash = first.rfind('/');
        // "/a/b.rpm" gives "/a", "/b.rpm" keeps the root as "/", and a bare "b.rpm" gives ".".
        dir = slash == std::string::npos ? std::string(".") : first.substr(0, slash == 0 ? 1 : slash);
    }
    std::string line =
        swd::format("Received add validate reply, flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s, valid_pkg_count=%d,%d, "
                    "temp_staging_dir=%s, ",
                    flags, reinterpret_cast<unsigned long>(context), static_cast<int>(reply->result),
                    swd::reply_text_or_empty(WIREC_HAS(reply, 2), reply->errmsg), static_cast<int>(reply->tmp_pkgs_cnt),
                    static_cast<int>(reply->valid_pkgs_cnt), dir.c_str());
    // Cuts the head to 8158 bytes, leaving room for newline and terminator. The subtraction in
    // append depends on this bound: a longer line would make it wrap.
    if (line.size() + 1 >= k_line_max)
        line.resize(k_line_max - 2);
    auto append = [&line](const std::string &piece) {
        // With 8150 bytes held, a piece of 8 still fits and makes 8158; a piece of 9 sends the
        // line out first and starts the next one.
        if (line.size() + piece.size() + 1 >= k_line_max) {
            INSTMGR_LOG("%s\n", line.c_str());
            line.clear();
        }
        // The length limit matters only for a piece longer than a whole line, which is cut to 8158
        // bytes.
        line.append(piece, 0, k_line_max - 2 - line.size());
    };
    if (reply->valid_pkgs_cnt > 0 && reply->valid_pkgs != nullptr) {
        append("valid_pkg_names=(");
        for (uint32_t i = 0; i < reply->valid_pkgs_cnt; ++i)
            append(swd::format("%s ", reply->valid_pkgs[i] != nullptr ? reply->valid_pkgs[i] : ""));
        append(" )");
    }
    // Prints what has gathered since the last full line, or the entire summary if it never
    // overflowed.
    INSTMGR_LOG("%s\n", line.c_str());
}
} // namespace

// Follows the same order of checks as step_reply, written out because its summary and count check
// differ; a change to the checks there is needed here as well.
extern "C" void
instmgr_tolv_instmgr_install_add_validate_reply_cb(tolv_instmgr_handle_t *h,
                                                   const wirec_tolv_sdr_install_add_validate_reply *reply,
                                                   uint32_t flags, uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_install_add_validate_reply_cb";
    const char *text = "Add validate response received from sysadmin";
    INSTMGR_LOG("Received add validation response from tolv_instmgr\n");
    if (h == nullptr || (reply == nullptr && error == 0)) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        progress(text);
        return;
    }
    if (!instcm_cxt_valid(context)) {
        INSTMGR_LOG("Invalid context ptr for install_add_validate reply\n");
        progress(text);
        return;
    }
    INSTMGR_LOG("Valid context with label=%d for install_add_validate reply\n",
                static_cast<instcm_cxt *>(context)->tmpl->label);
    // The summary reads reply, which may be null when error is set.
    if (error != 0)
        INSTMGR_LOG("Received install_add_validate reply with error:%d\n", static_cast<int>(error));
    else
        log_validate_summary(reply, flags, context);
    progress(text);
    // Paths and names are parallel lists: the add's handler fails a reply
    // that breaks that at once.
    if (error == 0 && reply->tmp_pkgs_cnt != reply->valid_pkgs_cnt)
        INSTMGR_LOG("ERROR: Malformed add validate reply. Received %d package paths and %d package names",
                    static_cast<int>(reply->tmp_pkgs_cnt), static_cast<int>(reply->valid_pkgs_cnt));
    // Differing counts do not stop the reply here: three paths with two names are logged and still
    // handed on.
    if (belongs_to_add(fn, context))
        instmgr_fsm_add_tolv_validate_reply_handler(reply, flags, error, context);
}

extern "C" void instmgr_tolv_instmgr_install_add_deposit_reply_cb(tolv_instmgr_handle_t *h,
                                                                  const wirec_tolv_sdr_install_add_deposit_reply *reply,
                                                                  uint32_t flags, uint32_t error, void *context)
{
    // The texts are matched to StepWords by position and all have one type, so a swapped pair
    // would compile and could put the wrong string in a format's place.
    static const StepWords w{"instmgr_tolv_instmgr_install_add_deposit_reply_cb",
                             "Received add deposition response from tolv_instmgr\n",
                             "Invalid context ptr for install_add_deposit reply\n",
                             "Valid context with label=%d for install_add_deposit reply\n",
                             "Received install_add_deposit reply with error:%d\n",
                             "Received add deposit reply, flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s",
                             "Add deposit response received from sysadmin"};
    step_reply(w, h, reply, flags, error, context, instmgr_fsm_add_tolv_deposit_reply_handler);
}

extern "C" void
instmgr_tolv_instmgr_install_add_distribute_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_install_add_distribute_reply *reply,
                                                     uint32_t flags, uint32_t error, void *context)
{
    static const StepWords w{"instmgr_tolv_instmgr_install_add_distribute_reply_cb",
                             "Received add distribution response from tolv_instmgr\n",
                             "Invalid context ptr for install_add_distribute reply\n",
                             "Valid context with label=%d for install_add_distribute reply\n",
                             "Received install_add_distribute reply with error:%d\n",
                             "Received add distribute reply, flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s",
                             "Add distribute response received from sysadmin"};
    step_reply(w, h, reply, flags, error, context, instmgr_fsm_add_tolv_distribute_reply_handler);
}

extern "C" void
instmgr_tolv_instmgr_get_staging_location_reply_cb(tolv_instmgr_handle_t *h,
                                                   const wirec_tolv_sdr_get_staging_location_reply *reply,
                                                   uint32_t flags, uint32_t error, void *context)
{
    // Check and handover go through the shared hand_over, told to expect the add action, instead
    // of belongs_to_add; no progress text is passed.
    swd::plane_reply::hand_over(__func__, "Received staging location from tolv_instmgr\n",
                                swd::plane_reply::Check::step, INSTMGR_ACT_ADD, false, h, reply, flags, error, context,
                                instmgr_add_tolv_get_staging_location_reply_handler);
}
