// The agent's control socket: a Unix stream socket in the router's run
// directory that takes one request line per connection and answers with a
// text, then closes. Only peers of uid 0 or of the agent's own uid are
// served; others are closed at once.
#pragma once

#include "reactor.h"
#include "swd/cptr.hpp"
#include "swd/loop.hpp"

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace swagent
{

class ControlServer
{
  public:
    // Answers a request: call it once, on the loop, now or later.
    using Respond = std::function<void(const std::string &text)>;
    using Handler = std::function<void(const std::string &line, Respond respond)>;

    ControlServer() = default;
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer();

    // Listens at `path` (an old socket there is replaced; anything else
    // there is refused with EEXIST). On the loop's thread. 0 or errno.
    int open(reactor_t *loop, const std::string &path, Handler handler);

  private:
    struct Conn;
    void accept_one();
    void close_conn(Conn *c);

    reactor_t *loop_ = nullptr;
    std::string path_;
    Handler handler_;
    swd::UniqueFd fd_;
    swd::FdWatch watch_;
    std::list<std::shared_ptr<Conn>> conns_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Sends one request line to the control socket at `path` and returns the
// answer (blocking; for tools and tests). nullopt with the reason on error.
std::optional<std::string> control_request(const std::string &path, const std::string &line,
                                           std::string *error = nullptr);

} // namespace swagent
