// The control protocol of the simulated router's programs, against a server on
// a loop of the test: who is served, how bad lines are answered, answers in
// request order, the text form and the client's deadline.
#include "control.hpp"
#include "events_test_util.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using simcommon::Json;

// A control server runs on its own loop thread, and the tests talk to it over a Unix socket,
// either through the client call or with raw bytes. The handler echoes requests, so an answer
// shows which request it belongs to. The server is opened before the loop starts, and the loop is
// stopped before the members are destroyed, so no handler runs on a half-built or dying fixture.
// The handler's counter is shared between the two threads and is therefore atomic.
class Control : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        path = root.path("/ctl.sock");
        // {"cmd":"echo"} is answered at once with the request, {"cmd":"later"}
        // from the loop afterwards, {"cmd":"never"} not at all.
        ASSERT_EQ(server.open(loop.loop(), path,
                              [this](const Json &request, simcommon::ControlServer::Answer answer) {
                                  // Counted before the command is looked at, so a request that
                                  // gets no answer counts too.
                                  ++handled;
                                  std::string cmd = request["cmd"].as_string();
                                  // The posted function runs after this handler has returned, so
                                  // it keeps its own copies of the answer and the request.
                                  if (cmd == "later")
                                      swd::post(loop.loop(), [answer, request] { answer(request); });
                                  else if (cmd != "never")
                                      answer(request);
                              }),
                  0);
        loop.start();
    }
    void TearDown() override { loop.stop(); }

    // A raw connection: sends `bytes`, then reads `lines` answer lines.
    static std::string exchange(int fd, const std::string &bytes, size_t lines)
    {
        // send may take only part of the bytes, so the rest is sent in further rounds.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would end
        // the test program.
        for (size_t off = 0; off < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return "send failed";
            off += static_cast<size_t>(n);
        }
        std::string in;
        char c;
        // One byte at a time, so nothing beyond the last wanted newline is consumed and the next
        // exchange starts at a line boundary. With `lines` 0 nothing is read and the result is
        // empty.
        while (lines > 0 && ::recv(fd, &c, 1, 0) == 1) {
            in += c;
            lines -= c == '\n';
        }
        return in;
    }
    static uint64_t rss_kb()
    {
        std::ifstream in("/proc/self/status");
        // "VmRSS:" is six characters long; stoull skips the blanks after it and stops at the unit,
        // kB.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoull(line.substr(6));
        return 0;
    }

    // Declared before the server, so it is destroyed after it: the server is attached to this
    // loop.
    evtest::LoopThread loop{"control_test"};
    simcommon::ControlServer server;
    std::string path;
    std::atomic<int> handled{0};
};

TEST_F(Control, ServesRootAndItsOwnUserOnly)
{
    std::string err;
    std::optional<Json> a = simcommon::control_call(path, Json(Json::Object{{"cmd", "echo"}, {"n", 1}}), &err);
    ASSERT_TRUE(a) << err;
    EXPECT_EQ((*a)["n"].as_int(), 1);
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's peer needs root to be played";
    // The other user needs search permission on the directory to reach the socket; otherwise the
    // child would fail at connect and the server's own check would go untested.
    ASSERT_EQ(::chmod(root.dir().c_str(), 0711), 0);
    // A peer of uid 65534 is closed unanswered, and its request reaches no
    // handler.
    int before = handled;
    // The address is filled in before the fork: the loop thread does not exist in the child, which
    // should keep to plain system calls.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly smaller, so that the zeroed array still ends the path with a null byte.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after giving up uid 0 the process may no longer change it.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(4);
        static const char req[] = "{\"cmd\":\"echo\"}\n";
        ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        // End of stream or an error means unanswered, and one byte is enough to prove an answer.
        // _exit keeps the child from running the test program's exit handlers.
        char c;
        ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no uid change, 4: no connection, 5: answered";
    EXPECT_EQ(handled, before);
}

TEST_F(Control, BadLinesAreAnsweredAndTheConnectionStaysUsable)
{
    swd::UniqueFd fd(swdtest::connect_unix(path));
    ASSERT_TRUE(fd);
    const std::string not_object = "{\"error\":\"not a JSON object\",\"ok\":false}\n";
    const std::string too_long = "{\"error\":\"line too long\",\"ok\":false}\n";
    const std::string echo = "{\"cmd\":\"echo\"}\n";
    // In the line at the limit, the JSON around the padding takes 23 bytes, so the line is exactly
    // kControlMaxLine long without its newline. The line one byte longer is all blanks and still
    // gets the length error, not the JSON one.
    struct Case {
        const char *what;
        std::string sent, answer;
    } const cases[] = {
        {"not JSON", "not json\n", not_object},
        {"not an object", "[1,2]\n", not_object},
        {"cut short", "{\"cmd\":\n", not_object},
        {"nested too deep", std::string(200, '[') + "\n", not_object},
        {"a line at the limit",
         "{\"cmd\":\"echo\",\"pad\":\"" + std::string(simcommon::kControlMaxLine - 23, 'x') + "\"}\n",
         "{\"cmd\":\"echo\",\"pad\":\"" + std::string(simcommon::kControlMaxLine - 23, 'x') + "\"}\n"},
        {"one byte over the limit", std::string(simcommon::kControlMaxLine + 1, ' ') + "\n", too_long},
        {"a good line", echo, echo},
    };
    for (const Case &c : cases) {
        // Each bad line is answered, and the next request on the same
        // connection still is.
        EXPECT_EQ(exchange(fd.get(), c.sent + echo, 2), c.answer + echo) << c.what;
    }
}

