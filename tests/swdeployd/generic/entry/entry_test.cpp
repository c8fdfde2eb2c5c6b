// How a typed command becomes an operation: the add source's VRF and mask,
// the argument processing, the entry points, the wildcard handlers and the
// ISSU pass-through, on the daemon's library.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_log.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_entry.h"
#include "install_test_util.h"
#include "ops/activate/instmgr_activate.h"
#include "ops/add/instmgr_add.h"
#include "ops/commit/instmgr_commit.h"
#include "ops/deactivate/instmgr_deactivate.h"
#include "ops/extract/instmgr_extract.h"
#include "ops/issu/instmgr_issu_cmd.h"
#include "ops/prepare/instmgr_prepare.h"
#include "ops/remove/instmgr_remove.h"
#include "ops/verify/instmgr_verify.h"
#include "swd_test_support.h"

#include "swd/format.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
// The two refusals the tests tell apart: kSyntax answers words that are wrong or out of place,
// kFailed a command that reads well but cannot go on, such as an ISSU run when no ISSU is in
// progress.
constexpr uint64_t kSyntax = 0x4010133fca100e22ULL;
constexpr uint64_t kFailed = 0x4010133fca100e27ULL;

// A word vector as the command client sends it.
struct Cmd {
    // argv points into these strings and rec points into argv, so a Cmd has to stay where it was
    // built: a copied or moved one would carry a record that still refers to the first object.
    std::vector<std::string> words;
    std::vector<char *> argv;
    wirec_instcmd_install_operation_start rec{};
    explicit Cmd(std::vector<std::string> w, const char *user = "alice") : words(std::move(w))
    {
        // The pointers are taken from the member after the move, not from the parameter, because a
        // short string keeps its characters inside the string object itself and the parameter is
        // gone once the constructor returns.
        for (auto &s : words)
            argv.push_back(s.data());
        rec.argv = argv.data();
        rec.argc = static_cast<uint32_t>(argv.size());
        // Passing nullptr leaves the name null and skips WIREC_SET, which gives a record that
        // carries no user.
        if (user != nullptr) {
            rec.user_name = const_cast<char *>(user);
            WIREC_SET(&rec, 1);
        }
    }
};

// One run of the argument processing; what it hands back is freed with it.
struct ArgsRun {
    // The results start out as zero and null, so a refusal that returns before it fills them still
    // leaves values the checks and the destructor can read.
    uint64_t rc = 0;
    char text[INSTMGR_COMMAND_LEN] = {};
    char err[512] = {};
    char **pkgs = nullptr;
    uint32_t *repos = nullptr, *ids = nullptr, cnt = 0, id_cnt = 0, wild = 0;
    // The processing runs in the constructor, so the results can be read as soon as the object
    // exists. It works on the current operation, which is why the tests call instmgr_fsm_op_init
    // first.
    ArgsRun(Cmd &cmd, const char *op, uint32_t optional, uint32_t mode)
    {
        rc = instmgr_fsm_cli_args_processing(&cmd.rec, op, optional, mode, text, sizeof text, &pkgs, &repos, &cnt, &ids,
                                             &id_cnt, err, sizeof err, &wild);
    }
    ~ArgsRun()
    {
        // pkgs can still be null after a refusal, so the pointer is tested before cnt is used. The
        // names are released one by one before the array that holds them.
        for (uint32_t i = 0; pkgs != nullptr && i < cnt; ++i)
            free(pkgs[i]);
        free(pkgs);
        free(repos);
        free(ids);
    }
    // A copy would release the same three arrays a second time.
    ArgsRun(const ArgsRun &) = delete;
    ArgsRun &operator=(const ArgsRun &) = delete;
};

// Runs the daemon's library inside the test process with a reactor, a schedulable set and a state
// machine made afresh for each test. No test here runs the reactor, so a start that was handed
// over is recognised by event_sent being 1, and replies from the plane are played by calling their
// handlers directly.
class EntryTest : public swdtest::DaemonFixture
{
  protected:
    // Every door keeps its production entry.
    EntryTest() : DaemonFixture(0) {}
    void register_library() override
    {
        // The registrations go into process-wide state, while this method may be called for each
        // test. The function-local static runs them once and keeps the outcome, so a failed
        // registration fails the later tests as well instead of being tried again.
        static bool once = [] {
            // Static and never destroyed here, unlike the per-test reactor, because the
            // registration made with it lasts for the whole process.
            static reactor_t *cm_loop = reactor_create("entry-cm", 0);
            instcm_init2(0, cm_loop);
            return instcm_tmpl_init(&gl.fsm_op_tmpl, 1, "instmgr_fsm_operation", sizeof(instmgr_fsm_operation), 1) ==
                       0 &&
                   instcm_evt_init(&gl.tolv_instmgr_online, "tolv_instmgr_online") == 0 &&
                   instcm_evt_init(&gl.issudir_online, "issudir_online") == 0;
        }();
        ASSERT_TRUE(once);
    }
    // The order matters: the base class comes first because the node's root is used right after
    // it, the reactor has to exist before the set built on it, and the machine is initialised
    // before it is attached to that set.
    void SetUp() override
    {
        DaemonFixture::SetUp();
        provision_node(root, {}, "", admin_view());
        std::filesystem::create_directories(root.path("/var/log/install/instdb/log"));
        // Operation logs are found by this number, so op_log() reads the log of operation 7 unless
        // a start changes the number.
        gl.operation_id = 7;
        loop_ = reactor_create("entry-test", 0);
        ASSERT_NE(loop_, nullptr);
        set_ = fsa_schedulable_set_create(loop_, 1, 8);
        ASSERT_NE(set_, nullptr);
        ASSERT_EQ(instmgr_fsm_machine_init(&gl.fsm, 1), 0);
        ASSERT_EQ(fsa_schedulable_set_attach(&gl.fsm, set_), 0);
        // The new package format is the default for the tests. Those that need the old format set
        // 0 themselves, and the next SetUp puts 1 back.
        gl.pkg_fmt_info.is_new_pkg_fmt = 1;
        gl.sdr_name = const_cast<char *>("default-sdr");
        // con_output is a heap string in a global. Releasing it here means that a test comparing
        // it sees text from its own commands and none from an earlier test.
        std::free(con_output);
        con_output = nullptr;
    }
    // Undoes SetUp in reverse: the operation ends while its machine is still attached, then the
    // machine leaves the set, and the set goes before the reactor it was created on. A test may
    // therefore finish with an operation still running.
    void TearDown() override
    {
        instmgr_fsm_op_end();
        fsa_schedulable_set_detach(&gl.fsm);
        fsa_schedulable_set_destroy(set_);
        reactor_destroy(loop_);
        std::free(con_output);
        con_output = nullptr;
        // The name points at a string literal, which must not be freed or written to, so the
        // pointer is dropped before the base class cleans up.
        gl.sdr_name = nullptr;
        DaemonFixture::TearDown();
    }
    static swd::NodeRootOptions admin_view()
    {
        swd::NodeRootOptions o;
        o.admin_plane = true;
        o.rpm_database = false;
        return o;
    }
    // Begins an operation whose package list is `pkgs`.
    instmgr_fsm_operation *op_with(std::vector<std::string> pkgs)
    {
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_EQ(instmgr_fsm_op_init(), 0u);
        instmgr_fsm_operation *op = gl.fctx;
        // One element more than needed keeps the allocation non-empty for an empty package list
        // and leaves a null pointer after the last name. The zeroed repository array starts each
        // package at 0.
        op->fsm_input.pkgs = static_cast<char **>(calloc(pkgs.size() + 1, sizeof(char *)));
        op->fsm_input.pkg_repos = static_cast<uint32_t *>(calloc(pkgs.size() + 1, sizeof(uint32_t)));
        for (size_t i = 0; i < pkgs.size(); ++i)
            op->fsm_input.pkgs[i] = strdup(pkgs[i].c_str());
        op->fsm_input.pkg_cnt = static_cast<uint32_t>(pkgs.size());
        return op;
    }
    // Copies the names into strings, so the result can be compared and kept after the operation
    // and its list are gone.
    static std::vector<std::string> pkgs_of(const instmgr_fsm_operation *op)
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < op->fsm_input.pkg_cnt; ++i)
            out.emplace_back(op->fsm_input.pkgs[i]);
        return out;
    }
    std::string log() const { return swdtest::read_log(root); }
    // The current operation's log.
    static std::string op_log() { return swdtest::read_file(swd::instmgr_op_log_path(gl.operation_id)); }

    reactor_t *loop_ = nullptr;
    fsa_schedulable_set_t *set_ = nullptr;
};

