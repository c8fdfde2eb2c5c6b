// Connections of the server: acceptance, the handshake, received messages,
// the questions and one-way messages sent to a client, disconnection and
// destruction.
#include "server_internal.hpp"

#include "rundir.h"
#include "swd/loop.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

using swd::capi::HandleLock;
using swd::capi::trace;

namespace swd::capi::server
{

namespace
{

// Until a peer is admitted (its handshake done and its user authorised), its
// connection takes small messages only and ends after a short silence, so
// that peers the server does not serve hold little of it.
constexpr int64_t k_unadmitted_max_message = 8 * 1024;
constexpr int64_t k_unadmitted_idle_ms = 15000;
// The largest message of an admitted client: an operation start and its words.
// A longer one up to the channel's limit (swd::capi::k_admitted_channel_max,
// which the client does not pass) is read and refused with an answer, so
// that its client is not left to take a dropped connection for a start.
constexpr int64_t k_admitted_max_message = 64 * 1024;
constexpr const char *k_too_long_text = "ERROR! The command is too long\n";

// Declared ahead of its body because accept_conn has to name it when it attaches a new channel to
// the loop.
void conn_event(msgchan_handle_t *ch, msgchan_event_t *ev);

// The caller holds the server's lock, which guards both lists. A handle that is not in the list
// changes nothing, so a connection may be unlinked again after it has left the pending list.
void unlink_from(std::vector<instmgr_client_handle *> &v, instmgr_client_handle *c)
{
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
}

// Last step of a handle's life, reached through release_later. The trace line has to come before
// close_traces, since it is written through the handle's own trace.
void free_conn(instmgr_client_handle *c)
{
    trace(c->tr.info, "delayed_ev: freeing client handle %p for service instmgr", static_cast<void *>(c));
    swd::capi::close_traces(c->tr);
    // Takes back the ownership that accept_conn gave up with release(); the handle is deleted when
    // this scope ends.
    std::unique_ptr<instmgr_client_handle> own(c);
}

// Builds the handle of a new connection under the server's lock, hooks it to the loop and sends
// the server's INIT. The owner hears nothing yet: the connect callback waits for the client's own
// INIT, which on_init handles.
void accept_conn(instmgr_server_handle *s, msgchan_handle_t *nc)
{
    HandleLock lk(s->mu, "instmgr_server_msgchan_event_handler");
    trace(s->tr.info, "async transport connection to service instmgr from client completed.");
    msgchan_set_option(nc, MSGCHAN_OPT_PENDING, 1);
    msgchan_set_option(nc, MSGCHAN_OPT_QUEUE_MB, 4);
    // The limits are set before the channel is attached to the loop, so they are in place before
    // conn_event sees a first event. A peer is held to 8192 bytes a message until on_init widens
    // this.
    msgchan_set_option(nc, MSGCHAN_OPT_MAX_MESSAGE, k_unadmitted_max_message);
    msgchan_set_option(nc, MSGCHAN_OPT_IDLE_TIMEOUT, k_unadmitted_idle_ms);
    auto c = std::make_unique<instmgr_client_handle>();
    // The connection works from its own copy of the callback table; its later events read c->cbs,
    // not the server's.
    c->cbs = s->cbs;
    c->server = s;
    c->chan = nc;
    c->loop = s->loop;
    capi_table_init(&c->table);
    // conn_event finds its handle through this context and ignores a channel that has none, so it
    // must be set before the attach below.
    msgchan_set_user_context(nc, c.get());
    swd::capi::open_traces(c->tr, swd::capi::server_traces, s->parent, s->info_parent, s->loop);
    swd::capi::open_msc(c->tr, swd::capi::server_traces, s->loop);
    msgchan_set_trace_parents(nc, c->tr.info, c->tr.error, c->tr.conn);
    uint32_t uid = 0, pid = 0;
    // Authorisation is decided once, here, from the credentials of the connection and not from
    // what the client says about itself. Without credentials the fields keep their initial values.
    if (msgchan_get_peer_cred(nc, &uid, &pid) == 0) {
        c->has_cred = true;
        c->cred_uid = uid;
        c->cred_pid = pid;
        // Root, the server's own user and members of the install group may
        // start operations and write status lines: the rule of every door.
        c->authorised = swd::install_peer_authorised(uid);
    }
    // Until the attach succeeds the unique_ptr owns the handle. On failure the channel is
    // destroyed first and the handle goes at the return, having entered neither list.
    if (reactor_attach_msgchan_handle(s->loop, nc, conn_event) != 0) {
        trace(s->tr.error, "unable to allocate client handle for client connection ");
        swd::capi::close_traces(c->tr);
        msgchan_destroy(nc);
        return;
    }
    c->local_address = swd::capi::local_address(nc);
    instmgr_client_handle *conn = c.release();
    // The handle stands in two lists: pending until its handshake succeeds or it is dropped, and
    // live until it is destroyed.
    s->pending.insert(s->pending.begin(), conn);
    s->live.push_back(conn);
    conn->handshake_pending = true;
    trace(s->tr.info, "Sending INIT message to client (client_hdl=0x%p) for service instmgr.",
          static_cast<void *>(conn));
    capi_send_init_msg(nc, swd::capi::k_service, CAPI_FUNC_INIT, swd::capi::next_sequence(), conn->local_address,
                       swd::capi::k_version);
}

// The handshake of a pending connection.
void on_init(instmgr_client_handle *c, HandleLock &lk, const wirec_capi_header &h)
{
    // The peer's details are taken from the header before the service name is compared. A repeated
    // INIT therefore refreshes them, but the check of handshake_pending below keeps the connect
    // callback from running twice.
    swd::capi::take_peer(h, c->peer);
    // A service name set through option 4 replaces the default in this comparison. After a
    // mismatch the connection stays pending, still under the 8 KiB and 15 s limits.
    if (!swd::capi::service_matches(c->tr, h, c->has_opt4 ? c->opt4 : swd::capi::k_service))
        return; // stays pending
    if (!c->handshake_pending)
        return;
    c->handshake_pending = false;
    // An unauthorised peer completes its handshake too and reaches the connect callback, but keeps
    // the small message size and the idle limit. For an authorised one the idle limit is lifted,
    // so that a client silent through a long operation is not cut off.
    if (c->authorised) {
        msgchan_set_option(c->chan, MSGCHAN_OPT_MAX_MESSAGE, swd::capi::k_admitted_channel_max);
        msgchan_set_option(c->chan, MSGCHAN_OPT_IDLE_TIMEOUT, 0);
    }
    instmgr_server_handle *s = c->server;
    if (s) {
        // Lock order is the client's lock first, then the server's, as in drop_pending and
        // instmgr_client_handle_destroy. Taking them the other way round elsewhere could deadlock.
        HandleLock slk(s->mu, "instmgr_client_msgchan_event_handler");
        unlink_from(s->pending, c);
    }
    trace(c->tr.info,
          "Received INIT message for incoming connection (CAPI=%p) to service instmgr. CAPI connection completed. "
          "Client is %s (PID=%lu)",
          static_cast<void *>(c), c->peer.argv0.c_str(), static_cast<unsigned long>(c->peer.pid));
    // The callback is read while the lock is held and called without it, so it may send on the
    // connection or destroy it. The lock is left released, and neither this function nor its
    // callers touch the handle afterwards.
    auto cb = c->cbs.connect;
    lk.unlock();
    if (cb)
        cb(c, s, 0);
}

// Hands `code` to the owner's error callback, the handle unlocked for the
// call and left so.
void report_error(instmgr_client_handle *c, HandleLock &lk, int32_t code)
{
    // Callback and server are copied before the unlock, because a destroy on another thread clears
    // c->server.
    auto cb = c->cbs.error;
    instmgr_server_handle *s = c->server;
    lk.unlock();
    if (cb)
        cb(c, s, code);
}

// Reports a failure of an established connection and disconnects it.
void fail_established(instmgr_client_handle *c, HandleLock &lk, int32_t code)
{
    // The owner is told first, while the handle still has its channel. If the callback destroys
    // the connection, the disconnect that follows finds it marked as destroyed and returns -1.
    report_error(c, lk, code);
    instmgr_client_disconnect(c);
}

// Tells a client why its operation start is refused and releases it,
// instead of leaving it waiting for an answer (handle locked).
void release_refused(instmgr_client_handle *c, const char *why)
{
    if (c->chan == nullptr || !msgchan_is_connected(c->chan))
        return;
    wirec_instcmd_console_message text{};
    // The record's text field is not const, hence the cast. The callers pass string constants, so
    // nothing may write through this pointer.
    text.text = const_cast<char *>(why);
    WIREC_SET(&text, 1);
    wirec_instcmd_release release{};
    WIREC_SET(&release, 1);
    // The text goes first, so the client has the reason before it is let go. If the text cannot be
    // sent, the release is not tried and the failure is only traced.
    if (swd::capi::send_message(c->chan, c->tr, swd::capi::msg::console_message, &text, swd::capi::SendHeader{}) != 0 ||
        swd::capi::send_message(c->chan, c->tr, swd::capi::msg::release, &release, swd::capi::SendHeader{}) != 0)
        trace(c->tr.error, "failed to release the client of uid %u", c->cred_uid);
}

// Refuses an operation start: the client released with `why`, `code` to the
// owner's error callback (handle locked; locked again on return).
void refuse_start(instmgr_client_handle *c, HandleLock &lk, const char *why, int32_t code)
{
    // The answer is sent under the lock, before the owner's callback runs and may disconnect or
    // destroy the connection. The connection itself is not closed here.
    release_refused(c, why);
    report_error(c, lk, code);
    lk.lock();
}

// Takes one message of a finished handshake through authorisation, size, matching to a question
// and decoding, and then to the owner's callback. Callbacks run unlocked, and the lock may be held
// or released on return, so the caller must not rely on it.
void dispatch(instmgr_client_handle *c, HandleLock &lk, const swd::capi::Message &m, const wirec_capi_header &h,
              const uint8_t *payload, uint32_t plen, uint32_t size)
{
    trace(c->tr.info, "dispatched remote invocation of function %s", m.op);
    swd::capi::msc_event(c->tr.msc, "recv", m.op, h.address, h.pid, h.sequence);
    // Functions 1, 2 and 6 are answers to the server's questions. They skip the authorisation
    // check, yet get through only if their request id matches an entry that send_question made.
    const bool answer = m.function == 1 || m.function == 2 || m.function == 6;
    const bool start = m.function == swd::capi::msg::install_operation_start.function;
    // A refused operation start is answered, since its client waits for an outcome; a refused
    // status line is dropped with just the trace.
    if (!answer && !c->authorised) {
        trace(c->tr.error, "%s refused: peer uid %u is not authorised", m.op, c->cred_uid);
        if (start)
            refuse_start(c, lk, "not authorised\n", INSTMGR_SERVER_ERR_NOT_AUTHORISED);
        return;
    }
    // The size of the whole frame counts, not the payload alone: 65536 bytes pass and 65537 are
    // refused. A start of 100 KiB is within the channel's limit for an admitted client, so it
    // arrives here and gets its answer.
    if (size > uint64_t(k_admitted_max_message)) {
        trace(c->tr.error, "%s refused: message of %u bytes from uid %u is too long", m.op, size, c->cred_uid);
        if (start)
            refuse_start(c, lk, k_too_long_text, INSTMGR_SERVER_ERR_TOO_LONG);
        return;
    }
    int slot = m.function == 3 ? k_slot_start : k_slot_status;
    uint64_t ctx = 0;
    if (answer) {
        // The id was put in the question's header by send_question and comes back with the answer.
        // An unknown id, such as one whose table was cleared by a disconnect, is traced and
        // dropped.
        capi_table_entry_t *e = capi_table_lookup(&c->table, h.request_id);
        if (e == nullptr || e->kind > 5) {
            trace(c->tr.error, "response dispatching failed entry for ID %d", static_cast<int>(h.request_id));
            return;
        }
        int base = m.function == 1 ? k_slot_choice : m.function == 2 ? k_slot_yesno : k_slot_password;
        // The kind is the function number of the question, so one type of answer can go to a
        // different callback for each question. Kind 4 in a choice answer picks k_slot_choice + 4.
        // With kinds up to 5 accepted, each base needs room for six slots.
        slot = base + static_cast<int>(e->kind);
        ctx = e->ctx;
    }
    // An answer that is not final leaves its entry in the table, so that the next part with the
    // same id still finds its context.
    const bool final_answer = answer && h.final != 0;
    // Removes by id instead of keeping the entry's pointer, because the callback may have cleared
    // the table through a disconnect or destroy.
    auto remove_entry = [&] {
        if (final_answer)
            free(capi_table_remove(&c->table, h.request_id));
    };
    // Holds the decoded record that the callback is given, so it has to live until the callback
    // has returned.
    swd::capi::Payload rec(m);
    const void *record = nullptr;
    // With a negative status the payload is not decoded and the record stays NULL. An answer's
    // callback also gets the status; a one-way message's callback sees only the NULL record.
    if (h.status < 0) {
        c->last_error = h.status;
    } else if (rec.decode(payload, plen) != 0) {
        trace(c->tr.error, "Invalid message payload for %s callback.", m.short_name);
        // The question's own callback is not called for an answer that cannot be decoded; the
        // owner learns of it through the error callback.
        remove_entry();
        c->last_error = swd::capi::k_bad_payload;
        auto cb = c->cbs.error;
        instmgr_server_handle *s = c->server;
        msgchan_handle_t *ch = c->chan;
        lk.unlock();
        if (cb)
            cb(c, s, swd::capi::k_bad_payload);
        lk.lock();
        // The error callback ran unlocked and may have destroyed the handle, which clears its
        // channel. The saved channel is disconnected only if it is still the handle's own.
        if (!c->destroyed && ch == c->chan)
            msgchan_disconnect(ch);
        return;
    } else {
        record = rec.get();
    }
    // Slots hold untyped pointers, so the slot chosen above and the cast chosen below from
    // m.function must agree. A new message kind needs both changed together.
    void *fn = c->cbs.slots[slot];
    lk.unlock();
    if (fn == nullptr) {
        trace(c->tr.error, "CAPI configuration error for instmgr: callback for client function %s not configured",
              m.short_name);
    } else if (m.function == 1) {
        reinterpret_cast<instmgr_server_query_choice_resp_cb_t>(fn)(
            c, static_cast<const wirec_instcmd_query_choice_resp *>(record), h.final, h.status, ctx);
    } else if (m.function == 2) {
        reinterpret_cast<instmgr_server_query_yesno_resp_cb_t>(fn)(
            c, static_cast<const wirec_instcmd_query_yesno_resp *>(record), h.final, h.status, ctx);
    } else if (m.function == 6) {
        reinterpret_cast<instmgr_server_get_password_resp_cb_t>(fn)(
            c, static_cast<const wirec_instcmd_get_password_resp *>(record), h.final, h.status, ctx);
    } else if (m.function == 3) {
        reinterpret_cast<instmgr_server_install_operation_start_cb_t>(fn)(
            c, static_cast<const wirec_instcmd_install_operation_start *>(record));
    } else {
        reinterpret_cast<instmgr_server_print_status_info_req_cb_t>(fn)(
            c, static_cast<const wirec_instmgr_print_status_info_req *>(record));
    }
    // Done even when no callback was configured, so a finished question does not stay in the
    // table.
    if (final_answer) {
        lk.lock();
        remove_entry();
    }
}

// Sorts a received frame: INIT goes to on_init, other known functions to dispatch. The buffer
// belongs to conn_event and is wiped after the return, so nothing may keep a pointer into it.
void on_message(instmgr_client_handle *c, HandleLock &lk, const uint8_t *buf, uint32_t size)
{
    swd::capi::Header hdr;
    const uint8_t *payload = nullptr;
    uint32_t plen = 0;
    switch (swd::capi::parse_frame(c->tr, buf, size, hdr, payload, plen)) {
    // Only this frame is ignored; the connection goes on.
    case swd::capi::Frame::bad_length:
        return;
    case swd::capi::Frame::bad_header:
        // The owner has not been given a pending connection, so it is dropped without a callback.
        // An established one is reported and then disconnected.
        if (c->handshake_pending) {
            drop_pending(c);
        } else {
            c->last_error = swd::capi::k_bad_header;
            fail_established(c, lk, swd::capi::k_bad_header);
        }
        return;
    case swd::capi::Frame::ok:
        break;
    }
    const wirec_capi_header &h = hdr.h;
    if (h.function == CAPI_FUNC_INIT) {
        on_init(c, lk, h);
        return;
    }
    // A function number that is not one for the daemon is ignored, even before the handshake. A
    // known one sent before the handshake ends the connection just below.
    const swd::capi::Message *m = swd::capi::to_daemon(h.function);
    if (m == nullptr)
        return;
    if (c->handshake_pending) {
        drop_pending(c);
        return;
    }
    dispatch(c, lk, *m, h, payload, plen, size);
}

// The table is cleared first, so questions still open get no answer callback. A pending connection
// is destroyed here; an established one stays allocated until its owner, told by the disconnect
// callback, destroys it.
void on_lost(instmgr_client_handle *c, HandleLock &lk, bool error)
{
    swd::capi::clear_table(c->table);
    if (c->handshake_pending) {
        drop_pending(c);
        return;
    }
    auto cb = c->cbs.disconnect;
    c->disconnect_requested = false;
    lk.unlock();
    if (cb)
        cb(c, error ? -1 : 0);
}

// Entry point for the events of an accepted channel. Buffers that arrive with a send-done or
// received event are this function's to free, whichever way it returns.
void conn_event(msgchan_handle_t *ch, msgchan_event_t *ev)
{
    auto *c = static_cast<instmgr_client_handle *>(msgchan_get_user_context(ch));
    if (c == nullptr)
        return;
    HandleLock lk(c->mu, "instmgr_client_msgchan_event_handler");
    // An event may still come for a handle that was destroyed or no longer uses this channel. Its
    // buffer is freed and nothing else is done.
    if (c->destroyed || c->chan != ch) {
        if (ev->kind == MSGCHAN_EV_SEND_DONE || ev->kind == MSGCHAN_EV_RECEIVED)
            swd::capi::free_wiped(ev->buf, ev->size);
        return;
    }
    switch (ev->kind) {
    case MSGCHAN_EV_SEND_DONE:
        free(ev->buf);
        if (ev->error) {
            if (c->handshake_pending) {
                drop_pending(c);
            } else {
                fail_established(c, lk, swd::capi::k_send_failed);
            }
        }
        return;
    case MSGCHAN_EV_PENDING: {
        // An announced size of 0 still asks for one byte, because malloc(0) may return NULL and
        // would then pass for a lack of memory.
        void *buf = malloc(ev->size ? ev->size : 1);
        if (buf == nullptr) {
            if (c->handshake_pending)
                drop_pending(c);
            else
                fail_established(c, lk, swd::capi::k_no_memory);
            return;
        }
        // The receive runs unlocked, so the handle may be destroyed meanwhile; destroyed is
        // checked again before anything is dropped. On 0 the buffer is left to the channel and
        // comes back with the received event, otherwise it is freed here.
        lk.unlock();
        int rc = msgchan_receive(ch, buf, ev->size);
        if (rc == 0)
            return;
        free(buf);
        lk.lock();
        // Flow control costs only this attempt: the connection is kept and the event is just
        // traced.
        if (rc == -1) {
            trace(c->tr.error, "Unexpected MSGCHAN FLOW-CONTROL while receiving");
            return;
        }
        trace(c->tr.error, "Unexpected MSGCHAN ERROR while receiving");
        if (c->destroyed)
            return;
        if (c->handshake_pending) {
            drop_pending(c);
        } else {
            lk.unlock();
            instmgr_client_disconnect(c);
        }
        return;
    }
    case MSGCHAN_EV_RECEIVED: {
        // A password answer passes through this buffer: wipe it before it goes.
        auto wipe = [](msgchan_event_t *e) { swd::capi::free_wiped(e->buf, e->size); };
        // Declared after the lock, so the wipe happens on each return below, once on_message and
        // the callbacks it runs have finished with the data.
        std::unique_ptr<msgchan_event_t, decltype(wipe)> own(ev, wipe);
        if (ev->error) {
            if (c->handshake_pending)
                drop_pending(c);
            else
                fail_established(c, lk, swd::capi::k_recv_failed);
            return;
        }
        on_message(c, lk, static_cast<const uint8_t *>(ev->buf), ev->size);
        return;
    }
    case MSGCHAN_EV_CONNECTED:
        trace(c->tr.error, "server-side client handle for service instmgr got connection: unexpected!");
        if (ev->error) {
            int err = msgchan_get_last_error(ch);
            c->last_error = err ? err : -1;
            if (err == 0 && c->cbs.connect) {
                auto cb = c->cbs.connect;
                instmgr_server_handle *s = c->server;
                lk.unlock();
                cb(c, s, -1);
            }
        }
        return;
    case MSGCHAN_EV_LOST:
        on_lost(c, lk, ev->error != 0);
        return;
    case MSGCHAN_EV_FLOW_RESUMED: {
        auto cb = c->cbs.flow_resume;
        lk.unlock();
        if (cb)
            cb(c);
        return;
    }
    default:
        return;
    }
}

// Checks shared by every send to a client; the lock stays held on success.
bool may_send(instmgr_client_handle *c, const swd::capi::Message &m)
{
    // Destroying a handle clears its channel, so a sender on another thread that gets the lock
    // after that stops here.
    if (c->chan == nullptr || c->destroyed) {
        trace(c->tr.error, "CAPI (%p) ERROR:%s(): invoked with NULL msgchan handler.", static_cast<void *>(c), m.op);
        return false;
    }
    trace(c->tr.info, "CAPI=%p entered instmgr", static_cast<void *>(c));
    if (!msgchan_is_connected(c->chan)) {
        trace(c->tr.error, "CAPI ERROR:%s(): not connected.", m.op);
        return false;
    }
    return true;
}

// The lock is held through the send, so the channel cannot be destroyed under it. The result of
// send_message is passed on as it is, including the flow control code.
int send_one_way(instmgr_client_handle *c, const swd::capi::Message &m, const void *rec)
{
    if (c == nullptr || rec == nullptr)
        return -1;
    HandleLock lk(c->mu, m.op);
    if (!may_send(c, m))
        return -1;
    return swd::capi::send_message(c->chan, c->tr, m, rec, swd::capi::SendHeader{});
}

int send_question(instmgr_client_handle *c, const swd::capi::Message &m, const void *rec, uint64_t ctx)
{
    if (c == nullptr || rec == nullptr)
        return -1;
    HandleLock lk(c->mu, m.op);
    if (!may_send(c, m))
        return -1;
    // The entry exists before the message leaves, so even an immediate answer finds its context.
    // The entry's kind is the question's function number, from which dispatch picks the callback.
    capi_table_entry_t *e = capi_table_add(&c->table, m.function, ctx);
    if (e == nullptr) {
        trace(c->tr.error, "CAPI ERROR:%s(): unable to allocate entry in table.", m.op);
        return -1;
    }
    swd::capi::SendHeader hdr;
    hdr.question = true;
    hdr.request_id = e->id;
    int rc = swd::capi::send_message(c->chan, c->tr, m, rec, hdr);
    // A question that was not sent gets no answer, so its entry is taken out again. That covers
    // flow control too: the caller asks anew and gets a new entry.
    if (rc != 0)
        free(capi_table_remove(&c->table, hdr.request_id));
    return rc;
}

} // namespace

// Handles the listening channel. A new channel goes to accept_conn; an error without one is
// reported through the connect callback with a NULL connection and -1.
void listen_event(msgchan_handle_t *ch, msgchan_event_t *ev)
{
    auto *s = static_cast<instmgr_server_handle *>(msgchan_get_user_context(ch));
    if (s == nullptr || s->destroyed || ev->kind != MSGCHAN_EV_CONNECTED) {
        if (ev->kind == MSGCHAN_EV_SEND_DONE || ev->kind == MSGCHAN_EV_RECEIVED)
            free(ev->buf);
        return;
    }
    if (ev->new_chan != nullptr) {
        accept_conn(s, ev->new_chan);
        return;
    }
    if (ev->error && s->cbs.connect)
        s->cbs.connect(nullptr, s, -1);
}

// Ends a connection the owner has not been told about, so no callback runs. Callers hold the
// client's lock and the destroy takes it again, which means the mutex must let one thread lock it
// twice. They return at once, since the handle is on its way out.
void drop_pending(instmgr_client_handle *c)
{
    if (instmgr_server_handle *s = c->server) {
        HandleLock lk(s->mu, "instmgr_server_drop_pending");
        unlink_from(s->pending, c);
    }
    instmgr_client_handle_destroy(c);
}

// Frees the handle from an event on its loop, so that a handler still working with it there can
// finish first. If the event cannot be posted, the handle is freed directly.
void release_later(reactor_t *loop, instmgr_client_handle *c)
{
    if (swd::post(loop, [c] { free_conn(c); }) != 0)
        free_conn(c);
}

} // namespace swd::capi::server

