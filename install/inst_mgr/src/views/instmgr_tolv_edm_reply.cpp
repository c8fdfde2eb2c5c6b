// The administration plane's answers to the system-database requests it
// serves through the daemon: its actions (answered with the operation id it
// gave), its text, node, package and log views, the package detail of the
// SDR's view and the commands run on it. The context of each request is the
// suspended data-manager request, which is resumed exactly once here or by
// the view's responder. A view whose reply is missing, carries a transport
// error or cannot be turned into an answer is resumed at once with
// INSTMGR_EDM_RC_NO_ANSWER, so that the reader does not wait for the time
// limit; so is one whose answer cannot be allocated (nothing here lets an
// exception reach the client library). Reply texts are copied as text,
// never used as a format.
#include "core/instmgr_gl.h"
#include "plane/instmgr_replies.h"

#include "parcel.h"
#include "rcode.h"
#include "views/instmgr_tolv_edm_reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
// Converts replies of the plane into records, rows or texts and resumes the suspended request with
// them. The callbacks at the end mostly pass their log lines and responder to a shared template:
// action_reply, text_view through its two wrappers, or node_view; the others carry their own body.
// The templates for views check for a missing handle or reply, then a transport error, then a
// missing request, and read the reply's fields after that. Records and rows hold pointers into the
// reply or into strings local to the callback, so they are valid just until the callback returns.
// No state is kept between calls.
constexpr size_t k_action_text_max = 1023;
constexpr size_t k_list_text_max = 65535;
constexpr size_t k_node_text_max = 8192;

regtree_edm_req_t *request_of(void *context)
{
    return static_cast<regtree_edm_req_t *>(context);
}

// Accepts a null request and then does nothing, which lets callers report a missing reply or a
// transport error before they have checked the request. After this call the request is finished,
// so callers return at once.
void resume_failed(regtree_edm_req_t *req)
{
    if (req != nullptr)
        regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}

// Texts each followed by "\n", joined into at most `max` characters.
std::string join_lines(char *const *texts, uint32_t count, size_t max)
{
    // A null entry still yields its newline, so {"a", null, "b"} gives "a\n\nb\n"; a null array
    // gives an empty string. Building the string can throw bad_alloc, so callers call this inside
    // a try block.
    std::string out;
    for (uint32_t i = 0; i < count && texts != nullptr; ++i) {
        if (texts[i] != nullptr)
            out += texts[i];
        out += '\n';
    }
    // The cut counts characters and ignores line ends: "ab\ncd\n" with a limit of 4 becomes
    // "ab\nc". The whole text is built first, so the limit bounds what is handed on and not the
    // memory used on the way.
    if (out.size() > max)
        out.resize(max);
    return out;
}

const char *text_or_null(uint32_t has, const char *text)
{
    // Turns a presence bit and a pointer into one value, so that an absent field and a null
    // pointer look the same to the caller.
    return has != 0 ? text : nullptr;
}

// ---- actions ----

