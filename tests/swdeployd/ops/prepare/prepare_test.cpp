/*
 * Calls the handlers of the daemon's prepare states directly and checks what they leave behind:
 * the events, messages, timers and pushes recorded in swdtest::sent, the operation's own fields,
 * and the text of the operation log and install log. A typical case starts an operation, fills in
 * its packages or waiting nodes, clears the record, runs one handler and compares. Handlers and
 * fixture share the global gl, so several table-driven tests rebuild the whole fixture between
 * rows. The last test works on files instead: it writes a log and a checkpoint, runs the start-up
 * repair, and reads both back.
 */
#include "core/instmgr_log.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_prep_chkpt.h"
#include "generic/instmgr_sp_lists.h"
#include "inst_string_list.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"
#include "yoss.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
// Passes the full door mask, door_log included; PrepareCutOffTest clears that bit to let the real
// writer of the operation log run.
class PrepareTest : public swdtest::DaemonFixture
{
  protected:
    PrepareTest() : DaemonFixture(swdtest::door_all) {}
};

// held seeds the list in a first call, added goes in with a second call, and after is the whole
// list in order once both are done.
struct AddCase {
    std::vector<std::string> held, added, after;
    const char *log_line;
};

// Copies the strings, so the result stays valid after the C list is freed. A null list with n
// equal to 0 gives an empty vector.
std::vector<std::string> to_vec(char **list, uint32_t n)
{
    return {list, list + n};
}

// The duplicate rule is a prefix match against the entries held before the
// call only.
TEST_F(PrepareTest, AddToListSkipsNamesThatBeginAHeldEntry)
{
    // In the first row "pkg" begins the held "pkg-1.0", so it is skipped, and the log names the
    // held entry, not the one offered. The second row is the reverse: "pkg-1.0" does not begin
    // "pkg", so it is added. In the third nothing was held before the call, so both copies of
    // "new" go in. The fourth shows that a skip affects one name only: "b" is added and "a" is
    // not.
    const AddCase cases[] = {
        {{"pkg-1.0"}, {"pkg"}, {"pkg-1.0"}, "DEBUG: skipped adding duplicate package pkg-1.0\n"},
        {{"pkg"}, {"pkg-1.0"}, {"pkg", "pkg-1.0"}, "DEBUG: adding pkg-1.0 to the list\n"},
        {{}, {"new", "new"}, {"new", "new"}, "DEBUG: adding new to the list\n"},
        {{"a"}, {"b", "a"}, {"a", "b"}, "DEBUG: skipped adding duplicate package a\n"},
    };
    for (const AddCase &c : cases) {
        char **list = nullptr;
        uint32_t n = 0;
        // These pointers borrow the strings of the case table, which outlives both calls.
        std::vector<char *> held;
        for (const std::string &h : c.held)
            held.push_back(const_cast<char *>(h.c_str()));
        // With nothing held, the list stays null and its count 0, so the call under test has to
        // build the list from nothing.
        if (!held.empty()) {
            ASSERT_EQ(instmgr_add_to_list(&list, &n, held.data(), static_cast<uint32_t>(held.size())), 0u);
        }
        std::vector<char *> added;
        for (const std::string &a : c.added)
            added.push_back(const_cast<char *>(a.c_str()));
        EXPECT_EQ(instmgr_add_to_list(&list, &n, added.data(), static_cast<uint32_t>(added.size())), 0u);
        EXPECT_EQ(to_vec(list, n), c.after) << c.added[0];
        EXPECT_TRUE(logged(c.log_line)) << c.log_line;
        inst_free_string_list(n, &list);
    }
    // A null list pointer and a null name array are refused with the same code. The count is
    // checked once, after both calls, and must still be 0.
    uint32_t n = 0;
    char *one[] = {const_cast<char *>("x")};
    EXPECT_EQ(instmgr_add_to_list(nullptr, &n, one, 1), 0x4010133fca100e2bULL);
    char **list = nullptr;
    EXPECT_EQ(instmgr_add_to_list(&list, &n, nullptr, 1), 0x4010133fca100e2bULL);
    EXPECT_EQ(n, 0u);
}
} // namespace

