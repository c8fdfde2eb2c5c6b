// swctl against a daemon side in the test process: the operation start it
// sends, console texts passed through unchanged, yes/no answers read from
// its standard input, the unanswered question, the respawn on a background
// release, and the refused command lines.
#include "capi_test_util.h"
#include "instmgr_server.h"
#include "swd/secret.hpp"
#include "swd_test_support.h"
#include "ttyctl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

std::string swctl_path()
{
    return std::string(SWD_BUILD_DIR) + "/bin/swctl";
}

capitest::Events *g_events = nullptr;
instmgr_client_handle_t *g_conn = nullptr;

std::string joined(const wirec_instcmd_install_operation_start *rec)
{
    std::string out;
    for (uint32_t i = 0; rec != nullptr && i < rec->argc; ++i)
        out += (i > 0 ? " " : "") + std::string(rec->argv[i] != nullptr ? rec->argv[i] : "");
    return out;
}

class SwctlTool : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        g_events = &ev;
        SetUpServer();
    }
    // The daemon side: a server that takes command clients.
    void SetUpServer()
    {
        lt.run([this] {
            ASSERT_EQ(instmgr_server_handle_create(&server, lt.loop()), 0);
            instmgr_server_set_connect_callback(server,
                                                [](instmgr_client_handle_t *c, instmgr_server_handle_t *, int32_t st) {
                                                    if (st == 0)
                                                        g_conn = c;
                                                    g_events->push("connect " + std::to_string(st));
                                                });
            instmgr_server_set_disconnect_callback(server, [](instmgr_client_handle_t *c, int32_t) {
                if (c == g_conn)
                    g_conn = nullptr;
                instmgr_client_handle_destroy(c);
                g_events->push("disconnect");
            });
            instmgr_server_set_install_operation_start_callback(
                server, [](instmgr_client_handle_t *, const wirec_instcmd_install_operation_start *rec) {
                    const bool token = rec != nullptr && (rec->present[0] & 0x10) != 0 && rec->token != nullptr;
                    g_events->push("start respawned=" + std::to_string(rec != nullptr ? rec->respawned : 0) +
                                   (token ? std::string(" token=") + rec->token : std::string()) + " user=" +
                                   (rec != nullptr && rec->user_name ? rec->user_name : "") + " words=" + joined(rec));
                });
            instmgr_server_set_query_yesno_resp_callback(server, [](instmgr_client_handle_t *,
                                                                    const wirec_instcmd_query_yesno_resp *rec, uint8_t,
                                                                    int32_t, uint64_t ctx) {
                g_events->push("yesno ctx=" + std::to_string(ctx) +
                               " yes=" + std::to_string(rec != nullptr ? rec->answer_yes : 9) +
                               " reason=" + (rec != nullptr && rec->reason_text != nullptr ? rec->reason_text : ""));
            });
            instmgr_server_set_get_password_resp_callback(server, [](instmgr_client_handle_t *,
                                                                     const wirec_instcmd_get_password_resp *rec,
                                                                     uint8_t, int32_t, uint64_t ctx) {
                g_events->push("password ctx=" + std::to_string(ctx) +
                               " text=" + (rec != nullptr && rec->password != nullptr ? rec->password : "(none)"));
            });
            msgchan_bind_rec_t rec{};
            rec.value = 2;
            ASSERT_EQ(instmgr_server_activate(server, &rec), 0);
        });
    }
    void TearDown() override
    {
        lt.run([this] {
            if (server != nullptr)
                instmgr_server_handle_destroy(server);
        });
        lt.stop();
        g_conn = nullptr;
        g_events = nullptr;
    }

    void ask(uint64_t ctx)
    {
        lt.run([ctx] {
            wirec_instcmd_query_yesno_req q{};
            q.question = const_cast<char *>("Proceed with the operation?");
            q.default_yes = 1;
            WIREC_SET(&q, 1);
            WIREC_SET(&q, 2);
            ASSERT_EQ(instmgr_instcmd_query_yesno_req(g_conn, &q, ctx), 0);
        });
    }
    void console(const std::string &text)
    {
        lt.run([&text] {
            wirec_instcmd_console_message m{};
            m.text = const_cast<char *>(text.c_str());
            WIREC_SET(&m, 1);
            ASSERT_EQ(instmgr_instcmd_console_message(g_conn, &m), 0);
        });
    }
    void release(bool respawn, const std::string &token = "")
    {
        lt.run([respawn, &token] {
            wirec_instcmd_release r{};
            r.respawn = respawn ? 1 : 0;
            WIREC_SET(&r, 1);
            if (!token.empty()) {
                r.token = const_cast<char *>(token.c_str());
                WIREC_SET(&r, 2);
            }
            ASSERT_EQ(instmgr_instcmd_release(g_conn, &r), 0);
        });
    }

    capitest::Events ev;
    capitest::LoopThread lt;
    instmgr_server_handle_t *server = nullptr;
};

