// The remove operation's checks: the named packages against the limit and
// each other, the plane's repository and the SDR's active and committed
// software; and REMOVE's timer.
#include "daemon_fixture.hpp"

#include "core/instmgr_op_kinds.h"
#include "generic/instmgr_entry.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "ops/add/instmgr_add.h"
#include "ops/remove/instmgr_remove.h"
#include "plane/instmgr_replies.h"

#include "yoss.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Calls the remove operation's state functions and reply handlers one at a time, roughly in the
// order the operation meets them: precheck, repository reply, profile reply, remove, success and
// abort, with the self test last. The daemon's calls for add ids, node deletions and SMU matching
// are replaced at link time by functions that record what they were given or answer by a simple
// rule. Tests fill the fixture's operation record, call one function and compare the events,
// queued requests, timers and log lines it left. Rows share one fixture, so next_case() has to run
// before each; it does not clear deletes, which the marker tests empty themselves.
std::vector<std::vector<std::string>> invalidated;
// The add ids whose files were asked to go, and what that call answers.
std::vector<std::vector<int32_t>> removed_ids;
uint64_t remove_ids_rc = 0;
// The file deletions sent to the nodes: name, location, card class.
struct Delete {
    std::string name;
    uint32_t loc, card_class;
    // Compares all three fields; EXPECT_EQ needs it to compare whole vectors of deletions.
    bool operator==(const Delete &) const = default;
};
std::vector<Delete> deletes;
} // namespace

extern "C" void __wrap_instmgr_invalidate_add_ids(char **names, uint32_t count)
{
    // One inner list per call, so comparing the outer vector checks both the names and the number
    // of calls.
    invalidated.emplace_back(names, names + count);
}
// No distribution in this process: the sending fails, so the marker also
// goes locally.
extern "C" uint64_t __wrap_instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc, uint32_t,
                                                                  uint32_t card_class, uint32_t *, uint32_t, reactor *,
                                                                  pkgdist_data_status_cb_t, void *)
{
    for (uint32_t i = 0; i < count; ++i)
        deletes.push_back({names[i], loc, card_class});
    return 1;
}
extern "C" uint64_t __wrap_instcomm_add_id_remove_id_files(uint32_t count, int32_t *ids)
{
    // Each call adds a list, even one without ids. An empty outer vector therefore means that the
    // function was not called at all.
    removed_ids.emplace_back(ids, ids + count);
    return remove_ids_rc;
}
// An entry "<base>.DFX<n>..." is an SMU of the package <base>.
extern "C" uint64_t __wrap_is_base_pkg_for_smu(const char *pkg, const char *smu, uint32_t *is_base)
{
    // rfind with position 0 is a prefix test. For "tool-1.0.DFX123" the package "tool-1.0" gives
    // the prefix "tool-1.0.DFX" and answers 1, while "tool" gives "tool.DFX" and answers 0. The
    // function itself returns 0 either way, as the answer travels through is_base.
    std::string s(smu);
    *is_base = s.find(".DFX") != std::string::npos && s.rfind(std::string(pkg) + ".DFX", 0) == 0 ? 1 : 0;
    return 0;
}

