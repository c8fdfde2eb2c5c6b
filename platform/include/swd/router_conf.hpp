// The simulated router's configuration as a value: read from its text and
// written back to text (format: platform/ROUTER_CONF.md). No environment and
// no globals here; the platform's identity functions (platform.h) read one
// cached copy of the file named by $SWDEPLOY_ROUTER_CONF, and tests and the
// simulator build routers with this type and print them.
#pragma once

#include "platform.h"
#include "platform_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace swd
{

// Keys of a section that the reader does not interpret, kept in file order so
// that printing gives them back. Texts hold neither '#' nor a line break.
struct PLATFORM_API ConfEntries {
    std::vector<std::pair<std::string, std::string>> items;

    // The value of the last line with this key, or nullptr.
    const std::string *find(std::string_view key) const;
    // Replaces the value of the key (every line of it), or appends the key.
    void set(std::string_view key, std::string_view value);
    bool operator==(const ConfEntries &) const = default;
};

// Why a text is not a router configuration: the line (1-based; that of the
// section header for a fault of a whole node), the reason, and the errno
// value the identity functions report for it (EINVAL for a malformed line,
// ERANGE for a node without room for its default address, EEXIST for two
// nodes with the same name, id or address).
struct ConfError {
    unsigned line = 0;
    std::string reason;
    int err = 0;
};

struct PLATFORM_API RouterConf {
    struct PLATFORM_API Node {
        std::string name; // "0/RP0/VM0"
        uint32_t rack = 0, slot = 0, instance = 0, vm = 0;
        platform_card_type card_type = PLATFORM_CARD_RP;
        uint32_t card_class = 0;
        std::string instances; // card instances, "0,1"
        bool daemon = false;
        std::optional<uint32_t> address; // host byte order; else the default below
        ConfEntries other;

        uint32_t id() const;
        // The given address, else 127.R.(rack*32+slot).(instance*16+vm+1).
        uint32_t address_in(uint32_t router_number) const;
        bool operator==(const Node &) const = default;
    };

    // A section the reader does not know, kept whole.
    struct Section {
        std::string name;
        ConfEntries entries;
        bool operator==(const Section &) const = default;
    };

    // [router]
    uint32_t number = 1; // 0..255
    std::string name;
    std::string platform = "quilvane";
    int platform_type = 0;
    bool centralized = true; // chassis = centralized | distributed
    bool rp_plus_datapath = false;
    bool simulation = true;
    bool warm_activate = false;               // the command line offers the warm activation
    std::optional<uint32_t> mcast_7, mcast_8; // else 239.255.R.7 / 239.255.R.8
    // "archs.<KEY> = a b": words split at blanks and commas.
    std::vector<std::pair<std::string, std::vector<std::string>>> archs = {
        {"TOLV_SUPPORTED_ARCHS", {"x86_64"}},
        {"ZORV_SUPPORTED_ARCHS", {"x86_64"}},
    };
    std::string vrf_exec_cmd;
    // Packets per transmit batch of the distribution lead (one batch per 3 ms
    // at most): 30 is the lead's own default, about 14.7 MB/s.
    uint32_t pkgdist_batch_size = 30;
    std::string admin_endpoint; // "ip:port"
    std::string signing_key;    // armoured public key file
    ConfEntries router_other;

    // [node <name>], in file order. Without any, the router is default_node().
    std::vector<Node> nodes;

    // [simulation]: read by the simulator only.
    ConfEntries simulation_keys;
    std::vector<Section> other_sections;

    // The single route processor of a router without node sections:
    // "0/RP0/VM0", rp, card class 1, runs the daemon.
    static Node default_node();

    // Reads a configuration; on a fault returns nothing and fills *error.
    // Unknown keys and sections are kept; comments are dropped.
    static std::optional<RouterConf> parse(std::string_view text, ConfError *error = nullptr);
    // The text of the configuration; parse(print()) gives an equal value.
    std::string print() const;

    // Multicast group of distribution channel 7 or 8 (host byte order);
    // nothing for another channel.
    std::optional<uint32_t> mcast(uint32_t group_id) const;
    // The words of "archs.<key>", or nullptr.
    const std::vector<std::string> *find_archs(std::string_view key) const;
    void set_archs(std::string_view key, std::vector<std::string> words);
    const Node *find_node(std::string_view node_name) const;
    const Node *find_node(uint32_t nodeid) const;
    Node &add_node(std::string_view node_name, uint32_t rack, uint32_t slot, uint32_t instance, uint32_t vm,
                   platform_card_type card_type);
    // The nodes, or default_node() alone when there are none.
    std::vector<Node> nodes_or_default() const;
    // The own node among nodes_or_default(): the one named (when `wanted` is
    // not empty), else the first that runs the daemon, else the first;
    // nothing when the named node does not exist.
    std::optional<size_t> self_index(std::string_view wanted) const;

    bool operator==(const RouterConf &) const = default;
};

} // namespace swd