// The server lives in this process, so the process's own resident size shows whether it stores the
// line.
TEST_F(Control, AnOverlongLineIsSkippedWithoutBeingKept)
{
    swd::UniqueFd fd(swdtest::connect_unix(path));
    ASSERT_TRUE(fd);
    // 64 MiB without a newline: one refusal, memory bounded, and the line
    // after its newline is served.
    uint64_t before = rss_kb();
    std::string chunk(1 << 20, 'x');
    // The refusal arrives while the line is still open, so it cannot depend on seeing the newline.
    std::string first = exchange(fd.get(), chunk, 1);
    EXPECT_EQ(first, "{\"error\":\"line too long\",\"ok\":false}\n");
    // With the first chunk this makes 64 MiB. No answer is awaited; an empty string only says that
    // everything was sent.
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(exchange(fd.get(), chunk, 0), "");
    // The first newline ends the long line. Just one answer is read and it is the echo, so the
    // line was not refused a second time.
    EXPECT_EQ(exchange(fd.get(), "\n{\"cmd\":\"echo\"}\n", 1), "{\"cmd\":\"echo\"}\n");
    // The 16 MiB allowance, in kB, covers the 1 MiB chunk allocated after the first measurement
    // and stays far below the 64 MiB sent.
    EXPECT_LT(rss_kb(), before + 16 * 1024);
}

// Both requests travel in one write. The echo's answer is ready first but has to wait until the
// posted one is out.
TEST_F(Control, AnswersComeInRequestOrder)
{
    swd::UniqueFd fd(swdtest::connect_unix(path));
    ASSERT_TRUE(fd);
    // The first request is answered later than the second would be.
    EXPECT_EQ(exchange(fd.get(), "{\"cmd\":\"later\",\"n\":1}\n{\"cmd\":\"echo\",\"n\":2}\n", 2),
              "{\"cmd\":\"later\",\"n\":1}\n{\"cmd\":\"echo\",\"n\":2}\n");
}

TEST_F(Control, ClientDeadline)
{
    std::string err;
    // The server accepts this request and stays silent, so only the client's own deadline can end
    // the call.
    EXPECT_FALSE(simcommon::control_call(path, Json(Json::Object{{"cmd", "never"}}), &err, 50 * 1000000ull));
    EXPECT_EQ(err, "no answer in time");
    EXPECT_FALSE(simcommon::control_call(root.path("/none.sock"), Json(Json::Object{}), &err));
    // When there is no server, the error names the socket that was tried.
    EXPECT_NE(err.find("none.sock"), std::string::npos) << err;
}

TEST(ControlText, TextCommandsAndTheirVerdict)
{
    swdtest::TempRoot root;
    evtest::LoopThread loop{"control_text"};
    simcommon::ControlServer server;
    std::string path = root.path("/text.sock");
    ASSERT_EQ(server.open_text(loop.loop(), path,
                               [](const std::string &line, auto respond) {
                                   // The handler returns text only; the "ok" flag checked below
                                   // comes from how that text begins.
                                   respond(line == "status" ? "ok\nup\n" : "error unknown request\n");
                               }),
              0);
    loop.start();
    struct Case {
        const char *line, *text;
        bool ok;
    } const cases[] = {{"status", "ok\nup\n", true}, {"nonsense", "error unknown request\n", false}};
    for (const Case &c : cases) {
        std::optional<Json> a = simcommon::control_call(path, Json(Json::Object{{"line", c.line}}));
        ASSERT_TRUE(a) << c.line;
        EXPECT_EQ((*a)["text"].as_string(), c.text);
        EXPECT_EQ((*a)["ok"].as_bool(), c.ok);
        // The plain text call must give the same reply as the JSON form. "none" stands in for no
        // reply, so that shows as a mismatch.
        EXPECT_EQ(simcommon::control_text(path, c.line).value_or("none"), c.text);
    }
    // A request without "line" gets a JSON error with no "text" member.
    std::optional<Json> no_line = simcommon::control_call(path, Json(Json::Object{{"cmd", "status"}}));
    ASSERT_TRUE(no_line);
    EXPECT_EQ(no_line->dump(), "{\"error\":\"no command line\",\"ok\":false}");
    // The server is destroyed before the loop, as it was declared later, so the loop thread must
    // have stopped by then.
    loop.stop();
}

} // namespace
