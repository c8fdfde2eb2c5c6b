// The management agent's actions of the SDR: every path of the action table
// dispatched through the generated table becomes the command line's argument
// vector; the start sequence with its gates, the wait for the new id and the
// answer; the ISSU v2 forms; the update's install command; the reload and
// add flags that belong to the action's operation.
//
// The test's entry points are registered in place of the daemon's, and the
// ISSU pass-through and the time-limit raise are wrapped: each records what
// it got and either answers as the test says or, for the starts that must
// run the daemon's own entry point, calls it.
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_entry.h"
#include "plane/instmgr_replies.h"
#include "platform.h"
#include "rcode.h"
#include "swd/format.hpp"
#include "views/instmgr_edm.h"
#include "views/instmgr_edm_action.h"
#include "views_support.hpp"

#include "parcel.h"
#include "regtree.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// One start as a test sees it. The strings are copies, so they can be read after the request is
// gone. `entry` is the operation's command word, or "issu_pass_through" for the wrapped
// pass-through, and `user` is "" when the request had no user name.
struct Call {
    std::string entry;
    std::vector<std::string> argv;
    std::string user;
};
// A case that reads more than one path clears this between reads when it counts starts, so that
// the size stands for the last read alone.
std::vector<Call> calls;
// The recorders append under this lock because a Reader runs the action on a thread of its own
// while the test's thread looks at `calls`.
std::mutex calls_mu;
std::condition_variable calls_cv;
// The seconds asked for in each raise of the time limit, in call order. It stays empty when an
// action is refused at the gate, passed to the running ISSU or answered with a predicted id.
std::vector<uint32_t> limits;
// When set, the recorder no longer raises gl.operation_id itself: the test has to supply the new
// id, or let the action's wait run out.
bool real_entries = false; // the daemon's own entry points run
// 0 is a start, and the recorder then raises gl.operation_id by one; another value is a refusal
// and leaves the id as it was.
uint64_t fake_rc = 0;      // what a faked entry point answers
// With 1 the command counts as taken and the answer carries the running operation's id; with 0 the
// action answers that the ISSU is in progress.
int32_t pass_rc = 1;       // what the ISSU pass-through answers

// The entry points start-up registered, by action.
std::map<uint32_t, instmgr_op_entry_t> registered;

// The test's entry point of operation `Action`, registered in place of the
// daemon's: records the call under the operation's command word.
template <uint32_t Action> uint64_t record(wirec_instcmd_install_operation_start *req, char *err, uint32_t len)
{
    // The user name may be NULL, which a std::string must not be built from, so it is recorded as
    // "".
    Call c{instmgr_op_kind_of(Action)->word, {}, req->user_name != nullptr ? req->user_name : ""};
    for (uint32_t i = 0; i < req->argc; ++i)
        c.argv.emplace_back(req->argv[i]);
    {
        // The lock covers the append alone and is released before the daemon's own entry point
        // runs, which may take its time.
        std::lock_guard lk(calls_mu);
        calls.push_back(c);
    }
    if (real_entries) {
        // SetUp fills `registered` for each action in k_recorders; at() throws for an action that
        // is not there instead of calling a null pointer.
        uint64_t rc = registered.at(Action)(req, err, len);
        calls_cv.notify_all();
        return rc;
    }
    // A started operation that got its id at once.
    if (fake_rc == 0)
        __atomic_add_fetch(&gl.operation_id, 1u, __ATOMIC_ACQ_REL);
    // The value goes back to the action unchanged, so a test can check the text the action makes
    // of a refusal.
    return fake_rc;
}

// An entry point is not told which action it serves, so each action gets its own instance of
// record(). SetUp registers these rows; an operation without a row here would keep the daemon's
// entry point and leave nothing in `calls`.
const std::pair<uint32_t, instmgr_op_entry_t> k_recorders[] = {
    {INSTMGR_ACT_ADD, record<INSTMGR_ACT_ADD>},           {INSTMGR_ACT_EXTRACT, record<INSTMGR_ACT_EXTRACT>},
    {INSTMGR_ACT_REMOVE, record<INSTMGR_ACT_REMOVE>},     {INSTMGR_ACT_PREPARE, record<INSTMGR_ACT_PREPARE>},
    {INSTMGR_ACT_ACTIVATE, record<INSTMGR_ACT_ACTIVATE>}, {INSTMGR_ACT_DEACTIVATE, record<INSTMGR_ACT_DEACTIVATE>},
    {INSTMGR_ACT_VERIFY, record<INSTMGR_ACT_VERIFY>},     {INSTMGR_ACT_COMMIT, record<INSTMGR_ACT_COMMIT>},
};

} // namespace

// The `__wrap_` prefix belongs to the linker's --wrap option, which sends calls of
// instmgr_issu_cmd_pass_through here. The C linkage keeps the symbol's name as the linker expects
// it, and the test has to be linked with that option for this function.
extern "C" int32_t __wrap_instmgr_issu_cmd_pass_through(wirec_instcmd_install_operation_start *req, uint32_t)
{
    Call c{"issu_pass_through", {}, req->user_name != nullptr ? req->user_name : ""};
    for (uint32_t i = 0; i < req->argc; ++i)
        c.argv.emplace_back(req->argv[i]);
    calls.push_back(c);
    return pass_rc;
}

