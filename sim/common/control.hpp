// The one control protocol of the simulated router's programs (the
// administration-plane simulator, the node agents and the launcher's
// supervisor), and its client used by simctl, tolv_simctl and the tests.
//
//   Transport  a Unix stream socket in the router's run directory (mode 0666:
//              the peer's credentials are the gate). Only a peer of uid 0 or
//              of the server's own uid is served; any other is closed at
//              once, unanswered and unread.
//   Framing    one JSON object per line each way. A connection carries any
//              number of requests; each is answered by one line, in order
//              (the next request is read once the previous one is answered).
//   Errors     {"ok":false,"error":"<why>"}. A line that is not a JSON object
//              is answered so and the connection stays usable; a line longer
//              than kControlMaxLine is answered "line too long" and skipped up
//              to its newline without being kept.
//   Time-out   a client call has one deadline on the tstamp clock for
//              connecting, sending and the answer (kControlTimeoutNs unless
//              the caller gives another); a server never waits on a peer.
//
// Programs whose commands are text lines (the agent, the supervisor) take
// {"line":"<command>"} and answer {"ok":<answer starts with "ok">,
// "text":"<answer>"}; control_text() is that exchange.
//
//   > {"line":"status"}
//   < {"ok":true,"text":"ok\nlead 127.1.0.1 pid 312\n..."}
//   > {"cmd":"journal","kind":47}
//   < {"entries":[...],"last":12,"ok":true}
#pragma once

#include "json.hpp"
#include "reactor.h"
#include "swd/cptr.hpp"
#include "swd/loop.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace simcommon
{

// Longest request line a server takes, without its newline.
inline constexpr size_t kControlMaxLine = 64 * 1024;
// Longest answer line a client takes.
inline constexpr size_t kControlMaxAnswer = 64 * 1024 * 1024;
// A client call's deadline (tstamp clock).
inline constexpr uint64_t kControlTimeoutNs = 600ull * 1000000000ull;

// {"ok":true} and {"ok":false,"error":why}.
Json control_ok();
Json control_error(const std::string &why);

class ControlServer
{
  public:
    // Answers one request: call it once, on the loop, now or later.
    using Answer = std::function<void(Json)>;
    using Handler = std::function<void(const Json &request, Answer answer)>;
    // The handler of a program whose commands are text lines.
    using TextHandler = std::function<void(const std::string &line, std::function<void(const std::string &)>)>;

    ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer();

    // Listens at `path` (an old socket there is replaced; anything else
    // there is refused with EEXIST). On the loop's thread. 0 or errno.
    int open(reactor_t *loop, const std::string &path, Handler handler);
    int open_text(reactor_t *loop, const std::string &path, TextHandler handler);

  private:
    struct Conn;
    void accept_one();
    void on_event(uint32_t id, uint32_t events);
    void next_request(uint32_t id);
    void send(uint32_t id, const Json &answer);
    void flush(Conn &c, uint32_t id);
    void close_conn(uint32_t id);

    reactor_t *loop_ = nullptr;
    std::string path_;
    Handler handler_;
    swd::UniqueFd fd_;
    swd::FdWatch watch_;
    std::map<uint32_t, std::unique_ptr<Conn>> conns_;
    uint32_t next_id_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Sends one request and waits for its answer. Nothing when the socket cannot
// be reached, the deadline passes or the answer is not a JSON object
// (*error says why).
std::optional<Json> control_call(const std::string &path, const Json &request, std::string *error = nullptr,
                                 uint64_t timeout_ns = kControlTimeoutNs);

// One text command: the answer's text. Nothing when there is none (*error
// says why: the call's failure or the server's error).
std::optional<std::string> control_text(const std::string &path, const std::string &line, std::string *error = nullptr,
                                        uint64_t timeout_ns = kControlTimeoutNs);

// The administration-plane simulator's control socket in the router's run
// directory, named by the address of the router's admin_endpoint
// ("<IPv4>:<port>").
std::string plane_control_path(const std::string &run_dir, const std::string &admin_endpoint);

} // namespace simcommon
