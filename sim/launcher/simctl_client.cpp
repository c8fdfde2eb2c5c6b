/*
 * Asks the supervisor and the nodes' agents for their state over control sockets and turns the
 * text answers into rows, a printable report and conditions to wait on. A check takes one fresh
 * status snapshot and tests it node by node; some conditions go further and read a log, look for a
 * path under the node's root or ask the agent. wait() repeats that check until it holds or time
 * runs out. Checks return an empty string for success and otherwise the reason, and wait() tells
 * final reasons from passing ones by how the text begins, so those wordings must stay in step.
 */
#include "simctl_client.hpp"

#include "control.hpp"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace simrouter
{

namespace
{

// 100 ms in nanoseconds.
constexpr uint64_t kPollNs = 100ull * 1000000ull;

// A file that can't be opened reads as empty, so a log condition on it is merely not met yet.
std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The agent's log is named this way: "0/RP0/VM0" gives "0_RP0_VM0".
std::string file_name(const std::string &node)
{
    std::string s = node;
    for (char &c : s)
        if (c == '/')
            c = '_';
    return s;
}

// The value after "<key> " on a line of an agent's status.
std::string status_value(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    // The space belongs to the match, so key "lead" does not take a line starting "leads ". The
    // first matching line wins.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

} // namespace

// The pointer leads into procs, so it is good only while this status lives and procs is unchanged.
const ProcRow *RouterStatus::proc(const std::string &kind, const std::string &node) const
{
    for (const ProcRow &p : procs)
        if (p.kind == kind && p.node == node)
            return &p;
    return nullptr;
}

std::optional<RouterStatus> parse_status(const std::string &answer)
{
    std::istringstream in(answer);
    std::string line;
    // Anything but a bare "ok" on the first line, an empty answer included, counts as no status.
    if (!std::getline(in, line) || line != "ok")
        return std::nullopt;
    RouterStatus st;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string what;
        w >> what;
        if (what == "router") {
            std::string key;
            // key swallows the label words: "router 7 r7 <label> 0/RP0/VM0 <label> 4711" gives
            // number 7, name r7, primary 0/RP0/VM0 and supervisor 4711.
            w >> st.number >> st.name >> key >> st.primary >> key >> st.supervisor;
        } else if (what == "node") {
            NodeRow n;
            w >> n.name >> n.address >> n.state >> n.root;
            // A syncing node counts as up; the "synced" condition looks at the state word itself
            // to tell the two apart.
            n.up = n.state == "up" || n.state == "syncing";
            st.nodes.push_back(n);
        } else if (what == "proc") {
            ProcRow p;
            w >> p.kind >> p.node >> p.pid >> p.state >> p.starts;
            // The last field may hold spaces, so it takes the rest of the line once the separating
            // blanks are skipped.
            std::getline(w >> std::ws, p.last_end);
            st.procs.push_back(p);
        }
    }
    return st;
}

std::optional<std::string> SimClient::call(const std::string &line, std::string *error) const
{
    return simcommon::control_text(launch_.socket_path(), line, error);
}

std::optional<RouterStatus> SimClient::status(std::string *error) const
{
    std::optional<std::string> a = call("status", error);
    if (!a)
        return std::nullopt;
    std::optional<RouterStatus> st = parse_status(*a);
    if (!st && error)
        *error = "unexpected answer: " + *a;
    return st;
}

std::string SimClient::reload_committed() const
{
    // The supervisor ends every node, has the plane reboot to the committed
    // software and answers once that reload has begun to boot the nodes, so
    // that what follows (a wait for them to be up above all) finds them
    // reloading.
    std::string why;
    std::optional<std::string> done = call("system-reload", &why);
    if (!done)
        return "the supervisor: " + why;
    // Any other answer is passed on as the reason with its trailing newlines cut; one made of
    // newlines alone becomes empty text after the prefix.
    if (*done != "ok\n")
        return "the supervisor: " + done->substr(0, done->find_last_not_of('\n') + 1);
    return "";
}

std::optional<std::string> SimClient::agent(const std::string &node, const std::string &line, std::string *error) const
{
    const LaunchNode *n = launch_.find(node);
    if (n == nullptr) {
        if (error)
            *error = "no such node " + node;
        return std::nullopt;
    }
    // The agent's socket: <run dir>/swagent/<address>.ctl.
    uint32_t ip = n->ip;
    // ip is in host order, so its top byte is the first number of the address.
    std::string path = swd::format("%s/swagent/%u.%u.%u.%u.ctl", launch_.run_dir().c_str(), ip >> 24, (ip >> 16) & 0xff,
                                   (ip >> 8) & 0xff, ip & 0xff);
    return simcommon::control_text(path, line, error);
}

std::optional<std::string> SimClient::report(const std::string &node, std::string *error) const
{
    std::optional<RouterStatus> st = status(error);
    if (!st)
        return std::nullopt;
    std::string out = swd::format("router %u %s, primary %s, supervisor pid %d\n", st->number, st->name.c_str(),
                                  st->primary.c_str(), st->supervisor);
    if (const ProcRow *a = st->proc("admin", "-"))
        out += swd::format("administration plane: pid %d %s (starts %u)\n", a->pid, a->state.c_str(), a->starts);
    for (const NodeRow &n : st->nodes) {
        if (!node.empty() && n.name != node)
            continue;
        out += swd::format("%-12s %-12s %s\n", n.name.c_str(), n.address.c_str(), n.state.c_str());
        for (const char *kind : {"agent", "daemon"}) {
            const ProcRow *p = st->proc(kind, n.name);
            if (p == nullptr)
                continue;
            // A last end of "-" means there is nothing to tell, so its label is left out too.
            out += swd::format("  %-7s pid %-7d %-8s starts %u%s%s\n", kind, p->pid, p->state.c_str(), p->starts,
                               p->last_end == "-" ? "" : ", last end ", p->last_end == "-" ? "" : p->last_end.c_str());
        }
        const ProcRow *a = st->proc("agent", n.name);
        // Only an agent listed as running is asked for its own status; for another, the rows above
        // are the whole entry.
        if (a == nullptr || a->state != "running")
            continue;
        std::optional<std::string> as = agent(n.name, "status");
        if (!as || as->rfind("ok\n", 0) != 0) {
            out += "  agent state: not answering\n";
            continue;
        }
        // Skips the three characters of "ok\n". The agent's pid line is dropped below, since the
        // agent row already shows a pid.
        std::istringstream in(as->substr(3));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("agent_pid ", 0) != 0)
                out += "  " + line + "\n";
    }
    return out;
}

