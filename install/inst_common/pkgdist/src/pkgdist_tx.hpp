// State and helpers shared by the sources of libfilecast_tx (not exported):
// the lead's addresses and ports, the control timing table, the database
// lock, logging into the library's trace buffers and the statistics.
#pragma once

#include "pkgdist.h"
#include "pkgdist_common.hpp"

#include <atomic>
#include <cstdint>

namespace pkgdist::tx
{

// Lead control timing. The init multiplies the eight time entries by 10 on
// the simulation platform, before the receive thread starts.
struct CtrlTiming {
    uint64_t select_timeout_us = 125000;
    uint64_t resend_gap_ns = 200000000ULL;
    uint64_t ping_idle_ns = 3000000000ULL;
    uint64_t ping_busy_ns = 1000000000ULL;
    uint64_t timeout_check_ns = 250000000ULL;
    uint64_t ack_timeout_ns = 500000000ULL;
    uint64_t rx_msg_timeout_ns = 250000000ULL;
    uint64_t node_dead_ns = 15000000000ULL;
    uint32_t max_retries = 5;
    uint32_t max_resends_per_check = 3;
    uint32_t socket_buffer_bytes = 524288;
};
extern CtrlTiming G_ctrl_sto;

// Set by the init and the node id setter; read by every sender.
extern std::atomic<uint32_t> G_ctrl_tx_mc_addr; // control group
extern std::atomic<uint16_t> G_ctrl_tx_mc_port; // control multicast port
extern std::atomic<uint16_t> G_ctrl_rx_uc_port; // lead port
extern std::atomic<uint16_t> G_ctrl_tx_uc_port; // receiver port
extern std::atomic<uint32_t> G_my_node_ip;
extern std::atomic<uint32_t> G_my_nodeid;
extern std::atomic<uint32_t> G_my_msg_nodeid;
// 1 while a receiver-change callback is registered.
extern std::atomic<uint32_t> G_ctrl_recv_cb_registered;

using pkgdist::DbLock;
using pkgdist::DbMutex;
using pkgdist::Immortal;
using pkgdist::next_id;

// Log lines (pkgdist::Kind tells where they go).
using pkgdist::Kind;
void log_at(Kind kind, uint32_t tp, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// A line to the information buffer and the install log, not echoed.
void log_install(uint32_t tp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Trace-point ids: each source defines PDTX_TP_BASE (a multiple of 100), so
// that the ids of the library are unique.
#define PDTX_TP (PDTX_TP_BASE + __COUNTER__)
#define PDTX_ERR(...) ::pkgdist::tx::log_at(::pkgdist::tx::Kind::err, PDTX_TP, __func__, __LINE__, __VA_ARGS__)
#define PDTX_EVT(...) ::pkgdist::tx::log_at(::pkgdist::tx::Kind::event, PDTX_TP, __func__, __LINE__, __VA_ARGS__)
#define PDTX_DBG(...) ::pkgdist::tx::log_at(::pkgdist::tx::Kind::debug, PDTX_TP, __func__, __LINE__, __VA_ARGS__)

// Opens the two trace buffers (and their run-time configuration on `loop`).
// 0 or PKGDIST_RC_FAILED.
uint64_t open_trace(struct reactor *loop);

// "%d.%d.%d.%d" arguments of an address, most significant byte first.
#define PDTX_IP(ip) PKGDIST_IP(ip)

// Statistics: the counters and histograms of "PKGDIST_CST" and "PKGDIST_CSS",
// kept only when their registration succeeded.
enum class Cst : uint32_t {
    mc_ping_sent,
    mc_msg_sent,
    mc_rxmt_msgsent,
    mc_ping_rplyrcv,
    mc_ack_recv,
    mc_nack_recv,
    mc_ping_ack,
    mc_ack_timeout,
    mc_ack_to_max,
    uc_msg_sent,
    uc_ack_sent,
    uc_nack_sent,
    uc_rxmt_msgsent,
    uc_msg_recv,
    uc_ack_recv,
    uc_nack_recv,
    uc_recvfrom_err,
    uc_select_fail,
    uc_bad_pkt_recv,
    uc_outofseq_rcv,
    uc_dup_drop_rcv,
    uc_msg_timeout,
    uc_msg_max_rtry,
    uc_ack_timeout,
    uc_ack_to_max,
};
enum class CstTime : uint32_t { mc_send, uc_send, ping_rt, mc_ack, uc_ack };
enum class Css : uint32_t {
    mc_add_msg,
    mc_delete_msg,
    uc_add_msg,
    uc_delete_msg,
    rx_add_msg,
    rx_oos_add_msg,
    rx_delete_msg,
    uc_msg_cb,
    mc_status_cb,
    uc_status_cb,
    rchg_cb,
    dstatus_cb,
    new_node,
    new_pid,
    node_dead,
    node_alive,
};
enum class CssTime : uint32_t { msg_itchan, status_itchan, rchg_itchan };

void register_stats();
void count(Cst c);
void count(Css c);
// Whether the histograms of a group are kept (time stamps are taken only then).
bool cst_times_on();
bool css_times_on();
void record(CstTime h, uint64_t ns);
void record(CssTime h, uint64_t ns);

} // namespace pkgdist::tx