TEST_F(SwctlTool, StartConsoleAnswersAndRelease)
{
    capitest::Child c({swctl_path(), "install", "add", "source", "/misc/disk1", "a.rpm", "synchronous"});
    ASSERT_TRUE(c.started());
    ASSERT_EQ(ev.next("connect"), "connect 0");
    std::string start = ev.next("start");
    EXPECT_EQ(start.substr(0, 18), "start respawned=0 ");
    EXPECT_NE(start.find(" words=install add source /misc/disk1 a.rpm synchronous"), std::string::npos) << start;

    // The daemon's texts carry their own line ends and are printed as sent.
    console("Install operation 1 started by root:\n  50%\tdone\n");
    EXPECT_EQ(c.expect("Install"), "Install operation 1 started by root:");
    EXPECT_EQ(c.expect("  50%"), "  50%\tdone");

    // Blanks and case do not matter; an invalid line asks again; an empty
    // line takes the default (yes); end of input takes the default too.
    struct Case {
        std::vector<std::string> lines;
        int yes;
    } cases[] = {
        {{"Y e s"}, 1}, {{"\tNO"}, 0}, {{"n"}, 0}, {{"Ye"}, 1}, {{"yess", "no"}, 0}, {{""}, 1},
    };
    uint64_t ctx = 10;
    for (const Case &k : cases) {
        ask(++ctx);
        for (const std::string &l : k.lines)
            c.send(l);
        EXPECT_EQ(ev.next("yesno"), "yesno ctx=" + std::to_string(ctx) + " yes=" + std::to_string(k.yes) + " reason=")
            << k.lines[0];
    }
    ask(++ctx);
    for (int i = 0; i < 10; ++i)
        c.send("maybe");
    EXPECT_EQ(ev.next("yesno"), "yesno ctx=" + std::to_string(ctx) + " yes=0 reason=");

    // A synchronous command holds the terminal's inactivity time-out off
    // for its run.
    EXPECT_EQ(ttyctl_timeout_suspensions(), 1);
    release(false);
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
    // The prompts carry no line end: the retries run on one line.
    std::string rest;
    for (std::string l; !(l = c.expect("")).empty();)
        rest += l + "\n";
    EXPECT_NE(rest.find("Max retry count exceeded, defaulting to 'no'"), std::string::npos) << rest;
    EXPECT_EQ(ttyctl_timeout_suspensions(), 0);
}

