#include "inst_runcmd.h"
#include "inst_safety.h"
#include "rcode.h"
#include "swcommon_test_util.h"
#include "swd/clock.hpp"
#include "tstamp.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using swctest::contains;

namespace
{

class RunCmdTest : public swdtest::RootedTest
{
  protected:
    std::string log() const { return swctest::read_log(root); }
};

// A command of exactly n characters that does nothing.
std::string command_of_length(size_t n)
{
    return "true #" + std::string(n - 6, 'x');
}

// Waits up to 10 s for a process that is not our child to end.
bool ends_soon(pid_t pid)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 10000);
    close(fd);
    return r == 1;
}

} // namespace

TEST_F(RunCmdTest, OutbuffResultsAndOutput)
{
    struct Case {
        uint32_t size;
        const char *cmd;
        uint64_t rc;
        const char *out;
    } cases[] = {
        // An output that does not fit is a failure and gives nothing of it;
        // the final line end does not count.
        {4, "printf abcdef", RC_INSTLIB_FAILED, ""},
        {4, "echo abc", 0, "abc"},
        {64, "echo a; exit 3", RC_INSTLIB_FAILED, "a"},
        {64, "echo a", 0, "a"},
        {64, "printf 'a\\n\\nb\\n'", 0, "a\n\nb"},
        // Output read in several chunks keeps its line ends; only the last
        // line end of the whole output goes.
        {64, "echo one; sleep 0.2; echo two", 0, "one\ntwo"},
        {64, "echo err >&2; echo out", 0, "out"},
        {64, "true", 0, ""},
        {64, "kill -9 $$", RC_INSTLIB_FAILED, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(inst_runcmd_outbuff(buf, c.size, "%s", c.cmd), c.rc) << c.cmd;
        EXPECT_STREQ(buf, c.out) << c.cmd;
    }
    EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "exit 0"), 0u);
    EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, nullptr), RC_INSTLIB_FAILED);
    EXPECT_TRUE(contains(log(), "err\n"));
}

// The whole-output roads of both runner families: any length comes back
// whole; the main runner drops only the final line end of the whole output.
TEST_F(RunCmdTest, WholeOutputAtAnyLength)
{
    auto a_times = [](size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a"; };
    struct Case {
        std::string cmd;
        uint64_t rc;
        std::string main_out;  // inst_runcmd_output
        std::string popen_out; // inst_runcmd_buffer
    } cases[] = {
        {"true", 0, "", ""},
        {"echo a", 0, "a", "a\n"},
        {"printf 'a\\n\\nb\\n'", 0, "a\n\nb", "a\n\nb\n"},
        {"echo err >&2; echo out", 0, "out", "out\n"},
        {a_times(2047), 0, std::string(2047, 'a'), std::string(2047, 'a')},
        {a_times(4096) + "; echo", 0, std::string(4096, 'a'), std::string(4096, 'a') + "\n"},
        {a_times(100000), 0, std::string(100000, 'a'), std::string(100000, 'a')},
        {"echo one; sleep 0.2; echo two", 0, "one\ntwo", "one\ntwo\n"},
        {a_times(3000) + "; exit 3", RC_INSTLIB_FAILED, std::string(3000, 'a'), std::string(3000, 'a')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd.substr(0, 60));
        std::string out = "stale";
        EXPECT_EQ(inst_runcmd_output(c.cmd, out), c.rc);
        EXPECT_EQ(out, c.main_out);
        out = "stale";
        EXPECT_EQ(inst_runcmd_buffer(c.cmd, out), c.rc);
        EXPECT_EQ(out, c.popen_out);
    }
    // A command longer than the formatting runners take runs as it is.
    std::string long_cmd = "echo " + std::string(20000, 'b');
    std::string out;
    EXPECT_EQ(inst_runcmd_output(long_cmd, out), 0u);
    EXPECT_EQ(out, std::string(20000, 'b'));
    char *text = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(inst_runcmd_output(nullptr, &text), RC_INSTLIB_FAILED);
    EXPECT_EQ(text, nullptr);
}

TEST_F(RunCmdTest, CommandLengthLimits)
{
    EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "%s", command_of_length(10240).c_str()), RC_INSTLIB_FAILED);
    EXPECT_TRUE(contains(log(), "Command buffer creation failed: 10240\n"));
    EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "%s", command_of_length(10239).c_str()), 0u);

    char buf[16];
    EXPECT_EQ(inst_runcmd(buf, sizeof buf, "%s", command_of_length(4096).c_str()), RC_INSTLIB_FAILED);
    EXPECT_TRUE(contains(log(), "Command buffer limit exceeded.\n"));
    EXPECT_EQ(inst_runcmd(buf, sizeof buf, "%s", command_of_length(4095).c_str()), 0u);
}