// The VRF is the text between the ';' and the next '/': "srv;mgmt/dir/f.rpm" gives the VRF "mgmt"
// and the stored source "srv/dir/f.rpm". Without a ';' the VRF is "default" and add_source stays
// as it was, which leaves the caller to store the source itself.
TEST_F(EntryTest, VrfOfAnAddSourceAndThePasswordMask)
{
    struct Case {
        const char *source;
        uint64_t rc;
        const char *vrf;
        const char *stored; // add_source afterwards (nullptr: untouched)
    };
    // Ninety characters are too many for a VRF name. The refusal carries the same code as an empty
    // name and as a name with no '/' after it.
    const std::string long_vrf = "srv;" + std::string(90, 'v') + "/f.rpm";
    const Case cases[] = {{"srv;mgmt/dir/f.rpm", 0, "mgmt", "srv/dir/f.rpm"},
                          {"srv/dir/f.rpm", 0, "default", nullptr},
                          {"srv;/dir/f.rpm", 0x40101278ca100803ULL, nullptr, nullptr},
                          {long_vrf.c_str(), 0x40101278ca100803ULL, nullptr, nullptr},
                          {"srv;novrfslash", 0x40101278ca100803ULL, nullptr, nullptr}};
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        std::free(gl.fctx->add_source);
        // Cleared for each case, since a source stored by the case before would otherwise be taken
        // for this one's, and the untouched cases could not be told from the others.
        gl.fctx->add_source = nullptr;
        // The parser takes a writable buffer, so it gets a copy and not the literal of the table.
        std::string text = c.source;
        EXPECT_EQ(sdr_instadd_parse_set_vrf_path(text.data()), c.rc);
        if (c.vrf != nullptr) {
            EXPECT_STREQ(instmgr_get_add_vrf(), c.vrf);
        }
        if (c.stored != nullptr)
            EXPECT_STREQ(gl.fctx->add_source, c.stored);
        else
            EXPECT_EQ(gl.fctx->add_source, nullptr);
    }
    EXPECT_NE(log().find("Invalid VRF path, no VRF name exist in path\n"), std::string::npos);

    const std::pair<const char *, const char *> masks[] = {{"scp://u:secret@h:/d", "scp://u:******@h:/d"},
                                                           {"sftp://u:a:b@c@h/d", "sftp://u:******@h/d"},
                                                           {"u:pw@h:/d", "u:******@h:/d"},
                                                           {"http://h/d/f.rpm", "http://h/d/f.rpm"},
                                                           {"scp://u@h:/d", "scp://u@h:/d"}};
    for (const auto &[in, out] : masks)
        EXPECT_EQ(swd::instmgr_mask_source(in), out) << in;
}

