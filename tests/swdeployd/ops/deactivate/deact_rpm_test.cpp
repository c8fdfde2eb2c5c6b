// The deactivate's rpm removal test on the daemon's reactor with a manual
// clock: rpm by argument vector off the reactor, its refusal and its output,
// and a stand-in rpm that never ends: killed at its limit, the database's
// stale locks removed, run once more, and the deactivation failed when it
// hangs again.
#include "peers_fixture.hpp"

#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_fsm_track.h"
#include "ops/deactivate/instmgr_deact_rpm.h"
#include "ops/deactivate/instmgr_deactivate.h"
#include "plane/instmgr_replies.h"
#include "tstamp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr uint64_t k_second = 1'000'000'000ull;
constexpr uint32_t k_ip1 = 0x0a000005;

// How the step ended: the event posted (a failure), or the state timer the
// agents' round starts (the removal accepted).
std::mutex mu;
std::condition_variable cv;
std::vector<std::string> ends;

void note_end(std::string what)
{
    {
        std::lock_guard g(mu);
        ends.push_back(std::move(what));
    }
    cv.notify_all();
}
int32_t post_kept(const char *, int, instmgr_fsm_poster_t, uint32_t event)
{
    note_end("event " + std::to_string(event));
    return 0;
}
void timer_kept(int32_t seconds)
{
    note_end("timer " + std::to_string(seconds));
}

class DeactRpmTest : public peerstest::DaemonTest
{
  protected:
    DeactRpmTest() : DaemonTest(swdtest::door_log | swdtest::door_agents | swdtest::door_plane) {}
    void SetUp() override
    {
        DaemonTest::SetUp();
        {
            std::lock_guard g(mu);
            ends.clear();
        }
        instmgr_ports.post = post_kept;
        instmgr_ports.timer_start = timer_kept;
        path.emplace("PATH", root.path("/fakebin") + ":" + std::getenv("PATH"));
        op = start_op();
        on_reactor([this] {
            gl.pkg_fmt_info.is_new_pkg_fmt = 1;
            gl.node_inv_cnt = 1;
            gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(1, sizeof(uint32_t)));
            gl.node_inv_ip[0] = k_ip1;
            gl.operation_id = 12;
            op->fsm_input.action[0] = INSTMGR_ACT_DEACTIVATE;
            op->fsm_input.action_cnt = 1;
            op->fsm_op.current_action = INSTMGR_ACT_DEACTIVATE;
            gl.fsm.current_state = DEACT_PRECHECK;
            ASSERT_EQ(instmgr_fsm_track_tbl_init(0), 0u);
        });
    }
    void TearDown() override
    {
        on_reactor([] { instmgr_deact::stop_rpm_test(); });
        DaemonTest::TearDown();
    }
    // A stand-in rpm first on PATH running `body` (sh).
    void fake_rpm(const std::string &body)
    {
        root.write("/fakebin/rpm", "#!/bin/sh\n" + body);
        ::chmod(root.path("/fakebin/rpm").c_str(), 0755);
    }
    // The plane's check answer naming `resolved`, on the reactor.
    void check_answer(const std::vector<std::string> &resolved)
    {
        on_reactor([&] {
            std::vector<char *> raw;
            for (const auto &n : resolved)
                raw.push_back(const_cast<char *>(n.c_str()));
            wirec_tolv_sdr_install_deactivate_reply r{};
            WIREC_SET(&r, 1);
            r.info.pkg_names = raw.data();
            r.info.pkg_names_cnt = static_cast<uint32_t>(raw.size());
            WIREC_SET(&r.info, 2);
            WIREC_SET(&r, 3);
            op->event_sent = 0;
            instmgr_fsm_deact_tol_deactivate(&r, 1, 0, &op->cxt);
        });
    }
    // How the step ended (bounded, for a broken test only).
    std::string wait_end()
    {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(120), [] { return !ends.empty(); }))
            return "nothing";
        std::string e = ends.front();
        ends.erase(ends.begin());
        return e;
    }
    std::string ended_now()
    {
        on_reactor([] {});
        std::lock_guard g(mu);
        return ends.empty() ? "nothing" : ends.front();
    }
    bool op_said(const std::string &text)
    {
        bool said = false;
        on_reactor([&] {
            for (const auto &l : peerstest::op_lines)
                said |= l.text == text;
        });
        return said;
    }
    void advance(uint64_t seconds)
    {
        tstamp_advance_ns(seconds * k_second);
        on_reactor([] { treetimer_tree_recheck(gl.timer_tree); });
        on_reactor([] {});
    }

    instmgr_fsm_operation *op = nullptr;
    std::optional<swdtest::ScopedEnv> path;
};

