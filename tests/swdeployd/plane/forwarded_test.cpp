// The administration plane's answers to the system-database requests that
// the daemon forwards to it: each reply is handed to its callback with the
// suspended request as the context, and the test reads how the request was
// resumed: its result and the record read back.
#include "alloc_fault.hpp"
#include "parcel.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"
#include "views/instmgr_tolv_edm_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{
// One captured resume. The hook fills it, and the tests decode it after the callback has returned.
// The bytes in data stay empty when the code is nonzero or the request carried no buffer, so empty
// data alone does not tell the two apart.
struct Resumed {
    uint32_t code = 0;
    uint32_t kind = 0;
    std::vector<uint8_t> data;
};
// Shared by the hook and the tests: one entry per resume, in the order the callbacks ran. Tests
// clear it before a new scenario, because their size checks prove that a request was resumed
// exactly once.
std::vector<Resumed> resumed;

// Serves both as the decoded answer and as the expected one. The view name picks the record type
// to decode; the tests compare only the texts.
struct Answered {
    std::string view;
    std::vector<std::string> texts;
};

// Address 1 holds no object, so the code under test may compare the handle with null but must not
// read through it.
auto *const k_handle = reinterpret_cast<tolv_instmgr_handle_t *>(0x1);

// Reply members are plain char pointers while the test texts are literals. A callback that wrote
// into such a text would be undefined behaviour, so the replies must be treated as read-only.
char *s(const char *t)
{
    return const_cast<char *>(t);
}
std::string str(const char *t)
{
    return t != nullptr ? t : "<none>";
}
} // namespace

// Stands in for the real resume call through the linker's symbol wrapping, so no system database
// is needed. On success it takes over the request's buffer, as the real receiver of an answer
// would have to be handed it.
extern "C" uint32_t __wrap_regtree_edm_get_resume(regtree_edm_req_t *req, uint32_t code)
{
    // Recording grows vectors, which allocates too. The guard is held for the whole function so
    // that the allocation test fails the callback's allocations and not the hook's own.
    allocfault::Off off;
    Resumed r;
    r.code = code;
    r.kind = req->value.kind;
    if (code == 0 && req->value.buffer != nullptr) {
        auto *b = static_cast<uint8_t *>(req->value.buffer);
        // The bytes are copied before the buffer is freed, because the tests decode them only
        // after the callback has returned.
        r.data.assign(b, b + req->value.length);
        std::free(req->value.buffer);
    }
    resumed.push_back(std::move(r));
    return 0;
}

