// Events of the client's channel (handshake, questions and one-way messages
// from the daemon, losses and reconnection) and the messages it sends.
#include "client_internal.hpp"

#include "swd/cptr.hpp"

#include <cstdlib>
#include <memory>
#include <unistd.h>

using swd::capi::HandleLock;
using swd::capi::trace;

namespace swd::capi::client
{

namespace
{

// Drops the connection without a loss report and asks for a new one.
void restart(instmgr_handle *h)
{
    // With both flags down, a late message no longer finds a handshake to complete, and send()
    // refuses everything until the next exchange of INIT messages has finished.
    h->handshake_pending = false;
    h->server_trusted = false;
    msgchan_silent_disconnect(h->chan);
    reconnect(h);
}

// The callback and its context are copied under the lock and used without it, so the callback may
// call the library again and a setter may run meanwhile. The callback may also destroy the handle,
// which nulls h->chan, so callers must test h->destroyed before they go on.
void call_connect(instmgr_handle *h, HandleLock &lk, int32_t status)
{
    auto cb = h->connect_cb;
    uint64_t ctx = h->connect_ctx;
    lk.unlock();
    if (cb)
        cb(h, status, ctx);
    lk.lock();
}

// Works like call_connect, with the same duty for callers to look at h->destroyed afterwards. It
// does not store the code: callers that want instmgr_get_error_code to return it set last_error
// first.
void call_error(instmgr_handle *h, HandleLock &lk, int32_t code)
{
    auto cb = h->error_cb;
    lk.unlock();
    if (cb)
        cb(h, code);
    lk.lock();
}

// A server is trusted when its connection credentials are root's or ours.
bool server_trusted(msgchan_handle_t *ch)
{
    uint32_t uid = 0, pid = 0;
    // Credentials that cannot be read count as a refusal.
    if (msgchan_get_peer_cred(ch, &uid, &pid) != 0)
        return false;
    // With an effective user of 1000, a server run by user 0 or 1000 passes and one run by 1001 is
    // refused.
    return uid == 0 || uid == geteuid();
}

void on_init(instmgr_handle *h, HandleLock &lk, const wirec_capi_header &hdr)
{
    // The peer is recorded before the checks, so the getters describe the server that spoke last,
    // even one refused below.
    swd::capi::take_peer(hdr, h->server);
    if (!swd::capi::service_matches(h->tr, hdr, service_name(h))) {
        // A refusal is not reported through connect_cb: the attempt just starts over and the
        // application goes on waiting.
        restart(h);
        return;
    }
    if (!server_trusted(h->chan)) {
        trace(h->tr.error, "instmgr: server of service instmgr is not the daemon's user, refused");
        restart(h);
        return;
    }
    // A further INIT on a completed connection refreshes the peer and goes through both checks
    // again, but must not report a second connect.
    if (!h->handshake_pending)
        return;
    h->handshake_pending = false;
    // Set before connect_cb runs, because send() tests it and the callback may want to send at
    // once.
    h->server_trusted = true;
    trace(h->tr.info,
          "Received INIT message for outgoing connection (CAPI=%p) to  service instmgr. CAPI connection completed. "
          "Server is %s (PID=%lu)",
          static_cast<void *>(h), h->server.argv0.c_str(), static_cast<unsigned long>(h->server.pid));
    call_connect(h, lk, 0);
}

void dispatch(instmgr_handle *h, HandleLock &lk, const swd::capi::Message &m, const wirec_capi_header &hdr,
              const uint8_t *payload, uint32_t plen)
{
    trace(h->tr.info, "dispatched remote invocation of function %s", m.op);
    swd::capi::msc_event(h->tr.msc, "recv", m.op, hdr.address, hdr.pid, hdr.sequence);
    // Declared at function level because record points into it and must stay valid until the
    // callback has returned.
    swd::capi::Payload rec(m);
    const void *record = nullptr;
    // A negative status leaves record null and the payload undecoded. The callback still runs, so
    // the application learns that the message came and gets its request id.
    if (hdr.status < 0) {
        h->last_error = hdr.status;
    } else if (rec.decode(payload, plen) != 0) {
        trace(h->tr.error, "Invalid message payload for %s callback.", m.short_name);
        h->last_error = swd::capi::k_bad_payload;
        // call_error gives up the lock, so the channel is remembered and compared afterwards: only
        // the connection that brought the bad payload is restarted.
        msgchan_handle_t *ch = h->chan;
        call_error(h, lk, swd::capi::k_bad_payload);
        if (!h->destroyed && h->chan == ch)
            restart(h);
        return;
    } else {
        record = rec.get();
    }
    // The pointer is read under the lock and called after it is released, so a setter running
    // meanwhile takes effect from the next message. It travels as void *, so both switches must
    // pair a function number with the same callback type; the password question is the default in
    // both.
    void *fn = nullptr;
    switch (m.function) {
    case 1:
        fn = reinterpret_cast<void *>(h->choice_cb);
        break;
    case 2:
        fn = reinterpret_cast<void *>(h->yesno_cb);
        break;
    case 3:
        fn = reinterpret_cast<void *>(h->console_cb);
        break;
    case 4:
        fn = reinterpret_cast<void *>(h->release_cb);
        break;
    default:
        fn = reinterpret_cast<void *>(h->password_cb);
        break;
    }
    lk.unlock();
    const uint32_t id = hdr.request_id;
    // A missing callback is mapped to 0, which only traces. For a question this means that no
    // answer is sent from here.
    switch (fn == nullptr ? 0 : m.function) {
    case 0:
        trace(h->tr.error, "CAPI configuration error for instmgr: callback for server function %s not configured",
              m.short_name);
        break;
    case 1:
        reinterpret_cast<instmgr_instcmd_query_choice_req_cb_t>(fn)(
            h, static_cast<const wirec_instcmd_query_choice_req *>(record), id);
        break;
    case 2:
        reinterpret_cast<instmgr_instcmd_query_yesno_req_cb_t>(fn)(
            h, static_cast<const wirec_instcmd_query_yesno_req *>(record), id);
        break;
    case 3:
        reinterpret_cast<instmgr_instcmd_console_message_cb_t>(fn)(
            h, static_cast<const wirec_instcmd_console_message *>(record));
        break;
    case 4:
        reinterpret_cast<instmgr_instcmd_release_cb_t>(fn)(h, static_cast<const wirec_instcmd_release *>(record));
        break;
    default:
        reinterpret_cast<instmgr_get_password_req_cb_t>(fn)(
            h, static_cast<const wirec_instcmd_get_password_req *>(record), id);
        break;
    }
    lk.lock();
}

void on_message(instmgr_handle *h, HandleLock &lk, const uint8_t *buf, uint32_t size)
{
    swd::capi::Header hdr;
    const uint8_t *payload = nullptr;
    uint32_t plen = 0;
    switch (swd::capi::parse_frame(h->tr, buf, size, hdr, payload, plen)) {
    // Such a frame is dropped and the connection stays up.
    case swd::capi::Frame::bad_length:
        return;
    case swd::capi::Frame::bad_header:
        // While the handshake is pending the application has not heard of a connection, so the
        // failure goes to connect_cb and the restart is silent. Later it goes to error_cb, and the
        // ordinary disconnect lets on_lost report the loss as well.
        if (h->handshake_pending) {
            h->handshake_pending = false;
            call_connect(h, lk, swd::capi::k_bad_header);
            if (!h->destroyed)
                restart(h);
        } else {
            h->last_error = swd::capi::k_bad_header;
            call_error(h, lk, swd::capi::k_bad_header);
            if (!h->destroyed && h->chan)
                msgchan_disconnect(h->chan); // the loss handler reconnects
        }
        return;
    case swd::capi::Frame::ok:
        break;
    }
    // INIT is looked at before the pending test below, as it is the message that ends the
    // handshake.
    if (hdr.h.function == CAPI_FUNC_INIT) {
        on_init(h, lk, hdr.h);
        return;
    }
    const swd::capi::Message *m = swd::capi::to_client(hdr.h.function);
    // Functions not meant for the client are ignored, even during a handshake.
    if (m == nullptr)
        return;
    if (h->handshake_pending) {
        trace(h->tr.error, "instmgr: Received %s message on never-completed connection", m->short_name);
        h->handshake_pending = false;
        // The flag is cleared first so that this attempt is reported as failed once, and not again
        // by a later loss.
        call_connect(h, lk, swd::capi::k_not_ready);
        if (!h->destroyed)
            restart(h);
        return;
    }
    dispatch(h, lk, *m, hdr.h, payload, plen);
}

void on_lost(instmgr_handle *h, HandleLock &lk, const msgchan_event_t *ev)
{
    // The table and the trust belong to the lost connection, so they go for silent losses too.
    swd::capi::clear_table(h->table);
    h->server_trusted = false;
    if (ev->flags & MSGCHAN_EVF_SILENT)
        return; // our own restart, which has asked for a new connection already
    // A connection lost before its handshake ended was never announced, so it counts as a failed
    // connect and not as a disconnect.
    if (h->handshake_pending) {
        h->handshake_pending = false;
        call_connect(h, lk, swd::capi::k_failed);
    } else {
        auto cb = h->disconnect_cb;
        // This is the context of the latest connect or disconnect call: after
        // instmgr_disconnect(h, 7) the callback gets 7.
        uint64_t ctx = h->connect_ctx;
        lk.unlock();
        if (cb)
            cb(h, ev->error ? -1 : 0, ctx);
        lk.lock();
    }
    if (h->destroyed)
        return;
    if (h->disconnect_requested) {
        // The request is used up by this loss, so a connection made later is reconnected again
        // when it drops.
        h->disconnect_requested = false;
        return;
    }
    // The delay must be set before reconnect(), which calls msgchan_connect at once.
    msgchan_set_connect_delay(h->chan, 1000);
    reconnect(h);
}

void on_connected(instmgr_handle *h, HandleLock &lk, msgchan_handle_t *ch, const msgchan_event_t *ev)
{
    if (ev->error) {
        int err = msgchan_get_last_error(ch);
        // The channel's own code is preferred. If it reads 0, the event's error is taken, since a
        // status of 0 would tell the application that the handshake had completed.
        h->last_error = err ? err : static_cast<int32_t>(ev->error ? ev->error : -1);
        call_connect(h, lk, h->last_error);
        if (!h->destroyed && !h->disconnect_requested)
            reconnect(h);
        return;
    }
    trace(h->tr.info, "async transport connection to service instmgr completed.");
    h->local_address = swd::capi::local_address(ch);
    // A transport connection alone is not reported. connect_cb waits until on_init has accepted
    // the server's INIT, and on_init completes a handshake only while this flag is set.
    h->handshake_pending = true;
    trace(h->tr.info, "Sending INIT message for to server for service instmgr.");
    capi_send_init_msg(ch, service_name(h).c_str(), CAPI_FUNC_INIT, swd::capi::next_sequence(), h->local_address,
                       swd::capi::k_version);
}

} // namespace

// Entry point for the channel's events on the loop. Events that carry a buffer are handled before
// the test for a destroyed handle or replaced channel, because the buffer has to be freed in those
// cases too.
void chan_event(msgchan_handle_t *ch, msgchan_event_t *ev)
{
    auto *h = static_cast<instmgr_handle *>(msgchan_get_user_context(ch));
    if (h == nullptr)
        return;
    HandleLock lk(h->mu, "instmgr_msgchan_event_handler");
    if (ev->kind == MSGCHAN_EV_SEND_DONE) {
        // Sent messages may hold a password: wipe them all.
        swd::capi::free_wiped(ev->buf, ev->size);
        if (ev->error && !h->destroyed)
            call_error(h, lk, swd::capi::k_send_failed);
        return;
    }
    if (ev->kind == MSGCHAN_EV_RECEIVED) {
        // Owns the buffer on every path out, so a decoder must not keep pointers into it after
        // on_message returns.
        std::unique_ptr<void, swd::FreeDeleter> own(ev->buf);
        if (h->destroyed || h->chan != ch)
            return;
        if (ev->error) {
            call_error(h, lk, swd::capi::k_recv_failed);
            return;
        }
        on_message(h, lk, static_cast<const uint8_t *>(ev->buf), ev->size);
        return;
    }
    if (h->destroyed || h->chan != ch)
        return;
    switch (ev->kind) {
    case MSGCHAN_EV_PENDING: {
        // malloc(0) may return null, which would look like a lack of memory, so an empty message
        // gets one byte.
        void *buf = malloc(ev->size ? ev->size : 1);
        if (buf == nullptr) {
            if (h->handshake_pending) {
                h->handshake_pending = false;
                call_connect(h, lk, swd::capi::k_no_memory);
            } else {
                call_error(h, lk, swd::capi::k_no_memory);
            }
            return;
        }
        lk.unlock();
        // On 0 the channel has taken the buffer, and it comes back in a RECEIVED event, which
        // frees it. On any other result it is still ours and is freed here.
        int rc = msgchan_receive(ch, buf, ev->size);
        if (rc == 0)
            return;
        free(buf);
        trace(h->tr.error, rc == -1 ? "Unexpected MSGCHAN FLOW-CONTROL while receiving"
                                    : "Unexpected MSGCHAN ERROR while receiving");
        return;
    }
    case MSGCHAN_EV_CONNECTED:
        on_connected(h, lk, ch, ev);
        return;
    case MSGCHAN_EV_LOST:
        on_lost(h, lk, ev);
        return;
    case MSGCHAN_EV_FLOW_RESUMED: {
        auto cb = h->flow_resume_cb;
        // The lock is not taken again after the callback, as nothing of the handle is touched any
        // more.
        lk.unlock();
        if (cb)
            cb(h);
        return;
    }
    default:
        return;
    }
}

} // namespace swd::capi::client