namespace
{
// Writable arrays rather than literals, because gl.sdr_name and the timer test's table hold plain
// char pointers.
char k_sdr[] = "default-sdr";
char k_other_sdr[] = "sdr1";

class RemoveTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        invalidated.clear();
        gl.sdr_name = k_sdr;
        op = start_op(7);
    }
    void TearDown() override
    {
        gl.sdr_name = nullptr;
        // There are two separate format flags: the repository test sets the one in gl, the profile
        // test the global one. Both are put back, so the new format does not carry over into a
        // later test.
        gl.pkg_fmt_info.is_new_pkg_fmt = 0;
        g_inst_pkg_fmt_info.is_new_pkg_fmt = 0;
        DaemonFixture::TearDown();
    }
    // The named packages of the record (the record owns them).
    void name(const std::vector<std::string> &names)
    {
        // The old list is freed with the old count, so this must come before rmv_pkg_cnt is
        // changed.
        inst_free_string_list(op->rmv_pkg_cnt, &op->rmv_pkgs);
        std::free(op->rmv_pkg_repos);
        op->rmv_pkg_cnt = static_cast<uint32_t>(names.size());
        // The extra slot keeps the allocation from being of size zero for an empty list and leaves
        // a null pointer after the last name.
        op->rmv_pkgs = static_cast<char **>(std::calloc(names.size() + 1, sizeof(char *)));
        // Runs parallel to rmv_pkgs: entry i receives the VM type of the group in which name i was
        // found.
        op->rmv_pkg_repos = static_cast<uint32_t *>(std::calloc(names.size() + 1, sizeof(uint32_t)));
        for (size_t i = 0; i < names.size(); ++i)
            op->rmv_pkgs[i] = strdup(names[i].c_str());
    }
    // A fresh state visit: nothing sent yet.
    void next_case()
    {
        swdtest::clear_sent();
        op->event_sent = 0;
        invalidated.clear();
        removed_ids.clear();
        // Back to success, so that the failing row of the success test does not spill into the row
        // after it.
        remove_ids_rc = 0;
    }
    size_t count(const std::string &text) const
    {
        size_t n = 0;
        // Adds 1 for each line equal to text as a whole, so the caller has to include the trailing
        // newline.
        for (const auto &l : swdtest::sent.op_lines)
            n += l.text == text;
        return n;
    }
    instmgr_fsm_operation *op = nullptr;
};

// Yields pkg0, pkg1 and so on without repeats, so a list of 129 can be refused only for its length
// and not as a duplicate.
std::vector<std::string> numbered(size_t n)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back("pkg" + std::to_string(i));
    return v;
}

TEST_F(RemoveTest, PrecheckRefusesTooManyAndRepeatedNamesBeforeAnyRequest)
{
    struct Case {
        std::vector<std::string> names;
        const char *refusal; // nullptr: the repository request goes out
    };
    // 128 names still pass and 129 do not, so the limit is inclusive. "A" and "a" count as
    // different names, and the repeated "a" is found although "b" stands between the two.
    const Case cases[] = {
        {numbered(129), "ERROR: Number of packages to remove exceeds maximum allowed limit of 128 per operation\n"},
        {numbered(128), nullptr},
        {{"A", "a"}, nullptr},
        {{"a", "b", "a"}, "ERROR: package \"a\" has been specified more than once\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names.size());
        next_case();
        name(c.names);
        instmgr_fsm_remove_precheck(nullptr);
        ASSERT_FALSE(swdtest::sent.timers.empty());
        // The state timer is the first one set in every row, also when the names are then refused.
        EXPECT_EQ(swdtest::sent.timers.front(), 1800);
        if (c.refusal != nullptr) {
            EXPECT_EQ(count(c.refusal), 1u);
            EXPECT_TRUE(swdtest::sent.queued.empty());
            EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
        } else {
            ASSERT_EQ(swdtest::sent.queued.size(), 1u);
            // The queued request is only recorded, not run; its callback address shows which
            // request the precheck chose.
            EXPECT_EQ(swdtest::sent.queued[0].cb, &instmgr_fsm_evt_tolv_instmgr_ol_get_repo_inv);
            EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 300u);
            EXPECT_TRUE(swdtest::sent.posted.empty());
        }
    }
}

TEST_F(RemoveTest, InactiveFormsAskForTheInactiveListWithoutChecks)
{
    for (bool all : {false, true}) {
        SCOPED_TRACE(all);
        next_case();
        name({});
        // Exactly one of the two flags is set per pass, and both are written each time because the
        // record is shared by the passes.
        op->rmv_all_inact_zorv = all ? 0 : 1;
        op->rmv_all_inact = all ? 1 : 0;
        instmgr_fsm_remove_precheck(nullptr);
        ASSERT_EQ(swdtest::sent.queued.size(), 1u);
        EXPECT_EQ(swdtest::sent.queued[0].cb, &instmgr_get_inactive_pkgs_req);
        EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 1800u);
        EXPECT_TRUE(swdtest::sent.posted.empty());
    }
}

