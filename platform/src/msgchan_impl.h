// Inside message channels: the channel record and the machinery that the
// control functions (msgchan_ctl.cpp) and the socket pump (msgchan.cpp) share.
#pragma once

#include "msgchan.h"
#include "msgchan_sock.h"
#include "peer_cap.h"
#include "reactor_impl.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace swd::msgchan_impl
{

using swd::loop::SourcePtr;

constexpr uint32_t k_max_message = 64u << 20;

// A message may hold a secret (a password answer): every buffer that held
// message bytes is wiped before its memory goes back.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T *p, size_t n) noexcept
    {
        explicit_bzero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U> bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};
using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline void free_wiped(void *buf, size_t len)
{
    if (buf != nullptr)
        explicit_bzero(buf, len);
    std::free(buf);
}

enum class State { idle, connecting, connected };

struct OutMsg {
    void *buf;
    uint32_t len;
    uint64_t tag;
    uint8_t hdr[4];
    size_t off = 0; // bytes of header + body written
};

} // namespace swd::msgchan_impl

struct msgchan_handle {
    std::string name;
    void *user_ctx = nullptr;
    pthread_mutex_t user_mu;
    void *trace_info = nullptr, *trace_error = nullptr, *trace_conn = nullptr;

    std::mutex mu;
    std::shared_ptr<msgchan_handle> self; // dropped by msgchan_destroy
    bool dead = false;

    reactor_t *loop = nullptr;
    msgchan_event_handler_t handler = nullptr;
    swd::loop::SourcePtr notify, rd, wr, acc, timer;
    swd::loop::SourcePtr acc_pause; // re-enables accepting after a failed accept

    swd::msgchan_impl::State state = swd::msgchan_impl::State::idle;
    int fd = -1;
    bool hold_read = false; // accepted: reading starts after the accept event
    bool rd_timed = false;  // the read source was armed with the idle time-out
    swd::msgchan_sock::Listener listener;
    swd::PeerCap cap;               // a listening channel's connections per user
    swd::PeerCap::Place peer_place; // an accepted channel's place in its listener's cap
    msgchan_endpoint_t local{}, remote{};
    void *bind_ctx = nullptr, *conn_ctx = nullptr;
    bool has_cred = false;
    ucred cred{};
    int last_error = 0;

    uint32_t delay_ms = 1000;
    bool attempted = false;
    uint64_t last_activity = 0; // last attempt or loss, tstamp clock

    std::deque<swd::msgchan_impl::OutMsg> outq;
    size_t queued_bytes = 0;
    bool flow_blocked = false;

    swd::msgchan_impl::Bytes rx;
    size_t rx_off = 0;
    bool in_pending = false;
    swd::msgchan_impl::Bytes pend_body;
    void *recv_buf = nullptr;

    std::deque<msgchan_event_t> events;

    int64_t opt_sndbuf = 0, opt_rcvbuf = 0, opt_pending = 0, opt_queue_mb = 4, opt_user_timeout = 0;
    int64_t opt_idle_timeout = 0;
    int64_t opt_max_message = swd::msgchan_impl::k_max_message;

    msgchan_handle()
    {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&user_mu, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~msgchan_handle() { pthread_mutex_destroy(&user_mu); }
};

namespace swd::msgchan_impl
{

using Chan = std::shared_ptr<msgchan_handle>;

void trace(void *buf, const std::string &text);
// Makes the loop's sources match the channel's state (c->mu held).
void sync_sources(msgchan_handle *c);
// Removes every source and forgets the loop (c->mu held).
void detach_all(msgchan_handle *c);
void drop(SourcePtr &s);
void arm_write(msgchan_handle *c);
void apply_buffers(msgchan_handle *c);
// Closes the connection and queues the failed sends and the loss (c->mu held).
void lose(msgchan_handle *c, int err, uint32_t flags);
// Arms the read source, with the idle time-out when one is set.
void arm_read(msgchan_handle *c);
// Releases what an undelivered event carries (message buffers wiped).
void release_event(const msgchan_event_t &ev);
int disconnect(msgchan_handle_t *ch, uint32_t flags);

} // namespace swd::msgchan_impl
