// The server handle: creation, settings, binding, publication in the
// directory service, deactivation and destruction.
#include "server_internal.hpp"

#include "swd/loop.hpp"
#include "wirec_capi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using swd::capi::HandleLock;
using swd::capi::trace;

namespace swd::capi::server
{

namespace
{

// Releases what copy_attrs made with strdup and malloc. Null pointers are fine, since free accepts
// them, so a half-copied list can be handed in. Clearing the vector makes a second call do
// nothing.
void free_attrs(std::vector<msgchan_attr_t> &attrs)
{
    for (msgchan_attr_t &a : attrs) {
        free(a.text);
        free(a.bytes);
    }
    attrs.clear();
}

// The entry is zeroed along with the attributes because its attrs pointer leads into that vector's
// storage. With has_publication false, ds_connect_cb stops publishing and the next activation sets
// publish_name afresh.
void free_publication(instmgr_server_handle *s)
{
    free_attrs(s->attrs);
    s->entry = zorv_ds_service_entry_t{};
    s->has_publication = false;
}

// Deep copy of the bind record's attributes into the publication.
bool copy_attrs(instmgr_server_handle *s, const msgchan_bind_rec_t *rec)
{
    // The list is built in a local vector and moved in at the end, so a failure leaves s->attrs as
    // it was. If memory runs out on the third of four attributes, the first two and the
    // part-filled third are freed.
    std::vector<msgchan_attr_t> copy;
    // A count of 2 with a null array is refused, while a count of 0 passes whatever the pointer is
    // and gives an empty list.
    if (rec->attr_count > 0 && rec->attrs == nullptr) {
        trace(s->tr.error, "instmgr_activate() failed to allocate attributes copy");
        return false;
    }
    copy.reserve(rec->attr_count);
    for (uint32_t i = 0; i < rec->attr_count; ++i) {
        msgchan_attr_t a = rec->attrs[i];
        // The plain copy still points at the caller's memory. Both pointers are cleared before the
        // element joins the list, or free_attrs would free the caller's data on a later failure.
        a.text = nullptr;
        a.bytes = nullptr;
        copy.push_back(a);
        if (rec->attrs[i].text) {
            copy.back().text = strdup(rec->attrs[i].text);
            if (copy.back().text == nullptr) {
                trace(s->tr.error, "instmgr_activate() failed to duplicate attribute string value");
                free_attrs(copy);
                return false;
            }
        }
        // Bytes of length zero stay null: malloc(0) may return null, which the check below would
        // take for a lack of memory.
        if (rec->attrs[i].bytes && rec->attrs[i].bytes_len > 0) {
            copy.back().bytes = static_cast<uint8_t *>(malloc(rec->attrs[i].bytes_len));
            if (copy.back().bytes == nullptr) {
                trace(s->tr.error, "instmgr_activate() failed to duplicate attribute bytes value");
                free_attrs(copy);
                return false;
            }
            memcpy(copy.back().bytes, rec->attrs[i].bytes, rec->attrs[i].bytes_len);
        }
    }
    // The move assignment would drop the old elements without freeing what they point to, so they
    // are released first.
    free_attrs(s->attrs);
    s->attrs = std::move(copy);
    return true;
}

// Fills the publication's one entry from the bound channel and the record.
bool fill_entry(instmgr_server_handle *s, const msgchan_bind_rec_t *rec)
{
    msgchan_endpoint_t ep{};
    // The address the bound channel reports is preferred; the record's own endpoint is the
    // fallback when the query fails.
    if (msgchan_get_local_endpoint(s->chan, &ep) != 0)
        ep = rec->endpoint;
    wirec_msgchan_endpoint wep{};
    wep.ipv4 = ep.ipv4;
    wep.port = ep.port;
    // Both values are copied, but a field is marked as set just when the endpoint says it is
    // present, so an absent address is not passed off as a real zero.
    if (ep.presence & MSGCHAN_EP_IPV4)
        WIREC_SET(&wep, 1);
    if (ep.presence & MSGCHAN_EP_PORT)
        WIREC_SET(&wep, 2);
    // The buffer is reused by the next activation, so bytes of a longer earlier encoding must not
    // stay behind a shorter one.
    memset(s->endpoint, 0, sizeof s->endpoint);
    uint64_t n = wirec_msgchan_endpoint_encode_ext(&wep, s->endpoint, sizeof s->endpoint, nullptr, nullptr, 0);
    // A length of 15 passes and 16 is refused, though the buffer has 16 bytes. The bound also
    // means that narrowing n to 32 bits for endpoint_len loses nothing.
    if (n > 15) {
        trace(s->tr.error, "endpoint bloat in instmgr_activate()");
        return false;
    }
    if (!copy_attrs(s, rec))
        return false;
    // The entry owns nothing: instance, endpoint and attrs point into the handle's members. So
    // copy_attrs must come first, and the entry must be filled again whenever the attributes are
    // rebuilt.
    s->entry.value = rec->value;
    s->entry.instance = s->has_instance ? s->instance.data() : nullptr;
    s->entry.endpoint = s->endpoint;
    s->entry.endpoint_len = static_cast<uint32_t>(n);
    s->entry.attr_count = static_cast<uint32_t>(s->attrs.size());
    s->entry.attrs = s->attrs.empty() ? nullptr : s->attrs.data();
    return true;
}

// Both callers, the activation and ds_connect_cb, hold s->mu, which keeps the entry steady during
// the call. A result of 0 means success.
uint64_t publish(instmgr_server_handle *s)
{
    zorv_ds_publish_info_t info{s->publish_name.data(), 1, &s->entry};
    return zorv_ds_publish_service(s->ds, &info);
}

// Finishes what instmgr_server_activate began: the activation starts the connection and the entry
// is published here once it is up. ctx is the server handle given to zorv_ds_handle_create.
void ds_connect_cb(zorv_ds_handle_t *, int status, void *ctx)
{
    auto *s = static_cast<instmgr_server_handle *>(ctx);
    HandleLock lk(s->mu, "instmgr_activate_tolvaran_ds_connect_cb");
    trace(s->tr.info, "%s called, status=%d", "instmgr_activate_tolvaran_ds_connect_cb", status);
    // The callback may have waited for the lock while the handle was being deactivated; the entry
    // is zeroed by then and must not be published.
    if (status != 0 || s->destroyed || !s->has_publication)
        return;
    if (uint64_t rc = publish(s))
        trace(s->tr.error, "error %lx publishing service instmgr with DS.", static_cast<unsigned long>(rc));
    else
        trace(s->tr.info, "published service instmgr with DS.");
}

// Leaves the publication in place, so ds_connect_cb can publish the same entry again if it is
// called once more.
void ds_disconnect_cb(zorv_ds_handle_t *, int, void *ctx)
{
    trace(static_cast<instmgr_server_handle *>(ctx)->tr.info, "in %s ", "instmgr_activate_tolvaran_ds_disconnect_cb");
}

void ds_error_cb(zorv_ds_handle_t *, int, void *ctx)
{
    trace(static_cast<instmgr_server_handle *>(ctx)->tr.info, "in %s ", "instmgr_activate_tolvaran_ds_error_cb");
}

void ds_published_cb(zorv_ds_handle_t *, int, const char *, void *ctx)
{
    trace(static_cast<instmgr_server_handle *>(ctx)->tr.info, "in %s ",
          "instmgr_activate_tolvaran_ds_published_service_cb");
}

// The caller holds s->mu. The traces are opened first because the channel takes them as parents
// and a failed bind is written to them.
int bind_locked(instmgr_server_handle *s, const msgchan_bind_rec_t *rec)
{
    swd::capi::open_traces(s->tr, swd::capi::server_traces, s->parent, s->info_parent, s->loop);
    swd::capi::open_msc(s->tr, swd::capi::server_traces, s->loop);
    msgchan_set_trace_parents(s->chan, s->tr.info, s->tr.error, s->tr.conn);
    msgchan_set_option(s->chan, MSGCHAN_OPT_PENDING, 1);
    msgchan_set_option(s->chan, MSGCHAN_OPT_QUEUE_MB, 4);
    // instmgr_server_bind passes its record on unchecked, so a null one is caught here and
    // reported like a failed bind. The traces stay open; an activation closes info and error
    // itself.
    if (rec == nullptr || msgchan_bind(s->chan, rec, s) != 0) {
        trace(s->tr.error, "instmgr_bind() failed in msgchan_bind()");
        return -1;
    }
    trace(s->tr.info, "service instmgr bound succesfully.");
    return 0;
}

// Nulling the members makes the trace getters return null rather than a closed handle. Callers
// write their last error before calling this.
void close_info_error(instmgr_server_handle *s)
{
    ringlog_close(s->tr.info);
    ringlog_close(s->tr.error);
    s->tr.info = nullptr;
    s->tr.error = nullptr;
}

} // namespace

// Must run with s->mu unlocked, since the mutex dies with the handle. The trace line has to
// precede the close; the deletion happens when own leaves scope.
void free_server(instmgr_server_handle *s)
{
    trace(s->tr.info, "delayed_ev: freeing server handle %p for service instmgr", static_cast<void *>(s));
    swd::capi::close_traces(s->tr);
    std::unique_ptr<instmgr_server_handle> own(s);
}

// Gives up the caller's hold on s: the posted function frees it, or this call does when posting
// fails. Either way the caller must not touch s afterwards.
void release_later(reactor_t *loop, instmgr_server_handle *s)
{
    if (swd::post(loop, [s] { free_server(s); }) != 0) {
        trace(s->tr.error, "error in enqueing CAPI-free-hdl event with REACTOR, freeing hdl synchronously");
        free_server(s);
    }
}

} // namespace swd::capi::server