const std::string k_failed = "event " + std::to_string(EV_INST_ABORT);
const std::string k_agents_asked = "timer 1800";

TEST_F(DeactRpmTest, RemovalTestRunsByArgumentVectorOffTheReactor)
{
    const std::string args = root.path("/rpm_args");
    const std::string touched = root.path("/M");
    struct Case {
        std::vector<std::string> names;
        std::string out;
        int status;
        bool link; // the command log is a link
        std::string end;
        std::string said; // its operation-log line when it ends before rpm runs
    };
    const std::string refusal = "error: Failed dependencies: x is needed by y";
    const Case cases[] = {
        // A name that a shell would run, or that rpm would read as an
        // option, is refused before rpm runs.
        {{"x;touch " + touched},
         "",
         0,
         false,
         k_failed,
         "ERROR: package name \"x;touch " + touched + "\" is not valid\n"},
        {{"x-1.0-r1", "-e"}, "", 0, false, k_failed, "ERROR: package name \"-e\" is not valid\n"},
        // rpm refuses: its words after "--", its output in the daemon's log
        // and in the operation log.
        {{"x-1.0-r1", "z-2.0-r1"}, refusal, 1, false, k_failed, ""},
        // The log is never written through a link; the refusal still counts.
        {{"x-1.0-r1"}, refusal, 1, true, k_failed, ""},
        // A failure without a word, and an acceptance: the agents are asked.
        {{"x-1.0-r1"}, "", 1, false, k_agents_asked, ""},
        {{"x-1.0-r1"}, "", 0, false, k_agents_asked, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.names.back() + " " + c.out);
        ::unlink(args.c_str());
        ::unlink(root.path("/var/log/rpm_cmd.log").c_str());
        root.write("/elsewhere", "kept");
        if (c.link) {
            ASSERT_EQ(::symlink(root.path("/elsewhere").c_str(), root.path("/var/log/rpm_cmd.log").c_str()), 0);
        }
        fake_rpm("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + "'\nprintf '%s' '" + c.out +
                 "'\nexit " + std::to_string(c.status) + "\n");
        on_reactor([] { peerstest::op_lines.clear(); });
        check_answer(c.names);
        EXPECT_EQ(wait_end(), c.end);
        if (!c.said.empty()) {
            EXPECT_TRUE(op_said(c.said));
            EXPECT_NE(::access(touched.c_str(), F_OK), 0);
            EXPECT_NE(::access(args.c_str(), F_OK), 0) << "rpm ran";
            continue;
        }
        std::string want_args = "-e\n--test\n--\n";
        for (const auto &n : c.names)
            want_args += n + "\n";
        EXPECT_EQ(root.read("/rpm_args"), want_args);
        EXPECT_EQ(root.read("/elsewhere"), "kept");
        if (!c.link) {
            EXPECT_EQ(root.read("/var/log/rpm_cmd.log"), c.out);
        }
        EXPECT_EQ(op_said("Package Compatibility failed " + c.out + "\n"), !c.out.empty());
        if (c.end == k_failed) {
            bool text = false;
            on_reactor([&] { text = std::string(op->error_text) == "ERROR!! failed while deactivating packages\n"; });
            EXPECT_TRUE(text);
        }
    }
}

