// DATA_TX: every data packet of the lead (FILE INFO, SEGMENT, MISS DONE)
// leaves through three queues (high: repairs; medium: MISS DONE and FILE INFO
// of a file of one transaction; low: the rest), high first but never more
// than 20 in a row while others wait, paced to at most batch_size packets
// per batch_min_ns, handed to the socket up to kTxBurst in one call. Packet
// buffers of sent packets are kept for reuse, so a pass does not allocate per
// segment.
#define PDTX_TP_BASE 1200
#include "pkgdist_data_send.hpp"

#include "pkgdist_wire.hpp"

#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>

namespace pkgdist::tx
{

namespace
{

struct Item {
    Packet pkt;
    uint64_t queued = 0;
};

constexpr size_t kPoolMax = 1024; // kept buffers of kMaxPacket bytes
constexpr uint64_t kTxIdleNs = 10000000000ULL;
constexpr uint32_t kHighRun = 20;
// Packets handed to the socket in one call (sendmmsg).
constexpr uint32_t kTxBurst = 32;

struct TxQueues {
    std::mutex mu;
    std::condition_variable cond;
    bool wake = false;
    bool waiting = false;
    bool running = false;
    bool inited = false;
    bool held = false;
    std::deque<Item> q[3]; // 0 low, 1 medium, 2 high
    std::vector<std::unique_ptr<uint8_t[]>> pool;
};
Immortal<TxQueues> G_pkgdist_dataq;
// The depths as the file thread's back-off reads them, without the lock.
std::atomic<uint32_t> g_depth[3];

std::atomic<int> G_data_tx_socket{-1};
sockaddr_in G_data_tx_addr{};

// Whether taking a packet left a queue that the file thread feeds (low:
// passes, high: repairs) at half its limit or empty: the file thread, which
// stops feeding a full queue, is then woken to refill it at once instead of
// at the end of its back-off, so that the pacing here, not the back-off,
// sets the rate of a pass.
bool made_room(size_t left)
{
    return left == G_data_sto.tx_queue_limit / 2 || left == 0;
}

int queue_index(uint32_t prio)
{
    return prio == 2 ? 2 : prio == 1 ? 1 : 0;
}

// Takes the next packet by the queues' order into `out`; false when none
// may go (all empty, or held). The high queue stands aside after kHighRun in
// a row while another queue waits.
bool take_one(TxQueues &t, uint32_t &high_run, Item &out, bool &room)
{
    bool stood_aside = false;
    for (;;) {
        if (t.held)
            return false;
        if (!t.q[2].empty()) {
            if (high_run >= kHighRun) {
                high_run = 0;
                stood_aside = true;
            } else {
                out = std::move(t.q[2].front());
                t.q[2].pop_front();
                g_depth[2].store(static_cast<uint32_t>(t.q[2].size()), std::memory_order_relaxed);
                ++high_run;
                room = made_room(t.q[2].size()) || room;
                return true;
            }
        }
        for (int k : {1, 0}) {
            if (!t.q[k].empty()) {
                out = std::move(t.q[k].front());
                t.q[k].pop_front();
                g_depth[k].store(static_cast<uint32_t>(t.q[k].size()), std::memory_order_relaxed);
                room = (k == 0 && made_room(t.q[0].size())) || room;
                return true;
            }
        }
        if (!stood_aside)
            return false;
        // Nothing else waited after all: the high queue goes on.
        stood_aside = false;
    }
}

// Sends `n` packets with as few system calls as the socket allows; a packet
// the socket refuses is logged and left out, as a single send's would be.
void send_all(Item *items, uint32_t n)
{
    mmsghdr msgs[kTxBurst];
    iovec iov[kTxBurst];
    for (uint32_t i = 0; i < n; ++i) {
        iov[i] = {items[i].pkt.buf.get(), items[i].pkt.len};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &G_data_tx_addr;
        msgs[i].msg_hdr.msg_namelen = sizeof G_data_tx_addr;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const bool times = dst_times_on();
    const int fd = G_data_tx_socket.load();
    for (uint32_t i = 0; i < n;) {
        const uint64_t t0 = times ? tstamp_get_stamp_fast() : 0;
        int sent = ::sendmmsg(fd, &msgs[i], n - i, 0);
        if (sent > 0) {
            for (int k = 0; k < sent; ++k)
                count(Dst::mc_tx_sent);
            if (times)
                record(DstTime::mc_tx_time, tstamp_get_stamp_fast() - t0);
            i += static_cast<uint32_t>(sent);
            continue;
        }
        PDTX_ERR("ERR:%s: data mcast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", "pkgdist_data_tx_thread",
                 static_cast<ssize_t>(items[i].pkt.len), static_cast<ssize_t>(sent), errno, strerror(errno));
        ++i;
    }
}

void *pkgdist_data_tx_thread(void *)
{
    pthread_setname_np(pthread_self(), "DATA_TX");
    PDTX_DBG("DATA Send Tx Thread starting\n");
    PDTX_DBG("DATA Send Tx Thread pkgdist batch size: '%d'\n", G_data_sto.batch_size);
    TxQueues &t = *G_pkgdist_dataq;
    std::unique_lock lk(t.mu);
    uint64_t batch_start = tstamp_get_stamp_fast();
    uint64_t last_take = batch_start;
    uint32_t batch = 0;
    uint32_t high_run = 0;
    const uint32_t batch_size = std::max<uint32_t>(1, G_data_sto.batch_size);
    Item items[kTxBurst];
    for (;;) {
        // Up to kTxBurst packets in queue order, never past the end of the
        // pacing batch: they go out in one call, then the batch's pause.
        uint32_t got = 0;
        bool room = false;
        for (;;) {
            const uint32_t want = std::min(kTxBurst, batch_size - batch);
            while (got < want && take_one(t, high_run, items[got], room))
                ++got;
            if (got > 0)
                break;
            t.waiting = true;
            t.wake = false;
            bool woke = swd::clock_wait_for(lk, t.cond, kTxIdleNs, [&] { return t.wake; });
            t.waiting = false;
            const uint64_t now = tstamp_get_stamp_fast();
            if (!woke && now - last_take > kTxIdleNs && t.q[0].empty() && t.q[1].empty() && t.q[2].empty()) {
                t.running = false;
                lk.unlock();
                PDTX_DBG("DATA Send Tx Thread exiting\n");
                return nullptr;
            }
            batch_start = now;
            batch = 0;
        }
        lk.unlock();
        if (room)
            pkgdist_file_queue_room();
        const uint64_t now = tstamp_get_stamp_fast();
        for (uint32_t i = 0; i < got; ++i)
            if (items[i].queued != 0)
                record(DstTime::tx_queue_time, now - items[i].queued);
        last_take = now;
        send_all(items, got);
        batch += got;
        if (batch >= batch_size) {
            const uint64_t took = tstamp_get_stamp_fast() - batch_start;
            if (took < G_data_sto.batch_min_ns) {
                swd::clock_sleep(G_data_sto.batch_min_ns - took);
                count(Dst::mc_delay);
                record(DstTime::mc_delay, G_data_sto.batch_min_ns - took);
                // The next batch is timed from when this one was due to end,
                // not from when the sleep returned: a late wake-up of a busy
                // host is made up for in the next batch instead of being added
                // to every batch. No more than one batch's time is made up: a
                // batch that took its minimum or longer times the next anew.
                batch_start += G_data_sto.batch_min_ns;
            } else {
                batch_start = tstamp_get_stamp_fast();
            }
            batch = 0;
        }
        lk.lock();
        for (uint32_t i = 0; i < got; ++i) {
            if (items[i].pkt.cap == wire::kMaxPacket && t.pool.size() < kPoolMax)
                t.pool.push_back(std::move(items[i].pkt.buf));
            items[i] = Item{};
        }
    }
}

} // namespace

Packet packet_alloc(size_t cap)
{
    Packet p;
    if (cap <= wire::kMaxPacket) {
        TxQueues &t = *G_pkgdist_dataq;
        std::lock_guard g(t.mu);
        if (!t.pool.empty()) {
            p.buf = std::move(t.pool.back());
            t.pool.pop_back();
            p.cap = wire::kMaxPacket;
            return p;
        }
        cap = wire::kMaxPacket;
    }
    p.buf.reset(new (std::nothrow) uint8_t[cap]);
    p.cap = p.buf ? cap : 0;
    return p;
}

uint64_t pkgdist_data_send_mc_tx_port_init()
{
    int old = G_data_tx_socket.exchange(-1);
    if (old >= 0)
        ::close(old);
    int fd = wire::udp_socket();
    if (fd < 0) {
        PDTX_ERR("ERR:%s: data tx socket create failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    G_data_tx_socket.store(fd);
    if (wire::set_priority(fd, wire::kDataPriority) != 0) {
        PDTX_ERR("ERR:%s: data tx setsockopt prio failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    const char *what = nullptr;
    if (wire::set_mcast_ttl(fd) != 0)
        what = "ERR:%s: data tx setsockopt failed: %d(%s)\n";
    else if (wire::set_mcast_if(fd, G_my_node_ip.load()) != 0)
        what = "ERR:%s: data tx setsockopt if failed: %d(%s)\n";
    if (what != nullptr) {
        PDTX_ERR(what, __func__, errno, strerror(errno));
        G_data_tx_socket.store(-1);
        ::close(fd);
        return PKGDIST_RC_FAILED;
    }
    G_data_tx_addr = wire::sock_addr(G_data_tx_mc_addr.load(), G_data_tx_mc_port.load());
    return 0;
}

uint64_t pkgdist_data_enqueue(Packet &p, uint32_t prio)
{
    TxQueues &t = *G_pkgdist_dataq;
    std::lock_guard g(t.mu);
    if (!t.inited) {
        if (uint64_t rc = pkgdist_data_send_mc_tx_port_init(); rc != 0)
            return rc;
        t.inited = true;
    }
    if (!t.running) {
        int rc = zorv_thread_start(nullptr, nullptr, pkgdist_data_tx_thread, nullptr, 0);
        if (rc != 0) {
            PDTX_ERR("ERR:%s: pthread_create() pkgdist_data_tx_thread failed: %d(%s)\n", __func__, rc, strerror(rc));
            return PKGDIST_RC_FAILED;
        }
        t.running = true;
    }
    const int k = queue_index(prio);
    try {
        t.q[k].push_back(Item{std::move(p), dst_times_on() ? tstamp_get_stamp_fast() : 0});
    } catch (const std::bad_alloc &) {
        PDTX_ERR("ERR:%s: malloc() %zu bytes for DATA_Q2 failed\n", __func__, sizeof(Item));
        return PKGDIST_RC_NOMEM;
    }
    const auto depth = static_cast<uint32_t>(t.q[k].size());
    g_depth[k].store(depth, std::memory_order_relaxed);
    if (t.waiting) {
        t.wake = true;
        t.cond.notify_one();
    }
    mark(k == 2 ? DstMark::tx_qhi : k == 1 ? DstMark::tx_qmed : DstMark::tx_qlo, depth);
    return 0;
}

void pkgdist_data_tx_hold(bool on)
{
    TxQueues &t = *G_pkgdist_dataq;
    std::lock_guard g(t.mu);
    t.held = on;
    if (!on && t.waiting) {
        t.wake = true;
        t.cond.notify_one();
    }
}

uint32_t pkgdist_data_queue_depth(int32_t prio)
{
    return g_depth[queue_index(static_cast<uint32_t>(prio))].load(std::memory_order_relaxed);
}

} // namespace pkgdist::tx