// A source's password reaches the daemon but leaves swctl's own command
// line, which every user reads in the process list, before it connects.
TEST_F(SwctlTool, SourcePasswordLeavesTheProcessList)
{
    capitest::Child c({swctl_path(), "install", "add", "source", "http://u:Sekr3t@h/d", "a.rpm", "synchronous"});
    ASSERT_TRUE(c.started());
    std::string start = ev.next("start");
    EXPECT_NE(start.find(" words=install add source http://u:Sekr3t@h/d a.rpm synchronous"), std::string::npos)
        << start;
    std::string cmdline = swdtest::read_file("/proc/" + std::to_string(c.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("http://u:******@h/d"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Sekr3t"), std::string::npos) << cmdline;
    release(false);
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
}

// The password is read from a terminal with echo off and echo comes back.
TEST_F(SwctlTool, PasswordPromptOnATerminalRestoresEcho)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    int packet = 1;
    ASSERT_EQ(ioctl(master, TIOCPKT, &packet), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 0);
    posix_spawn_file_actions_adddup2(&fa, slave, 1);
    std::string prog = swctl_path();
    char *const argv[] = {prog.data(),
                          const_cast<char *>("install"),
                          const_cast<char *>("add"),
                          const_cast<char *>("source"),
                          const_cast<char *>("scp://u@h:/d"),
                          const_cast<char *>("a.rpm"),
                          nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(ev.next("connect"), "connect 0");
    ASSERT_NE(ev.next("start"), "");
    lt.run([] {
        wirec_instcmd_get_password_req q{};
        q.prompt = const_cast<char *>("Password: ");
        WIREC_SET(&q, 1);
        ASSERT_EQ(instmgr_get_password_req(g_conn, &q, 3), 0);
    });
    // The answer is typed once the prompt is shown and echo is off: turning
    // it off flushes the terminal's input, which packet mode reports.
    std::string seen;
    char buf[256];
    for (bool flushed = false; !flushed || seen.find("Password: ") == std::string::npos;) {
        ssize_t n = read(master, buf, sizeof buf);
        ASSERT_GT(n, 0);
        if (buf[0] == TIOCPKT_DATA)
            seen.append(buf + 1, static_cast<size_t>(n - 1));
        else if ((buf[0] & TIOCPKT_FLUSHREAD) != 0)
            flushed = true;
    }
    ASSERT_EQ(write(master, "s3cret\n", 7), 7);
    EXPECT_EQ(ev.next("password"), "password ctx=3 text=s3cret");
    struct termios t {
    };
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    release(false);
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    // Nothing the user typed came back on the terminal (with every end of
    // the terminal closed, the read ends).
    close(slave);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        if (buf[0] == TIOCPKT_DATA)
            seen.append(buf + 1, static_cast<size_t>(n - 1));
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
    close(master);
}

// The clock of a child that runs on the word of a file this test advances
// ($SWDEPLOY_CLOCK_FILE): it stands still until advanced.
class ChildClock
{
  public:
    explicit ChildClock(const std::string &path) : env_("SWDEPLOY_CLOCK_FILE", path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::ftruncate(fd_, sizeof(uint64_t)) == 0)
            word_ = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (word_ != MAP_FAILED)
            std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(word_)).store(1000ULL * 1000000000ULL);
    }
    ~ChildClock()
    {
        if (word_ != MAP_FAILED)
            ::munmap(word_, sizeof(uint64_t));
        if (fd_ >= 0)
            ::close(fd_);
    }
    ChildClock(const ChildClock &) = delete;
    ChildClock &operator=(const ChildClock &) = delete;
    bool ready() const { return word_ != MAP_FAILED; }
    void advance(uint64_t seconds)
    {
        std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(word_)).fetch_add(seconds * 1000000000ULL);
    }

  private:
    swdtest::ScopedEnv env_;
    int fd_ = -1;
    void *word_ = MAP_FAILED;
};

