// The administration plane's answers to the system-database requests that
// the daemon forwards to it: each reply is handed to its callback with the
// suspended request as the context, and the test reads how the request was
// resumed (result, record) or what the view's responder was given.
#include "instmgr_replies.h"
#include "instmgr_tolv.h"
#include "parcel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{
// How a request ended when it was resumed directly. The data is filled only for code 0, so a
// failure shows as a code with no bytes.
struct Resumed {
    uint32_t code = 0;
    uint32_t kind = 0;
    std::vector<uint8_t> data;
};
std::vector<Resumed> resumed;

// What a view's responder received, flattened to text: one string per row, its fields joined with
// "|", so that a whole answer can be compared at once.
struct Answered {
    std::string view;
    std::vector<std::string> texts;
};
std::vector<Answered> answered;

// Points at no object: the callbacks can test it for null but must not read through it. A null
// handle is passed where the test wants it to be missing.
auto *const k_handle = reinterpret_cast<tolv_instmgr_handle_t *>(0x1);

// The reply structs hold non-const pointers. What this returns is still a literal, so it must be
// neither written to nor freed.
char *s(const char *t)
{
    return const_cast<char *>(t);
}
std::string str(const char *t)
{
    return t != nullptr ? t : "<none>";
}
} // namespace

// Stands in for the call that ends a suspended request and takes over its value: the bytes are
// copied and the buffer is freed, so the buffer has to come from malloc.
extern "C" uint32_t __wrap_regtree_edm_get_resume(regtree_edm_req_t *req, uint32_t code)
{
    Resumed r;
    r.code = code;
    r.kind = req->value.kind;
    // On a failure code the buffer is neither read nor freed. The fixture reuses one request for
    // several replies, so the pointer may be left from an earlier success and already be freed.
    if (code == 0 && req->value.buffer != nullptr) {
        auto *b = static_cast<uint8_t *>(req->value.buffer);
        r.data.assign(b, b + req->value.length);
        std::free(req->value.buffer);
    }
    resumed.push_back(std::move(r));
    return 0;
}

// The views' responders, as the tests see them.
extern "C" {
// The responders here only record and do not resume the request, so an answered view leaves the
// resumed list empty. That lets the tests tell the two endings apart.
void instmgr_edm_tolv_show_text_get_resp(const char *text, regtree_edm_req_t *)
{
    answered.push_back({"text", {str(text)}});
}
void instmgr_edm_tolv_show_log_get_resp(const char *text, regtree_edm_req_t *)
{
    answered.push_back({"log", {str(text)}});
}
void instmgr_edm_tolv_show_inactive_get_resp(const char *text, regtree_edm_req_t *)
{
    answered.push_back({"inactive", {str(text)}});
}
void instmgr_edm_tolv_show_active_get_resp(const instmgr_tolv_show_inst_act_row *rows, uint32_t count,
                                           regtree_edm_req_t *)
{
    Answered a{"active", {}};
    // Zero rows still give one entry, with no texts, which differs from the responder not being
    // called at all.
    for (uint32_t i = 0; i < count; ++i)
        a.texts.push_back(str(rows[i].ErrorMessage) + "|" + str(rows[i].Location) + "|" +
                          std::to_string(rows[i].NumberOfActivePackages) + "|" + str(rows[i].ActivePackages));
    answered.push_back(a);
}
void instmgr_edm_tolv_show_commit_get_resp(const instmgr_tolv_show_inst_commit_row *rows, uint32_t count,
                                           regtree_edm_req_t *)
{
    Answered a{"commit", {}};
    for (uint32_t i = 0; i < count; ++i)
        a.texts.push_back(str(rows[i].ErrorMessage) + "|" + str(rows[i].Location) + "|" +
                          std::to_string(rows[i].NumberOfCommittedPackages) + "|" + str(rows[i].CommittedPackages));
    answered.push_back(a);
}
void instmgr_edm_tolv_show_log_detail_last_n_entries_get_resp(const instmgr_tolv_show_inst_log_row *rows,
                                                              uint32_t count, regtree_edm_req_t *)
{
    Answered a{"logs", {}};
    for (uint32_t i = 0; i < count; ++i)
        a.texts.push_back(std::to_string(rows[i].OperationID) + "|" + str(rows[i].Logs));
    answered.push_back(a);
}
void instmgr_edm_tolv_show_package_get_resp(const instmgr_tolv_show_inst_package_td *pkg,
                                            const instmgr_tolv_rpm_list_row *rpms, uint32_t count, regtree_edm_req_t *)
{
    // The package's own fields come first, followed by one string per RPM in the order received.
    Answered a{"package", {str(pkg->ErrorMessage) + "|" + str(pkg->Version) + "|" + std::to_string(pkg->RPMCount)}};
    for (uint32_t i = 0; i < count; ++i)
        a.texts.push_back(str(rpms[i].RPMName) + "|" + str(rpms[i].PackagePIPD) + "|" + str(rpms[i].Files));
    answered.push_back(a);
}
}

