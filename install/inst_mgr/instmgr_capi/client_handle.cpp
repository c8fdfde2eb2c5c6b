// The client handle: creation, settings, the lookup of "instmgr" in the
// directory service with the endpoint filter, connection, disconnection and
// destruction.
#include "client_internal.hpp"

#include "swd/loop.hpp"
#include "wirec_capi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

using swd::capi::HandleLock;
using swd::capi::trace;
using namespace swd::capi::client;

namespace
{

// First step of the lookup: once the directory service is connected, asks it to report where the
// service is published. A failed connection is only traced, while a refused registration reaches
// error_cb.
void ds_connect_cb(zorv_ds_handle_t *ds, int status, void *ctx)
{
    auto *h = static_cast<instmgr_handle *>(ctx);
    HandleLock lk(h->mu, "ds_connect_cb");
    // instmgr_disconnect and a failed instmgr_connect replace h->ds with null, so a late callback
    // from an old directory handle is dropped here.
    if (h->destroyed || ds != h->ds)
        return;
    if (status != 0) {
        trace(h->tr.error, "ds_connect_cb(): was unable to connect to DS for service instmgr");
        return;
    }
    trace(h->tr.info, "ds_connect_cb() completed connection to DS for connection to service ");
    // This id is not kept; ds_registered_cb stores the one that comes with the confirmation.
    uint32_t id = 0;
    if (zorv_ds_register_service_notification(ds, swd::capi::k_service, h->has_instance ? h->instance.c_str() : nullptr,
                                              &id) != 0) {
        trace(h->tr.error, "ds_connect_cb() registration with DS for service instmgr failed");
        auto cb = h->error_cb;
        lk.unlock();
        if (cb)
            cb(h, swd::capi::k_ds_refused);
    }
}

// Outcome of the registration asked for in ds_connect_cb. A request can thus be refused at once
// there or later here, and both report k_ds_refused.
void ds_registered_cb(zorv_ds_handle_t *ds, int status, uint32_t reg_id, const char *, void *ctx)
{
    auto *h = static_cast<instmgr_handle *>(ctx);
    HandleLock lk(h->mu, "ds_registered_cb");
    if (h->destroyed || ds != h->ds)
        return;
    if (status != 0) {
        trace(h->tr.error, "ds_connect_cb() registration with DS for service instmgr failed");
        auto cb = h->error_cb;
        lk.unlock();
        if (cb)
            cb(h, swd::capi::k_ds_refused);
        return;
    }
    h->reg_id = reg_id;
    trace(h->tr.info, "ds_connect_cb() completed registration with DS for service instmgr");
}

// Only traces: the connection and the lookup are left as they are, and error_cb is not called.
void ds_error_cb(zorv_ds_handle_t *, int error, void *ctx)
{
    auto *h = static_cast<instmgr_handle *>(ctx);
    trace(h->tr.error, "ds_error_cb(): %d returned by DS for service instmgr", error);
}

void ds_service_cb(zorv_ds_handle_t *ds, uint32_t, const char *, const zorv_ds_service_entry_t *entries, uint32_t count,
                   void *ctx)
{
    auto *h = static_cast<instmgr_handle *>(ctx);
    // The filter is read under the lock but called outside it, as it may be the application's own
    // and may call back into the library.
    instmgr_ds_endpoint_filter_cb_t filter;
    {
        HandleLock lk(h->mu, "ds_service_cb");
        if (h->destroyed || ds != h->ds)
            return;
        filter = h->filter_cb;
    }
    // An empty list is passed on as well, since the filter has to hear that no endpoint is left.
    // With a null filter, published endpoints are ignored.
    if (filter)
        filter(h, entries, count);
}

// The deletion itself changes nothing in the connection or the stored endpoint. It is an empty
// list in default_filter that drops them.
void ds_deleted_cb(zorv_ds_handle_t *, uint32_t, const char *, void *ctx)
{
    auto *h = static_cast<instmgr_handle *>(ctx);
    swd::capi::open_msc(h->tr, swd::capi::client_traces, h->loop);
    trace(h->tr.msc, "DS deleted service instmgr");
}

bool decode_endpoint(const zorv_ds_service_entry_t &e, msgchan_endpoint_t &out)
{
    wirec_msgchan_endpoint w{};
    int32_t rc = wirec_msgchan_endpoint_decode_ext(&w, e.endpoint, e.endpoint_len, wirec_plain_alloc, nullptr, 0);
    wirec_msgchan_endpoint_free_ext(&w, wirec_plain_free, nullptr, 0);
    if (rc != 0 || e.endpoint == nullptr)
        return false;
    // default_filter reuses one variable for the whole list, so the reset keeps an address or port
    // of the previous entry from showing up in this one.
    out = msgchan_endpoint_t{};
    if (WIREC_HAS(&w, 1)) {
        out.presence |= MSGCHAN_EP_IPV4;
        out.ipv4 = w.ipv4;
    }
    if (WIREC_HAS(&w, 2)) {
        out.presence |= MSGCHAN_EP_PORT;
        out.port = w.port;
    }
    return true;
}

// The traces are closed while the handle still exists, then the handle is deleted. The caller must
// not hold its mutex, which is deleted with it.
void free_handle(instmgr_handle *h)
{
    trace(h->tr.info, "delayed_ev: freeing handle %p for service instmgr", static_cast<void *>(h));
    swd::capi::close_traces(h->tr);
    std::unique_ptr<instmgr_handle> own(h);
}

} // namespace

