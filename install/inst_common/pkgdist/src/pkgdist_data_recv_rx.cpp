// DATA_RX of the receiver: the data socket on the data group and the thread
// that copies every datagram to DATA_FILE. It runs only while files are being
// received or ended in the last stat_hold_ns.
#define PDRX_TP_BASE PDRX_TP_DATA_RECV_RX
#include "pkgdist_data_recv.hpp"

#include "pkgdist_wire.hpp"

#include "platform.h"
#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pkgdist::rx
{

namespace
{

std::atomic<int> G_data_rx_socket{-1};
// The buffers the next read goes into (DATA_RX only); a buffer whose
// datagram was queued is replaced before the next read.
Immortal<std::array<RxBuf, kRxBatch>> G_data_rx_bufs;
std::atomic<bool> G_data_rx_thread_running{false};
std::atomic<bool> G_data_rx_exit_thread{false};
Immortal<std::mutex> G_data_rx_mutex;

uint64_t rx_fail(int fd, const char *what)
{
    PDRX_ERR("ERR:%s: data rx %s failed: %d(%s)\n", "pkgdist_data_recv_rx_init", what, errno, strerror(errno));
    ::close(fd);
    G_data_rx_socket.store(-1);
    return PKGDIST_RC_FAILED;
}

// The lead sends up to a batch of datagrams per pacing interval of 3 ms
// (the router's pkgdist_batch_size). The data socket's buffer holds
// kBurstsBuffered of those batches (about 0.6 s of the lead's fastest pace),
// at least the configured size and at most kRecvBufferMax, so that a
// receiver kept from running for a while, or whose file thread falls behind
// (DATA_RX then leaves the datagrams in the socket), loses nothing: on a
// loaded host a receiver's threads can wait hundreds of milliseconds for a
// CPU while the lead goes on sending. The kernel charges only what the
// buffer holds at a time (about 2.3 KB a datagram, against a limit of twice
// the size asked for), so a large buffer costs an idle node nothing. That is
// 8.5 MB at the default batch and the cap from batch 950 up, where the lead
// is no longer held by its pacing.
constexpr uint64_t kBurstsBuffered = 192;
constexpr uint64_t kRecvBufferMax = 256u << 20;
int recv_buffer_bytes()
{
    uint32_t batch = 0;
    if (platform_get_pkgdist_batch_size(&batch) != 0)
        batch = 0;
    const uint64_t want =
        std::max<uint64_t>(G_data_rto.socket_buffer_bytes, batch * kBurstsBuffered * wire::kMaxPacket);
    return static_cast<int>(std::min<uint64_t>(want, kRecvBufferMax));
}

// The data socket: bound to the data group's address and port, joined on the
// interface of the node's own address. SO_REUSEADDR lets the agents of
// several nodes on one host join the same group and port; on a router each
// node is its own host and the option changes nothing.
uint64_t pkgdist_data_recv_rx_init()
{
    int old = G_data_rx_socket.exchange(-1);
    if (old >= 0)
        ::close(old);
    int fd = wire::udp_socket();
    if (fd < 0) {
        PDRX_ERR("ERR:%s: data rx socket create failed: %d(%s)\n", __func__, errno, strerror(errno));
        return PKGDIST_RC_FAILED;
    }
    if (wire::set_priority(fd, wire::kDataPriority) != 0)
        return rx_fail(fd, "setsockopt prio");
    if (wire::set_recv_buffer(fd, recv_buffer_bytes()) != 0)
        return rx_fail(fd, "setsockopt");
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return rx_fail(fd, "setsockopt reuse");
    if (wire::bind_to(fd, G_data_tx_mc_addr.load(), G_data_tx_mc_port.load()) != 0)
        return rx_fail(fd, "bind");
    if (wire::join_group(fd, G_data_tx_mc_addr.load(), G_my_node_ip.load()) != 0)
        return rx_fail(fd, "setsockopt ip add");
    G_data_rx_socket.store(fd);
    return 0;
}

// >0 readable, 0 when `deadline` (tstamp) has passed, -1 failed.
int wait_readable(pollfd &p, uint64_t deadline)
{
    while (uint64_t ns = swd::clock_slice_ns(deadline)) {
        p.revents = 0;
        int r = ::poll(&p, 1, static_cast<int>((ns + 999999) / 1000000));
        if (r > 0)
            return r;
        if (r < 0 && errno != EINTR)
            return -1;
        if (G_data_rx_exit_thread.load())
            return 0;
    }
    return 0;
}

// While datagrams keep coming the thread pauses this long after emptying
// the socket (or while DATA_FILE's queue is full) instead of waiting in poll:
// a thread waiting on the socket is woken for every datagram, each wake-up a
// switch for this node and, where the lead shares the host, a cost in the
// lead's sending thread. A pause lets the datagrams of about a millisecond
// gather to be read in one call; the socket holds far more than that of the
// lead's fastest pace, so a pause loses nothing. A read after a pause that
// finds the socket empty goes back to poll, so an idle node waits only there.
constexpr uint64_t kGatherNs = 1000000;

struct ReadResult {
    size_t got = 0;      // datagrams read
    bool emptied = true; // the last read found fewer than it asked for
    bool full = false;   // DATA_FILE's queue took no more: the socket keeps the rest
};

// Reads what the socket holds, up to kRxBatch datagrams a call, straight
// into buffers that go to DATA_FILE with their datagrams, and queues each
// call's datagrams for DATA_FILE at once: at full rate a wake-up then
// costs a few system calls for many datagrams instead of two for each. Stops
// when the socket is empty, after a few calls, so that the exit flag is still
// looked at regularly.
ReadResult read_ready(int fd)
{
    ReadResult res;
    RxBuf *bufs = G_data_rx_bufs->data();
    mmsghdr msgs[kRxBatch];
    iovec iov[kRxBatch];
    sockaddr_in from[kRxBatch];
    size_t slot[kRxBatch];
    RxDatagram got[kRxBatch];
    for (int round = 0; round < 16; ++round) {
        pkgdist_file_recv_refill(bufs, kRxBatch);
        size_t ready = 0;
        for (size_t i = 0; i < kRxBatch; ++i) {
            if (!bufs[i])
                continue;
            iov[ready] = {bufs[i].get(), wire::kMaxPacket};
            msgs[ready] = {};
            msgs[ready].msg_hdr.msg_iov = &iov[ready];
            msgs[ready].msg_hdr.msg_iovlen = 1;
            msgs[ready].msg_hdr.msg_name = &from[ready];
            msgs[ready].msg_hdr.msg_namelen = sizeof from[ready];
            slot[ready++] = i;
        }
        if (ready == 0)
            return res;
        // No more than DATA_FILE's queue takes: while it is full the
        // datagrams wait in the socket, whose buffer is the larger.
        const size_t room = pkgdist_file_recv_room();
        if (room == 0) {
            res.emptied = false;
            res.full = true;
            return res;
        }
        const size_t asked = std::min(ready, room);
        const uint64_t t0 = stamp_if(drt_times_on());
        int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(asked), MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return res;
            PDRX_ERR("ERR:%s: data rx recvfrom failed, rc=%d, errno=%d(%s)\n", "pkgdist_data_rx_thread", n, errno,
                     strerror(errno));
            count(Drt::mc_recvfrom_err);
            return res;
        }
        res.got += static_cast<size_t>(n);
        // Only the lead speaks on the data group: what comes from any other
        // source is dropped here, before it costs a copy.
        const uint32_t lead = G_lead_uc_addr.load();
        size_t kept = 0;
        for (int i = 0; i < n; ++i) {
            if (msgs[i].msg_len == 0) {
                count(Drt::mc_recvfrom_err);
                continue;
            }
            count(Drt::mc_rx_recv);
            const uint32_t src = ntohl(from[i].sin_addr.s_addr);
            if (lead == 0 || src != lead) {
                count(Drt::mc_bad_pkt_recv);
                continue;
            }
            got[kept++] = {std::move(bufs[slot[i]]), msgs[i].msg_len, src};
        }
        since(DrtTime::mc_rx, t0);
        pkgdist_file_recv_queue_msgs(got, kept);
        // Buffers of datagrams the full queue dropped are received into again.
        for (size_t k = 0, i = 0; k < kept; ++k)
            if (got[k].buf) {
                while (bufs[i])
                    ++i;
                bufs[i] = std::move(got[k].buf);
            }
        if (static_cast<size_t>(n) < asked)
            return res;
    }
    res.emptied = false;
    return res;
}

void *pkgdist_data_rx_thread(void *)
{
    pthread_setname_np(pthread_self(), "DATA_RX");
    PDRX_EVT("DATA Recv Rx Thread starting\n");
    count(Drs::rx_thrd_start);
    // Datagrams came in the last read: the next read follows a pause (or at
    // once when the last read left some in the socket) rather than poll.
    bool flowing = false;
    bool backlog = false;
    for (;;) {
        const int sock = G_data_rx_socket.load();
        if (flowing) {
            if (!backlog)
                swd::pause_real(kGatherNs);
            const ReadResult r = read_ready(sock);
            flowing = r.got > 0 || r.full;
            backlog = !r.emptied && !r.full;
        } else {
            pollfd p{sock, POLLIN, 0};
            int w = wait_readable(p, tstamp_get_stamp_fast() + G_data_rto.select_timeout_us * 1000ULL);
            if (w < 0) {
                PDRX_ERR("ERR:%s: data rx select failed, errno=%d(%s)\n", __func__, errno, strerror(errno));
                count(Drt::mc_select_fail);
            } else if (w > 0 && (p.revents & POLLIN) != 0) {
                const ReadResult r = read_ready(p.fd);
                flowing = r.got > 0 || r.full;
                backlog = !r.emptied && !r.full;
            }
        }
        if (!G_data_rx_exit_thread.load())
            continue;
        std::unique_lock lk(*G_data_rx_mutex);
        if (!G_data_rx_exit_thread.load())
            continue;
        G_data_rx_thread_running.store(false);
        G_data_rx_exit_thread.store(false);
        int fd = G_data_rx_socket.exchange(-1);
        if (fd >= 0)
            ::close(fd);
        for (RxBuf &b : *G_data_rx_bufs)
            b.reset();
        lk.unlock();
        pkgdist_data_recv_file_stop();
        PDRX_EVT("DATA Recv Rx Thread exiting\n");
        count(Drs::rx_thrd_stop);
        return nullptr;
    }
}

} // namespace

uint64_t pkgdist_data_recv_rx_start()
{
    if (uint64_t rc = pkgdist_file_recv_init(); rc != 0)
        return rc;
    std::lock_guard g(*G_data_rx_mutex);
    G_data_rx_exit_thread.store(false);
    if (G_data_rx_thread_running.load())
        return 0;
    if (uint64_t rc = pkgdist_data_recv_rx_init(); rc != 0)
        return rc;
    int rc = zorv_thread_start(nullptr, nullptr, pkgdist_data_rx_thread, nullptr, 0);
    if (rc != 0) {
        PDRX_ERR("ERR:%s: pthread_create() pkgdist_data_rx_thread failed: %d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    G_data_rx_thread_running.store(true);
    return 0;
}

uint64_t pkgdist_data_recv_rx_stop()
{
    std::lock_guard g(*G_data_rx_mutex);
    if (G_data_rx_thread_running.load())
        G_data_rx_exit_thread.store(true);
    return 0;
}

bool data_rx_running()
{
    return G_data_rx_thread_running.load();
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_DATA_RECV_TIMEOUT);
