// adminexec and ttyhold run as the daemon and the operator run them: each a
// process of its own, its output and exit status read back. adminexec talks
// to a scripted administration plane at the router's admin endpoint.
#include "events_test_util.h"
#include "scripted_peer.hpp"
#include "swd_test_support.h"
#include "tolv_instmgr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

using tolvtest::Rec;
using tolvtest::Request;
using tolvtest::ScriptedPeer;

namespace
{

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a program of the build with its words (none of them quoted by a
// shell), standard input from /dev/null; both output streams are read.
Ran run(const std::string &program, const std::vector<std::string> &words)
{
    // Bounded: a program that never hears from the plane fails the test
    // instead of hanging it.
    std::string cmd = "timeout 60 " + std::string(SWD_BUILD_DIR) + "/bin/" + program;
    for (const std::string &w : words)
        cmd += " '" + w + "'";
    cmd += " </dev/null 2>&1";
    Ran r;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class AdminTools : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        run_dir_.emplace("SWDEPLOY_RUN_DIR", root.path("/run"));
        swd::RouterConf conf;
        conf.admin_endpoint = "127.1.255.1:7950";
        router_.emplace(root, conf);
        plane_.start();
        peer_ = std::make_unique<ScriptedPeer>(plane_.loop(),
                                               msgchan_endpoint_t{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, 0x7f01ff01, 7950});
        ASSERT_TRUE(peer_->ok());
    }
    void TearDown() override { peer_.reset(); }
    // The plane answers the execute-command request with this error text
    // and output (absent when nullopt), or with a failing status.
    void answer(std::optional<std::string> errmsg, std::optional<std::string> output, int32_t status = 0)
    {
        peer_->on(TOLV_KIND_sdr_execute_cmd, [=](ScriptedPeer &p, const Request &r, const void *) {
            if (status != 0) {
                p.reply_later(r, nullptr, status);
                return;
            }
            auto reply = std::make_shared<Rec>(tolv_instmgr_record_desc(TOLV_KIND_sdr_execute_cmd, 1));
            auto *rec = reply->as<wirec_tolv_sdr_execute_cmd_reply>();
            if (errmsg) {
                rec->errmsg = strdup(errmsg->c_str());
                WIREC_SET(rec, 2);
            }
            if (output) {
                rec->output = strdup(output->c_str());
                WIREC_SET(rec, 3);
            }
            p.reply_later(r, reply);
        });
    }
    std::vector<Request> requests()
    {
        std::lock_guard g(peer_->seen.mutex());
        return peer_->requests;
    }

    std::optional<swdtest::ScopedEnv> run_dir_;
    std::optional<swdtest::ScopedRouter> router_;
    evtest::LoopThread plane_{"plane"};
    std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(AdminTools, AdminexecPrintsTheOutputOrTheErrorAndSaysWhichByItsStatus)
{
    struct Case {
        std::optional<std::string> errmsg, output;
        int32_t status;
        std::vector<std::string> words;
        Ran expect;
    } cases[] = {
        {std::nullopt, "name:ip:50:1024", 0, {"tol_dir_usage_in_pcent /tmp"}, {0, "name:ip:50:1024\n"}},
        {"refused", "ignored", 0, {"rm -rf /", "7"}, {255, "refused\n"}},
        {std::nullopt, std::nullopt, 0, {"true"}, {0, "\n"}},
        {std::nullopt, std::nullopt, -5, {"true"}, {255, "5\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0]);
        answer(c.errmsg, c.output, c.status);
        const size_t before = requests().size();
        Ran r = run("adminexec", c.words);
        EXPECT_EQ(r.status, c.expect.status);
        EXPECT_EQ(r.out, c.expect.out);
        std::vector<Request> seen = requests();
        ASSERT_EQ(seen.size(), before + 1);
        const Request &q = seen.back();
        EXPECT_EQ(q.kind, TOLV_KIND_sdr_execute_cmd);
        EXPECT_EQ(q.claimed_by, "inst_reimage");
        EXPECT_GT(q.claimed_pid, 0);
        EXPECT_NE(q.claimed_pid, static_cast<int32_t>(getpid()));
        // The request names only the requester: the rest of the header is absent.
        Rec want(tolv_instmgr_record_desc(TOLV_KIND_sdr_execute_cmd, 0));
        auto *w = want.as<wirec_tolv_sdr_execute_cmd_req>();
        w->hdr.requester_pid = q.claimed_pid;
        w->hdr.requester_name = strdup("inst_reimage");
        WIREC_SET(&w->hdr, 6);
        WIREC_SET(&w->hdr, 7);
        WIREC_SET(w, 1);
        w->cmd = strdup(c.words[0].c_str());
        WIREC_SET(w, 2);
        w->action = c.words.size() > 1 ? 7 : 0;
        WIREC_SET(w, 3);
        EXPECT_EQ(q.bytes, tolvtest::bytes_of(tolv_instmgr_record_desc(TOLV_KIND_sdr_execute_cmd, 0), w));
    }
    // Three words: refused before any connection.
    const size_t before = requests().size();
    EXPECT_EQ(run("adminexec", {"a", "1", "b"}).status, 255);
    EXPECT_EQ(requests().size(), before);
}

// With no plane to answer, adminexec gives up at its limit (300 s of its
// clock, scaled here) with one line, instead of waiting for ever.
TEST_F(AdminTools, AdminexecWithoutAPlaneEndsAtItsLimit)
{
    peer_.reset();
    swdtest::ScopedEnv scale("SWDEPLOY_CLOCK_SCALE", "1000");
    Ran r = run("adminexec", {"true"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "adminexec: no connection to the administration plane within 300 seconds: No such file or "
                     "directory\n");
}

// A plane that refuses this user is not waited for: one line says so.
TEST_F(AdminTools, AdminexecRefusedByThePlaneSaysSoAtOnce)
{
    peer_->run([&] { tolv_instmgr_server_set_handshake_status(peer_->server(), TOLV_INSTMGR_REFUSE_CRED); });
    Ran r = run("adminexec", {"true"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "adminexec: the administration plane refused the connection: Permission denied\n");
    EXPECT_TRUE(requests().empty());
}

TEST_F(AdminTools, TtyholdSuspendsAndResumesByItsWord)
{
    // The programs' standard input is no terminal: their count is "notty".
    root.write("/var/run/.keep", "");
    auto suspensions = [this] { return root.read("/var/run/ttyctl/notty"); };
    // A word that is not wholly 1 or 2 is refused, also one that would
    // wrap or be read past a sign, blank or trailing character.
    for (const char *word : {"3", "4294967297", "-4294967295", "1x", " 1", "+1", "", "18446744073709551617"})
        EXPECT_EQ(run("ttyhold", {word}).status, 1) << word;
    EXPECT_FALSE(std::filesystem::exists(root.path("/var/run/ttyctl/notty")));
    EXPECT_EQ(run("ttyhold", {}).status, 1);
    EXPECT_EQ(run("ttyhold", {"1"}).status, 0);
    EXPECT_EQ(suspensions(), "1\n");
    // 0x2 is read as hexadecimal: the suspension is resumed.
    EXPECT_EQ(run("ttyhold", {"0x2"}).status, 0);
    EXPECT_EQ(suspensions(), "0\n");
    // Nothing left to resume: the timer's own result.
    EXPECT_EQ(run("ttyhold", {"2"}).status, EALREADY & 0xff);
}

} // namespace
