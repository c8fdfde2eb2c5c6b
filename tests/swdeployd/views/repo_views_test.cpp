// The SDR's repository, package and inactive views: the request each sends
// to the administration plane, the answer its completion builds from the
// plane's reply (delivered through the reply callbacks, on the reactor), and
// the answers given at once when nothing can be sent. The plane's requests
// and the resumes are taken by the test (link-time wraps that pass every
// other call on).
#include "views_support.hpp"

#include "core/instmgr_instcmd.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"
#include "regtree.h"
#include "sp_inactive_reply.hpp"
#include "views/instmgr_tolv_edm_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

// A request the view sent to the plane.
struct PlaneRequest {
    // Set by the wrap that recorded the request: "repo_inv", "show_inactive" or "pkg_detail".
    std::string kind;
    // True only when fields 1 and 2 were both present in the request. The package detail wrap does
    // not record it, so it stays false there.
    bool hdr = false;
    // Empty when the request carried no field 3, which keeps "no type given" distinct from a type
    // of 0.
    std::optional<uint32_t> vm_type;
    std::optional<uint8_t> flag;
    std::string pkg_name;
    // Empty when the option was absent; an option marked present but null is recorded as an empty
    // string.
    std::optional<std::string> option;
    // The pointer the view passed with its request. A test hands it back to the reply callback,
    // and that is what ties a reply to one pending read.
    void *ctx = nullptr;
};

// The request pointer serves only as an identity to compare; it is not followed here.
struct Resumed {
    regtree_edm_req_t *req;
    uint32_t code;
};

// Guards the two vectors below: the views and the reply callbacks add to them through the wraps
// while a test body reads them.
std::mutex mu;
// Switches only the three plane wraps. The two resume wraps record whatever its value and still
// pass the call on.
bool taking = false; // the plane's requests are the test's
std::vector<PlaneRequest> to_plane;
std::vector<Resumed> resumes;

// Entries are kept in order of arrival, so a test can address its first request as index 0, its
// second as 1, and so on.
void take(PlaneRequest s)
{
    std::lock_guard lk(mu);
    to_plane.push_back(std::move(s));
}

} // namespace

extern "C" {
// With the linker's wrap option, a call to a wrapped name lands in its __wrap_ function, and the
// __real_ name reaches the original. Both need C linkage, or the mangled names would not match and
// the wrap would not take effect.
uint64_t __real_tolv_instmgr_sdr_get_repo_inv(tolv_instmgr_handle_t *, const wirec_tolv_sdr_get_repo_inv_req *, void *);
uint64_t __real_tolv_instmgr_sdr_get_show_inactive(tolv_instmgr_handle_t *,
                                                   const wirec_tolv_sdr_get_show_inactive_req *, void *);
uint64_t __real_tolv_instmgr_sdr_get_pkg_detail(tolv_instmgr_handle_t *, const wirec_tolv_sdr_get_pkg_detail_req *,
                                                void *);
uint32_t __real_regtree_edm_get_resume(regtree_edm_req_t *, uint32_t);
uint32_t __real_regtree_edm_list_resume(regtree_edm_req_t *, uint32_t);

uint64_t __wrap_tolv_instmgr_sdr_get_repo_inv(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_get_repo_inv_req *q,
                                              void *ctx)
{
    if (!taking)
        return __real_tolv_instmgr_sdr_get_repo_inv(h, q, ctx);
    PlaneRequest s;
    s.kind = "repo_inv";
    s.hdr = WIREC_HAS(q, 1) != 0 && WIREC_HAS(q, 2) != 0;
    if (WIREC_HAS(q, 3))
        s.vm_type = q->vm_type;
    s.ctx = ctx;
    take(s);
    // Reports success without any reply following, so the read stays pending until the test calls
    // the reply callback itself.
    return 0;
}

uint64_t __wrap_tolv_instmgr_sdr_get_show_inactive(tolv_instmgr_handle_t *h,
                                                   const wirec_tolv_sdr_get_show_inactive_req *q, void *ctx)
{
    if (!taking)
        return __real_tolv_instmgr_sdr_get_show_inactive(h, q, ctx);
    PlaneRequest s;
    s.kind = "show_inactive";
    s.hdr = WIREC_HAS(q, 1) != 0 && WIREC_HAS(q, 2) != 0;
    if (WIREC_HAS(q, 3))
        s.flag = q->flag;
    s.ctx = ctx;
    take(s);
    return 0;
}

uint64_t __wrap_tolv_instmgr_sdr_get_pkg_detail(tolv_instmgr_handle_t *h, const wirec_tolv_sdr_get_pkg_detail_req *q,
                                                void *ctx)
{
    if (!taking)
        return __real_tolv_instmgr_sdr_get_pkg_detail(h, q, ctx);
    PlaneRequest s;
    s.kind = "pkg_detail";
    // An absent or null name becomes a visible marker, so a comparison with the expected name
    // fails readably instead of reading a null pointer.
    s.pkg_name = WIREC_HAS(q, 1) && q->pkg_name != nullptr ? q->pkg_name : "<none>";
    if (WIREC_HAS(q, 2))
        s.option = q->option != nullptr ? q->option : "";
    s.ctx = ctx;
    take(s);
    return 0;
}

uint32_t __wrap_regtree_edm_get_resume(regtree_edm_req_t *req, uint32_t code)
{
    {
        // Recorded before the real resume runs, so whoever sees the request finished also finds
        // its entry. The inner scope drops the lock first, and the real call runs without it.
        std::lock_guard lk(mu);
        resumes.push_back({req, code});
    }
    return __real_regtree_edm_get_resume(req, code);
}

uint32_t __wrap_regtree_edm_list_resume(regtree_edm_req_t *req, uint32_t code)
{
    {
        std::lock_guard lk(mu);
        resumes.push_back({req, code});
    }
    return __real_regtree_edm_list_resume(req, code);
}
}