TEST_F(SwctlTool, UnansweredQuestionIsNoWithTheReason)
{
    // swctl's clock stands still until the question is shown: its limit to
    // connect cannot pass meanwhile, however long the connection takes.
    ChildClock clock(root.path("/swctl_clock"));
    ASSERT_TRUE(clock.ready());
    capitest::Child c({swctl_path(), "install", "commit"});
    ASSERT_EQ(ev.next("connect"), "connect 0");
    ASSERT_NE(ev.next("start"), "");
    ask(7);
    // The question is shown once its limit is set; 120 s later it is
    // answered no.
    EXPECT_EQ(c.expect("Proceed"), "Proceed with the operation?");
    clock.advance(120);
    EXPECT_EQ(ev.next("yesno"),
              "yesno ctx=7 yes=0 reason=Timeout happened waiting for input. Cancelling the operation.\n");
    EXPECT_NE(c.expect("Timeout happened"), "");
    release(false);
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
}

TEST_F(SwctlTool, BackgroundReleaseRespawnsOnceAndTheCopyAttaches)
{
    const char *path = std::getenv("PATH");
    swdtest::ScopedEnv search("PATH", std::string(SWD_BUILD_DIR) + "/bin:" + (path != nullptr ? path : ""));
    capitest::Child c({swctl_path(), "install", "add", "source", "/misc/disk1", "a.rpm"});
    ASSERT_EQ(ev.next("connect"), "connect 0");
    EXPECT_NE(ev.next("start respawned=0"), "");
    release(true, "5eed");
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
    // The second copy announces itself, with the release's token, instead of
    // sending a command.
    ASSERT_EQ(ev.next("connect"), "connect 0");
    std::string again = ev.next("start");
    EXPECT_EQ(again.substr(0, 28), "start respawned=1 token=5eed") << again;
    EXPECT_NE(again.find(" words="), std::string::npos);
    EXPECT_EQ(again.substr(again.find(" words=")), " words=");
    console("Install operation 1 finished successfully\n");
    // A respawned copy released with the flag again does not start another.
    release(true);
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
    std::string log = root.read("/var/log/install/swctl.log");
    size_t blocks = 0;
    for (size_t p = 0; (p = log.find("In respawning block", p)) != std::string::npos; ++p)
        ++blocks;
    EXPECT_EQ(blocks, 1u) << log;
    EXPECT_NE(log.find("Restarting instcmd..."), std::string::npos);
}

// Runs swctl with these words; its status and what it wrote on both streams.
// Runs a shell command line: its status and what it wrote on both streams.
std::pair<int, std::string> run_shell(const std::string &line)
{
    std::string cmd = line + " 2>&1 </dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return {-1, ""};
    std::string out;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::pair<int, std::string> run_swctl(const std::string &words, const std::string &env = "")
{
    return run_shell(env + swctl_path() + " " + words);
}

TEST_F(SwctlTool, RefusedCommandLines)
{
    struct Case {
        const char *words;
        int status;
        const char *out;
    } cases[] = {
        {"install", 34, "ERROR: Invalid number of argument: argc=2\n"},
        {"", 34, "ERROR: Invalid number of argument: argc=1\n"},
        {"show install", 34, "ERROR: Invalid number of argument: argc=3\n"},
        {"remove x y", 34, "ERROR: Invalid argument 0: remove\n"},
        {"show inst y", 34, "ERROR: Invalid argument 1: inst\n"},
        {"show install nosuch", 34, "ERROR: Invalid argument 2: nosuch\n"},
        // A log id is a whole number, never read as another log's.
        {"show install log abc", 34, "ERROR: Invalid argument 3: abc\n"},
        {"show install log 1x", 34, "ERROR: Invalid argument 3: 1x\n"},
        {"show install log -1", 34, "ERROR: Invalid argument 3: -1\n"},
    };
    for (const Case &k : cases) {
        auto [status, out] = run_swctl(k.words);
        EXPECT_EQ(status, k.status) << k.words;
        EXPECT_EQ(out, k.out) << k.words;
    }
    // A networked add's source word, which may hold a password, is never
    // logged, nor are the other words of that command; elsewhere only the
    // word of index 4 is left out. (The first word is refused, so nothing
    // connects.)
    run_swctl("bogus add source sftp://u:secret@host/d a.rpm");
    run_swctl("bogus activate pkg-a pkg-b pkg-c");
    std::string log = root.read("/var/log/install/swctl.log");
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("argv[2]=add"), std::string::npos) << log;
    EXPECT_NE(log.find("argv[3]=pkg-a"), std::string::npos) << log;
    EXPECT_EQ(log.find("pkg-b"), std::string::npos) << log;
    EXPECT_NE(log.find("argv[5]=pkg-c"), std::string::npos) << log;
}

