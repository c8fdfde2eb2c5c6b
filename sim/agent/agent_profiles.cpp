// The node's software profiles in the agent (active, committed, as the
// shows and checks give them), the service packs, the SDR's status (commit
// learnt from it) and the status text of the control socket.
#include "agent.hpp"

#include "sim_base.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <set>

namespace swagent
{

// The load-path elements a profile describes: its image's and its entries'
// RPMs.
std::set<std::string> elements_of(const Profile &p)
{
    std::set<std::string> out;
    for (const std::string &r : p.image_rpms)
        out.insert(simcommon::rpm_element(r));
    for (const ProfilePkg &e : p.packages)
        for (const std::string &r : e.rpms)
            out.insert(simcommon::rpm_element(r));
    return out;
}

Profile Agent::profile_of(const std::string &ldpath)
{
    std::vector<std::string> elements = split_ldpath(ldpath);
    Profile p;
    p.lv_name = base_.lv_name;
    p.image_name = base_.image;
    p.image_md5 = base_.md5;
    p.image_rpms = base_.image_rpms;
    p.version = base_.version;
    p.service_packs = state_.service_packs;
    // The master's entries when it describes exactly this set: they keep the
    // master's entry names and build times. The image stays the node's own,
    // so that a master of another image is still told apart.
    if (!state_.sdr_profile.empty()) {
        if (std::optional<Profile> master = decode_profile(state_.sdr_profile)) {
            if (std::set<std::string>(elements.begin(), elements.end()) == elements_of(*master)) {
                p.packages = std::move(master->packages);
                return p;
            }
        }
    }
    std::set<std::string> image(base_.image_rpms.begin(), base_.image_rpms.end());
    for (const std::string &e : elements)
        if (image.count(e) == 0)
            p.packages.push_back({e, {e}, 0, 0, false, {}});
    return p;
}

Profile Agent::active_profile()
{
    return profile_of(ops_.active_ldpath());
}

Profile Agent::committed_profile()
{
    return profile_of(state_.committed);
}

Snapshot Agent::snapshot()
{
    return {active_profile(), committed_profile()};
}

Agent::Outcome Agent::show_reply(const Request &req, Profile p)
{
    Outcome out;
    out.reply = base_reply(req.id() + 1, req.op());
    if (fire("hostile-names", req))
        for (ProfilePkg &k : p.packages)
            k.name += "'; $(touch hostile)";
    out.reply.profile = std::move(p);
    out.reply.node_type = id_.card_type;
    out.reply.sh_ctx_index = req.has(7) ? req.msg().sh_ctx_index : 0;
    out.reply.sh_txid = req.has(8) ? req.msg().sh_txid : 0;
    return out;
}

Agent::Outcome Agent::do_knock_sp(const Request &req)
{
    Outcome out{base_reply(req.id(), req.op()), true};
    bool activate = !req.has(4) || req.msg().swc_begin.activate != 0;
    const wirec_serv_packs &sps = req.msg().serv_packs;
    for (uint32_t i = 0; req.has(19) && i < sps.sp_cnt; ++i) {
        const wirec_sp_detail &d = sps.sp_details[i];
        std::string name = d.sp_name ? d.sp_name : "";
        std::erase_if(state_.service_packs, [&name](const ServicePack &sp) { return sp.name == name; });
        if (activate) {
            ServicePack sp{name, {}};
            for (uint32_t k = 0; k < d.rpm_cnt; ++k)
                sp.rpms.emplace_back(d.rpm_names[k] ? d.rpm_names[k] : "");
            state_.service_packs.push_back(std::move(sp));
        }
    }
    save();
    return out;
}

void Agent::do_system_status(const Request &req)
{
    state_.sdr_profile = req.profile_bytes();
    state_.profiles_equal = req.has(13) && req.msg().profiles_equal != 0;
    // The daemon is idle: what a change left pending is settled now.
    settle_orphans(0);
    state_.undone_op = 0;
    std::erase_if(state_.changes,
                  [](const ChangeRecord &c) { return c.phase == Phase::ended || c.phase == Phase::rolled_back; });
    std::string active = ops_.active_ldpath();
    std::optional<Profile> sdr = decode_profile(state_.sdr_profile);
    bool same = false;
    if (sdr) {
        std::vector<std::string> el = split_ldpath(active);
        same = std::set<std::string>(el.begin(), el.end()) == elements_of(*sdr);
    }
    if (sdr && !same)
        log("node out of sync with SDR software profile");
    if (state_.profiles_equal && same && state_.committed != active) {
        log("committed set is now the active set: " + active);
        state_.committed = active;
    }
    if (state_.profiles_equal && same)
        ops_.drop_repo({active, state_.committed, state_.boot});
    save();
}

std::string Agent::status_text()
{
    std::string out;
    out += "active " + ops_.active_ldpath() + "\n";
    out += "committed " + state_.committed + "\n";
    out += "boot " + state_.boot + "\n";
    // The prepare the files of the prepare store belong to, shown only
    // while they stand: an aborted prepare prepared nothing, though its late
    // files are still recognised by it, and a clean of the store (a prepare
    // clean's too) leaves none.
    const bool aborted = std::find(state_.aborted_prepares.begin(), state_.aborted_prepares.end(),
                                   state_.prepared_op) != state_.aborted_prepares.end();
    out += swd::format("prepared_op %u\n", aborted || state_.prepared.empty() ? 0u : state_.prepared_op);
    for (const ChangeRecord &c : state_.changes)
        out += swd::format("change op=%u seq=%u phase=%u\n", c.op_id, c.seq, static_cast<uint32_t>(c.phase));
    for (const std::string &f : list_faults())
        out += "fault " + f + "\n";
    for (const auto &[name, pid] : ops_.proc_pids())
        out += swd::format("proc %s %d\n", name.c_str(), pid);
    return out;
}

} // namespace swagent
