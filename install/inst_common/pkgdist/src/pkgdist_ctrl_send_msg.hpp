// The lead's outstanding control messages and its control packet senders.
//
// A message lives in the database from the send that adds it until every
// expected receiver acknowledged it or the lead gave it up. Calling order for
// a new message: lock, add, first send, unlock; when the first send failed,
// remove it again.
#pragma once

#include "pkgdist_tx.hpp"
#include "wirec_pkgdist.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace pkgdist::tx
{

// One segment: its payload bytes and resend state.
struct OutSegment {
    std::vector<uint8_t> data;
    bool retransmit = false;
    uint32_t count = 0;     // resends so far
    uint64_t last_rxmt = 0; // time of the last resend, 0 before the first
};

struct OutMsg {
    uint32_t msg_id = 0;
    uint32_t msg_class = 0;
    uint32_t card_class = 0; // 4 for a unicast message
    uint32_t sequence = 0;
    bool multicast = false;
    bool has_cb = false;
    uint32_t dest_ip = 0;           // unicast destination
    std::vector<uint32_t> dest_ids; // repeated in every segment of a multicast message with a list
    uint64_t total_size = 0;
    uint32_t segment_size = 0;
    std::vector<OutSegment> segments;
    std::vector<pkgdist_node_status> nodes; // multicast only
    uint64_t last_send = 0;
    uint64_t add_time = 0;
};

using OutList = std::list<std::unique_ptr<OutMsg>>;

// The outstanding-message database: the list under its lock.
struct SendMsgDb {
    DbMutex mu{"G_ctrl_send_msg_db"};
    OutList list;
};
extern Immortal<SendMsgDb> G_ctrl_send_msg_db;
// The sequence of the newest multicast message (the first gets 2); changed
// only under the database lock.
extern uint32_t G_ctrl_mc_sequence;
// Time stamp of the last multicast MSG segment sent.
extern std::atomic<uint64_t> G_ctrl_msg_last_send;

// With the lock held: adds a message. 0, PKGDIST_RC_BAD_ARG (destination list
// too long for a segment) or PKGDIST_RC_NOMEM.
uint64_t pkgdist_ctrl_send_msg_add(uint32_t msg_id, const void *payload, uint64_t size, uint32_t msg_class,
                                   uint32_t card_class, const uint32_t *dest, uint32_t dest_cnt, bool multicast,
                                   bool has_cb);
// With the lock held: sends every segment (first time) or resends them under
// the gap and the retry limit. See the resend rules in the source.
uint64_t pkgdist_ctrl_send_msg_id_send(uint32_t msg_id, bool resend);
// Takes the lock; removes the message if it is there.
void pkgdist_ctrl_send_msg_remove(uint32_t msg_id);

// With the lock held: the outstanding message of a multicast sequence, or of
// a unicast sequence towards `ip`; end() when none.
OutList::iterator find_mc(uint32_t sequence);
OutList::iterator find_uc(uint32_t sequence, uint32_t ip);
OutList::iterator find_id(uint32_t msg_id);

// Completes a message with its overall status: unlinks it, releases `lk`, and
// hands the outcome to its status callback (run at once for msg class 1,
// queued to the caller's loop otherwise).
void complete_msg(DbLock &lk, OutList::iterator it, uint64_t status);
// The overall status of a message whose nodes are all settled: the last
// entry that is neither 0 nor pending, else 0.
uint64_t overall_status(const OutMsg &m);
bool any_pending(const OutMsg &m);

// Packet senders. 0, PKGDIST_RC_TOO_BIG, PKGDIST_RC_SEND_SHORT.
uint64_t pkgdist_ctrl_send_ping_send();
uint64_t pkgdist_ctrl_send_msg_send(const OutMsg &m, uint32_t index);
// Whether segment `index` may be sent again at `now`: not while its last
// resend is younger than the resend gap, nor once it has reached the retry
// limit (each logged). When it may, it is marked as a retransmission, its
// count raised and the resend counted; the caller then sends it.
enum class Resend { go, too_soon, exhausted };
Resend pkgdist_ctrl_send_msg_mark_resend(OutMsg &m, uint32_t index, uint64_t now);
uint64_t pkgdist_ctrl_send_ack_send(bool ack, uint32_t ip, uint32_t sequence, bool with_segment, uint32_t segment);

// The two send sockets. 0 or PKGDIST_RC_FAILED.
uint64_t pkgdist_ctrl_send_mc_tx_port_init();
uint64_t pkgdist_ctrl_send_uc_tx_port_init();

} // namespace pkgdist::tx