template <typename Reply>
void action_reply(const char *fn, const char *word, bool log_id, tolv_instmgr_handle_t *h, const Reply *reply,
                  uint32_t error, void *context)
{
    INSTMGR_LOG("Received reply from tolv_instmgr for Install %s operation \n", word);
    std::string op_id;
    std::string log;
    // These flags record whether a field is to be sent at all, since an empty string alone could
    // not tell an absent value from an empty one.
    bool has_id = false;
    bool has_log = false;
    const bool missing = h == nullptr || reply == nullptr;
    // The plane marks a refusal with a non-zero errno; an errno of 0 goes
    // with the id of the operation it started.
    const bool refused = reply != nullptr && WIREC_HAS(reply, 1) != 0 && reply->err_no != 0;
    if (missing)
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
    else if (log_id && !refused) {
        INSTMGR_LOG("Received instmgr prepare_action_for_tolv cb with success:%d\n", static_cast<int>(error));
        INSTMGR_LOG(" OP ID is %d\n", reply->op_id);
    }
    // Checked after the logging above, so the arrival of a reply is on record even when there is
    // no request to resume.
    regtree_edm_req_t *req = request_of(context);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    auto refusal = [&]() {
        if (!refused)
            return;
        // Example: a refusal of "add" without a message logs "Unable to get operation id for
        // install add operation"; with the message "busy" the log is "busy" and a newline.
        has_log = true;
        if (WIREC_HAS(reply, 2) != 0 && reply->errmsg != nullptr)
            log = std::string(reply->errmsg) + "\n";
        else
            log = std::string("Unable to get operation id for install ") + word + " operation";
    };
    // The strings are all built inside this block, the refusal text included, since any of them
    // may fail to allocate. On failure the request is resumed with the failure code and the record
    // below is not sent.
    try {
        if (missing || refused) {
            refusal();
        } else {
            // A reply that is present and not refused carries the id: op_id 42 is sent as the text
            // "42" and Log stays null.
            op_id = std::to_string(reply->op_id);
            has_id = true;
        }
        if (log.size() > k_action_text_max)
            log.resize(k_action_text_max);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("%d: mem alloc failed for op_id.\n", __LINE__);
        resume_failed(req);
        return;
    }
    instmgr_tolv_operation_id rec{};
    // The record points into op_id and log, so both must stay alive and unchanged until
    // edm_resume_parcel has returned.
    rec.OperationID = has_id ? op_id.data() : nullptr;
    rec.Log = has_log ? log.data() : nullptr;
    if (swd::edm_resume_parcel(req, &rec, &instmgr_tolv_operation_id_parcel) != 0)
        INSTMGR_LOG("parcel_encode failed\n");
}

// ---- text views ----

struct TextView {
    // Log texts of one view. error_line and success_line are used as formats and must each take
    // exactly one int, so they have to be literals from this code and not reply text; arrival and
    // errmsg_line are printed through "%s".
    const char *fn;
    const char *arrival;
    const char *error_line;
    const char *errmsg_line;
    const char *success_line;
};

// The answer of a text view, or nothing when the view is not to be answered
// with a text (and has been resumed with the failure already).
template <typename Reply, typename Answer>
void text_view(const TextView &v, tolv_instmgr_handle_t *h, const Reply *reply, uint32_t error, void *context,
               Answer answer)
{
    INSTMGR_LOG("%s", v.arrival);
    regtree_edm_req_t *req = request_of(context);
    // Missing reply and transport error come before the check of the request, because
    // resume_failed copes with a null request and both cases deserve their log line. The reply's
    // fields must not be read until these checks have passed.
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", v.fn, __LINE__);
        resume_failed(req);
        return;
    }
    if (error != 0) {
        INSTMGR_LOG(v.error_line, static_cast<int>(error));
        resume_failed(req);
        return;
    }
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", v.fn, __LINE__);
        return;
    }
    // A message from the plane takes the place of the body, even if the reply carries both. The
    // request is handed to answer, which has to resume it exactly once.
    if (WIREC_HAS(reply, 2) != 0 && reply->errmsg != nullptr) {
        INSTMGR_LOG("%s", v.errmsg_line);
        answer(reply->errmsg, req);
        return;
    }
    INSTMGR_LOG(v.success_line, static_cast<int>(error));
    // A null message tells answer that the reply is good and that it should take the body from the
    // reply itself.
    answer(nullptr, req);
}

// Answers with one text field of the reply. The responder is a parameter because the log view uses
// a different one from the which and version views. The lambda captures by reference, which works
// because text_view calls it before returning.
template <typename Reply>
void single_text_view(const TextView &v, tolv_instmgr_handle_t *h, const Reply *reply, uint32_t error, void *context,
                      void (*resp)(const char *, regtree_edm_req_t *))
{
    text_view(v, h, reply, error, context, [&](const char *errmsg, regtree_edm_req_t *req) {
        if (errmsg != nullptr)
            resp(errmsg, req);
        else
            resp(text_or_null(WIREC_HAS(reply, 3), reply->text) != nullptr ? reply->text : "", req);
    });
}

