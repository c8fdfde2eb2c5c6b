// The client side of a running router's supervisor: its process table,
// the agents' own status, the conditions tests and operators wait on, and
// the commands that drive nodes from outside.
#pragma once

#include "launch_conf.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simrouter
{

// One process of the supervisor's table.
struct ProcRow {
    std::string kind, node, state, last_end;
    int pid = -1;
    uint32_t starts = 0;
};

struct NodeRow {
    std::string name, address, root;
    // up, down, booting, syncing (a route processor up that booted into the
    // running router, or whose agent started again, and has not yet caught
    // up with the primary's install database)
    std::string state = "up";
    bool up = true;
};

// The supervisor's answer to "status".
struct RouterStatus {
    uint32_t number = 0;
    std::string name, primary;
    int supervisor = -1;
    std::vector<NodeRow> nodes;
    std::vector<ProcRow> procs;

    const ProcRow *proc(const std::string &kind, const std::string &node) const;
};

std::optional<RouterStatus> parse_status(const std::string &answer);

class SimClient
{
  public:
    explicit SimClient(Launch launch) : launch_(std::move(launch)) {}

    // One request to the supervisor; its answer, or nothing with the
    // reason in *error.
    std::optional<std::string> call(const std::string &line, std::string *error = nullptr) const;
    std::optional<RouterStatus> status(std::string *error = nullptr) const;
    // One request to a node's agent (its control socket).
    std::optional<std::string> agent(const std::string &node, const std::string &line,
                                     std::string *error = nullptr) const;
    // A whole-system reload to the committed software: the supervisor ends
    // every node, then the administration plane reboots as a system reload
    // goes (it makes the committed software active and records the reload)
    // and every node boots the SDR's active software. "" once the plane has
    // taken it and the nodes are booting for it, else why not.
    std::string reload_committed() const;
    // The status report: every node (or the one named) with its processes,
    // the agent's lead, sets and faults.
    std::optional<std::string> report(const std::string &node, std::string *error = nullptr) const;
    // Whether `condition` holds for the node ("all": every node); "" when it
    // does, else what is still missing. Conditions:
    //   up | down                     its processes run and no reload of it
    //                                 is pending | none runs
    //   booting                       reloaded, waiting out its boot time
    //   reloading                     its reload was asked of its agent
    //   synced                        up and not catching up with the primary
    //                                 (a route processor it may fail over to)
    //   lead                          the agent has adopted the primary
    //                                 route processor's running daemon as
    //                                 its lead, and no reload of the node
    //                                 or of the primary is pending
    //   agent=<state> daemon=<state>  running, paused, down, exited, failed
    //   agent-pid!=<pid> daemon-pid!=<pid>   runs with another pid
    //   agent-starts>=<n> daemon-starts>=<n>   started at least n times
    //   log=<text>                    the daemon's install log holds the text
    //   log#<n>=<text>                ... at least n times
    //   agent-log=<text>              the agent's output holds the text
    //   active-contains=<element>     the agent's active set holds it
    //   committed-contains=<element>  the agent's committed set holds it
    //   file=<path>                   the node's root holds the path
    std::string check(const std::string &node, const std::string &condition) const;
    // Waits (on the tstamp clock) until check() holds; "" or the last miss.
    std::string wait(const std::string &node, const std::string &condition, uint64_t timeout_ns) const;

    const Launch &launch() const { return launch_; }

  private:
    std::string check_one(const RouterStatus &st, const NodeRow &node, const std::string &condition) const;

    Launch launch_;
};

} // namespace simrouter