TEST_F(EntryTest, ArgumentProcessing)
{
    // One command line with what the processing should make of it. With optional at 1 a command
    // may come without items, as "install activate n" does; with 0 "install prepare pkg 0" is a
    // syntax error.
    struct Case {
        const char *name;
        std::vector<std::string> words;
        const char *op;
        uint32_t optional, mode;
        uint64_t rc;
        std::vector<std::string> pkgs;
        std::vector<uint32_t> repos;
        uint32_t force, noprompt, is_reload;
        const char *cmd; // nullptr: not checked
        const char *err; // nullptr: empty
        bool old_fmt = false;
    };
    // The rebuilt command text has a fixed form: the option word is left out or spelled in words,
    // and the trailing words come as "force noprompt" in whichever order they were typed. With the
    // old package format "force" is no trailing word but stays in the list as a package name.
    // Words such as 0x1 and n, in the place of the mode word, set reload and noprompt.
    const Case cases[] = {
        {"force then noprompt",
         {"install", "prepare", "pkg", "0", "a", "force", "noprompt"},
         "PREPARE",
         0,
         3,
         0,
         {"a"},
         {0},
         1,
         1,
         0,
         "install prepare pkg a force noprompt ",
         nullptr},
        {"noprompt then force",
         {"install", "prepare", "pkg", "0", "a", "noprompt", "force"},
         "PREPARE",
         0,
         3,
         0,
         {"a"},
         {0},
         1,
         1,
         0,
         "install prepare pkg a force noprompt ",
         nullptr},
        {"old format keeps force",
         {"install", "prepare", "pkg", "0", "a", "force", "restrict-release"},
         "PREPARE",
         0,
         3,
         0,
         {"a", "force"},
         {0, 0},
         0,
         0,
         0,
         nullptr,
         nullptr,
         true},
        {"reload short form", {"install", "activate", "0x1"}, "ACTIVATE", 1, 3, 0, {}, {}, 0, 0, 1, nullptr, nullptr},
        {"noprompt short form", {"install", "activate", "n"}, "ACTIVATE", 1, 3, 0, {}, {}, 0, 1, 0, nullptr, nullptr},
        {"remove inactive all",
         {"install", "remove", "inactive", "all"},
         "REMOVE",
         1,
         2,
         0,
         {},
         {8},
         0,
         0,
         0,
         "install remove inactive all ",
         nullptr},
        {"remove inactive", {"install", "remove", "inactive"}, "REMOVE", 1, 2, 0, {}, {3}, 0, 0, 0, nullptr, nullptr},
        {"id given twice",
         {"install", "activate", "id", "0", "5", "5"},
         "ACTIVATE",
         1,
         3,
         kSyntax,
         {},
         {},
         0,
         0,
         0,
         nullptr,
         "ERROR: id 5 given more than once.\n"},
        {"option word not a number",
         {"install", "prepare", "pkg", "zz", "a"},
         "PREPARE",
         0,
         3,
         kSyntax,
         {},
         {},
         0,
         0,
         0,
         nullptr,
         "ERROR: Invalid argument 3: zz\n"},
        {"issu command text",
         {"install", "activate", "pkg", "0x48100000", "a"},
         "ACTIVATE",
         1,
         3,
         0,
         {"a"},
         {0},
         0,
         0,
         0,
         "install activate issu load ha-required a ",
         nullptr},
        {"issu run without an issu",
         {"install", "activate", "pkg", "0x44000000"},
         "ACTIVATE",
         1,
         3,
         kFailed,
         {},
         {},
         0,
         0,
         0,
         nullptr,
         "No ISSU operation in progress.\n"},
        {"activate mode word unknown",
         {"install", "activate", "foo", "0", "a"},
         "ACTIVATE",
         1,
         3,
         kSyntax,
         {},
         {},
         0,
         0,
         0,
         nullptr,
         "ERROR: Invalid argument 2: foo\n"},
        {"prepare without items",
         {"install", "prepare", "pkg", "0"},
         "PREPARE",
         0,
         3,
         kSyntax,
         {},
         {},
         0,
         0,
         0,
         nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gl.pkg_fmt_info.is_new_pkg_fmt = c.old_fmt ? 0 : 1;
        // This flag is global and is not part of the operation, so the reload case would otherwise
        // leave its 1 for the cases after it.
        gl.is_reload = 0;
        ASSERT_EQ(instmgr_fsm_op_init(), 0u);
        Cmd cmd(c.words);
        {
            ArgsRun a(cmd, c.op, c.optional, c.mode);
            EXPECT_EQ(a.rc, c.rc);
            // The lists are compared after a success only, whereas the flags below are checked for
            // refused commands as well and must then still be 0.
            if (a.rc == 0) {
                std::vector<std::string> got(a.pkgs, a.pkgs + a.cnt);
                EXPECT_EQ(got, c.pkgs);
                // The length comes from the expected list and not from cnt: "remove inactive all"
                // yields no package at all and yet one repository entry, 8, which a comparison
                // over cnt elements would pass over.
                std::vector<uint32_t> got_repos(a.repos, a.repos + c.repos.size());
                EXPECT_EQ(got_repos, c.repos);
            }
            EXPECT_EQ(gl.fctx->force, c.force);
            EXPECT_EQ(gl.fctx->noprompt, c.noprompt);
            // The release restriction is on in all the cases, whether or not the command names it.
            EXPECT_EQ(gl.fctx->restrict_release, 1u);
            EXPECT_EQ(gl.is_reload, c.is_reload);
            if (c.cmd != nullptr) {
                EXPECT_STREQ(a.text, c.cmd);
            }
            // A case with no expected text requires an empty buffer, even for a refusal: "prepare
            // without items" returns kSyntax and leaves err empty.
            EXPECT_STREQ(a.err, c.err != nullptr ? c.err : "");
        }
        instmgr_fsm_op_end();
    }

    // An ISSU load of a deactivation takes the deactivation's ISSU options.
    gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    // Cleared first, so that the 1 expected further down can come from this command alone.
    gl.issu_op = 0;
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    Cmd issu_load({"install", "deactivate", "pkg", "0x48100000", "a"});
    {
        ArgsRun a(issu_load, "DEACT", 0, 3);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_STREQ(a.text, "install deactivate issu load ha-required a ");
    }
    // The same option word that loads an ISSU under activate also sets issu_deact here, because
    // the operation name is DEACT. issu_op is global, and it is set back by hand below since the
    // next part must not start as an ISSU.
    EXPECT_EQ(gl.fctx->fsm_issu_op.issu_cmd, 2u);
    EXPECT_EQ(gl.fctx->fsm_issu_op.issu_load, 1u);
    EXPECT_EQ(gl.fctx->fsm_issu_op.issu_deact, 1u);
    EXPECT_EQ(gl.issu_op, 1u);
    instmgr_fsm_op_end();
    gl.issu_op = 0;

    // The old format cannot deactivate superseded packages: the operation ends.
    gl.pkg_fmt_info.is_new_pkg_fmt = 0;
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    Cmd sup({"install", "deactivate", "superseded"});
    // The temporary releases its lists at the end of this statement. The processing itself has
    // ended the operation by then, so gl.fctx is already null and no call to instmgr_fsm_op_end
    // follows.
    EXPECT_EQ(ArgsRun(sup, "DEACT", 0, 3).rc, kSyntax);
    EXPECT_STREQ(con_output, "'install deactivate superseded' not supported on this platform\n\n");
    EXPECT_EQ(gl.op_in_progress, 0u);
    EXPECT_EQ(gl.fctx, nullptr);
}

// A word that is neither an option word nor valid in its place is refused
// before anything starts, with its place (the first word, "install", is 0)
// and its text; no operation is left behind. The forms the page documents
// start.
TEST_F(EntryTest, WordsOutOfTheirPlaceAreRefusedWithTheirPlace)
{
    using Entry = uint64_t (*)(wirec_instcmd_install_operation_start *, char *, uint32_t);
    // All entry points share one signature, so a single table can drive them. Trailing words count
    // as such only at the end: in "prepare pkg 0 a noprompt b" a package follows, and noprompt is
    // refused at place 5, while "deactivate pkg 0 a noprompt force" starts.
    const struct {
        std::vector<std::string> words;
        Entry entry;
        const char *err; // nullptr: started
    } cases[] = {
        {{"install", "activate", "noprmpt"}, instmgr_op_activate, "ERROR: Invalid argument 2: noprmpt\n"},
        {{"install", "activate", "0x20000000"}, instmgr_op_activate, "ERROR: Invalid argument 2: 0x20000000\n"},
        {{"install", "activate", "n", "pkg"}, instmgr_op_activate, "ERROR: Invalid argument 2: n\n"},
        {{"install", "activate", "pkg", "0x2000000z", "a"},
         instmgr_op_activate,
         "ERROR: Invalid argument 3: 0x2000000z\n"},
        {{"install", "activate", "id", "0", "3", "4x"}, instmgr_op_activate, "ERROR: Invalid argument 5: 4x\n"},
        {{"install", "prepare", "pkgs", "0", "a"}, instmgr_op_prepare, "ERROR: Invalid argument 2: pkgs\n"},
        {{"install", "prepare", "pkg", "0", "a", "noprompt", "b"},
         instmgr_op_prepare,
         "ERROR: Invalid argument 5: noprompt\n"},
        {{"install", "prepare", "clean", "x"}, instmgr_op_prepare, "ERROR: Invalid argument 3: x\n"},
        {{"install", "deactivate", "superseded", "x"}, instmgr_op_deactivate, "ERROR: Invalid argument 3: x\n"},
        {{"install", "deactivate", "pkg", "a"}, instmgr_op_deactivate, "ERROR: Invalid argument 3: a\n"},
        {{"install", "remove", "inactive", "al"}, instmgr_op_remove, "ERROR: Invalid argument 3: al\n"},
        {{"install", "remove", "inactive", "all", "x"}, instmgr_op_remove, "ERROR: Invalid argument 4: x\n"},
        {{"install", "remove", "bad;name"}, instmgr_op_remove, "ERROR: Invalid argument 2: bad;name\n"},
        {{"install", "remove", "pkg", "a", "synchronous", "b"},
         instmgr_op_remove,
         "ERROR: Invalid argument 4: synchronous\n"},
        {{"install", "extract", "tar", "x.tar"}, instmgr_op_extract, "ERROR: Invalid argument 2: tar\n"},
        {{"install", "commit", "now"}, instmgr_op_commit, "ERROR: Invalid argument 2: now\n"},
        {{"install", "commit", "sdr", "now"}, instmgr_op_commit, "ERROR: Invalid argument 3: now\n"},
        {{"install", "verify", "package"}, instmgr_op_verify, "ERROR: Invalid argument 2: package\n"},
        {{"install", "add", "sorce", "/d", "a.rpm"}, instmgr_op_add, "ERROR: Invalid argument 2: sorce\n"},
        // The documented forms, the trailing words in any order.
        {{"install", "activate", "noprompt"}, instmgr_op_activate, nullptr},
        {{"install", "activate", "0x10000000"}, instmgr_op_activate, nullptr},
        {{"install", "deactivate", "pkg", "0", "a", "noprompt", "force"}, instmgr_op_deactivate, nullptr},
        {{"install", "deactivate", "superseded"}, instmgr_op_deactivate, nullptr},
        {{"install", "remove", "inactive", "all"}, instmgr_op_remove, nullptr},
        {{"install", "remove", "pkg", "0"}, instmgr_op_remove, nullptr},
        {{"install", "extract", "pkg", "x.tar"}, instmgr_op_extract, nullptr},
        {{"install", "commit"}, instmgr_op_commit, nullptr},
        {{"install", "verify", "packages"}, instmgr_op_verify, nullptr},
    };
    for (const auto &c : cases) {
        std::string words;
        for (const std::string &w : c.words)
            words += w + " ";
        SCOPED_TRACE(words);
        // Fresh for each case, so the text compared or printed belongs to this command.
        char err[512] = {};
        Cmd cmd(c.words);
        const uint64_t rc = c.entry(&cmd.rec, err, sizeof err);
        if (c.err != nullptr) {
            EXPECT_EQ(rc, kSyntax);
            EXPECT_STREQ(err, c.err);
            EXPECT_EQ(gl.op_in_progress, 0u);
            EXPECT_EQ(gl.fctx, nullptr);
        } else {
            EXPECT_EQ(rc, 0u) << err;
            EXPECT_NE(gl.fctx, nullptr);
        }
        // Called after refused commands too, when there is no operation, so ending has to be
        // harmless in that state. After a started one it is required, because a second start is
        // refused while one runs.
        instmgr_fsm_op_end();
    }
}

// Goes through the entry points one after the other in a single process, so each part has to leave
// no operation behind: either the refusal has ended it, or the test calls instmgr_fsm_op_end
// before the next start.
TEST_F(EntryTest, EntryPointsHandOverOrEndTheStart)
{
    char err[512] = {};
    // Four-word prepare clean: refused, nothing posted, nothing begun.
    Cmd clean4({"install", "prepare", "clean", "x"});
    EXPECT_EQ(instmgr_op_prepare(&clean4.rec, err, sizeof err), kSyntax);
    // The buffer is shared by the whole test. It is emptied before a call whose text is compared,
    // so that an earlier refusal cannot satisfy the check.
    err[0] = '\0';
    EXPECT_EQ(gl.op_in_progress, 0u);

    // Commit outside the default SDR is refused; the SDR form starts.
    gl.sdr_name = const_cast<char *>("sdr1");
    Cmd commit({"install", "commit"});
    // This refusal has a code of its own, neither kSyntax nor kFailed, so a caller can tell the
    // wrong SDR from a mistyped command.
    EXPECT_EQ(instmgr_op_commit(&commit.rec, err, sizeof err), 0x4010133fca100e3aULL);
    EXPECT_STREQ(err,
                 "System is not in default-sdr mode, please trigger \ninstall commit sdr \nto proceed with commit\n");
    EXPECT_EQ(gl.op_in_progress, 0u);
    // The keyword is taken in capitals here; the refusal above spells it in small letters.
    Cmd commit_sdr({"install", "commit", "SDR"});
    err[0] = '\0';
    ASSERT_EQ(instmgr_op_commit(&commit_sdr.rec, err, sizeof err), 0u);
    ASSERT_NE(gl.fctx, nullptr);
    EXPECT_EQ(gl.fctx->fsm_input.sdr_only, 1u);
    EXPECT_EQ(gl.fctx->fsm_input.action[0], static_cast<uint32_t>(INSTMGR_ACT_COMMIT));
    // event_sent at 1 shows that the start was handed to the state machine and not merely
    // recorded.
    EXPECT_EQ(gl.fctx->event_sent, 1u);

    // A second start while one runs is refused and leaves the first alone.
    instmgr_fsm_operation *running = gl.fctx;
    // The command itself is valid, and the running commit is the sole reason for its refusal. The
    // pointer comparison below proves that the commit's operation was neither ended nor replaced.
    Cmd verify({"install", "verify", "packages"});
    EXPECT_EQ(instmgr_op_verify(&verify.rec, err, sizeof err), kFailed);
    EXPECT_EQ(gl.fctx, running);
    EXPECT_EQ(gl.op_in_progress, 1u);
    instmgr_fsm_op_end();

    // A commit failing after its start ends it (no operation left behind).
    swdtest::write_file(root.path("/tmp/inst_ut_fail_commit_trigger"), "");
    EXPECT_EQ(instmgr_op_commit(&commit_sdr.rec, err, sizeof err), kFailed);
    EXPECT_EQ(gl.op_in_progress, 0u);
    EXPECT_EQ(gl.fctx, nullptr);

    Cmd verify_loc({"install", "verify", "packages", "location"});
    err[0] = '\0';
    // Leaving out the node after "location" gives kFailed, whereas an unknown word or a node that
    // cannot be read gives kSyntax below.
    EXPECT_EQ(instmgr_op_verify(&verify_loc.rec, err, sizeof err), kFailed);
    EXPECT_STREQ(err, "ERROR: verify, location keyword given but no location specified\n");
    EXPECT_EQ(gl.op_in_progress, 0u);
    // A word the verification does not honour is refused, not passed over.
    const std::pair<const char *, const char *> unhonoured[] = {
        {"repair", "ERROR: verify, repair is not supported: the verification only reports anomalies\n"},
        {"everything", "ERROR: verify, unknown option everything\n"},
    };
    for (const auto &[extra, text] : unhonoured) {
        Cmd verify_word({"install", "verify", "packages", extra});
        err[0] = '\0';
        EXPECT_EQ(instmgr_op_verify(&verify_word.rec, err, sizeof err), kSyntax) << extra;
        EXPECT_STREQ(err, text);
        EXPECT_EQ(gl.op_in_progress, 0u) << extra;
    }
    // A location that is neither a node's name (this router names none) nor
    // a node id in decimal is refused naming it, not read as node 0.
    for (const char *where : {"0/1/VM1", "0x30001", "65536x", "-1"}) {
        // The first node, 65536, is a valid decimal id, so the refusal has to come from the second
        // word, and the message must name that one. "65536x" would slip through a conversion that
        // stops at the first character that is no digit, and "-1" through one that wraps to an
        // unsigned value.
        Cmd verify_name({"install", "verify", "packages", "location", "65536", where});
        err[0] = '\0';
        EXPECT_EQ(instmgr_op_verify(&verify_name.rec, err, sizeof err), kSyntax) << where;
        EXPECT_EQ(std::string(err), "Invalid node " + std::string(where) + " : Please enter a valid location\n");
        EXPECT_EQ(gl.op_in_progress, 0u) << where;
    }

    // A remove that names nothing (a name where "id", "pkg" or "inactive"
    // belongs, or a mode word without items) is refused before it starts;
    // the inactive form needs no items.
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"install", "remove", "bad;name"}, {"install", "remove", "pkg"}, {"install", "remove"}}) {
        Cmd rm(words);
        EXPECT_EQ(instmgr_op_remove(&rm.rec, err, sizeof err), kSyntax) << words.back();
        EXPECT_EQ(gl.op_in_progress, 0u) << words.back();
        EXPECT_EQ(gl.fctx, nullptr) << words.back();
    }
    // argc counts the words as typed, while cli is the rebuilt text. The line therefore comes from
    // a command of three words although only two are shown.
    EXPECT_NE(log().find("ERROR! REMOVE command syntax error, argc=3, cli=install remove \n"), std::string::npos);
    // The same word count as the refused "install remove pkg", but "inactive" itself says what to
    // remove, so the operation starts and its event is sent.
    Cmd rm_inactive({"install", "remove", "inactive"});
    ASSERT_EQ(instmgr_op_remove(&rm_inactive.rec, err, sizeof err), 0u);
    EXPECT_EQ(gl.fctx->event_sent, 1u);
    instmgr_fsm_op_end();

    // Activate with packages runs prepare then activate.
    Cmd act({"install", "activate", "pkg", "0", "a", "b"});
    ASSERT_EQ(instmgr_op_activate(&act.rec, err, sizeof err), 0u);
    // One typed command becomes two actions in a fixed order. The package list is stored once in
    // the operation's input and keeps the order in which it was typed.
    EXPECT_EQ(gl.fctx->fsm_input.action_cnt, 2u);
    EXPECT_EQ(gl.fctx->fsm_input.action[0], static_cast<uint32_t>(INSTMGR_ACT_PREPARE));
    EXPECT_EQ(gl.fctx->fsm_input.action[1], static_cast<uint32_t>(INSTMGR_ACT_ACTIVATE));
    EXPECT_EQ(pkgs_of(gl.fctx), (std::vector<std::string>{"a", "b"}));
    instmgr_fsm_op_end();

    // A pattern waits for the inactive list instead of posting.
    Cmd wild({"install", "prepare", "pkg", "0", "a?"});
    ASSERT_EQ(instmgr_op_prepare(&wild.rec, err, sizeof err), 0u);
    // The start succeeds but stays on hold: event_sent remains 0 until the reply with the inactive
    // packages reaches the matching handler, which replaces the patterns with names and then sends
    // the event.
    EXPECT_EQ(gl.fctx->wildcard_pending, 1u);
    EXPECT_EQ(gl.fctx->event_sent, 0u);
    instmgr_fsm_op_end();

    // Add: no wildcards; then a VRF source.
    gl.pkg_fmt_info.is_new_pkg_fmt = 0;
    Cmd add_wild({"install", "add", "source", "/d", "p*.rpm"});
    err[0] = '\0';
    EXPECT_EQ(instmgr_op_add(&add_wild.rec, err, sizeof err), kFailed);
    // The console text has one newline more than the message, so the expected string ends in two.
    EXPECT_STREQ(con_output, "Install add doesn't support wildcard(s).\n\n");
    EXPECT_EQ(gl.op_in_progress, 0u);
    Cmd add_vrf({"install", "add", "source", "srv;mgmt/dir/f.rpm", "f.rpm"});
    ASSERT_EQ(instmgr_op_add(&add_vrf.rec, err, sizeof err), 0u);
    // The stored source no longer holds ";mgmt"; the VRF is kept apart and is read through
    // instmgr_get_add_vrf. The operation is left running for TearDown to end.
    EXPECT_STREQ(gl.fctx->add_source, "srv/dir/f.rpm");
    EXPECT_STREQ(instmgr_get_add_vrf(), "mgmt");
}

