// The package files of a router's baseline: the image's RPMs and the
// optional packages every node root starts with (the [simulation] keys
// base.image_rpms and base.packages, NAME-VERSION-RELEASE each). They are
// taken from the directory of the key base.rpm_dir (relative: to the
// configuration's directory) as <NAME-VERSION-RELEASE>.<arch>.rpm; a package
// missing there is built once into it with the rpmfixture tool, so routers
// and tests that share the directory share the files. Without the key the
// roots get no package. An optional package so built runs a node process:
// it ships bin/<program> (a copy of simproc; the program is the package's
// name less "<platform>-", "quilvane-fibd" runs "fibd") and the process list
// etc/sim/procs.d/<program> naming it.
#pragma once

#include "launch_conf.hpp"

#include <string>
#include <vector>

namespace simrouter
{

struct Nvr {
    std::string name, version, release;
};

// Splits NAME-VERSION-RELEASE at its last two dashes. False when a part is
// empty or holds anything but letters, digits and ". _ + ~" (a name may
// hold dashes): such a text never names a file.
bool parse_nvr(const std::string &text, Nvr *out);

// The programs a missing package is built with: the fixture tool and the
// node program its optional packages copy.
struct PackageTools {
    std::string rpmfixture, simproc;
};

// The baseline's package files in the order of the keys, building what is
// missing with `tools`. "" or what failed.
std::string base_package_files(const Launch &launch, const PackageTools &tools, std::vector<std::string> *files);

// Copies the baseline's package files into the package repository of the
// node root, where its agent takes them from when a boot asks for them
// again (a reload back to the image's own release after an upgrade of it):
// the node keeps the files of what it may boot, as it keeps those of the
// packages it activates. "" or what failed.
std::string keep_base_packages(const std::string &root, const std::vector<std::string> &files);

} // namespace simrouter
