// The node's own processes: the programs that the install view's process
// lists (/pkg/etc/sim/procs.d/<NAME>, one view path and its arguments per
// line) ask for, started from the package tree under the node root. A
// process is known by its pid and a pidfd, so that it is signalled by pid
// only and never confused with a later process of the same number. Processes
// that outlived an earlier agent (it crashed) are found again by their
// executable under this node's root and kept.
#pragma once

#include "swd/cptr.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace swagent
{

inline constexpr const char *kProcsDir = "/pkg/etc/sim/procs.d";

// One program a process list asks for: its name (the program's base name)
// and the view paths of the program and of its arguments.
struct Program {
    std::string name;
    std::vector<std::string> argv;
    bool operator==(const Program &) const = default;
};

// The programs of the process lists in `lines` (the text of one list).
std::vector<Program> parse_procs_list(const std::string &text);

// The host path of a view path of the node: the view's link followed by
// hand (its target is a package-tree path, never prefixed with the root)
// and confined to the node's package tree. Empty when it leads elsewhere.
std::string resolve_view_path(const std::string &view_path);

class NodeProcs
{
  public:
    using LogFn = std::function<void(const std::string &)>;
    // Runs (on the caller's thread) for every process started, with a pidfd
    // the callee may keep (its own copy).
    using StartedFn = std::function<void(const std::string &name, pid_t pid, int pidfd)>;

    explicit NodeProcs(LogFn log = {}) : log_(std::move(log)) {}
    ~NodeProcs() = default;
    NodeProcs(const NodeProcs &) = delete;
    NodeProcs &operator=(const NodeProcs &) = delete;

    void on_started(StartedFn fn);
    // The programs the view asks for now.
    std::vector<Program> wanted() const;
    // Brings the processes in line with the view: ended ones and missing
    // ones are started, those no list asks for any more are stopped.
    void sync();
    // Stops the named processes that run and brings the rest in line with
    // the view (which starts them again from the current view). 0 or an
    // errno value.
    int restart(const std::vector<std::string> &names);
    // Stops every process of the node; until resume(), none is started.
    void stop_all();
    void resume();
    // Name and pid of every running process, by name.
    std::vector<std::pair<std::string, pid_t>> pids();

  private:
    struct Proc {
        std::string name;
        pid_t pid = -1;
        swd::UniqueFd pidfd;
        bool child = false;
    };

    void log(const std::string &text) const;
    void adopt();
    void reap();
    void stop(Proc &p);
    int start(const Program &prog);

    LogFn log_;
    StartedFn started_;
    std::mutex mu_;
    std::vector<Proc> procs_;
    bool down_ = false;
};

} // namespace swagent
