// Control functions of message channels (msgchan.h): creation, attachment,
// bind, connect, queries, send and receive, options.
#include "msgchan_impl.h"

#include "tstamp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace swd::msgchan_impl;

// Gives C callers a message channel as a handle whose work is split with an attached reactor. The
// new handle holds a shared_ptr to itself, so it outlives msgchan_create and stays alive until
// msgchan_destroy takes that reference away. Bind, connect, send, receive and the option calls
// work under the handle's mu. Connecting only records the target and state and lets sync_sources
// match the reactor's sources to them; sending queues a buffer and arms writing; receiving copies
// out a message already read. A handle that listens can't connect, and one that is connecting or
// connected can't bind.
extern "C" msgchan_handle_t *msgchan_create(const char *name, void *user_ctx)
{
    auto c = std::make_shared<msgchan_handle>();
    c->name = name ? name : "";
    c->user_ctx = user_ctx;
    c->self = c;
    return c.get();
}

extern "C" void msgchan_destroy(msgchan_handle_t *ch)
{
    if (ch == nullptr)
        return;
    // Declared ahead of the lock scope so that the self-reference swapped into it is dropped only
    // after mu is unlocked; otherwise the handle could be freed while its own mutex is still held.
    std::shared_ptr<msgchan_handle> keep;
    std::deque<msgchan_event_t> events;
    {
        std::lock_guard lk(ch->mu);
        ch->dead = true;
        detach_all(ch);
        if (ch->fd >= 0)
            close(ch->fd);
        ch->fd = -1;
        ch->peer_place.release();
        swd::msgchan_sock::close_listener(ch->listener);
        // Buffers taken over by msgchan_send belong to the queue, so those still unsent are wiped
        // and freed here.
        for (OutMsg &m : ch->outq)
            free_wiped(m.buf, m.len);
        ch->outq.clear();
        events.swap(ch->events);
        keep.swap(ch->self);
    }
    // Undelivered events are released after the unlock, from a local queue that nothing else can
    // reach.
    for (auto &ev : events)
        release_event(ev);
}

extern "C" const char *msgchan_get_name(const msgchan_handle_t *ch)
{
    return ch ? ch->name.c_str() : "";
}

extern "C" void msgchan_set_user_context(msgchan_handle_t *ch, void *ctx)
{
    if (ch)
        ch->user_ctx = ctx;
}

extern "C" void *msgchan_get_user_context(const msgchan_handle_t *ch)
{
    return ch ? ch->user_ctx : nullptr;
}

// Hands out user_mu, a recursive mutex meant for the caller. The functions here lock the separate
// mu, so a caller may hold this one while calling them.
extern "C" pthread_mutex_t *msgchan_get_mutex(msgchan_handle_t *ch)
{
    return ch ? &ch->user_mu : nullptr;
}

extern "C" void msgchan_set_trace_parents(msgchan_handle_t *ch, void *info, void *error, void *conn)
{
    if (ch == nullptr)
        return;
    std::lock_guard lk(ch->mu);
    ch->trace_info = info;
    ch->trace_error = error;
    ch->trace_conn = conn;
}

extern "C" int reactor_attach_msgchan_handle(reactor_t *r, msgchan_handle_t *ch, msgchan_event_handler_t handler)
{
    if (r == nullptr || ch == nullptr)
        return EINVAL;
    std::lock_guard lk(ch->mu);
    if (ch->dead)
        return EINVAL;
    // A null handler means detach, and is honoured only for the reactor the channel is attached
    // to; any other gets ENOENT and the attachment stays.
    if (handler == nullptr) {
        if (ch->loop != r)
            return ENOENT;
        detach_all(ch);
        return 0;
    }
    // Moving to another reactor removes the old sources first. Attaching again to the same one
    // keeps them and just replaces the handler.
    if (ch->loop != r)
        detach_all(ch);
    ch->loop = r;
    ch->handler = handler;
    sync_sources(ch);
    // Without the notify source no event could be delivered, so a partial attachment is undone as
    // a whole.
    if (ch->notify == nullptr) {
        detach_all(ch);
        return ENOMEM;
    }
    // Events may have queued up before this attachment; waking notify gets them delivered without
    // waiting for a new one.
    if (!ch->events.empty())
        swd::loop::source_activate(ch->notify);
    return 0;
}