namespace
{

using viewstest::decode;
using viewstest::Keys;
using viewstest::Req;

// A non-null value with no object behind it. It is only passed through to the reply callbacks; any
// code that followed it would fault.
tolv_instmgr_handle_t *const k_handle = reinterpret_cast<tolv_instmgr_handle_t *>(0x1);
constexpr const char *k_repo_in_progress =
    "Install operation is in progress.\nPlease use 'show install request' to monitor the status.";

// Borrows the name instead of copying it: the tests pass literals, so these entries must not go to
// anything that frees their strings. Marking field 1 present goes with setting the pointer.
wirec_tolv_pkg_entry entry(const char *name)
{
    wirec_tolv_pkg_entry e{};
    e.name = const_cast<char *>(name);
    WIREC_SET(&e, 1);
    return e;
}

class RepoViews : public viewstest::ViewsTest
{
  protected:
    void SetUp() override
    {
        ViewsTest::SetUp();
        // The show contexts' template, registered once for the process.
        static instcm_tmpl shows = [] {
            instcm_tmpl t{};
            instcm_tmpl_init(&t, 2, "instmgr_show_command", 248, 256);
            return t;
        }();
        gl.show_command_tmpl = shows;
        std::lock_guard lk(mu);
        to_plane.clear();
        resumes.clear();
        // Turned on only after the records are emptied, so the indices in each test start from 0.
        taking = true;
    }
    void TearDown() override
    {
        // Turned off before the base fixture's teardown, so a request sent during it reaches the
        // real function rather than the record.
        taking = false;
        ViewsTest::TearDown();
    }
    // Show contexts not yet released. Tests expect 0 once their reads are answered, which catches
    // a path that forgets its context.
    static uint32_t open_contexts() { return list_count(gl.show_command_tmpl.cxt_list); }
    static std::vector<PlaneRequest> sent_now()
    {
        // Returns a copy, usable without the lock. It does not grow, so a test must call this
        // again after sending further requests.
        std::lock_guard lk(mu);
        return to_plane;
    }
    // The resumes of one request, by code.
    static std::vector<uint32_t> resumes_of(const regtree_edm_req_t *req)
    {
        // Comparing the result with a one-element vector checks the code and also that the request
        // was resumed exactly once.
        std::lock_guard lk(mu);
        std::vector<uint32_t> out;
        for (const Resumed &r : resumes)
            if (r.req == req)
                out.push_back(r.code);
        return out;
    }
};

// Repository "all" asks for every repository: Host, Admin and Zorv are
// answered (an empty one with no packages), the other types are not. Any
// other key asks for the Zorv repository only.
TEST_F(RepoViews, RepositoryAnswersHostAdminAndZorv)
{
    Keys all({"all"});
    Req req;
    ASSERT_EQ(instmgr_edm_repository_get(&req, &all.keys), REGTREE_SUSPENDED);
    Keys one({"zorv"});
    Req zorv_only;
    ASSERT_EQ(instmgr_edm_repository_get(&zorv_only, &one.keys), REGTREE_SUSPENDED);
    std::vector<PlaneRequest> s = sent_now();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].kind, "repo_inv");
    EXPECT_TRUE(s[0].hdr);
    // "all" is expressed by leaving the type out of the request, not by a special value.
    EXPECT_FALSE(s[0].vm_type.has_value());
    // The fallback of 0 makes a missing type fail the comparison with 3.
    EXPECT_EQ(s[1].vm_type.value_or(0), 3u);
    EXPECT_EQ(open_contexts(), 2u);

    wirec_tolv_pkg_entry host[] = {entry("host-a-1.0.0-r1.x86_64")};
    wirec_tolv_pkg_entry zorv[] = {entry("zorv-b-2.0-r2"), entry("zorv-c-3.1.0-r3")};
    wirec_tolv_pkg_entry lc[] = {entry("lc-d-1.0-r1")};
    // Zeroed, so the second entry, which gets only a type, stands for a repository with a null
    // list and a count of 0.
    wirec_tolv_repo_entry repos[4]{};
    repos[0].vm_type = 1;
    repos[0].pkgs = host;
    repos[0].pkgs_cnt = 1;
    repos[1].vm_type = 2;
    repos[2].vm_type = 3;
    repos[2].pkgs = zorv;
    repos[2].pkgs_cnt = 2;
    // A type the answer has no place for: its package must show up in the log only.
    repos[3].vm_type = 4;
    repos[3].pkgs = lc;
    repos[3].pkgs_cnt = 1;
    wirec_tolv_sdr_get_repo_inv_reply reply{};
    reply.repos = repos;
    reply.repos_cnt = 4;
    // The reply and its arrays are locals captured by reference, so they must stay alive until the
    // callback has run. The answer is checked right after this call.
    on_reactor([&] { instmgr_tolv_instmgr_get_repo_inv_reply_cb(k_handle, &reply, 0, 0, s[0].ctx); });
    EXPECT_EQ(resumes_of(&req), std::vector<uint32_t>{0u});
    instmgr_show_inst_repo_td rec{};
    ASSERT_TRUE(decode(req, &rec, instmgr_show_inst_repo_td_parcel));
    ASSERT_NE(rec.Host, nullptr);
    ASSERT_NE(rec.Admin, nullptr);
    ASSERT_NE(rec.Zorv, nullptr);
    EXPECT_EQ(rec.Host->NumberOfPackages, 1);
    // The name is split at its last two dashes, so "host-a" keeps its own dash, 1.0.0 is the
    // version and r1 the release. What follows the dot after the release is the architecture.
    const instmgr_pkg_ &h = rec.Host->Packages->Packages.items[0];
    EXPECT_STREQ(h.Name, "host-a");
    EXPECT_STREQ(h.Version, "1.0.0");
    EXPECT_STREQ(h.Release, "r1");
    EXPECT_STREQ(h.Architecture, "x86_64");
    EXPECT_EQ(rec.Admin->NumberOfPackages, 0);
    // An empty repository still carries a list object with a count of 0, unlike a repository left
    // out, whose pointer is null.
    ASSERT_NE(rec.Admin->Packages, nullptr);
    EXPECT_EQ(rec.Admin->Packages->Packages.count, 0u);
    ASSERT_EQ(rec.Zorv->NumberOfPackages, 2);
    EXPECT_STREQ(rec.Zorv->Packages->Packages.items[1].Name, "zorv-c");
    EXPECT_STREQ(rec.Zorv->Packages->Packages.items[1].Release, "r3");
    EXPECT_EQ(rec.Error, nullptr);
    parcel_free_indirections(&rec, &instmgr_show_inst_repo_td_parcel);
    EXPECT_TRUE(logged("No package in Admin repository\n"));
    EXPECT_TRUE(logged("1 package(s) in LC Zorv repository:\n"));

    // A name that does not split leaves its repository out; the others are
    // answered. No reply at all: the read is resumed at once, failed.
    wirec_tolv_pkg_entry bad[] = {entry("zorv-b-2.0-r2"), entry("nodash")};
    // The count of 2 set earlier still fits this array. The first name splits properly, yet the
    // second one drops the whole repository, not just its own entry.
    repos[2].pkgs = bad;
    // Starts at the second entry and covers two: Admin, empty, and Zorv with the bad name.
    reply.repos = &repos[1];
    reply.repos_cnt = 2;
    on_reactor([&] { instmgr_tolv_instmgr_get_repo_inv_reply_cb(k_handle, &reply, 0, 0, s[1].ctx); });
    // A name that does not split is no failure of the read, which is still resumed with 0.
    EXPECT_EQ(resumes_of(&zorv_only), std::vector<uint32_t>{0u});
    // Cleared because the pointers from the first decode were freed above.
    rec = {};
    ASSERT_TRUE(decode(zorv_only, &rec, instmgr_show_inst_repo_td_parcel));
    EXPECT_NE(rec.Admin, nullptr);
    EXPECT_EQ(rec.Zorv, nullptr);
    parcel_free_indirections(&rec, &instmgr_show_inst_repo_td_parcel);
    EXPECT_TRUE(logged("Error parsing metadata from rpm name nodash\n"));

    Req lost;
    ASSERT_EQ(instmgr_edm_repository_get(&lost, &all.keys), REGTREE_SUSPENDED);
    // Index 2 is this third request; the snapshot taken earlier holds only the first two.
    on_reactor([&] { instmgr_tolv_instmgr_get_repo_inv_reply_cb(k_handle, nullptr, 0, 5, sent_now()[2].ctx); });
    EXPECT_EQ(resumes_of(&lost), std::vector<uint32_t>{INSTMGR_EDM_RC_NO_ANSWER});
    // All three reads have released their contexts, including the one that got no reply.
    EXPECT_EQ(open_contexts(), 0u);
}