// Joins a list of texts into one answer. It differs from single_text_view in that building the
// answer can fail, so the lambda has a failure path of its own; log_count and log_info change what
// is logged and not what is sent.
template <typename Reply>
void list_text_view(const TextView &v, tolv_instmgr_handle_t *h, const Reply *reply, uint32_t error, void *context,
                    bool log_count, bool log_info)
{
    text_view(v, h, reply, error, context, [&](const char *errmsg, regtree_edm_req_t *req) {
        if (errmsg != nullptr) {
            instmgr_edm_tolv_show_text_get_resp(errmsg, req);
            return;
        }
        if (log_count)
            INSTMGR_LOG(" Number of string is %d\n", static_cast<int>(reply->texts_cnt));
        std::string text;
        try {
            text = join_lines(reply->texts, reply->texts_cnt, k_list_text_max);
        } catch (const std::bad_alloc &) {
            INSTMGR_LOG("%d: mem alloc failed for text.\n", __LINE__);
            // The return matters as much as the resume: going on to the responder would resume the
            // same request a second time.
            resume_failed(req);
            return;
        }
        if (log_info)
            INSTMGR_LOG("Prepare info  is %s\n", text.c_str());
        instmgr_edm_tolv_show_text_get_resp(text.c_str(), req);
    });
}

// ---- node views ----

struct NodeView {
    // Log texts of one node view. Besides the two formats that take an int, count_line must take
    // three strings and an int, in the order location, node type, boot partition and number, and
    // pkgs_line one string. A new view has to keep these shapes.
    const char *fn;
    const char *arrival;
    const char *error_line;
    const char *errmsg_line;
    const char *success_line;
    const char *count_line;
    const char *pkgs_line;
};

// Serves both the active and the committed view. Their row types share the location, type,
// partition and error fields but name the package count and list differently, so those two are
// passed as pointers to members and written through them.
template <typename Row, typename Reply>
void node_view(const NodeView &v, tolv_instmgr_handle_t *h, const Reply *reply, uint32_t error, void *context,
               void (*resp)(const Row *, uint32_t, regtree_edm_req_t *), int32_t Row::*count_field,
               char *Row::*pkgs_field)
{
    INSTMGR_LOG("%s", v.arrival);
    regtree_edm_req_t *req = request_of(context);
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", v.fn, __LINE__);
        resume_failed(req);
        return;
    }
    if (error != 0) {
        INSTMGR_LOG(v.error_line, static_cast<int>(error));
        resume_failed(req);
        return;
    }
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", v.fn, __LINE__);
        return;
    }
    char *errmsg = WIREC_HAS(reply, 2) != 0 ? reply->errmsg : nullptr;
    // An err_no of 1 is answered with a single row in which just ErrorMessage is filled, so the
    // reader sees the message in the same table as a normal answer. The nodes of such a reply are
    // not looked at.
    if (reply->err_no == 1) {
        INSTMGR_LOG("%s", v.errmsg_line);
        Row row{};
        row.ErrorMessage = errmsg;
        resp(&row, 1, req);
        return;
    }
    INSTMGR_LOG(v.success_line, static_cast<int>(error));
    // Without the presence bit the list counts as empty and the responder is called with 0 rows,
    // which still resumes the request.
    uint32_t n = WIREC_HAS(reply, 3) != 0 ? reply->nodes_cnt : 0;
    std::vector<Row> rows;
    std::vector<std::string> joined;
    try {
        // Both vectors get their final size before any pointer into them is taken. Growing them
        // later could move the strings and leave rows with dangling list pointers. All allocation
        // is done in this block, so the loop that fills the rows needs no failure path.
        rows.resize(n);
        joined.resize(n);
        for (uint32_t i = 0; i < n; ++i)
            joined[i] = join_lines(reply->nodes[i].pkg_names, reply->nodes[i].pkg_names_cnt, k_node_text_max);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("%d: mem alloc failed for act_data.\n", __LINE__);
        resume_failed(req);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const wirec_tolv_node_view &node = reply->nodes[i];
        Row &row = rows[i];
        // Also set on a successful reply: a message that comes with an err_no other than 1 is
        // repeated on every row, next to the node's data.
        row.ErrorMessage = errmsg;
        row.Location = node.location;
        row.NodeType = node.node_type;
        row.BootPartitionName = node.boot_partition;
        // The number is the one the plane states and is not derived from the list. With pkg_num 2
        // and the names "a" and "b" the row holds 2 and "a\nb\n"; if the list is cut at its limit,
        // the number still gives the full count.
        row.*count_field = static_cast<int32_t>(node.pkg_num);
        row.*pkgs_field = joined[i].data();
        INSTMGR_LOG("Node Type is %s\n", node.node_type != nullptr ? node.node_type : "");
        INSTMGR_LOG(v.count_line, node.location != nullptr ? node.location : "",
                    node.node_type != nullptr ? node.node_type : "",
                    node.boot_partition != nullptr ? node.boot_partition : "", static_cast<int>(node.pkg_num));
        INSTMGR_LOG(v.pkgs_line, joined[i].c_str());
    }
    // The rows borrow from reply and joined, both of which outlive this call but not the callback.
    resp(rows.data(), n, req);
}