extern "C" int msgchan_bind(msgchan_handle_t *ch, const msgchan_bind_rec_t *rec, void *ctx)
{
    if (ch == nullptr || rec == nullptr)
        return EINVAL;
    std::lock_guard lk(ch->mu);
    if (ch->listener.fd >= 0 || ch->state != State::idle)
        return EISCONN;
    uint32_t ip = (rec->endpoint.presence & MSGCHAN_EP_IPV4) ? rec->endpoint.ipv4 : swd::msgchan_sock::own_address();
    // Port 0 asks listen_on to choose a free port. A caller gets that by leaving out the port
    // flag; an explicit port 0 is refused just below.
    uint32_t port = (rec->endpoint.presence & MSGCHAN_EP_PORT) ? rec->endpoint.port : 0;
    if ((rec->endpoint.presence & MSGCHAN_EP_PORT) && (port == 0 || port > 65535))
        return EINVAL;
    if (!swd::msgchan_sock::listen_on(ip, port, ch->listener)) {
        ch->last_error = errno;
        trace(ch->trace_error, ch->name + ": bind failed: " + strerror(errno));
        return ch->last_error;
    }
    // The port comes from the listener, not the request, so an automatically chosen one shows up
    // in msgchan_get_local_endpoint.
    ch->local = {MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, ip, ch->listener.port};
    ch->bind_ctx = ctx;
    sync_sources(ch);
    trace(ch->trace_info, ch->name + ": bound " + ch->listener.path);
    return 0;
}

extern "C" int msgchan_unbind(msgchan_handle_t *ch)
{
    if (ch == nullptr)
        return EINVAL;
    std::lock_guard lk(ch->mu);
    if (ch->listener.fd < 0)
        return ENOTCONN;
    // The accept source goes before the descriptor it watches is closed, so the reactor never
    // polls a closed or reused descriptor.
    drop(ch->acc);
    swd::msgchan_sock::close_listener(ch->listener);
    ch->local = {};
    return 0;
}

// Fails with ENOTCONN until credentials have been recorded. Either output pointer may be null when
// the caller wants just the other value.
extern "C" int msgchan_get_peer_cred(const msgchan_handle_t *ch, uint32_t *uid, uint32_t *pid)
{
    if (ch == nullptr)
        return EINVAL;
    auto *c = const_cast<msgchan_handle_t *>(ch);
    std::lock_guard lk(c->mu);
    if (!c->has_cred)
        return ENOTCONN;
    if (uid)
        *uid = c->cred.uid;
    if (pid)
        *pid = static_cast<uint32_t>(c->cred.pid);
    return 0;
}

// Returning 0 means the attempt has been set up, not that a peer answered. Both address and port
// flags must be present, with a port from 1 to 65535.
extern "C" int msgchan_connect(msgchan_handle_t *ch, const msgchan_endpoint_t *ep, void *ctx)
{
    if (ch == nullptr || ep == nullptr ||
        (ep->presence & (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT)) != (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT) || ep->port == 0 ||
        ep->port > 65535)
        return EINVAL;
    std::lock_guard lk(ch->mu);
    if (ch->listener.fd >= 0)
        return EINVAL;
    if (ch->state == State::connected)
        return EISCONN;
    if (ch->state == State::connecting)
        return EALREADY;
    ch->remote = *ep;
    // Other presence bits from the caller are dropped, since only the address and port were
    // checked.
    ch->remote.presence = MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT;
    ch->conn_ctx = ctx;
    ch->state = State::connecting;
    sync_sources(ch);
    return 0;
}