// A password written in the command line is taken, but every user could
// read it there until it was masked: swctl, and simctl that runs it, say so
// on the console first, naming the forms that keep it out of the process
// list. A command line without a password gets no warning.
TEST_F(SwctlTool, PasswordInTheCommandLineIsWarnedOfFirst)
{
    const std::string warning = swd::argv_password_warning;
    const std::string simctl = std::string(SWD_BUILD_DIR) + "/bin/simctl --conf " + root.path("/none.conf") + " swctl";
    struct Case {
        std::string line;
        bool warned;
    } cases[] = {
        {swctl_path() + " bogus add source 'http://u:p;w@x:y@h/d' a.rpm", true},
        {simctl + " install add source 'http://u:p;w@x:y@h/d' a.rpm", true},
        {swctl_path() + " bogus add source http://u@h/d a.rpm", false},
        {simctl + " install add source http://u@h/d a.rpm", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        std::string out = run_shell(k.line).second;
        EXPECT_EQ(out.rfind(warning, 0) == 0, k.warned) << out;
        EXPECT_EQ(out.find("p;w"), std::string::npos) << out;
    }
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
    EXPECT_NE(warning.find("SWD_SECRET_FD"), std::string::npos);
    EXPECT_NE(warning.find("\"password:\" prompt"), std::string::npos);
}

// Runs swctl with these words (each its own argument, no shell); its status
// and what it wrote on both streams.
std::pair<int, std::string> run_swctl_words(const std::vector<std::string> &words)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char *> argv{const_cast<char *>("swctl")};
        for (const std::string &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execv(swctl_path().c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

// A failed operation is reported by its texts and exits 0, one that ended
// aborted exits 40; the daemon's refusals of the command itself, which no
// operation reports (any text of its own before an operation started among
// them), exit 39. A client told its operation's end and then
// that no operation is in progress (it came back to a daemon restarted
// after that end) exits as the end said.
TEST_F(SwctlTool, RefusalsOfTheCommandExitNonZero)
{
    const struct {
        const char *text;
        int status;
        const char *then = nullptr;
    } cases[] = {
        {"Dec 16 04:00:00 Install operation 3 finished successfully\n", 0, "no install operation in progress\n"},
        {"Install operation 3 aborted\n", 40, "no install operation in progress\n"},
        {"Install operation 3 started\n", 39, "no install operation in progress\n"},
        {"Install operation 3 finished successfully\n", 39, "not authorised\n"},
        {"Install operation 3 failed\n", 0},
        {"Install operation 3 finished successfully\n", 0},
        {"Install operation 3 aborted\n", 40},
        {"Dec 16 04:00:00 Install operation 3 aborted due to node reload/failover\n", 40},
        {"Install operation 3 finished successfully; a later one aborted\n", 0},
        {"ERROR: Invalid argument 2: noprmpt\n", 34},
        {"not authorised\n", 39},
        {"no install operation in progress\n", 39},
        {"ERROR! The command is too long\n", 39},
        {"a system reload is in progress\n", 39},
        // The daemon's error before the command started (no id, a lock it
        // could not read, a word it refused): the command did not start.
        {"ERROR! The install operation could not start: no operation id could be given\n", 39},
        {"Install manager hit an error while processing this command.\n", 39},
        // The daemon's own turn-down texts before any start.
        {"Invalid add operation id: 7\n", 39},
        {"Could not start this install operation. ISSU operation 4 is in progress.\n", 39},
        // An ISSU operation in progress takes the command as its next step.
        {"Install ISSU operation 4 continuing:\n install activate issu\n", 0},
        // An error the operation reports once started is its own report.
        {"Dec 16 04:00:00 Install operation 3 started by root:\n", 0, "ERROR! a node could not be reached\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        std::pair<int, std::string> got;
        std::thread t([&] { got = run_swctl("install commit"); });
        EXPECT_NE(ev.next("start"), "");
        console(k.text);
        if (k.then != nullptr)
            console(k.then);
        release(false);
        EXPECT_EQ(ev.next("disconnect"), "disconnect");
        t.join();
        EXPECT_EQ(got.first, k.status);
        EXPECT_EQ(got.second, std::string(k.text) + (k.then != nullptr ? k.then : ""));
    }
    // A start past the message limit is refused by the server itself, not
    // dropped (which the client took for a start taken).
    auto [status, out] = run_swctl("install prepare pkg 0 " + std::string(70000, 'w'));
    EXPECT_EQ(status, 39);
    EXPECT_EQ(out, "ERROR! The command is too long\n");
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
    for (const auto &e : ev.all())
        EXPECT_EQ(e.find(std::string(100, 'w')), std::string::npos) << "never started";
    // Past what the server reads it is not sent (the connection would end):
    // refused the same, and no start comes after a reconnection.
    std::vector<std::string> huge{"install", "prepare", "pkg", "0"};
    for (int i = 0; i < 9; ++i)
        huge.push_back(std::string(120 * 1024, 'h'));
    std::tie(status, out) = run_swctl_words(huge);
    EXPECT_EQ(status, 39);
    EXPECT_EQ(out, "ERROR! The command is too long\n");
    for (const auto &e : ev.all())
        EXPECT_EQ(e.find("start respawned=1"), std::string::npos) << e;
}

// A password handed on the descriptor named by SWD_SECRET_FD goes into the
// add source's user part of the start, whatever it holds; without a source
// user to take it, or without a descriptor, swctl refuses the words.
TEST_F(SwctlTool, PasswordHandedOnADescriptorGoesIntoTheSource)
{
    root.write("/pw", "p;w@x:y\n");
    std::pair<int, std::string> got;
    std::thread t(
        [&] { got = run_swctl("install add source sftp://u@h/d a.rpm 3<" + root.path("/pw"), "SWD_SECRET_FD=3 "); });
    std::string start = ev.next("start");
    EXPECT_NE(start.find(" words=install add source sftp://u:p;w@x:y@h/d a.rpm"), std::string::npos) << start;
    release(false);
    EXPECT_EQ(ev.next("disconnect"), "disconnect");
    t.join();
    EXPECT_EQ(got, std::make_pair(0, std::string()));
    const struct {
        const char *words, *env;
        std::string out;
    } refused[] = {
        {"install add source sftp://h/d a.rpm 3</dev/null", "SWD_SECRET_FD=3 ",
         "ERROR: A password was handed over, but no add source names a user without one\n"},
        {"install add source sftp://u:pw@h/d a.rpm 3</dev/null", "SWD_SECRET_FD=3 ",
         std::string(swd::argv_password_warning) +
             "ERROR: A password was handed over, but no add source names a user without one\n"},
        {"install add source sftp://u@h/d a.rpm", "SWD_SECRET_FD=x ",
         "ERROR: No password taken: SWD_SECRET_FD=x names no descriptor\n"},
        {"install add source sftp://u@h/d a.rpm", "SWD_SECRET_FD=9 ",
         "ERROR: No password taken: cannot read descriptor 9: Bad file descriptor\n"},
    };
    for (const auto &k : refused) {
        SCOPED_TRACE(k.words);
        EXPECT_EQ(run_swctl(k.words, k.env), std::make_pair(34, k.out));
    }
}

// With the test marker, no connection is tried and the connect limit (60 s
// of the scaled clock) ends the run. Only root's own file is the marker: one
// that another user planted in the shared tmp, or a link, changes nothing.
TEST_F(SwctlTool, ConnectLimitEndsARunThatNeverConnects)
{
    const std::string marker = root.path("/tmp/instcmd_instmgr_connect_ut");
    root.write("/tmp/root_file", "");
    const std::function<void()> plants[] = {
        [&] {
            root.write("/tmp/instcmd_instmgr_connect_ut", "");
            ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
        },
        [&] { ASSERT_EQ(::symlink(root.path("/tmp/root_file").c_str(), marker.c_str()), 0); },
    };
    for (const auto &plant : plants) {
        plant();
        std::pair<int, std::string> got;
        std::thread t([&] { got = run_swctl("install commit"); });
        EXPECT_NE(ev.next("start"), "");
        console("Install operation 3 finished successfully\n");
        release(false);
        EXPECT_EQ(ev.next("disconnect"), "disconnect");
        t.join();
        EXPECT_EQ(got.second, "Install operation 3 finished successfully\n");
        ::unlink(marker.c_str());
    }

    swdtest::ScopedEnv scale("SWDEPLOY_CLOCK_SCALE", "1000");
    root.write("/tmp/instcmd_instmgr_connect_ut", "");
    auto [status, out] = run_swctl("install add source /misc/disk1 a.rpm");
    // Nothing reached the daemon: no success to report.
    EXPECT_EQ(status, 41);
    EXPECT_EQ(out, "UT: Failing instmgr connection by skipping\nERROR: Could not connect to swdeployd\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace

namespace
{

// A client whose command the daemon took and whose daemon then stays away
// past the reconnect limit (600 s of the scaled clock) is lost, not
// unreached: the operation may go on, and its log is named. One that was
// told its end before the daemon went ends as the end said. A connection
// that fails at once never reached a daemon.
TEST_F(SwctlTool, LostAfterTheStartIsNotUnreached)
{
    root.write("/plain", "");
    auto [status, out] = run_swctl("install commit", "SWDEPLOY_RUN_DIR=" + root.path("/plain/run") + " ");
    EXPECT_EQ(status, 41);
    EXPECT_EQ(out.rfind("ERROR: Could not connect to swdeployd: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    // The reconnect limit is 6 s then, the first connect's limit 600 ms: a
    // loaded host can take longer than 240 ms to start a sanitized swctl
    // and connect it, which a larger scale gave.
    swdtest::ScopedEnv scale("SWDEPLOY_CLOCK_SCALE", "100");
    const struct {
        const char *text;
        int status;
        std::string out;
    } cases[] = {
        {"Install operation 7 started by root:\n  install commit synchronous\n", 42,
         "ERROR: Lost the connection to swdeployd: the operation may go on: see show install log 7\n"},
        {"Install operation 7 aborted\n", 40, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        std::pair<int, std::string> got;
        std::thread t([&] { got = run_swctl("install commit synchronous"); });
        EXPECT_NE(ev.next("start respawned=0"), "");
        console(k.text);
        // A question answered (by default: no input) shows that the text
        // before it reached the client.
        ask(1);
        EXPECT_EQ(ev.next("yesno"), "yesno ctx=1 yes=1 reason=");
        // The daemon goes and no other comes.
        lt.run([this] {
            instmgr_server_handle_destroy(server);
            server = nullptr;
            g_conn = nullptr;
        });
        t.join();
        EXPECT_EQ(got.first, k.status);
        EXPECT_EQ(got.second.rfind(k.text, 0), 0u) << got.second;
        const size_t lost = got.second.find("ERROR: Lost");
        EXPECT_EQ(lost == std::string::npos ? "" : got.second.substr(lost), k.out);
        SetUpServer();
    }
}

} // namespace