using namespace swd::capi::server;

// As with the other questions, the context stays in the connection's table; only the request id is
// put in the message header.
extern "C" int instmgr_instcmd_query_choice_req(instmgr_client_handle_t *c, const wirec_instcmd_query_choice_req *rec,
                                                uint64_t ctx)
{
    return send_question(c, swd::capi::msg::query_choice_req, rec, ctx);
}

extern "C" int instmgr_instcmd_query_yesno_req(instmgr_client_handle_t *c, const wirec_instcmd_query_yesno_req *rec,
                                               uint64_t ctx)
{
    return send_question(c, swd::capi::msg::query_yesno_req, rec, ctx);
}

extern "C" int instmgr_get_password_req(instmgr_client_handle_t *c, const wirec_instcmd_get_password_req *rec,
                                        uint64_t ctx)
{
    return send_question(c, swd::capi::msg::get_password_req, rec, ctx);
}

extern "C" int instmgr_instcmd_console_message(instmgr_client_handle_t *c, const wirec_instcmd_console_message *rec)
{
    return send_one_way(c, swd::capi::msg::console_message, rec);
}

extern "C" int instmgr_instcmd_release(instmgr_client_handle_t *c, const wirec_instcmd_release *rec)
{
    return send_one_way(c, swd::capi::msg::release, rec);
}