extern "C" int msgchan_set_connect_delay(msgchan_handle_t *ch, uint32_t delay_ms)
{
    if (ch == nullptr)
        return EINVAL;
    std::lock_guard lk(ch->mu);
    ch->delay_ms = delay_ms;
    return 0;
}

extern "C" int msgchan_disconnect(msgchan_handle_t *ch)
{
    return disconnect(ch, 0);
}

extern "C" int msgchan_silent_disconnect(msgchan_handle_t *ch)
{
    return disconnect(ch, MSGCHAN_EVF_SILENT);
}

extern "C" bool msgchan_is_connected(const msgchan_handle_t *ch)
{
    if (ch == nullptr)
        return false;
    std::lock_guard lk(const_cast<msgchan_handle_t *>(ch)->mu);
    return ch->state == State::connected;
}

extern "C" bool msgchan_is_connecting(const msgchan_handle_t *ch)
{
    if (ch == nullptr)
        return false;
    std::lock_guard lk(const_cast<msgchan_handle_t *>(ch)->mu);
    return ch->state == State::connecting;
}

extern "C" int msgchan_get_local_endpoint(const msgchan_handle_t *ch, msgchan_endpoint_t *ep)
{
    if (ch == nullptr || ep == nullptr)
        return EINVAL;
    std::lock_guard lk(const_cast<msgchan_handle_t *>(ch)->mu);
    if (ch->listener.fd < 0 && ch->state != State::connected)
        return ENOTCONN;
    *ep = ch->local;
    return 0;
}

extern "C" int msgchan_get_remote_endpoint(const msgchan_handle_t *ch, msgchan_endpoint_t *ep)
{
    if (ch == nullptr || ep == nullptr)
        return EINVAL;
    std::lock_guard lk(const_cast<msgchan_handle_t *>(ch)->mu);
    // The remote endpoint is already readable while connecting, when it is the target; the local
    // one needs a listener or an established connection.
    if (ch->state == State::idle)
        return ENOTCONN;
    *ep = ch->remote;
    return 0;
}

extern "C" bool msgchan_endpoint_equal(const msgchan_endpoint_t *a, const msgchan_endpoint_t *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    // Only fields marked present count. Two endpoints that both carry just port 5000 are equal
    // whatever their ipv4 members hold, while one with an address and one without are unequal.
    uint32_t pa = a->presence & (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT);
    uint32_t pb = b->presence & (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT);
    if (pa != pb)
        return false;
    if ((pa & MSGCHAN_EP_IPV4) && a->ipv4 != b->ipv4)
        return false;
    if ((pa & MSGCHAN_EP_PORT) && a->port != b->port)
        return false;
    return true;
}

extern "C" int msgchan_get_last_error(const msgchan_handle_t *ch)
{
    if (ch == nullptr)
        return EINVAL;
    std::lock_guard lk(const_cast<msgchan_handle_t *>(ch)->mu);
    return ch->last_error;
}

// Returns 0 when queued, -1 when the queue is full and -2 when the call can't be accepted. On 0
// the queue owns buf and later releases it with free, so it must come from malloc; on failure it
// stays with the caller.
extern "C" int msgchan_send(msgchan_handle_t *ch, void *buf, uint32_t len, uint64_t tag)
{
    if (ch == nullptr || buf == nullptr || len > k_max_message)
        return -2;
    std::lock_guard lk(ch->mu);
    if (ch->state != State::connected)
        return -2;
    size_t limit = size_t(ch->opt_queue_mb) << 20;
    // An empty queue takes a message of any permitted size, so a 10 MiB message passes under the
    // default limit of 4 MiB (4 << 20 = 4194304 bytes). After one refusal flow_blocked turns away
    // later sends too, even small ones that would fit, so they can't overtake the refused message.
    if (ch->flow_blocked || (!ch->outq.empty() && ch->queued_bytes + len > limit)) {
        ch->flow_blocked = true;
        return -1;
    }
    // The length goes out as four bytes, highest first: 300 becomes 0, 0, 1, 44.
    OutMsg m{buf, len, tag, {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)}};
    ch->outq.push_back(m);
    ch->queued_bytes += len;
    // Writing needs arming only when the queue was empty; a longer queue was armed by its first
    // message.
    if (ch->outq.size() == 1)
        arm_write(ch);
    return 0;
}

