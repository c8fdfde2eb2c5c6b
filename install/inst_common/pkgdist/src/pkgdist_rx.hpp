// State and helpers shared by the sources of libfilecast_rx (not exported):
// the node's settings, the lead it follows, the control timing table,
// logging into the library's trace buffers and the statistics.
#pragma once

#include "pkgdist.h"
#include "pkgdist_common.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace pkgdist::rx
{

using pkgdist::DbLock;
using pkgdist::DbMutex;
using pkgdist::Immortal;
using pkgdist::next_id;

// Receiver control timing. The init multiplies the five time entries by 10
// on the simulation platform, before the receive thread starts.
struct CtrlTiming {
    uint64_t select_timeout_us = 125000;
    uint64_t timeout_check_ns = 250000000ULL;
    uint64_t ack_timeout_ns = 500000000ULL;
    uint64_t rx_msg_timeout_ns = 250000000ULL;
    uint64_t lead_failover_ns = 7500000000ULL;
    uint32_t max_retries = 5;
    uint32_t socket_buffer_bytes = 524288;
};
extern CtrlTiming G_ctrl_rto;

// Set by the init and the node id setter; read by every sender.
extern std::atomic<uint32_t> G_ctrl_tx_mc_addr; // control group
extern std::atomic<uint16_t> G_ctrl_tx_mc_port; // control multicast port
extern std::atomic<uint16_t> G_ctrl_rx_uc_port; // lead port
extern std::atomic<uint16_t> G_ctrl_tx_uc_port; // receiver port
extern std::atomic<uint32_t> G_my_card_class;
extern std::atomic<uint32_t> G_my_node_ip;
extern std::atomic<uint32_t> G_my_nodeid;
extern std::atomic<uint32_t> G_my_msg_nodeid;

// The lead this node follows, written only by CTRL_RX. The address is 0
// until a lead has been heard; every packet this node sends goes there.
extern std::atomic<uint32_t> G_lead_uc_addr;
extern std::atomic<uint32_t> G_lead_pid;
// 1 while a lead-change callback is registered.
extern std::atomic<uint32_t> G_ctrl_lead_cb_registered;
// The lead's node name for log lines ("unknown" without a node id).
std::string lead_node_str();
void set_lead_node_str(const char *name);

// Log lines (pkgdist::Kind tells where they go).
using pkgdist::Kind;
void log_at(Kind kind, uint32_t tp, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Trace-point ids: each source defines PDRX_TP_BASE as its entry below and
// ends with PDRX_TP_END(next entry), which checks at compile time that its
// lines stay below the next source's ids, so that the ids of the library are
// unique and below its 368 trace points.
#define PDRX_TP_COMMON 0
#define PDRX_TP_CTRL_RECV_MSG 5
#define PDRX_TP_CTRL_RECV_CB 30
#define PDRX_TP_CTRL_RECV_LEAD 50
#define PDRX_TP_CTRL_RECV_RX_MSG 60
#define PDRX_TP_CTRL_RECV_RX_THREAD 76
#define PDRX_TP_CTRL_RECV 95
#define PDRX_TP_DATA_RECV 112
#define PDRX_TP_DATA_RECV_DB 160
#define PDRX_TP_DATA_RECV_FILE 170
#define PDRX_TP_DATA_RECV_MSG 180
#define PDRX_TP_DATA_RECV_WRITE 200
#define PDRX_TP_DATA_RECV_LINK 215
#define PDRX_TP_DATA_RECV_RX 230
#define PDRX_TP_DATA_RECV_TIMEOUT 245
#define PDRX_TP_DATA_RECV_CMD 258
#define PDRX_TP_LIMIT 368
#define PDRX_TP_END(next)                                                                                              \
    static_assert(PDRX_TP_BASE + __COUNTER__ <= (next), "trace-point ids overlap the next source's")
#define PDRX_TP (PDRX_TP_BASE + __COUNTER__)
#define PDRX_ERR(...) ::pkgdist::rx::log_at(::pkgdist::rx::Kind::err, PDRX_TP, __func__, __LINE__, __VA_ARGS__)
#define PDRX_EVT(...) ::pkgdist::rx::log_at(::pkgdist::rx::Kind::event, PDRX_TP, __func__, __LINE__, __VA_ARGS__)
#define PDRX_DBG(...) ::pkgdist::rx::log_at(::pkgdist::rx::Kind::debug, PDRX_TP, __func__, __LINE__, __VA_ARGS__)
#define PDRX_IP(ip) PKGDIST_IP(ip)

// Opens the two trace buffers and applies the caller's configuration word to
// each. 0 or PKGDIST_RC_FAILED.
uint64_t open_trace(uint64_t trace_cfg);

// Statistics: the counters and histograms of "PKGDIST_CRT" and "PKGDIST_CRS",
// kept only when their registration succeeded.
enum class Crt : uint32_t {
    mc_ping_recv,
    mc_msg_recv,
    mc_ping_rplysnt,
    mc_ack_sent,
    mc_nack_sent,
    mc_recvfrom_err,
    mc_bad_pkt_recv,
    mc_outofseq_rcv,
    mc_dup_drop_rcv,
    mc_cardcls_drop,
    mc_lead_fo_drop,
    mc_msg_timeout,
    mc_msg_max_rtry,
    uc_msg_recv,
    uc_ack_recv,
    uc_nack_recv,
    uc_msg_sent,
    uc_ack_sent,
    uc_nack_sent,
    uc_rxmt_msgsent,
    uc_recvfrom_err,
    uc_bad_pkt_recv,
    uc_outofseq_rcv,
    uc_dup_drop_rcv,
    uc_msg_timeout,
    uc_msg_max_rtry,
    uc_ack_timeout,
    uc_ack_to_max,
    select_fail,
};
enum class CrtTime : uint32_t { uc_send, uc_ack, mc_rx, uc_rx };
enum class Crs : uint32_t {
    uc_add_msg,
    uc_delete_msg,
    rx_add_mc_msg,
    rx_oos_add_mc,
    rx_delete_mc_ms,
    rx_add_uc_msg,
    rx_oos_add_uc,
    rx_delete_uc_ms,
    msg_recv_cb,
    uc_status_cb,
    lchg_cb,
    new_lead,
    new_pid,
};
enum class CrsTime : uint32_t { msg_itchan, status_itchan, lchg_itchan };

void register_stats();
void count(Crt c);
void count(Crs c);
// Whether the histograms of a group are kept (time stamps are taken only then).
bool crt_times_on();
bool crs_times_on();
void record(CrtTime h, uint64_t ns);
void record(CrsTime h, uint64_t ns);

} // namespace pkgdist::rx
