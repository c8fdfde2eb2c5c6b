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

// The lead sends up to a batch of datagrams at a time (the router's
// pkgdist_batch_size per pacing interval): the data socket's buffer holds
// kBurstsBuffered of them, at least the configured size, so that a receiver
// kept from running for a few intervals loses nothing. At the default batch
// the configured size is the larger.
constexpr uint64_t kBurstsBuffered = 8;
int recv_buffer_bytes()
{
    uint32_t batch = 0;
    if (platform_get_pkgdist_batch_size(&batch) != 0)
        batch = 0;
    const uint64_t want =
        std::max<uint64_t>(G_data_rto.socket_buffer_bytes, batch * kBurstsBuffered * wire::kMaxPacket);
    return static_cast<int>(std::min<uint64_t>(want, 256u << 20));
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

// Reads what the socket holds, up to kRxBatch datagrams a call, straight
// into buffers that go to DATA_FILE with their datagrams, and queues each
// call's datagrams for DATA_FILE at once: at full rate a wake-up then
// costs a few system calls for many datagrams instead of two for each. Stops
// when the socket is empty, after a few calls, so that the exit flag is still
// looked at regularly.
void read_ready(int fd)
{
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
            return;
        const uint64_t t0 = stamp_if(drt_times_on());
        int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(ready), MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            PDRX_ERR("ERR:%s: data rx recvfrom failed, rc=%d, errno=%d(%s)\n", "pkgdist_data_rx_thread", n, errno,
                     strerror(errno));
            count(Drt::mc_recvfrom_err);
            return;
        }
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
        if (static_cast<size_t>(n) < ready)
            return;
    }
}

void *pkgdist_data_rx_thread(void *)
{
    pthread_setname_np(pthread_self(), "DATA_RX");
    PDRX_EVT("DATA Recv Rx Thread starting\n");
    count(Drs::rx_thrd_start);
    for (;;) {
        pollfd p{G_data_rx_socket.load(), POLLIN, 0};
        int w = wait_readable(p, tstamp_get_stamp_fast() + G_data_rto.select_timeout_us * 1000ULL);
        if (w < 0) {
            PDRX_ERR("ERR:%s: data rx select failed, errno=%d(%s)\n", __func__, errno, strerror(errno));
            count(Drt::mc_select_fail);
        } else if (w > 0 && (p.revents & POLLIN) != 0) {
            read_ready(p.fd);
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
