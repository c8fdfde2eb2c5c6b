// RPM headers as the simulated plane reads them: the standard tags and the
// system's own tags by their numbers (rpmtagnum.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvsim
{

struct RpmInfo {
    std::string name, version, release, arch;
    std::string vmtype; // VMTYPE: host, tolvaran, zorv (empty when absent)
    std::string restart_type;
    std::string summary, license, description;
    // The system's own descriptive tags, shown by the package view.
    std::string package_type, package_presence, pipd, install_method, parent_version, card_type;
    int64_t build_time = 0;
    std::vector<std::string> obsoletes;
    std::vector<std::string> files;
    std::string nvr() const { return name + "-" + version + "-" + release; }
};

// Reads the header of the package file at `path` (a link in its last
// component is not followed). Nothing when it is not a readable package.
std::optional<RpmInfo> read_rpm(const std::string &path);

// What is wrong with the package file at `path` by its digests (header and
// payload, as `rpm -K` checks them without keys): "" when they are right,
// else rpm's first finding ("Payload SHA256 digest: BAD (Expected ...)").
// Reads the whole file.
std::string rpm_digest_fault(const std::string &path);

// 1 host, 2 plane, 3 Zorv for a VMTYPE text in any case; Zorv when absent;
// 0 unknown.
uint32_t plane_of_vmtype(const std::string &vmtype);

} // namespace tolvsim
