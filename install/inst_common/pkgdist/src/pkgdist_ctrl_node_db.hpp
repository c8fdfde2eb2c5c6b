// The lead's database of receiver nodes: who is alive, card-class membership,
// unicast sequences per receiver, node ids and names, receiver up and down
// events. Entries are keyed by address, made only for addresses the platform
// knows as nodes of this router, and never removed.
#pragma once

#include "wirec_pkgdist.h"

#include <cstdint>

namespace pkgdist::tx
{

// Every PING REPLY, MSG, ACK and NACK on the lead port, before anything else.
void pkgdist_ctrl_update_node_db(const wirec_pkgdist_ctrl_msg_hdr &hdr);
// Receiver `ip` has every multicast message up to `sequence`: its entries
// that are not 0 take `status`; messages left with nothing pending complete.
void pkgdist_ctrl_node_sequence_update(uint32_t ip, uint32_t sequence, uint64_t status);
// Declares receivers silent for longer than node_dead_ns dead.
void pkgdist_ctrl_node_check_dead();
// Live members of a card class; with `list`, a malloc'd array of their
// addresses (null when none or when it cannot be allocated, the count then 0).
uint32_t pkgdist_node_class_count(uint32_t card_class, uint32_t **list);
uint32_t pkgdist_get_nodeid_for_ip(uint32_t ip);
// Whether `ip` is a receiver of the database that is alive.
bool pkgdist_ctrl_node_is_alive(uint32_t ip);
// An immutable text that stays valid for the life of the process.
const char *pkgdist_get_node_str_for_ip(uint32_t ip);
uint32_t pkgdist_ctrl_node_get_next_uc_sequence(uint32_t ip);
uint32_t pkgdist_ctrl_node_get_recv_uc_sequence(uint32_t ip);
void pkgdist_ctrl_node_set_recv_uc_sequence(uint32_t ip, uint32_t sequence);

} // namespace pkgdist::tx
