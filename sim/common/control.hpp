// The simulator's control socket: a Unix stream socket in the router's run
// directory taking one JSON command a line and answering one JSON line, from
// uid 0 or the simulator's own uid only; and the blocking client of it used
// by tolv_simctl and the tests.
#pragma once

#include "reactor.h"
#include "sim_json.hpp"
#include "swd/loop.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tolvsim
{

class ControlServer
{
  public:
    using Answer = std::function<void(Json)>;
    using Handler = std::function<void(const Json &cmd, Answer answer)>;

    ControlServer(reactor_t *loop, std::string path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    // Binds and listens (a stale socket file is replaced). "" or what failed.
    std::string listen();

  private:
    struct Conn;
    void on_accept();
    void on_readable(uint32_t id);
    void close_conn(uint32_t id);

    reactor_t *loop_;
    std::string path_;
    Handler handler_;
    int fd_ = -1;
    swd::FdWatch watch_;
    std::map<uint32_t, std::unique_ptr<Conn>> conns_;
    uint32_t next_ = 1;
    std::shared_ptr<bool> alive_;
};

// Sends one command and waits for its answer. Nothing when the socket cannot
// be reached or the answer is not JSON (*error says why).
std::optional<Json> control_call(const std::string &path, const Json &cmd, std::string *error = nullptr);

} // namespace tolvsim
