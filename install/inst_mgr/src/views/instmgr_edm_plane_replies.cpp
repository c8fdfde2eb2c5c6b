// The views' part of the administration plane's answers: the inactive
// packages and the repository inventory asked for by a show (label 2: to the
// command client or to the SDR's own view), the version view's package
// lines, the progress text of an operation the plane runs, and the
// registration of every plane answer the views own.
#include "views/instmgr_tolv_edm_reply.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include <cstring>

namespace
{
// These values are compared with the dest of a show context: 0 sends the answer into an open
// regtree request, 1 to the command client.
constexpr uint32_t k_dest_edm = 0;
constexpr uint32_t k_dest_cli = 1;

bool valid_cxt(void *context)
{
    // The NULL test has to come first, since instcm_cxt_valid() is asked only about a real
    // pointer. Every later cast of a reply's context relies on this check or on the same one in
    // dequeue_valid().
    return context != nullptr && instcm_cxt_valid(context) != 0;
}

uint32_t label_of(void *context)
{
    // Reads through the context's template, so it may be called only after valid_cxt() has
    // accepted the pointer.
    return static_cast<instcm_cxt *>(context)->tmpl->label;
}

void free_show(instmgr_show_cxt *c)
{
    // The context leaves the event queue before its memory is released; in the other order the
    // queue would still refer to freed memory. The caller must not touch the show context
    // afterwards.
    instcm_cxt_evt_dequeue(&c->cxt);
    instcm_cxt_free(&c->cxt);
}

void dequeue_valid(void *context)
{
    // Only takes the context out of the queue and does not release it. A NULL or no longer valid
    // context is ignored, so the reply can still be processed without one.
    if (context != nullptr && instcm_cxt_valid(context))
        instcm_cxt_evt_dequeue(static_cast<instcm_cxt *>(context));
}

// The show's part of the repository inventory: false when the show's
// destination is neither the command client nor a view.
bool show_takes_repo_inv(instcm_cxt *cxt, const wirec_tolv_sdr_get_repo_inv_reply *reply)
{
    // The cast works only while the instcm_cxt is the first member of instmgr_show_cxt, as both
    // pointers then have the same address. The inactive reply below depends on the same layout.
    auto *c = reinterpret_cast<instmgr_show_cxt *>(cxt);
    if (c->dest == k_dest_cli) {
        // The context is handed to the command client's reply function and not used here again;
        // free_show() runs only on the view path.
        instmgr_show_install_repository_reply(&c->cxt, reply);
        return true;
    }
    // Nothing has been dequeued or freed when false is returned, so the context is still the
    // caller's to deal with.
    if (c->dest != k_dest_edm)
        return false;
    // Two views share this one inventory reply, and the description stored in the context tells
    // them apart: exactly "show repo" gets the repository view, any other text the package view.
    if (std::strcmp(c->cxt.desc, "show repo") == 0) {
        INSTMGR_LOG("Calling instmgr_edm_show_repository_resp\n");
        instmgr_edm_show_repository_resp(static_cast<regtree_edm_req_t *>(c->edm_req), reply);
    } else {
        INSTMGR_LOG("Calling instmgr_edm_show_package_resp\n");
        instmgr_edm_show_package_resp(static_cast<regtree_edm_req_t *>(c->edm_req), reply);
    }
    free_show(c);
    return true;
}
} // namespace

extern "C" void instmgr_tolv_instmgr_get_show_inactive_reply_cb(tolv_instmgr_handle_t *h,
                                                                const wirec_tolv_sdr_get_show_inactive_reply *reply,
                                                                uint32_t flags, uint32_t error, void *context)
{
    INSTMGR_LOG("Received SDR inactive packages from tolv_instmgr\n");
    // An error is logged but does not end the call: the waiting show must still be answered and
    // its context released. The reply's fields are read for the log only when there is no error
    // and both pointers are set.
    if (error != 0)
        INSTMGR_LOG("Received instmgr get_show_inactive cb with error:%d\n", static_cast<int>(error));
    else if (h != nullptr && reply != nullptr)
        swd::log_node_list("show inactive", flags, context, reply->err_no, WIREC_HAS(reply, 2), reply->errmsg,
                           reply->ipv4, reply->rack, reply->slot, reply->instance, reply->path, reply->pkgs,
                           reply->pkgs_cnt);
    // The label test keeps contexts that belong to other kinds of request untouched. The order
    // matters, because label_of() dereferences the context that valid_cxt() has just checked.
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
    // Reached for the view and also for a destination that is neither of the two known ones, so
    // such a context is released without an answer.
    free_show(c);
}

