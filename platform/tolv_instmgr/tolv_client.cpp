// The administration plane's install-manager client: one message channel on
// the handle's loop, requests numbered by the client, replies matched to the
// context kept for their number.
#include "capi.h"
#include "rcode.h"
#include "swd/loop.hpp"
#include "swd/rc.hpp"
#include "tolv_endpoint.hpp"
#include "tolv_frame.hpp"
#include "tolv_kinds.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint64_t k_retry_ns = 1000ull * 1000000ull; // the channel's connect delay
// Size of unasked_cb, which is indexed by function number minus TOLV_INSTMGR_FUNC_PROGRESS, so
// that offset has to stay within 0 to 2.
constexpr uint32_t k_unasked = 3;

uint64_t rc(int err)
{
    return swd::rc_errno(RC_FAC_PLATFORM, err);
}

// The channel's mutex (recursive) as a lockable.
struct ChanLock {
    // Borrowed from the channel and null until tolv_instmgr_handle_create fills it in; nothing may
    // lock before that.
    pthread_mutex_t *m;
    void lock() { pthread_mutex_lock(m); }
    void unlock() { pthread_mutex_unlock(m); }
};

} // namespace

// One client. Channel events, the retry timer and the posted connect run on the loop; requests and
// callback setters may come from another thread, which is why they take mu and leave the loop's
// fields alone.
struct tolv_instmgr_handle {
    reactor_t *loop = nullptr;
    msgchan_handle_t *ch = nullptr;
    ChanLock mu{nullptr};

    // Under mu: what senders on any thread and the loop share.
    capi_table_t pending{};
    bool online = false;          // the plane accepted the handshake
    std::deque<tolv::Frame> held; // flow controlled, sent on MSGCHAN_EV_FLOW_RESUMED
    // Written under a kind's number but read under the asked kind's slot, see on_reply.
    std::array<tolv::generic_cb, TOLV_INSTMGR_KIND_COUNT + 1> reply_cb{};
    std::array<tolv::generic_cb, k_unasked> unasked_cb{};
    tolv_instmgr_connect_cb_t connect_cb = nullptr;
    tolv_instmgr_disconnect_cb_t disconnect_cb = nullptr;
    tolv_instmgr_error_cb_t error_cb = nullptr;
    zorv_ds_endpoint_factory_t factory = nullptr;
    void *factory_data = nullptr;

    // The loop's thread only.
    bool connecting = false;       // tolv_instmgr_connect was called
    bool failure_reported = false; // a failed connect was reported in this outage
    // Numbers the handshakes, one step per connection. Request ids are separate and come from the
    // pending table.
    uint32_t seq = 0;
    swd::TimerTree timers;
    swd::TimerLeaf retry;
    std::shared_ptr<int> life = std::make_shared<int>(0); // posted work runs only while this lives
};