namespace
{
// A repository group of the plane's inventory reply.
struct Group {
    const char *path;
    std::vector<const char *> pkgs;
};

// Builds the C reply on top of vectors it owns. The reply holds raw pointers into those vectors
// and into the caller's path and name strings, so both must outlive every use of get().
class RepoReply
{
  public:
    explicit RepoReply(const std::vector<Group> &groups)
    {
        for (const Group &g : groups) {
            auto &pk = pkgs_.emplace_back();
            for (const char *n : g.pkgs) {
                wirec_tolv_pkg_entry e{};
                e.name = const_cast<char *>(n);
                pk.push_back(e);
            }
        }
        // A second pass, because data() may be taken only once a vector has stopped growing: a
        // later push_back could move the entries and leave the pointer dangling. The same holds
        // for repos_, whose address is taken after this loop.
        for (size_t i = 0; i < groups.size(); ++i) {
            wirec_tolv_repo_entry r{};
            r.path = const_cast<char *>(groups[i].path);
            r.pkgs = pkgs_[i].data();
            r.pkgs_cnt = static_cast<uint32_t>(pkgs_[i].size());
            repos_.push_back(r);
        }
        reply_.repos = repos_.data();
        reply_.repos_cnt = static_cast<uint32_t>(repos_.size());
    }
    const wirec_tolv_sdr_get_repo_inv_reply *get() const { return &reply_; }