namespace
{
// The answer a view's read was resumed with, read back: the texts of the
// record (install_log: its Log; the node, log-entry and package views: one
// text per row, the package record's own first).
std::optional<Answered> answer_of(const Resumed &r, const std::string &view)
{
    // A failure or a value that is not a parcel gives nullopt, which callers can tell from a
    // successful answer with no rows, such as an empty log list.
    if (r.code != 0 || r.kind != REGTREE_KIND_PARCEL)
        return std::nullopt;
    const auto *buf = r.data.data();
    const auto len = static_cast<uint32_t>(r.data.size());
    Answered a{view, {}};
    if (view == "active") {
        // Starts zeroed because EXPECT_EQ does not stop the function: after a failed decode the
        // loop and the free below still run on this record.
        instmgr_tolv_show_inst_act_td rec{};
        EXPECT_EQ(parcel_decode(buf, len, &rec, &instmgr_tolv_show_inst_act_td_parcel), 0u);
        for (uint32_t i = 0; i < rec.ActivePackageInfo.count; ++i) {
            const auto &row = rec.ActivePackageInfo.items[i];
            a.texts.push_back(str(row.ErrorMessage) + "|" + str(row.Location) + "|" +
                              std::to_string(row.NumberOfActivePackages) + "|" + str(row.ActivePackages));
        }
        // Frees what the decoder allocated behind the record, not the record itself, which is on
        // the stack. It must come after the loop, since the rows point into that memory; the texts
        // are copies by then.
        parcel_free_indirections(&rec, &instmgr_tolv_show_inst_act_td_parcel);
    } else if (view == "commit") {
        instmgr_tolv_show_inst_commit_td rec{};
        EXPECT_EQ(parcel_decode(buf, len, &rec, &instmgr_tolv_show_inst_commit_td_parcel), 0u);
        for (uint32_t i = 0; i < rec.CommittedPackageInfo.count; ++i) {
            const auto &row = rec.CommittedPackageInfo.items[i];
            a.texts.push_back(str(row.ErrorMessage) + "|" + str(row.Location) + "|" +
                              std::to_string(row.NumberOfCommittedPackages) + "|" + str(row.CommittedPackages));
        }
        parcel_free_indirections(&rec, &instmgr_tolv_show_inst_commit_td_parcel);
    } else if (view == "logs") {
        instmgr_tolv_show_inst_log_td rec{};
        EXPECT_EQ(parcel_decode(buf, len, &rec, &instmgr_tolv_show_inst_log_td_parcel), 0u);
        // No row is added for an empty list, so a log reply with an error compares equal to an
        // empty vector of texts.
        for (uint32_t i = 0; i < rec.InstallLogs.count; ++i)
            a.texts.push_back(std::to_string(rec.InstallLogs.items[i].OperationID) + "|" +
                              str(rec.InstallLogs.items[i].Logs));
        parcel_free_indirections(&rec, &instmgr_tolv_show_inst_log_td_parcel);
    } else if (view == "package") {
        instmgr_tolv_show_inst_package_td rec{};
        EXPECT_EQ(parcel_decode(buf, len, &rec, &instmgr_tolv_show_inst_package_td_parcel), 0u);
        // The package's own row is pushed even when there are no files to list, so two rpms give
        // three texts and the rpm rows start at index 1.
        a.texts.push_back(str(rec.ErrorMessage) + "|" + str(rec.Version) + "|" + std::to_string(rec.RPMCount));
        for (uint32_t i = 0; i < rec.RMPFileInfo.count; ++i) {
            const auto &row = rec.RMPFileInfo.items[i];
            a.texts.push_back(str(row.RPMName) + "|" + str(row.PackagePIPD) + "|" + str(row.Files));
        }
        parcel_free_indirections(&rec, &instmgr_tolv_show_inst_package_td_parcel);
    } else {
        // Any other name lands here, including "text", "log" and "inactive". A misspelt view name
        // would thus be decoded as an install_log instead of being rejected.
        install_log rec{};
        EXPECT_EQ(parcel_decode(buf, len, &rec, &install_log_parcel), 0u);
        a.texts.push_back(str(rec.Log));
        parcel_free_indirections(&rec, &install_log_parcel);
    }
    return a;
}

// The answers of every read resumed so far, as the given views.
std::vector<Answered> answers(const std::vector<std::string> &views)
{
    std::vector<Answered> out;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // function returns one. The loop is bounded by both sizes, so a mismatch is reported without
    // reading past either vector.
    EXPECT_EQ(resumed.size(), views.size());
    for (size_t i = 0; i < resumed.size() && i < views.size(); ++i) {
        auto a = answer_of(resumed[i], views[i]);
        // A read that was not answered is reported and left out, which shifts later answers down.
        // Callers that pair by index must check the size of the result first.
        EXPECT_TRUE(a.has_value()) << i << " resumed with " << std::hex << resumed[i].code;
        if (a)
            out.push_back(*a);
    }
    return out;
}
} // namespace

namespace
{
// gtest builds a new fixture for each test, so the request starts zeroed every time, while the
// list of resumes is global and has to be cleared by hand.
class ForwardedReplies : public ::testing::Test
{
  protected:
    void SetUp() override { resumed.clear(); }
    regtree_edm_req_t req{};
    // The callbacks take their context as void pointer; here it is the suspended request itself,
    // the same one for every callback of a test.
    void *cxt() { return &req; }
};

// Does not look at the resume code, so callers check that themselves. The returned record still
// owns its decoded strings: the caller frees them with the same descriptor once it has compared
// them.
template <typename Rec> Rec decode(const Resumed &r, const parcel_descriptor &desc)
{
    Rec rec{};
    EXPECT_EQ(r.kind, REGTREE_KIND_PARCEL);
    EXPECT_EQ(parcel_decode(r.data.data(), static_cast<uint32_t>(r.data.size()), &rec, &desc), 0u);
    return rec;
}

using ActionCb = void (*)(tolv_instmgr_handle_t *, const wirec_tolv_sdr_inst_add_action_for_tolv_reply *, uint32_t,
                          uint32_t, void *);

// Runs different action callbacks over one reply layout. A refusal is still a successful read: the
// code stays 0 and the reason travels in the record's Log.
TEST_F(ForwardedReplies, ActionsAnswerTheOperationIdOrTheRefusal)
{
    // Every action reply has the same fields; the extract member answers with
    // the prepare words.
    auto as = [](auto cb) { return reinterpret_cast<ActionCb>(cb); };
    // The flags choose which arguments are passed as null and whether err_no is marked. A null
    // op_id or log means that the field must be absent from the record, not empty.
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
        // The id is filled and marked in every case, so the cases that expect no OperationID show
        // that an error or a null handle wins over an id that is present.
        r.op_id = 42;
        if (c.has_errno) {
            r.err_no = 5;
            // WIREC_SET marks a member as present by its field number. In this reply 1 goes with
            // err_no, 2 with errmsg and 3 with op_id.
            WIREC_SET(&r, 1);
        }
        if (c.errmsg != nullptr) {
            r.errmsg = s(c.errmsg);
            WIREC_SET(&r, 2);
        }
        WIREC_SET(&r, 3);
        c.cb(c.handle ? k_handle : nullptr, c.reply ? &r : nullptr, 0, 0, cxt());
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].code, 0u);
        auto rec = decode<instmgr_tolv_operation_id>(resumed[0], instmgr_tolv_operation_id_parcel);
        EXPECT_EQ(str(rec.OperationID), str(c.op_id));
        // "no %s %n here" must come back with its percent signs intact and one newline added,
        // which shows that the peer's text is not used as a format.
        EXPECT_EQ(str(rec.Log), str(c.log));
        parcel_free_indirections(&rec, &instmgr_tolv_operation_id_parcel);
    }
}