namespace
{
class ForwardedReplies : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        resumed.clear();
        answered.clear();
    }
    // The fixture is built anew for each test, so the request starts zeroed with no buffer. Within
    // one test it carries over from reply to reply.
    regtree_edm_req_t req{};
    void *cxt() { return &req; }
};

// Rec and desc must describe the same record, as the decoder writes through an untyped pointer.
// The decoded strings are allocated, so callers end with parcel_free_indirections.
template <typename Rec> Rec decode(const Resumed &r, const parcel_descriptor &desc)
{
    Rec rec{};
    EXPECT_EQ(r.kind, REGTREE_KIND_PARCEL);
    EXPECT_EQ(parcel_decode(r.data.data(), static_cast<uint32_t>(r.data.size()), &rec, &desc), 0u);
    return rec;
}

using ActionCb = void (*)(tolv_instmgr_handle_t *, const wirec_tolv_sdr_inst_add_action_for_tolv_reply *, uint32_t,
                          uint32_t, void *);

// A refusal or a missing reply still resumes with code 0 here: the outcome travels in the record,
// as an operation id, as a log text, or with both fields null when there was no reply.
TEST_F(ForwardedReplies, ActionsAnswerTheOperationIdOrTheRefusal)
{
    // Every action reply has the same fields; the extract member answers with
    // the prepare words.
    auto as = [](auto cb) { return reinterpret_cast<ActionCb>(cb); };
    // handle and reply choose whether a real pointer or null is passed. op_id and log are the
    // expected record fields, null meaning that the field must be absent.
    struct Case {
        const char *name;
        ActionCb cb;
        bool handle, reply, has_errno;
        const char *errmsg;
        const char *op_id, *log;
    } cases[] = {
        {"id", as(instmgr_tolv_instmgr_add_action_for_tolv_reply_cb), true, true, false, nullptr, "42", nullptr},
        {"refused", as(instmgr_tolv_instmgr_activate_action_for_tolv_reply_cb), true, true, true, "no %s %n here",
         nullptr, "no %s %n here\n"},
        {"errno only", as(instmgr_tolv_instmgr_add_action_for_tolv_reply_cb), true, true, true, nullptr, nullptr,
         "Unable to get operation id for install add operation"},
        {"extract", as(instmgr_tolv_instmgr_extract_action_for_tolv_reply_cb), true, true, true, nullptr, nullptr,
         "Unable to get operation id for install prepare operation"},
        {"no handle", as(instmgr_tolv_instmgr_install_commit_for_tolv_reply_cb), false, true, true, nullptr, nullptr,
         "Unable to get operation id for install commit operation"},
        {"no reply", as(instmgr_tolv_instmgr_remove_action_for_tolv_reply_cb), true, false, false, nullptr, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resumed.clear();
        wirec_tolv_sdr_inst_add_action_for_tolv_reply r{};
        // The id is filled in for refusals too, and field 3 is marked below. A null OperationID in
        // those cases therefore shows that the error wins over an id that is present.
        r.op_id = 42;
        if (c.has_errno) {
            r.err_no = 5;
            WIREC_SET(&r, 1);
        }
        // With a message, the log must be that message plus a newline; with only the error number,
        // it is a fixed sentence naming the operation. The % signs have to come back unchanged,
        // which fails if the message is ever used as a format.
        if (c.errmsg != nullptr) {
            r.errmsg = s(c.errmsg);
            WIREC_SET(&r, 2);
        }
        WIREC_SET(&r, 3);
        c.cb(c.handle ? k_handle : nullptr, c.reply ? &r : nullptr, 0, 0, cxt());
        // Asserted before indexing, and it also catches a request that was resumed twice or not at
        // all.
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].code, 0u);
        auto rec = decode<instmgr_tolv_operation_id>(resumed[0], instmgr_tolv_operation_id_parcel);
        EXPECT_EQ(str(rec.OperationID), str(c.op_id));
        EXPECT_EQ(str(rec.Log), str(c.log));
        // Releases the strings, so it has to follow the comparisons.
        parcel_free_indirections(&rec, &instmgr_tolv_operation_id_parcel);
    }
}