namespace swd::capi::client
{

// Picks an endpoint from the published list. With no connection the first entry is used. With one,
// it is kept if its endpoint is still listed, otherwise the last entry is used. For a list of B
// and A, a client connected to A stays there and an idle one goes to B; for B and C, a client
// connected to A moves to C.
void default_filter(instmgr_handle_t *h, const zorv_ds_service_entry_t *entries, uint32_t count)
{
    HandleLock lk(h->mu, "instmgr_default_ds_filter");
    if (h->destroyed || h->chan == nullptr)
        return;
    msgchan_handle_t *ch = h->chan;
    // Covers an attempt still under way too, so a repeated notification does not start a second
    // one.
    const bool busy = msgchan_is_connected(ch) || msgchan_is_connecting(ch);
    if (count == 0 || entries == nullptr) {
        swd::capi::open_msc(h->tr, swd::capi::client_traces, h->loop);
        trace(h->tr.msc, "default DS filter: No more endpoints for service instmgr (hdl=%p) info_count=%d",
              static_cast<void *>(h), static_cast<int>(count));
        if (busy)
            msgchan_disconnect(ch);
        // Without a stored endpoint reconnect() does nothing, so the client stays idle until the
        // service is published again.
        h->has_endpoint = false;
        h->endpoint = msgchan_endpoint_t{};
        return;
    }
    msgchan_endpoint_t current{};
    if (busy) {
        if (msgchan_get_remote_endpoint(ch, &current) != 0) {
            trace(h->tr.error, "default filter callback: instmgr handle (%p) Unable to extract endpoint information",
                  static_cast<void *>(h));
            return;
        }
        trace(h->tr.info, "default filter callback: instmgr handle (%p) already connected to (%x, %d)",
              static_cast<void *>(h), current.ipv4, static_cast<int>(current.port));
    }
    msgchan_endpoint_t ep{};
    for (uint32_t i = 0; i < count; ++i) {
        // An entry that cannot be decoded ends the search, and the connection stays as it was.
        if (!decode_endpoint(entries[i], ep)) {
            trace(h->tr.error,
                  "default filter callback: instmgr handle (%p) Unable to extract endpoint information(%d)",
                  static_cast<void *>(h), static_cast<int>(i));
            return;
        }
        trace(h->tr.info, "default filter callback: instmgr handle (%p)  EP %d (%x, %d)", static_cast<void *>(h),
              static_cast<int>(i), ep.ipv4, static_cast<int>(ep.port));
        if (!busy) {
            // instmgr_connect_with_endpoint overwrites connect_ctx, so the present value is handed
            // back to it and the application's context survives the choice of endpoint.
            uint64_t ctx = h->connect_ctx;
            lk.unlock();
            instmgr_connect_with_endpoint(h, &ep, ctx);
            return;
        }
        if (msgchan_endpoint_equal(&ep, &current)) {
            trace(h->tr.info, "endpoint matches, ignoring it.");
            return;
        }
    }
    // No entry matched, so ep now holds the last one decoded.
    msgchan_disconnect(ch);
    uint64_t ctx = h->connect_ctx;
    lk.unlock();
    instmgr_connect_with_endpoint(h, &ep, ctx);
}

// Does nothing on a destroyed handle or when no endpoint is stored, so callers need not test for
// that.
void reconnect(instmgr_handle *h)
{
    if (h->chan && h->has_endpoint && !h->destroyed)
        msgchan_connect(h->chan, &h->endpoint, h);
}

} // namespace swd::capi::client