// Wrapped at link time like the pass-through. It notes the requested seconds and reports success
// without touching a real request's limit.
extern "C" uint32_t __wrap_regtree_restart_timeout_edm(regtree_edm_req_t *, uint32_t seconds)
{
    limits.push_back(seconds);
    return 0;
}

// The generated dispatch table under test. ActionsTest::read() dispatches on it as it is,
// handler_of() on a copy with other handlers.
extern "C" const regtree_tgen_table_t instmgr_edm_action_tgen_data;

namespace
{

using viewstest::key_path;

// The handler entry a path reaches: the table's nodes with a recorder in
// every entry.
uint32_t g_reached = UINT32_MAX;
// A handler is not told its own index, so the index is part of the type: entry 5 of the recorder
// table is reach<5> and leaves 5 in g_reached. It starts nothing and sets no value.
template <uint32_t I> uint64_t reach(regtree_edm_req_t *, const regtree_edm_keys_t *)
{
    g_reached = I;
    return 0;
}
// Fills one entry for each index of the sequence: for 0, 1, 2 the vector has three entries and
// out[1].get is reach<1>. The `get` member alone is set, as the test dispatches reads.
template <uint32_t... I> std::vector<regtree_tgen_handler_t> recorders(std::integer_sequence<uint32_t, I...>)
{
    std::vector<regtree_tgen_handler_t> out(sizeof...(I));
    ((out[I].get = reach<I>), ...);
    return out;
}
// Tells which handler entry a path leads to without running the action. The copy of the table
// shares the nodes with the original, so the path is matched as in a real read; just the handler
// array is exchanged. The result is UINT32_MAX when no handler was reached.
uint32_t handler_of(const std::string &p)
{
    // Built once for all calls. The table may have at most 128 handlers, which the next check
    // holds, since a larger index would lead past the end of this array; a table that outgrows it
    // needs a longer sequence here.
    static std::vector<regtree_tgen_handler_t> handlers = recorders(std::make_integer_sequence<uint32_t, 128>());
    EXPECT_LE(instmgr_edm_action_tgen_data.handler_count, handlers.size());
    regtree_tgen_table_t copy = instmgr_edm_action_tgen_data;
    copy.handlers = handlers.data();
    regtree_edm_req_t req{};
    // Without this, a path that reaches no handler would return the index left by the path before
    // it.
    g_reached = UINT32_MAX;
    backend_edm_get(&copy, &req, p.c_str(), &req.value, nullptr, nullptr);
    return g_reached;
}

// Joins words with '|' so that a whole argument vector compares as one string: {"install",
// "commit"} gives "install|commit". An empty word stays visible as two bars in a row, as in
// "install|activate||0x10000000".
std::string joined(const std::vector<std::string> &w)
{
    std::string out;
    for (size_t i = 0; i < w.size(); ++i)
        out += (i ? "|" : "") + w[i];
    return out;
}

// The answer a request got.
struct Reply {
    // The result of the dispatch itself. A refusal by the action is told by `log`, so a zero here
    // does not mean that an operation was started.
    uint64_t rc = 0;
    // Empty optionals stand for members the answer did not carry, which is different from a member
    // that is an empty string.
    std::optional<std::string> op_id, log;
};

// Declared ahead because the access struct must be known before the fixture names it as a friend.
class ActionsTest;
// Gives Reader, which does not derive from the fixture, a way to the fixture's protected read().
struct ActionsTestAccess {
    static Reply read(const std::string &p, uint32_t uid);
};

// Each test starts on a fresh router with default settings, the recorders registered and 7 as the
// last operation id. It uses the base fixture's default of all doors, so what the daemon's own
// entry points send out is recorded as well.
class ActionsTest : public swdtest::DaemonFixture
{
    friend struct ActionsTestAccess;

