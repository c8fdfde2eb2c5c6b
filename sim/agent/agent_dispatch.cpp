// The agent's entry for messages from the lead: the table of message ids
// (rule and handler) and the road every message takes through the fault
// rules, the reply cache and its handler.
#include "agent.hpp"

#include "swd/format.hpp"
#include "sysmgr.h"

namespace swagent
{

// How each message id is treated (its rule) and who handles it: `answer`
// builds the reply of a show or a job, `act` does the work of a message that
// is not answered. An id without a row is dropped.
struct Agent::MsgEntry {
    uint32_t id;
    MsgRule rule;
    Outcome (Agent::*answer)(const Request &) = nullptr;
    void (Agent::*act)(const Request &) = nullptr;
};

const Agent::MsgEntry *Agent::msg_entry(uint32_t id)
{
    using enum MsgKind;
    static const MsgEntry table[] = {
        {INSTMSG_SH_ACTIVE, {show, INSTMSG_SH_ACTIVE + 1}, &Agent::do_show},
        {INSTMSG_SH_COMMITTED, {show, INSTMSG_SH_COMMITTED + 1}, &Agent::do_show},
        {INSTMSG_SH_SUPERSEDED, {show, INSTMSG_SH_SUPERSEDED + 1}, &Agent::do_show},
        {INSTMSG_YANG_SH_ACTIVE, {show, INSTMSG_YANG_SH_ACTIVE + 1}, &Agent::do_show},
        {INSTMSG_YANG_SH_SUPERSEDED, {show, INSTMSG_YANG_SH_SUPERSEDED + 1}, &Agent::do_show},
        {INSTMSG_YANG_SH_COMMITTED, {show, INSTMSG_YANG_SH_COMMITTED + 1}, &Agent::do_show},
        {INSTMSG_YANG_SH_ALL_ACTIVE, {show, INSTMSG_YANG_SH_ALL_ACTIVE + 1}, &Agent::do_show},
        {INSTMSG_YANG_SH_ALL_COMMITTED, {show, INSTMSG_YANG_SH_ALL_COMMITTED + 1}, &Agent::do_show},
        {INSTMSG_MSG_PREP_CLEAN_CACHE, {job, INSTMSG_MSG_PREP_CLEAN_CACHE}, &Agent::do_clean_prepared},
        {INSTMSG_MSG_PREP_LOCAL_ABORT, {job, INSTMSG_MSG_PREP_LOCAL_ABORT}, &Agent::do_local_abort},
        {INSTMSG_MSG_SWC_BEGIN, {job, INSTMSG_MSG_SWC_BEGIN}, &Agent::do_begin},
        {INSTMSG_MSG_SWC_GO, {job, INSTMSG_MSG_SWC_GO}, &Agent::do_go},
        {INSTMSG_MSG_SWC_END, {job, INSTMSG_MSG_SWC_END}, &Agent::do_end},
        {INSTMSG_MSG_SWC_ABORT, {job, INSTMSG_MSG_SWC_ABORT}, &Agent::do_abort},
        {INSTMSG_MSG_DEACT_PRECHK, {job, INSTMSG_MSG_DEACT_PRECHK}, &Agent::do_deact_prechk},
        {INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV, {job, INSTMSG_MSG_DISK_SPACE_PRECHECK_ZORV}, &Agent::do_disk},
        {INSTMSG_MSG_KNOCK_OR_ADD_SP, {job, INSTMSG_MSG_KNOCK_OR_ADD_SP}, &Agent::do_knock_sp},
        {INSTMSG_MSG_V2_PARTITION_INFO, {job, INSTMSG_MSG_V2_PARTITION_INFO}, &Agent::do_partition_info},
        {wirec_INSTMSG_MSG_SWC_ISSU_BEGIN, {job, wirec_INSTMSG_MSG_SWC_ISSU_BEGIN}, &Agent::do_partition_info},
        {wirec_INSTMSG_MSG_PREP_ISSU_BEGIN, {job, wirec_INSTMSG_MSG_PREP_ISSU_BEGIN}, &Agent::do_partition_info},
        {INSTMSG_MSG_VERIFY_START, {job, INSTMSG_MSG_VERIFY_AGT_DONE}, &Agent::do_verify},
        {INSTMSG_MSG_SELF_TEST_START, {job, INSTMSG_MSG_SELF_TEST_DONE}, &Agent::do_self_test},
        {INSTMSG_MSG_ACT_RELOAD, {no_reply, 0}, nullptr, &Agent::do_act_reload},
        {INSTMSG_MSG_MFL, {no_reply, 0}, nullptr, &Agent::do_mfl},
        {INSTMSG_MSG_SYSTEM_STATUS, {no_reply, 0}, nullptr, &Agent::do_system_status},
        {wirec_INSTMSG_MSG_VERIFY_ABORT, {no_reply, 0}, nullptr, &Agent::do_verify_abort},
        {INSTMSG_MSG_RPM_MDATA_CLEANUP, {no_reply, 0}, nullptr, &Agent::do_mdata_cleanup},
    };
    for (const MsgEntry &e : table)
        if (e.id == id)
            return &e;
    return nullptr;
}

MsgRule msg_rule(uint32_t id)
{
    const Agent::MsgEntry *e = Agent::msg_entry(id);
    return e != nullptr ? e->rule : MsgRule{};
}

void Agent::handle(const void *data, size_t size)
{
    Request req;
    if (int32_t rc = req.decode(data, size); rc != 0) {
        log(swd::format("cannot decode an install message of %zu bytes: %d", size, rc));
        return;
    }
    if (!req.has(1)) {
        log("install message without a message id, dropped");
        return;
    }
    const MsgEntry *entry = msg_entry(req.id());
    if (entry == nullptr) {
        log(swd::format("unexpected message id %u", req.id()));
        return;
    }
    // Every message taken in, before any fault acts on it: the order the
    // lead sent them in can be read from the agent's output.
    log(swd::format("message %u of op %u", req.id(), req.op()));
    const MsgRule &rule = entry->rule;
    std::vector<FaultRule> f;
    if (fire("drop-in", req, &f) && hooks_.draw_pct && hooks_.draw_pct() < f.front().number("pct", 100))
        return;
    if (fire("silent", req, &f)) {
        const std::string *point = f.front().param("point");
        if (point == nullptr || *point == "before")
            return;
    }
    bool silent_after = !f.empty();
    if (fire("crash", req, &f)) {
        const std::string *point = f.front().param("point");
        if (point == nullptr || *point == "before")
            hooks_.crash();
    }
    std::string crash_point =
        f.empty() || f.front().kind != "crash" || !f.front().param("point") ? std::string() : *f.front().param("point");

    if (rule.kind == MsgKind::no_reply) {
        (this->*entry->act)(req);
        return;
    }

    // A repeated request whose work is done gets the same answer again.
    if (rule.kind == MsgKind::job) {
        const CachedReply *cached = state_.find_reply(req.op(), rule.reply_id, reply_seq(req));
        bool repeatable = req.id() != INSTMSG_MSG_SELF_TEST_START || (req.has(11) && req.msg().new_request == 0);
        if (cached != nullptr && repeatable) {
            log(swd::format("message %u of op %u answered again from the cache", req.id(), req.op()));
            send_bytes(cached->bytes, rule.reply_id);
            return;
        }
    }

    Outcome out;
    if (fire("refuse", req, &f)) {
        out.reply = base_reply(rule.reply_id, req.op());
        out.reply.result = f.front().number("code", kRcFailed);
        if (const std::string *t = f.front().param("text"))
            out.reply.error_text = *t;
    } else {
        out = (this->*entry->answer)(req);
        if (fire("fail-after", req, &f)) {
            out.reply.result = f.front().number("code", kRcFailed);
            if (const std::string *t = f.front().param("text"))
                out.reply.error_text = *t;
        }
    }
    if (crash_point == "after-apply")
        hooks_.crash();
    if (fire("delay", req, &f) && hooks_.delay)
        hooks_.delay(static_cast<uint32_t>(f.front().number("secs", 0)),
                     static_cast<uint32_t>(f.front().number("progress", 0)));
    if (req.id() == INSTMSG_MSG_VERIFY_START && state_.verify_op == req.op()) {
        state_.verify_op = 0;
        verify_here_ = false;
        save();
    }
    if (!out.send)
        return;
    if (silent_after)
        return;
    deliver(req, std::move(out.reply), rule.kind == MsgKind::job);
    if (crash_point == "after-reply")
        hooks_.crash();
}

Agent::Outcome Agent::do_clean_prepared(const Request &req)
{
    return do_clean_cache(req, false);
}

Agent::Outcome Agent::do_local_abort(const Request &req)
{
    return do_clean_cache(req, true);
}

void Agent::do_mdata_cleanup(const Request &)
{
    ops_.mdata_cleanup();
    if (hooks_.schedule_status_request)
        hooks_.schedule_status_request();
}

// A reload asked again for an operation whose reload the node's boot
// carried out is done: the node does not boot a second time for it.
// A node that booted after the end of the operation the reload is for runs
// what the reload boots (its boot booted its boot set, or the SDR's software
// of that time): a reload sent again, or a node that came up after the first
// send, must not boot it a second time.
void Agent::do_act_reload(const Request &req)
{
    if (req.op() != 0 && req.op() == state_.reload_done_op) {
        log(swd::format("the reload of install operation %u was carried out at the node's boot; not again", req.op()));
        return;
    }
    if (uint64_t boot = 0; req.has(20) && sysmgr_node_boot_time(&boot) == 0 && boot > req.msg().end_time) {
        log(swd::format("the node booted after the end of install operation %u; its reload is not carried out",
                        req.op()));
        return;
    }
    state_.reload_kind = "install";
    state_.reload_op = req.op();
    save();
    if (hooks_.reload)
        hooks_.reload("install");
}

void Agent::do_mfl(const Request &req)
{
    if (req.has(5) && req.msg().lead_ip == id_.ip)
        return; // the lead node holds the master copy
    log("master file list received");
}

} // namespace swagent
