// The data side's hook points that the receiver's control channel calls on
// CTRL_RX (not exported). The data side of libfilecast_rx fills them.
#pragma once

#include <cstdint>

namespace pkgdist::rx
{

// A lead or a lead pid was adopted: every file still being received is to
// be requested again from the new lead, from its start. Called with no lock
// of the control side held.
void pkgdist_data_recv_new_lead();

// A complete file command from the lead (msg class 1: send, cancel, delete),
// read during the call only. Called with the receive-message lock held.
void pkgdist_data_send_file_msg_hdlr(const uint8_t *payload, uint64_t size);

} // namespace pkgdist::rx