// The type text of an RPM: the plane's code "PD" reads "Platform
// Independent", every other code "Platform Dependent".
const char *pipd_text(const char *code)
{
    return code != nullptr && std::strcmp(code, "PD") == 0 ? "Platform Independent" : "Platform Dependent";
}

// The inactive view's answer: the plane's text, its refusal or the error.
std::string inactive_text(const char *fn, tolv_instmgr_handle_t *h,
                          const wirec_tolv_sdr_inst_show_inactive_for_tolv_reply *reply, uint32_t error)
{
    // Unlike the text views, this one turns a transport error into a sentence for the reader. It
    // does not touch the request; the callback sends whatever comes back, and catches the
    // bad_alloc that building the text may throw.
    std::string text;
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
    } else if (error != 0) {
        INSTMGR_LOG("Received tolvaran Install show inactive with error:%d\n", static_cast<int>(error));
        text = "Error occurred while fetching the Inactive package info tolvaran\n";
    } else {
        const char *errmsg = WIREC_HAS(reply, 2) != 0 ? reply->errmsg : nullptr;
        const char *body = WIREC_HAS(reply, 3) != 0 ? reply->text : nullptr;
        if (reply->err_no == 1) {
            INSTMGR_LOG("Received tolvaran show install Inactive with error message \n");
            text = errmsg != nullptr ? errmsg : "";
        } else {
            INSTMGR_LOG("Received tolvaran Install show inactive with success:%d\n", static_cast<int>(error));
            // With the message "w" and the body "b" the answer is "w", a newline and "b"; without
            // a message it is the body alone. Without a body the fixed sentence is sent, and a
            // message that came with it is dropped.
            if (body == nullptr)
                text = "No Inactive package info received from tolvaran";
            else if (errmsg != nullptr)
                text = std::string(errmsg) + "\n" + body;
            else
                text = body;
        }
    }
    // Applied to every branch at once, so that a long refusal is bounded like a long list.
    if (text.size() > k_node_text_max)
        text.resize(k_node_text_max);
    return text;
}

// Shared by the package detail and the command output, whose answers are a single record. A failed
// encoding is reported in the log and on stderr; nothing is returned, so callers have nothing left
// to do after it.
void answer_parcel_or_report(const char *fn, regtree_edm_req_t *req, const void *record, const parcel_descriptor *desc)
{
    uint32_t rc = swd::edm_resume_parcel(req, record, desc);
    if (rc != 0) {
        INSTMGR_LOG("%s: parcel_encode failed: %s", fn, rcode_strerror(rc));
        std::fputs("Error retrieving package information\n", stderr);
    }
}
} // namespace

extern "C" {
// The kind is pasted into both the callback's name and the reply's type name, so a new action
// needs a reply type of the matching name with the fields that action_reply reads. Since __func__
// expands inside the generated function, the log names the right callback.
#define INSTMGR_ACTION_REPLY(kind, word, log_id)                                                                       \
    void instmgr_tolv_instmgr_##kind##_reply_cb(tolv_instmgr_handle_t *h,                                              \
                                                const wirec_tolv_sdr_inst_##kind##_reply *reply, uint32_t,             \
                                                uint32_t error, void *context)                                         \
    {                                                                                                                  \
        action_reply(__func__, word, log_id, h, reply, error, context);                                                \
    }
