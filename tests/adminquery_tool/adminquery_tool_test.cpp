// adminquery against a data manager the test serves under
// "/oper/tolv-instmgr/gl/": what it prints and its exit status for the
// answers of the command item and of the package views, and for reads that
// fail.
#include "operschema_records.h"
#include "parcel.h"
#include "regtree.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char *k_root = "/oper/tolv-instmgr/gl/";

// One prepared reply. A code other than 0 becomes the result of the read, and kind and bytes are
// then ignored.
struct Answer {
    uint32_t code = 0;
    uint32_t kind = REGTREE_KIND_PARCEL;
    std::string bytes;
};

// The data manager calls serve on its own thread while the test changes the answers, so this lock
// guards both the map and the list of paths.
std::mutex answers_mu;
std::map<std::string, Answer> answers;
std::vector<std::string> paths_read;

uint32_t serve(regtree_edm_req_t *, void *, const char *path, regtree_value_t *value, uint32_t *, void **)
{
    std::lock_guard lk(answers_mu);
    // The path is noted before the lookup, so a read without an answer shows up too. It comes
    // without the k_root prefix, as in "active/0".
    paths_read.push_back(path);
    auto it = answers.find(path);
    if (it == answers.end())
        return REGTREE_NO_DATA;
    if (it->second.code != 0)
        return it->second.code;
    value->kind = it->second.kind;
    value->length = static_cast<uint32_t>(it->second.bytes.size());
    // The value gets its own copy, so it does not depend on the map once the lock is released.
    value->buffer = std::malloc(it->second.bytes.size());
    std::memcpy(value->buffer, it->second.bytes.data(), it->second.bytes.size());
    return 0;
}

template <typename Rec> std::string encoded(const Rec &rec, const parcel_descriptor &desc)
{
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(parcel_encode(&buf, &len, &rec, &desc), 0u);
    // The length is passed along because encoded bytes may contain zeros, at which a plain C
    // string would end.
    std::string out(static_cast<const char *>(buf), len);
    std::free(buf);
    return out;
}

std::string command_answer(const char *response, int32_t error)
{
    admin_output out{};
    out.Response = const_cast<char *>(response);
    out.Error = error;
    return encoded(out, admin_output_parcel);
}

// status stays -1 when the program did not start or was ended by a signal, which no expected exit
// status equals.
struct Result {
    int status = -1;
    std::string out, err;
};

std::string read_all(int fd)
{
    std::string s;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

// Runs adminquery with these words (an argument vector, no shell).
Result adminquery(const std::vector<std::string> &words)
{
    std::string prog = std::string(SWD_BUILD_DIR) + "/bin/adminquery";
    // argv points into prog and copies, so both must stay alive and unchanged until the spawn.
    // copies is complete before its addresses are taken, since growing it could move the strings.
    std::vector<char *> argv{prog.data()};
    std::vector<std::string> copies(words);
    for (std::string &w : copies)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps the pipes' own descriptors out of the program; the duplicates on 1 and 2
    // do not carry the flag and stay open.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    Result r;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends had to be closed in this process first, otherwise the pipes would never reach
    // end of file and read_all would not return.
    r.out = read_all(out[0]);
    r.err = read_all(err[0]);
    int st = 0;
    // The wait comes after the reading: a child blocked on a full pipe would not exit while its
    // parent waited.
    if (rc == 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    return r;
}

class AdminQuery : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        {
            // The answers are globals and would otherwise carry over from the test before.
            std::lock_guard lk(answers_mu);
            answers.clear();
            paths_read.clear();
        }
        // Set before the data manager starts and inherited by adminquery through environ, so both
        // see the same run directory.
        run_dir.emplace("SWDEPLOY_RUN_DIR", root.path("/run"));
        ASSERT_EQ(regtree_install_library_marker(), 0u);
        ASSERT_EQ(dm.start(k_root, serve), "");
    }
    void TearDown() override { dm.stop(); }
    void answer(const std::string &path, Answer a)
    {
        std::lock_guard lk(answers_mu);
        answers[path] = std::move(a);
    }
    std::vector<std::string> read_paths()
    {
        std::lock_guard lk(answers_mu);
        return paths_read;
    }
    std::optional<swdtest::ScopedEnv> run_dir;
    swdtest::DataManagerThread dm;
};