extern "C" int msgchan_receive(msgchan_handle_t *ch, void *buf, uint32_t size)
{
    if (ch == nullptr || buf == nullptr)
        return -2;
    std::lock_guard lk(ch->mu);
    // A non-null recv_buf marks the pending message as already taken, so a second call gets -1 as
    // if nothing were waiting.
    if (!ch->in_pending || ch->recv_buf != nullptr)
        return -1;
    // Too small a buffer leaves the message pending, and the caller can retry with a larger one.
    if (size < ch->pend_body.size())
        return -2;
    // An empty body is valid but its data() may be null, which memcpy must not be given.
    if (!ch->pend_body.empty())
        std::memcpy(buf, ch->pend_body.data(), ch->pend_body.size());
    ch->recv_buf = buf;
    return 0;
}

extern "C" int msgchan_set_option(msgchan_handle_t *ch, uint32_t option, int64_t value)
{
    // Negative values are refused for every option here, so the cases below check only their own
    // limits.
    if (ch == nullptr || value < 0)
        return EINVAL;
    std::lock_guard lk(ch->mu);
    switch (option) {
    case MSGCHAN_OPT_SNDBUF:
        ch->opt_sndbuf = value;
        apply_buffers(ch);
        return 0;
    case MSGCHAN_OPT_RCVBUF:
        ch->opt_rcvbuf = value;
        apply_buffers(ch);
        return 0;
    case MSGCHAN_OPT_PENDING:
        // Any nonzero value is stored as 1, and msgchan_get_option reports it that way.
        ch->opt_pending = value ? 1 : 0;
        return 0;
    case MSGCHAN_OPT_QUEUE_MB:
        // The unit is MiB; the top value of 1024 lets msgchan_send queue up to 1 GiB.
        if (value < 1 || value > 1024)
            return EINVAL;
        ch->opt_queue_mb = value;
        return 0;
    case MSGCHAN_OPT_USER_TIMEOUT:
        ch->opt_user_timeout = value;
        arm_write(ch);
        return 0;
    case MSGCHAN_OPT_MAX_MESSAGE:
        if (value < 1 || value > k_max_message)
            return EINVAL;
        ch->opt_max_message = value;
        return 0;
    case MSGCHAN_OPT_IDLE_TIMEOUT:
        // The read source is armed again at once, so a new idle time-out doesn't wait for the next
        // read.
        ch->opt_idle_timeout = value;
        arm_read(ch);
        return 0;
    default:
        return EINVAL;
    }
}

extern "C" int msgchan_get_option(const msgchan_handle_t *ch, uint32_t option, int64_t *value)
{
    if (ch == nullptr || value == nullptr)
        return EINVAL;
    std::lock_guard lk(const_cast<msgchan_handle_t *>(ch)->mu);
    switch (option) {
    case MSGCHAN_OPT_SNDBUF:
        *value = ch->opt_sndbuf;
        return 0;
    case MSGCHAN_OPT_RCVBUF:
        *value = ch->opt_rcvbuf;
        return 0;
    case MSGCHAN_OPT_PENDING:
        *value = ch->opt_pending;
        return 0;
    case MSGCHAN_OPT_QUEUE_MB:
        *value = ch->opt_queue_mb;
        return 0;
    case MSGCHAN_OPT_USER_TIMEOUT:
        *value = ch->opt_user_timeout;
        return 0;
    case MSGCHAN_OPT_MAX_MESSAGE:
        *value = ch->opt_max_message;
        return 0;
    case MSGCHAN_OPT_IDLE_TIMEOUT:
        *value = ch->opt_idle_timeout;
        return 0;
    // An unknown option leaves *value untouched.
    default:
        return EINVAL;
    }
}
