// A node's file-system root as every node of a simulated router has it, made
// by one function for the simulator and the tests alike.
#pragma once

#include "platform_api.h"
#include "swd/router_conf.hpp"

#include <string>
#include <vector>

namespace swd
{

struct NodeRootOptions {
    // Also the administration plane's package view (opt/ostrela/tolvaran/bin
    // with its scripts).
    bool admin_plane = false;
    // An empty rpm database in var/lib/rpm (the real rpm's --initdb, about
    // 0.1 s); rpm makes one at the first install anyway.
    bool rpm_database = true;
    // Folder of the helper-script stand-ins; empty: the platform's own
    // (platform/scripts/pkg/bin of the source tree).
    std::string scripts_dir;
    // Package files installed into the root (rpm -i --nodeps --noscripts on
    // the root's database): the packages the node's image brings.
    std::vector<std::string> packages;
};

// Makes `root` the root of node `node_name` of the router (empty: its own
// node, the first that runs the daemon): the directories every node has
// (tmp/ with mode 1777, install/tmp/, var/log/install/, pkg/bin/), the helper
// scripts in pkg/bin/, the system database's "library present" marker,
// root/card_instances.txt when the node has card instances, the rpm
// database (restrict_rpm_database) and the packages of options.packages. Existing files are replaced.
// Returns "" or what failed.
PLATFORM_API std::string provision_node_root(const std::string &root, const RouterConf &conf,
                                             const std::string &node_name = "", const NodeRootOptions &options = {});

// Makes the rpm database of the root (var/lib/rpm) its owner's alone: the
// folder mode 0700 and its files without group or other bits, so that no
// other user reads it or holds its locks (a lock held by another user makes
// rpm give up the node's transactions). A root without a database is left
// as it is. 0 or an errno value.
PLATFORM_API int restrict_rpm_database(const std::string &root);

// Links <root>/pkg/lib/libregtree.so, the marker that says the system
// database is installed, to the platform library that carries it; makes the
// directories. 0 or an errno value.
PLATFORM_API int install_regtree_marker(const std::string &root);

// Where a node root keeps the time its node last booted (seconds since the
// epoch, one line), read by sysmgr_node_boot_time.
inline constexpr const char *k_node_boot_file = "/var/run/node_boot_time";

// Records in `root` that its node boots now (the time of day). 0 or an errno
// value.
PLATFORM_API int record_node_boot(const std::string &root);

} // namespace swd