  protected:
    void SetUp() override
    {
        // The base goes first, since the steps below build on its root, on gl and on the rows of
        // the operation table.
        DaemonFixture::SetUp();
        // A platform_reload follows each change of the router in this fixture; without it the
        // platform's answers would still be those of the previous settings.
        router_.emplace(root, swd::RouterConf{});
        platform_reload();
        // Keeps what was registered before, so that a recorder can forward to it when real_entries
        // is set. The rows themselves are put back by the base class at TearDown.
        for (auto [action, recorder] : k_recorders)
            registered[action] = replace_op_entry(action, recorder);
        // These are globals of the process, not members of the fixture, so a test would otherwise
        // start with the records and answers of the one before.
        calls.clear();
        limits.clear();
        real_entries = false;
        fake_rc = 0;
        pass_rc = 1;
        // Points at a literal, not at heap memory, so nothing may free it; TearDown takes it out
        // again before the base class cleans up.
        gl.sdr_name = const_cast<char *>("default-sdr");
        // The kept console text is heap memory owned by this pointer, so it is freed before the
        // pointer is cleared.
        std::free(con_output);
        con_output = nullptr;
        xml_reload_sdr = 0;
        xml_install_add = 0;
        // With 7 as the last id, a successful start answers "8", the value most cases expect.
        set_last_id(7);
    }
    void TearDown() override
    {
        // A failed test may leave a text that no answer has taken.
        std::free(con_output);
        con_output = nullptr;
        // Cleared before the base's TearDown so that the literal set in SetUp is gone from gl by
        // then.
        gl.sdr_name = nullptr;
        xml_reload_sdr = 0;
        xml_install_add = 0;
        DaemonFixture::TearDown();
        // The router goes after the base's clean-up and before the reload, so the platform does
        // not keep this test's settings for the next one.
        router_.reset();
        platform_reload();
    }
    // The last id lives in two places that have to agree: the id file, from which an action takes
    // the last id, and gl.operation_id, in which the new one appears. Setting one alone would make
    // an action see a new id that no operation got, or miss one.
    void set_last_id(uint32_t id)
    {
        root.write(INSTMGR_OP_ID_FILE, std::to_string(id));
        gl.operation_id = id;
    }
    // Reads the path as the reader `uid` on the action data manager's table.
    static Reply read(const std::string &p, uint32_t uid = 0)
    {
        regtree_edm_req_t req{};
        req.op = REGTREE_EDM_OP_GET;
        req.path = p.c_str();
        // The action looks up this uid's name and starts the operation under it.
        req.peer_uid = uid;
        Reply r;
        r.rc = backend_edm_get(&instmgr_edm_action_tgen_data, &req, p.c_str(), &req.value, nullptr, nullptr);
        // An action that produced no value leaves the buffer NULL, and both members of the reply
        // stay empty.
        if (req.value.buffer != nullptr) {
            instmgr_operation_id rec{};
            // The decoder allocates the strings in `rec`. They are copied into the Reply before
            // parcel_free_indirections releases them, and the encoded buffer is freed separately.
            EXPECT_EQ(parcel_decode(req.value.buffer, req.value.length, &rec, &instmgr_operation_id_parcel), 0u);
            if (rec.OperationID != nullptr)
                r.op_id = rec.OperationID;
            if (rec.Log != nullptr)
                r.log = rec.Log;
            parcel_free_indirections(&rec, &instmgr_operation_id_parcel);
            std::free(req.value.buffer);
        }
        return r;
    }
    // The install command stand-in: writes its words, one a line, to a
    // FIFO that the test reads.
    void install_stub()
    {
        // A FIFO rather than a plain file lets the test wait for a command that runs in a process
        // of its own and tell from the end of the data that it has finished writing.
        fifo_ = root.path("/tmp/install.fifo");
        // mkfifo does not create directories, so this write puts the /tmp of the test's root in
        // place first.
        root.write("/tmp/.keep", "");
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // The quoted "$@" keeps each argument whole, spaces included, and printf puts each on its
        // own line, so a word must not contain a newline.
        root.write("/pkg/bin/install", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo_ + "'\n");
        ASSERT_EQ(::chmod(root.path("/pkg/bin/install").c_str(), 0755), 0);
    }
    // The words the install stand-in was started with (waits for it).
    std::vector<std::string> spawned_words()
    {
        std::vector<std::string> out;
        int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        std::string text;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Each wait is limited to 30 seconds (30000 ms); when it runs out, the loop ends with
            // what has arrived so far, and the caller's comparison fails instead of the test
            // hanging.
            if (::poll(&p, 1, 30000) <= 0)
                break;
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
                continue;
            }
            // A read of 0 bytes means that no writer has the FIFO open. With text in hand the
            // command is done; without any it may not have opened the FIFO yet, so the loop goes
            // on.
            if (n == 0 && !text.empty())
                break;
        }
        ::close(fd);
        // Takes the text up to each newline as one word: "source\n/d\n" gives "source" and "/d".
        // An empty argument gives an empty word, and a rest without a newline is dropped.
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }

    // Optional so that a test can drop the default router and set up one with other settings, as
    // the warm test does.
    std::optional<swdtest::ScopedRouter> router_;
    std::string fifo_;
};

// Defined after the fixture because the body needs the complete class.
Reply ActionsTestAccess::read(const std::string &p, uint32_t uid)
{
    return ActionsTest::read(p, uid);
}

// ---- argument vectors: every path of the action table ----

