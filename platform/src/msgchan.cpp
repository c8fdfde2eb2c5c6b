// Message channels over Unix stream sockets (msgchan.h): the socket pump.
//
// A channel's state sits under its mutex `mu`; the loop's sources (socket
// read and write, accept, connect attempt, event notification) run on the
// loop's thread and hand every event to the handler through one pump, which
// never holds `mu` while the handler runs. Events caused by calls from any
// thread are queued and the notification source wakes the pump.
#include "msgchan_impl.h"

#include "ringlog.h"
#include "tstamp.h"

#include <event2/event.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace swd::msgchan_impl
{

namespace
{
// Carries messages over a channel's stream socket and turns what happens there into events for its
// handler. A message travels as four length bytes, highest first, followed by its body.
// sync_sources creates and drops the loop sources to suit the channel's state, and these lead to
// attempt, on_accept, on_readable and on_writable, which change the state under the mutex and then
// pump. Queued events go out ahead of received messages. A connection ends through lose, which
// returns unsent buffers before it reports the loss.
constexpr size_t k_read_chunk = 64 * 1024;
// Counts messages for one sendmsg. A message needs up to two entries, header and body, so
// on_writable doubles this for its array.
constexpr int k_iov_max = 64;
} // namespace

void pump(const Chan &c);
void on_readable(const Chan &c, short what);
void on_writable(const Chan &c, short what);
void on_accept(const Chan &c);
void attempt(const Chan &c);

void trace(void *buf, const std::string &text)
{
    if (buf)
        ringlog_trace_text(static_cast<ringlog_handle_t>(buf), 0, RINGLOG_LEVEL_INFO, text.c_str());
}

// Unlike detach_all, this leaves the handler in place.
void forget_sources(msgchan_handle *c)
{
    for (SourcePtr *s : {&c->notify, &c->rd, &c->wr, &c->acc, &c->timer, &c->acc_pause})
        s->reset();
    c->loop = nullptr;
}

SourcePtr new_source(msgchan_handle *c, int fd, short what, swd::loop::Fire fire)
{
    // The last callback takes the channel's lock itself and forgets the sources together, since
    // they share the one loop.
    return swd::loop::source_new(c->loop, fd, what, std::move(fire), [c] {
        std::lock_guard g(c->mu);
        forget_sources(c);
    });
}

void drop(SourcePtr &s)
{
    s.reset();
}

// Keeps the write source armed only while messages are queued. A socket is writable nearly all the
// time, so a source armed with an empty queue would fire without pause. The caller holds the lock.
void arm_write(msgchan_handle *c)
{
    if (c->wr == nullptr)
        return;
    if (c->outq.empty()) {
        swd::loop::source_disarm(c->wr);
    } else if (c->opt_user_timeout > 0) {
        // Milliseconds become nanoseconds in 64 bits; a 32-bit product would overflow from 4295
        // ms.
        timeval tv = swd::loop::real_wait(static_cast<uint64_t>(c->opt_user_timeout) * 1000000ULL);
        swd::loop::source_arm(c->wr, &tv);
    } else {
        swd::loop::source_arm(c->wr);
    }
}

void arm_read(msgchan_handle *c)
{
    // hold_read keeps a newly accepted channel from reading until its owner has been given the
    // CONNECTED event.
    if (c->rd == nullptr || c->hold_read)
        return;
    if (c->opt_idle_timeout > 0) {
        // The source persists, so the time-out starts again at every read.
        timeval tv = swd::loop::real_wait(static_cast<uint64_t>(c->opt_idle_timeout) * 1000000ULL);
        swd::loop::source_disarm(c->rd);
        swd::loop::source_arm(c->rd, &tv);
        c->rd_timed = true;
    } else if (c->rd_timed) {
        // A persistent source keeps the time-out it was once armed with:
        // a new source reads without one.
        drop(c->rd);
        c->rd_timed = false;
        // Finds the read source missing, makes a new one and calls arm_read again, which then
        // takes the plain branch below, so this goes one level deep.
        sync_sources(c);
    } else {
        swd::loop::source_arm(c->rd);
    }
}

void arm_timer(msgchan_handle *c)
{
    if (c->timer == nullptr || c->state != State::connecting)
        return;
    // The first attempt starts without a wait. Later ones wait for the rest of the delay: with
    // 1000 ms and the last activity 300 ms ago, 700 ms remain.
    uint64_t wait = 0;
    if (c->attempted) {
        uint64_t due = c->last_activity + uint64_t(c->delay_ms) * 1000000ULL;
        uint64_t now = tstamp_get_stamp_fast();
        // Compared before subtracting, because the unsigned difference would wrap once the due
        // time has passed.
        wait = due > now ? due - now : 0;
    }
    timeval tv = swd::loop::real_wait(wait);
    swd::loop::source_arm(c->timer, &tv);
}

// Makes the loop's sources match the channel's state (c->mu held).
void sync_sources(msgchan_handle *c)
{
    if (c->loop == nullptr || c->dead)
        return;
    // The sources belong to the channel, so a strong reference in their callbacks would form a
    // cycle and keep the channel alive for good. A callback that finds the channel gone does
    // nothing.
    std::weak_ptr<msgchan_handle> weak = c->self;
    auto with = [weak](auto fn) {
        return [weak, fn](short what) {
            if (Chan ch = weak.lock())
                fn(ch, what);
        };
    };
    // Has no descriptor and waits for no event; queue_event activates it by hand to run the pump
    // on the loop's thread.
    if (c->notify == nullptr)
        c->notify = new_source(c, -1, 0, with([](const Chan &ch, short) { pump(ch); }));
    if (c->fd >= 0) {
        // Sources are created only where missing, so this function can be called again after any
        // change of state.
        if (c->rd == nullptr) {
            c->rd = new_source(c, c->fd, EV_READ, with([](const Chan &ch, short w) { on_readable(ch, w); }));
            c->rd_timed = false;
            arm_read(c);
        }
        if (c->wr == nullptr) {
            c->wr = new_source(c, c->fd, EV_WRITE, with([](const Chan &ch, short w) { on_writable(ch, w); }));
            arm_write(c);
        }
    } else {
        // Dropped with the descriptor, so that no source goes on watching a number the system may
        // hand out again.
        drop(c->rd);
        drop(c->wr);
    }
    if (c->listener.fd >= 0) {
        if (c->acc == nullptr) {
            c->acc = new_source(c, c->listener.fd, EV_READ, with([](const Chan &ch, short) { on_accept(ch); }));
            swd::loop::source_arm(c->acc);
        }
    } else {
        drop(c->acc);
        drop(c->acc_pause);
    }
    if (c->state == State::connecting) {
        // The timer exists only while connecting; leaving that state by success, failure or
        // disconnect drops it.
        if (c->timer == nullptr) {
            c->timer = new_source(c, -1, 0, with([](const Chan &ch, short) { attempt(ch); }));
            arm_timer(c);
        }
    } else {
        drop(c->timer);
    }
}

// Events already queued stay in the channel. With the handler cleared, a pump disposes of them
// through release_event.
void detach_all(msgchan_handle *c)
{
    drop(c->notify);
    drop(c->rd);
    drop(c->wr);
    drop(c->acc);
    drop(c->acc_pause);
    drop(c->timer);
    c->loop = nullptr;
    c->handler = nullptr;
}

// The caller holds the lock. Nothing is delivered here: the activated source runs the pump later
// on the loop's thread.
void queue_event(msgchan_handle *c, const msgchan_event_t &ev)
{
    c->events.push_back(ev);
    swd::loop::source_activate(c->notify);
}

void apply_buffers(msgchan_handle *c)
{
    if (c->fd < 0)
        return;
    // Zero leaves the system's own buffer size in force.
    if (c->opt_sndbuf > 0) {
        int v = static_cast<int>(c->opt_sndbuf);
        setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    }
    if (c->opt_rcvbuf > 0) {
        int v = static_cast<int>(c->opt_rcvbuf);
        setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    }
}

void take_cred(msgchan_handle *c)
{
    socklen_t len = sizeof c->cred;
    c->has_cred = getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &c->cred, &len) == 0;
}