// Closes the connection but keeps the handle, which the owner still has to destroy. Returns -1
// once the handle is destroyed or has no channel.
extern "C" int instmgr_client_disconnect(instmgr_client_handle_t *c)
{
    if (c == nullptr)
        return -1;
    HandleLock lk(c->mu, __func__);
    if (c->destroyed || c->chan == nullptr)
        return -1;
    c->disconnect_requested = true;
    if (msgchan_disconnect(c->chan) != 0)
        return -1;
    // Questions still open are forgotten, and their callbacks will not run.
    swd::capi::clear_table(c->table);
    return 0;
}

// Cuts the handle off from the server, the loop and its channel, then leaves the memory to
// release_later. The owner must not use the handle after this call.
extern "C" int instmgr_client_handle_destroy(instmgr_client_handle_t *c)
{
    if (c == nullptr) {
        fputs("instmgr_client_handle_destroy() invoked on NULL handle.", stderr);
        return -1;
    }
    HandleLock lk(c->mu, __func__);
    trace(c->tr.info, "instmgr_client_handle_destroy(%p) invoked", static_cast<void *>(c));
    if (c->destroyed)
        return 0;
    // Set before the teardown so that whoever takes the lock next, an event or a sender, sees the
    // handle as gone.
    c->destroyed = true;
    // This also ends the life of the version and argv0 strings that the getters below hand out.
    c->peer = swd::capi::Peer{};
    if (instmgr_server_handle *s = c->server) {
        HandleLock slk(s->mu, __func__);
        unlink_from(s->pending, c);
        unlink_from(s->live, c);
        c->server = nullptr;
    }
    // The event handler is cleared before the channel is destroyed, so the loop does not call
    // conn_event for a channel that is gone.
    reactor_attach_msgchan_handle(c->loop, c->chan, nullptr);
    msgchan_destroy(c->chan);
    c->chan = nullptr;
    swd::capi::clear_table(c->table);
    // The lock lives inside the handle, and release_later may free the handle at once, so it has
    // to be released first.
    lk.unlock();
    release_later(c->loop, c);
    return 0;
}