namespace
{

using Handle = tolv_instmgr_handle;

// Copies the member out so the guard is gone before the caller invokes a callback; the callback
// may then replace itself or send requests.
template <typename T> T read_locked(Handle *h, T Handle::*member)
{
    std::lock_guard g(h->mu);
    return h->*member;
}

void report_error(Handle *h, uint32_t code)
{
    if (auto cb = read_locked(h, &Handle::error_cb))
        cb(h, code);
}

// A failed attempt (or a refused handshake) is reported once per outage.
void attempt_failed(Handle *h, uint32_t status)
{
    if (h->failure_reported)
        return;
    // Cleared again only by an accepted handshake, so retries in between stay silent.
    h->failure_reported = true;
    // Status 0 tells the callback that the connection is up, so a failure that carries 0 is passed
    // on as ECONNREFUSED.
    if (auto cb = read_locked(h, &Handle::connect_cb))
        cb(h, status ? status : ECONNREFUSED);
}

// Starts one connection attempt with the endpoint as it is configured now;
// the channel spaces attempts by its connect delay, the retry leaf spaces
// attempts without an endpoint.
void attempt(Handle *h)
{
    msgchan_endpoint_t ep{};
    if (!tolv::admin_endpoint(ep)) {
        attempt_failed(h, ENOENT);
        h->retry.start(k_retry_ns);
        return;
    }
    int err = msgchan_connect(h->ch, &ep, nullptr);
    // EALREADY and EISCONN mean an attempt is under way or has succeeded; its own events carry on
    // from there, so neither a report nor a retry is due.
    if (err != 0 && err != EALREADY && err != EISCONN) {
        attempt_failed(h, static_cast<uint32_t>(err));
        h->retry.start(k_retry_ns);
    }
}

// Forgets everything of the connection: pending requests are not answered.
void forget_connection(Handle *h)
{
    std::lock_guard g(h->mu);
    h->online = false;
    // Removing an entry hands it to the caller, who frees it. The context inside belongs to the
    // requester and is left alone.
    while (capi_table_entry_t *e = capi_table_remove_next(&h->pending))
        free(e);
    for (tolv::Frame &f : h->held)
        free(f.buf);
    h->held.clear();
}

void on_lost(Handle *h)
{
    // Read before forget_connection clears it: it decides whether this was the end of a working
    // connection or a connect that never completed.
    bool was_online = read_locked(h, &Handle::online);
    forget_connection(h);
    if (was_online) {
        if (auto cb = read_locked(h, &Handle::disconnect_cb))
            cb(h);
    } else {
        // After a refused handshake or a rejected peer the outage is already reported, and this
        // call adds no second callback.
        attempt_failed(h, ECONNRESET);
    }
    attempt(h);
}

// The plane is trusted when its connection's credentials are root's or ours.
bool server_trusted(msgchan_handle_t *ch)
{
    // Credentials that cannot be read count as a mismatch.
    uint32_t uid = 0, pid = 0;
    if (msgchan_get_peer_cred(ch, &uid, &pid) != 0)
        return false;
    return uid == 0 || uid == geteuid();
}

// Leaves pending requests and held frames alone; on_lost clears them when the loss is delivered.
void close_malformed(Handle *h)
{
    report_error(h, TOLV_INSTMGR_ERR_FRAME);
    msgchan_disconnect(h->ch);
}

void on_handshake(Handle *h, const wirec_capi_header &hdr)
{
    // A repeated handshake answer is ignored, so connect_cb does not report success twice for one
    // connection.
    if (read_locked(h, &Handle::online))
        return;
    // An answer without a status field is a refusal, not a success.
    if (WIREC_HAS(&hdr, 3) && hdr.status == 0) {
        {
            std::lock_guard g(h->mu);
            h->online = true;
        }
        h->failure_reported = false;
        if (auto cb = read_locked(h, &Handle::connect_cb))
            cb(h, 0);
        return;
    }
    // A refusal carries a negated errno: -13 becomes 13. The unsigned subtraction is defined for
    // the smallest int32 value as well.
    attempt_failed(h, 0u - static_cast<uint32_t>(hdr.status));
    msgchan_disconnect(h->ch);
}

// Ends a message in its callback with either a record, count 1 and error 0, or no record, count 0
// and an error. The descriptor is a separate argument because unasked messages are decoded by the
// kind's req and replies by its reply.
void deliver(Handle *h, const tolv::kind_info &k, tolv::generic_cb cb, const tolv::Parsed &p, uint64_t ctx,
             const wirec::msg_desc &d)
{
    void *context = reinterpret_cast<void *>(static_cast<uintptr_t>(ctx));
    if (WIREC_HAS(&p.hdr, 3) && p.hdr.status < 0) {
        if (cb)
            k.call(cb, h, nullptr, 0, 0u - static_cast<uint32_t>(p.hdr.status), context);
        return;
    }
    // Goes out of scope right after the callback returns, so the callback should copy what it
    // wants to keep.
    tolv::Record rec(d);
    // Decoded even when no callback is set, so that a malformed payload still reaches the error
    // callback.
    if (rec.decode(p.payload, p.payload_len) != 0) {
        if (cb)
            k.call(cb, h, nullptr, 0, TOLV_INSTMGR_ERR_DECODE, context);
        report_error(h, TOLV_INSTMGR_ERR_DECODE);
        return;
    }
    if (cb)
        k.call(cb, h, rec.get(), 1, 0, context);
}

void on_unasked(Handle *h, const tolv::Parsed &p)
{
    const tolv::kind_info &k = *tolv::kind_of(p.hdr.function);
    uint64_t ctx = 0;
    tolv::generic_cb cb;
    {
        std::lock_guard g(h->mu);
        // Looked up, not removed: further messages and the final reply may still come for the same
        // request. Without a match the callback gets a null context.
        if (capi_table_entry_t *e = capi_table_lookup(&h->pending, p.hdr.request_id))
            ctx = e->ctx;
        cb = h->unasked_cb[p.hdr.function - TOLV_INSTMGR_FUNC_PROGRESS];
    }
    deliver(h, k, cb, p, ctx, *k.req);
}

void on_reply(Handle *h, const tolv::Parsed &p)
{
    const tolv::kind_info *named = tolv::kind_of(p.hdr.function);
    if (named->reply == nullptr)
        return; // a kind that is never answered: nothing was asked
    capi_table_entry_t *e;
    {
        std::lock_guard g(h->mu);
        // Taking the entry out under the lock makes this thread its owner, so
        // tolv_instmgr_forget_context cannot free it as well.
        e = capi_table_remove(&h->pending, p.hdr.request_id);
    }
    // Also the outcome for a reply whose request was dropped by tolv_instmgr_forget_context in the
    // meantime.
    if (e == nullptr) {
        report_error(h, TOLV_INSTMGR_ERR_UNKNOWN_ID);
        return;
    }
    // The answer is read as the reply of the kind that was asked, whatever
    // the plane names.
    const tolv::kind_info &asked = *tolv::kind_of(e->kind);
    uint64_t ctx = e->ctx;
    free(e);
    tolv::generic_cb cb = read_locked(h, &Handle::reply_cb)[asked.slot];
    // Slots are compared rather than kind numbers, so kinds that share a slot are accepted for one
    // another. On a mismatch the requester still gets its callback, with an error, because its
    // entry is already gone.
    if (named->slot != asked.slot) {
        if (cb)
            asked.call(cb, h, nullptr, 0, TOLV_INSTMGR_ERR_DECODE,
                       reinterpret_cast<void *>(static_cast<uintptr_t>(ctx)));
        report_error(h, TOLV_INSTMGR_ERR_DECODE);
        return;
    }
    deliver(h, asked, cb, p, ctx, *asked.reply);
}

void on_message(Handle *h, const void *buf, uint32_t size)
{
    tolv::Parsed p;
    tolv::parse(buf, size, p);
    if (!p.ok) {
        close_malformed(h);
        return;
    }
    // The order matters. The handshake is the one message accepted while offline, and unasked
    // functions are also found by kind_of, so they must be picked out before the reply branch. An
    // unknown function is reported but leaves the connection open.
    uint32_t f = p.hdr.function;
    if (f == CAPI_FUNC_INIT)
        on_handshake(h, p.hdr);
    else if (!read_locked(h, &Handle::online))
        close_malformed(h); // nothing but the handshake answer comes first
    else if (tolv::is_unasked(f))
        on_unasked(h, p);
    else if (tolv::kind_of(f) != nullptr)
        on_reply(h, p);
    else
        report_error(h, TOLV_INSTMGR_ERR_UNKNOWN_ID);
}

void flush_held(Handle *h)
{
    std::lock_guard g(h->mu);
    while (!h->held.empty()) {
        tolv::Frame f = h->held.front();
        // On 0 the channel has the buffer until MSGCHAN_EV_SEND_DONE; on -1 flow control is back
        // and the frame stays at the front for the next resume; other results leave the buffer to
        // be freed here.
        int r = msgchan_send(h->ch, f.buf, f.len, 0);
        if (r == -1)
            return;
        if (r != 0)
            free(f.buf); // the loss that follows forgets its request
        h->held.pop_front();
    }
}

void on_event(msgchan_handle_t *ch, msgchan_event_t *ev)
{
    auto *h = static_cast<Handle *>(msgchan_get_user_context(ch));
    switch (ev->kind) {
    case MSGCHAN_EV_CONNECTED:
        if (ev->error != 0) {
            // The channel's own connect delay keeps this immediate new attempt from spinning.
            attempt_failed(h, ev->error);
            attempt(h);
        } else if (!server_trusted(ch)) {
            // Whoever listens at the plane's address is not the plane unless
            // it runs as root or as this user: nothing is sent to it.
            attempt_failed(h, EACCES);
            msgchan_disconnect(ch);
        } else {
            msgchan_endpoint_t local{};
            msgchan_get_local_endpoint(ch, &local);
            // The handle stays offline after this; on_handshake sets online when the answer
            // arrives.
            if (capi_send_init_msg(ch, "tolv_instmgr", CAPI_FUNC_INIT, ++h->seq, local.ipv4, "1") != 0)
                msgchan_disconnect(ch);
        }
        break;
    case MSGCHAN_EV_RECEIVED:
        on_message(h, ev->buf, ev->size);
        // The received buffer belongs to this handler and is released only once on_message has
        // decoded the payload and run the callbacks.
        free(ev->buf);
        break;
    case MSGCHAN_EV_SEND_DONE:
        // The buffer of a frame that msgchan_send accepted earlier comes back here to be freed.
        free(ev->buf);
        break;
    case MSGCHAN_EV_LOST:
        on_lost(h);
        break;
    case MSGCHAN_EV_FLOW_RESUMED:
        flush_held(h);
        break;
    default:
        break;
    }
}

// Queues one request on the live connection (any thread).
uint64_t send_request(Handle *h, uint32_t kind, const void *req, void *context)
{
    if (h == nullptr || req == nullptr)
        return rc(EINVAL);
    const tolv::kind_info &k = *tolv::kind_of(kind);
    // Held until return, so the online check, the pending entry and the send form one step: a loss
    // handled by the loop cannot slip in between and leave an entry or a held frame behind.
    std::lock_guard g(h->mu);
    if (!h->online)
        return rc(ENOTCONN);
    // Stays 0 for kinds without a reply; they get no pending entry, and forget has nothing to
    // undo. Otherwise the entry must exist before the frame is built, since its id goes into the
    // header.
    uint32_t id = 0;
    if (k.reply != nullptr) {
        capi_table_entry_t *e = capi_table_add(&h->pending, kind, reinterpret_cast<uintptr_t>(context));
        if (e == nullptr)
            return rc(ENOMEM);
        id = e->id;
    }
    auto forget = [&] {
        if (id)
            free(capi_table_remove(&h->pending, id));
    };
    tolv::Frame f;
    if (!tolv::build(tolv::header(kind, id, 0, false), k.req, req, f)) {
        forget();
        return rc(EMSGSIZE);
    }
    // While older frames are held, a new one joins the queue without trying the channel; otherwise
    // it could overtake them once flow resumes.
    int r = h->held.empty() ? msgchan_send(h->ch, f.buf, f.len, 0) : -1;
    if (r == 0)
        return 0;
    if (r == -1) {
        // Counts as success although nothing has left yet. If the connection is lost first, the
        // frame and its pending entry are dropped without a reply callback.
        h->held.push_back(f);
        return 0;
    }
    free(f.buf);
    forget();
    return rc(ENOTCONN);
}

// Shared body of the setters: refuses a null handle with a plain errno value, not an rc code, and
// applies the change under mu because the loop may be reading the same field.
template <typename Fn> int set_locked(Handle *h, Fn fn)
{
    if (h == nullptr)
        return EINVAL;
    std::lock_guard g(h->mu);
    fn(*h);
    return 0;
}

int set_reply_cb(Handle *h, uint32_t kind, tolv::generic_cb cb)
{
    return set_locked(h, [&](Handle &x) { x.reply_cb[kind] = cb; });
}

int set_unasked_cb(Handle *h, uint32_t function, tolv::generic_cb cb)
{
    // Same offset as on_unasked uses: TOLV_INSTMGR_FUNC_PROGRESS itself lands at index 0.
    return set_locked(h, [&](Handle &x) { x.unasked_cb[function - TOLV_INSTMGR_FUNC_PROGRESS] = cb; });
}

} // namespace