  private:
    std::vector<std::vector<wirec_tolv_pkg_entry>> pkgs_;
    std::vector<wirec_tolv_repo_entry> repos_;
    wirec_tolv_sdr_get_repo_inv_reply reply_{};
};

// Gives the operation heap copies of its own, independent of names. The extra zeroed slot leaves a
// null pointer after the last name and keeps the allocation non-empty for an empty list.
void set_prep_pkgs(instmgr_fsm_operation *op, const std::vector<std::string> &names)
{
    op->fsm_prep_op.prep_pkgs = static_cast<char **>(std::calloc(names.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < names.size(); ++i)
        op->fsm_prep_op.prep_pkgs[i] = strdup(names[i].c_str());
    op->fsm_prep_op.prep_pkg_cnt = static_cast<uint32_t>(names.size());
}

// An empty group yields an empty vector instead of being dropped, so positions in the result match
// the operation's group indexes.
std::vector<std::vector<std::string>> groups_of(const instmgr_fsm_operation *op)
{
    std::vector<std::vector<std::string>> out;
    for (uint32_t g = 0; g < op->fsm_prep_op.pkg_grp_cnt; ++g)
        out.push_back(to_vec(op->fsm_prep_op.pkg_grp_list[g].grp_pkgs, op->fsm_prep_op.pkg_grp_list[g].pkg_cnt));
    return out;
}

struct RepoCase {
    const char *what;
    bool new_fmt;
    std::vector<std::string> want;
    std::vector<Group> repo;
    bool ok;
    std::vector<std::vector<std::string>> groups; // when ok
    const char *text;                             // in the op log or the install log
};

TEST_F(PrepareTest, RepositoryReplyRecordsEachNameInItsFirstGroup)
{
    // The first two rows both ask for "foo" where the repository holds "foo.x86_64": the new
    // format finds it and records the full name in group 1, leaving group 0 empty, while the old
    // format reports it missing. In the third row "foo" is in groups 0 and 2 but is recorded in 0
    // only, and group 1 is logged with a NULL path. In the last row "x" and "y" are missing around
    // a found "foo", so the count of 2 proves that the search goes on after the first miss.
    const RepoCase cases[] = {
        {"arch added in the new format",
         true,
         {"foo"},
         {{"/install_repo/gl/host/", {"bar"}}, {"/install_repo/gl/zorv/", {"foo.x86_64"}}},
         true,
         {{}, {"foo.x86_64"}},
         "grp 1: repo_path=/install_repo/gl/zorv/, pkg_cnt=1, foo.x86_64, "},
        {"no arch added in the old format",
         false,
         {"foo"},
         {{"/install_repo/gl/zorv/", {"foo.x86_64"}}},
         false,
         {},
         "ERROR: package foo not found in software repository\n"},
        {"first group only",
         false,
         {"foo"},
         {{"/a/", {"foo"}}, {"/b/", {}}, {"/c/", {"foo"}}},
         true,
         {{"foo"}, {}, {}},
         "grp 1: repo_path=NULL, pkg_cnt=0, "},
        {"empty repository", false, {"foo"}, {}, false, {}, "ERROR! repository is empty\n"},
        {"every missing name reported",
         false,
         {"x", "foo", "y"},
         {{"/a/", {"foo"}}},
         false,
         {},
         "Count of packages not in the repository 2\n"},
    };
    for (const RepoCase &c : cases) {
        SCOPED_TRACE(c.what);
        instmgr_fsm_operation *op = start_op();
        gl.pkg_fmt_info.is_new_pkg_fmt = c.new_fmt ? 1 : 0;
        set_prep_pkgs(op, c.want);
        // Drops whatever the set-up recorded, so that the counts below belong to the handler
        // alone.
        swdtest::clear_sent();
        RepoReply reply(c.repo);
        instmgr_fsm_prep_tol_instmgr_get_repo_inv(reply.get(), 1, 0, nullptr);
        EXPECT_TRUE(logged(c.text) || op_text().find(c.text) != std::string::npos) << c.text;
        // A complete match queues one message and posts no event yet; a failed lookup queues
        // nothing and posts the abort as its only event.
        if (c.ok) {
            EXPECT_EQ(groups_of(op), c.groups);
            ASSERT_EQ(swdtest::sent.queued.size(), 1u);
            EXPECT_EQ(swdtest::sent.queued[0].timeout_s, 600u);
            EXPECT_TRUE(swdtest::sent.posted.empty());
        } else {
            EXPECT_TRUE(swdtest::sent.queued.empty());
            EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
        }
        // The framework runs this pair once per test, not per row. Calling TearDown before SetUp
        // keeps them balanced, since the framework's own final TearDown then closes the last
        // SetUp.
        TearDown();
        SetUp();
    }
}

TEST_F(PrepareTest, CommandCheckRefusesTooManyAndRepeatedNames)
{
    // 129 names are one over the limit of 128. "a" and "A" pass together, so the comparison for
    // repeated names is case-sensitive.
    struct {
        std::vector<std::string> want;
        bool ok;
        const char *text;
    } cases[] = {
        {std::vector<std::string>(129, "p"), false, "exceeds maximum allowed limit of 128 per operation\n"},
        {{"a", "b", "a"}, false, "ERROR: package \"a\" has been specified more than once\n"},
        {{"a", "A"}, true, "Action 1: install"},
    };
    for (auto &c : cases) {
        instmgr_fsm_operation *op = start_op();
        // Makes the names distinct, "p0" to "p128", so that this row can be refused for its count
        // and not for repeats.
        if (c.want.size() == 129)
            for (size_t i = 0; i < c.want.size(); ++i)
                c.want[i] += std::to_string(i);
        set_prep_pkgs(op, c.want);
        swdtest::clear_sent();
        swdtest::enter_state(PREP_CMD_CHECK, instmgr_fsm_prep_cmd_check);
        EXPECT_NE(op_text().find(c.text), std::string::npos) << c.text;
        EXPECT_EQ(swdtest::sent.queued.size(), c.ok ? 1u : 0u) << c.text;
        EXPECT_EQ(swdtest::sent.posted.empty(), c.ok) << c.text;
        // The timer is expected in the refused rows too, so it is started whatever the outcome of
        // the check.
        EXPECT_EQ(swdtest::sent.timers.at(0), 1800);
        if (!c.ok) {
            // The general failure goes to error_text, while the specific reason checked above goes
            // to the operation log.
            EXPECT_STREQ(op->error_text, "ERROR!! failed to complete prepare/activate precheck\n");
        }
        TearDown();
        SetUp();
    }
}
} // namespace

namespace
{
TEST_F(PrepareTest, CleanCacheGoesToTheOneNodeOrToEveryWaitingNode)
{
    start_op_with_nodes({0x0a000101, 0x0a000102}, 2);
    // A non-zero address limits the multicast to that node, even though two are waiting.
    EXPECT_EQ(instmgr_fsm_prep_mc_clean_local(0x0a000102), 0u);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].msg.msg_id, 2u);
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, std::vector<uint32_t>{0x0a000102});
    EXPECT_TRUE(logged("Sending INSTMSG_MSG_PREP_CLEAN_CACHE msg\n"));
    EXPECT_FALSE(logged("Prepare_clean_cache command was sent"));

    swdtest::clear_sent();
    // Address 0 stands for every node in the waiting table, in table order.
    EXPECT_EQ(instmgr_fsm_prep_mc_clean_local(0), 0u);
    ASSERT_EQ(swdtest::sent.multicasts.size(), 1u);
    EXPECT_EQ(swdtest::sent.multicasts[0].dests, (std::vector<uint32_t>{0x0a000101, 0x0a000102}));
}