// Closes the connection: unsent buffers come back as failed send
// completions, then the loss is reported (c->mu held).
void lose(msgchan_handle *c, int err, uint32_t flags)
{
    // Makes a second call harmless, so a connection is reported lost once even when a handler
    // disconnects while on_readable is about to report the end of the stream.
    if (c->state != State::connected)
        return;
    trace(err ? c->trace_error : c->trace_conn,
          c->name + ": connection lost" + (err ? ": " + std::string(strerror(err)) : ""));
    // The sources go before the close, so the loop does not watch a closed descriptor.
    drop(c->rd);
    drop(c->wr);
    close(c->fd);
    c->fd = -1;
    c->state = State::idle;
    c->has_cred = false;
    // Gives the place back to the listener's cap, where the same user can take it for another
    // connection.
    c->peer_place.release();
    // The delay before the next connect attempt counts from this moment.
    c->last_activity = tstamp_get_stamp_fast();
    // An orderly end has err 0 and keeps the earlier error.
    if (err)
        c->last_error = err;
    // The event carries the buffer back. A handler takes it over from there; without one,
    // release_event frees it.
    for (OutMsg &m : c->outq) {
        msgchan_event_t ev{};
        ev.kind = MSGCHAN_EV_SEND_DONE;
        ev.error = EPIPE;
        ev.buf = m.buf;
        ev.size = m.len;
        ev.tag = m.tag;
        queue_event(c, ev);
    }
    c->outq.clear();
    c->queued_bytes = 0;
    c->flow_blocked = false;
    // Received bytes that were not delivered are discarded, which is why on_readable pumps before
    // it reports the end.
    c->rx.clear();
    c->rx_off = 0;
    msgchan_event_t ev{};
    ev.kind = MSGCHAN_EV_LOST;
    ev.error = static_cast<uint32_t>(err);
    ev.flags = flags;
    ev.ctx = c->conn_ctx;
    queue_event(c, ev);
}

