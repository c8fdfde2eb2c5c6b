// CTRL_RX of the receiver: the two receive sockets, the loop, the framing and
// dispatch of every control packet, and the time-out check. Time is the
// tstamp clock: the wait for a packet is cut into slices so that a test's
// manual clock drives the schedule.
#define PDRX_TP_BASE PDRX_TP_CTRL_RECV_RX_THREAD
#include "pkgdist_ctrl_recv_rx_thread.hpp"

#include "pkgdist_ctrl_recv_cb.hpp"
#include "pkgdist_ctrl_recv_lead.hpp"
#include "pkgdist_ctrl_recv_msg.hpp"
#include "pkgdist_ctrl_recv_rx_msg.hpp"
#include "pkgdist_rx.hpp"
#include "pkgdist_wire.hpp"

#include "swd/clock.hpp"
#include "tstamp.h"
#include "zorv_thread.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace pkgdist::rx
{

namespace
{

std::atomic<int> G_ctrl_mc_rx_socket{-1};
std::atomic<int> G_ctrl_uc_rx_socket{-1};
std::atomic<uint32_t> G_ctrl_recv_rx_thread_running{0};
uint8_t G_ctrl_recv_rx_buffer[wire::kMaxPacket];

constexpr int kJoinAttempts = 101;

const char *chan(bool unicast)
{
    return unicast ? "uc" : "mc";
}

void bad_packet(bool unicast)
{
    count(unicast ? Crt::uc_bad_pkt_recv : Crt::mc_bad_pkt_recv);
}

// The resend time-outs of the messages sent to the lead.
void lead_msg_timeouts()
{
    DbLock lk(G_ctrl_recv_msg_db->mu);
    auto &list = G_ctrl_recv_msg_db->list;
    for (auto it = list.begin(); it != list.end();) {
        LeadMsg &m = **it;
        const uint64_t now = tstamp_get_stamp_fast();
        const uint32_t first = m.segments.empty() ? 0 : m.segments[0].count;
        if (now - m.last_send < (first + 1ULL) * G_ctrl_rto.ack_timeout_ns) {
            ++it;
            continue;
        }
        PDRX_EVT("CTRL Lead Ack Timeout - Sequence %d - retransmit\n", m.sequence);
        count(Crt::uc_ack_timeout);
        uint64_t rc = pkgdist_ctrl_recv_msg_id_send(m.msg_id, true);
        if (rc == 0) {
            ++it;
            continue;
        }
        PDRX_EVT("CTRL Lead Ack Max Timeout Reached - Sequence %d Status %lx - invoking callback\n", m.sequence,
                 static_cast<unsigned long>(rc));
        count(Crt::uc_ack_to_max);
        count(Crs::uc_delete_msg);
        std::unique_ptr<LeadMsg> done = std::move(*it);
        list.erase(it);
        lk.unlock();
        if (done->has_cb)
            pkgdist_ctrl_recv_status_invoke_cb(done->msg_id, rc, done->sequence);
        lk.lock();
        it = list.begin();
    }
}

void pkgdist_ctrl_recv_chk_timeout()
{
    pkgdist_ctrl_recv_rx_timeouts();
    lead_msg_timeouts();
}

// Receives one datagram of `fd` and hands it on; false when the receive
// failed.
bool receive(int fd, bool unicast)
{
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const uint64_t t0 = crt_times_on() ? tstamp_get_stamp_fast() : 0;
    ssize_t n = ::recvfrom(fd, G_ctrl_recv_rx_buffer, sizeof G_ctrl_recv_rx_buffer, 0,
                           reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 1) {
        PDRX_ERR("ERR:%s: ctrl %s rx recvfrom failed, rc=%zd, errno=%d(%s)\n", "pkgdist_ctrl_recv_rx_thread",
                 chan(unicast), n, errno, strerror(errno));
        count(unicast ? Crt::uc_recvfrom_err : Crt::mc_recvfrom_err);
        return false;
    }
    if (t0 != 0)
        record(unicast ? CrtTime::uc_rx : CrtTime::mc_rx, tstamp_get_stamp_fast() - t0);
    pkgdist_ctrl_recv_process_msg(G_ctrl_recv_rx_buffer, static_cast<size_t>(n), unicast, ntohl(from.sin_addr.s_addr));
    return true;
}

// Waits until a socket is readable or the tstamp clock has reached
// `deadline`: >0 readable, 0 timed out, -1 failed (errno).
int wait_readable(pollfd (&p)[2], uint64_t deadline)
{
    while (uint64_t ns = swd::clock_slice_ns(deadline)) {
        p[0].revents = p[1].revents = 0;
        int r = ::poll(p, 2, static_cast<int>((ns + 999999) / 1000000));
        if (r > 0)
            return r;
        if (r < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

void *pkgdist_ctrl_recv_rx_thread(void *)
{
    pthread_setname_np(pthread_self(), "CTRL_RX");
    uint64_t now = tstamp_get_stamp_fast();
    uint64_t last_check = now;
    for (;;) {
        // The wait is measured from the time last looked at, so that time
        // that passed while a pass was handled shortens it.
        pollfd p[2] = {{G_ctrl_mc_rx_socket.load(), POLLIN, 0}, {G_ctrl_uc_rx_socket.load(), POLLIN, 0}};
        int w = wait_readable(p, now + G_ctrl_rto.select_timeout_us * 1000ULL);
        if (w < 0) {
            PDRX_ERR("ERR:%s: ctrl uc rx select failed, errno=%d(%s)\n", __func__, errno, strerror(errno));
            count(Crt::select_fail);
            continue;
        }
        if ((p[0].revents & POLLIN) != 0 && !receive(p[0].fd, false))
            continue;
        if ((p[1].revents & POLLIN) != 0 && !receive(p[1].fd, true))
            continue;
        now = tstamp_get_stamp_fast();
        if (now - last_check >= G_ctrl_rto.timeout_check_ns) {
            pkgdist_ctrl_recv_chk_timeout();
            last_check = now;
        }
    }
    return nullptr;
}

// Steps 1 to 4 of both receive sockets: a socket, its priority, its receive
// buffer, SO_REUSEPORT. -1 after logging the failed step.
int open_rx_socket(std::atomic<int> &slot, const char *func, const char *kind)
{
    const char *step = nullptr;
    int fd = wire::open_ctrl_rx_socket(slot, static_cast<int>(G_ctrl_rto.socket_buffer_bytes), step);
    if (fd < 0)
        log_at(Kind::err, PDRX_TP, func, __LINE__, "ERR:%s: ctrl %s rx %s failed: %d(%s)\n", func, kind, step, errno,
               strerror(errno));
    return fd;
}

bool bind_rx_socket(std::atomic<int> &slot, int fd, uint32_t ip, uint16_t port, const char *func, const char *kind)
{
    if (wire::bind_to(fd, ip, port) == 0)
        return true;
    log_at(Kind::err, PDRX_TP, func, __LINE__, "ERR:%s: ctrl %s rx bind failed: %d(%s)\n", func, kind, errno,
           strerror(errno));
    slot.store(-1);
    ::close(fd);
    return false;
}

} // namespace

uint64_t pkgdist_ctrl_recv_mc_rx_port_init()
{
    int fd = open_rx_socket(G_ctrl_mc_rx_socket, __func__, "mc");
    if (fd < 0)
        return PKGDIST_RC_FAILED;
    if (!bind_rx_socket(G_ctrl_mc_rx_socket, fd, G_ctrl_tx_mc_addr.load(), G_ctrl_tx_mc_port.load(), __func__, "mc"))
        return PKGDIST_RC_FAILED;
    for (int attempt = 1;; ++attempt) {
        if (wire::join_group(fd, G_ctrl_tx_mc_addr.load(), G_my_node_ip.load()) == 0)
            return 0;
        if (attempt == kJoinAttempts) {
            PDRX_ERR("ERR:%s: ctrl mc rx setsockopt ip add failed: %d(%s) retry cnt %d\n", __func__, errno,
                     strerror(errno), attempt);
            return PKGDIST_RC_FAILED;
        }
        swd::clock_sleep(1000000000ULL);
    }
}

// The node's own address, not any: on a host shared by several nodes only
// what is sent to this node arrives here.
uint64_t pkgdist_ctrl_recv_uc_rx_port_init()
{
    int fd = open_rx_socket(G_ctrl_uc_rx_socket, __func__, "uc");
    if (fd < 0)
        return PKGDIST_RC_FAILED;
    if (!bind_rx_socket(G_ctrl_uc_rx_socket, fd, G_my_node_ip.load(), G_ctrl_tx_uc_port.load(), __func__, "uc"))
        return PKGDIST_RC_FAILED;
    return 0;
}

uint64_t pkgdist_ctrl_recv_rx_start()
{
    if (G_ctrl_recv_rx_thread_running.load() == 1)
        return 0;
    int rc = zorv_thread_start(nullptr, nullptr, pkgdist_ctrl_recv_rx_thread, nullptr, 0);
    if (rc != 0) {
        PDRX_ERR("ERR:%s: pthread_create() pkgdist_ctrl_recv_rx_thread failed: %d(%s)\n", __func__, rc, strerror(rc));
        return PKGDIST_RC_FAILED;
    }
    G_ctrl_recv_rx_thread_running.store(1);
    return 0;
}

void pkgdist_ctrl_recv_process_msg(const uint8_t *data, size_t len, bool unicast, uint32_t src_ip)
{
    wire::Frame f;
    switch (wire::split(data, len, f)) {
    case wire::FrameError::no_length:
        PDRX_ERR("ERR:%s: ctrl %s received %zd bytes, hdr msg too small\n", __func__, chan(unicast),
                 static_cast<ssize_t>(len));
        bad_packet(unicast);
        return;
    case wire::FrameError::short_header:
        PDRX_ERR("ERR:%s: ctrl %s received %zd bytes, msg too small\n", __func__, chan(unicast),
                 static_cast<ssize_t>(len));
        bad_packet(unicast);
        return;
    case wire::FrameError::none:
        break;
    }
    wire::Decoded<wirec_pkgdist_ctrl_msg_hdr> d;
    if (int32_t rc = d.decode(f.hdr, f.hdr_len); rc < 0) {
        PDRX_ERR("ERR:%s: ctrl %s hdr decode failed: %d\n", __func__, chan(unicast), rc);
        bad_packet(unicast);
        return;
    }
    const wirec_pkgdist_ctrl_msg_hdr &h = d.rec;
    if (h.type != wire::kPing && h.type != wire::kMsg && h.type != wire::kAck && h.type != wire::kNack) {
        PDRX_ERR("ERR:%s: ctrl %s received has invalid msg id '%d'\n", __func__, chan(unicast), h.type);
        bad_packet(unicast);
        return;
    }
    // A sender is known by the address in its headers: a packet whose UDP
    // source differs is not taken, so that no one speaks for the lead.
    if (!wire::has(h, wire::kHdrSenderIp) || h.sender_ip != src_ip) {
        PDRX_ERR("ERR:%s: ctrl %s received from %d.%d.%d.%d for sender %d.%d.%d.%d, dropped\n", __func__, chan(unicast),
                 PDRX_IP(src_ip), PDRX_IP(h.sender_ip));
        bad_packet(unicast);
        return;
    }
    switch (h.type) {
    case wire::kPing:
        pkgdist_ctrl_recv_process_ping(h, unicast);
        break;
    case wire::kMsg:
        pkgdist_ctrl_recv_process_ctrl_msg(h, f.body, f.body_len, unicast);
        break;
    default:
        pkgdist_ctrl_recv_process_msg_ack(h, h.type == wire::kAck);
        break;
    }
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_CTRL_RECV);