// A repository of groups, each a VM type and its package names.
struct Repo {
    std::vector<std::pair<uint32_t, std::vector<std::string>>> groups;
    // The reply is a chain of raw pointers: reply to repos, repos to entries, entries to the
    // strings in groups. The members must stay unchanged after construction, and the object must
    // not be copied, since the copy's pointers would still lead into the original.
    std::vector<std::vector<wirec_tolv_pkg_entry>> entries;
    std::vector<wirec_tolv_repo_entry> repos;
    wirec_tolv_sdr_get_repo_inv_reply reply{};

    explicit Repo(std::vector<std::pair<uint32_t, std::vector<std::string>>> g) : groups(std::move(g))
    {
        for (auto &[vm, names] : groups) {
            auto &e = entries.emplace_back();
            // By reference, so that the name pointer leads to the string held in groups and not to
            // a loop copy that is gone after the iteration.
            for (auto &n : names) {
                wirec_tolv_pkg_entry p{};
                p.name = n.data();
                WIREC_SET(&p, 1);
                e.push_back(p);
            }
        }
        // A second pass, run once the entry lists are complete: push_back may move a list's
        // buffer, which would leave a pointer taken earlier dangling.
        for (size_t i = 0; i < groups.size(); ++i) {
            wirec_tolv_repo_entry r{};
            r.vm_type = groups[i].first;
            WIREC_SET(&r, 7);
            r.pkgs = entries[i].data();
            r.pkgs_cnt = static_cast<uint32_t>(entries[i].size());
            WIREC_SET(&r, 6);
            repos.push_back(r);
        }
        // Taken after the last push_back for the same reason.
        reply.repos = repos.data();
        reply.repos_cnt = static_cast<uint32_t>(repos.size());
        WIREC_SET(&reply, 1);
        WIREC_SET(&reply, 3);
    }
};