// Disposes of what an event owns when no handler takes it: the message buffer of a send or
// receive, and an accepted channel.
void release_event(const msgchan_event_t &ev)
{
    if (ev.kind == MSGCHAN_EV_SEND_DONE || ev.kind == MSGCHAN_EV_RECEIVED)
        free_wiped(ev.buf, ev.size);
    if (ev.new_chan)
        msgchan_destroy(ev.new_chan);
}

// Takes the next complete message out of the receive buffer (c->mu held).
bool next_frame(msgchan_handle *c, Bytes *body, uint32_t *len)
{
    // False means either that more bytes are needed or that the length was too large. In the
    // second case lose() has queued events, and that is how the pump tells the two apart.
    size_t avail = c->rx.size() - c->rx_off;
    if (avail < 4)
        return false;
    const uint8_t *p = c->rx.data() + c->rx_off;
    // The bytes 0, 0, 1, 2 give 258.
    uint32_t n = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    // Tested as soon as the header is in, so a huge length cannot make the buffer grow while the
    // body is awaited. A length equal to the limit passes.
    if (n > c->opt_max_message) {
        lose(c, EMSGSIZE, 0);
        return false;
    }
    if (avail < 4 + size_t(n))
        return false;
    body->assign(p + 4, p + 4 + n);
    *len = n;
    // Consumed bytes are skipped and not erased. With messages of 3 and 4 bytes in a 15-byte
    // buffer the offset goes to 7, then to 15, where the buffer is cleared.
    c->rx_off += 4 + size_t(n);
    if (c->rx_off == c->rx.size()) {
        c->rx.clear();
        c->rx_off = 0;
    }
    return true;
}

void call(const Chan &c, msgchan_event_handler_t h, msgchan_event_t &ev)
{
    if (h)
        h(c.get(), &ev);
    else
        release_event(ev);
}