namespace
{

// Common path of all outgoing messages. It returns -1 for a null handle or record and for a
// connection that is not ready, otherwise the result of send_message.
int send(instmgr_handle_t *h, const swd::capi::Message &m, const void *rec, const swd::capi::SendHeader &hdr)
{
    if (h == nullptr || rec == nullptr)
        return -1;
    HandleLock lk(h->mu, m.op);
    if (h->chan == nullptr || h->destroyed) {
        trace(h->tr.error, "CAPI (%p) ERROR:%s(): invoked with NULL msgchan handler.", static_cast<void *>(h), m.op);
        return -1;
    }
    trace(h->tr.info, "CAPI=%p entered instmgr", static_cast<void *>(h));
    // Nothing leaves before the handshake with a trusted server completed.
    if (!msgchan_is_connected(h->chan) || h->handshake_pending || !h->server_trusted) {
        trace(h->tr.error, "CAPI ERROR:%s(): not connected.", m.op);
        return -1;
    }
    // The lock is held across the send, so a restart or destroy in another thread cannot come
    // between the checks and the use of the channel.
    return swd::capi::send_message(h->chan, h->tr, m, rec, hdr);
}

swd::capi::SendHeader answer(uint32_t final_flag, int32_t status, uint32_t request_id, bool secret = false)
{
    swd::capi::SendHeader hdr;
    hdr.answer = true;
    // Only bit 0 counts: a final_flag of 3 gives 1, and 2 gives 0.
    hdr.final_flag = static_cast<uint8_t>(final_flag & 1u);
    hdr.status = status;
    hdr.request_id = request_id;
    hdr.secret = secret;
    return hdr;
}

} // namespace

