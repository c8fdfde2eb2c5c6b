// Where a node agent stands: its node in the router configuration, the base
// image of the simulation, and the path of its control socket.
//
// The [simulation] keys the agent reads: the base.* ones of sim_base.hpp
// (shared with the administration-plane simulator) and
//   agent.grace_secs seconds between a reload request and the node reload (default 3)
// and from the environment SWDEPLOY_NODE_BOOT ("1" or "alone": this start is the node's
// boot)
// and per node, admin_node_name (the node's name on the administration plane;
// default: the node name).
#pragma once

#include "agent.hpp"
#include "swd/router_conf.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace swagent
{

struct AgentConfig {
    std::string node_name;
    NodeIdentity id;
    BaseImage base;
    int32_t card_type_index = 0; // libactiveview's index of the card type
    uint32_t card_class = 0;
    uint32_t mcast_ctrl = 0; // control group (distribution channel 7), host order
    uint32_t mcast_data = 0; // data group (distribution channel 8), host order
    size_t rp_count = 0;     // route processors of the router
    uint32_t grace_secs = 3;
    // This start of the agent is its node's boot (SWDEPLOY_NODE_BOOT=1, set
    // by the launcher), not a restart of the agent alone.
    bool node_boot = false;
    // That boot is the node's alone, while the rest of the router runs on
    // (SWDEPLOY_NODE_BOOT=alone): not a system reload or the router's start.
    bool node_alone = false;
    // The administration-plane simulator's control socket ("" when the
    // router has no admin_endpoint): where a booting node asks for the
    // SDR's software.
    std::string plane_control;
};

// Storage locations of the node (node paths): 1, the files pushed by a
// prepare; 2, the route processors' mirror of the lead's install database.
inline constexpr const char *kCacheDir = "/install/swagent/cache/";
inline constexpr const char *kInstdbDir = "/var/log/install/instdb/";

// The agent of `node_name` (empty: the router's own node) of the router.
std::optional<AgentConfig> agent_config(const swd::RouterConf &conf, std::string_view node_name, std::string *error);

// <run dir>/swagent/<a.b.c.d>.ctl for the node address (host order); the
// directories are made. "" when the run directory cannot be made.
std::string control_socket_path(uint32_t ip);

} // namespace swagent