TEST_F(DeactRpmTest, HungRpmIsKilledAtItsLimitRetriedOnceThenFails)
{
    // A stand-in that never ends: it hands its pid over a FIFO, then waits.
    const std::string fifo = root.path("/rpm.pid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fake_rpm("echo $$ > '" + fifo + "'\nexec sleep 100000\n");
    // A stale lock of the node's rpm database, held by nobody.
    root.write("/var/lib/rpm/__db.001", "");
    // Opening the FIFO waits for the stand-in to open it.
    auto started = [&] {
        pid_t pid = std::stoi(root.read("/rpm.pid"));
        return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    };
    auto ended = [](int pidfd, int ms) {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    };

    check_answer({"x-1.0-r1"});
    const int first = started();
    ASSERT_GE(first, 0);
    // The reactor goes on meanwhile; the run is left alone until its limit.
    advance(instmgr_deact::k_rpm_limit_s - 1);
    EXPECT_FALSE(ended(first, 0));
    EXPECT_EQ(ended_now(), "nothing");
    EXPECT_TRUE(::access(root.path("/var/lib/rpm/__db.001").c_str(), F_OK) == 0);
    advance(1);
    EXPECT_TRUE(ended(first, 120000)) << "the hung rpm still runs";
    ::close(first);

    // Killed, the lock removed, and run once more.
    const int second = started();
    ASSERT_GE(second, 0);
    EXPECT_NE(::access(root.path("/var/lib/rpm/__db.001").c_str(), F_OK), 0) << "the stale lock is still there";
    EXPECT_TRUE(wait_logged("INFO: Retrying command rpm -e --test -- x-1.0-r1 upon timeout.\n"));
    EXPECT_EQ(ended_now(), "nothing");
    advance(instmgr_deact::k_rpm_limit_s);
    EXPECT_TRUE(ended(second, 120000)) << "the hung rpm still runs";
    ::close(second);

    // Hung again: the deactivation fails.
    EXPECT_EQ(wait_end(), k_failed);
    EXPECT_TRUE(wait_logged("ERROR: Unable to run command rpm -e --test -- x-1.0-r1 upon retry.\n"));
    EXPECT_EQ(count_logged("ERROR! RPM CMD thread stalled more than 300 s, database must be corrupted\n"), 2u);
    bool text = false;
    on_reactor([&] { text = std::string(op->error_text) == "ERROR!! failed while deactivating packages\n"; });
    EXPECT_TRUE(text);
}

TEST_F(DeactRpmTest, RunForAnEndedStepIsNeitherRetriedNorHeard)
{
    const std::string fifo = root.path("/rpm.pid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string go = root.path("/go");
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // rpm refuses once the test lets it go on.
    fake_rpm("echo $$ > '" + fifo + "'\nread x < '" + go + "'\nprintf 'no'\nexit 1\n");
    check_answer({"x-1.0-r1"});
    EXPECT_GT(std::stoi(root.read("/rpm.pid")), 0);
    // The operation moves on (an abort) before rpm answers.
    on_reactor([] { gl.fsm.current_state = ABORT; });
    std::ofstream(go) << "\n";
    EXPECT_TRUE(wait_logged("The rpm removal test of operation 12 ended after its step\n"));
    EXPECT_EQ(ended_now(), "nothing");

    // A run that hangs after its step ended is killed and not run again.
    on_reactor([] { gl.fsm.current_state = DEACT_PRECHECK; });
    fake_rpm("echo $$ > '" + fifo + "'\nexec sleep 100000\n");
    check_answer({"x-1.0-r1"});
    const pid_t pid = std::stoi(root.read("/rpm.pid"));
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    on_reactor([] { gl.fsm.current_state = ABORT; });
    advance(instmgr_deact::k_rpm_limit_s);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 120000), 1) << "the hung rpm still runs";
    ::close(pidfd);
    EXPECT_TRUE(wait_logged("The rpm removal test of operation 12 ended after its step\n", 2));
    EXPECT_EQ(count_logged("INFO: Retrying command"), 0u);
    EXPECT_EQ(ended_now(), "nothing");
}
} // namespace