// With no nodes in the table, address 0 resolves to no destination. The call must then return its
// error code instead of sending a multicast to nobody.
TEST_F(PrepareTest, CleanCacheToAnEmptyTableSendsNothing)
{
    start_op();
    EXPECT_EQ(instmgr_fsm_prep_mc_clean_local(0), 0x4010133fca100e27ULL);
    EXPECT_TRUE(swdtest::sent.multicasts.empty());
}

// An error reply to the clean-cache message aborts at once; one to the
// local abort message is only logged.
TEST_F(PrepareTest, AgentErrorRepliesAbortOnlyTheCleanCache)
{
    // A one-line error text is copied into the operation log as it stands. The third row carries
    // two error lines, and there the operator is pointed to the install log instead.
    struct {
        uint32_t msg_id;
        const char *text;
        std::vector<uint32_t> posted;
        const char *op_line;
    } cases[] = {
        {2, "disk gone\n", {EV_INST_ABORT}, "disk gone\n"},
        {6, "disk gone\n", {}, "disk gone\n"},
        {2,
         "E: one\nE: two\n",
         {EV_INST_ABORT},
         "encountered error(s) during operation. Please check 'show install log"},
    };
    for (const auto &c : cases) {
        // Two nodes wait but only the first answers, so the abort for message 2 is shown not to
        // wait for the remaining reply.
        start_op_with_nodes({0x0a000101, 0x0a000102}, c.msg_id);
        wirec_instmsg_agt_msg a = swdtest::answer(c.msg_id, gl.operation_id, 1, c.text);
        a.node_id = 0x0a000101;
        instmgr_fsm_prep_uc_handler(&a, 0x0a000101, nullptr);
        EXPECT_EQ(swdtest::sent.posted, c.posted) << c.msg_id;
        // The address is printed from its bytes: 0x0a000101 is 0a.00.01.01, that is 10.0.1.1.
        EXPECT_TRUE(logged("received error reply from 0/1/CPU0 (10.0.1.1)\n")) << log();
        EXPECT_NE(op_text().find(c.op_line), std::string::npos) << op_text();
        TearDown();
        SetUp();
    }
}

// One node is waiting, so its reply is also the last. No package names are set, only the base
// image, and the handler is expected to post success straight away. Comparing whole vectors also
// rules out a second event or timer call.
TEST_F(PrepareTest, LastCleanCacheReplyOfAPrepareWithOnlyABaseImageEndsTheState)
{
    instmgr_fsm_operation *op = start_op_with_nodes({0x0a000101}, 2);
    op->fsm_input.action[0] = 2;
    op->fsm_prep_op.base_iso = strdup("base-mini-x.iso");
    wirec_instmsg_agt_msg a = swdtest::answer(2, gl.operation_id);
    instmgr_fsm_prep_uc_handler(&a, 0x0a000101, nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_EQ(swdtest::sent.timers, std::vector<int32_t>{-1});
    EXPECT_TRUE(logged("instmgr_fsm_prep_uc_handler received reply from all nodes\n"));
}
} // namespace

namespace
{
TEST_F(PrepareTest, TimeOutsAndTheNoImpactEndTellTheOperator)
{
    start_op_with_nodes({0x0a000101, 0x0a000102}, 2);
    wirec_instmsg_agt_msg a = swdtest::answer(2, gl.operation_id);
    instmgr_fsm_prep_uc_handler(&a, 0x0a000101, nullptr);
    // Held at 1 for this one call; the handlers after it run with the flag back at 0.
    gl.tolv_instmgr_connected = 1;
    instmgr_fsm_prep_pkg_info_timeout(nullptr);
    gl.tolv_instmgr_connected = 0;
    EXPECT_NE(op_text().find("Timeout while retrieving meta-data of the package(s) to be prepared\n"),
              std::string::npos);
    EXPECT_TRUE(logged("IP 10.0.1.2 timeout\n"));
    EXPECT_FALSE(logged("IP 10.0.1.1 timeout\n"));

    instmgr_fsm_prep_cmd_check_timeout(nullptr);
    EXPECT_NE(op_text().find("Time out while performing checks for starting prepare operation\n"), std::string::npos);

    instmgr_fsm_prep_no_impact(nullptr);
    const char *text = "It is a NO IMPACT OPERATION\nas all packages are already active\n";
    EXPECT_NE(op_text().find(text), std::string::npos);
    // The notice has to reach the log file as well as the operation log.
    EXPECT_NE(swdtest::read_file(root.path(YOSS_LOG_FILE)).find("as all packages are already active"),
              std::string::npos);
}
} // namespace