// Covers three outcomes: the reply's text, an error worded inside a successful record, and a read
// ended with a failure code.
TEST_F(ForwardedReplies, TextViewsAnswerOrEndAtOnce)
{
    // Each list entry is followed by a newline, giving "one\ntwo %s\n", whereas the single text of
    // the show-which reply comes back without one.
    char *lines[] = {s("one"), s("two %s")};
    wirec_tolv_show_request_for_tolv_reply list{};
    list.texts = lines;
    list.texts_cnt = 2;
    WIREC_SET(&list, 3);
    wirec_tolv_show_which_for_tolv_reply which{};
    which.text = s("pkg-1 %n");
    WIREC_SET(&which, 3);
    wirec_tolv_show_prepare_for_tolv_reply refused{};
    refused.err_no = 1;
    refused.errmsg = s("not here");
    WIREC_SET(&refused, 1);
    WIREC_SET(&refused, 2);
    // Both replies are left empty and sent with a transport error, yet the outcomes differ: the
    // log view answers with an error text, the repository view ends the read with a failure.
    wirec_tolv_sdr_inst_show_log_for_tolv_reply log{};
    wirec_tolv_show_repo_for_tolv_reply repo{};
    struct Case {
        const char *name;
        // The lambdas capture the replies by reference, so those locals must outlive the loop that
        // calls them.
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
        c.send();
        ASSERT_EQ(resumed.size(), 1u);
        if (c.answer) {
            auto got = answer_of(resumed[0], c.answer->view);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->texts, c.answer->texts);
        } else {
            // Failures carry one fixed code, whether the cause was a null reply, a null handle or
            // a transport error.
            EXPECT_EQ(resumed[0].code, INSTMGR_EDM_RC_NO_ANSWER);
        }
    }
}

// The replies are sent one after another without clearing, so the expected list below has to stay
// in the order of the calls.
TEST_F(ForwardedReplies, NodeAndPackageViews)
{
    char *pkgs_a[] = {s("p1"), s("p2")};
    wirec_tolv_node_view nodes[2]{};
    nodes[0].location = s("0/RP0");
    nodes[0].pkg_num = 2;
    nodes[0].pkg_names = pkgs_a;
    nodes[0].pkg_names_cnt = 2;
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
    // The refusal carries two usable nodes as well. The single expected row shows that the error
    // replaces the node rows instead of being added to them.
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
    // Field numbers belong to each reply type: here 5 marks the version and 13 the rpms, not the 3
    // used for the payload of the other replies.
    WIREC_SET(&pkg, 5);
    pkg.rpms = rpms;
    pkg.rpms_cnt = 2;
    WIREC_SET(&pkg, 13);
    // The same reply at two detail levels. At level 1 the Files column is absent although the
    // reply has files; at level 2 the first rpm lists "/a\n/b\n".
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
    // The entries are valid but the error argument is 4: the view answers with a record of no
    // rows, not with a failure.
    tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb(k_handle, &logs, 0, 4, cxt());

    std::vector<Answered> want = {
        {"commit", {"<none>|0/RP0|2|p1\np2\n", "<none>|0/RP1|0|"}},
        {"active", {"busy|<none>|0|<none>"}},
        {"package", {"<none>|7.1|0", "r1|Platform Independent|<none>", "r2|Platform Dependent|<none>"}},
        {"package", {"<none>|7.1|0", "r1|Platform Independent|/a\n/b\n", "r2|Platform Dependent|/c\n"}},
        {"logs", {"9|install add"}},
        {"logs", {}},
    };
    std::vector<std::string> views;
    for (const Answered &a : want)
        views.push_back(a.view);
    std::vector<Answered> got = answers(views);
    // Must stop the test on a mismatch, since the loop below indexes both vectors with the same
    // counter.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i].texts, want[i].texts) << i;
    resumed.clear();

    // Without a usable reply, the node and package views end at once.
    instmgr_tolv_instmgr_show_active_for_tolv_reply_cb(k_handle, nullptr, 0, 0, cxt());
    // A complete reply is not enough. The commit reply here is spoiled by an error argument, and
    // the package reply after it by a null handle.
    instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb(k_handle, &commit, 0, 2, cxt());
    instmgr_tolv_instmgr_show_package_for_tolv_reply_cb(nullptr, &pkg, 0, 0, cxt());
    ASSERT_EQ(resumed.size(), 3u);
    for (const Resumed &r : resumed)
        EXPECT_EQ(r.code, INSTMGR_EDM_RC_NO_ANSWER);
}