extern "C" int instmgr_handle_create(instmgr_handle_t **out, reactor_t *loop, uint64_t ctx)
{
    if (out == nullptr)
        return -4;
    *out = nullptr;
    // Until release() below, an early return deletes the handle. The channel is not covered by
    // that and has to be destroyed by hand.
    auto h = std::make_unique<instmgr_handle>();
    h->user_ctx = ctx;
    h->connect_ctx = ctx;
    h->filter_cb = default_filter;
    capi_table_init(&h->table);
    // The handle becomes the channel's user context, from which chan_event gets it back, so this
    // comes before the channel is attached to the loop.
    h->chan = msgchan_create(swd::capi::k_service, h.get());
    if (h->chan == nullptr)
        return -4;
    // A null loop is refused here, before anything is attached.
    if (loop == nullptr || reactor_attach_msgchan_handle(loop, h->chan, chan_event) != 0) {
        msgchan_destroy(h->chan);
        return -6;
    }
    // From here on the caller owns the handle and gives it up with instmgr_handle_destroy.
    h->loop = loop;
    *out = h.release();
    return 0;
}

// Defines one setter per callback. The lock keeps a change from falling into the middle of a read
// by the event code. Null removes a callback; for the filter this also removes default_filter,
// which no setter puts back.
#define CLIENT_SETTER(fn, member, type)                                                                                \
    extern "C" void fn(instmgr_handle_t *h, type cb)                                                                   \
    {                                                                                                                  \
        if (h == nullptr)                                                                                              \
            return;                                                                                                    \
        HandleLock lk(h->mu, #fn);                                                                                     \
        h->member = cb;                                                                                                \
    }
CLIENT_SETTER(instmgr_set_connect_callback, connect_cb, instmgr_connect_cb_t)
CLIENT_SETTER(instmgr_set_disconnect_callback, disconnect_cb, instmgr_disconnect_cb_t)
CLIENT_SETTER(instmgr_set_error_callback, error_cb, instmgr_error_cb_t)
CLIENT_SETTER(instmgr_set_flow_resume_callback, flow_resume_cb, instmgr_flow_resume_cb_t)
CLIENT_SETTER(instmgr_set_ds_endpoint_filter_callback, filter_cb, instmgr_ds_endpoint_filter_cb_t)
CLIENT_SETTER(instmgr_set_instcmd_query_choice_req_callback, choice_cb, instmgr_instcmd_query_choice_req_cb_t)
CLIENT_SETTER(instmgr_set_instcmd_query_yesno_req_callback, yesno_cb, instmgr_instcmd_query_yesno_req_cb_t)
CLIENT_SETTER(instmgr_set_instcmd_console_message_callback, console_cb, instmgr_instcmd_console_message_cb_t)
CLIENT_SETTER(instmgr_set_instcmd_release_callback, release_cb, instmgr_instcmd_release_cb_t)
CLIENT_SETTER(instmgr_set_get_password_req_callback, password_cb, instmgr_get_password_req_cb_t)

extern "C" int instmgr_set_ringlog_parent_handle(instmgr_handle_t *h, ringlog_handle_t parent)
{
    // A null handle is accepted and gives 0. The parent is only stored here and is handed to
    // open_traces by the two connect calls, so it should be set before them.
    if (h == nullptr)
        return 0;
    HandleLock lk(h->mu, __func__);
    h->parent = parent;
    swd::capi::open_msc(h->tr, swd::capi::client_traces, h->loop);
    return 0;
}

extern "C" int instmgr_set_ringlog_info_parent_handle(instmgr_handle_t *h, ringlog_handle_t parent)
{
    if (h != nullptr) {
        HandleLock lk(h->mu, __func__);
        // Used by the next connect call, like the other parent.
        h->info_parent = parent;
    }
    return 0;
}

extern "C" ringlog_handle_t instmgr_get_ringlog_handle(instmgr_handle_t *h)
{
    // This is the error trace, not the parent set above.
    return h ? h->tr.error : nullptr;
}

extern "C" ringlog_handle_t instmgr_get_ringlog_info_handle(instmgr_handle_t *h)
{
    return h ? h->tr.info : nullptr;
}

// Independent of the connect context after creation, which gives both the same value. Callbacks
// receive the connect context, so changing this one does not alter their ctx argument.
extern "C" void instmgr_set_user_context(instmgr_handle_t *h, uint64_t ctx)
{
    if (h)
        h->user_ctx = ctx;
}

extern "C" uint64_t instmgr_get_user_context(instmgr_handle_t *h)
{
    return h ? h->user_ctx : 0;
}

extern "C" int instmgr_set_option(instmgr_handle_t *h, uint32_t kind, const void *value)
{
    if (h == nullptr)
        return -1;
    HandleLock lk(h->mu, __func__);
    switch (kind) {
    // The kind itself serves as the number of the channel option, and any failure of the channel
    // is turned into -1.
    case 1:
    case 2:
        if (value == nullptr || h->chan == nullptr)
            return -1;
        return msgchan_set_option(h->chan, kind, *static_cast<const int64_t *>(value)) == 0 ? 0 : -1;
    case 3:
        // Null unsets the text, while an empty string counts as set. It is read when
        // instmgr_connect creates the directory handle, so a later change does not reach an
        // existing one.
        h->has_opt3 = value != nullptr;
        h->opt3 = value ? static_cast<const char *>(value) : "";
        return 0;
    case 4:
        // Read anew for each handshake, so a change applies from the next connection. Null goes
        // back to the built-in service name.
        h->has_opt4 = value != nullptr;
        h->opt4 = value ? static_cast<const char *>(value) : "";
        return 0;
    default:
        return -1;
    }
}

extern "C" int instmgr_set_service_instance(instmgr_handle_t *h, const char *instance)
{
    if (h == nullptr || instance == nullptr)
        return -1;
    HandleLock lk(h->mu, __func__);
    // Read by ds_connect_cb when it registers, so it has to be set before instmgr_connect. Null is
    // refused, so an instance can be replaced but not unset.
    h->instance = instance;
    h->has_instance = true;
    return 0;
}

extern "C" void instmgr_set_ds_endpoint_factory(instmgr_handle_t *h, zorv_ds_endpoint_factory_t factory,
                                                void *factory_ctx)
{
    if (h == nullptr)
        return;
    HandleLock lk(h->mu, __func__);
    // Passed on only when instmgr_connect creates the directory handle; setting it later does not
    // affect one that exists.
    h->factory = factory;
    h->factory_ctx = factory_ctx;
}

extern "C" int instmgr_set_tcp_user_timeout(instmgr_handle_t *h, int32_t timeout)
{
    if (h == nullptr || h->chan == nullptr)
        return -1;
    // Goes straight to the channel and is not stored in the handle.
    return msgchan_set_option(h->chan, MSGCHAN_OPT_USER_TIMEOUT, timeout) == 0 ? 0 : -1;
}

// Starts the lookup, so 0 does not mean connected. The way on is ds_connect_cb, ds_service_cb, the
// filter, instmgr_connect_with_endpoint, on_connected and on_init, which finally calls connect_cb.
extern "C" int instmgr_connect(instmgr_handle_t *h, uint64_t ctx)
{
    if (h == nullptr)
        return -1;
    HandleLock lk(h->mu, __func__);
    if (h->destroyed)
        return -1;
    swd::capi::open_traces(h->tr, swd::capi::client_traces, h->parent, h->info_parent, h->loop);
    swd::capi::open_msc(h->tr, swd::capi::client_traces, h->loop);
    h->connect_ctx = ctx;
    // A lookup already exists: a repeated call only renews the traces and the context.
    if (h->ds != nullptr)
        return 0;
    zorv_ds_callbacks_t cbs{};
    cbs.connect_cb = ds_connect_cb;
    cbs.error_cb = ds_error_cb;
    cbs.service_cb = ds_service_cb;
    cbs.deleted_cb = ds_deleted_cb;
    cbs.registered_cb = ds_registered_cb;
    uint64_t rc = zorv_ds_handle_create(&h->ds, h->loop, &cbs, h);
    if (rc == 0 && h->ds != nullptr) {
        trace(h->tr.info, "DS handle %p instantiated for instmgr client handle", static_cast<void *>(h->ds));
        zorv_ds_set_trace_parents(h->ds, h->tr.info, h->tr.error);
        // The factory and the label are set before zorv_ds_connect so that they are in place for
        // the connection. A refused label skips the connect and ends in the failure branch.
        if (h->factory)
            zorv_ds_set_ds_endpoint_factory(h->ds, h->factory, h->factory_ctx);
        if (h->has_opt3)
            rc = zorv_ds_set_option(h->ds, ZORV_DS_OPT_LABEL, h->opt3.c_str());
        if (rc == 0)
            rc = zorv_ds_connect(h->ds);
    } else if (rc == 0) {
        // Success without a handle is turned into a failure, so the cleanup below runs; 1 leads to
        // EIO there.
        rc = 1;
    }
    if (rc != 0) {
        trace(h->tr.error, "instmgr_connect() error %ldd while connecting to DS", static_cast<long>(rc));
        zorv_ds_handle_destroy(h->ds);
        // Must be null again, or the next instmgr_connect would take the failed lookup for a
        // running one and return 0.
        h->ds = nullptr;
        // The caller can name the cause: the errno of the code.
        errno = rc > 1 && (rc & 0x7ff) != 0 ? static_cast<int>(rc & 0x7ff) : EIO;
        return -1;
    }
    return 0;
}

extern "C" int instmgr_connect_with_endpoint(instmgr_handle_t *h, const msgchan_endpoint_t *ep, uint64_t ctx)
{
    if (h == nullptr || ep == nullptr)
        return -1;
    HandleLock lk(h->mu, __func__);
    if (h->chan == nullptr || h->destroyed)
        return -1;
    swd::capi::open_traces(h->tr, swd::capi::client_traces, h->parent, h->info_parent, h->loop);
    msgchan_set_trace_parents(h->chan, h->tr.info, h->tr.error, h->tr.conn);
    h->connect_ctx = ctx;
    // Kept in the handle because reconnect() needs it long after the caller's ep is gone. Address
    // and port are both marked present whatever ep->presence says.
    h->endpoint = msgchan_endpoint_t{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, ep->ipv4, ep->port};
    h->has_endpoint = true;
    msgchan_set_option(h->chan, MSGCHAN_OPT_PENDING, 1);
    msgchan_set_option(h->chan, MSGCHAN_OPT_QUEUE_MB, 4);
    // If this fails the endpoint stays stored, so a later reconnect() can still use it.
    if (int rc = msgchan_connect(h->chan, &h->endpoint, h)) {
        trace(h->tr.error, "error in instmgr_connect_with_endpoint(): msgchan_connect failed with error %d", rc);
        return -1;
    }
    return 0;
}

extern "C" int instmgr_disconnect(instmgr_handle_t *h, uint64_t ctx)
{
    if (h == nullptr)
        return -1;
    HandleLock lk(h->mu, __func__);
    h->connect_ctx = ctx;
    // The lookup ends first, so that no new endpoint arrives while the channel is being closed.
    zorv_ds_handle_destroy(h->ds);
    h->ds = nullptr;
    // Set before the channel is disconnected, as on_lost reads it to decide against reconnecting.
    h->disconnect_requested = true;
    if (h->chan == nullptr || msgchan_disconnect(h->chan) != 0)
        return -1;
    swd::capi::clear_table(h->table);
    return 0;
}

extern "C" int instmgr_handle_destroy(instmgr_handle_t *h)
{
    if (h == nullptr) {
        fputs("instmgr_handle_destroy() invoked on NULL handle.", stderr);
        return -1;
    }
    HandleLock lk(h->mu, __func__);
    trace(h->tr.info, "instmgr_handle_destroy(%p) invoked", static_cast<void *>(h));
    if (h->destroyed)
        return 0;
    // Takes the mutex a second time in this thread, which works because it is recursive.
    if (!h->disconnect_requested)
        instmgr_disconnect(h, h->connect_ctx);
    // Of use when a disconnect was requested earlier and instmgr_connect has since created a new
    // directory handle, as the call above is then skipped.
    zorv_ds_handle_destroy(h->ds);
    h->ds = nullptr;
    // Set while the lock is held: a send waiting for it finds the flag and returns -1 instead of
    // using the channel.
    h->destroyed = true;
    h->server = swd::capi::Peer{};
    // The channel is detached from the loop before it is destroyed, so the loop is not left with a
    // handler for a channel that is gone.
    reactor_attach_msgchan_handle(h->loop, h->chan, nullptr);
    msgchan_destroy(h->chan);
    h->chan = nullptr;
    swd::capi::clear_table(h->table);
    // The mutex is part of the handle, so it has to be released before the handle can be deleted.
    lk.unlock();
    if (swd::post(h->loop, [h] { free_handle(h); }) != 0)
        free_handle(h);
    return 0;
}
