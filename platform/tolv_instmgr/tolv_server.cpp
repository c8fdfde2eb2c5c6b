// The server side of the administration plane's channel: bind, accept,
// check the peer's credentials, answer the handshake, decode requests by
// kind and send replies and unasked messages.
#include "capi.h"
#include "swd/loop.hpp"
#include "tolv_frame.hpp"
#include "tolv_kinds.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unistd.h>

namespace
{

// One accepted channel and how far its handshake has come. Frames in held own their buffers and
// wait, oldest first, until the channel takes data again.
struct Conn {
    msgchan_handle_t *ch = nullptr;
    uint32_t uid = 0, pid = 0;
    bool cred_ok = false;
    bool accepted = false; // handshake answered with 0
    bool refused = false;  // handshake refused: nothing more is read
    std::deque<tolv::Frame> held;
};

// The owned channel of one connection, destroyed later on the loop (never
// inside its own event).
void destroy_later(reactor_t *loop, msgchan_handle_t *ch)
{
    if (swd::post(loop, [ch] { msgchan_destroy(ch); }) != 0)
        msgchan_destroy(ch);
}

} // namespace

// State shared by the event handler and the exported calls. conns and by_chan describe the same
// connections from two sides, by id and by channel, and must be changed together.
struct tolv_instmgr_server {
    reactor_t *loop = nullptr;
    msgchan_handle_t *listener = nullptr;
    void *user = nullptr;
    std::map<uint32_t, Conn> conns;
    std::map<msgchan_handle_t *, uint32_t> by_chan;
    uint32_t next_conn = 1;
    // Indexed by kind number; slot 0 holds the fallback for kinds without a handler of their own.
    std::array<tolv_instmgr_request_fn, TOLV_INSTMGR_KIND_COUNT + 1> handlers{};
    tolv_instmgr_conn_fn conn_fn = nullptr;
    int32_t handshake_status = 0;
};