extern "C" TOLV_INSTMGR_API uint64_t tolv_instmgr_handle_create(tolv_instmgr_handle_t **out, reactor_t *loop,
                                                                uint32_t flags)
{
    (void)flags;
    if (out == nullptr || loop == nullptr)
        return rc(EINVAL);
    *out = nullptr;
    auto h = std::make_unique<Handle>();
    h->loop = loop;
    // The channel keeps the raw Handle address for on_event; it stays valid because release at the
    // end does not move the object.
    h->ch = msgchan_create("tolv_instmgr", h.get());
    if (h->ch == nullptr)
        return rc(errno ? errno : ENOMEM);
    // Must come before anything that locks mu, including the first timer or channel event.
    h->mu.m = msgchan_get_mutex(h->ch);
    capi_table_init(&h->pending);
    int err = h->timers.attach(loop);
    if (err == 0)
        err = reactor_attach_msgchan_handle(loop, h->ch, on_event);
    if (err != 0) {
        // The unique_ptr frees only the Handle, so the channel has to be destroyed by hand on this
        // path.
        msgchan_destroy(h->ch);
        return rc(err);
    }
    Handle *raw = h.get();
    // Created but not armed; attempt starts it when there is no endpoint or the connect call
    // fails.
    h->retry = swd::TimerLeaf(h->timers, [raw] { attempt(raw); });
    *out = h.release();
    return 0;
}