TEST_F(RemoveTest, RepositoryMatchTakesTheGroupsVmTypeAndReportsEveryMissingName)
{
    Repo repo({{2, {"foo.x86_64", "bar"}}, {3, {"foo.arm", "baz-1.0"}}});
    struct Case {
        bool new_fmt;
        std::vector<std::string> names;
        std::vector<uint32_t> repos;      // when all are found
        std::vector<std::string> missing; // otherwise
    };
    // In the new format "foo" finds "foo.x86_64" and takes VM type 2, but "foo.x86" finds nothing,
    // so part of an architecture is not enough. The old format needs the full name. In the last
    // row "bar" is found between missing names, and the search has to go on to m2 and m3 after it.
    const Case cases[] = {
        {true, {"foo"}, {2}, {}},
        {true, {"foo.arm", "bar", "baz-1.0"}, {3, 2, 3}, {}},
        {true, {"foo.x86"}, {}, {"foo.x86"}},
        {false, {"foo"}, {}, {"foo"}},
        {false, {"foo.arm"}, {3}, {}},
        {false, {"m1", "bar", "m2", "m3"}, {}, {"m1", "m2", "m3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names.front());
        next_case();
        gl.pkg_fmt_info.is_new_pkg_fmt = c.new_fmt ? 1 : 0;
        name(c.names);
        instmgr_fsm_rmv_tol_instmgr_get_repo_inv(&repo.reply, 1, 0, nullptr);
        if (c.missing.empty()) {
            // The VM types come back in the order of the names, not of the groups: foo.arm, bar,
            // baz-1.0 gives 3, 2, 3.
            EXPECT_EQ(std::vector<uint32_t>(op->rmv_pkg_repos, op->rmv_pkg_repos + op->rmv_pkg_cnt), c.repos);
            ASSERT_EQ(swdtest::sent.queued.size(), 1u);
            EXPECT_EQ(swdtest::sent.queued[0].cb, &instmgr_fsm_evt_tolv_instmgr_get_sw_profile);
            EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 600u);
            EXPECT_TRUE(swdtest::sent.posted.empty());
            EXPECT_TRUE(invalidated.empty());
        } else {
            for (const auto &m : c.missing)
                EXPECT_EQ(count("ERROR: package " + m + " not found in software repository\n"), 1u);
            EXPECT_EQ(count("Note: This package might have been removed from admin.\n"), c.missing.size());
            // One call carries all the missing names in the order given; a name that was found,
            // such as "bar", is not invalidated.
            EXPECT_EQ(invalidated, std::vector<std::vector<std::string>>{c.missing});
            // A single abort, however many names are missing.
            EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
            EXPECT_TRUE(swdtest::sent.queued.empty());
        }
    }
}

// One SDR profile of a reply: key, boot image, package entries, service packs.
struct Profile {
    // Equal to k_sdr, which SetUp puts in gl.sdr_name, so a profile belongs to the SDR under test
    // unless keyed() changes it.
    const char *key = "default-sdr";
    // Every profile has this boot image by default, so the boot image row can leave both of its
    // profiles untouched.
    const char *boot = "img-1.0";
    std::vector<const char *> pkgs;
    std::vector<const char *> sps;
};

Profile running(std::vector<const char *> pkgs, std::vector<const char *> sps = {})
{
    Profile p;
    p.pkgs = std::move(pkgs);
    p.sps = std::move(sps);
    return p;
}

Profile keyed(const char *key)
{
    Profile p;
    p.key = key;
    return p;
}

// ext keeps pointers into p and entries, so both must outlive its use. entries has to come in
// empty, because its full size becomes the package count.
void fill(wirec_inst_sw_profile_sdr_ext &ext, const Profile &p, std::vector<wirec_inst_sw_profile_pkg> &entries)
{
    ext = {};
    WIREC_SET(&ext, 1);
    auto &sdr = ext.sdr;
    sdr.vm_type = 3;
    WIREC_SET(&sdr, 1);
    sdr.sdr_key = const_cast<char *>(p.key);
    WIREC_SET(&sdr, 2);
    WIREC_SET(&sdr, 3);
    auto &swp = sdr.swp;
    swp.image.name = const_cast<char *>(p.boot);
    WIREC_SET(&swp.image, 1);
    WIREC_SET(&swp, 2);
    for (const char *n : p.pkgs) {
        wirec_inst_sw_profile_pkg e{};
        e.name = const_cast<char *>(n);
        WIREC_SET(&e, 1);
        entries.push_back(e);
    }
    // The pointer is taken after the last push_back, since growth could have moved the buffer.
    swp.packages = entries.data();
    swp.pkg_cnt = static_cast<uint32_t>(entries.size());
    WIREC_SET(&swp, 3);
    // Without service packs the field stays absent, whereas the package list above is marked
    // present even when it has no entries.
    if (!p.sps.empty()) {
        swp.sp_names = const_cast<char **>(p.sps.data());
        swp.sp_cnt = static_cast<uint32_t>(p.sps.size());
        WIREC_SET(&swp, 6);
    }
}

TEST_F(RemoveTest, ProfileCheckRefusesWhatTheSdrRunsOrCommitted)
{
    struct Case {
        const char *what;
        std::vector<std::string> names;
        Profile active, committed;
        const char *refusal; // nullptr: REMOVE_PRECHECK succeeds
    };
    // In the SMU row "tool-1.0.x86_64" is first cut to "tool-1.0", which the replaced matching
    // function then accepts as the base of "tool-1.0.DFX123". The refusals print the name in its
    // cut form. For service packs the text tells active from committed; for packages and SMUs it
    // is the same for both.
    const Case cases[] = {
        {"free", {"x-1.0.x86_64"}, running({"fibd-1.0"}), running({"fibd-1.0"}), nullptr},
        {"boot image",
         {"img-1.0"},
         {},
         {},
         "Command error, the specified package img-1.0 is the current base image(active/committed) and cannot be "
         "specified in an install operation\n"},
        {"active entry",
         {"fibd-1.0.x86_64"},
         running({"fibd-1.0"}),
         {},
         "Error, package 'fibd-1.0' is active/committed and cannot be removed.\n"},
        {"base of an active SMU",
         {"tool-1.0.x86_64"},
         running({"tool-1.0.DFX123"}),
         {},
         "ERROR: SMU for base package 'tool-1.0' is active/committed and cannot be removed.\n"},
        {"committed service pack",
         {"sp1"},
         {},
         running({}, {"sp1"}),
         "Error, package 'sp1' is committed and cannot be removed.\n"},
        {"active service pack",
         {"sp1"},
         running({}, {"sp1"}),
         {},
         "Error, package 'sp1' is active and cannot be removed.\n"},
        {"wrong sdr key", {"x-1.0"}, keyed("other"), {}, ""},
    };
    // The new format: a named package is compared without its architecture.
    g_inst_pkg_fmt_info.is_new_pkg_fmt = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        next_case();
        name(c.names);
        // One list per profile, new in each row: fill() stores a pointer to the list's buffer and
        // takes its size as the count, so active and committed cannot share one.
        std::vector<wirec_inst_sw_profile_pkg> a, b;
        wirec_tolv_sdr_get_sw_profile_reply reply{};
        WIREC_SET(&reply, 1);
        fill(reply.active, c.active, a);
        WIREC_SET(&reply, 3);
        fill(reply.committed, c.committed, b);
        WIREC_SET(&reply, 4);
        instmgr_fsm_remove_tol_instmgr_get_sw_profile(&reply, 1, 0, nullptr);
        if (c.refusal == nullptr) {
            EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
            EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{-1});
            continue;
        }
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
        // A refusal without text has no line to look for; such a row is checked by its abort and
        // error text alone.
        if (*c.refusal != '\0') {
            EXPECT_EQ(count(c.refusal), 1u) << op_text();
        }
        // Holds for every refused row: the record's error text is this general one even where a
        // more exact line was logged.
        EXPECT_NE(std::string(op->error_text).find("to get software profile or it is empty"), std::string::npos);
    }
}