// The word goes into the log lines and into the refusal text that the reader may see. The last
// argument adds the transport code and the operation id to the log of an action that was not
// refused.
INSTMGR_ACTION_REPLY(add_action_for_tolv, "add", false)
INSTMGR_ACTION_REPLY(remove_action_for_tolv, "remove", false)
INSTMGR_ACTION_REPLY(prepare_action_for_tolv, "prepare", true)
INSTMGR_ACTION_REPLY(activate_action_for_tolv, "activate", false)
INSTMGR_ACTION_REPLY(deactivate_action_for_tolv, "deactivate", false)
INSTMGR_ACTION_REPLY(install_commit_for_tolv, "commit", false)
// The extract action answers with the prepare words and texts.
INSTMGR_ACTION_REPLY(extract_action_for_tolv, "prepare", true)
#undef INSTMGR_ACTION_REPLY

void instmgr_tolv_instmgr_show_which_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                       const wirec_tolv_show_which_for_tolv_reply *reply, uint32_t,
                                                       uint32_t error, void *context)
{
    single_text_view(TextView{__func__, "Received reply from tolv_instmgr for Tolv show install which \n",
                              "Received tolvaran Install show which with error:%d\n",
                              "Received tolvaran show install which with error message\n",
                              "Received tolvaran Install show which with success:%d\n"},
                     h, reply, error, context, instmgr_edm_tolv_show_text_get_resp);
}

void instmgr_tolv_instmgr_show_version_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_version_for_tolv_reply *reply, uint32_t,
                                                         uint32_t error, void *context)
{
    single_text_view(TextView{__func__, "Received reply from tolv_instmgr for Tolv show install version \n",
                              "Received tolvaran Install show version with error:%d\n",
                              "Received tolvaran show install version with error message\n",
                              "Received tolvaran Install show version with success:%d\n"},
                     h, reply, error, context, instmgr_edm_tolv_show_text_get_resp);
}

void instmgr_tolv_instmgr_show_request_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_request_for_tolv_reply *reply, uint32_t,
                                                         uint32_t error, void *context)
{
    // The two flags at the end choose the extra logging: here the number of strings is logged but
    // not the joined text.
    list_text_view(TextView{__func__, "Received reply from tolv_instmgr for Tolv show install request \n",
                            "Received tolvaran Install show request with error:%d\n",
                            "Received tolvaran show install request with error message\n",
                            "Received tolvaran Install show request with success:%d\n"},
                   h, reply, error, context, true, false);
}

void instmgr_tolv_instmgr_show_repo_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                      const wirec_tolv_show_repo_for_tolv_reply *reply, uint32_t,
                                                      uint32_t error, void *context)
{
    list_text_view(TextView{__func__, "Received reply from tolv_instmgr for Tolv show install repository \n",
                            "Received tolvaran Install show repository with error:%d\n",
                            "Received tolvaran show install repository with error message\n",
                            "Received tolvaran Install show repository with success:%d\n"},
                   h, reply, error, context, false, false);
}

void instmgr_tolv_instmgr_show_prepare_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_prepare_for_tolv_reply *reply, uint32_t,
                                                         uint32_t error, void *context)
{
    // Both flags are set, so the joined text is logged too, which can be up to 65535 characters
    // for one reply.
    list_text_view(TextView{__func__, "Received reply from tolv_instmgr for Tolv show install prepare\n",
                            "Received tolvaran Install show prepare with error:%d\n",
                            "Received tolvaran show install prepare with error message\n",
                            "Received tolvaran Install show prepare with success:%d\n"},
                   h, reply, error, context, true, true);
}

