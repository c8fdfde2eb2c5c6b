// The router's request file ($SWDEPLOY_SIM_CONTROL): every process of the
// router appends lines "<verb> <node> <args...>" to it (node reloads, the
// platform stand-ins' inventory, primary and respawn lines), and the
// supervisor follows it on its loop with the platform's one follower of the
// file (swd/control_file.hpp: which file and which lines count).
#pragma once

#include "reactor.h"
#include "swd/control_file.hpp"
#include "swd/cptr.hpp"
#include "swd/loop.hpp"

#include <functional>
#include <string>

namespace simrouter
{

using RequestLine = swd::ControlLine;

class RequestFile
{
  public:
    using OnLine = std::function<void(const RequestLine &)>;

    RequestFile() = default;
    RequestFile(const RequestFile &) = delete;
    RequestFile &operator=(const RequestFile &) = delete;

    // Makes the file empty (mode 0600) and follows it on `loop`: on_line runs
    // for every complete line with a verb and a node appended from now on. 0
    // or an errno value.
    int open(reactor_t *loop, const std::string &path, OnLine on_line);
    // Appends one line in one write under the file's lock. 0 or errno.
    int append(const std::string &line) const;

  private:
    void read_new();

    OnLine on_line_;
    swd::ControlFileReader reader_;
    swd::UniqueFd inotify_;
    swd::FdWatch watch_;
};

} // namespace simrouter