TEST_F(RemoveTest, RemoveTimerDependsOnTheSdr)
{
    // Only the default SDR gets the short limit of 1200 seconds; a named SDR and a missing name
    // both get 3600.
    const std::pair<char *, int32_t> cases[] = {{k_sdr, 1200}, {k_other_sdr, 3600}, {nullptr, 3600}};
    for (const auto &[sdr, seconds] : cases) {
        next_case();
        gl.sdr_name = sdr;
        instmgr_fsm_remove(nullptr);
        EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{seconds});
        ASSERT_EQ(swdtest::sent.queued.size(), 1u);
        EXPECT_EQ(swdtest::sent.queued[0].cb, &instmgr_fsm_evt_tolv_instmgr_ol_remove);
        // The request's own time-out is the same in all rows and longer than either state timer,
        // so only the state timer depends on the SDR.
        EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 14400u);
    }
}
// REMOVE_SUCCESS: the files of the add ids the remove named go, the add ids
// that still name a removed package are invalidated, and the operation goes
// on also when an add-id file could not be removed.
TEST_F(RemoveTest, SuccessDropsTheNamedAddIdsAndInvalidatesTheRemovedNames)
{
    struct Case {
        std::vector<uint32_t> ids;
        uint64_t rc;
        const char *error; // nullptr: none written
    };
    // The failing row must still end in success with one error line; the row without ids must not
    // ask for any file removal.
    const Case cases[] = {
        {{3, 5}, 0, nullptr},
        {{4}, 0x40001278ca100002ULL, "ERROR!! failed to remove all add ID files\n"},
        {{}, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ids.size());
        next_case();
        remove_ids_rc = c.rc;
        name({"x-1.0", "y-2.0"});
        // The record owns this array, so the one from the row before is released before it is
        // replaced.
        std::free(op->fsm_input.add_ids);
        op->fsm_input.add_ids = static_cast<uint32_t *>(std::calloc(c.ids.size() + 1, sizeof(uint32_t)));
        std::copy(c.ids.begin(), c.ids.end(), op->fsm_input.add_ids);
        op->fsm_input.add_id_cnt = static_cast<uint32_t>(c.ids.size());
        op->fsm_input.action[0] = INSTMGR_ACT_REMOVE;
        op->fsm_input.action_cnt = 1;
        // Index 0 is logged as "Action 1".
        op->fsm_op.action_index = 0;
        instmgr_fsm_remove_success(nullptr);
        if (c.ids.empty()) {
            EXPECT_TRUE(removed_ids.empty());
        } else {
            EXPECT_EQ(removed_ids, (std::vector<std::vector<int32_t>>{{c.ids.begin(), c.ids.end()}}));
        }
        // The names are invalidated in every row, whether the file removal failed or was not
        // needed.
        EXPECT_EQ(invalidated, (std::vector<std::vector<std::string>>{{"x-1.0", "y-2.0"}}));
        EXPECT_EQ(count("ERROR!! failed to remove all add ID files\n"), c.error != nullptr ? 1u : 0u);
        EXPECT_EQ(count("Action 1: install remove action completed successfully\n"), 1u) << op_text();
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    }
}
} // namespace