TEST_F(ForwardedReplies, InactiveDetailAndCommand)
{
    wirec_tolv_sdr_inst_show_inactive_for_tolv_reply inact{};
    inact.text = s("pkg-a %s");
    WIREC_SET(&inact, 3);
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &inact, 0, 0, cxt());
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &inact, 0, 6, cxt());
    // No field is marked and no error is passed, which gives the "No Inactive package info" text
    // instead of a failed read.
    wirec_tolv_sdr_inst_show_inactive_for_tolv_reply empty{};
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &empty, 0, 0, cxt());
    // The reply can be altered between calls because each earlier answer was already encoded and
    // copied. Its text stays marked, so expecting "locked" shows that the error message wins.
    inact.err_no = 1;
    inact.errmsg = s("locked");
    WIREC_SET(&inact, 1);
    WIREC_SET(&inact, 2);
    instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &inact, 0, 0, cxt());
    std::vector<std::string> texts;
    // The at(0) relies on the install_log branch of answer_of pushing exactly one text per answer.
    for (const Answered &a : answers({"inactive", "inactive", "inactive", "inactive"}))
        texts.push_back(a.texts.at(0));
    // Cleared so that the detail reply becomes entry 0; the two failures after it then land at 1
    // and 2.
    resumed.clear();
    EXPECT_EQ(texts, (std::vector<std::string>{"pkg-a %s",
                                               "Error occurred while fetching the Inactive package info tolvaran\n",
                                               "No Inactive package info received from tolvaran", "locked"}));

    wirec_tolv_sdr_get_pkg_detail_reply detail{};
    detail.info = s("name: pkg-a %n");
    WIREC_SET(&detail, 3);
    instmgr_tolv_instmgr_get_pkg_detail_reply_cb(k_handle, &detail, 0, 0, cxt());
    ASSERT_EQ(resumed.size(), 1u);
    auto log = decode<install_log>(resumed[0], install_log_parcel);
    EXPECT_EQ(str(log.Log), "name: pkg-a %n");
    parcel_free_indirections(&log, &install_log_parcel);
    instmgr_tolv_instmgr_get_pkg_detail_reply_cb(k_handle, nullptr, 0, 0, cxt());
    instmgr_tolv_instmgr_get_pkg_detail_reply_cb(k_handle, &detail, 0, 9, cxt());
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(resumed[1].code, INSTMGR_EDM_RC_NO_ANSWER);
    EXPECT_EQ(resumed[2].code, INSTMGR_EDM_RC_NO_ANSWER);

    // Response and Error are what the decoded record must hold. A null response means an absent
    // string, as with a missing reply, which still resumes with code 0.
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
        // Output is present even in the refused case, so getting "denied %s" with Error 1 shows
        // that the message replaces the output. No err_no is needed for that.
        r.output = s("up 3 days");
        WIREC_SET(&r, 3);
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

