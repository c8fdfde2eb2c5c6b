// The agent's transport to the lead: the receiver control channel of package
// distribution (install messages in msg class 2, replies to the lead).
#pragma once

#include "agent_conf.hpp"
#include "agent_service.hpp"

#include <memory>

namespace swagent
{

// Ports of the control channel.
inline constexpr uint16_t kCtrlGroupPort = 5010;
inline constexpr uint16_t kCtrlLeadPort = 5011;
inline constexpr uint16_t kCtrlRecvPort = 5012;
// Ports of the data channel.
inline constexpr uint16_t kDataGroupPort = 5013;
inline constexpr uint16_t kDataLeadPort = 5014;
// Message class of install messages.
inline constexpr uint32_t kInstallMsgClass = 2;

// The transport of the node described by `conf`. Only one per process: the
// receiver library keeps its state per process.
std::unique_ptr<Transport> make_lead_transport(const AgentConfig &conf);

} // namespace swagent