// Two inactive reads pending together, one for the structured record (key
// 1) and one for the text: each gets its own form, whichever reply comes
// first; the reply's second list follows the package names.
TEST_F(RepoViews, InactiveReadsKeepTheirOwnForm)
{
    Keys structured(1u), text(0u);
    Req as_rec, as_text;
    ASSERT_EQ(instmgr_edm_inactive_get(&as_rec, &structured.keys), REGTREE_SUSPENDED);
    ASSERT_EQ(instmgr_edm_inactive_get(&as_text, &text.keys), REGTREE_SUSPENDED);
    std::vector<PlaneRequest> s = sent_now();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].kind, "show_inactive");
    EXPECT_TRUE(s[0].hdr);
    EXPECT_EQ(s[0].flag.value_or(0), 1);

    wirec_tolv_pkg_entry pkgs[] = {entry("a")};
    char *second[] = {const_cast<char *>("b")};
    wirec_tolv_sdr_get_show_inactive_reply reply{};
    reply.pkgs = pkgs;
    reply.pkgs_cnt = 1;
    // Fields 8 and 9 are the presence marks of the two lists, set alongside their pointers and
    // counts.
    WIREC_SET(&reply, 8);
    reply.inactive_names = second;
    reply.inactive_names_cnt = 1;
    WIREC_SET(&reply, 9);
    // The second read is answered first. A form remembered in one shared place, rather than with
    // each request's context, would give the wrong record here.
    on_reactor([&] { instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, &reply, 0, 0, s[1].ctx); });
    install_log log{};
    ASSERT_TRUE(decode(as_text, &log, install_log_parcel));
    // The text form prints names as they come: "a" and "b" could not be split, yet both are
    // listed. The total is one from each list.
    EXPECT_STREQ(log.Log, "2 inactive package(s) found:\n    a\n    b\n");
    parcel_free_indirections(&log, &install_log_parcel);

    wirec_tolv_pkg_entry rpms[] = {entry("zorv-a-1.0.0-r1"), entry("nodash")};
    char *names[] = {const_cast<char *>("zorv-b-2.0-r2")};
    // The presence marks and the second list's count of 1 carry over from the first reply. That
    // makes 2 + 1 names, less "nodash", so 2 packages are expected.
    reply.pkgs = rpms;
    reply.pkgs_cnt = 2;
    reply.inactive_names = names;
    on_reactor([&] { instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, &reply, 0, 0, s[0].ctx); });
    instmgr_show_inst_inactive rec{};
    ASSERT_TRUE(decode(as_rec, &rec, instmgr_show_inst_inactive_parcel));
    EXPECT_EQ(rec.NumberOfPackages, 2) << "a name that does not split is left out";
    ASSERT_NE(rec.Packages, nullptr);
    ASSERT_EQ(rec.Packages->Packages.count, 2u);
    EXPECT_STREQ(rec.Packages->Packages.items[0].Name, "zorv-a");
    EXPECT_STREQ(rec.Packages->Packages.items[0].Version, "1.0.0");
    EXPECT_STREQ(rec.Packages->Packages.items[1].Name, "zorv-b");
    EXPECT_STREQ(rec.Packages->Packages.items[1].Release, "r2");
    EXPECT_EQ(rec.Error, nullptr);
    parcel_free_indirections(&rec, &instmgr_show_inst_inactive_parcel);
    EXPECT_EQ(resumes_of(&as_rec), std::vector<uint32_t>{0u});
    EXPECT_EQ(resumes_of(&as_text), std::vector<uint32_t>{0u});

    // Nothing inactive; and a missing reply, resumed at once.
    wirec_tolv_sdr_get_show_inactive_reply empty{};
    Req none, lost;
    ASSERT_EQ(instmgr_edm_inactive_get(&none, &text.keys), REGTREE_SUSPENDED);
    ASSERT_EQ(instmgr_edm_inactive_get(&lost, &structured.keys), REGTREE_SUSPENDED);
    // Taken again to reach the two new requests, at indices 2 and 3.
    s = sent_now();
    on_reactor([&] {
        instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, &empty, 0, 0, s[2].ctx);
        instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, nullptr, 0, 5, s[3].ctx);
    });
    log = {};
    ASSERT_TRUE(decode(none, &log, install_log_parcel));
    EXPECT_STREQ(log.Log, "No inactive package(s) in software repository\n");
    parcel_free_indirections(&log, &install_log_parcel);
    EXPECT_EQ(resumes_of(&lost), std::vector<uint32_t>{INSTMGR_EDM_RC_NO_ANSWER});
    EXPECT_EQ(open_contexts(), 0u);
}

