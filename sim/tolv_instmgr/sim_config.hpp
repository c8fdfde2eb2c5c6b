// The simulated plane's settings, from the router configuration: the
// endpoint and route processors of the router, and the [simulation] keys
// "roots", "admin.*" and "base.*".
#pragma once

#include "msgchan.h"
#include "sim_base.hpp"
#include "swd/router_conf.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvsim
{

struct PlaneNode {
    std::string name; // contains "RP"
    uint32_t ipv4 = 0;
};

struct SdrConf {
    std::string name;
    uint32_t id = 0;
    std::vector<std::string> rps; // route-processor node names
};

struct SimConfig {
    swd::RouterConf router;
    msgchan_endpoint_t endpoint{};
    std::string root;  // the plane's file root
    std::string roots; // directory of the node roots
    std::vector<PlaneNode> nodes;
    std::map<std::string, uint64_t> free_kb; // "/tmp", "/var/log", "/misc/disk1", "/install_repo"
    std::string version, boot_image;
    std::vector<SdrConf> sdrs;
    // Image versions the compatibility check accepts (empty: every one).
    std::vector<std::string> compatible;
    std::map<std::string, uint64_t> duration_ms; // by kind name
    // The state-timer extension (seconds) of a long kind's operation update.
    std::map<std::string, uint32_t> extension_s; // by kind name
    std::string control_override;                // --ctl
    // Seed of the profiles: the router's baseline (base.*).
    simcommon::BaseImage base;

    // Reads `text`; "" or why it is not usable. `root_override` replaces
    // admin.root when not empty.
    std::string load(const std::string &text, const std::string &root_override);

    // The route processor named by a header's rack, slot and instance.
    const swd::RouterConf::Node *rp_at(uint32_t rack, uint32_t slot, uint32_t instance) const;
    // The root of a node of the router.
    std::string node_root(const std::string &node_name) const;
    const SdrConf *sdr(const std::string &name) const;
    // The control socket's path in the router's run directory.
    std::string control_path() const;
};

// "a.b.c.d" of a host-order address.
std::string ipv4_text(uint32_t ip);

} // namespace tolvsim