extern "C" int instmgr_install_operation_start(instmgr_handle_t *h, const wirec_instcmd_install_operation_start *rec)
{
    swd::capi::SendHeader hdr;
    // The only message given a body limit. The caller gets INSTMGR_ERR_TOO_LONG for a longer one
    // instead of a message the daemon would not read.
    hdr.max_body = swd::capi::k_admitted_channel_max;
    return send(h, swd::capi::msg::install_operation_start, rec, hdr);
}

extern "C" int instmgr_print_status_info_req(instmgr_handle_t *h, const wirec_instmgr_print_status_info_req *rec)
{
    return send(h, swd::capi::msg::print_status_info_req, rec, swd::capi::SendHeader{});
}

extern "C" int instmgr_query_choice_resp(instmgr_handle_t *h, const wirec_instcmd_query_choice_resp *rec,
                                         uint32_t final_flag, int32_t status, uint32_t request_id)
{
    return send(h, swd::capi::msg::query_choice_resp, rec, answer(final_flag, status, request_id));
}

extern "C" int instmgr_query_yesno_resp(instmgr_handle_t *h, const wirec_instcmd_query_yesno_resp *rec,
                                        uint32_t final_flag, int32_t status, uint32_t request_id)
{
    return send(h, swd::capi::msg::query_yesno_resp, rec, answer(final_flag, status, request_id));
}