// A service pack's own packages are not listed as inactive one by one: the
// plane's list of service packs takes them out of the package names.
TEST_F(RepoViews, InactiveViewLeavesOutTheServicePacksPackages)
{
    Keys text(0u);
    Req req;
    ASSERT_EQ(instmgr_edm_inactive_get(&req, &text.keys), REGTREE_SUSPENDED);
    std::vector<PlaneRequest> s = sent_now();
    ASSERT_EQ(s.size(), 1u);
    // Supplies the reply with the service pack list, and has to outlive the callback that reads
    // it.
    swdtest::SpInactiveReply answer;
    on_reactor([&] { instmgr_tolv_instmgr_get_show_inactive_reply_cb(k_handle, &answer.reply, 0, 0, s[0].ctx); });
    install_log log{};
    ASSERT_TRUE(decode(req, &log, install_log_parcel));
    // The count is taken after the service packs' packages are removed, so it agrees with the
    // single line listed.
    EXPECT_STREQ(log.Log, "1 inactive package(s) found:\n    zorv-a-1.0.0-r1\n");
    parcel_free_indirections(&log, &install_log_parcel);
    EXPECT_EQ(open_contexts(), 0u);
}

// The package list names the Zorv repository's packages, each one encoded
// path element; the detail view sends the decoded name and the option.
TEST_F(RepoViews, PackageListAndDetailRequests)
{
    Req list(REGTREE_EDM_OP_LIST);
    ASSERT_EQ(instmgr_edm_package_list(&list), REGTREE_SUSPENDED);
    std::vector<PlaneRequest> s = sent_now();
    ASSERT_EQ(s.size(), 1u);
    // The list view sends the same repository request as the repository view, limited to type 3.
    EXPECT_EQ(s[0].vm_type.value_or(0), 3u);
    wirec_tolv_pkg_entry zorv[] = {entry("zorv-a-1.0-r1"), entry("odd/name")};
    wirec_tolv_repo_entry repo{};
    repo.vm_type = 3;
    repo.pkgs = zorv;
    repo.pkgs_cnt = 2;
    wirec_tolv_sdr_get_repo_inv_reply reply{};
    reply.repos = &repo;
    reply.repos_cnt = 1;
    on_reactor([&] { instmgr_tolv_instmgr_get_repo_inv_reply_cb(k_handle, &reply, 0, 0, s[0].ctx); });
    EXPECT_EQ(resumes_of(&list), std::vector<uint32_t>{0u});
    EXPECT_NE(list.list, nullptr);
    EXPECT_EQ(list.count, 3u);
    EXPECT_TRUE(logged("Name of the Encoded package zorv-a-1.0-r1\n"));
    // A slash inside a name would otherwise split it into two path elements.
    EXPECT_TRUE(logged("Name of the Encoded package odd%2Fname\n"));

    // The reverse direction: the key arrives encoded, and the plane must get "zorv/a-1.0-r1" with
    // a real slash.
    Keys detail({"zorv%2Fa-1.0-r1", "detail"});
    Req get;
    ASSERT_EQ(instmgr_edm_package_get(&get, &detail.keys), REGTREE_SUSPENDED);
    s = sent_now();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].kind, "pkg_detail");
    EXPECT_EQ(s[1].pkg_name, "zorv/a-1.0-r1");
    EXPECT_EQ(s[1].option.value_or(""), "detail");
    // The detail view passes the request itself as context and opens no show context, which is why
    // the count below is 0 while this read is still pending.
    EXPECT_EQ(s[1].ctx, static_cast<void *>(&get));
    EXPECT_EQ(open_contexts(), 0u);
}