namespace
{
// The operation log's own writer runs: the log file is what is checked.
class PrepareCutOffTest : public swdtest::DaemonFixture
{
  protected:
    PrepareCutOffTest() : DaemonFixture(swdtest::door_all & ~swdtest::door_log) {}
};

// A prepare checkpoint of operation `id`, prepared alone or with an
// activation to follow.
std::string prepare_chkpt(int id, int prepare_only)
{
    // Everything but the operation id and prepare_only is constant, so the rows of the test differ
    // in those two fields alone.
    return "operation_id " + std::to_string(id) + "\nbase_iso NONE\nrestart_type 1\nsystem_op 0\nis_optim_prepare 0\n" +
           "prepare_only " + std::to_string(prepare_only) +
           "\nrpm_cnt 1\nfibd-1.1.0.x86_64.rpm is_host_iso_smu_present 0\n\nnode_cnt 0\n\npkg_count 1\n\n"
           "Package_Name fibd-1.1.0.x86_64.rpm\nPackage_type 8\nRPM_count 1\nfibd-1.1.0.x86_64.rpm \n"
           "crvm_smu_op 0\nsdr_upgrade 0\nSP_COUNT 0\n";
}

// Going active with no checkpoint and the log of operation 7 open: a prepare
// whose prepare checkpoint stands (written once every node held the prepared
// software) had only its end left, and its log is closed as finished, the
// checkpoint pushed again to the other route processors (the cut may have
// come before its push). The prepare of an operation that was to activate it
// next goes (the activation never began: the operation aborted, as its abort
// would take the prepare). The checkpoint of another operation leaves both
// alone.
TEST_F(PrepareCutOffTest, PrepareCutOffOnceItsCheckpointStandsIsClosedAsFinished)
{
    // This id ties the pieces together: it selects the log named install_operation_7.log and is
    // what the checkpoint's own id is compared with.
    root.write(INSTMGR_OP_ID_FILE, "7");
    const std::string log = "/var/log/install/instdb/log/install_operation_7.log";
    struct Case {
        const char *name;
        int chkpt_id; // 0: no prepare checkpoint
        int prepare_only;
        bool finished, kept;
    };
    // Only id 7 with prepare_only 1 counts as finished. Id 6 belongs to another operation, so the
    // log is closed as aborted and the checkpoint stays, whichever value prepare_only has. Id 7
    // with prepare_only 0 is aborted and its checkpoint removed. In the last row kept is false
    // because no file was there to begin with.
    const Case cases[] = {
        {"its own", 7, 1, true, true},
        {"an earlier prepare's", 6, 1, false, true},
        {"an earlier prepare's for its activation", 6, 0, false, true},
        {"its own with an activation to follow", 7, 0, false, false},
        {"none", 0, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        swdtest::clear_sent();
        // The fixture is not rebuilt between these rows. The log is rewritten because the previous
        // row closed it, and the checkpoint is replaced or removed so that nothing carries over.
        root.write(log, "IJan 01 00:00:00 Start preparing software for local installation\n");
        if (c.chkpt_id != 0)
            root.write(INSTMGR_PREP_CHKPT_FILE, prepare_chkpt(c.chkpt_id, c.prepare_only));
        else
            std::remove(root.path(INSTMGR_PREP_CHKPT_FILE).c_str());
        // The return value is the same for a finished and an aborted log, so the outcome has to be
        // read from the closing line. Both lines are checked, which proves that exactly one of
        // them was written.
        EXPECT_EQ(instmgr_rectify_incomplete_op_logs(), static_cast<uint32_t>(INSTMGR_LOG_CLOSED));
        const std::string after = root.read(log);
        EXPECT_EQ(after.find("Install operation 7 finished successfully\n") != std::string::npos, c.finished) << after;
        EXPECT_EQ(after.find("Install operation 7 aborted due to node reload/failover\n") != std::string::npos,
                  !c.finished)
            << after;
        // Looks for a push of exactly these two names in this order; other pushes are ignored.
        bool pushed = false;
        for (const swdtest::Push &p : swdtest::sent.pushes)
            pushed = pushed || p.names == std::vector<std::string>{"prepare_chkpt", "router.cfg"};
        EXPECT_EQ(pushed, c.finished);
        EXPECT_EQ(std::filesystem::exists(root.path(INSTMGR_PREP_CHKPT_FILE)), c.kept);
    }
}
} // namespace
