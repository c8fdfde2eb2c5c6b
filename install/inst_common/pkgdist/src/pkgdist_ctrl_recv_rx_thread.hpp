// The receiver's control sockets and its receive thread CTRL_RX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pkgdist::rx
{

// The group receive socket (bound to the control group, joined on the node's
// own address), the receiver port socket (bound to the node's own address).
// 0 or PKGDIST_RC_FAILED.
uint64_t pkgdist_ctrl_recv_mc_rx_port_init();
uint64_t pkgdist_ctrl_recv_uc_rx_port_init();
// Starts CTRL_RX once. 0 or PKGDIST_RC_FAILED.
uint64_t pkgdist_ctrl_recv_rx_start();

// Framing, source check and dispatch of one received datagram.
void pkgdist_ctrl_recv_process_msg(const uint8_t *data, size_t len, bool unicast, uint32_t src_ip);

} // namespace pkgdist::rx