TEST_F(ActionsTest, EveryPathBuildsTheCommandLinesWords)
{
    install_stub();
    uint32_t loc = 0;
    // The last row expects the location as the decimal number of the node id, which this call
    // supplies; without it that row has nothing to compare with.
    ASSERT_EQ(nodeid_from_str_external("0/1/0/0", &loc), 0u);
    // A key of eight underscores marks a slot left empty. The ISSU v2 paths have ten slots ahead
    // of the one for ids, so ten markers and then "5#6" give the words "id", the flags, "5" and
    // "6". The "0" in front makes twelve keys in all.
    const std::string none10 = "________";
    std::vector<std::string> v2_ids(10, none10);
    v2_ids.push_back("5#6");
    std::vector<std::string> v2_keys{"0"};
    v2_keys.insert(v2_keys.end(), v2_ids.begin(), v2_ids.end());

    // The `entry` column is the entry point reached, which need not match the second word: the v2
    // deactivate forms run through "activate" with "deactivate" in their words. Word order matters
    // too: the activate forms put "force" before "replace", the update forms "replace" before
    // "force". A path whose last part is no known keyword, like "activate/x", takes it as a
    // package name.
    struct Row {
        std::string path;
        std::string entry; // "spawn": the install command's words
        std::string words;
    } rows[] = {
        {key_path("add/source", {"/d", "p"}), "add", "install|add|source|/d|p"},
        {key_path("update/source", {"/d", "p"}), "spawn", "source|/d|p|noprompt|aux"},
        {key_path("update-force/source", {"/d", "p"}), "spawn", "source|/d|p|force|noprompt|aux"},
        {key_path("update-replace/source", {"/d", "p"}), "spawn", "source|/d|p|replace|noprompt|aux"},
        {key_path("update-replace-force/source", {"/d", "p"}), "spawn", "source|/d|p|replace|force|noprompt|aux"},
        {key_path("update-replace-commit/source", {"/d", "p"}), "spawn", "source|/d|p|replace|commit|noprompt|aux"},
        {key_path("update-replace-commit-force/source", {"/d", "p"}), "spawn",
         "source|/d|p|replace|commit|force|noprompt|aux"},
        {key_path("update-warm/source", {"/d", "p"}), "spawn", "source|/d|p|noprompt|aux"},
        {key_path("update-warm-force/source", {"/d", "p"}), "spawn", "source|/d|p|force|noprompt|aux"},
        {key_path("update-warm-replace/source", {"/d", "p"}), "spawn", "source|/d|p|replace|noprompt|aux"},
        {key_path("update-warm-replace-force/source", {"/d", "p"}), "spawn", "source|/d|p|replace|force|noprompt|aux"},
        {"extract/packages/a", "extract", "install|extract|pkg|a"},
        {"remove/packages/a/b", "remove", "install|remove|pkg|a|b"},
        {"remove/ids/2/5", "remove", "install|remove|id|2|5"},
        {"removepackages/inactive", "remove", "install|remove|inactive"},
        {"removepackages/inactiveall", "remove", "install|remove|inactive|all"},
        {"prepare/packages/a", "prepare", "install|prepare|pkg|0x0|a"},
        {"prepare/ids/9", "prepare", "install|prepare|id|0x0|9"},
        {"prepare/issu/packages/a/b", "prepare", "install|prepare|pkg|0x40000000|a|b"},
        {"prepare/issu/ids/9", "prepare", "install|prepare|id|0x40000000|9"},
        {"prepare-force/ids/9", "prepare", "install|prepare|id|0x0|9|force"},
        {"prepare-force/packages/a", "prepare", "install|prepare|pkg|0x0|a|force"},
        {"prepareclean/clean", "prepare", "install|prepare|clean"},
        {"prepareclean/x", "prepare", "install|prepare|pkg|0x0|x"},
        {"activate/packages/a", "activate", "install|activate|pkg|0x0|a"},
        {"activate/packages/issuload/b", "activate", "install|activate|issu|0x48020000"},
        {"activate/ids/3", "activate", "install|activate|id|0x0|3"},
        {"activate/proc-restart/packages/a", "activate", "install|activate|pkg|0x20000000|a"},
        {"activate/proc-restart/ids/3", "activate", "install|activate|id|0x20000000|3"},
        {"activate/warm/packages/a", "activate", "install|activate|pkg|0x0|a"},
        {"activate/warm/ids/3", "activate", "install|activate|id|0x0|3"},
        {"activate/warm-force/packages/a", "activate", "install|activate|pkg|0x0|a|force"},
        {"activate/warm-force/ids/3", "activate", "install|activate|id|0x0|3|force"},
        {"activate/warm-replace/packages/a", "activate", "install|activate|pkg|0x0|a|replace"},
        {"activate/warm-replace/force/packages/a", "activate", "install|activate|pkg|0x0|a|force|replace"},
        {"activate/warm-replace/force/ids/3", "activate", "install|activate|id|0x0|3|force|replace"},
        {"activate/warm-replace/ids/3", "activate", "install|activate|id|0x0|3|replace"},
        {"activate/reload/packages/a", "activate", "install|activate|pkg|0x10000000|a"},
        {"activate/reload/force/packages/a", "activate", "install|activate|pkg|0x10000000|a|force"},
        {"activate/reload/force/ids/3/4", "activate", "install|activate|id|0x10000000|3|4|force"},
        {"activate/reload/ids/3", "activate", "install|activate|id|0x10000000|3"},
        {"activate/replace/ids/3", "activate", "install|activate|id|0x0|3|replace"},
        {"activate/replace/force/ids/3", "activate", "install|activate|id|0x0|3|force|replace"},
        {"activate/replace/force/packages/a/b", "activate", "install|activate|pkg|0x0|a|b|force|replace"},
        {"activate/replace/packages/a", "activate", "install|activate|pkg|0x0|a|replace"},
        {"activate/issu/packages/a", "activate", "install|activate|pkg|0x40020000|a"},
        {"activate/issu/ids/3", "activate", "install|activate|id|0x40020000|3"},
        {"activate/issuv2/1", "activate", "install|activate|issu|0x40020000"},
        {"activate/issuload/packages/a", "activate", "install|activate|pkg|0x48020000|a"},
        {"activate/issuload/ids/3", "activate", "install|activate|id|0x48020000|3"},
        {"activate/issuloadv2/0/a", "activate", "install|activate|pkg|0x48000000|a"},
        {"activate/issurun", "activate", "install|activate|issu|0x44000000"},
        {"activatepackage/reload", "activate", "install|activate||0x10000000"},
        {"activate/x", "activate", "install|activate|pkg|0x0|x"},
        {"activate-force/packages/a", "activate", "install|activate|pkg|0x0|a|force"},
        {"activate-force/ids/3", "activate", "install|activate|id|0x0|3|force"},
        {"activatepackage/activate", "activate", "install|activate"},
        {"activatepackage/warm", "activate", "install|activate"},
        {"activatepackage/activate-reload-force", "activate", "install|activate|0x10000000|force"},
        {"deactivate/packages/a", "deactivate", "install|deactivate|pkg|0x0|a"},
        {"deactivate/reload/packages/a", "deactivate", "install|deactivate|pkg|0x10000000|a"},
        {"deactivate/reload/ids/4", "deactivate", "install|deactivate|id|0x10000000|4"},
        {"deactivate/ids/4", "deactivate", "install|deactivate|id|0x0|4"},
        {"deactivate/issu/packages/a", "deactivate", "install|deactivate|pkg|0x40020000|a"},
        {"deactivate/issu/ids/4", "deactivate", "install|deactivate|id|0x40020000|4"},
        {"deactivate/issuv2/1", "activate", "install|deactivate|issu|0x40020000"},
        {"deactivate/issuload/packages/a", "deactivate", "install|deactivate|pkg|0x48020000|a"},
        {"deactivate/issuload/ids/4", "deactivate", "install|deactivate|id|0x48020000|4"},
        {key_path("deactivate/issuloadv2", v2_keys), "activate", "install|deactivate|id|0x48000000|5|6"},
        {"deactivate/issucleanup", "deactivate", "install|deactivate|issu|0x42000000"},
        {"deactivate/x", "deactivate", "install|deactivate|pkg|0x0|x"},
        {"deactivatepackages/anything", "deactivate", "install|deactivate|superseded"},
        {"commitpackage/commit", "commit", "install|commit"},
        {"commitpackage/commitsdr", "commit", "install|commit|sdr"},
        {"verify/packages", "verify", "install|verify|packages"},
        {"verify/x", "verify", "install|verify|packages"},
        {key_path("verifypkgs", {"0/1/0/0"}), "verify", "install|verify|packages|location|" + std::to_string(loc)},
    };
    std::set<uint32_t> reached;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        calls.clear();
        // The recorder raises gl.operation_id but not the id file, so both go back to 7 before
        // each row and each row can expect "8".
        set_last_id(7);
        Reply r = read(row.path);
        EXPECT_EQ(r.rc, 0u);
        EXPECT_EQ(r.log, std::nullopt);
        // Reading the words also waits for the spawned command, so one row's process cannot write
        // into the next row's read.
        if (row.entry == "spawn") {
            EXPECT_EQ(joined(spawned_words()), row.words);
            EXPECT_TRUE(calls.empty());
        } else {
            // ASSERT and not EXPECT, because the next lines read calls[0].
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].entry, row.entry);
            EXPECT_EQ(joined(calls[0].argv), row.words);
        }
        EXPECT_EQ(r.op_id, std::optional<std::string>("8"));
        // A second dispatch of the same path, with recorders in place of the handlers, so it
        // starts nothing.
        reached.insert(handler_of(row.path));
    }
    // Every handler entry of the table is reached by a row.
    for (uint32_t h = 0; h < instmgr_edm_action_tgen_data.handler_count; ++h)
        EXPECT_TRUE(reached.count(h)) << "no row reaches handler entry " << h;
}