// `node` must come from `st`, because "lead" also looks up the primary's rows there. A condition
// that matches no branch falls through to the last line.
std::string SimClient::check_one(const RouterStatus &st, const NodeRow &node, const std::string &c) const
{
    // value() cuts by length alone, so call it only after starts() has matched the same key; a
    // longer key than c would make substr throw.
    auto value = [&c](const std::string &key) { return c.substr(key.size()); };
    auto starts = [&c](const std::string &key) { return c.rfind(key, 0) == 0; };
    const ProcRow *agent_row = st.proc("agent", node.name);
    const ProcRow *daemon_row = st.proc("daemon", node.name);
    std::string miss = node.name + ": not " + c;
    if (c == "up") {
        // A node whose reload was asked is not up yet, though its processes
        // still run; a route processor still syncing is.
        bool ok =
            node.up && agent_row && agent_row->state == "running" && (!daemon_row || daemon_row->state == "running");
        return ok ? "" : miss;
    }
    if (c == "booting" || c == "reloading")
        return node.state == c ? "" : miss;
    if (c == "synced")
        return node.state == "up" ? "" : miss;
    if (c == "down") {
        // Goes by the pid and not the state word: a missing row or a negative pid both count as
        // not running.
        bool ok = (!agent_row || agent_row->pid < 0) && (!daemon_row || daemon_row->pid < 0);
        return ok ? "" : miss;
    }
    const std::pair<std::string, const ProcRow *> rows[] = {{"agent", agent_row}, {"daemon", daemon_row}};
    for (const auto &[key, row] : rows) {
        if (starts(key + "=")) {
            return row && row->state == value(key + "=") ? "" : miss;
        }
        if (starts(key + "-pid!=")) {
            // Running is required as well, so a process that has ended and not yet come back does
            // not pass merely because its pid differs.
            return row && row->state == "running" && std::to_string(row->pid) != value(key + "-pid!=") ? "" : miss;
        }
        if (starts(key + "-starts>=")) {
            return row && row->starts >= std::strtoul(value(key + "-starts>=").c_str(), nullptr, 10) ? "" : miss;
        }
    }
    if (starts("log=") || starts("log#")) {
        // log#<n>=<text>: the text at least n times.
        size_t eq = c.find('=');
        // For "log#3=ready" the number starts at offset 4 and strtoul stops at '=', giving 3. The
        // text begins after the first '=', so it may hold more of them.
        size_t want = starts("log#") ? std::strtoul(c.c_str() + 4, nullptr, 10) : 1;
        std::string text = c.substr(eq + 1), log = file_text(node.root + "/var/log/install/swdeployd.log");
        size_t n = 0;
        // Moving on by one character counts overlapping hits: "aa" is found three times in "aaaa".
        // An empty text, which would match at every position, counts as zero.
        for (size_t at = log.find(text); at != std::string::npos && !text.empty(); at = log.find(text, at + 1))
            ++n;
        return n >= want ? "" : miss;
    }
    if (starts("file=")) {
        std::string path = value("file=");
        // The path must be absolute and hold no ".." step after a slash, in the middle or at the
        // end. The min() keeps the start of the suffix comparison from wrapping on paths under
        // three characters. Refusing it as an unknown condition makes wait() stop at once.
        if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
            path.compare(path.size() - std::min<size_t>(path.size(), 3), 3, "/..") == 0)
            return "unknown condition " + c;
        struct stat st;
        // lstat accepts a link whose target is missing; following an absolute link would look in
        // the host's tree instead of the node's root.
        return ::lstat((node.root + path).c_str(), &st) == 0 ? "" : miss;
    }
    if (starts("agent-log="))
        return file_text(launch_.log_dir() + "/" + file_name(node.name) + ".agent.log").find(value("agent-log=")) !=
                       std::string::npos
                   ? ""
                   : miss;
    if (c == "lead" || starts("active-contains=") || starts("committed-contains=")) {
        if (!agent_row || agent_row->state != "running")
            return miss;
        std::optional<std::string> as = agent(node.name, "status");
        if (!as)
            return miss;
        if (c == "lead") {
            // The lead is the primary route processor's daemon: after a
            // failover or a restart of that daemon, the lead an agent still
            // names is gone until the agent hears of the new one. While a
            // reload of the node or of the primary is pending, the lead it
            // names is about to go too.
            std::string lead = status_value(*as, "lead");
            if (lead.empty() || lead.rfind("0.0.0.0", 0) == 0 || !node.up)
                return miss;
            const NodeRow *primary = nullptr;
            for (const NodeRow &n : st.nodes)
                if (n.name == st.primary)
                    primary = &n;
            const ProcRow *lead_daemon = st.proc("daemon", st.primary);
            // Without rows for the primary and its daemon there is nothing to compare with, so any
            // lead the agent names is accepted.
            if (primary == nullptr || lead_daemon == nullptr)
                return "";
            // The whole text must match, address and pid, so a lead with the daemon's earlier pid
            // is still a miss.
            return primary->up && lead == primary->address + " pid " + std::to_string(lead_daemon->pid) ? "" : miss;
        }
        // The active and committed sets are load paths: elements separated by ':'.
        const bool committed = starts("committed-contains=");
        std::string set_text = status_value(*as, committed ? "committed" : "active");
        // Splitting into words compares whole elements: "/a" is not found in "/a/b:/a/c".
        std::replace(set_text.begin(), set_text.end(), ':', ' ');
        std::istringstream set(set_text);
        const std::string want = value(committed ? "committed-contains=" : "active-contains=");
        for (std::string w; set >> w;)
            if (w == want)
                return "";
        return miss;
    }
    return "unknown condition " + c;
}