// Delivers queued events, then the complete messages received.
void pump(const Chan &c)
{
    // The lock is taken anew in each round, because the handler may have destroyed or detached the
    // channel or queued more events in the meantime.
    for (;;) {
        msgchan_event_t ev{};
        msgchan_event_handler_t h;
        Bytes body;
        uint32_t len = 0;
        bool queued = false;
        {
            std::lock_guard lk(c->mu);
            if (c->dead)
                return;
            // Copied under the lock, since the handler can be changed once the lock is released.
            h = c->handler;
            if (!c->events.empty()) {
                ev = c->events.front();
                c->events.pop_front();
                queued = true;
            } else if (!next_frame(c.get(), &body, &len)) {
                if (c->events.empty())
                    return;
                continue; // a malformed message ended the connection
            }
        }
        if (queued) {
            call(c, h, ev);
            continue;
        }
        bool pending;
        {
            std::lock_guard lk(c->mu);
            pending = c->opt_pending != 0;
            if (pending) {
                // In this mode the handler first learns the size and may supply its own buffer.
                // The body is parked in the channel while it does so, and recv_buf starts out null
                // so that a buffer from an earlier message is not mistaken for a new one.
                c->pend_body.swap(body);
                c->in_pending = true;
                c->recv_buf = nullptr;
            }
        }
        if (!pending) {
            ev.kind = MSGCHAN_EV_RECEIVED;
            ev.size = len;
            // malloc(0) may return null, so an empty message asks for one byte and null can only
            // mean a lack of memory.
            ev.buf = malloc(len ? len : 1);
            if (ev.buf == nullptr)
                continue;
            if (len)
                std::memcpy(ev.buf, body.data(), len);
            call(c, h, ev);
            continue;
        }
        ev.kind = MSGCHAN_EV_PENDING;
        ev.size = len;
        if (h)
            h(c.get(), &ev);
        void *got = nullptr;
        bool dead;
        {
            std::lock_guard lk(c->mu);
            c->in_pending = false;
            // Whatever buffer was supplied during the PENDING event is taken back here, in the
            // same locked step that closes the window for supplying one.
            got = c->recv_buf;
            c->recv_buf = nullptr;
            c->pend_body.clear();
            dead = c->dead;
            // Read again, because the handler may have detached the channel during the PENDING
            // event.
            h = c->handler;
        }
        if (got && (dead || h == nullptr)) {
            free_wiped(got, len); // the receive buffer was the transport's until this event
            got = nullptr;
        }
        if (dead)
            return;
        // Without a supplied buffer the message is gone, as next_frame has already taken it out of
        // the receive buffer.
        if (got) {
            msgchan_event_t rev{};
            rev.kind = MSGCHAN_EV_RECEIVED;
            rev.buf = got;
            rev.size = len;
            h(c.get(), &rev);
        }
    }
}

void on_readable(const Chan &c, short what)
{
    int end = -1; // -1 open, 0 orderly end, >0 errno
    {
        std::lock_guard lk(c->mu);
        if (c->fd < 0)
            return;
        // The idle time-out counts only if no data became readable in the same call.
        if (!(what & EV_READ) && (what & EV_TIMEOUT)) {
            trace(c->trace_error, c->name + ": nothing received for " + std::to_string(c->opt_idle_timeout) + " ms");
            lose(c.get(), ETIMEDOUT, 0);
        }
        // Reads at most four chunks, 256 KiB, so that one busy peer does not hold up the loop; the
        // source reports the rest again. After a time-out the descriptor is already -1 and the
        // loop is skipped.
        for (int round = 0; round < 4 && c->fd >= 0; ++round) {
            size_t old = c->rx.size();
            // Grown for the read and then cut to what arrived: with 10 bytes held and 100 read it
            // ends at 110, and after an error it is back at 10.
            c->rx.resize(old + k_read_chunk);
            ssize_t n = read(c->fd, c->rx.data() + old, k_read_chunk);
            c->rx.resize(old + (n > 0 ? size_t(n) : 0));
            if (n > 0)
                continue;
            if (n == 0)
                end = 0;
            else if (errno != EAGAIN && errno != EINTR)
                end = errno;
            break;
        }
    }
    // Messages that arrived ahead of the end of the stream are delivered first, because lose()
    // throws the receive buffer away.
    pump(c);
    if (end >= 0) {
        {
            std::lock_guard lk(c->mu);
            lose(c.get(), end, 0);
        }
        pump(c);
    }
}

