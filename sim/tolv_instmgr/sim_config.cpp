// Reading the simulated plane's settings.
#include "sim_config.hpp"

#include "rundir.h"
#include "swd/format.hpp"

#include <arpa/inet.h>
#include <cstdlib>

namespace tolvsim
{

// Turns the router configuration text into the SimConfig that the plane runs on, and answers the
// lookups made on it later. load() parses the text first, then takes the endpoint, the roots, the
// nodes, the SDRs and the timings from it, and stops at the first unusable setting with a reason.
// Lists are appended to, so an object is meant to be loaded once. Addresses are kept in host
// order, which is why the shifts here start at the top byte.
std::string ipv4_text(uint32_t ip)
{
    return swd::format("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

namespace
{

using simcommon::split_words;

bool parse_endpoint(const std::string &s, msgchan_endpoint_t &ep)
{
    size_t colon = s.rfind(':');
    if (colon == std::string::npos)
        return false;
    in_addr a{};
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a) != 1)
        return false;
    char *end = nullptr;
    unsigned long port = strtoul(s.c_str() + colon + 1, &end, 10);
    // An empty port also stops here, since strtoul returns 0 for it; trailing text leaves end
    // short of the terminator.
    if (*end != '\0' || port == 0 || port > 65535)
        return false;
    ep.presence = MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT;
    ep.ipv4 = ntohl(a.s_addr);
    ep.port = uint32_t(port);
    return true;
}

std::string key(const swd::ConfEntries &e, const char *k, const char *d = "")
{
    const std::string *v = e.find(k);
    return v ? *v : d;
}

} // namespace

std::string SimConfig::load(const std::string &text, const std::string &root_override)
{
    swd::ConfError err;
    auto conf = swd::RouterConf::parse(text, &err);
    if (!conf)
        return swd::format("line %u: %s", err.line, err.reason.c_str());
    router = std::move(*conf);
    if (!parse_endpoint(router.admin_endpoint, endpoint))
        return "no usable admin_endpoint in [router]";
    const swd::ConfEntries &s = router.simulation_keys;
    root = root_override.empty() ? key(s, "admin.root") : root_override;
    if (root.empty())
        return "no root: give --root or admin.root";
    roots = key(s, "roots");
    // An entry is "name" or "name@address". Without a usable address the node is still added, with
    // ipv4 left at 0.
    for (const auto &w : split_words(key(s, "admin.nodes"))) {
        size_t at = w.find('@');
        in_addr a{};
        PlaneNode n;
        n.name = w.substr(0, at);
        if (at != std::string::npos && inet_pton(AF_INET, w.substr(at + 1).c_str(), &a) == 1)
            n.ipv4 = ntohl(a.s_addr);
        nodes.push_back(n);
    }
    if (nodes.empty())
        nodes.push_back({"0/RP0", endpoint.ipv4});
    // These defaults stay for every path that admin.free_kb does not name: "/tmp=1000" changes
    // only the entry of /tmp.
    free_kb = {{"/tmp", 4194304}, {"/var/log", 4194304}, {"/misc/disk1", 4194304}, {"/install_repo", 4194304}};
    for (const auto &w : split_words(key(s, "admin.free_kb"))) {
        size_t eq = w.find('=');
        if (eq != std::string::npos)
            free_kb[w.substr(0, eq)] = strtoull(w.c_str() + eq + 1, nullptr, 10);
    }
    version = key(s, "admin.version", "7.0.1");
    boot_image = key(s, "admin.boot_image", "tolvaran-image-7.0.1");
    for (const auto &w : split_words(key(s, "admin.sdrs"))) {
        // An entry reads name:id:rps. For "lab:2:0/RP0+0/RP1", c1 is 3 and c2 is 5, so the id text
        // is "2" and the rest is the list of route processors.
        size_t c1 = w.find(':'), c2 = w.find(':', c1 == std::string::npos ? c1 : c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos)
            return "bad admin.sdrs entry " + w;
        SdrConf sd;
        sd.name = w.substr(0, c1);
        sd.id = uint32_t(strtoul(w.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10));
        std::string rps = w.substr(c2 + 1);
        // Cuts at each '+': "0/RP0+0/RP1" yields "0/RP0" with p moving to 6, then the remainder,
        // where the missing '+' sets p to npos and ends the loop.
        for (size_t p = 0; p != std::string::npos;) {
            size_t plus = rps.find('+', p);
            sd.rps.push_back(rps.substr(p, plus == std::string::npos ? plus : plus - p));
            p = plus == std::string::npos ? plus : plus + 1;
        }
        sdrs.push_back(std::move(sd));
    }
    // Without configured SDRs, a single one with id 1 owns every RP card of the router.
    if (sdrs.empty()) {
        SdrConf sd{"default-sdr", 1, {}};
        for (const auto &n : router.nodes_or_default())
            if (n.card_type == PLATFORM_CARD_RP)
                sd.rps.push_back(n.name);
        sdrs.push_back(std::move(sd));
    }
    compatible = split_words(key(s, "admin.compatible"));
    // The offsets 15 and 16 are the lengths of the two prefixes, so the map key is the bare kind
    // name.
    for (const auto &[k, v] : s.items)
        if (k.rfind("admin.duration.", 0) == 0)
            duration_ms[k.substr(15)] = strtoull(v.c_str(), nullptr, 10);
        else if (k.rfind("admin.extension.", 0) == 0)
            extension_s[k.substr(16)] = uint32_t(strtoul(v.c_str(), nullptr, 10));
    base = simcommon::read_base_image(s);
    return "";
}

const swd::RouterConf::Node *SimConfig::rp_at(uint32_t rack, uint32_t slot, uint32_t instance) const
{
    for (const auto &n : router.nodes)
        if (n.card_type == PLATFORM_CARD_RP && n.rack == rack && n.slot == slot && n.instance == instance)
            return router.find_node(n.name);
    // The built-in default node answers only when no nodes are configured; it is static so that
    // the returned pointer stays valid.
    if (router.nodes.empty()) {
        static const swd::RouterConf::Node def = swd::RouterConf::default_node();
        if (def.rack == rack && def.slot == slot && def.instance == instance)
            return &def;
    }
    return nullptr;
}

// A node name holds slashes, which would nest directories: "0/RP0" under roots "/r" becomes
// "/r/0_RP0".
std::string SimConfig::node_root(const std::string &node_name) const
{
    std::string n = node_name;
    for (char &c : n)
        if (c == '/')
            c = '_';
    return roots + "/" + n;
}

const SdrConf *SimConfig::sdr(const std::string &name) const
{
    for (const auto &s : sdrs)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::string SimConfig::control_path() const
{
    if (!control_override.empty())
        return control_override;
    return swd::run_dir() + "/tolv_instmgr_sim_" + ipv4_text(endpoint.ipv4) + ".ctl";
}

} // namespace tolvsim