TEST_F(ForwardedReplies, AnswerThatCannotBeAllocatedEndsTheReadAtOnce)
{
    // Every view that builds its answer, with every allocation of the
    // callback failing in turn: the read is resumed exactly once, with a
    // failure or with the whole answer.
    char *names[] = {s("p1"), s("p2 %s")};
    wirec_tolv_node_view nodes[2]{};
    // Both nodes share one names array, which works because the replies are only read. Two rows
    // with two names each give the callback nested allocations to lose.
    for (auto &n : nodes) {
        n.location = s("0/RP0");
        n.pkg_names = names;
        n.pkg_names_cnt = 2;
    }
    wirec_tolv_sdr_inst_show_commit_for_tolv_reply commit{};
    commit.nodes = nodes;
    commit.nodes_cnt = 2;
    WIREC_SET(&commit, 3);
    wirec_tolv_show_request_for_tolv_reply list{};
    list.texts = names;
    list.texts_cnt = 2;
    WIREC_SET(&list, 3);
    wirec_tolv_rpm_detail rpms[2]{};
    for (auto &r : rpms) {
        r.rpm_name = s("r");
        r.files = names;
        r.files_cnt = 2;
    }
    wirec_tolv_show_package_for_tolv_reply pkg{};
    // Level 2 makes the package view build its file lists too, so those allocations are among the
    // ones that fail.
    pkg.detail_level = 2;
    pkg.rpms = rpms;
    pkg.rpms_cnt = 2;
    WIREC_SET(&pkg, 13);
    // The entries keep a null text and id 0, so the rows are built from absent strings.
    wirec_tolv_log_entry entries[2]{};
    wirec_tolv_show_log_detail_last_n_entries_for_tolv_reply logs{};
    logs.entries = entries;
    logs.entries_cnt = 2;
    WIREC_SET(&logs, 3);
    wirec_tolv_sdr_inst_show_inactive_for_tolv_reply inact{};
    inact.errmsg = s("note");
    inact.text = s("pkg-a");
    WIREC_SET(&inact, 2);
    WIREC_SET(&inact, 3);
    wirec_tolv_sdr_inst_show_log_for_tolv_reply log{};
    log.text = s("line");
    WIREC_SET(&log, 3);
    wirec_tolv_sdr_inst_add_action_for_tolv_reply refused{};
    refused.err_no = 5;
    refused.errmsg = s("busy");
    WIREC_SET(&refused, 1);
    WIREC_SET(&refused, 2);
    wirec_tolv_sdr_inst_add_action_for_tolv_reply started{};
    started.op_id = 42;
    WIREC_SET(&started, 3);
    struct Case {
        const char *name;
        std::function<void()> send;
    } cases[] = {
        {"node view", [&] { instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb(k_handle, &commit, 0, 0, cxt()); }},
        {"list view", [&] { instmgr_tolv_instmgr_show_request_for_tolv_reply_cb(k_handle, &list, 0, 0, cxt()); }},
        {"package view", [&] { instmgr_tolv_instmgr_show_package_for_tolv_reply_cb(k_handle, &pkg, 0, 0, cxt()); }},
        {"log entries",
         [&] { tolv_instmgr_show_log_detail_last_n_entries_for_tolv_reply_cb(k_handle, &logs, 0, 0, cxt()); }},
        {"inactive view", [&] { instmgr_tolv_instmgr_show_inactive_for_tolv_reply_cb(k_handle, &inact, 0, 0, cxt()); }},
        {"log view", [&] { instmgr_tolv_instmgr_show_log_for_tolv_reply_cb(k_handle, &log, 0, 0, cxt()); }},
        {"refused action", [&] { instmgr_tolv_instmgr_add_action_for_tolv_reply_cb(k_handle, &refused, 0, 0, cxt()); }},
        {"started action", [&] { instmgr_tolv_instmgr_add_action_for_tolv_reply_cb(k_handle, &started, 0, 0, cxt()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resumed.clear();
        c.send();
        ASSERT_EQ(resumed.size(), 1u);
        ASSERT_EQ(resumed[0].code, 0u);
        // A copy, not a reference: the loop clears the list of resumes before each new run. These
        // bytes are the yardstick for every later successful answer.
        const std::vector<uint8_t> whole = resumed[0].data;
        unsigned n = 1;
        // Fails allocation 1, then 2, and so on until a run finishes before reaching the nth. With
        // three allocations, runs 1 to 3 fire and run 4 does not, which ends the loop with n at 4.
        for (;; ++n) {
            resumed.clear();
            allocfault::fail_nth(n);
            c.send();
            const bool fired = allocfault::fired();
            // Disarmed before the assertions, whose messages allocate as well. The fired state is
            // read first, while the setting for this run is still in force.
            allocfault::fail_nth(0);
            ASSERT_EQ(resumed.size(), 1u) << "allocation " << n;
            // An answer is the whole answer (a log line may be lost).
            if (resumed[0].code == 0) {
                EXPECT_EQ(resumed[0].data, whole) << "allocation " << n;
            }
            if (!fired)
                break;
        }
        // The callback did allocate, so its failures were exercised.
        EXPECT_GT(n, 1u);
    }
}
} // namespace
