// What the files of the supervisor share (supervisor.cpp, supervisor_procs.cpp,
// supervisor_nodes.cpp, supervisor_control.cpp); not for its users.
#pragma once

#include "swd/format.hpp"

#include <cstdint>
#include <string>

namespace simrouter::parts
{

// How often the administration plane is asked for the system reloads it
// recorded.
inline constexpr uint64_t kReloadPollNs = 2ull * 1000000000ull;

inline std::string ip_text(uint32_t ip)
{
    return swd::format("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

} // namespace simrouter::parts