// Kinds 1 and 2 point to an int64_t and go to the channel under the same number; kinds 3 and 4 are
// C strings. A wrong pointer type for the kind is not detected.
extern "C" int instmgr_client_set_option(instmgr_client_handle_t *c, uint32_t kind, const void *value)
{
    if (c == nullptr)
        return -1;
    HandleLock lk(c->mu, __func__);
    switch (kind) {
    case 1:
    case 2:
        if (value == nullptr || c->chan == nullptr)
            return -1;
        return msgchan_set_option(c->chan, kind, *static_cast<const int64_t *>(value)) == 0 ? 0 : -1;
    case 3:
        c->opt3 = value ? static_cast<const char *>(value) : "";
        return 0;
    case 4:
        // Kept apart from the text so that an empty name still replaces the default service in
        // on_init, while NULL brings the default back. It matters only for an INIT handled
        // afterwards.
        c->has_opt4 = value != nullptr;
        c->opt4 = value ? static_cast<const char *>(value) : "";
        return 0;
    default:
        return -1;
    }
}

// The process id the client gave in its INIT, which may differ from the one in the connection's
// credentials.
extern "C" uint64_t instmgr_client_get_pid(instmgr_client_handle_t *c)
{
    return c ? c->peer.pid : 0;
}

extern "C" uint32_t instmgr_client_get_remote_ip(instmgr_client_handle_t *c)
{
    return c ? c->peer.address : 0;
}