TEST_F(RunCmdTest, PopenRunners)
{
    char buf[100];
    EXPECT_EQ(inst_runcmd(buf, sizeof buf, "printf %s", "abc"), 0u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(inst_runcmd(buf, sizeof buf, "exit 4"), RC_INSTLIB_FAILED);
    // An output that does not fit is a failure, and nothing of it is given.
    EXPECT_EQ(
        inst_runcmd(buf, sizeof buf, "printf '%%50s' a; sleep 0.2; printf '%%60s' b; sleep 0.2; printf '%%10s' c"),
        RC_INSTLIB_FAILED);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(inst_runcmd(buf, sizeof buf, "printf '%%99s' a"), 0u);
    EXPECT_EQ(std::string(buf), std::string(98, ' ') + "a");

    char *out = nullptr;
    EXPECT_EQ(inst_runcmd_buffer("true", &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(inst_runcmd_buffer("head -c 10000 /dev/zero | tr '\\0' a", &out), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), std::string(10000, 'a'));
    free(out);
    out = nullptr;
    EXPECT_EQ(inst_runcmd_buffer("echo x; exit 2", &out), RC_INSTLIB_FAILED);
    free(out);

    std::string file = root.path("/out.txt");
    EXPECT_EQ(wsystem_popen("echo hello", file.c_str()), 0);
    EXPECT_EQ(root.read("/out.txt"), "hello\n");
    EXPECT_EQ(wsystem_popen("exit 2", nullptr), 2 << 8);
    EXPECT_EQ(wsystem_popen(nullptr, nullptr), -1);
    EXPECT_EQ(wsystem_popen("echo x", root.path("/no/dir/f").c_str()), -1);
    // A write that fails on its flush fails the call; a file is replaced whole.
    EXPECT_EQ(write_file("x", "/dev/full"), -1);
    EXPECT_EQ(write_file("new", file.c_str()), 0);
    EXPECT_EQ(root.read("/out.txt"), "new");
}

TEST_F(RunCmdTest, WsystemStatuses)
{
    EXPECT_EQ(wsystem("exit 3"), 768);
    EXPECT_EQ(wsystem("true"), 0);
    EXPECT_EQ(wsystem("kill -9 $$"), -1);
    EXPECT_EQ(wsystem(nullptr), -1);
    // The child leads its own process group.
    EXPECT_EQ(wsystem("test \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$"), 0);
}

TEST_F(RunCmdTest, QuietRunAndSecretCommandsStayOutOfTheLog)
{
    inst_runcmd_nologs();
    char buf[64];
    EXPECT_EQ(inst_runcmd_outbuff(buf, sizeof buf, "echo quietout; echo quieterr >&2"), 0u);
    EXPECT_STREQ(buf, "quietout");
    EXPECT_EQ(inst_runcmd_outbuff(buf, sizeof buf, "echo loudout"), 0u);
    std::string text = log();
    EXPECT_FALSE(contains(text, "quietout"));
    EXPECT_TRUE(contains(text, "quieterr"));
    EXPECT_TRUE(contains(text, "Run cmd >> echo loudout"));
    EXPECT_TRUE(contains(text, "loudout\n"));

    const char *secret = "true /pkg/bin/swfetch.sh user hunter2";
    EXPECT_EQ(wsystem(secret), 0);
    EXPECT_EQ(inst_runcmd_outbuff(buf, sizeof buf, "%s", secret), 0u);
    EXPECT_EQ(inst_runcmd(buf, sizeof buf, "%s", secret), 0u);
    char *out = nullptr;
    EXPECT_EQ(inst_runcmd_buffer(secret, &out), 0u);
    EXPECT_EQ(wsystem_popen(secret, nullptr), 0);
    EXPECT_EQ(wsystem_debug(secret, nullptr), 0u);
    EXPECT_FALSE(contains(log(), "hunter2"));
}

TEST_F(RunCmdTest, TimeLimitKillsTheWholeGroup)
{
    // 360 s of the clock pass in 1.8 s.
    tstamp_set_scale(200);
    std::string pidfile = root.path("/gc.pid");
    char buf[64];
    uint64_t rc =
        inst_runcmd_outbuff(buf, sizeof buf, "sleep 100 & echo $! > %s; echo started; sleep 100", pidfile.c_str());
    tstamp_reset();
    EXPECT_EQ(rc, RC_INSTLIB_FAILED);
    EXPECT_STREQ(buf, "started");
    EXPECT_TRUE(contains(log(), "select() timedout waiting for output\n"));
    // The shell was reaped: this process has no child left.
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The grandchild does not run on.
    std::string gc = root.read("/gc.pid");
    ASSERT_FALSE(gc.empty());
    EXPECT_TRUE(ends_soon(std::stoi(gc))) << "the grandchild runs on";
}

TEST_F(RunCmdTest, WiseMarkerLiftsTheTimeLimit)
{
    root.write("/tmp/wise", "");
    tstamp_set_scale(1000);
    char buf[64];
    uint64_t rc = inst_runcmd_outbuff(buf, sizeof buf, "sleep 0.6; echo done");
    tstamp_reset();
    EXPECT_EQ(rc, 0u);
    EXPECT_STREQ(buf, "done");
}

TEST_F(RunCmdTest, DebugRunnerLogsStandardErrorOfAFailure)
{
    // The redirection applies to the command's last simple command.
    EXPECT_EQ(wsystem_debug("sh -c 'echo oops >&2; exit 1'", nullptr), RC_INSTLIB_FAILED);
    EXPECT_EQ(wsystem_debug("sh -c 'echo fine >&2'", nullptr), 0u);
    std::string text = log();
    EXPECT_TRUE(contains(text, "wsystem_debug: Printing error log\n"));
    EXPECT_TRUE(contains(text, "oops\n\n"));
    EXPECT_FALSE(contains(text, "fine\n"));
    EXPECT_EQ(wsystem_debug("echo out; exit 2", root.path("/dbg.out").c_str()), 2u << 8);
    EXPECT_EQ(root.read("/dbg.out"), "out\n");
    // Scratch files are gone, and none was made in the host's /tmp.
    for (const auto &e : fs::directory_iterator(swd::scratch_dir()))
        ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_EQ(wsystem_debug(nullptr, nullptr), RC_INSTLIB_FAILED);
}

TEST_F(RunCmdTest, WrapThreadRunsAndEndsWhenAborted)
{
    auto run = [](wsystem_wrap_arg_t *arg, bool abort) {
        pthread_t t;
        EXPECT_EQ(pthread_create(&t, nullptr, wsystem_wrap, arg), 0);
        if (abort)
            wsystem_wrap_abort(arg);
        void *ret = nullptr;
        timespec deadline = swd::realtime_after(30 * 1000000000ULL);
        EXPECT_EQ(pthread_timedjoin_np(t, &ret, &deadline), 0) << arg->cmd;
        return reinterpret_cast<uintptr_t>(ret);
    };
    char ok[] = "echo fine";
    wsystem_wrap_arg_t a{ok, 0, 0, 0};
    EXPECT_EQ(run(&a, false), 0u);

    // A failed command is not run again when the rpm databases cannot be
    // checked (there are none under this root).
    char fail[] = "exit 3";
    wsystem_wrap_arg_t b{fail, 1, 0, 0};
    EXPECT_EQ(run(&b, false), RC_INSTLIB_FAILED);
    EXPECT_TRUE(contains(log(), "RPM command failed to execute. Retrying\n"));

    // A hung command ends as soon as the creator aborts it.
    char hang[] = "sleep 1000";
    wsystem_wrap_arg_t c{hang, 0, 0, 0};
    EXPECT_NE(run(&c, true), 0u);
    wsystem_wrap_arg_t d{hang, 1, 0, 0};
    EXPECT_NE(run(&d, true), 0u);

    // The stall marker makes the thread wait without running anything; the
    // abort cuts the wait short.
    root.write("/tmp/inst_ut_fail_command", "");
    char never[] = "touch never_ran";
    wsystem_wrap_arg_t e{never, 0, 0, 0};
    EXPECT_EQ(run(&e, true), 0u);
    EXPECT_FALSE(fs::exists(root.path("/tmp/inst_ut_fail_command")));
    EXPECT_TRUE(contains(log(), "stalling rpm command for 300s\n"));
}

TEST(RunCmd, ThreadsStartWithTheRealTimeSignalsBlocked)
{
    std::promise<bool> blocked;
    auto body = [](void *p) -> void * {
        sigset_t set;
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        static_cast<std::promise<bool> *>(p)->set_value(sigismember(&set, SIGRTMIN + 6) == 1 &&
                                                        sigismember(&set, SIGRTMIN + 10) == 1);
        return nullptr;
    };
    std::thread caller([&] { EXPECT_EQ(inst_pthread_create(body, &blocked), 0); });
    caller.join();
    EXPECT_TRUE(blocked.get_future().get());
}
