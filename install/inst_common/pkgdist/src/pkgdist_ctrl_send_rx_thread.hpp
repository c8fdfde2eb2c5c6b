// CTRL_RX, the lead's control receive thread: the lead-port socket, the
// receivers' PING REPLY, MSG, ACK and NACK, reassembly of the receivers'
// messages, acknowledgement of the lead's messages, the time-out check and
// the lead's PINGs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pkgdist::tx
{

// (Re)opens the lead-port socket, bound to the node's own address. 0 or
// PKGDIST_RC_FAILED.
uint64_t pkgdist_ctrl_send_uc_rx_port_init();
// Starts CTRL_RX unless it runs. 0 or PKGDIST_RC_FAILED.
uint64_t pkgdist_ctrl_send_uc_rx_start();

// Framing, source check and dispatch of one datagram from a receiver.
void pkgdist_ctrl_send_process_msg(const uint8_t *data, size_t len, uint32_t src_ip);
// The time-out check: NACKs of the receivers' messages, resends of the
// lead's own, receivers gone silent.
void pkgdist_ctrl_send_chk_timeout();

} // namespace pkgdist::tx