TEST_F(AdminQuery, CommandAnswersGiveOutputAndStatus)
{
    // The command reaches the plane string-encoded, with the shell's
    // redirection of error output after the encoding.
    const std::string item = "command/ls %2Ftmp%2Fa%25b 2>&1";
    // Output and status are decided apart: error 0 prints and exits 0, error 1 prints and exits
    // 255, and error 7 exits 255 without printing its response.
    struct Case {
        const char *name;
        Answer answer;
        int status;
        std::string out;
    } cases[] = {
        {"success", {0, REGTREE_KIND_PARCEL, command_answer("a\nb", 0)}, 0, "a\nb"},
        {"success without output", {0, REGTREE_KIND_PARCEL, command_answer(nullptr, 0)}, 0, ""},
        {"failed command", {0, REGTREE_KIND_PARCEL, command_answer("ls: cannot access", 1)}, 255, "ls: cannot access"},
        {"neither success nor failure", {0, REGTREE_KIND_PARCEL, command_answer("x", 7)}, 255, ""},
        {"failed read", {REGTREE_FAILURE, REGTREE_KIND_PARCEL, ""}, 255, ""},
        {"undecodable answer", {0, REGTREE_KIND_PARCEL, "\x01\x02"}, 255, ""},
        {"answer of another kind", {0, REGTREE_KIND_TEXT, std::string("text", 5)}, 255, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(item, c.answer);
        Result r = adminquery({"ls /tmp/a%b"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(read_paths().front(), item);
}

TEST_F(AdminQuery, PackageViews)
{
    instmgr_tolv_show_inst_act_row act[2] = {};
    act[0].ErrorMessage = const_cast<char *>("");
    act[0].Location = const_cast<char *>("0/RP0");
    act[0].NodeType = const_cast<char *>("RP");
    act[0].NumberOfActivePackages = 2;
    act[0].ActivePackages = const_cast<char *>("a-1.0-r1\nb-2.0-r1\n");
    // This entry has a message and no node data, and the output expected for active shows nothing
    // of it.
    act[1].ErrorMessage = const_cast<char *>("node 0/LC1 did not answer");
    instmgr_tolv_show_inst_act_td active{};
    active.ActivePackageInfo = {2, act};
    answer("active/0", {0, REGTREE_KIND_PARCEL, encoded(active, instmgr_tolv_show_inst_act_td_parcel)});

    instmgr_tolv_show_inst_commit_row com{};
    com.ErrorMessage = const_cast<char *>("only a message");
    instmgr_tolv_show_inst_commit_td committed{};
    committed.CommittedPackageInfo = {1, &com};
    answer("committed/0", {0, REGTREE_KIND_PARCEL, encoded(committed, instmgr_tolv_show_inst_commit_td_parcel)});

    install_log log{};
    log.Log = const_cast<char *>("2 inactive package(s) found:\n    a\n    b\n");
    answer("inactive/0", {0, REGTREE_KIND_PARCEL, encoded(log, install_log_parcel)});
    // commit is not one of the view words, so it is read through the command item like any other
    // command.
    answer("command/commit 2>&1", {0, REGTREE_KIND_PARCEL, command_answer("ran commit", 0)});

    // The leading blank stands before the whole text, not before each line: a-1.0-r1 is indented
    // and b-2.0-r1 is not.
    struct Case {
        const char *word;
        int status;
        std::string out;
    } cases[] = {
        {"active", 0, " Node 0/RP0 [RP]\n    Active Packages: 2\n a-1.0-r1\nb-2.0-r1\n"},
        // An entry that carries only a message prints nothing.
        {"committed", 0, ""},
        {"inactive", 0, " 2 inactive package(s) found:\n    a\n    b\n"},
        {"commit", 0, "ran commit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        Result r = adminquery({c.word});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    // The exact list also shows that a run makes a single read.
    EXPECT_EQ(read_paths(), (std::vector<std::string>{"active/0", "committed/0", "inactive/0", "command/commit 2>&1"}));

    // A view the data manager cannot give fails.
    answer("active/0", {REGTREE_NO_DATA, REGTREE_KIND_PARCEL, ""});
    EXPECT_EQ(adminquery({"active"}).status, 255);
}

TEST_F(AdminQuery, NoWordOrNoSystemDatabaseFails)
{
    Result r = adminquery({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: adminquery"), std::string::npos);

    answer("command/true 2>&1", {0, REGTREE_KIND_PARCEL, command_answer("", 0)});
    // This run must succeed first, so that the later failure can be put down to the removed
    // marker.
    ASSERT_EQ(adminquery({"true"}).status, 0);
    ASSERT_EQ(::unlink(root.path(REGTREE_LIBRARY_MARKER).c_str()), 0);
    r = adminquery({"true"});
    EXPECT_EQ(r.status, 255);
    // The one path is from the successful run; the run without words read nothing either.
    EXPECT_EQ(read_paths().size(), 1u) << "nothing is read without the system database";
}
} // namespace