void instmgr_tolv_instmgr_show_log_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                     const wirec_tolv_sdr_inst_show_log_for_tolv_reply *reply, uint32_t,
                                                     uint32_t error, void *context)
{
    // A transport error is taken out here, before the shared template, because this view answers
    // it with a sentence instead of the failure code. A missing handle or reply does not match the
    // test and is left to single_text_view, which resumes the request with the failure.
    if (h != nullptr && reply != nullptr && error != 0) {
        INSTMGR_LOG("Received reply from tolv_instmgr for Tolv show install log <id> \n");
        INSTMGR_LOG("Received tolvaran Install show log with error:%d\n", static_cast<int>(error));
        if (context != nullptr)
            instmgr_edm_tolv_show_log_get_resp(
                "Error occurred while fetching the logs from tolvaran for a particular log id\n", request_of(context));
        // Returning here keeps single_text_view from resuming the same request again.
        return;
    }
    single_text_view(TextView{__func__, "Received reply from tolv_instmgr for Tolv show install log <id> \n",
                              "Received tolvaran Install show log with error:%d\n",
                              "Received tolvaran show install log with error message\n",
                              "Received tolvaran Install show log with success:%d\n"},
                     h, reply, error, context, instmgr_edm_tolv_show_log_get_resp);
}

void instmgr_tolv_instmgr_show_active_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_inst_show_active_for_tolv_reply *reply,
                                                        uint32_t, uint32_t error, void *context)
{
    // The row type is named because it fixes which members the two pointers at the end may refer
    // to; the reply type is deduced from the argument.
    node_view<instmgr_tolv_show_inst_act_row>(
        NodeView{__func__, "Received reply from tolv_instmgr for Tolv Active Packages \n",
                 "Received tolvaran Install show active with error:%d\n",
                 "Received tolvaran show install active with error msg\n",
                 "Received tolvaran Install show active with success:%d\n",
                 " Location is %s\n Node type is %s\n Boot partition is %s\n Number of Active Packages is %d\n",
                 "Active  Packages is %s\n"},
        h, reply, error, context, instmgr_edm_tolv_show_active_get_resp,
        &instmgr_tolv_show_inst_act_row::NumberOfActivePackages, &instmgr_tolv_show_inst_act_row::ActivePackages);
}

void instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                        const wirec_tolv_sdr_inst_show_commit_for_tolv_reply *reply,
                                                        uint32_t, uint32_t error, void *context)
{
    node_view<instmgr_tolv_show_inst_commit_row>(
        NodeView{__func__, "Received reply from tolv_instmgr for Tolv commit \n",
                 "Received tolvaran Install show commit with error:%d\n",
                 "Received tolvaran show install commit with error msg\n",
                 "Received tolvaran Install show commit with success:%d\n",
                 " Location is %s\n Node type is %s\n Boot partition is %s\n Number of Committed Packages is %d\n",
                 "Committed Packages is %s\n"},
        h, reply, error, context, instmgr_edm_tolv_show_commit_get_resp,
        &instmgr_tolv_show_inst_commit_row::NumberOfCommittedPackages,
        &instmgr_tolv_show_inst_commit_row::CommittedPackages);
}