// A text view has two endings: its responder gets a text, or the request is resumed with
// INSTMGR_EDM_RC_NO_ANSWER. The table covers both.
TEST_F(ForwardedReplies, TextViewsAnswerOrEndAtOnce)
{
    // A list is joined with a newline after each line, giving "one\ntwo %s\n", while the single
    // text below is passed on without one.
    char *lines[] = {s("one"), s("two %s")};
    wirec_tolv_show_request_for_tolv_reply list{};
    list.texts = lines;
    list.texts_cnt = 2;
    WIREC_SET(&list, 3);
    wirec_tolv_show_which_for_tolv_reply which{};
    which.text = s("pkg-1 %n");
    WIREC_SET(&which, 3);
    // Number and message are both marked present. The message alone becomes the answer, through
    // the same responder as a normal text.
    wirec_tolv_show_prepare_for_tolv_reply refused{};
    refused.err_no = 1;
    refused.errmsg = s("not here");
    WIREC_SET(&refused, 1);
    WIREC_SET(&refused, 2);
    // These two stay empty, as they are sent with a non-zero error argument. The log view answers
    // that with a fixed sentence, whereas the repo view ends with the failure code.
    wirec_tolv_sdr_inst_show_log_for_tolv_reply log{};
    wirec_tolv_show_repo_for_tolv_reply repo{};
    struct Case {
        const char *name;
        // The callbacks take different reply types, so each case wraps its own call. The lambdas
        // capture by reference and must run while the replies above exist.
        std::function<void()> send;
        std::optional<Answered> answer; // else resumed with the failure
    } cases[] = {
        {"text", [&] { instmgr_tolv_instmgr_show_which_for_tolv_reply_cb(k_handle, &which, 0, 0, cxt()); },
         Answered{"text", {"pkg-1 %n"}}},
        {"list", [&] { instmgr_tolv_instmgr_show_request_for_tolv_reply_cb(k_handle, &list, 0, 0, cxt()); },
         Answered{"text", {"one\ntwo %s\n"}}},
        {"refusal", [&] { instmgr_tolv_instmgr_show_prepare_for_tolv_reply_cb(k_handle, &refused, 0, 0, cxt()); },
         Answered{"text", {"not here"}}},
        {"log error", [&] { instmgr_tolv_instmgr_show_log_for_tolv_reply_cb(k_handle, &log, 0, 3, cxt()); },
         Answered{"log", {"Error occurred while fetching the logs from tolvaran for a particular log id\n"}}},
        {"missing reply", [&] { instmgr_tolv_instmgr_show_version_for_tolv_reply_cb(k_handle, nullptr, 0, 0, cxt()); },
         std::nullopt},
        {"transport error", [&] { instmgr_tolv_instmgr_show_repo_for_tolv_reply_cb(k_handle, &repo, 0, 7, cxt()); },
         std::nullopt},
        {"log missing reply", [&] { instmgr_tolv_instmgr_show_log_for_tolv_reply_cb(nullptr, nullptr, 0, 0, cxt()); },
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resumed.clear();
        answered.clear();
        c.send();
        // Exactly one of the two endings must happen. With neither, the request would stay
        // suspended; with both, it would be finished twice.
        if (c.answer) {
            ASSERT_EQ(answered.size(), 1u);
            EXPECT_EQ(answered[0].view, c.answer->view);
            EXPECT_EQ(answered[0].texts, c.answer->texts);
            EXPECT_TRUE(resumed.empty());
        } else {
            EXPECT_TRUE(answered.empty());
            ASSERT_EQ(resumed.size(), 1u);
            EXPECT_EQ(resumed[0].code, INSTMGR_EDM_RC_NO_ANSWER);
        }
    }
}

// Sends the replies one after another without clearing the lists, then compares all the answers at
// once, so the expected list follows the order of the calls.
TEST_F(ForwardedReplies, NodeAndPackageViews)
{
    char *pkgs_a[] = {s("p1"), s("p2")};
    wirec_tolv_node_view nodes[2]{};
    nodes[0].location = s("0/RP0");
    // The number and the length of the name list are both 2, so this test does not show which of
    // them the row's count is taken from.
    nodes[0].pkg_num = 2;
    nodes[0].pkg_names = pkgs_a;
    nodes[0].pkg_names_cnt = 2;
    // This node has no packages: its row must carry a count of 0 and an empty list, not a null
    // one.
    nodes[1].location = s("0/RP1");
    wirec_tolv_sdr_inst_show_commit_for_tolv_reply commit{};
    commit.nodes = nodes;
    commit.nodes_cnt = 2;
    WIREC_SET(&commit, 3);
    instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb(k_handle, &commit, 0, 0, cxt());

    wirec_tolv_sdr_inst_show_active_for_tolv_reply refused{};
    refused.err_no = 1;
    refused.errmsg = s("busy");
    WIREC_SET(&refused, 1);
    WIREC_SET(&refused, 2);
    refused.nodes = nodes;
    refused.nodes_cnt = 2;
    WIREC_SET(&refused, 3);
    instmgr_tolv_instmgr_show_active_for_tolv_reply_cb(k_handle, &refused, 0, 0, cxt());

    char *files_a[] = {s("/a"), s("/b")};
    char *files_b[] = {s("/c")};
    wirec_tolv_rpm_detail rpms[2]{};
    rpms[0].rpm_name = s("r1");
    rpms[0].pipd = s("PD");
    rpms[0].files = files_a;
    rpms[0].files_cnt = 2;
    rpms[1].rpm_name = s("r2");
    rpms[1].pipd = s("PI");
    rpms[1].files = files_b;
    rpms[1].files_cnt = 1;
    wirec_tolv_show_package_for_tolv_reply pkg{};
    pkg.version = s("7.1");
    WIREC_SET(&pkg, 5);
    pkg.rpms = rpms;
    pkg.rpms_cnt = 2;
    WIREC_SET(&pkg, 13);
    // The same reply is sent at two detail levels. At 1 the file list is null even though files
    // are present; at 2 it is filled, with a newline after each name: "/a\n/b\n".
    for (uint32_t level : {1u, 2u}) {
        pkg.detail_level = level;
        instmgr_tolv_instmgr_show_package_for_tolv_reply_cb(k_handle, &pkg, 0, 0, cxt());
    }
    wirec_tolv_log_entry entries[1]{};
    entries[0].op_id = 9;
    entries[0].text = s("install add");
    wirec_tolv_show_log_detail_last_n_entries_for_tolv_reply logs{};
    logs.entries = entries;
    logs.entries_cnt = 1;
    WIREC_SET(&logs, 3);
    tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb(k_handle, &logs, 0, 0, cxt());
    // An error does not end this view with the failure code: its responder is called with zero
    // rows, which is the last, empty entry of the expected list.
    tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb(k_handle, &logs, 0, 4, cxt());

    std::vector<Answered> want = {
        {"commit", {"<none>|0/RP0|2|p1\np2\n", "<none>|0/RP1|0|"}},
        {"active", {"busy|<none>|0|<none>"}},
        {"package", {"<none>|7.1|0", "r1|Platform Independent|<none>", "r2|Platform Dependent|<none>"}},
        {"package", {"<none>|7.1|0", "r1|Platform Independent|/a\n/b\n", "r2|Platform Dependent|/c\n"}},
        {"logs", {"9|install add"}},
        {"logs", {}},
    };
    // Stops here if an answer is missing or extra, since the loop below indexes both lists.
    ASSERT_EQ(answered.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(answered[i].view, want[i].view) << i;
        EXPECT_EQ(answered[i].texts, want[i].texts) << i;
    }
    EXPECT_TRUE(resumed.empty());

    // Without a usable reply, the node and package views end at once.
    instmgr_tolv_instmgr_show_active_for_tolv_reply_cb(k_handle, nullptr, 0, 0, cxt());
    // Three ways of being unusable are tried in turn: no reply, a non-zero error with a good
    // reply, and no handle.
    instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb(k_handle, &commit, 0, 2, cxt());
    instmgr_tolv_instmgr_show_package_for_tolv_reply_cb(nullptr, &pkg, 0, 0, cxt());
    ASSERT_EQ(resumed.size(), 3u);
    for (const Resumed &r : resumed)
        EXPECT_EQ(r.code, INSTMGR_EDM_RC_NO_ANSWER);
    // The count has not moved, so none of the three replies above reached a responder as well.
    EXPECT_EQ(answered.size(), want.size());
}

// The inactive view answers through its responder in all four of its cases. The detail and command
// replies have no responder here and hand their record over by resuming the request.
TEST_F(ForwardedReplies, InactiveDetailAndCommand)
{
    wirec_tolv_sdr_inst_show_inactive_for_tolv_reply inact{};
    inact.text = s("pkg-a %s");
    WIREC_SET(&inact, 3);
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &inact, 0, 0, cxt());
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &inact, 0, 6, cxt());
    // A reply with no field marked is not the same as no reply: it is answered with a fixed
    // sentence saying that nothing was received.
    wirec_tolv_sdr_inst_show_inactive_for_tolv_reply empty{};
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &empty, 0, 0, cxt());
    // The text set earlier is still in the reply, so the answer "locked" shows that a refusal goes
    // before a text.
    inact.err_no = 1;
    inact.errmsg = s("locked");
    WIREC_SET(&inact, 1);
    WIREC_SET(&inact, 2);
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &inact, 0, 0, cxt());
    std::vector<std::string> texts;
    // at() throws if an answer came without texts, where plain indexing would read past the end.
    for (const Answered &a : answered)
        texts.push_back(a.texts.at(0));
    EXPECT_EQ(texts, (std::vector<std::string>{"pkg-a %s",
                                               "Error occurred while fetching the Inactive package info tolvaran\n",
                                               "No Inactive package info received from tolvaran", "locked"}));

    wirec_tolv_sdr_get_pkg_detail_reply detail{};
    detail.info = s("name: pkg-a %n");
    WIREC_SET(&detail, 3);
    instmgr_tolv_instmgr_get_pkg_detail_reply_cb(k_handle, &detail, 0, 0, cxt());
    // The inactive replies before this left the list empty, so the single entry belongs to the
    // detail reply.
    ASSERT_EQ(resumed.size(), 1u);
    auto log = decode<install_log>(resumed[0], install_log_parcel);
    EXPECT_EQ(str(log.Log), "name: pkg-a %n");
    parcel_free_indirections(&log, &install_log_parcel);
    // The request still holds the pointer freed after the success above. That is harmless to the
    // recording only because these two resume with a non-zero code.
    instmgr_tolv_instmgr_get_pkg_detail_reply_cb(k_handle, nullptr, 0, 0, cxt());
    instmgr_tolv_instmgr_get_pkg_detail_reply_cb(k_handle, &detail, 0, 9, cxt());
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(resumed[1].code, INSTMGR_EDM_RC_NO_ANSWER);
    EXPECT_EQ(resumed[2].code, INSTMGR_EDM_RC_NO_ANSWER);

    // response and error are the expected record. The missing reply still resumes with code 0, a
    // null response and no error, unlike the detail view, which ends with
    // INSTMGR_EDM_RC_NO_ANSWER.
    struct Case {
        const char *name;
        bool reply;
        const char *errmsg;
        const char *response;
        int32_t error;
    } cases[] = {
        {"output", true, nullptr, "up 3 days", 0},
        {"refused", true, "denied %s", "denied %s", 1},
        {"missing", false, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resumed.clear();
        wirec_tolv_sdr_execute_cmd_reply r{};
        // Output is present in the refused case too, so the expected "denied %s" shows that the
        // message replaces it.
        r.output = s("up 3 days");
        WIREC_SET(&r, 3);
        // Only the message is marked, not an error number, so the message alone must be enough to
        // set Error to 1.
        if (c.errmsg != nullptr) {
            r.errmsg = s(c.errmsg);
            WIREC_SET(&r, 2);
        }
        instmgr_tolv_instmgr_execute_cmd_reply_cb(k_handle, c.reply ? &r : nullptr, 0, 0, cxt());
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].code, 0u);
        auto out = decode<admin_output>(resumed[0], admin_output_parcel);
        EXPECT_EQ(str(out.Response), str(c.response));
        EXPECT_EQ(out.Error, c.error);
        parcel_free_indirections(&out, &admin_output_parcel);
    }
}
} // namespace
