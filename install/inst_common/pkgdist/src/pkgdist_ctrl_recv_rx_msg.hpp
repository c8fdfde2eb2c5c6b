// The receiver's messages being received from the lead: the receive-message
// database, the sequence tracking of both kinds, reassembly, the card-class
// filter, delivery and the NACK time-outs. All of it runs on CTRL_RX.
#pragma once

#include "pkgdist_rx.hpp"
#include "pkgdist_wire.hpp"

#include "wirec_pkgdist.h"

#include <cstdint>
#include <list>
#include <memory>

namespace pkgdist::rx
{

// A message being received. A placeholder (total size 0, no buffer) stands
// for a sequence known to be missing before any of its segments arrived.
struct RxMsg : wire::Segments {
    uint32_t sequence = 0;
    bool unicast = false;
    uint32_t msg_class = 0;
    uint64_t total_size = 0;
    uint32_t seg_size = 0;
    uint32_t nack_count = 0;
    uint64_t last_rx = 0;
    bool placeholder() const { return total_size == 0; }
};
using RxList = std::list<std::unique_ptr<RxMsg>>;

struct RxMsgDb {
    DbMutex mu{"G_ctrl_recv_rx_msg_db"};
    RxList list;
};
extern Immortal<RxMsgDb> G_ctrl_recv_rx_msg_db;

// Sequence tracking, written by CTRL_RX only: the highest multicast sequence
// seen or announced, and the highest unicast sequence received in order (0:
// none since the last lead change).
extern uint32_t G_ctrl_mc_last_sequence;
extern uint32_t G_ctrl_uc_last_sequence;

using wire::beyond_window;
using wire::kGapWindow;

// With the database lock held: makes `last` reach `to` (a sequence above
// it), adding a placeholder and its NACK for every sequence on the way that
// has no record; the last one included only when `include_to`. Returns the
// status of the last NACK, PKGDIST_RC_NOMEM when a placeholder could not be
// made or the lead already holds as many records as it may (the walk then
// stops with `last` before that sequence), or 0.
uint64_t walk_gap(uint32_t &last, uint32_t to, bool include_to, bool unicast);

// One MSG packet from the lead (after the framing and source checks).
void pkgdist_ctrl_recv_process_ctrl_msg(const wirec_pkgdist_ctrl_msg_hdr &h, const uint8_t *body, size_t len,
                                        bool unicast);
// The NACK time-outs of the messages being received.
void pkgdist_ctrl_recv_rx_timeouts();

} // namespace pkgdist::rx
