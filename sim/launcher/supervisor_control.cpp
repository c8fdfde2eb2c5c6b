// The supervisor's control commands from simctl, one line each: status,
// agent and daemon signals, node down/up/reload, failover, the system reload,
// down.
#include "supervisor.hpp"

#include "supervisor_parts.hpp"

#include "swd/format.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace simrouter
{

using parts::ip_text;

namespace
{

// Splits on whitespace only, with no quoting, so no argument can hold a space. A blank line gives
// an empty vector, which command() must check before it reads w[0].
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

} // namespace

// A node listed in nodes_down_ shows "down" whatever node_state_ still holds. One with no entry in
// either shows "up", which says nothing of its processes: their own lines tell that. Empty names
// print as "-" to keep the number of fields in a line fixed.
std::string Supervisor::status_text() const
{
    std::string out = swd::format("ok\nrouter %u %s primary %s supervisor %d\n", launch_.conf.number,
                                  launch_.conf.name.empty() ? "-" : launch_.conf.name.c_str(), primary_.c_str(),
                                  static_cast<int>(::getpid()));
    for (const LaunchNode &n : launch_.nodes) {
        bool down = std::find(nodes_down_.begin(), nodes_down_.end(), n.name) != nodes_down_.end();
        auto state = node_state_.find(n.name);
        out += swd::format("node %s %s %s %s\n", n.name.c_str(), ip_text(n.ip).c_str(),
                           down                         ? "down"
                           : state != node_state_.end() ? state->second.c_str()
                                                        : "up",
                           n.root.c_str());
    }
    for (const auto &p : procs_)
        out += swd::format("proc %s %s %d %s %u %s\n", kind_name(p->kind), p->node.empty() ? "-" : p->node.c_str(),
                           static_cast<int>(p->pid), state_name(p->state), p->starts,
                           p->last_end.empty() ? "-" : p->last_end.c_str());
    return out;
}

std::string Supervisor::proc_command(ProcKind kind, const std::vector<std::string> &w)
{
    // w[0] is the command word, w[1] the node and w[2] the action. A request too short to name
    // both gets the same answer as an unknown process.
    Proc *p = w.size() >= 3 ? find(kind, w[1]) : nullptr;
    if (p == nullptr)
        return "error no such " + std::string(kind_name(kind)) + "\n";
    const std::string &act = w[2];
    int sig = 0;
    if (act == "kill")
        sig = w.size() > 3 && w[3] == "-9" ? SIGKILL : SIGTERM;
    else if (act == "restart")
        sig = SIGTERM;
    else if (act == "stop" && kind == ProcKind::agent)
        sig = SIGSTOP;
    else if (act == "cont" && kind == ProcKind::agent)
        sig = SIGCONT;
    else
        return "error unknown action " + act + "\n";
    // This must come before the kill: pid -1 would signal every process the supervisor may signal,
    // and 0 its own process group.
    if (p->pid <= 0)
        return swd::format("error %s of %s is not running\n", kind_name(kind), w[1].c_str());
    if (act == "restart" && kind == ProcKind::agent)
        p->exits.clear(); // asked for: not counted against it
    // Assigned on every action, not just set: a "kill" sent after a "restart" whose process has
    // not ended yet takes the restart request back.
    p->restart_asked = act == "restart";
    pid_t pid = p->pid;
    ::kill(pid, sig);
    // The recorded state steers later commands: "node <n> reload" asks only a running agent, so
    // with a paused one it reloads the node itself.
    if (sig == SIGSTOP)
        p->state = ProcState::paused;
    else if (sig == SIGCONT)
        p->state = ProcState::running;
    return swd::format("ok %d\n", static_cast<int>(pid));
}

std::string Supervisor::node_command(const std::vector<std::string> &w)
{
    if (w.size() < 3 || launch_.find(w[1]) == nullptr)
        return "error no such node\n";
    const std::string &node = w[1];
    auto down = std::find(nodes_down_.begin(), nodes_down_.end(), node);
    if (w[2] == "down") {
        // A pending boot goes with the node, or its timer would start the node again after it was
        // taken down. A leftover entry in asked_reloads_ would make a later reload asked for by an
        // install operation count as the operator's and hand the primary role over.
        boot_leaves_.erase(node);
        node_state_.erase(node);
        asked_reloads_.erase(node);
        stop_node(node);
        // Judged while the primary still counts as up: a standby catching
        // up with it is no standby in sync.
        const LaunchNode *to = node == primary_ ? live_standby() : nullptr;
        // Repeating "down" must not add a second entry, since "up" erases just one.
        if (down == nodes_down_.end())
            nodes_down_.push_back(node);
        append("node " + node + " down");
        hand_over(node, to, "went down");
    } else if (w[2] == "up") {
        if (down != nodes_down_.end())
            nodes_down_.erase(down);
        append("node " + node + " up");
        // The node boots alone, so a route processor other than the primary shows "syncing"
        // instead of "up" while the primary is up.
        start_node(node, true);
    } else if (w[2] == "reload") {
        if (down != nodes_down_.end())
            return "error node is down\n";
        bool committed = false;
        for (size_t i = 3; i < w.size(); ++i) {
            if (w[i] == "--committed") {
                committed = true;
            } else if (w[i] == "--boot-secs" && i + 1 < w.size()) {
                char *end = nullptr;
                unsigned long secs = std::strtoul(w[++i].c_str(), &end, 10);
                // The whole word must be a number: "90" passes, while "90s" stops at the "s" and
                // is refused. "-1" wraps to a huge value and fails the upper limit.
                if (*end != '\0' || w[i].empty() || secs > 3600)
                    return "error --boot-secs takes seconds up to 3600\n";
                // Kept for one reload: reload_node takes the value and erases it, and without one
                // uses launch_.boot_secs.
                next_boot_secs_[node] = static_cast<uint32_t>(secs);
            } else {
                return "error unknown reload option " + w[i] + "\n";
            }
        }
        Proc *agent = find(ProcKind::agent, node);
        if (agent != nullptr && agent->state == ProcState::running) {
            // The agent reloads its node after its grace time: till then the
            // node counts as reloading, so that a wait for it to be up waits
            // for this reload.
            node_state_[node] = "reloading";
            // Marks the agent's coming reboot line as the operator's, so that reload_node may hand
            // the primary role over. Both marks are set before the agent is asked, because that
            // call reloads the node at once when its worker cannot start; set afterwards, they
            // would outlast the reload.
            asked_reloads_.insert(node);
            ask_agent_reload(node, committed);
        } else if (committed)
            return "error the agent of " + node + " is not running: it keeps the committed set\n";
        else
            reload_node(node, "simctl");
    } else {
        return "error unknown action " + w[2] + "\n";
    }
    // For a reload passed to the agent this means accepted, not done; the node's state in "status"
    // shows the progress.
    return "ok\n";
}

// False once the primary is down, even for a node still marked "syncing". Callers must therefore
// ask before they add the primary to nodes_down_.
bool Supervisor::behind_primary(const std::string &node) const
{
    auto state = node_state_.find(node);
    return state != node_state_.end() && state->second == "syncing" &&
           std::find(nodes_down_.begin(), nodes_down_.end(), primary_) == nodes_down_.end();
}

// Takes the first match in launch order, passing over nodes that are still syncing or whose daemon
// is not running.
const LaunchNode *Supervisor::live_standby()
{
    for (const LaunchNode &n : launch_.nodes) {
        if (!n.daemon || n.name == primary_ || behind_primary(n.name) ||
            std::find(nodes_down_.begin(), nodes_down_.end(), n.name) != nodes_down_.end())
            continue;
        if (Proc *d = find(ProcKind::daemon, n.name); d != nullptr && d->state == ProcState::running)
            return &n;
    }
    return nullptr;
}

// Looks at the first route processor that is up besides the primary. If that one is still syncing
// the request is refused, and the search does not go on to a later one.
std::string Supervisor::failover()
{
    const LaunchNode *next = nullptr;
    for (const LaunchNode &n : launch_.nodes)
        if (n.daemon && n.name != primary_ &&
            std::find(nodes_down_.begin(), nodes_down_.end(), n.name) == nodes_down_.end() && next == nullptr)
            next = &n;
    if (next == nullptr)
        return "error no standby route processor is up\n";
    // Its install database would resume, number and refuse operations from
    // the state of its last life.
    if (behind_primary(next->name))
        return "error standby " + next->name + " is not in sync with the primary yet\n";
    return failover_to(*next);
}

std::string Supervisor::failover_to(const LaunchNode &to)
{
    std::string old = primary_;
    // Chosen before the old primary goes down: its going hands over to no
    // other.
    primary_ = to.name;
    // With A primary and B chosen, primary_ is already B here, so hand_over sees that A is not the
    // primary and returns. A stays down until "node A up".
    node_command({"node", old, "down"});
    promote(to, old, "down");
    return "ok " + primary_ + "\n";
}

void Supervisor::hand_over(const std::string &old, const LaunchNode *to, const char *why)
{
    if (old != primary_)
        return;
    if (to != nullptr) {
        promote(*to, old, why);
        return;
    }
    // primary_ keeps naming the old node, so it is still the primary when it boots again.
    note(swd::format("the primary %s %s and no standby in sync can take over: no install manager runs until it is back",
                     old.c_str(), why));
}

// `old` must not refer to primary_ itself, which is overwritten before the note reads `old`;
// failover_to passes a copy for this reason.
void Supervisor::promote(const LaunchNode &to, const std::string &old, const char *why)
{
    primary_ = to.name;
    // The promoted daemon is not a first start: it resumes.
    append("respawn " + primary_ + " 2");
    append("primary " + primary_);
    note(swd::format("failover: %s %s, %s primary", old.c_str(), why, primary_.c_str()));
}

// Only a lone "system-reload" is answered later, from the loop. Every other line is answered
// before this returns.
void Supervisor::command(const std::string &line, std::function<void(const std::string &)> respond)
{
    std::vector<std::string> w = words(line);
    if (w.size() != 1 || w[0] != "system-reload") {
        respond(command(line));
        return;
    }
    system_reload(std::move(respond));
}

std::string Supervisor::command(const std::string &line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "error empty request\n";
    if (w[0] == "status")
        return status_text();
    if (w[0] == "agent")
        return proc_command(ProcKind::agent, w);
    if (w[0] == "daemon")
        return proc_command(ProcKind::daemon, w);
    if (w[0] == "node")
        return node_command(w);
    if (w[0] == "failover")
        return failover();
    if (w[0] == "down") {
        note("going down");
        stop_all();
        // Posted to the loop, so the callback runs after this command has returned its answer. The
        // lambda holds its own copy of the callback and does not touch the supervisor.
        if (on_down_)
            swd::post(loop_, [fn = on_down_] { fn(); });
        return "ok\n";
    }
    return "error unknown request " + w[0] + "\n";
}

} // namespace simrouter