void on_writable(const Chan &c, short what)
{
    {
        std::lock_guard lk(c->mu);
        if (c->fd < 0)
            return;
        if (!(what & EV_WRITE) && (what & EV_TIMEOUT)) {
            lose(c.get(), ETIMEDOUT, 0);
        } else {
            iovec iov[k_iov_max * 2];
            int n = 0;
            // Goes on only while two more entries fit, since a message may need both.
            for (auto it = c->outq.begin(); it != c->outq.end() && n + 2 <= k_iov_max * 2; ++it) {
                // off counts across header and body. At 2, the last two header bytes and the whole
                // body are sent; at 10, the body from its byte 6.
                if (it->off < 4)
                    iov[n++] = {it->hdr + it->off, 4 - it->off};
                size_t boff = it->off > 4 ? it->off - 4 : 0;
                if (it->len > boff)
                    iov[n++] = {static_cast<uint8_t *>(it->buf) + boff, it->len - boff};
            }
            // A peer that closed its end makes the write fail with EPIPE, a
            // loss of the connection, rather than end the process by SIGPIPE.
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = static_cast<size_t>(n);
            ssize_t w = n ? sendmsg(c->fd, &mh, MSG_NOSIGNAL) : 0;
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                lose(c.get(), errno, 0);
            } else {
                // EAGAIN and EINTR count as nothing written: the queue stays as it is and the
                // armed source tries again.
                size_t left = w > 0 ? size_t(w) : 0;
                while (!c->outq.empty()) {
                    OutMsg &m = c->outq.front();
                    // Shares the written bytes out over the queue. With bodies of 10 and 20 bytes
                    // and 20 bytes written, the first message needs 14 and completes, and the
                    // second takes the remaining 6 as its offset.
                    size_t need = 4 + size_t(m.len) - m.off;
                    if (left < need) {
                        m.off += left;
                        break;
                    }
                    left -= need;
                    c->queued_bytes -= m.len;
                    msgchan_event_t ev{};
                    ev.kind = MSGCHAN_EV_SEND_DONE;
                    ev.buf = m.buf;
                    ev.size = m.len;
                    ev.tag = m.tag;
                    // Added directly, without waking the notification source, because the pump
                    // runs at the end of this function.
                    c->events.push_back(ev);
                    c->outq.pop_front();
                }
                size_t limit = size_t(c->opt_queue_mb) << 20;
                // Sending resumes at half the limit and not just below it, so the channel does not
                // switch back and forth with each message. With a limit of 8 MiB this happens at 4
                // MiB.
                if (c->flow_blocked && c->queued_bytes <= limit / 2) {
                    c->flow_blocked = false;
                    msgchan_event_t ev{};
                    ev.kind = MSGCHAN_EV_FLOW_RESUMED;
                    c->events.push_back(ev);
                }
                if (c->outq.empty())
                    arm_write(c.get());
            }
        }
    }
    pump(c);
}

// A failed accept (out of descriptors or memory) is reported as a failed
// connection of the listening channel, and accepting rests for the connect
// delay instead of failing again at once.
void pause_accepting(const Chan &lc, int err)
{
    {
        std::lock_guard lk(lc->mu);
        lc->last_error = err;
        trace(lc->trace_error, lc->name + ": accept failed: " + strerror(err));
        swd::loop::source_disarm(lc->acc);
        if (lc->acc_pause == nullptr) {
            std::weak_ptr<msgchan_handle> weak = lc->self;
            lc->acc_pause = new_source(lc.get(), -1, 0, [weak](short) {
                if (Chan ch = weak.lock()) {
                    std::lock_guard g(ch->mu);
                    // The listener may have been closed during the pause, in which case there is
                    // nothing to arm.
                    if (ch->acc)
                        swd::loop::source_arm(ch->acc);
                }
            });
        }
        timeval tv = swd::loop::real_wait(uint64_t(lc->delay_ms) * 1000000ULL);
        swd::loop::source_arm(lc->acc_pause, &tv);
        msgchan_event_t ev{};
        ev.kind = MSGCHAN_EV_CONNECTED;
        // A nonzero error marks this CONNECTED event as a failure; it brings no new channel.
        ev.error = static_cast<uint32_t>(err);
        ev.ctx = lc->bind_ctx;
        lc->events.push_back(ev);
    }
    pump(lc);
}

// Takes a place in the listener's cap for the peer user of `fd`.
bool admit(const Chan &lc, int fd, swd::PeerCap::Place &place)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    std::lock_guard lk(lc->mu);
    // A peer whose credentials cannot be read is refused as well.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && lc->cap.admit(cred.uid, place))
        return true;
    trace(lc->trace_error,
          lc->name + ": connection of user " + std::to_string(cred.uid) + " refused: it holds too many connections");
    return false;
}

