// The router's request file ($SWDEPLOY_SIM_CONTROL): every process of the
// router appends lines "<verb> <node> <args...>" to it (node reloads, the
// platform stand-ins' inventory, primary and respawn lines), and the
// supervisor follows it with inotify. Lines count only while the file is a
// regular file (not a link) owned by root or by the supervisor's own user.
#pragma once

#include "reactor.h"
#include "swd/cptr.hpp"
#include "swd/loop.hpp"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace simrouter
{

struct RequestLine {
    std::string verb;
    std::string node;
    std::vector<std::string> args;
};

// Splits a line at blanks; nothing for a line without verb and node.
std::optional<RequestLine> parse_request_line(const std::string &line);

class RequestFile
{
  public:
    using OnLine = std::function<void(const RequestLine &)>;

    RequestFile() = default;
    RequestFile(const RequestFile &) = delete;
    RequestFile &operator=(const RequestFile &) = delete;

    // Makes the file empty (mode 0600) and follows it on `loop`: on_line runs
    // for every complete line appended from now on. 0 or an errno value.
    int open(reactor_t *loop, const std::string &path, OnLine on_line);
    // Appends one line in one write under the file's lock. 0 or errno.
    int append(const std::string &line) const;

  private:
    void read_new();

    std::string path_;
    OnLine on_line_;
    swd::UniqueFd inotify_;
    swd::FdWatch watch_;
    off_t offset_ = 0;
    std::string partial_;
};

} // namespace simrouter
