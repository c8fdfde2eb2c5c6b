// The receiver's messages to the lead and its control packet senders.
//
// A message lives in the database from the send that adds it until the lead
// acknowledged it or it was given up. Calling order for a new message: lock,
// add, first send, unlock; when the first send failed, remove it again.
#pragma once

#include "pkgdist_rx.hpp"
#include "wirec_pkgdist.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace pkgdist::rx
{

// One segment: its payload bytes and resend state.
struct LeadSegment {
    std::vector<uint8_t> data;
    bool retransmit = false;
    uint32_t count = 0;     // resends so far
    uint64_t last_rxmt = 0; // time of the last resend
};

struct LeadMsg {
    uint32_t msg_id = 0;
    uint32_t msg_class = 0;
    bool has_cb = false;
    uint32_t sequence = 0;
    uint64_t total_size = 0;
    std::vector<LeadSegment> segments;
    uint64_t last_send = 0;
    uint64_t add_time = 0;
};
using LeadList = std::list<std::unique_ptr<LeadMsg>>;

// The lead-message database: the list under its lock.
struct LeadMsgDb {
    DbMutex mu{"G_ctrl_recv_msg_db"};
    LeadList list;
};
extern Immortal<LeadMsgDb> G_ctrl_recv_msg_db;
// The sequence the next message to the lead takes (from 1); changed only
// under the database lock, never reset.
extern uint32_t G_ctrl_uc_sequence;
// The cumulative multicast acknowledgement (written by CTRL_RX only).
extern uint32_t G_ctrl_mc_last_ack_sequence;

// With the lock held: adds a message. 0 or PKGDIST_RC_NOMEM.
uint64_t pkgdist_ctrl_recv_msg_add(uint32_t msg_id, const void *payload, uint64_t size, uint32_t msg_class,
                                   bool has_cb);
// With the lock held: sends every segment (first time) or resends those below
// the retry limit. 0, PKGDIST_RC_RETRIES (a resend that sent nothing),
// PKGDIST_RC_NOT_FOUND or the code of a failed send.
uint64_t pkgdist_ctrl_recv_msg_id_send(uint32_t msg_id, bool resend);
// Takes the lock; removes the message if it is there.
void pkgdist_ctrl_recv_msg_remove(uint32_t msg_id);
// With the lock held: the message of a sequence, or end().
LeadList::iterator find_seq(uint32_t sequence);

// The lead's ACK (ack true) or NACK of a message of this node.
void pkgdist_ctrl_recv_process_msg_ack(const wirec_pkgdist_ctrl_msg_hdr &h, bool ack);

// Packet senders, all to the lead port of the current lead. While no lead is
// known nothing leaves (the packet is held: its resend schedule sends it to
// the first lead heard). 0, PKGDIST_RC_TOO_BIG or PKGDIST_RC_SEND_SHORT.
uint64_t pkgdist_ctrl_recv_msg_send(const LeadMsg &m, uint32_t index);
uint64_t pkgdist_ctrl_recv_ack_send(bool ack, uint32_t sequence, bool with_segment, uint32_t segment, bool unicast,
                                    uint32_t ack_sequence);
uint64_t pkgdist_ctrl_recv_ping_reply_send(uint32_t sequence, bool with_ts, uint64_t ts);

// The unicast send socket, bound to the node's own address. 0 or
// PKGDIST_RC_FAILED.
uint64_t pkgdist_ctrl_recv_uc_tx_port_init();

} // namespace pkgdist::rx