// ---- the start sequence ----

// Runs a read on a thread of its own, as the action data manager's thread.
class Reader
{
  public:
    // Starts reading at once. Each Reader has to be joined before it goes out of scope, since
    // destroying a std::thread that is still joinable ends the process.
    Reader(std::string p, uint32_t uid = 0)
        : path_(std::move(p)), thread_([this, uid] { reply_ = ActionsTestAccess::read(path_, uid); })
    {
    }
    // The thread writes reply_ without a lock, so the reply may be read after the join and not
    // before.
    Reply join()
    {
        thread_.join();
        return reply_;
    }
    // Waits until the entry point was called and has returned.
    static void wait_for_entry()
    {
        std::unique_lock lk(calls_mu);
        calls_cv.wait(lk, [] { return !calls.empty(); });
    }

  private:
    std::string path_;
    Reply reply_;
    // Declared last on purpose: members are constructed in this order, and the thread uses path_
    // and reply_ as soon as it starts.
    std::thread thread_;
};

TEST_F(ActionsTest, WhileAnOperationRunsEveryGateRefusesWithItsId)
{
    install_stub();
    // This marks an operation as running with id 7, the id that each refusal has to name.
    gl.op_in_progress = 1;
    gl.operation_id = 7;
    // The texts are compared to the letter and differ by gate: the deactivatepackages path has two
    // spaces after the first sentence, and the ISSU v2 path has no "ERROR! " in front.
    struct Case {
        std::string path, log;
    } cases[] = {
        {"activate/packages/a",
         "ERROR! Could not start this install operation. Install operation 7 is still in progress\n"},
        {"commitpackage/commit",
         "ERROR! Could not start this install operation. Install operation 7 is still in progress\n"},
        {"deactivatepackages/x",
         "ERROR! Could not start this install operation.  Install operation 7 is still in progress\n"},
        {"activate/issuv2/1", "Could not start this install operation. Install operation 7 is still in progress\n"},
        {key_path("update/source", {"/d", "p"}),
         "ERROR! Could not start this install operation. Install operation 7 is still in progress\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = read(c.path);
        EXPECT_EQ(r.log, c.log);
        EXPECT_EQ(r.op_id, std::nullopt);
    }
    // Checked once after the loop, which does not clear the records, so this covers all five
    // paths.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(limits.empty());
    // A refused action must not leave the reload flag set, or it would act on the operation that
    // is already running.
    EXPECT_EQ(xml_reload_sdr, 0);
}

TEST_F(ActionsTest, ANormalStartWaitsForTheNewIdUnderTheRaisedLimit)
{
    // With the daemon's own entry point the operation really begins, but no id comes by itself, so
    // the reader stays in its wait until this test stores one.
    real_entries = true;
    Reader reader("commitpackage/commitsdr", 0);
    Reader::wait_for_entry();
    // The operation is begun; its id comes with the plane's lock.
    ASSERT_EQ(__atomic_load_n(&gl.op_in_progress, __ATOMIC_ACQUIRE), 1u);
    // The flag is set while the operation runs, before its id is known.
    EXPECT_EQ(xml_reload_sdr, 1);
    // The change from 7 to 8 is what the reader waits for, and it ends the wait.
    __atomic_store_n(&gl.operation_id, 8u, __ATOMIC_RELEASE);
    Reply r = reader.join();
    EXPECT_EQ(r.op_id, std::optional<std::string>("8"));
    EXPECT_EQ(r.log, std::nullopt);
    // Exactly one raise, to 3600 seconds, which is one hour.
    EXPECT_EQ(limits, std::vector<uint32_t>{3600});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(joined(calls[0].argv), "install|commit|sdr");
    // The requester is the reader (uid 0), not the daemon's user.
    ASSERT_NE(gl.fctx, nullptr);
    // The name comes from the password entry of the reader's uid, 0, by way of the request's user
    // name.
    EXPECT_STREQ(gl.fctx->user, "root");

    // Once that operation has ended, a question without a client takes its
    // default again.
    instmgr_fsm_op_end();
    // Ending the operation clears the flag, so the setting does not carry over to an operation
    // started by other means.
    EXPECT_EQ(xml_reload_sdr, 0);
    gl.op_in_progress = 1;
    // -1 stands for "not called yet", so a 0 below shows that the callback ran, and ran before the
    // query returned.
    int answer = -1;
    // The query takes a plain function pointer, so the lambda cannot capture `answer`; it reaches
    // it through this static pointer.
    static int *slot;
    slot = &answer;
    instmgr_fsm_query_yesno("Reload?", 0, [](uint32_t yes, const char *) { *slot = static_cast<int>(yes); });
    EXPECT_EQ(answer, 0);
    // Set by hand above, without a begun operation to end, so it is cleared by hand too.
    gl.op_in_progress = 0;
}

// The add flag (the add was started by an action, so its download does not
// fetch from the command client's node) belongs to the add the action began.
TEST_F(ActionsTest, TheAddFlagBelongsToTheAddTheActionBegan)
{
    // A refused start leaves it clear: a later add of a command client on
    // another node still fetches from that node.
    fake_rc = INSTMGR_RC_FAILED;
    Reply r = read(key_path("add/source", {"/d", "p"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(r.op_id, std::nullopt);
    EXPECT_EQ(xml_install_add, 0);

    // The add it begins holds it until its end.
    calls.clear();
    // fake_rc still holds the refusal, but a recorder does not look at it once real_entries is
    // set.
    real_entries = true;
    Reader reader(key_path("add/source", {"/d", "p"}));
    Reader::wait_for_entry();
    ASSERT_EQ(__atomic_load_n(&gl.op_in_progress, __ATOMIC_ACQUIRE), 1u);
    // Read with acquire because the flag was set on the reader's thread.
    EXPECT_EQ(__atomic_load_n(&xml_install_add, __ATOMIC_ACQUIRE), 1);
    __atomic_store_n(&gl.operation_id, 8u, __ATOMIC_RELEASE);
    EXPECT_EQ(reader.join().op_id, std::optional<std::string>("8"));
    // The end of the operation, and not the answer to the reader, is what clears the flag.
    instmgr_fsm_op_end();
    EXPECT_EQ(xml_install_add, 0);
}

TEST_F(ActionsTest, AnOperationThatEndsWithoutAnIdAnswersTheKeptConsoleText)
{
    // A begun operation is needed here, one that can end while the action still waits for its id.
    real_entries = true;
    Reader reader("commitpackage/commitsdr");
    Reader::wait_for_entry();
    // The plane refused the lock and no client was attached.
    __atomic_store_n(&con_output, strdup("X"), __ATOMIC_RELEASE);
    // Stored after the text, and with release, so that a reader that sees the operation ended also
    // sees the text to answer with.
    __atomic_store_n(&gl.op_in_progress, 0u, __ATOMIC_RELEASE);
    Reply r = reader.join();
    // The kept text "X" comes back behind "ERROR! ", and the action takes it out of con_output and
    // frees it, which is why the test made it with strdup.
    EXPECT_EQ(r.log, std::optional<std::string>("ERROR! X"));
    EXPECT_EQ(r.op_id, std::nullopt);
    EXPECT_EQ(con_output, nullptr);
}

TEST_F(ActionsTest, TheWaitForTheIdEndsWithTheRaisedLimit)
{
    // The operation begins and nobody supplies an id or ends it, so the read returns when its own
    // wait runs out. That is why it needs no Reader thread.
    real_entries = true;
    Reply r = read("commitpackage/commitsdr");
    EXPECT_EQ(r.op_id, std::nullopt);
    EXPECT_EQ(r.log, std::optional<std::string>("ERROR! The install operation was started but got no operation id "
                                                "within 3600 seconds\n"));
}

TEST_F(ActionsTest, RefusalsAndTheReadersUser)
{
    // A uid without a password entry starts as "unknown".
    uint32_t stranger = 54321;
    // The starting number may belong to a user on the machine that runs the test, so the loop
    // moves on to the first uid without a password entry.
    while (getpwuid(stranger) != nullptr)
        ++stranger;
    Reply r = read("prepare/packages/a", stranger);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].user, "unknown");
    EXPECT_EQ(r.op_id, std::optional<std::string>("8"));

    // `started` is the number of entry point calls expected: 1 where the entry point itself
    // refuses, 0 where the keys are rejected before it. The first two rows share a result code and
    // differ in `con`: a kept console text takes the place of the code's own text.
    struct Case {
        std::string path;
        uint64_t entry_rc;
        std::optional<std::string> con;
        std::optional<std::string> log;
        size_t started;
    } cases[] = {
        // The entry point refuses: its result's text, or the kept console text.
        {"activate/packages/a", INSTMGR_RC_FAILED, std::nullopt,
         swd::format("ERROR! Install activate Operation failed with:%s\n Please retry the operation",
                     kel_rcodes_strerror(INSTMGR_RC_FAILED)),
         1},
        {"activate/packages/a", INSTMGR_RC_FAILED, "no lock\n", "ERROR! no lock\n", 1},
        // Key checks before any start.
        {"extract/packages/a/b", 0, std::nullopt,
         "ERROR! Install extract commmand requires one package to be extracted. Syntax: install extract package ", 0},
        {"removepackages/all", 0, std::nullopt, "Error! Invalid tgen argument\n", 0},
        {"commitpackage/all", 0, std::nullopt,
         "ERROR! This is not install commit command Syntax: install commit (commit is passed as arg) ....\n", 0},
        {key_path("add/source", {"/d"}), 0, std::nullopt,
         "ERROR! Install add commmand requires atleast one package to add. Syntax: install add source <dir> "
         "package1 package2 ....\n",
         0},
        {"activatepackage/warm-force", 0, std::nullopt,
         "ERROR! 'install activate warm force' not supported on this platform", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        calls.clear();
        fake_rc = c.entry_rc;
        // A heap copy, since the answer takes over the text and frees it; the check at the end of
        // the loop shows that none is left for the next case.
        if (c.con)
            con_output = strdup(c.con->c_str());
        r = read(c.path);
        EXPECT_EQ(r.log, c.log);
        EXPECT_EQ(r.op_id, std::nullopt);
        EXPECT_EQ(calls.size(), c.started);
        EXPECT_EQ(con_output, nullptr);
    }

    // The id file cannot be read: nothing starts, neither member.
    calls.clear();
    // The presence of this file is what makes reading the id file fail; its content does not
    // matter.
    root.write("/tmp/inst_ut_read_op_id_failure", "");
    r = read("activate/packages/a");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(r.log, std::nullopt);
    EXPECT_EQ(r.op_id, std::nullopt);
}

TEST_F(ActionsTest, WarmFormsLeaveTheMarkerWhereSupported)
{
    swd::RouterConf conf;
    conf.warm_activate = true;
    // The default router from SetUp is dropped before the one with warm activation takes its
    // place, and the platform reads its settings again after that.
    router_.reset();
    router_.emplace(root, conf);
    platform_reload();
    const std::string marker = root.path("/tmp/adminquery.args");
    root.write("/tmp/.keep", "");
    root.write("/pkg/bin/adminquery", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + "'\nexit ${AQ_STATUS:-0}\n");
    ASSERT_EQ(::chmod(root.path("/pkg/bin/adminquery").c_str(), 0755), 0);

    Reply r = read("activatepackage/warm-force");
    // One line means one argument: the whole touch command is handed over as a single word.
    EXPECT_EQ(root.read("/tmp/adminquery.args"), "touch /tmp/warm_activate.txt\n");
    ASSERT_EQ(calls.size(), 1u);
    // On this platform "warm" is a word of its own in the command; with the default settings the
    // same path is refused.
    EXPECT_EQ(joined(calls[0].argv), "install|activate|warm|force");
    EXPECT_EQ(r.op_id, std::optional<std::string>("8"));

    calls.clear();
    swdtest::ScopedEnv fail("AQ_STATUS", "3");
    r = read("activate/warm/ids/3");
    // The marker comes before the start: when it cannot be created, no entry point is called.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(r.log, std::optional<std::string>("ERROR! Failed to create warm_activate.txt"));
}

// ---- ISSU v2, locations, running ISSU ----

TEST_F(ActionsTest, IssuV2AndLocationLimits)
{
    // A key can hold several names separated by '#', and an empty-slot marker among them is
    // skipped, so this one gives "a" and "b".
    Reply r = read("activate/issuv2/1/a#________#b");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(joined(calls[0].argv), "install|activate|pkg|0x40020000|a|b");
    // Answered from the id file at once: the last id plus one.
    EXPECT_EQ(r.op_id, std::optional<std::string>("8"));
    EXPECT_EQ(xml_reload_sdr, 0);

    // Nine markers fill the name slots after "a", which puts "5" in the slot for ids and so gives
    // both kinds at once.
    std::vector<std::string> ids_after(9, "________");
    std::vector<std::string> both{"1", "a"};
    both.insert(both.end(), ids_after.begin(), ids_after.end());
    both.push_back("5");
    // Builds "n1#n2#...#n31", one name more than the 30 allowed.
    std::string many;
    for (int i = 1; i <= 31; ++i)
        many += (i > 1 ? "#" : "") + ("n" + std::to_string(i));
    struct Case {
        std::string path;
        std::string log;
    } cases[] = {
        {key_path("activate/issuv2", both),
         "This install operation is not valid.  Specify either package names or operation ids, not both"},
        {"activate/issuv2/1/" + many,
         "This install operation is not valid.  Specify at most 30 package names or operation ids\n"},
        {key_path("verifypkgs", {"0/1/0/0", "bogus"}), "Invalid node bogus : Please enter a valid location\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        calls.clear();
        r = read(c.path);
        EXPECT_EQ(r.log, c.log);
        EXPECT_EQ(r.op_id, std::nullopt);
        EXPECT_TRUE(calls.empty());
    }
    // Thirty names are taken.
    calls.clear();
    // Cutting at the last '#' drops "n31" and leaves 30 names, just at the limit.
    r = read("deactivate/issuv2/0/" + many.substr(0, many.rfind('#')));
    ASSERT_EQ(calls.size(), 1u);
    // 30 names after four leading words: install, deactivate, the kind and the flags.
    EXPECT_EQ(calls[0].argv.size(), 34u);
}

TEST_F(ActionsTest, ARunningIssuTakesTheCommandOnThePrimary)
{
    // An ISSU is running with this side in role 1, the one that may take commands; role 2 further
    // down is refused.
    gl.issu_op = 1;
    gl.issu_role = 1;
    gl.operation_id = 12;
    Reply r = read("activate/packages/a");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "issu_pass_through");
    // The running operation's own id, not the next one: the command joins operation 12, and no
    // wait or raised limit is needed.
    EXPECT_EQ(r.op_id, std::optional<std::string>("12"));
    EXPECT_TRUE(limits.empty());

    pass_rc = 0;
    r = read("deactivate/issucleanup");
    const std::string busy = "ERROR! Could not start this install operation. ISSU operation 12 is in progress.\n";
    // When the pass-through does not take the command, the same text is put into both members, the
    // id as well as the log.
    EXPECT_EQ(r.op_id, busy);
    EXPECT_EQ(r.log, busy);

    gl.issu_role = 2;
    // Cleared because the two reads above were both recorded by the pass-through; in role 2 it
    // must not be called at all.
    calls.clear();
    r = read("activate/packages/a");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(r.log, std::optional<std::string>("ERROR! Could not start this install operation from this VM. Please "
                                                " execute command from primary VM\n"));
    gl.issu_op = 0;
    gl.issu_role = 0;
}

// ---- update ----

TEST_F(ActionsTest, UpdateStartsTheInstallCommandByItsWordsInASessionOfItsOwn)
{
    // Makes the FIFO and an executable command, whose text is then replaced. No chmod follows, so
    // the new text relies on the mode set here. The sixth field of /proc/<pid>/stat is the session
    // id, and a process whose session id equals its own pid leads that session, which the script
    // reports as "own-session".
    install_stub();
    // The stand-in also says whether it leads a session of its own.
    root.write("/pkg/bin/install", "#!/bin/sh\nread -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
                                   "{ printf '%s\\n' \"$@\"; [ \"$sid\" = \"$$\" ] && echo own-session; } > '" +
                                       fifo_ + "'\n");
    // This file would appear if a shell ever interpreted the package name "p;touch ...", so its
    // absence shows that the name was passed on as one plain word. The check comes after
    // spawned_words(), when the command has run.
    const std::string touched = root.path("/tmp/M");
    Reply r = read(key_path("update-replace-commit-force/source", {"/dir", "p;touch " + touched}));
    EXPECT_EQ(joined(spawned_words()),
              "source|/dir|p;touch " + touched + "|replace|commit|force|noprompt|aux|own-session");
    EXPECT_FALSE(std::filesystem::exists(touched));
    // Predicted, not waited for: the last id plus one.
    EXPECT_EQ(r.op_id, std::optional<std::string>("8"));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(limits.empty());

    // Forty long names grow the command without losing one.
    std::vector<std::string> keys{"/dir"};
    // Each name is 60 letters and a number. The letters repeat after 26 names, so the number keeps
    // names 0 and 26 apart.
    for (int i = 0; i < 31; ++i)
        keys.push_back(std::string(60, static_cast<char>('a' + i % 26)) + std::to_string(i));
    r = read(key_path("update/source", keys));
    std::vector<std::string> words = spawned_words();
    // The directory and 31 names are 32 keys; with "source" in front and "noprompt", "aux" and
    // "own-session" behind, that makes 36 words. Taking off the first one and the last three has
    // to give back the keys in order.
    ASSERT_EQ(words.size(), keys.size() + 4);
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end() - 3), keys);
}

} // namespace