extern "C" TOLV_INSTMGR_API void tolv_instmgr_handle_destroy(tolv_instmgr_handle_t *h)
{
    if (h == nullptr)
        return;
    // Expires the weak pointer held by a connect still waiting in the loop, which then returns
    // without touching the handle. Together with the loop-only fields below, this calls for
    // destroying on the loop's thread.
    h->life.reset();
    // The leaf was built on h->timers, so it goes before the tree.
    h->retry = {};
    h->timers = {};
    msgchan_destroy(h->ch);
    h->ch = nullptr;
    forget_connection(h);
    delete h;
}

extern "C" TOLV_INSTMGR_API uint64_t tolv_instmgr_connect(tolv_instmgr_handle_t *h, uint32_t flags)
{
    (void)flags;
    if (h == nullptr)
        return rc(EINVAL);
    // A weak pointer, so that queued work does not itself keep life from expiring.
    std::weak_ptr<int> alive = h->life;
    int err = swd::post(h->loop, [h, alive] {
        // The expiry test comes first because h may already be deleted. A second connect does
        // nothing: on_lost and the retry timer keep the connection going from here.
        if (alive.expired() || h->connecting)
            return;
        h->connecting = true;
        attempt(h);
    });
    // Success means only that the attempt was queued; its outcome arrives through the connect
    // callback.
    return err ? rc(err) : 0;
}

