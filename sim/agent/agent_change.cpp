// The software change of a node in the agent: begin (packages installed, the
// new load path computed), go (load path, view and processes switched, each
// step saved so that a crash resumes at the first step not done), end (what no
// load path uses is erased) and abort (rolled back while it can be).
#include "agent.hpp"

#include "swd/format.hpp"

#include <algorithm>

namespace swagent
{

uint64_t Agent::begin_change(ChangeRecord &c, std::string *text)
{
    NodeOps::Plan plan = ops_.plan(c, ops_.active_ldpath(), state_);
    c.installed = plan.installed;
    if (plan.rc != 0) {
        *text = plan.text;
        return plan.rc;
    }
    c.prev_ldpath = ops_.active_ldpath();
    c.new_ldpath = plan.new_ldpath;
    c.impacted = plan.impacted;
    c.restart_manager = plan.restart_manager && id_.runs_daemon;
    c.restart_agent = plan.restart_agent;
    c.phase = Phase::begun;
    c.steps_done = 0;
    return 0;
}

void Agent::settle_orphans(uint32_t keep_op)
{
    for (ChangeRecord &c : state_.changes) {
        if (c.op_id == keep_op)
            continue;
        if (c.phase == Phase::begun) {
            log(swd::format("rolling back the change of op %u left before the point of no return", c.op_id));
            rollback_change(c);
        } else if (c.phase == Phase::gone) {
            finish_change(c);
        }
    }
    std::erase_if(state_.changes, [keep_op](const ChangeRecord &c) {
        return c.op_id != keep_op && (c.phase == Phase::ended || c.phase == Phase::rolled_back);
    });
}

std::optional<Agent::Outcome> Agent::refused_as_undone(const Request &req)
{
    if (state_.undone_op == 0 || req.op() != state_.undone_op)
        return std::nullopt;
    Outcome out{base_reply(req.id(), req.op()), true};
    out.reply.result = kRcUndoneByBoot;
    out.reply.error_text =
        swd::format("E:The node booted during the software change of operation %u and runs the software it booted;"
                    "R:Reload the node;",
                    req.op());
    log(swd::format("message %u of op %u refused: the node's boot undid its change", req.id(), req.op()));
    return out;
}

Agent::Outcome Agent::do_begin(const Request &req)
{
    if (std::optional<Outcome> refused = refused_as_undone(req))
        return std::move(*refused);
    // The change of a later operation: the boot's refusal is over.
    state_.undone_op = 0;
    settle_orphans(req.op());
    Outcome out{base_reply(req.id(), req.op()), true};
    ChangeRecord c;
    c.op_id = req.op();
    c.seq = req.seq();
    const wirec_instmsg_mgr_swc_begin &b = req.msg().swc_begin;
    c.activate = !req.has(4) || !WIREC_HAS(&b, 1) || b.activate != 0;
    c.restart_type = b.restart_type;
    c.force = b.force != 0;
    c.names = req.pkg_names();
    std::string text;
    uint64_t rc = begin_change(c, &text);
    if (rc != 0) {
        // What the failed attempt installed leaves the database again.
        if (!c.installed.empty())
            ops_.erase(c.installed);
        out.reply.result = rc;
        out.reply.error_text = text;
        return out;
    }
    std::vector<FaultRule> f;
    if (fire("restart", req, &f))
        for (const FaultRule &r : f) {
            c.restart_manager = c.restart_manager || r.has("manager");
            c.restart_agent = c.restart_agent || r.has("agent");
        }
    std::erase_if(state_.changes, [&c](const ChangeRecord &o) { return o.op_id == c.op_id && o.seq == c.seq; });
    state_.changes.push_back(std::move(c));
    save();
    return out;
}

namespace
{

// Impact codes whose program is stopped and started again by a switch.
bool restarted(uint32_t code)
{
    return code == 2 || code == 5 || code == 6;
}

// The name of a load-path element without its version and release
// ("fibd" of "fibd-1.0-r1").
std::string base_of(const std::string &e)
{
    const size_t release = e.rfind('-');
    const size_t version = release == std::string::npos || release == 0 ? std::string::npos : e.rfind('-', release - 1);
    return version == std::string::npos ? e : e.substr(0, version);
}

// The pending boot set `boot` with the change from `from` to `to` made in it
// too: what the change took out leaves it, what the change brought joins it
// (in place of what it replaced).
std::string carried(const std::string &boot, const std::string &from, const std::string &to)
{
    const std::vector<std::string> before = split_ldpath(from), after = split_ldpath(to);
    auto in = [](const std::vector<std::string> &v, const std::string &e) {
        return std::find(v.begin(), v.end(), e) != v.end();
    };
    std::vector<std::string> out;
    std::vector<std::string> added;
    for (const std::string &e : after)
        if (!in(before, e))
            added.push_back(e);
    for (const std::string &e : split_ldpath(boot)) {
        if (in(before, e) && !in(after, e)) {
            // A replaced package: its successor takes its place.
            auto next = std::find_if(added.begin(), added.end(),
                                     [&e](const std::string &a) { return base_of(a) == base_of(e); });
            if (next != added.end()) {
                out.push_back(*next);
                added.erase(next);
            }
            continue;
        }
        if (!in(out, e))
            out.push_back(e);
    }
    // The rest joins it; the later change's release of a package the boot
    // set holds in another takes its place.
    for (const std::string &e : added) {
        auto same =
            std::find_if(out.begin(), out.end(), [&e](const std::string &o) { return base_of(o) == base_of(e); });
        if (same != out.end())
            *same = e;
        else
            out.push_back(e);
    }
    std::string text;
    for (const std::string &e : out)
        text += (text.empty() ? "" : ":") + e;
    return text;
}

// Whether the pending boot set `boot` holds what the change from `from` to
// `to` brought: the change was carried into it.
bool carries(const std::string &boot, const std::string &from, const std::string &to)
{
    const std::vector<std::string> before = split_ldpath(from), in_boot = split_ldpath(boot);
    for (const std::string &e : split_ldpath(to))
        if (std::find(before.begin(), before.end(), e) == before.end() &&
            std::find(in_boot.begin(), in_boot.end(), e) == in_boot.end())
            return false;
    return true;
}

} // namespace

uint64_t Agent::switch_change(ChangeRecord &c, bool hold_back)
{
    uint64_t rc = 0;
    if (!(c.steps_done & step_ldpath)) {
        if ((rc = ops_.write_ldpath(c.new_ldpath)) != 0)
            return rc;
        c.steps_done |= step_ldpath;
        save();
    }
    if (!(c.steps_done & step_view)) {
        if ((rc = ops_.update_view(c.prev_ldpath, c.new_ldpath)) != 0)
            return rc;
        c.steps_done |= step_view;
        save();
    }
    if (!(c.steps_done & step_restart)) {
        if (c.restart_type == 1) {
            if (switched_op_ != c.op_id)
                pids_before_switch_.clear();
            switched_op_ = c.op_id;
            for (const auto &[name, pid] : ops_.proc_pids())
                if (std::any_of(c.impacted.begin(), c.impacted.end(),
                                [&name](const ImpactedProc &p) { return p.name == name && restarted(p.code); }))
                    pids_before_switch_.insert(pid);
            std::vector<ImpactedProc> now = c.impacted;
            if (hold_back) {
                // Programs that are started or stopped still are.
                std::erase_if(now, [](const ImpactedProc &p) { return restarted(p.code); });
                log(swd::format("impacted processes of operation %u not restarted (fault)", c.op_id));
            }
            if ((rc = ops_.restart_procs(now)) != 0)
                return rc;
            // The node runs the new set now: a boot set still pending (a
            // reload-type change not yet booted) follows it, so that the
            // next boot brings no older set back and the end of this change
            // keeps no older package in the database. A boot set other than
            // the running one (a reload upgrade's prepared partition) takes
            // this change in and keeps the upgrade's packages.
            if (!state_.boot.empty())
                state_.boot =
                    state_.boot == c.prev_ldpath ? c.new_ldpath : carried(state_.boot, c.prev_ldpath, c.new_ldpath);
        } else {
            state_.boot = c.new_ldpath;
        }
        c.steps_done |= step_restart;
        save();
    }
    return 0;
}

Agent::Outcome Agent::do_go(const Request &req)
{
    if (std::optional<Outcome> refused = refused_as_undone(req))
        return std::move(*refused);
    Outcome out{base_reply(req.id(), req.op()), true};
    ChangeRecord *c = state_.find_change(req.op(), req.seq());
    if (c == nullptr) {
        // The record was lost: begin again, then go.
        Outcome begun = do_begin(req);
        c = state_.find_change(req.op(), req.seq());
        if (c == nullptr || begun.reply.result.value_or(0) != 0) {
            out.reply.result = kRcFailed;
            out.reply.error_text = swd::format("E:No software change begun for operation %u;", req.op());
            return out;
        }
    }
    if (c->phase == Phase::begun) {
        c->phase = Phase::gone;
        save();
    }
    // A self test answered before the switch says nothing of the switched
    // software: one asked again is run anew.
    state_.drop_replies(INSTMSG_MSG_SELF_TEST_DONE);
    if (uint64_t rc = switch_change(*c, fire("proc-no-restart", req)); rc != 0) {
        out.reply.result = rc;
        out.reply.error_text = "E:Software switch failed;";
        return out;
    }
    Reply::Go go;
    go.restart_manager = c->restart_manager;
    go.restart_agent = c->restart_agent;
    for (const ImpactedProc &p : c->impacted) {
        go.proc_names.push_back(p.name);
        go.impact_codes.push_back(p.code);
    }
    out.reply.swc_go = std::move(go);
    return out;
}

void Agent::finish_change(ChangeRecord &c)
{
    std::vector<std::string> keep = {c.new_ldpath};
    if (!state_.boot.empty())
        keep.push_back(state_.boot);
    ops_.erase_unused(keep);
    c.phase = Phase::ended;
    save();
}

Agent::Outcome Agent::do_end(const Request &req)
{
    if (std::optional<Outcome> refused = refused_as_undone(req))
        return std::move(*refused);
    Outcome out{base_reply(req.id(), req.op()), true};
    bool restart_agent = false;
    for (ChangeRecord &c : state_.changes) {
        if (c.op_id != req.op())
            continue;
        if (c.phase == Phase::gone)
            finish_change(c);
        restart_agent = restart_agent || (c.restart_agent && c.restart_type == 1);
    }
    out.reply.agent_restart_pending = restart_agent;
    if (restart_agent) {
        state_.restart_requested_op = req.op();
        restart_after_end_ = true;
        save();
    }
    return out;
}

uint64_t Agent::rollback_change(ChangeRecord &c)
{
    uint64_t rc = 0;
    if (c.phase == Phase::gone) {
        if ((rc = ops_.write_ldpath(c.prev_ldpath)) == 0)
            rc = ops_.update_view(c.new_ldpath, c.prev_ldpath);
        if (rc == 0 && c.restart_type == 1)
            rc = ops_.restart_procs(c.impacted);
        // A pending boot set that followed the switch goes back with it.
        if (rc == 0 && c.restart_type == 1 && !state_.boot.empty()) {
            if (state_.boot == c.new_ldpath)
                state_.boot = c.prev_ldpath;
            else if (carries(state_.boot, c.prev_ldpath, c.new_ldpath))
                state_.boot = carried(state_.boot, c.new_ldpath, c.prev_ldpath);
        }
    }
    if (rc == 0 && !c.installed.empty())
        rc = ops_.erase(c.installed);
    if (rc == 0) {
        c.phase = Phase::rolled_back;
        save();
    }
    return rc;
}

Agent::Outcome Agent::do_abort(const Request &req)
{
    Outcome out{base_reply(req.id(), req.op()), true};
    for (ChangeRecord &c : state_.changes) {
        if (c.op_id != req.op() || c.phase == Phase::rolled_back || c.phase == Phase::ended)
            continue;
        bool gone = c.phase == Phase::gone;
        if (rollback_change(c) != 0 && gone) {
            out.reply.result = kRcFailed;
            out.reply.error_text = "E:Cannot roll back after the point of no return;R:Reload the node;";
        }
    }
    std::erase_if(state_.changes,
                  [&req](const ChangeRecord &c) { return c.op_id == req.op() && c.phase == Phase::rolled_back; });
    save();
    return out;
}

} // namespace swagent
