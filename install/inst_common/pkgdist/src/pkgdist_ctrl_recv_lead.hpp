// Lead tracking on CTRL_RX: which sender is the lead, failover to another
// lead after the lead's silence, restarts of the lead, and the PING replies.
#pragma once

#include <cstdint>

#include "wirec_pkgdist.h"

namespace pkgdist::rx
{

enum class HdrVerdict {
    go,          // from the lead (perhaps adopted just now): go on with the packet
    second_lead, // another lead while the current one is heard: drop
    not_a_lead,  // a sender the router's configuration does not allow to lead: drop
};

// The lead check of every PING (ping true) and MSG header. On a change of
// lead or of its pid it resets the sequence tracking, tells the data side and
// queues the lead-change callback.
HdrVerdict pkgdist_ctrl_recv_process_hdr(const wirec_pkgdist_ctrl_msg_hdr &h, bool ping);

// A PING (by the group or by unicast): lead check, NACKs of the sequences it
// announces and this node has not seen, PING REPLY.
void pkgdist_ctrl_recv_process_ping(const wirec_pkgdist_ctrl_msg_hdr &h, bool unicast);

} // namespace pkgdist::rx