// Drops the pending entries carrying this context and returns how many there were, so their
// replies no longer reach it. The requests are not withdrawn, held frames are still sent, and a
// late reply is reported as an unknown id. A null context matches requests sent with null.
extern "C" TOLV_INSTMGR_API uint32_t tolv_instmgr_forget_context(tolv_instmgr_handle_t *h, void *context)
{
    if (h == nullptr)
        return 0;
    std::lock_guard g(h->mu);
    // Ids are gathered first because removing an entry while walking the list would free the node
    // whose next is needed.
    std::vector<uint32_t> ids;
    for (capi_table_entry_t *e = h->pending.head; e != nullptr; e = e->next)
        if (e->ctx == reinterpret_cast<uintptr_t>(context))
            ids.push_back(e->id);
    for (uint32_t id : ids)
        free(capi_table_remove(&h->pending, id));
    return static_cast<uint32_t>(ids.size());
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_set_connect_callback(tolv_instmgr_handle_t *h,
                                                                  tolv_instmgr_connect_cb_t cb)
{
    return set_locked(h, [&](Handle &x) { x.connect_cb = cb; });
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_set_disconnect_callback(tolv_instmgr_handle_t *h,
                                                                     tolv_instmgr_disconnect_cb_t cb)
{
    return set_locked(h, [&](Handle &x) { x.disconnect_cb = cb; });
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_set_error_callback(tolv_instmgr_handle_t *h, tolv_instmgr_error_cb_t cb)
{
    return set_locked(h, [&](Handle &x) { x.error_cb = cb; });
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_set_ds_endpoint_factory(tolv_instmgr_handle_t *h,
                                                                     zorv_ds_endpoint_factory_t factory, void *data)
{
    return set_locked(h, [&](Handle &x) {
        x.factory = factory;
        x.factory_data = data;
    });
}

// For a kind with its own reply callback: defines the setter and, through TOLV_CLIENT_FN_N, the
// request function. The callback is stored as generic_cb, so the kind's call hook has to invoke it
// with its real type.
#define TOLV_CLIENT_FN_R(num, kind, key)                                                                               \
    extern "C" TOLV_INSTMGR_API int tolv_instmgr_set_##key##_callback(tolv_instmgr_handle_t *h,                        \
                                                                      tolv_instmgr_##key##_cb_t cb)                    \
    {                                                                                                                  \
        return set_reply_cb(h, num, reinterpret_cast<tolv::generic_cb>(cb));                                           \
    }                                                                                                                  \
    TOLV_CLIENT_FN_N(num, kind)
#define TOLV_CLIENT_FN_N(num, kind)                                                                                    \
    extern "C" TOLV_INSTMGR_API uint64_t tolv_instmgr_##kind(tolv_instmgr_handle_t *h,                                 \
                                                             const wirec_tolv_##kind##_req *req, void *context)        \
    {                                                                                                                  \
        return send_request(h, num, req, context);                                                                     \
    }
// Defines no setter for the kind; the owner argument is dropped here.
#define TOLV_CLIENT_FN_S(num, kind, owner) TOLV_CLIENT_FN_N(num, kind)
// These requests take no context, so null is registered or sent on in its place.
#define TOLV_CLIENT_FN_L(num, kind)                                                                                    \
    extern "C" TOLV_INSTMGR_API uint64_t tolv_instmgr_##kind(tolv_instmgr_handle_t *h,                                 \
                                                             const wirec_tolv_##kind##_req *req)                       \
    {                                                                                                                  \
        return send_request(h, num, req, nullptr);                                                                     \
    }
// Expands the kind list into the exported functions; a new row there needs no further code here.
TOLV_INSTMGR_KINDS(TOLV_CLIENT_FN_R, TOLV_CLIENT_FN_S, TOLV_CLIENT_FN_N, TOLV_CLIENT_FN_L)

#define TOLV_CLIENT_FN_U(func, key)                                                                                    \
    extern "C" TOLV_INSTMGR_API int tolv_instmgr_set_##key##_callback(tolv_instmgr_handle_t *h,                        \
                                                                      tolv_instmgr_##key##_cb_t cb)                    \
    {                                                                                                                  \
        return set_unasked_cb(h, func, reinterpret_cast<tolv::generic_cb>(cb));                                        \
    }
TOLV_INSTMGR_UNASKED(TOLV_CLIENT_FN_U)