void instmgr_tolv_instmgr_show_package_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                         const wirec_tolv_show_package_for_tolv_reply *reply, uint32_t,
                                                         uint32_t error, void *context)
{
    const char *fn = __func__;
    INSTMGR_LOG("Received reply from tolv_instmgr for show install package \n");
    regtree_edm_req_t *req = request_of(context);
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        resume_failed(req);
        return;
    }
    if (error != 0) {
        INSTMGR_LOG("Received tolvaran Install show active with error:%d\n", static_cast<int>(error));
        resume_failed(req);
        return;
    }
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
        return;
    }
    // Starts with every field null or zero, so whatever the reply does not carry reaches the
    // responder as absent.
    instmgr_tolv_show_inst_package_td pkg{};
    if (WIREC_HAS(reply, 2) != 0 && reply->errmsg != nullptr) {
        INSTMGR_LOG("Received tolv show install package with error message\n");
        pkg.ErrorMessage = reply->errmsg;
        // The message travels in the package record, and the list is one blank row with a count of
        // 1 rather than a null list with 0.
        instmgr_tolv_rpm_list_row empty{};
        instmgr_edm_tolv_show_package_get_resp(&pkg, &empty, 1, req);
        return;
    }
    INSTMGR_LOG("Received tolvaran Install show package with success:%d\n", static_cast<int>(error));
    // Pairs each value with the number of its presence bit. The numbers 4 to 13 used below must
    // follow the reply's field numbers: a wrong one would drop a value that was sent or pass on
    // one that was not.
    auto text = [&](uint32_t field, char *value) -> char * { return WIREC_HAS(reply, field) != 0 ? value : nullptr; };
    pkg.Filename = text(4, reply->filename);
    pkg.Version = text(5, reply->version);
    pkg.ParentVersion = text(6, reply->parent_version);
    pkg.Platform = text(7, reply->platform);
    pkg.PackageType = text(8, reply->package_type);
    pkg.RestartType = text(9, reply->restart_type);
    pkg.InstallMethod = text(10, reply->install_method);
    pkg.RPMCount = WIREC_HAS(reply, 11) != 0 ? static_cast<int32_t>(reply->rpm_count) : 0;
    pkg.ISOType = WIREC_HAS(reply, 12) != 0 ? static_cast<int32_t>(reply->iso_type) : 0;
    // The level decides how much of each rpm is copied: 0 gives the name alone, 1 adds version,
    // texts and types, and 2 or more adds the file list as well.
    uint32_t level = reply->detail_level;
    uint32_t n = WIREC_HAS(reply, 13) != 0 ? reply->rpms_cnt : 0;
    std::vector<instmgr_tolv_rpm_list_row> rows;
    std::vector<std::string> files;
    try {
        // Sized once, for the same reason as in node_view: the Files pointers set below must not
        // be moved by later growth. At levels 0 and 1 the strings stay empty and no file list is
        // joined.
        rows.resize(n);
        files.resize(n);
        for (uint32_t i = 0; i < n && level >= 2; ++i)
            files[i] = join_lines(reply->rpms[i].files, reply->rpms[i].files_cnt, k_list_text_max);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("%d: mem alloc failed for rpm_info.\n", __LINE__);
        resume_failed(req);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const wirec_tolv_rpm_detail &r = reply->rpms[i];
        instmgr_tolv_rpm_list_row &row = rows[i];
        row.RPMName = r.rpm_name;
        if (level == 0)
            continue;
        row.Version = r.version;
        row.License = r.license;
        row.Summary = r.summary;
        row.Description = r.description;
        row.PackageType = r.package_type;
        row.PackagePresence = r.package_presence;
        // The cast fits the char pointer of the row; the text is a string literal, so it must not
        // be written to or freed through the row.
        row.PackagePIPD = const_cast<char *>(pipd_text(r.pipd));
        row.RestartType = r.restart_type;
        row.InstallMethod = r.install_method;
        row.Platform = r.platform;
        row.CardType = r.card_type;
        // Guarded by the same level as the join above. Below level 2 Files stays null, which
        // differs from the empty string that an rpm without files gets at level 2.
        if (level >= 2)
            row.Files = files[i].data();
    }
    instmgr_edm_tolv_show_package_get_resp(&pkg, rows.data(), n, req);
}

void tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb(
    tolv_instmgr_handle_t *h, const wirec_tolv_show_log_detail_last_n_entries_for_tolv_reply *reply, uint32_t,
    uint32_t error, void *context)
{
    // The request is checked first here, because each path below ends in resuming it.
    regtree_edm_req_t *req = request_of(context);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    // Stays empty on a missing reply or a transport error, and the common call at the end then
    // answers with 0 rows. The count comes from the vector's size for that reason and not from the
    // reply.
    std::vector<instmgr_tolv_show_inst_log_row> rows;
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
    } else if (error != 0) {
        INSTMGR_LOG("Received tolvaran show install log for last n logs with error:%d\n", static_cast<int>(error));
    } else {
        INSTMGR_LOG("Received tolvaran show install log for last n logs with success:%d\n", static_cast<int>(error));
        uint32_t n = WIREC_HAS(reply, 3) != 0 ? reply->entries_cnt : 0;
        try {
            rows.resize(n);
        } catch (const std::bad_alloc &) {
            INSTMGR_LOG("%d: mem alloc failed for logs_data.\n", __LINE__);
            resume_failed(req);
            return;
        }
        for (uint32_t i = 0; i < n; ++i) {
            rows[i].OperationID = static_cast<int32_t>(reply->entries[i].op_id);
            // The row borrows the entry's text from the reply without a copy or a length limit, so
            // the responder has to use it during the call.
            rows[i].Logs = reply->entries[i].text;
            INSTMGR_LOG(" Op Id is %d\n", rows[i].OperationID);
        }
    }
    instmgr_edm_tolv_show_log_detail_last_n_entries_get_resp(rows.data(), static_cast<uint32_t>(rows.size()), req);
}

void instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(tolv_instmgr_handle_t *h,
                                                          const wirec_tolv_sdr_inst_show_inactive_for_tolv_reply *reply,
                                                          uint32_t, uint32_t error, void *context)
{
    INSTMGR_LOG("Received reply from tolv_instmgr for Tolv Inactive Packages \n");
    regtree_edm_req_t *req = request_of(context);
    std::string text;
    // The text is built before the request is checked, so what the reply said is logged even
    // without a request. If the memory runs out, resume_failed accepts the request in either
    // state.
    try {
        text = inactive_text(__func__, h, reply, error);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("%d: mem alloc failed for inactive text.\n", __LINE__);
        resume_failed(req);
        return;
    }
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    instmgr_edm_tolv_show_inactive_get_resp(text.c_str(), req);
}

void instmgr_tolv_instmgr_get_pkg_detail_reply_cb(tolv_instmgr_handle_t *h,
                                                  const wirec_tolv_sdr_get_pkg_detail_reply *reply, uint32_t flags,
                                                  uint32_t error, void *context)
{
    INSTMGR_LOG("Received SDR package details reply from tolv_instmgr\n");
    regtree_edm_req_t *req = request_of(context);
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        resume_failed(req);
        return;
    }
    if (error != 0) {
        INSTMGR_LOG("Received sdr_get_pkg_detail reply with error:%d\n", static_cast<int>(error));
        resume_failed(req);
        return;
    }
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    char *errmsg = WIREC_HAS(reply, 2) != 0 ? reply->errmsg : nullptr;
    // The message and the plane's errno are logged, but the package info itself is left out of the
    // line.
    INSTMGR_LOG("Received package details, flags=0x%x, cxt=0x%lx, errno=%d, errmsg=%s, pkg_info=<Very long message>",
                flags, reinterpret_cast<unsigned long>(context), reply->err_no,
                swd::reply_text_or_empty(errmsg != nullptr, errmsg));
    install_log rec{};
    // The message wins over the info, and the reader gets one or the other in the same Log field.
    // If neither is present, Log is null. The string stays owned by the reply, which has to last
    // until the record is encoded.
    rec.Log = errmsg != nullptr ? errmsg : (WIREC_HAS(reply, 3) != 0 ? reply->info : nullptr);
    answer_parcel_or_report(__func__, req, &rec, &install_log_parcel);
}

void instmgr_tolv_instmgr_execute_cmd_reply_cb(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_execute_cmd_reply *reply,
                                               uint32_t, uint32_t error, void *context)
{
    INSTMGR_LOG("Received output of executed cmd from tolv_instmgr\n");
    // The branches below just fill this record; the request is resumed in one place, at the end,
    // whichever branch ran. That is why none of them returns early.
    admin_output rec{};
    if (h == nullptr || reply == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
    } else if (error != 0) {
        INSTMGR_LOG("Received instmgr execute_cmd cb with error:%d\n", static_cast<int>(error));
    } else if (WIREC_HAS(reply, 2) != 0 && reply->errmsg != nullptr) {
        INSTMGR_LOG("Received instmgr execute cmd cb with error message \n");
        rec.Response = reply->errmsg;
        // Tells the reader that Response holds the plane's message and not the command's output;
        // with output Error keeps its initial 0.
        rec.Error = 1;
    } else {
        INSTMGR_LOG("Received instmgr execute cmd cb with success:%d\n", static_cast<int>(error));
        rec.Response = WIREC_HAS(reply, 3) != 0 ? reply->output : nullptr;
    }
    // Checked last, so the outcome of the command is logged even when there is no request to
    // answer.
    regtree_edm_req_t *req = request_of(context);
    if (req == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
        return;
    }
    answer_parcel_or_report(__func__, req, &rec, &admin_output_parcel);
}
}