extern "C" int instmgr_get_password_resp(instmgr_handle_t *h, const wirec_instcmd_get_password_resp *rec,
                                         uint32_t final_flag, int32_t status, uint32_t request_id)
{
    // The only answer marked secret.
    return send(h, swd::capi::msg::get_password_resp, rec, answer(final_flag, status, request_id, true));
}

extern "C" msgchan_handle_t *instmgr_get_transport(instmgr_handle_t *h)
{
    // The channel still belongs to the handle. The result is null once the handle has been
    // destroyed.
    return h ? h->chan : nullptr;
}

extern "C" uint64_t instmgr_get_pid(instmgr_handle_t *h)
{
    return h ? h->server.pid : 0;
}

extern "C" uint32_t instmgr_get_remote_ip(instmgr_handle_t *h)
{
    return h ? h->server.address : 0;
}

extern "C" int32_t instmgr_get_error_code(instmgr_handle_t *h)
{
    // Holds the last failure stored; a later successful connect or message does not reset it.
    return h ? h->last_error : 0;
}

extern "C" const char *instmgr_get_server_argv0(instmgr_handle_t *h)
{
    // The text lives in the handle: copy it if it must outlast the next INIT, a disconnect of
    // interest or the destroy, which resets the peer.
    return h && h->server.has_argv0 ? h->server.argv0.c_str() : nullptr;
}

extern "C" const char *instmgr_get_client_version(instmgr_handle_t *)
{
    // The handle is not looked at, so null will do. The same string goes out in the INIT message.
    return swd::capi::k_version;
}

extern "C" const char *instmgr_get_server_version(instmgr_handle_t *h)
{
    return h && h->server.has_version ? h->server.version.c_str() : nullptr;
}
