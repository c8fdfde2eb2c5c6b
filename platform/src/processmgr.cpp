// Process manager stand-in (processmgr.h).
#include "processmgr.h"

#include "rcode.h"
#include "sim_peer.h"

#include <cerrno>
#include <memory>
#include <optional>

// The functions handed to link capture the raw handle pointer, so they must not run once
// processmgr_handle_destroy has deleted it. Callbacks start out null and are tested just before
// each call.
struct processmgr_handle {
    explicit processmgr_handle(reactor_t *loop) : link(loop) {}
    swd::sim::PeerLink link;
    processmgr_connect_cb_t on_connect = nullptr;
    processmgr_disconnect_cb_t on_disconnect = nullptr;
    processmgr_error_cb_t on_error = nullptr;
    processmgr_proc_ready_cb_t on_proc_ready = nullptr;
    processmgr_notify_cb_t on_notify = nullptr;
    std::optional<processmgr_register_req_t> reg; // the latest registration
};

namespace
{
constexpr uint64_t bad_arg = RC_PLATFORM_NULL_ARG;

uint32_t role_of(const std::string &word)
{
    if (word == "primary")
        return PROCESSMGR_ROLE_PRIMARY;
    if (word == "secondary")
        return PROCESSMGR_ROLE_SECONDARY;
    if (word == "tertiary")
        return PROCESSMGR_ROLE_TERTIARY;
    // 0 marks an unknown word; processmgr_connect then sends no notification.
    return 0;
}

void notify_role(processmgr_handle *h, uint32_t role)
{
    // Without a callback or a registration the role is dropped and not kept for later.
    if (!h->on_notify || !h->reg)
        return;
    processmgr_notification_t n{};
    // The value and kind of the latest registration are echoed back. The notification lives on
    // this stack frame, so its address is good only during the callback.
    n.value = h->reg->value;
    n.flags = PROCESSMGR_NOTIFY_FLAG_NOTICE | PROCESSMGR_NOTIFY_FLAG_ROLE;
    n.kind = h->reg->kind;
    n.role = role;
    h->on_notify(h, &n);
}
} // namespace

extern "C" uint64_t processmgr_handle_create(processmgr_handle_t *out, reactor_t *loop, uint32_t)
{
    if (!out || !loop)
        return bad_arg;
    // A nonzero result is returned in place of doing the work, and *out is then left unset.
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    *out = new processmgr_handle(loop);
    return 0;
}

extern "C" void processmgr_handle_destroy(processmgr_handle_t h)
{
    delete h;
}

extern "C" void processmgr_set_connect_callback(processmgr_handle_t h, processmgr_connect_cb_t cb)
{
    if (h)
        h->on_connect = cb;
}
extern "C" void processmgr_set_disconnect_callback(processmgr_handle_t h, processmgr_disconnect_cb_t cb)
{
    if (h)
        h->on_disconnect = cb;
}
extern "C" void processmgr_set_error_callback(processmgr_handle_t h, processmgr_error_cb_t cb)
{
    if (h)
        h->on_error = cb;
}
extern "C" void processmgr_set_proc_ready_callback(processmgr_handle_t h, processmgr_proc_ready_cb_t cb)
{
    if (h)
        h->on_proc_ready = cb;
}
extern "C" void processmgr_set_notify_callback(processmgr_handle_t h, processmgr_notify_cb_t cb)
{
    if (h)
        h->on_notify = cb;
}

extern "C" uint64_t processmgr_connect(processmgr_handle_t h, uint32_t)
{
    if (!h)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    std::string me = swd::sim::own_node();
    // Follows the peer's lines before the connect callback is queued. A line with the verb role,
    // this node's name and the word secondary, for instance, reaches on_notify as
    // PROCESSMGR_ROLE_SECONDARY. The node name is captured by value because me ends with this
    // call.
    h->link.follow([h, me](const swd::sim::Line &l) {
        if (l.verb == "role" && l.node == me && !l.args.empty())
            if (uint32_t role = role_of(l.args[0]))
                notify_role(h, role);
    });
    // on_connect is read when the function runs and not when it is queued, so a callback set in
    // between is still used.
    h->link.later([h] {
        if (h->on_connect)
            h->on_connect(h, 0, PROCESSMGR_CONNECT_VALUE);
    });
    return 0;
}

extern "C" uint64_t processmgr_register(processmgr_handle_t h, const processmgr_register_req_t *req)
{
    if (!h || !req)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // Stored before the reply is queued, because notify_role takes its value and kind from here. A
    // second registration replaces the first.
    h->reg = *req;
    h->link.later([h] {
        // Readiness is reported first and the primary role second, both from the same queued
        // function.
        if (h->on_proc_ready)
            h->on_proc_ready(h, 0);
        notify_role(h, PROCESSMGR_ROLE_PRIMARY);
    });
    return 0;
}
