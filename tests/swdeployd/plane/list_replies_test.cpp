// The plane's list answers routed by their context: the repository
// inventory and the inactive show to the SDR's views or to the prepare and
// remove steps, the superseded packages to "deactivate superseded", and the
// upload of the prepare's package files.
#include "replies_fixture.hpp"

#include "core/instmgr_instcmd.h"
#include "ops/deactivate/instmgr_deactivate.h"
#include "ops/prepare/instmgr_prepare.h"
#include "views/instmgr_tolv_edm_reply.h"

#include <functional>

using namespace repliestest;

namespace
{
// What the SDR's own views were handed (their completions are taken by the
// test).
std::vector<std::string> sdr_views;
} // namespace

extern "C" {
// The three wrappers replace the SDR's view functions at link time and note only which view was
// chosen and whether a reply came along. They do not resume the request, so the fixture's request
// serves merely as an address.
void __wrap_instmgr_edm_show_inactive_resp(regtree_edm_req_t *, const wirec_tolv_sdr_get_show_inactive_reply *reply)
{
    sdr_views.push_back(std::string("inactive ") + (reply != nullptr ? "reply" : "none"));
}
void __wrap_instmgr_edm_show_repository_resp(regtree_edm_req_t *, const wirec_tolv_sdr_get_repo_inv_reply *reply)
{
    sdr_views.push_back(std::string("repository ") + (reply != nullptr ? "reply" : "none"));
}
// Takes the same reply type as the repository view, so this prefix is the only evidence of which
// of the two the callback picked.
void __wrap_instmgr_edm_show_package_resp(regtree_edm_req_t *, const wirec_tolv_sdr_get_repo_inv_reply *reply)
{
    sdr_views.push_back(std::string("package ") + (reply != nullptr ? "reply" : "none"));
}
}

namespace
{
// Adds show contexts to the operation contexts of the base fixture, so that one callback can be
// given either kind. Contexts are created, tested for validity and freed inside on_reactor, and
// results are carried out through captured locals.
class ListReplies : public RepliesTest
{
  protected:
    void SetUp() override
    {
        RepliesTest::SetUp();
        // The list is global and outlives the fixture, so entries of an earlier test would break
        // the exact comparisons.
        sdr_views.clear();
        // Show contexts come from the label-2 template, registered once for
        // the process (the context library keeps it by address).
        static instcm_tmpl tmpl = [] {
            instcm_tmpl t{};
            instcm_tmpl_init(&t, INSTMGR_LABEL_SHOW, "show", sizeof(instmgr_show_cxt), 10);
            return t;
        }();
        show_tmpl = &tmpl;
    }
    // A show context of the SDR's views, queued on the plane's event.
    instmgr_show_cxt *edm_show(const char *desc)
    {
        instmgr_show_cxt *c = nullptr;
        on_reactor([&] {
            c = reinterpret_cast<instmgr_show_cxt *>(instcm_cxt_calloc(show_tmpl, desc));
            c->dest = 0;
            c->edm_req = &req;
            // The queued send is a stub that ignores its arguments and returns 1, so a show
            // context can wait on the event without any request being built.
            instcm_evt_enqueue(&gl.tolv_instmgr_online, &c->cxt, [](instcm_cxt *, instcm_evt *) { return 1; });
        });
        return c;
    }
    // Looks the pointer up through the context library and does not read it here, so it can be
    // asked about a context that the callback has already freed.
    bool live(void *cxt)
    {
        bool v = false;
        on_reactor([&] { v = instcm_cxt_valid(cxt) != 0; });
        return v;
    }
    // Takes the log length noted before a step and returns what was added since. The log must not
    // shrink in between: substr throws when the offset is past the end.
    std::string added_since(size_t before) const { return log().substr(before); }