namespace
{

using Server = tolv_instmgr_server;

// The pointer stays good while other connections come and go, as map nodes do not move, but it
// dies when on_closed erases this one.
Conn *find(Server *s, uint32_t id)
{
    auto it = s->conns.find(id);
    return it == s->conns.end() ? nullptr : &it->second;
}

// Takes over the frame's buffer whatever the result. On 0 the channel has it and gives it back
// with MSGCHAN_EV_SEND_DONE; on -1 it is held and the caller still sees success; on any other
// result it is freed.
int send_frame(Conn &c, const tolv::Frame &f)
{
    // While older frames wait, a new one must queue behind them, or it would overtake them on the
    // wire.
    int r = c.held.empty() ? msgchan_send(c.ch, f.buf, f.len, 0) : -1;
    if (r == 0)
        return 0;
    if (r == -1) {
        c.held.push_back(f);
        return 0;
    }
    free(f.buf);
    return ENOTCONN;
}

int send_record(Server *s, uint32_t conn, const wirec_capi_header &hdr, const wirec::msg_desc *d, const void *rec)
{
    Conn *c = find(s, conn);
    if (c == nullptr || !c->accepted)
        return ENOTCONN;
    tolv::Frame f;
    // build also fails when memory runs out, so EMSGSIZE covers both cases.
    if (!tolv::build(hdr, d, rec, f))
        return EMSGSIZE;
    return send_frame(*c, f);
}

void on_accept(Server *s, msgchan_handle_t *nc)
{
    Conn c;
    c.ch = nc;
    // Only root or the server's own effective user qualifies. If the credentials cannot be read,
    // cred_ok stays false; the connection is kept all the same, so that the handshake can be
    // answered with a refusal.
    if (msgchan_get_peer_cred(nc, &c.uid, &c.pid) == 0)
        c.cred_ok = c.uid == 0 || c.uid == static_cast<uint32_t>(geteuid());
    uint32_t id = s->next_conn++;
    // After 4294967295 the counter wraps to 0, which is skipped, so no connection gets id 0.
    if (s->next_conn == 0)
        s->next_conn = 1;
    s->conns.emplace(id, std::move(c));
    s->by_chan[nc] = id;
}

void on_closed(Server *s, uint32_t id)
{
    Conn *c = find(s, id);
    if (c == nullptr)
        return;
    // Copied out because c is gone after the erase. The handler runs last and so finds the
    // connection already removed: sending to it gives ENOTCONN. It hears only of connections it
    // was told had come up.
    bool was_up = c->accepted;
    for (tolv::Frame &f : c->held)
        free(f.buf);
    s->by_chan.erase(c->ch);
    destroy_later(s->loop, c->ch);
    s->conns.erase(id);
    if (was_up && s->conn_fn)
        s->conn_fn(s, id, 0, s->user);
}

void on_handshake(Server *s, uint32_t id, Conn &c, const wirec_capi_header &hdr)
{
    // The configured status applies only if both checks pass; bad credentials win over a bad
    // version. A non-zero result of any origin refuses the peer.
    int32_t status = s->handshake_status;
    if (!c.cred_ok)
        status = TOLV_INSTMGR_REFUSE_CRED;
    else if (!WIREC_HAS(&hdr, 8) || hdr.version == nullptr || strcmp(hdr.version, "1") != 0)
        status = TOLV_INSTMGR_REFUSE_VERSION;
    tolv::Frame f;
    wirec_capi_header answer = tolv::header(CAPI_FUNC_INIT, hdr.request_id, status, true);
    if (!tolv::build(answer, nullptr, nullptr, f))
        return;
    if (status != 0) {
        c.refused = true; // the client closes; nothing it sends is read
        send_frame(c, f);
        return;
    }
    // Set before the handler runs, because send_record rejects connections not yet accepted. With
    // the answer sent first, whatever the handler sends follows it.
    c.accepted = true;
    send_frame(c, f);
    if (s->conn_fn)
        s->conn_fn(s, id, 1, s->user);
}

// The caller has checked that the function is a kind number, so kind_of cannot return nullptr
// here.
void on_request(Server *s, uint32_t id, Conn &c, const tolv::Parsed &p)
{
    const tolv::kind_info *k = tolv::kind_of(p.hdr.function);
    tolv::Record rec(*k->req);
    if (rec.decode(p.payload, p.payload_len) != 0) {
        // An undecodable payload costs the peer this request, not the connection. The error goes
        // out only if the kind has a reply and the peer gave a request id to match it with.
        if (k->reply != nullptr && p.hdr.request_id != 0)
            send_record(s, id, tolv::header(k->function, p.hdr.request_id, -EBADMSG, true), nullptr, nullptr);
        return;
    }
    tolv_instmgr_request_info_t info{};
    info.conn = id;
    info.kind = k->function;
    info.request_id = k->reply != nullptr ? p.hdr.request_id : 0;
    info.peer_uid = c.uid;
    info.peer_pid = c.pid;
    // Stays -1 when the request has no SDR header or the header leaves the field out. The claimed
    // values are the peer's own statement, whereas peer_uid and peer_pid come from the channel.
    info.claimed_pid = -1;
    if (tolv::has_hdr(*k)) {
        const auto *hdr = reinterpret_cast<const wirec_tolv_sdr_hdr *>(static_cast<const uint8_t *>(rec.get()) +
                                                                       k->req->fields[0].offset);
        if (WIREC_HAS(hdr, 6))
            info.claimed_pid = hdr->requester_pid;
        if (WIREC_HAS(hdr, 7))
            info.claimed_by = hdr->requester_name;
    }
    tolv_instmgr_request_fn fn = s->handlers[k->function] ? s->handlers[k->function] : s->handlers[0];
    // The record is released when this function returns, so a handler that answers later must copy
    // what it needs. With no handler and no fallback the request is dropped unanswered.
    if (fn)
        fn(s, &info, rec.get(), s->user);
}

void on_message(Server *s, uint32_t id, const void *buf, uint32_t size)
{
    Conn *c = find(s, id);
    if (c == nullptr || c->refused)
        return;
    tolv::Parsed p;
    // The payload in p points into buf, which on_event frees right after this call, so the request
    // is decoded and handled before returning.
    tolv::parse(buf, size, p);
    if (!p.ok) {
        msgchan_disconnect(c->ch);
        return;
    }
    uint32_t f = p.hdr.function;
    if (f == CAPI_FUNC_INIT) {
        // A repeated handshake on an accepted connection is ignored.
        if (!c->accepted)
            on_handshake(s, id, *c, p.hdr);
        return;
    }
    // Requests before the handshake, and numbers outside the kinds such as those of unasked
    // messages, end the connection. Its entry stays until on_closed runs.
    if (!c->accepted || f < 1 || f > TOLV_INSTMGR_KIND_COUNT) {
        msgchan_disconnect(c->ch);
        return;
    }
    on_request(s, id, *c, p);
}

void flush_held(Conn &c)
{
    while (!c.held.empty()) {
        tolv::Frame f = c.held.front();
        int r = msgchan_send(c.ch, f.buf, f.len, 0);
        // Still blocked: the frame stays at the front for the next MSGCHAN_EV_FLOW_RESUMED, so
        // order is kept. It is popped only once the channel has taken it or it has been freed.
        if (r == -1)
            return;
        if (r != 0)
            free(f.buf);
        c.held.pop_front();
    }
}

void on_event(msgchan_handle_t *ch, msgchan_event_t *ev)
{
    auto *s = static_cast<Server *>(msgchan_get_user_context(ch));
    if (ch == s->listener) {
        if (ev->kind == MSGCHAN_EV_CONNECTED && ev->error == 0 && ev->new_chan)
            on_accept(s, ev->new_chan);
        return;
    }
    auto it = s->by_chan.find(ch);
    // A channel that on_closed has dropped can still report events until its posted destroy runs;
    // their buffers must be freed here all the same.
    if (it == s->by_chan.end()) {
        if (ev->kind == MSGCHAN_EV_RECEIVED || ev->kind == MSGCHAN_EV_SEND_DONE)
            free(ev->buf);
        return;
    }
    uint32_t id = it->second;
    switch (ev->kind) {
    case MSGCHAN_EV_RECEIVED:
        on_message(s, id, ev->buf, ev->size);
        free(ev->buf);
        break;
    case MSGCHAN_EV_SEND_DONE:
        free(ev->buf);
        break;
    case MSGCHAN_EV_LOST:
        on_closed(s, id);
        break;
    case MSGCHAN_EV_FLOW_RESUMED:
        if (Conn *c = find(s, id))
            flush_held(*c);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_create(tolv_instmgr_server_t **out, reactor_t *loop,
                                                           const msgchan_endpoint_t *ep, void *user)
{
    if (out == nullptr || loop == nullptr || ep == nullptr)
        return EINVAL;
    *out = nullptr;
    // The unique_ptr frees the server on every early return. The listener is a plain handle and
    // needs its own destroy if attaching or binding fails.
    auto s = std::make_unique<Server>();
    s->loop = loop;
    s->user = user;
    s->listener = msgchan_create("tolv_instmgr_server", s.get());
    if (s->listener == nullptr)
        return errno ? errno : ENOMEM;
    int err = reactor_attach_msgchan_handle(loop, s->listener, on_event);
    msgchan_bind_rec_t rec{};
    rec.endpoint = *ep;
    if (err == 0)
        err = msgchan_bind(s->listener, &rec, s.get());
    if (err != 0) {
        msgchan_destroy(s->listener);
        return err;
    }
    *out = s.release();
    return 0;
}

extern "C" TOLV_INSTMGR_API void tolv_instmgr_server_destroy(tolv_instmgr_server_t *s)
{
    if (s == nullptr)
        return;
    // The listener goes first, then each channel directly rather than through the loop. Held
    // frames are freed here because no later event would do it, and conn_fn is not called from
    // here.
    msgchan_destroy(s->listener);
    for (auto &[id, c] : s->conns) {
        for (tolv::Frame &f : c.held)
            free(f.buf);
        msgchan_destroy(c.ch);
    }
    delete s;
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_endpoint(const tolv_instmgr_server_t *s, msgchan_endpoint_t *ep)
{
    return s ? msgchan_get_local_endpoint(s->listener, ep) : EINVAL;
}

// Kind 0 sets the fallback. Passing nullptr clears a slot, after which its requests go to the
// fallback.
extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_set_handler(tolv_instmgr_server_t *s, uint32_t kind,
                                                                tolv_instmgr_request_fn fn)
{
    if (s == nullptr || kind > TOLV_INSTMGR_KIND_COUNT)
        return EINVAL;
    s->handlers[kind] = fn;
    return 0;
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_set_conn_handler(tolv_instmgr_server_t *s, tolv_instmgr_conn_fn fn)
{
    if (s == nullptr)
        return EINVAL;
    s->conn_fn = fn;
    return 0;
}

// Affects later handshakes only; connections already accepted keep running.
extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_set_handshake_status(tolv_instmgr_server_t *s, int32_t status)
{
    if (s == nullptr)
        return EINVAL;
    s->handshake_status = status;
    return 0;
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_reply(tolv_instmgr_server_t *s, uint32_t conn, uint32_t kind,
                                                          uint32_t request_id, const void *reply, int32_t status)
{
    const tolv::kind_info *k = tolv::kind_of(kind);
    // Without a reply record the status must be negative, since it is then the whole answer. With
    // a record, status is ignored and 0 is sent: a record with -5 goes out as status 0, no record
    // with -5 as a bare header carrying -5.
    if (s == nullptr || k == nullptr || tolv::is_unasked(kind) || k->reply == nullptr ||
        (reply == nullptr && status >= 0))
        return EINVAL;
    return send_record(s, conn, tolv::header(kind, request_id, reply ? 0 : status, true), reply ? k->reply : nullptr,
                       reply);
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_send_unasked(tolv_instmgr_server_t *s, uint32_t conn,
                                                                 uint32_t function, uint32_t request_id,
                                                                 const void *msg)
{
    if (s == nullptr || msg == nullptr || !tolv::is_unasked(function))
        return EINVAL;
    return send_record(s, conn, tolv::header(function, request_id, 0, true), tolv::kind_of(function)->req, msg);
}

// Sends the bytes as they are, with no header added, and works before the handshake too, as
// accepted is not checked.
extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_send_raw(tolv_instmgr_server_t *s, uint32_t conn, const void *bytes,
                                                             uint32_t len)
{
    if (s == nullptr || (bytes == nullptr && len != 0) || len > tolv::k_max_message)
        return EINVAL;
    Conn *c = find(s, conn);
    if (c == nullptr)
        return ENOTCONN;
    // At least one byte is requested, so a null result means failure even for an empty message.
    // The copy is needed because send_frame takes over a malloc buffer.
    void *buf = malloc(len ? len : 1);
    if (buf == nullptr)
        return ENOMEM;
    if (len)
        memcpy(buf, bytes, len);
    return send_frame(*c, tolv::Frame{buf, len});
}

extern "C" TOLV_INSTMGR_API int tolv_instmgr_server_close(tolv_instmgr_server_t *s, uint32_t conn)
{
    Conn *c = s ? find(s, conn) : nullptr;
    if (c == nullptr)
        return ENOTCONN;
    // Only starts the disconnect; the entry and its held frames go when MSGCHAN_EV_LOST arrives.
    return msgchan_disconnect(c->ch);
}

// Counts connections that are still before their handshake or were refused, too.
extern "C" TOLV_INSTMGR_API uint32_t tolv_instmgr_server_conn_count(const tolv_instmgr_server_t *s)
{
    return s ? static_cast<uint32_t>(s->conns.size()) : 0;
}
