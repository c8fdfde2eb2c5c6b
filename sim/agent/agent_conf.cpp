/*
 * Turns the router configuration and the environment into the settings one agent starts with, and
 * builds the path of its control socket from the node's address. The node is looked up first,
 * because its identity, card type and address are read from its entry. An unknown node or a
 * malformed grace time ends in nullopt, with the reason stored when the caller passed a place for
 * it. Other absent settings fall back to defaults.
 */
#include "agent_conf.hpp"

#include "control.hpp"
#include "rundir.h"
#include "sim_base.hpp"
#include "swd/env.hpp"
#include "swd/format.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace swagent
{

std::optional<AgentConfig> agent_config(const swd::RouterConf &conf, std::string_view node_name, std::string *error)
{
    std::optional<size_t> self = conf.self_index(node_name);
    if (!self) {
        if (error)
            *error = swd::format("no node %.*s in the router configuration", (int)node_name.size(), node_name.data());
        return std::nullopt;
    }
    const swd::RouterConf::Node node = conf.nodes_or_default()[*self];
    AgentConfig c;
    c.node_name = node.name;
    c.id.node_id = node.id();
    c.id.ip = node.address_in(conf.number);
    const char *type = platform_card_type_name(node.card_type);
    c.id.card_type = type ? type : "rp";
    // toupper is undefined for negative values, so each char goes through unsigned char first; the
    // fallback becomes "RP".
    for (char &ch : c.id.card_type)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string *admin = node.other.find("admin_node_name");
    c.id.admin_node_name = admin ? *admin : node.name;
    c.id.runs_daemon = node.daemon;
    c.card_type_index = static_cast<int32_t>(node.card_type);
    c.card_class = node.card_class;
    c.mcast_ctrl = conf.mcast(7).value_or(0);
    c.mcast_data = conf.mcast(8).value_or(0);
    // The count includes this node when it is a route processor itself.
    for (const swd::RouterConf::Node &n : conf.nodes_or_default())
        if (n.card_type == PLATFORM_CARD_RP)
            ++c.rp_count;
    const swd::ConfEntries &sim = conf.simulation_keys;
    c.base = simcommon::read_base_image(sim);
    if (const std::string *g = sim.find("agent.grace_secs")) {
        char *end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(g->c_str(), &end, 10);
        // The whole value must be a number: "10s" and an empty value are refused, 0 and 3600 pass,
        // 3601 does not.
        if (end == g->c_str() || *end != '\0' || errno != 0 || v > 3600) {
            if (error)
                *error = "agent.grace_secs is not a number of seconds up to 3600: " + *g;
            return std::nullopt;
        }
        c.grace_secs = static_cast<uint32_t>(v);
    }
    // "alone" sets both flags, "1" only node_boot; with another value or none, both stay false.
    const std::string boot = swd::env_or("SWDEPLOY_NODE_BOOT");
    c.node_boot = boot == "1" || boot == "alone";
    c.node_alone = boot == "alone";
    if (!conf.admin_endpoint.empty())
        if (std::string run = swd::run_dir(); !run.empty())
            c.plane_control = simcommon::plane_control_path(run, conf.admin_endpoint);
    return c;
}

std::string control_socket_path(uint32_t ip)
{
    std::string dir = swd::run_dir("swagent");
    if (dir.empty())
        return dir;
    return swd::format("%s/%u.%u.%u.%u.ctl", dir.c_str(), ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

} // namespace swagent