void on_accept(const Chan &lc)
{
    for (;;) {
        int fd;
        {
            std::lock_guard lk(lc->mu);
            // Tested for each connection, because the handler called by the pump below may have
            // closed or destroyed the listener.
            if (lc->listener.fd < 0 || lc->dead)
                return;
            fd = accept4(lc->listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // These are no failures of the listener. The source is still armed and fires again
            // when a connection is waiting.
            if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED))
                return;
        }
        if (fd < 0) {
            pause_accepting(lc, errno);
            return;
        }
        swd::PeerCap::Place place;
        if (!admit(lc, fd, place)) {
            close(fd);
            continue;
        }
        msgchan_handle_t *nc = msgchan_create((lc->name + ".conn").c_str(), nullptr);
        if (nc == nullptr) {
            close(fd);
            return;
        }
        msgchan_event_handler_t h;
        {
            // The settings are copied under the listener's lock and the connection is set up under
            // the new channel's, one after the other, so the two locks are not held together here.
            std::lock_guard lk(lc->mu);
            nc->user_ctx = lc->user_ctx;
            nc->trace_info = lc->trace_info;
            nc->trace_error = lc->trace_error;
            nc->trace_conn = lc->trace_conn;
            nc->opt_sndbuf = lc->opt_sndbuf;
            nc->opt_rcvbuf = lc->opt_rcvbuf;
            nc->opt_pending = lc->opt_pending;
            nc->opt_queue_mb = lc->opt_queue_mb;
            nc->opt_user_timeout = lc->opt_user_timeout;
            nc->opt_max_message = lc->opt_max_message;
            nc->opt_idle_timeout = lc->opt_idle_timeout;
            nc->local = lc->local;
            h = lc->handler;
        }
        {
            std::lock_guard lk(nc->mu);
            nc->fd = fd;
            // From here the place belongs to the connection, and lose() gives it back.
            nc->peer_place = std::move(place);
            nc->state = State::connected;
            // Set before the attach below, so that creating the read source there does not start
            // reading.
            nc->hold_read = true;
            apply_buffers(nc);
            take_cred(nc);
        }
        // Without a handler nobody could take over the new channel, so it is destroyed at once.
        if (h == nullptr || reactor_attach_msgchan_handle(lc->loop, nc, h) != 0) {
            msgchan_destroy(nc);
            continue;
        }
        trace(lc->trace_conn, lc->name + ": connection accepted");
        // Keeps the object valid for the steps after the pump, even if the handler destroys the
        // channel.
        Chan keep_nc = nc->self;
        msgchan_event_t ev{};
        ev.kind = MSGCHAN_EV_CONNECTED;
        ev.new_chan = nc;
        {
            std::lock_guard lk(lc->mu);
            ev.ctx = lc->bind_ctx;
            lc->events.push_back(ev);
        }
        pump(lc);
        // The accepted channel is the owner's now (it may have destroyed it).
        std::lock_guard lk(keep_nc->mu);
        // The owner has had the CONNECTED event by now, so messages can no longer overtake it.
        keep_nc->hold_read = false;
        if (!keep_nc->dead)
            arm_read(keep_nc.get());
    }
}

void attempt(const Chan &c)
{
    {
        std::lock_guard lk(c->mu);
        if (c->state != State::connecting)
            return;
        if (c->attempted && tstamp_get_stamp_fast() < c->last_activity + uint64_t(c->delay_ms) * 1000000ULL) {
            arm_timer(c.get()); // the loop's timer ran early against the clock
            return;
        }
        drop(c->timer);
        // Together with the time stamp this makes a later attempt wait for the connect delay.
        c->attempted = true;
        c->last_activity = tstamp_get_stamp_fast();
        msgchan_event_t ev{};
        ev.kind = MSGCHAN_EV_CONNECTED;
        ev.ctx = c->conn_ctx;
        int fd = swd::msgchan_sock::connect_to(c->remote.ipv4, c->remote.port);
        if (fd < 0) {
            // The event needs a nonzero error to show a failure, so ECONNREFUSED is used when
            // errno is 0.
            c->last_error = errno ? errno : ECONNREFUSED;
            // A failed attempt is not repeated from here: the state is idle and the timer is gone.
            c->state = State::idle;
            ev.error = static_cast<uint32_t>(c->last_error);
        } else {
            c->fd = fd;
            c->state = State::connected;
            c->local.presence = MSGCHAN_EP_IPV4;
            c->local.ipv4 = swd::msgchan_sock::own_address();
            c->local.port = 0;
            apply_buffers(c.get());
            take_cred(c.get());
            // Creates the read and write sources for the new descriptor, now that the state is
            // connected.
            sync_sources(c.get());
            trace(c->trace_conn, c->name + ": connected");
        }
        c->events.push_back(ev);
    }
    pump(c);
}

int disconnect(msgchan_handle_t *ch, uint32_t flags)
{
    if (ch == nullptr)
        return EINVAL;
    std::lock_guard lk(ch->mu);
    // Giving up an attempt queues no event. A live connection goes through lose() with error 0, so
    // the handler gets a LOST event with the given flags; on an idle channel the call does nothing
    // and still returns 0.
    if (ch->state == State::connecting) {
        ch->state = State::idle;
        drop(ch->timer);
    } else {
        lose(ch, 0, flags);
    }
    return 0;
}

} // namespace swd::msgchan_impl