// Nothing can be sent (no plane) or an operation holds the inactive view
// back: each view answers at once in the form its reader decodes, and
// releases its context.
TEST_F(RepoViews, AnswersAtOnceWhenNothingIsSent)
{
    // The plane wraps now pass requests to the real functions, where sending fails for want of a
    // plane.
    taking = false;
    Keys all({"all"}), text(0u), structured(1u), name({"zorv-a"});
    Req repo;
    // Returns 0, not suspended: the error is already encoded in the request, and no resume will
    // follow.
    ASSERT_EQ(instmgr_edm_repository_get(&repo, &all.keys), 0u);
    instmgr_show_inst_repo_td r{};
    ASSERT_TRUE(decode(repo, &r, instmgr_show_inst_repo_td_parcel));
    EXPECT_STREQ(r.Error, "Unable to process show install repo request");
    EXPECT_EQ(r.Zorv, nullptr);
    parcel_free_indirections(&r, &instmgr_show_inst_repo_td_parcel);
    Req list(REGTREE_EDM_OP_LIST), detail;
    EXPECT_NE(instmgr_edm_package_list(&list), REGTREE_SUSPENDED);
    EXPECT_NE(instmgr_edm_package_get(&detail, &name.keys), REGTREE_SUSPENDED);

    instmgr_fsm_operation *op = start_op();
    // Only the text form tells the two causes apart. The structured form gives the same error
    // whether the view was refused or the request could not be sent.
    struct Case {
        bool refused;
        Keys *key;
        const char *answer;
    } cases[] = {
        {false, &text, "Unable to process show install inactive request"},
        {false, &structured, "Unable to process show install inactive request"},
        {true, &text, k_repo_in_progress},
        {true, &structured, "Unable to process show install inactive request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.refused ? "refused " : "not sent ") + (c.key == &text ? "text" : "structured"));
        // This flag, together with the action set below, is what makes the view refuse; with the
        // flag at 0 the view goes on and fails at sending.
        gl.op_in_progress = c.refused ? 1 : 0;
        op->fsm_input.action_cnt = 1;
        op->fsm_input.action[0] = 2;
        Req req;
        ASSERT_EQ(instmgr_edm_inactive_get(&req, &c.key->keys), 0u);
        // The key decides the encoding even for errors, so each answer must be decoded with the
        // matching parcel.
        if (c.key == &text) {
            install_log log{};
            ASSERT_TRUE(decode(req, &log, install_log_parcel));
            EXPECT_STREQ(log.Log, c.answer);
            parcel_free_indirections(&log, &install_log_parcel);
        } else {
            instmgr_show_inst_inactive rec{};
            ASSERT_TRUE(decode(req, &rec, instmgr_show_inst_inactive_parcel));
            EXPECT_STREQ(rec.Error, c.answer);
            EXPECT_EQ(rec.NumberOfPackages, 0);
            parcel_free_indirections(&rec, &instmgr_show_inst_inactive_parcel);
        }
    }
    // The flag is global state, so it is put back before the test ends.
    gl.op_in_progress = 0;
    EXPECT_EQ(open_contexts(), 0u);
}

} // namespace