// The password has to survive in one place and appear in no other: add_source keeps it whole for
// the transfer, while the command text, which is what gets displayed, carries the mask. The log is
// searched for the bare password, so it is found in whatever form a line might print it.
TEST_F(EntryTest, NewFormatAddMasksThePasswordAndNeverLogsIt)
{
    char err[512] = {};
    Cmd add({"install", "add", "source", "scp://u:secret@h:/d", "f.rpm"});
    ASSERT_EQ(instmgr_op_add(&add.rec, err, sizeof err), 0u) << err;
    EXPECT_STREQ(gl.fctx->command, "install add source scp://u:******@h:/d f.rpm ");
    EXPECT_STREQ(gl.fctx->add_source, "scp://u:secret@h:/d");
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

// The source script gets the source on its descriptor only: with one
// package the command's last two words are the source and the package, and
// the source reaches the script's command line masked. A password holding
// ';' and '@' stays whole: its ';' names no VRF, it is masked entire.
TEST_F(EntryTest, SourceScriptNeverSeesThePasswordOnItsCommandLine)
{
    const std::string argv_file = root.path("/script_argv");
    swdtest::write_file(root.path("/pkg/bin/swtasks.py"),
                        "#!/bin/bash\nprintf '%s\\n' \"$@\" > " + argv_file + "\ncat <&\"$SWD_SECRET_FD\" > \"$5\"\n");
    // The written file has to be made executable before the daemon can start it as a program.
    std::filesystem::permissions(root.path("/pkg/bin/swtasks.py"), std::filesystem::perms(0755));
    // The ';' and the '@' inside the password are the characters that also separate the VRF and
    // the host, so code that splits at the first of either would cut the password in two.
    const std::string secret = "Pw7kQ;Zr4mX@Ln8vT";
    const std::string masked = "******"; // whatever the password's length
    // In the first source the ';' that names the VRF is the one after the last '@': "mgmt" is
    // taken out of the stored source but stays in the command text. The second has no such ';', so
    // its VRF is "default" although its password contains one.
    struct Case {
        std::string src, vrf, source, command;
    } cases[] = {
        {"sftp://u:" + secret + "@h;mgmt/d", "mgmt", "sftp://u:" + secret + "@h/d",
         "install add source sftp://u:" + masked + "@h;mgmt/d f.rpm "},
        {"http://u:" + secret + "@h:9/d", "default", "http://u:" + secret + "@h:9/d",
         "install add source http://u:" + masked + "@h:9/d f.rpm "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        char err[512] = {};
        Cmd add({"install", "add", "source", c.src, "f.rpm"});
        ASSERT_EQ(instmgr_op_add(&add.rec, err, sizeof err), 0u) << err;
        std::string argv = swdtest::read_file(argv_file);
        // Four arguments are fixed, and the fifth, the output file, is taken from the recorded
        // text itself. For "a\nb\n" the search starts before the final newline, finds the one
        // after "a", and yields "b\n". The comparison therefore also demands exactly five lines.
        // The masked source still includes the VRF part.
        EXPECT_EQ(argv, "get_modified_path\n-\n" + swd::instmgr_mask_source(c.src) + "\nf.rpm\n" +
                            argv.substr(argv.rfind('\n', argv.size() - 2) + 1));
        // The password is searched for in pieces, since a wrong split at ';' or '@' could expose a
        // part of it without the whole ever appearing. This also covers the fifth argument, which
        // the comparison above accepts as it is.
        for (const char *piece : {"Pw7kQ", "Zr4mX", "Ln8vT"})
            EXPECT_EQ(argv.find(piece), std::string::npos) << argv;
        EXPECT_STREQ(gl.fctx->command, c.command.c_str());
        EXPECT_STREQ(gl.fctx->add_source, c.source.c_str());
        EXPECT_STREQ(instmgr_get_add_vrf(), c.vrf.c_str());
        for (const char *piece : {"Pw7kQ", "Zr4mX", "Ln8vT"})
            EXPECT_EQ(log().find(piece), std::string::npos) << log();
        // Without this the second source would be refused because an operation is already running.
        instmgr_fsm_op_end();
    }
}

TEST_F(EntryTest, WildcardsAgainstTheInactiveListAndTheRepository)
{
    // The reply points into these strings, so they have to live as long as it is used. "pkg-a" is
    // listed twice on purpose, once for each VM type.
    std::vector<std::string> names = {"pkg-a", "pkg-b", "other", "pkg-a", "pXg-c"};
    std::vector<wirec_tolv_pkg_entry> entries(names.size());
    // Runs parallel to the entries: element i is the VM type of package i, which makes the first
    // "pkg-a" type 3 and the second type 2.
    std::vector<uint32_t> vms = {3, 2, 3, 2, 3};
    for (size_t i = 0; i < names.size(); ++i) {
        entries[i].name = names[i].data();
        WIREC_SET(&entries[i], 1);
    }
    wirec_tolv_sdr_get_inactive_reply reply{};
    reply.pkgs = entries.data();
    reply.pkgs_cnt = static_cast<uint32_t>(entries.size());
    reply.vm_types = vms.data();
    reply.vm_types_cnt = static_cast<uint32_t>(vms.size());

    instmgr_fsm_operation *op = op_with({"pkg-*", "lit", "p.g-c*"});
    instmgr_fsm_match_wild_card_against_inact_repo(&reply, 1, 0, &op->cxt);
    // Checked before op is read again: a handler that finds no match ends the operation, and op
    // would then no longer be valid.
    ASSERT_EQ(gl.fctx, op);
    // "pkg-*" gives pkg-b and a single pkg-a, the one from the second entry, as its place after
    // pkg-b and its repository 2 show. In "p.g-c*" the dot matches the X and is not taken
    // literally. "lit" has no wildcard, so it is kept without being in the reply, but it moves
    // behind the matches.
    EXPECT_EQ(pkgs_of(op), (std::vector<std::string>{"pkg-b", "pkg-a", "pXg-c", "lit"}));
    EXPECT_EQ(op->fsm_input.pkg_repos[1], 2u);
    EXPECT_EQ(op->event_sent, 1u);
    instmgr_fsm_op_end();

    op = op_with({"zz*"});
    instmgr_fsm_match_wild_card_against_inact_repo(&reply, 1, 0, &op->cxt);
    // With no match the handler reports to the operator and ends the operation itself, so op must
    // not be used from here on until it is assigned again.
    EXPECT_STREQ(con_output, "No matching packages found, aborting the operation\n");
    EXPECT_EQ(gl.op_in_progress, 0u);

    op = op_with({"pkg-*"});
    wirec_tolv_sdr_get_repo_inv_reply empty{};
    instmgr_fsm_match_wild_card_against_repo(&empty, 1, 0, &op->cxt);
    // The repository handler writes its message to the operation's log and not to con_output. The
    // log is found by operation number, so it can still be read after the operation has ended.
    EXPECT_NE(op_log().find("Pattern matching failed, aborting the operation\n"), std::string::npos);
    EXPECT_EQ(gl.op_in_progress, 0u);
}

TEST_F(EntryTest, SupersededWithTwoServicePacksDeactivatesTheLowerOne)
{
    std::string sp2 = "plat-sp2-1.0", sp3 = "plat-sp3-1.0";
    // The higher service pack is listed first, so picking sp2 shows that the names are compared
    // and the position in the list does not decide.
    char *sps[] = {sp3.data(), sp2.data()};
    gl.sdr_sw_profile.sdr.swp.sp_names = sps;
    gl.sdr_sw_profile.sdr.swp.sp_cnt = 2;
    instmgr_fsm_operation *op = op_with({});
    op->deact_sup_all = 1;
    // The reply names no superseded package at all, so the one found in the result comes from the
    // service packs in the SDR's profile.
    wirec_tolv_sdr_get_superseded_reply reply{};
    EXPECT_EQ(instmgr_fsm_deact_sup_all(&reply, 1, 0, &op->cxt), 0u);
    EXPECT_EQ(pkgs_of(op), std::vector<std::string>{sp2});
    // The profile points at arrays on this test's stack, so it is emptied before they go away.
    gl.sdr_sw_profile = {};

    // A failure other than the plane's refusal ends the begun start.
    instmgr_fsm_op_end();
    op = op_with({});
    // The second argument is 1 for a reply that succeeded and 0 for one that failed. The handler
    // ends the operation here, unlike in the success case, where the test had to.
    EXPECT_EQ(instmgr_fsm_deact_sup_all(&reply, 0, 0, &op->cxt), kFailed);
    EXPECT_EQ(gl.op_in_progress, 0u);
}

TEST_F(EntryTest, IssuSubCommandsPassThrough)
{
    // issu_cmd and last_cmd are the new and the previous ISSU command already recorded in the
    // operation. taken is the return value: 1 when the running ISSU accepts the sub-command, 0
    // when it does not.
    struct Case {
        const char *name;
        std::vector<std::string> words;
        uint32_t issu_cmd, last_cmd;
        int32_t taken;
        uint32_t user_abort;
        const char *op_log; // last line, nullptr: not checked
        bool deact = false; // an ISSU deactivation continues
    };
    // A clean-up counts as the user's abort only if no abort came before it: after command 7
    // user_abort stays 0, after 5 it becomes 1. The word in "no issu bit" is the run's 0x44000000
    // without 0x40000000. The first case is refused because the running operation is an activation
    // and the command is a deactivate.
    const Case cases[] = {
        {"deactivate during an activation",
         {"install", "deactivate", "pkg", "0x44000000"},
         5,
         0,
         0,
         0,
         "Out-of-sequence command\n"},
        {"no issu bit", {"install", "activate", "pkg", "0x04000000"}, 5, 0, 0, 0, nullptr},
        {"abort", {"install", "activate", "pkg", "0x41000000"}, 7, 5, 1, 1, nullptr},
        {"abort cleanup after an abort", {"install", "activate", "pkg", "0x43000000"}, 9, 7, 1, 0, nullptr},
        {"abort cleanup after a run", {"install", "activate", "pkg", "0x43000000"}, 9, 5, 1, 1, nullptr},
        {"abort of a deactivation", {"install", "deactivate", "pkg", "0x41000000"}, 5, 5, 1, 1, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        instmgr_fsm_operation *op = op_with({});
        // The recorded action decides whether an activate or a deactivate sub-command belongs to
        // the running operation.
        op->fsm_input.action[0] = c.deact ? INSTMGR_ACT_DEACTIVATE : INSTMGR_ACT_ACTIVATE;
        op->fsm_input.action_cnt = 1;
        op->fsm_issu_op.issu_cmd = c.issu_cmd; // set_activate_issu_variables' result
        op->fsm_issu_op.issu_last_cmd = c.last_cmd;
        op->fsm_issu_op.issu_deact = c.deact;
        gl.issu_op = 1;
        Cmd cmd(c.words);
        EXPECT_EQ(instmgr_issu_cmd_pass_through(&cmd.rec, 0), c.taken);
        EXPECT_EQ(op->fsm_op.user_abort, c.user_abort);
        if (c.deact) {
            // The deactivation's own options: the abort command, still a
            // deactivation.
            EXPECT_EQ(op->fsm_issu_op.issu_cmd, 7u);
            EXPECT_EQ(op->fsm_issu_op.issu_deact, 1u);
            EXPECT_NE(log().find("INSTALL DEACTIVATE ISSU operation continuing, CLI=(install deactivate pkg "
                                 "0x41000000 )"),
                      std::string::npos);
        }
        if (c.op_log != nullptr) {
            EXPECT_NE(op_log().find(c.op_log), std::string::npos);
        }
        instmgr_fsm_op_end();
    }
    // Looked for after the loop, which works because the daemon's log goes on growing while the
    // single operations end.
    EXPECT_NE(log().find("Non-ISSU action command received, blocking , CLI=(install activate pkg 0x04000000 )"),
              std::string::npos);

    // A sub-command while the director has not yet taken the previous one:
    // its queue refuses the record (22) and the operator is told why.
    instmgr_fsm_operation *op = op_with({});
    op->fsm_input.action[0] = INSTMGR_ACT_ACTIVATE;
    op->fsm_input.action_cnt = 1;
    gl.issu_op = 1;
    gl.sync_op = 1;
    // The number that the busy message must quote.
    gl.operation_id = 7;
    Cmd run({"install", "activate", "pkg", "0x44000000"});
    ASSERT_EQ(instmgr_issu_cmd_pass_through(&run.rec, 1), 1);
    // The context now points at the director's online event, which marks the sub-command as
    // pending. Sending the same record again returns 0, and the pointer has to stay unchanged, so
    // the refusal does not disturb the one that waits.
    EXPECT_EQ(op->cxt.evt_p, &gl.issudir_online) << "waits for the director";
    EXPECT_EQ(instmgr_issu_cmd_pass_through(&run.rec, 1), 0);
    // The operation log marks each continued line with its level.
    EXPECT_NE(op_log().find("ISSU director busy with operation 7. Cannot execute command:\nI install activate pkg "
                            "0x44000000 \n"),
              std::string::npos);
    EXPECT_EQ(op->cxt.evt_p, &gl.issudir_online) << "the first sub-command still waits";
}

// An activate after a prepare must match it: an ISSU prepare is activated by
// ISSU only, and an ISSU activate takes the prepare's packages.
TEST_F(EntryTest, ActivateAfterAnIssuPrepare)
{
    // Restart type 5 marks the finished prepare as an ISSU one. The file has to be there before
    // the arguments are processed, because that is when the activate is compared with it.
    swdtest::write_file(root.path("/var/log/install/instdb/prepare_chkpt"), "op_id 3\nstate done\nrestart_type 5\n");
    struct Case {
        const char *name;
        std::vector<std::string> words;
        uint64_t rc;
        const char *line; // on the console (con_output) or in the operation log
    };
    // The two cases fail for different reasons: the first has no ISSU bit and gets kFailed, the
    // second has the bit but names a package and gets kSyntax.
    const Case cases[] = {
        {"no issu bit, no items",
         {"install", "activate", "pkg", "0"},
         kFailed,
         "Error: Cannot perform install activate operation by non-ISSU, preparation is done with ISSU. Please select "
         "activate option accordingly."},
        {"issu naming packages",
         {"install", "activate", "pkg", "0x40000000", "a"},
         kSyntax,
         "Invalid syntax: No package name or id can be specified during install activate if prepare was executed "
         "previously.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the buffer of waiting console lines, so that the search below sees those of this
        // case.
        instmgr_log_flush_buffer_to_instcmd();
        ASSERT_EQ(instmgr_fsm_op_init(), 0u);
        Cmd cmd(c.words);
        EXPECT_EQ(ArgsRun(cmd, "ACTIVATE", 1, 3).rc, c.rc);
        // Console lines with no client attached wait in the offline buffer.
        std::string shown = op_log();
        for (uint32_t i = 0; i < instmgr_offline_buf.count; ++i)
            shown += instmgr_offline_buf.lines[i];
        EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
        instmgr_fsm_op_end();
    }
}

// An activate that asks for a reload after a prepare for a process restart is
// taken: the reload is forced, and the prepare checkpoint says so before the
// restart types are compared.
TEST_F(EntryTest, ReloadAskedAfterAProcessRestartPrepareIsForced)
{
    const std::string chkpt = "/var/log/install/instdb/prepare_chkpt";
    // Restart type 1 is the process restart that the prepare settled on; the reload asked for
    // below turns it into 3.
    swdtest::write_file(root.path(chkpt), "op_id 3\nstate done\nrestart_type 1\n");
    // Starts at 0, so the 1 checked below can come from nothing but the option word 0x10000000.
    gl.is_reload = 0;
    ASSERT_EQ(instmgr_fsm_op_init(), 0u);
    Cmd cmd({"install", "activate", "pkg", "0x10000000"});
    EXPECT_EQ(ArgsRun(cmd, "ACTIVATE", 1, 3).rc, 0u);
    EXPECT_EQ(gl.is_reload, 1u);
    EXPECT_EQ(gl.fctx->fsm_prep_op.restart_type, 3u);
    // The whole file is compared: the restart type changes from 1 to 3, while the operation number
    // and the state must come through the rewrite as they were.
    EXPECT_EQ(swdtest::read_file(root.path(chkpt)), "op_id 3\nstate done\nrestart_type 3\n");
    EXPECT_NE(log().find("User initiated force reload\n"), std::string::npos);
    instmgr_fsm_op_end();
    // The flag is global and outlives the operation, so it is cleared for the tests that follow in
    // the same process.
    gl.is_reload = 0;
}
} // namespace