// The pointer leads into the handle: a further INIT or a destroy may invalidate it, so copy the
// text to keep it. NULL means the client gave no version.
extern "C" const char *instmgr_client_get_client_version(instmgr_client_handle_t *c)
{
    return c && c->peer.has_version ? c->peer.version.c_str() : nullptr;
}

extern "C" const char *instmgr_client_get_client_argv0(instmgr_client_handle_t *c)
{
    return c && c->peer.has_argv0 ? c->peer.argv0.c_str() : nullptr;
}

// Holds the latest recorded failure, such as a bad header, a bad payload or a negative status in a
// message. A later good message does not reset it.
extern "C" int32_t instmgr_client_get_error_code(instmgr_client_handle_t *c)
{
    return c ? c->last_error : 0;
}

// The channel stays the handle's property and is destroyed with it; after that this returns NULL.
extern "C" msgchan_handle_t *instmgr_client_get_transport(instmgr_client_handle_t *c)
{
    return c ? c->chan : nullptr;
}

extern "C" void instmgr_client_set_user_context(instmgr_client_handle_t *c, uint64_t ctx)
{
    if (c)
        c->user_ctx = ctx;
}

extern "C" uint64_t instmgr_client_get_user_context(instmgr_client_handle_t *c)
{
    return c ? c->user_ctx : 0;
}

// Reports what accept_conn recorded, so a change of group membership during the connection does
// not show. Each output pointer may be NULL if its value is not wanted.
extern "C" int instmgr_client_get_peer_cred(instmgr_client_handle_t *c, uint32_t *uid, uint32_t *pid,
                                            int32_t *authorised)
{
    if (c == nullptr || !c->has_cred)
        return -1;
    if (uid)
        *uid = c->cred_uid;
    if (pid)
        *pid = c->cred_pid;
    if (authorised)
        *authorised = c->authorised ? 1 : 0;
    return 0;
}