std::string SimClient::check(const std::string &node, const std::string &condition) const
{
    std::string err;
    std::optional<RouterStatus> st = status(&err);
    if (!st)
        return "no supervisor: " + err;
    // Tells a name that matched no node from one whose nodes all passed.
    bool any = false;
    for (const NodeRow &n : st->nodes) {
        if (node != "all" && n.name != node)
            continue;
        any = true;
        // The first node that misses ends the check, so "all" reports one node at a time.
        if (std::string miss = check_one(*st, n, condition); !miss.empty())
            return miss;
    }
    return any ? "" : "no such node " + node;
}

std::string SimClient::wait(const std::string &node, const std::string &condition, uint64_t timeout_ns) const
{
    uint64_t deadline = tstamp_get_stamp_fast() + timeout_ns;
    for (;;) {
        std::string miss = check(node, condition);
        // Waiting can't cure a misspelt condition or an unlisted node. A supervisor that doesn't
        // answer is not among these, so the wait lasts through its start or restart.
        if (miss.empty() || miss.rfind("unknown condition", 0) == 0 || miss.rfind("no such node", 0) == 0)
            return miss;
        // Tested after the check, so a timeout of 0 still checks once; the last sleep may run past
        // the deadline by up to about one poll.
        if (tstamp_get_stamp_fast() >= deadline)
            return miss;
        swd::clock_sleep(kPollNs);
    }
}

} // namespace simrouter
