// Delivery of the receiver control channel's callbacks to the callers' event
// loops. A context holds one callback, its loop and the caller's value; ids 1
// (lead change) and 2 to 5 (handler of that msg class) are fixed, messages
// to the lead take ids from 10 up. Producers on the receive thread post each
// delivery to the context's loop (swd::post), where the context is looked up
// again: a delivery whose context has gone meanwhile is dropped and freed.
#pragma once

#include "pkgdist_ctrl_recv.h"

#include <cstdint>
#include <memory>

struct reactor;

namespace pkgdist::rx
{

constexpr uint32_t kLeadChangeCtxId = 1;

// Makes (id 0: with a fresh id, written back) or updates the context of a
// fixed id. Exactly one callback is given. 0 or PKGDIST_RC_NOMEM.
uint64_t pkgdist_ctrl_recv_alloc_ctx(reactor *loop, pkgdist_ctrl_mc_msg_hdlr_t msg_hdlr,
                                     pkgdist_ctrl_uc_status_cb_t status_cb, pkgdist_lead_change_cb_t lchg_cb, void *ctx,
                                     uint32_t *id);
// Removes the context of the id, if any.
void pkgdist_ctrl_recv_free_ctx(uint32_t id);
// An id for a message sent without callback (no context is made).
uint32_t pkgdist_ctrl_recv_take_id();

// Producers (receive thread). 0, PKGDIST_RC_NOT_FOUND (no context),
// PKGDIST_RC_FAILED (the loop refused the delivery). The payload is taken
// over in every case.
uint64_t pkgdist_ctrl_recv_msg_invoke_cb(uint32_t msg_class, std::unique_ptr<uint8_t[]> payload, uint64_t size,
                                         uint32_t sequence);
uint64_t pkgdist_ctrl_recv_status_invoke_cb(uint32_t id, uint64_t status, uint32_t sequence);
uint64_t pkgdist_ctrl_lead_chg_invoke_cb(uint32_t ip, uint32_t pid, uint32_t failover);

} // namespace pkgdist::rx
