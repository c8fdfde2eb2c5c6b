// Delivery of the lead control channel's callbacks to the callers' event
// loops. A context holds one callback, its loop and the caller's value; ids 1
// (receiver change) and 2 to 5 (unicast handler of that msg class) are fixed,
// messages take ids from 10 up. Producers on the receive thread post each
// delivery to the context's loop (swd::post), where the context is looked up
// again: a delivery whose context has gone meanwhile is dropped and freed.
#pragma once

#include "pkgdist.h"

#include <cstdint>
#include <memory>
#include <vector>

struct reactor;

namespace pkgdist::tx
{

constexpr uint32_t kRecvChangeCtxId = 1;

// Makes (id 0: with a fresh id, written back) or updates the context of a
// fixed id. Exactly one callback is given. 0 or PKGDIST_RC_NOMEM.
uint64_t pkgdist_ctrl_send_alloc_ctx(reactor *loop, pkgdist_ctrl_uc_msg_hdlr_t uc_hdlr,
                                     pkgdist_ctrl_mc_status_cb_t mc_cb, pkgdist_ctrl_uc_status_cb_t uc_cb,
                                     pkgdist_recv_change_cb_t rchg_cb, void *ctx, uint32_t *id);
// Removes the context of the id, if any.
void pkgdist_ctrl_send_free_ctx(uint32_t id);
// An id for a message sent without callback (no context is made).
uint32_t pkgdist_ctrl_send_take_id();

// Producers (receive thread). 0, PKGDIST_RC_NOT_FOUND (no context),
// PKGDIST_RC_NOMEM or PKGDIST_RC_FAILED (the loop refused the delivery).
uint64_t pkgdist_ctrl_send_msg_invoke_uc_cb(uint32_t msg_class, std::unique_ptr<uint8_t[]> payload, uint64_t size,
                                            uint32_t ip, uint32_t sequence);
uint64_t pkgdist_ctrl_send_status_invoke_cb(uint32_t id, bool multicast, uint64_t status,
                                            std::vector<pkgdist_node_status> nodes, uint32_t ip, uint32_t sequence);
uint64_t pkgdist_ctrl_recv_chg_invoke_cb(uint32_t ip, uint32_t pid, uint32_t up);
// Completion of a msg-class-1 message: the callback runs at once on the
// calling thread, its lines go to the install log; the context is removed.
uint64_t pkgdist_ctrl_send_status_call_cb(uint32_t id, uint64_t status, pkgdist_node_status *nodes, uint32_t count);

} // namespace pkgdist::tx
