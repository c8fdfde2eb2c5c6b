// The prepare store in the agent: emptied for a new (or aborted) prepare,
// the files pushed by the lead kept in it, and the boot set made of them
// for a reload upgrade.
#include "agent.hpp"

#include "swd/format.hpp"

#include <algorithm>

namespace swagent
{

Agent::Outcome Agent::do_clean_cache(const Request &req, bool abort)
{
    ops_.clean_prepare_store();
    state_.prepared.clear();
    // The files that follow belong to this prepare; those of an aborted one
    // that still arrive are deleted (file_received).
    state_.prepared_op = req.op();
    if (abort && std::find(state_.aborted_prepares.begin(), state_.aborted_prepares.end(), req.op()) ==
                     state_.aborted_prepares.end())
        state_.aborted_prepares.push_back(req.op());
    save();
    return {base_reply(req.id(), req.op()), true};
}

void Agent::file_received(const std::string &name)
{
    uint32_t op = state_.prepared_op;
    if (op != 0 && std::find(state_.aborted_prepares.begin(), state_.aborted_prepares.end(), op) !=
                       state_.aborted_prepares.end()) {
        log(swd::format("file %s of the aborted prepare of op %u deleted", name.c_str(), op));
        ops_.drop_cached(name);
        return;
    }
    std::string why;
    std::optional<std::string> md5 = ops_.keep_prepared(name, &why);
    if (!md5) {
        log(swd::format("file %s not kept in the prepare store: %s", name.c_str(), why.c_str()));
        return;
    }
    auto same = [&](const PreparedFile &f) { return f.name == name; };
    state_.prepared.erase(std::remove_if(state_.prepared.begin(), state_.prepared.end(), same), state_.prepared.end());
    state_.prepared.push_back({name, *md5});
    save();
    log(swd::format("file %s prepared (op %u, md5 %s)", name.c_str(), op, md5->c_str()));
}

Agent::Outcome Agent::do_partition_info(const Request &req)
{
    Outcome out{base_reply(req.id(), req.op()), true};
    if (req.id() == wirec_INSTMSG_MSG_PREP_ISSU_BEGIN)
        return out;
    // The boot set becomes the prepared set; the running view stays.
    ChangeRecord c;
    c.op_id = req.op();
    c.activate = true;
    for (const PreparedFile &f : state_.prepared)
        c.names.push_back(f.name);
    std::string text;
    if (uint64_t rc = begin_change(c, &text); rc != 0) {
        out.reply.result = rc;
        out.reply.error_text = text;
        return out;
    }
    state_.boot = c.new_ldpath;
    save();
    return out;
}

} // namespace swagent
