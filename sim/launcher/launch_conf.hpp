// Where a simulated router lives on this host: its configuration, the node
// roots, the run directory, the request file and the logs, and the programs
// that make it up. Read from the router configuration's [simulation] keys:
//   roots          directory of the node roots (relative: to the file's
//                  directory; default $HOME/.local/state/simrouter/r<number>)
//   admin.root     the administration plane's root (default <roots>/admin)
//   base.rpm_dir   the baseline's package files (see base_packages.hpp);
//                  without it the node roots start with an empty rpm database
//   boot_secs      real seconds a reloaded node stays down (default 0)
//   netns          yes (the default): the router runs in a network namespace
//                  of its own, so that no other process of the host can take
//                  a node's address or join its groups; no: the host's, where
//                  routers keep apart by their addresses and groups only.
//                  Where no namespace can be made, "simrouter up" refuses
//                  unless "netns = no" is written.
//   loss           percent (0-100, default 0) of the datagrams to a node's
//                  address dropped on arrival: nftables rules on the input
//                  hook inside the router's own namespace (refused with
//                  "netns = no": no rule is ever set in the host's network)
//   loss.nodes     the nodes whose address loses them, "0/0/VM1, 0/1/VM1"
//                  (default: every node)
#pragma once

#include "swd/router_conf.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simrouter
{

struct LaunchNode {
    std::string name; // "0/RP0/VM0"
    std::string root; // <roots>/0_RP0_VM0
    uint32_t ip = 0;  // host order
    bool daemon = false;
};

struct Launch {
    swd::RouterConf conf;
    std::string conf_path; // absolute
    std::string roots;
    std::string admin_root;
    std::string rpm_dir;
    uint32_t boot_secs = 0;
    bool netns = true;
    bool netns_written = false; // the configuration says yes or no
    uint32_t loss_pct = 0;
    std::vector<std::string> loss_nodes; // names; every node when loss is set
    std::vector<LaunchNode> nodes;

    std::string run_dir() const { return roots + "/run"; }
    // The request file every process of the router appends its lines to
    // ($SWDEPLOY_SIM_CONTROL).
    std::string control_file() const { return run_dir() + "/sim_control"; }
    // The supervisor's control socket.
    std::string socket_path() const { return run_dir() + "/simrouter.ctl"; }
    std::string log_dir() const { return run_dir() + "/log"; }
    const LaunchNode *find(std::string_view name) const;
};

// Node names as the platform writes them: rack, slot and VM words of
// letters and digits joined by '/' ("0/RP0/VM0", "0/1/VM1"). Only such a name
// may name a directory.
bool node_name_ok(std::string_view name);

// Reads the router configuration at `conf_path`; `roots` (when not empty)
// replaces the roots key. Nothing, with the reason in *error, when the file
// is unusable or a node name does not fit the grammar.
std::optional<Launch> load_launch(const std::string &conf_path, const std::string &roots, std::string *error);

// Where running routers are listed by number, so that simctl --router N
// finds one: $SIMROUTER_REGISTRY, else $HOME/.local/state/simrouter/routers;
// "" when neither is usable. The entry r<N> holds the path of the router's
// configuration as its supervisor wrote it into the run directory.
std::string registry_dir();
// Lists `launch` under its number (0 or an errno value) / takes the entry
// away when it still names this router.
int register_router(const Launch &launch);
void unregister_router(const Launch &launch);
// The configuration of the running router `number`, from its entry; nothing
// (with the reason) when there is none or the entry is not a regular file of
// root or of this user.
std::optional<std::string> registered_conf(uint32_t number, std::string *error);

// Moves the calling process (its calling thread: call it before any other
// thread starts) into a new network namespace whose loopback is up and
// carries multicast, as the router's processes need. 0 or an errno value.
int enter_own_netns();

// The nftables rule set that makes `launch`'s loss ("" when it has none).
std::string loss_rules(const Launch &launch);
// Loads loss_rules() with the nft program into the calling process's network
// namespace (the router's own). "" or what failed.
std::string set_loss(const Launch &launch);

// The folder of the running program (where its sibling programs are built).
std::string program_dir();

} // namespace simrouter
