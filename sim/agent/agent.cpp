// The node install agent's core: the agent's state saved, the fault rules
// fired on every message, the replies delivered (cached, resent to a new
// lead) and the shows answered from the snapshot on their own thread. The
// node's boot is in agent_boot.cpp, the software change in
// agent_change.cpp, the prepare store in agent_prepare.cpp, the checks in
// agent_checks.cpp, the profiles and the SDR's status in
// agent_profiles.cpp, the message table in agent_dispatch.cpp.
#include "agent.hpp"

#include "swd/format.hpp"

#include <algorithm>
#include <cstring>

namespace swagent
{

namespace
{

// Set while show() runs on its thread: a fault whose count changes there is
// saved later by the thread that owns the rest of the state.
thread_local bool *t_show_dirty = nullptr;

struct ShowScope {
    explicit ShowScope(bool *dirty) { t_show_dirty = dirty; }
    ~ShowScope() { t_show_dirty = nullptr; }
};

} // namespace

Agent::Agent(NodeIdentity id, BaseImage base, NodeOps &ops, AgentHooks hooks)
    : id_(std::move(id)), base_(std::move(base)), ops_(ops), hooks_(std::move(hooks))
{
}

void Agent::log(const std::string &text) const
{
    if (hooks_.log)
        hooks_.log(text);
}

void Agent::save()
{
    int err = 0;
    {
        std::lock_guard lk(faults_mu_);
        err = save_state(state_);
    }
    if (err != 0)
        log(swd::format("cannot save the agent state: %s", std::strerror(err)));
}

Reply Agent::base_reply(uint32_t msg_id, uint32_t op_id) const
{
    Reply r;
    r.node_id = id_.node_id;
    r.msg_id = msg_id;
    r.op_id = op_id;
    r.result = 0;
    return r;
}

bool Agent::fire(const char *kind, const Request &req, std::vector<FaultRule> *out)
{
    bool changed = false;
    std::vector<FaultRule> fired;
    {
        std::lock_guard lk(faults_mu_);
        fired = fire_faults(state_.faults, kind, req.id(), req.op(), req.seq(), &changed);
    }
    if (changed && t_show_dirty != nullptr)
        *t_show_dirty = true;
    else if (changed)
        save(); // before the fault acts: a fault that kills the agent fires once
    bool any = !fired.empty();
    if (any)
        log(swd::format("fault %s fires on message %u of op %u", kind, req.id(), req.op()));
    if (out)
        *out = std::move(fired);
    return any;
}

void Agent::send_bytes(const std::string &bytes, uint32_t msg_id)
{
    if (hooks_.send)
        hooks_.send(bytes, msg_id);
}

uint32_t Agent::reply_seq(const Request &req) const
{
    if (req.id() != INSTMSG_MSG_SWC_END)
        return req.seq();
    // Each sub-operation of a sequential change ends with its own SWC_END,
    // which carries no index: keyed by the operation alone, the second one
    // would be answered from the first one's cache and its change never
    // finished.
    uint32_t last = 0;
    for (const ChangeRecord &c : state_.changes)
        if (c.op_id == req.op())
            last = std::max(last, c.seq);
    return last;
}

void Agent::deliver(const Request &req, Reply reply, bool cache)
{
    std::vector<FaultRule> f;
    uint32_t msg_id = reply.msg_id.value_or(0);
    if (fire("wrong-op", req))
        reply.op_id = req.op() + 1;
    if (fire("wrong-msg", req))
        reply.msg_id = msg_id + 1;
    if (fire("omit", req, &f))
        for (const FaultRule &r : f)
            omit_field(reply, static_cast<uint32_t>(r.number("field", 0)));
    if (fire("lists-mismatch", req) && reply.swc_go)
        reply.swc_go->proc_names.push_back("extra-process");
    std::string bytes = fire("garbage", req) ? std::string("\x0f\xff\xff", 3) : encode_reply(reply);
    if (cache) {
        state_.cache_reply(req.op(), msg_id, reply_seq(req), bytes);
        save();
    }
    if (fire("drop-out", req, &f) && hooks_.draw_pct && hooks_.draw_pct() < f.front().number("pct", 100))
        return;
    send_bytes(bytes, msg_id);
    if (fire("dup", req))
        send_bytes(bytes, msg_id);
}

void Agent::reply_status(uint32_t msg_id, const std::string &bytes, uint64_t status)
{
    auto same = [&bytes](const CachedReply &r) { return r.bytes == bytes; };
    std::erase_if(unsent_, same);
    if (status != 0)
        for (const CachedReply &r : state_.replies)
            if (same(r)) {
                unsent_.push_back({r.op_id, r.msg_id, r.seq, {}});
                break;
            }
    if (msg_id == INSTMSG_MSG_SWC_END && restart_after_end_ && status == 0) {
        restart_after_end_ = false;
        log(swd::format("agent restart for op %u", state_.restart_requested_op));
        if (hooks_.restart_me)
            hooks_.restart_me();
    }
}

void Agent::lead_changed(uint32_t lead_ip, uint32_t pid, bool failover)
{
    log(swd::format("lead %u.%u.%u.%u pid %u adopted%s", lead_ip >> 24, (lead_ip >> 16) & 0xff, (lead_ip >> 8) & 0xff,
                    lead_ip & 0xff, pid, failover ? " (failover)" : ""));
    send_status_request();
    std::vector<CachedReply> again = std::move(unsent_);
    unsent_.clear();
    for (const CachedReply &u : again)
        if (const CachedReply *r = state_.find_reply(u.op_id, u.msg_id, u.seq)) {
            log(swd::format("reply %u of op %u sent again to the new lead", r->msg_id, r->op_id));
            send_bytes(r->bytes, r->msg_id);
        }
}

void Agent::send_status_request()
{
    Reply r;
    r.node_id = id_.node_id;
    r.msg_id = INSTMSG_MSG_GET_SYSTEM_STATUS;
    send_bytes(encode_reply(r), INSTMSG_MSG_GET_SYSTEM_STATUS);
}

int Agent::add_fault(const std::string &text, std::string *error)
{
    std::optional<FaultRule> rule = parse_fault(text, error);
    if (!rule)
        return EINVAL;
    {
        std::lock_guard lk(faults_mu_);
        state_.faults.push_back(std::move(*rule));
    }
    save();
    return 0;
}

void Agent::clear_faults()
{
    {
        std::lock_guard lk(faults_mu_);
        state_.faults.clear();
    }
    save();
}

std::vector<std::string> Agent::list_faults() const
{
    std::lock_guard lk(faults_mu_);
    std::vector<std::string> out;
    for (const FaultRule &r : state_.faults)
        out.push_back(print_fault(r));
    return out;
}

namespace
{
bool asks_committed(uint32_t id)
{
    return id == INSTMSG_SH_COMMITTED || id == INSTMSG_YANG_SH_COMMITTED || id == INSTMSG_YANG_SH_ALL_COMMITTED;
}
} // namespace

bool Agent::show(const void *data, size_t size, const Snapshot &snap)
{
    bool dirty = false;
    ShowScope scope(&dirty);
    Request req;
    if (req.decode(data, size) != 0 || !req.has(1) || msg_rule(req.id()).kind != MsgKind::show) {
        log("show request that does not decode as one, dropped");
        return false;
    }
    std::vector<FaultRule> f;
    if (fire("drop-in", req, &f) && hooks_.draw_pct && hooks_.draw_pct() < f.front().number("pct", 100))
        return dirty;
    if (fire("silent", req))
        return dirty;
    Outcome out = show_reply(req, asks_committed(req.id()) ? snap.committed : snap.active);
    if (fire("refuse", req, &f)) {
        out.reply.result = f.front().number("code", kRcFailed);
        if (const std::string *t = f.front().param("text"))
            out.reply.error_text = *t;
    }
    deliver(req, std::move(out.reply), false);
    return dirty;
}

Agent::Outcome Agent::do_show(const Request &req)
{
    return show_reply(req, asks_committed(req.id()) ? committed_profile() : active_profile());
}

} // namespace swagent