extern "C" void instmgr_tolv_instmgr_get_ver_pkg_info_reply_cb(tolv_instmgr_handle_t *h,
                                                               const wirec_tolv_sdr_get_ver_pkg_info_reply *reply,
                                                               uint32_t, uint32_t error, void *context)
{
    const char *fn = "instmgr_tolv_instmgr_get_ver_pkg_info_reply_cb";
    INSTMGR_LOG("Received show version package info reply from tolvaran.\n");
    // Done before the pointer checks, so that the context leaves the event queue even when the
    // reply turns out to be empty.
    dequeue_valid(context);
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    if (error != 0)
        INSTMGR_LOG("Received show version package info reply with error:%d\n", static_cast<int>(error));
    // The count is used only when the reply says that field 3 is present. With the field absent, a
    // pkg_info_cnt of 4 still gives n = 0, and the update below is called with NULL and 0. An
    // error code does not skip that update.
    uint32_t n = WIREC_HAS(reply, 3) ? reply->pkg_info_cnt : 0;
    if (instmgr_edm_sh_ver_update(n != 0 ? reply->pkg_info : nullptr, n) != 0)
        INSTMGR_LOG("\nRegtree update of show version details failed");
}

extern "C" void
instmgr_tolv_instmgr_install_operation_progress_cb(tolv_instmgr_handle_t *,
                                                   const wirec_tolv_sdr_install_operation_progress_msg *msg,
                                                   uint32_t flags, uint32_t, void *context)
{
    if (msg == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    // A message without text becomes an empty string, since the text is both printed with %s and
    // passed on as the request status.
    const char *text = msg->text != nullptr ? msg->text : "";
    INSTMGR_LOG("Received tolv_instmgr install_operation_progress, flags=0x%x, cxt=0x%lx, msg=\n%s\n", flags,
                reinterpret_cast<unsigned long>(context), text);
    // Replaces nothing in the request itself: only the text is forwarded, and the context serves
    // the log line alone.
    instmgr_edm_update_request_status(text, 1);
}

extern "C" void instmgr_views_tolv_register(void)
{
    // Fills the shared table through which plane answers reach the views. An answer has to be
    // registered here before the plane can deliver it, and calling this twice merely stores the
    // same pointers again. These first four entries point at the functions above.
    instmgr_tolv_replies.sdr_get_show_inactive = instmgr_tolv_instmgr_get_show_inactive_reply_cb;
    // Unlike its neighbours this entry is not a full reply callback: it returns whether the show
    // has taken the inventory, so the code that receives the reply can act on a false.
    instmgr_tolv_replies.repo_inv_show = show_takes_repo_inv;
    instmgr_tolv_replies.operation_progress = instmgr_tolv_instmgr_install_operation_progress_cb;
    instmgr_tolv_replies.sdr_get_ver_pkg_info = instmgr_tolv_instmgr_get_ver_pkg_info_reply_cb;
    instmgr_tolv_replies.sdr_get_pkg_detail = instmgr_tolv_instmgr_get_pkg_detail_reply_cb;
    instmgr_tolv_replies.sdr_execute_cmd = instmgr_tolv_instmgr_execute_cmd_reply_cb;
    instmgr_tolv_replies.sdr_inst_add_action_for_tolv = instmgr_tolv_instmgr_add_action_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_remove_action_for_tolv = instmgr_tolv_instmgr_remove_action_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_prepare_action_for_tolv = instmgr_tolv_instmgr_prepare_action_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_activate_action_for_tolv = instmgr_tolv_instmgr_activate_action_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_deactivate_action_for_tolv = instmgr_tolv_instmgr_deactivate_action_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_extract_action_for_tolv = instmgr_tolv_instmgr_extract_action_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_install_commit_for_tolv = instmgr_tolv_instmgr_install_commit_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_show_active_for_tolv = instmgr_tolv_instmgr_show_active_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_show_inactive_for_tolv = instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_show_commit_for_tolv = instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb;
    instmgr_tolv_replies.sdr_inst_show_log_for_tolv = instmgr_tolv_instmgr_show_log_for_tolv_reply_cb;
    instmgr_tolv_replies.show_log_detail_last_n_entries_for_tolv =
        tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb;
    instmgr_tolv_replies.show_package_for_tolv = instmgr_tolv_instmgr_show_package_for_tolv_reply_cb;
    instmgr_tolv_replies.show_which_for_tolv = instmgr_tolv_instmgr_show_which_for_tolv_reply_cb;
    instmgr_tolv_replies.show_request_for_tolv = instmgr_tolv_instmgr_show_request_for_tolv_reply_cb;
    instmgr_tolv_replies.show_repo_for_tolv = instmgr_tolv_instmgr_show_repo_for_tolv_reply_cb;
    instmgr_tolv_replies.show_version_for_tolv = instmgr_tolv_instmgr_show_version_for_tolv_reply_cb;
    instmgr_tolv_replies.show_prepare_for_tolv = instmgr_tolv_instmgr_show_prepare_for_tolv_reply_cb;
}