using namespace swd::capi::server;

// The vector would drop its elements but not the strings they point to. After
// instmgr_server_handle_destroy this finds nothing left, as the deactivation has emptied the
// publication.
instmgr_server_handle::~instmgr_server_handle()
{
    free_publication(this);
}

// The caller's pointer stays null unless every step succeeds. On failure the unique_ptr frees the
// handle, but the channel is a plain pointer and has to be destroyed by hand.
extern "C" int instmgr_server_handle_create(instmgr_server_handle_t **out, reactor_t *loop)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    auto s = std::make_unique<instmgr_server_handle>();
    s->chan = msgchan_create("instmgr_server", s.get());
    if (s->chan == nullptr)
        return -1;
    if (loop == nullptr || reactor_attach_msgchan_handle(loop, s->chan, listen_event) != 0) {
        msgchan_destroy(s->chan);
        return -1;
    }
    s->loop = loop;
    *out = s.release();
    return 0;
}

// Expands to a whole function definition, so its uses take no semicolon. A null callback is stored
// like any other and so clears the earlier one.
#define SERVER_SETTER(fn, member, type)                                                                                \
    extern "C" void fn(instmgr_server_handle_t *s, type cb)                                                            \
    {                                                                                                                  \
        if (s == nullptr)                                                                                              \
            return;                                                                                                    \
        HandleLock lk(s->mu, #fn);                                                                                     \
        s->cbs.member = cb;                                                                                            \
    }
SERVER_SETTER(instmgr_server_set_connect_callback, connect, instmgr_server_connect_cb_t)
SERVER_SETTER(instmgr_server_set_disconnect_callback, disconnect, instmgr_server_disconnect_cb_t)
SERVER_SETTER(instmgr_server_set_error_callback, error, instmgr_server_error_cb_t)
SERVER_SETTER(instmgr_server_set_flow_resume_callback, flow_resume, instmgr_server_flow_resume_cb_t)

#define SLOT_SETTER(fn, slot, type)                                                                                    \
    extern "C" void fn(instmgr_server_handle_t *s, type cb)                                                            \
    {                                                                                                                  \
        if (s == nullptr)                                                                                              \
            return;                                                                                                    \
        HandleLock lk(s->mu, #fn);                                                                                     \
        s->cbs.slots[slot] = reinterpret_cast<void *>(cb);                                                             \
    }
// Each answer's handler goes to the slot of the question it answers.
SLOT_SETTER(instmgr_server_set_query_choice_resp_callback, k_slot_choice + 1, instmgr_server_query_choice_resp_cb_t)
SLOT_SETTER(instmgr_server_set_query_choice_resp_callback_for_instcmd_query_choice_req, k_slot_choice + 1,
            instmgr_server_query_choice_resp_cb_t)
SLOT_SETTER(instmgr_server_set_query_yesno_resp_callback, k_slot_yesno + 2, instmgr_server_query_yesno_resp_cb_t)
SLOT_SETTER(instmgr_server_set_query_yesno_resp_callback_for_instcmd_query_yesno_req, k_slot_yesno + 2,
            instmgr_server_query_yesno_resp_cb_t)
SLOT_SETTER(instmgr_server_set_get_password_resp_callback, k_slot_password + 5, instmgr_server_get_password_resp_cb_t)
SLOT_SETTER(instmgr_server_set_get_password_resp_callback_for_get_password_req, k_slot_password + 5,
            instmgr_server_get_password_resp_cb_t)
SLOT_SETTER(instmgr_server_set_install_operation_start_callback, k_slot_start,
            instmgr_server_install_operation_start_cb_t)
SLOT_SETTER(instmgr_server_set_print_status_info_req_callback, k_slot_status, instmgr_server_print_status_info_req_cb_t)

extern "C" int instmgr_server_set_ringlog_parent_handle(instmgr_server_handle_t *s, ringlog_handle_t parent)
{
    if (s == nullptr)
        return 0;
    HandleLock lk(s->mu, __func__);
    // The info and error traces pick the parent up in open_traces, at a bind or an activation, so
    // it has to be set before them.
    s->parent = parent;
    swd::capi::open_msc(s->tr, swd::capi::server_traces, s->loop);
    return 0;
}

extern "C" int instmgr_server_set_ringlog_info_parent_handle(instmgr_server_handle_t *s, ringlog_handle_t parent)
{
    if (s != nullptr) {
        HandleLock lk(s->mu, __func__);
        s->info_parent = parent;
    }
    return 0;
}

extern "C" ringlog_handle_t instmgr_server_get_ringlog_handle(instmgr_server_handle_t *s)
{
    // Null again after an activation that failed once its traces were open, because
    // close_info_error resets the member.
    return s ? s->tr.error : nullptr;
}

extern "C" ringlog_handle_t instmgr_server_get_ringlog_info_handle(instmgr_server_handle_t *s)
{
    return s ? s->tr.info : nullptr;
}

extern "C" void instmgr_server_set_user_context(instmgr_server_handle_t *s, uint64_t ctx)
{
    if (s)
        s->user_ctx = ctx;
}

extern "C" uint64_t instmgr_server_get_user_context(instmgr_server_handle_t *s)
{
    // 0 is also the value before any context is set, so a caller cannot tell that case from a null
    // handle.
    return s ? s->user_ctx : 0;
}

extern "C" int instmgr_server_set_service_instance(instmgr_server_handle_t *s, const char *instance)
{
    if (s == nullptr || instance == nullptr)
        return -1;
    HandleLock lk(s->mu, __func__);
    // The string is copied, so the caller's buffer may go away. fill_entry reads it at activation,
    // so it has to be set before that.
    s->instance = instance;
    s->has_instance = true;
    return 0;
}

extern "C" void instmgr_server_set_ds_endpoint_factory(instmgr_server_handle_t *s, void *factory, void *factory_ctx)
{
    if (s == nullptr)
        return;
    HandleLock lk(s->mu, __func__);
    s->factory = factory;
    s->factory_ctx = factory_ctx;
}

extern "C" int instmgr_server_set_tcp_user_timeout(instmgr_server_handle_t *s, int32_t timeout)
{
    // The channel is null once the handle has been destroyed, so a late call fails here.
    if (s == nullptr || s->chan == nullptr)
        return -1;
    return msgchan_set_option(s->chan, MSGCHAN_OPT_USER_TIMEOUT, timeout) == 0 ? 0 : -1;
}

// Binds the channel without telling the directory service; instmgr_server_activate does both.
extern "C" int instmgr_server_bind(instmgr_server_handle_t *s, const msgchan_bind_rec_t *rec)
{
    if (s == nullptr || s->chan == nullptr)
        return -1;
    HandleLock lk(s->mu, __func__);
    return bind_locked(s, rec);
}

extern "C" int instmgr_server_unbind(instmgr_server_handle_t *s)
{
    if (s == nullptr || s->chan == nullptr)
        return 0;
    return msgchan_unbind(s->chan);
}

// Opens the traces, binds the channel, builds the publication and brings it to the directory
// service. On a first activation 0 means that the connection was started; the publishing follows
// in ds_connect_cb.
extern "C" int instmgr_server_activate(instmgr_server_handle_t *s, const msgchan_bind_rec_t *rec)
{
    if (s == nullptr || s->chan == nullptr)
        return -1;
    HandleLock lk(s->mu, __func__);
    // Opened before the record is checked, so that the complaint about a null record has somewhere
    // to go.
    swd::capi::open_traces(s->tr, swd::capi::server_traces, s->parent, s->info_parent, s->loop);
    trace(s->tr.info, "activating service instmgr");
    if (rec == nullptr) {
        trace(s->tr.error, "instmgr_activate(): invalid NULL argument");
        close_info_error(s);
        return -1;
    }
    if (bind_locked(s, rec) != 0) {
        trace(s->tr.error, "instmgr_activate() failed to bind ");
        close_info_error(s);
        return -1;
    }
    // Undoes a successful bind, so the failures above do not use it. It closes the error trace, so
    // the reason must be written before the call.
    auto fail = [s] {
        msgchan_unbind(s->chan);
        free_publication(s);
        close_info_error(s);
        return -1;
    };
    // A repeated activation without a deactivation between keeps the name and has just its entry
    // refilled.
    if (!s->has_publication) {
        s->publish_name = swd::capi::k_service;
        s->has_publication = true;
    }
    if (!fill_entry(s, rec))
        return fail();
    // The directory handle is left from an earlier activation, so the new entry is published
    // directly instead of waiting for a connect callback.
    if (s->ds != nullptr) {
        if (uint64_t rc = publish(s))
            trace(s->tr.error, "error %lx publishing service instmgr with DS.", static_cast<unsigned long>(rc));
        trace(s->tr.info, "publishing service instmgr with DS");
        return 0;
    }
    zorv_ds_callbacks_t cbs{};
    cbs.connect_cb = ds_connect_cb;
    cbs.disconnect_cb = ds_disconnect_cb;
    cbs.error_cb = ds_error_cb;
    cbs.published_cb = ds_published_cb;
    if (zorv_ds_handle_create(&s->ds, s->loop, &cbs, s) != 0 || s->ds == nullptr) {
        // Keeps the next activation from taking the branch above with a handle that was not made.
        s->ds = nullptr;
        trace(s->tr.error, "instmgr_activate() failed to create tolvaran_ds handle");
        return fail();
    }
    zorv_ds_set_trace_parents(s->ds, s->tr.info, s->tr.error);
    if (zorv_ds_connect(s->ds) != 0) {
        // fail does not touch the directory handle, so it is destroyed here, before the
        // publication it would have carried is freed.
        zorv_ds_handle_destroy(s->ds);
        s->ds = nullptr;
        trace(s->tr.error, "instmgr_activate() failed to connect to zorv_ds");
        return fail();
    }
    trace(s->tr.info, "connecting to DS for publishing service instmgr");
    return 0;
}

// The channel survives unbound, so the handle can be activated again. The directory handle goes
// first and the publication last, so the entry outlives the client it was given to.
extern "C" int instmgr_server_deactivate(instmgr_server_handle_t *s)
{
    if (s == nullptr)
        return 0;
    HandleLock lk(s->mu, __func__);
    trace(s->tr.info, "deactivating service  instmgr");
    zorv_ds_handle_destroy(s->ds);
    s->ds = nullptr;
    if (s->chan)
        msgchan_unbind(s->chan);
    free_publication(s);
    return 0;
}

extern "C" msgchan_handle_t *instmgr_server_get_transport(instmgr_server_handle_t *s)
{
    return s ? s->chan : nullptr;
}

extern "C" int32_t instmgr_server_get_error_code(instmgr_server_handle_t *s)
{
    return s ? s->last_error : 0;
}

extern "C" const char *instmgr_server_get_server_version(instmgr_server_handle_t *)
{
    return swd::capi::k_version;
}

// Tears the server down at once but leaves freeing the memory to the loop. The order below
// matters: the flag, the publication, the connections, the channel, then the handle.
extern "C" int instmgr_server_handle_destroy(instmgr_server_handle_t *s)
{
    if (s == nullptr) {
        fputs("instmgr_server_handle_destroy() invoked on NULL handle.", stderr);
        return -1;
    }
    HandleLock lk(s->mu, __func__);
    trace(s->tr.info, "instmgr_server_handle_destroy(%p) invoked", static_cast<void *>(s));
    // Catches a second call that comes before the posted free has run.
    if (s->destroyed)
        return 0;
    s->destroyed = true;
    // Locks s->mu a second time on this thread, which works because the mutex is recursive.
    instmgr_server_deactivate(s);
    // Ends only because drop_pending is expected to take its connection out of this list; a
    // version that left it there would loop forever.
    while (!s->pending.empty())
        drop_pending(s->pending.front());
    // Established connections are the owner's: they only forget the server.
    for (instmgr_client_handle *c : s->live)
        c->server = nullptr;
    s->live.clear();
    // The handler is detached before the channel goes, so that the loop has no listen_event to
    // call for a destroyed channel.
    reactor_attach_msgchan_handle(s->loop, s->chan, nullptr);
    msgchan_destroy(s->chan);
    s->chan = nullptr;
    // When posting fails, release_later deletes s and its mutex on the spot, so the lock must not
    // be held by then.
    lk.unlock();
    release_later(s->loop, s);
    return 0;
}