    instcm_tmpl *show_tmpl = nullptr;
    regtree_edm_req_t req{};
};

TEST_F(ListReplies, RepositoryInventoryGoesWhereItsContextSays)
{
    wirec_tolv_pkg_entry pkgs[2]{};
    pkgs[0].name = const_cast<char *>("pkg-a %s");
    pkgs[1].name = const_cast<char *>("pkg-b");
    wirec_tolv_repo_entry repos[1]{};
    repos[0].path = const_cast<char *>("/install_repo/gl/zorv");
    repos[0].pkgs = pkgs;
    repos[0].pkgs_cnt = 2;
    wirec_tolv_sdr_get_repo_inv_reply reply{};
    reply.repos = repos;
    reply.repos_cnt = 1;

    // The SDR's views: by the context's description; the context is freed.
    for (const char *desc : {"show repo", "show package"}) {
        // The two contexts differ only in their description, so the description alone decides
        // between the repository and the package view.
        instmgr_show_cxt *c = edm_show(desc);
        on_reactor([&] { instmgr_tolv_instmgr_get_repo_inv_reply_cb(k_handle, &reply, 1, 0, c); });
        EXPECT_FALSE(live(c)) << desc;
    }
    EXPECT_EQ(sdr_views, (std::vector<std::string>{"repository reply", "package reply"}));
    EXPECT_TRUE(logged("path=/install_repo/gl/zorv, pkg_count=2 Pkg List=( pkg-a %s pkg-b )\n"));

    // An operation's step: by its action and its pattern flag.
    struct Case {
        // The action and the wildcard flag choose the branch. When logged_text is null the case
        // has only negative checks: none of the marker texts below may appear.
        const char *name;
        uint32_t action, wildcard;
        bool freed, with_reply;
        const char *logged_text; // nullptr: nothing but the arrival
    } cases[] = {
        {"prepare", INSTMGR_ACT_PREPARE, 0, false, true, "Count of packages not in the repository 0\n"},
        {"prepare patterns", INSTMGR_ACT_PREPARE, 1, false, true, "Calling instmgr_fsm_match_wild_card_against_repo\n"},
        // Every named package found: the profile request is queued.
        {"remove", INSTMGR_ACT_REMOVE, 0, false, true, "WARNING: tolv_instmgr is not online.\n"},
        {"remove patterns", INSTMGR_ACT_REMOVE, 1, false, true, nullptr},
        {"commit", INSTMGR_ACT_COMMIT, 0, false, true,
         "instmgr_tolv_instmgr_get_repo_inv_reply_cb(): Unexpected action for FSM 4\n"},
        {"freed", INSTMGR_ACT_PREPARE, 0, true, true,
         "instmgr_tolv_instmgr_get_repo_inv_reply_cb received invalid context ptr\n"},
        {"no reply", INSTMGR_ACT_PREPARE, 0, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = op_with({c.action});
        on_reactor([&] { op->wildcard_pending = c.wildcard; });
        // The pointer is kept and passed on after the operation is gone. The callback has to find
        // the context invalid before it reads any member.
        if (c.freed)
            on_reactor([] { instmgr_fsm_free_op_ctx(); });
        // Measured after the optional free, so that only lines written by the callback are
        // examined.
        size_t before = log().size();
        on_reactor(
            [&] { instmgr_tolv_instmgr_get_repo_inv_reply_cb(k_handle, c.with_reply ? &reply : nullptr, 1, 0, op); });
        std::string added = added_since(before);
        if (c.logged_text != nullptr) {
            EXPECT_NE(added.find(c.logged_text), std::string::npos) << added;
        }
        // Each marker must be absent unless the expected text contains it. The commit case expects
        // "Unexpected action" and so is excused from that one only; the plain prepare case must
        // show none of the three.
        for (const char *other : {"received invalid context ptr", "Calling instmgr_fsm_match", "Unexpected action"}) {
            if (c.logged_text == nullptr || std::string(c.logged_text).find(other) == std::string::npos) {
                EXPECT_EQ(added.find(other), std::string::npos) << other << "\n" << added;
            }
        }
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
    // Still the two entries from the show contexts: no operation context was routed to a view.
    EXPECT_EQ(sdr_views.size(), 2u);
}

TEST_F(ListReplies, InactiveShowServesOnlyShowContexts)
{
    wirec_tolv_sdr_get_show_inactive_reply reply{};
    instmgr_show_cxt *c = edm_show("show inactive");
    on_reactor([&] { instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, &reply, 1, 0, c); });
    EXPECT_FALSE(live(c));
    // A missing reply still answers the view; an operation's context is
    // left alone.
    c = edm_show("show inactive");
    // With a null reply and error 5 the view is still called, recorded as "inactive none", and the
    // context is freed, so the waiting reader is not left behind.
    on_reactor([&] { instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, nullptr, 0, 5, c); });
    EXPECT_FALSE(live(c));
    instmgr_fsm_operation *op = op_with({INSTMGR_ACT_REMOVE});
    on_reactor([&] { instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, &reply, 1, 0, op); });
    EXPECT_TRUE(queued(op));
    EXPECT_EQ(sdr_views, (std::vector<std::string>{"inactive reply", "inactive none"}));
    EXPECT_TRUE(logged("Received instmgr get_show_inactive cb with error:5\n"));
    // The callback leaves an operation's context queued, so the test has to free it.
    on_reactor([] { instmgr_fsm_free_op_ctx(); });
}