namespace
{
// The replace commit's removal marker: only a plain file under the node root
// counts; a link there is neither followed nor its target deleted.
TEST_F(RemoveTest, AbortRaisesTheReplaceCommitRecordOnlyForAPlainMarker)
{
    enum Marker { none, plain, link };
    const std::string marker = INSTMGR_REP_COMMIT_REMOVE_MARKER;
    const std::string elsewhere = "/elsewhere/precious";
    struct Case {
        Marker kind;
        size_t records;
    };
    const Case cases[] = {{none, 0}, {plain, 1}, {link, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // next_case() leaves the files alone. The log and the marker of the row before are
        // therefore unlinked here, or old records would be counted again and an old marker would
        // be found.
        next_case();
        ::unlink(root.path(YOSS_LOG_FILE).c_str());
        ::unlink(root.path(marker).c_str());
        // Written anew in each row, so the last check of the loop shows that this row's abort left
        // the link's target alone.
        root.write(elsewhere, "keep");
        if (c.kind == plain)
            root.write(marker, "");
        if (c.kind == link) {
            // The link holds the target's full path under the test root, so following it would
            // reach the "keep" file and not the host's own tree.
            ASSERT_EQ(::symlink(root.path(elsewhere).c_str(), root.path(marker).c_str()), 0);
        }
        deletes.clear();
        op->fsm_op.current_action = 5;
        instmgr_fsm_remove_abort(nullptr);
        EXPECT_EQ(count("Action 1: install remove action aborted\n"), 1u);
        // The log was unlinked above, and an abort that logs nothing may not create it again, so a
        // missing file counts as no records.
        std::string syslog = ::access(root.path(YOSS_LOG_FILE).c_str(), F_OK) == 0 ? root.read(YOSS_LOG_FILE) : "";
        size_t n = 0;
        // Counts the occurrences; resuming one character after each hit ends the loop once find
        // reports npos.
        for (size_t at = syslog.find("REP_COM_REMOVE_ABORTED"); at != std::string::npos;
             at = syslog.find("REP_COM_REMOVE_ABORTED", at + 1))
            ++n;
        EXPECT_EQ(n, c.records) << syslog;
        if (c.kind == plain) {
            EXPECT_NE(::access(root.path(marker).c_str(), F_OK), 0) << "the marker is gone";
            // Its deletion goes to the nodes of card class 1.
            EXPECT_EQ(deletes, (std::vector<Delete>{{"rep_commit_remove_inactive_all_marker_file", 2, 1}}));
        } else {
            EXPECT_TRUE(deletes.empty());
        }
        EXPECT_EQ(root.read(elsewhere), "keep");
    }
}

// The packages go only after the nodes' self test against the SDR's software
// (a node that still runs one beyond it fails it, by name): a passing test, a
// system operation that skips it and a test resumed after a restart go on to
// REMOVE, leaving the abort to REMOVE's own road; an abort while the test
// runs, in the common state, still ends the remove as REMOVE_ABORT does (the
// replace commit's marker goes, so that no later end starts the remove again).
TEST_F(RemoveTest, SelfTestBeforeTheRemoveGoesOnOrEndsItAsItsOwnAbort)
{
    const instmgr_op_kind *kind = instmgr_op_kind_or_none(INSTMGR_ACT_REMOVE);
    struct Way {
        const char *what;
        // The three ways onward differ in their return types. The lambdas bring them to one
        // signature, and the one for the skipped test supplies the 0 itself.
        uint64_t (*go)(const instmgr_op_kind &);
    };
    const Way ways[] = {
        {"passed", [](const instmgr_op_kind &k) { return static_cast<uint64_t>(k.pre_op_self_test_then()); }},
        {"skipped",
         [](const instmgr_op_kind &k) {
             k.pre_op_self_test_skipped();
             return uint64_t{0};
         }},
        {"kick-start", [](const instmgr_op_kind &k) { return k.self_test_kick_start(); }},
    };
    for (const Way &w : ways) {
        SCOPED_TRACE(w.what);
        next_case();
        instmgr_fsm_remove_self_test_begin(nullptr);
        // While the self test runs, an abort is routed to the remove's own handler. Checked before
        // going on, so that the default found afterwards is known to be a change.
        ASSERT_EQ(gl.abort_rec.func, static_cast<uint32_t>(INSTMGR_ABORT_REMOVE));
        EXPECT_EQ(w.go(*kind), 0u);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_REMOVE_SELF_TEST_PASSED});
        // The routing is back to the default before REMOVE is entered, so the remove's abort is
        // not run from the common state as well as from REMOVE_ABORT.
        EXPECT_EQ(gl.abort_rec.func, static_cast<uint32_t>(INSTMGR_ABORT_DEFAULT));
    }

    next_case();
    const std::string marker = INSTMGR_REP_COMMIT_REMOVE_MARKER;
    root.write(marker, "");
    // next_case() does not empty this list, and the comparison below expects exactly one deletion.
    deletes.clear();
    op->fsm_op.current_action = INSTMGR_ACT_REMOVE;
    instmgr_fsm_remove_self_test_begin(nullptr);
    // The common abort, not the remove's own function, is called here; it finds the remove's
    // handler through the record that the self test's beginning set.
    instmgr_fsm_op_abort(nullptr);
    EXPECT_EQ(count("Action 1: install remove action aborted\n"), 1u) << op_text();
    EXPECT_NE(::access(root.path(marker).c_str(), F_OK), 0) << "the marker is gone";
    EXPECT_EQ(deletes, (std::vector<Delete>{{"rep_commit_remove_inactive_all_marker_file", 2, 1}}));
    EXPECT_NE(root.read(YOSS_LOG_FILE).find("REP_COM_REMOVE_ABORTED"), std::string::npos);
    EXPECT_EQ(op->abort, 1u);
    // The posted event is a success, not another abort: the abort state has done its work, and
    // op->abort carries the fact that the operation was aborted.
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
}

} // namespace
