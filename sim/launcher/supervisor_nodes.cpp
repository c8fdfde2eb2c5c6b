// The supervisor's nodes: a node's stop, start and reload after its boot
// time, the reload asked of a node's agent, and the system reloads the
// administration plane records (polled) or a node's reboot line asks for.
#include "supervisor.hpp"

#include "control.hpp"
#include "sim_base.hpp"
#include "supervisor_parts.hpp"

#include "swd/files.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

namespace simrouter
{

using parts::ip_text;
using parts::kReloadPollNs;

Proc *Supervisor::find(ProcKind kind, const std::string &node)
{
    for (auto &p : procs_)
        if (p->kind == kind && p->node == node)
            return p.get();
    return nullptr;
}

void Supervisor::stop_node(const std::string &node)
{
    end_groups({node});
}

void Supervisor::start_node(const std::string &node, bool rejoins)
{
    boot_leaves_.erase(node);
    node_state_.erase(node);
    // A route processor that boots while another one is primary holds the
    // install database of its last life: it is not made primary before the
    // primary's has reached it (its agent's "synced" line).
    if (rejoins)
        mark_syncing(node, "joins the running router");
    append("boot " + node);
    for (ProcKind k : {ProcKind::agent, ProcKind::daemon})
        if (Proc *p = find(k, node); p != nullptr && p->pid < 0) {
            p->exits.clear();
            p->boot = true;
            p->alone = rejoins;
            if (int err = spawn(*p); err != 0)
                note(swd::format("cannot start %s of %s: %s", kind_name(k), node.c_str(), std::strerror(err)));
        }
}

void Supervisor::mark_syncing(const std::string &node, const char *why)
{
    const LaunchNode *n = launch_.find(node);
    if (n == nullptr || !n->daemon || primary_.empty() || node == primary_ ||
        std::find(nodes_down_.begin(), nodes_down_.end(), primary_) != nodes_down_.end())
        return;
    node_state_[node] = "syncing";
    note(swd::format("%s %s: syncing with the primary %s", node.c_str(), why, primary_.c_str()));
}

void Supervisor::reload_node(const std::string &node, const std::string &how)
{
    if (std::find(nodes_down_.begin(), nodes_down_.end(), node) != nodes_down_.end())
        return;
    uint32_t secs = launch_.boot_secs;
    if (auto it = next_boot_secs_.find(node); it != next_boot_secs_.end()) {
        secs = it->second;
        next_boot_secs_.erase(it);
    }
    note(swd::format("reloading node %s (%s), boot time %u s", node.c_str(), how.c_str(), secs));
    stop_node(node);
    // The primary reloaded by the operator hands over to a standby in sync.
    // The reloads an install operation asks for stay with the primary, which
    // resumes the operation once booted.
    if ((asked_reloads_.erase(node) > 0 || how == "simctl") && how != "system")
        hand_over(node, node == primary_ ? live_standby() : nullptr, "reloads");
    // In a system reload every node boots, the primary's too.
    const bool rejoins = how != "system";
    if (secs == 0) {
        start_node(node, rejoins);
        return;
    }
    // The node stays down for its boot time: the lead sees its agent go, and
    // the inventory still counts it.
    node_state_[node] = "booting";
    swd::TimerLeaf leaf(timers_, [this, node, rejoins] { start_node(node, rejoins); });
    if (!leaf.valid() || leaf.start(secs * 1000000000ull) != 0) {
        note("cannot wait for the boot time of " + node + "; starting it now");
        start_node(node, rejoins);
        return;
    }
    boot_leaves_[node] = std::move(leaf);
}

void Supervisor::ask_agent_reload(const std::string &node, bool committed)
{
    const LaunchNode *n = launch_.find(node);
    std::string path = swd::format("%s/swagent/%s.ctl", launch_.run_dir().c_str(), ip_text(n->ip).c_str());
    std::string line = committed ? "reload committed" : "reload";
    swd::Worker<std::string> ask;
    // The agent keeps the set to boot and asks for the reload through the
    // request file; off the loop, since an agent may be slow to answer.
    int err = ask.start(
        loop_,
        [path, line](swd::StopToken &) {
            std::string why;
            std::optional<std::string> a = simcommon::control_text(path, line, &why);
            return a ? *a : "error " + why;
        },
        [this, node](std::string answer) {
            if (answer == "ok\n")
                return;
            note(swd::format("the agent of %s did not take the reload (%s); reloading the node now", node.c_str(),
                             answer.c_str()));
            reload_node(node, "simctl");
        });
    if (err != 0) {
        reload_node(node, "simctl");
        return;
    }
    reload_asks_[node] = std::move(ask);
}

std::string Supervisor::admin_control() const
{
    return simcommon::plane_control_path(launch_.run_dir(), launch_.conf.admin_endpoint);
}

void Supervisor::poll_system_reloads()
{
    reload_poll_.start(kReloadPollNs);
    reap_orphans();
    query_system_reloads();
}

void Supervisor::query_system_reloads()
{
    if (reload_query_busy_)
        return;
    // Off the loop: the plane may be paused and answer late.
    int err = reload_query_.start(
        loop_,
        [path = admin_control()](swd::StopToken &) {
            simcommon::Json cmd;
            cmd["cmd"] = "reloads";
            PlaneReloads got;
            std::optional<simcommon::Json> a = simcommon::control_call(path, cmd);
            if (!a || !(*a)["ok"].as_bool() || !(*a)["reloads"].is_array())
                return got;
            const auto &list = (*a)["reloads"].as_array();
            got.count = static_cast<int64_t>(list.size());
            got.before_start = (*a)["before_start"].is_null() ? -1 : (*a)["before_start"].as_int();
            if (!list.empty())
                got.boot = list.back()["boot"];
            return got;
        },
        [this, number = reload_queries_ + 1](PlaneReloads got) {
            reload_query_busy_ = false;
            if (got.count >= 0) {
                // What the plane had recorded before it started is not
                // asked now.
                if (reloads_seen_ < 0)
                    reloads_seen_ = got.before_start >= 0 ? std::min(got.before_start, got.count) : got.count;
                if (got.count > reloads_seen_)
                    reload_system(got.count, got.boot);
                reloads_seen_ = got.count;
            }
            // The requests that came before this query began: the plane had
            // recorded their reload, which is now performed.
            std::vector<ReloadWaiter> later;
            for (ReloadWaiter &w : std::exchange(reload_waiters_, {})) {
                if (w.after >= number)
                    later.push_back(std::move(w));
                else
                    w.respond(got.count >= 0 ? "ok\n" : "error the administration plane did not answer\n");
            }
            reload_waiters_ = std::move(later);
            if (!reload_waiters_.empty())
                query_system_reloads();
        });
    reload_query_busy_ = err == 0;
    if (err == 0) {
        ++reload_queries_;
        return;
    }
    for (ReloadWaiter &w : std::exchange(reload_waiters_, {}))
        w.respond(swd::format("error cannot ask the administration plane: %s\n", std::strerror(err)));
}

void Supervisor::reload_system(int64_t count, const simcommon::Json &boot)
{
    note(swd::format("system reload recorded by the administration plane (%lld in all): reloading every node",
                     static_cast<long long>(count)));
    for (const LaunchNode &n : launch_.nodes)
        if (std::find(nodes_down_.begin(), nodes_down_.end(), n.name) == nodes_down_.end())
            stop_node(n.name);
    // After a system upgrade every node boots the upgraded image.
    if (boot.is_object())
        for (const LaunchNode &n : launch_.nodes) {
            std::string path = n.root + simcommon::kBootImageFile;
            std::error_code ec;
            std::filesystem::create_directories(path.substr(0, path.rfind('/')), ec);
            if (int err = swd::atomic_write_file(path, boot.dump() + "\n"); err != 0)
                note(swd::format("cannot write %s: %s", path.c_str(), std::strerror(err)));
        }
    for (const LaunchNode &n : launch_.nodes)
        reload_node(n.name, "system");
}

// The whole router goes down at once, the plane with it: no process of the
// nodes' life before the reload may still talk to the plane once it has
// rebooted (a daemon that reconnects would have the new life's plane carry
// out the rest of its operation, which the reload gave up). So every node
// ends first, and only then is the plane asked to reboot to the committed
// software; the nodes boot once its record of the reload is seen.
void Supervisor::system_reload(std::function<void(const std::string &)> respond)
{
    if (reload_ask_busy_) {
        respond("error a system reload is under way\n");
        return;
    }
    note("system reload: ending every node before the administration plane reboots");
    for (const LaunchNode &n : launch_.nodes)
        if (std::find(nodes_down_.begin(), nodes_down_.end(), n.name) == nodes_down_.end()) {
            boot_leaves_.erase(n.name);
            stop_node(n.name);
            node_state_[n.name] = "reloading";
        }
    // Off the loop: the plane may be slow to answer.
    int err = reload_ask_.start(
        loop_,
        [path = admin_control()](swd::StopToken &) {
            simcommon::Json cmd;
            cmd["cmd"] = "system-reload";
            cmd["committed"] = true;
            std::string why;
            std::optional<simcommon::Json> a = simcommon::control_call(path, cmd, &why);
            if (!a)
                return why.empty() ? std::string("no answer") : why;
            return (*a)["ok"].as_bool() ? std::string() : (*a)["error"].as_string();
        },
        [this, respond](std::string why) {
            reload_ask_busy_ = false;
            if (!why.empty()) {
                // Nothing recorded: the nodes boot the software they had.
                note("the administration plane did not record the system reload: " + why);
                for (const LaunchNode &n : launch_.nodes)
                    reload_node(n.name, "system");
                respond("error the administration plane: " + why + "\n");
                return;
            }
            reload_waiters_.push_back({reload_queries_, respond});
            query_system_reloads();
        });
    reload_ask_busy_ = err == 0;
    if (err == 0)
        return;
    for (const LaunchNode &n : launch_.nodes)
        reload_node(n.name, "system");
    respond(swd::format("error cannot ask the administration plane: %s\n", std::strerror(err)));
}

void Supervisor::on_synced(const RequestLine &r)
{
    auto state = node_state_.find(r.node);
    const Proc *agent = find(ProcKind::agent, r.node);
    // A line of an agent the node no longer runs says nothing of this boot.
    if (state == node_state_.end() || state->second != "syncing" || agent == nullptr || r.args.empty() ||
        r.args[0] != std::to_string(agent->pid))
        return;
    node_state_.erase(state);
    note(swd::format("%s is in sync with the primary", r.node.c_str()));
}

void Supervisor::on_request(const RequestLine &r)
{
    if (r.verb == "synced") {
        on_synced(r);
        return;
    }
    if (r.verb != "reboot")
        return; // the platform stand-ins' lines
    if (launch_.find(r.node) == nullptr) {
        note("reload asked for an unknown node " + r.node);
        return;
    }
    // Not from inside the file's own read: the reload appends to it.
    swd::post(loop_,
              [this, node = r.node, how = r.args.empty() ? std::string("-") : r.args[0]] { reload_node(node, how); });
}

} // namespace simrouter