TEST_F(ListReplies, SupersededPackagesEndOrMoveOn)
{
    wirec_tolv_sdr_get_superseded_reply refused{};
    refused.err_no = 3;
    WIREC_SET(&refused, 1);
    // The flag sup_all, not the reply, decides whether a refusal matters: the same refused reply
    // ends the operation with 1 and lets it move on with 0.
    struct Case {
        const char *name;
        uint32_t sup_all;
        const wirec_tolv_sdr_get_superseded_reply *reply;
        bool op_ends;
        const char *logged_text;
    } cases[] = {
        {"refused", 1, &refused, true, "ERROR: Not able to get tolvaran superseded packages' info.\n"},
        // No answer at all: the begun operation does not keep the flag.
        {"no reply", 1, nullptr, true, "Unexpected context label or No fully superseded packages to deactivate \n"},
        {"plain deactivate", 0, &refused, false, "Nothing more needed, moving on...\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = op_with({INSTMGR_ACT_DEACTIVATE});
        on_reactor([&] { op->deact_sup_all = c.sup_all; });
        size_t before = log().size();
        on_reactor([&] { instmgr_tolv_instmgr_get_superseded_reply_cb(k_handle, c.reply, 1, 0, op); });
        EXPECT_NE(added_since(before).find(c.logged_text), std::string::npos) << added_since(before);
        // An operation counts as ended only when both the global context is gone and the
        // in-progress mark is cleared.
        bool ended = false;
        on_reactor([&] { ended = gl.fctx == nullptr && gl.op_in_progress == 0; });
        EXPECT_EQ(ended, c.op_ends);
        // Asked only while the operation still exists. Moving on means that it has left the queue
        // without being freed.
        if (!c.op_ends) {
            EXPECT_FALSE(queued(op));
        }
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
    // A show context is not an operation: nothing ends.
    instmgr_show_cxt *s = edm_show("show repo");
    on_reactor([&] { instmgr_tolv_instmgr_get_superseded_reply_cb(k_handle, &refused, 1, 0, s); });
    EXPECT_TRUE(logged("instmgr_tolv_instmgr_get_superseded_reply_cb(): Unexpected context label 2\n"));
    // The callback rejects the show context by its label but does not free it, so the test does.
    on_reactor([&] { instcm_cxt_free(&s->cxt); });
}

// Replies are matched to the running operation by id. A match posts success or abort to the state
// machine, and a stale one changes nothing.
TEST_F(ListReplies, PackageUploadMovesThePrepareOnOrAborts)
{
    struct Case {
        const char *name;
        bool with_reply;
        // The running operation is 7, so id 6 is ignored although its result is 0. Result 2 has an
        // error text of its own, while 9 gets the general one.
        uint32_t op_id, result, error;
        const char *errmsg;
        std::vector<uint32_t> events;
        const char *error_text;
        const char *op_line;
    } cases[] = {
        {"older operation", true, 6, 0, 0, nullptr, {}, "", nullptr},
        {"uploaded", true, 7, 0, 0, nullptr, {EV_INST_STATE_SUCCESS}, "", nullptr},
        {"base extraction",
         true,
         7,
         2,
         0,
         nullptr,
         {EV_INST_ABORT},
         "ERROR!! failed to extract base package from iso while activation of hostos/keldra-boot SMU in activation "
         "list.\n",
         nullptr},
        {"refused",
         true,
         7,
         9,
         0,
         "no room for %s\n",
         {EV_INST_ABORT},
         "ERROR!! failed to handle reply for get package files\n",
         "no room for %s\n"},
        {"no answer",
         false,
         0,
         0,
         4,
         nullptr,
         {EV_INST_ABORT},
         "ERROR!! failed to handle reply for get package files\n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = op_with({INSTMGR_ACT_PREPARE});
        // Cleared after the operation is set up, so that events and lines from the setup are not
        // taken for the callback's.
        posted.clear();
        op_lines.clear();
        wirec_tolv_sdr_get_pkg_files_reply reply{};
        reply.op_id = c.op_id;
        reply.result = c.result;
        if (c.errmsg != nullptr) {
            reply.errmsg = const_cast<char *>(c.errmsg);
            // Field 3 marks the error message in this reply, unlike the replies above where 1
            // marks err_no.
            WIREC_SET(&reply, 3);
        }
        on_reactor([&] {
            gl.operation_id = 7;
            instmgr_tolv_instmgr_get_pkg_files_reply_cb(k_handle, c.with_reply ? &reply : nullptr, 1, c.error, op);
        });
        EXPECT_EQ(posted, c.events);
        // The operation can still be read after an abort, because the event was only recorded in
        // posted and the operation is freed further down.
        EXPECT_STREQ(op->error_text, c.error_text);
        // The peer's message must reach the operation's output unchanged, "%s" included; without a
        // message nothing is written there.
        EXPECT_EQ(op_text(), c.op_line != nullptr ? c.op_line : "");
        on_reactor([] { instmgr_fsm_free_op_ctx(); });
    }
    EXPECT_TRUE(logged("Received get_pkg_files reply with op_id 6!=7, ignore\n"));
}
} // namespace
