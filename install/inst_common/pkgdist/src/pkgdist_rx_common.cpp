// libfilecast_rx's process-wide state, logging and statistics.
#define PDRX_TP_BASE PDRX_TP_COMMON
#include "filecast_rx_deps.h"
#include "pkgdist_rx.hpp"

#include "ringlog.h"
#include "ship.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace pkgdist::rx
{

CtrlTiming G_ctrl_rto;
std::atomic<uint32_t> G_ctrl_tx_mc_addr{0};
std::atomic<uint16_t> G_ctrl_tx_mc_port{0};
std::atomic<uint16_t> G_ctrl_rx_uc_port{0};
std::atomic<uint16_t> G_ctrl_tx_uc_port{0};
std::atomic<uint32_t> G_my_card_class{0};
std::atomic<uint32_t> G_my_node_ip{0};
std::atomic<uint32_t> G_my_nodeid{0xFFFFFFFFu};
std::atomic<uint32_t> G_my_msg_nodeid{0};
std::atomic<uint32_t> G_lead_uc_addr{0};
std::atomic<uint32_t> G_lead_pid{0};
std::atomic<uint32_t> G_ctrl_lead_cb_registered{0};

namespace
{

std::atomic<ringlog_handle_t> G_pkgdist_ringlog_err_hdl{nullptr};
std::atomic<ringlog_handle_t> G_pkgdist_ringlog_lib_hdl{nullptr};

// The lead's name: written by CTRL_RX, read by user threads for log lines.
struct LeadName {
    std::mutex mu;
    char text[32] = "unknown";
};
Immortal<LeadName> G_lead_node_str;

// The library's 32-hex-digit trace format identifier.
constexpr const char *kTraceFormatId = "a3d1f07c5e2b4986b1c0d7e3f5a29c41";
constexpr const char *kTraceDirKey = "libfilecast_rx_ringlog_dir";
constexpr uint32_t kTracePoints = 368;

const char *const kCrtCounters[] = {
    "MC PING RECV   ", "MC MSG RECV    ", "MC PING RPLYSNT", "MC ACK SENT    ", "MC NACK SENT   ", "MC RECVFROM ERR",
    "MC BAD PKT RECV", "MC OUTOFSEQ RCV", "MC DUP DROP RCV", "MC CARDCLS DROP", "MC LEAD FO DROP", "MC MSG TIMEOUT ",
    "MC MSG MAX RTRY", "UC MSG RECV    ", "UC ACK RECV    ", "UC NACK RECV   ", "UC MSG SENT    ", "UC ACK SENT    ",
    "UC NACK SENT   ", "UC RXMT MSGSENT", "UC RECVFROM ERR", "UC BAD PKT RECV", "UC OUTOFSEQ RCV", "UC DUP DROP RCV",
    "UC MSG TIMEOUT ", "UC MSG MAX RTRY", "UC ACK TIMEOUT ", "UC ACK TO MAX  ", "SELECT FAIL    ",
};
const char *const kCrtTimes[] = {"UC SEND TIME   ", "UC ACK TIME    ", "MC RX TIME     ", "UC RX TIME     "};
const char *const kCrsCounters[] = {
    "UC ADD MSG     ", "UC DELETE MSG  ", "RX ADD MC MSG  ", "RX OOS ADD MC  ", "RX DELETE MC MS",
    "RX ADD UC MSG  ", "RX OOS ADD UC  ", "RX DELETE UC MS", "MSG RECV CB    ", "UC STATUS CB   ",
    "LCHG CB        ", "NEW LEAD       ", "NEW PID        ",
};
const char *const kCrsTimes[] = {"MSG ITCHAN TIME", "STATUS ITCHANTIME", "LCHG ITCHAN TIME"};

std::atomic<ship_handle_t> g_crt_counters{nullptr};
std::atomic<ship_handle_t> g_crt_times{nullptr};
std::atomic<ship_handle_t> g_crs_counters{nullptr};
std::atomic<ship_handle_t> g_crs_times{nullptr};

template <size_t N>
void register_group(const char *group, uint32_t kind, const char *const (&names)[N], std::atomic<ship_handle_t> &out,
                    const char *what)
{
    if (out.load() != nullptr)
        return;
    ship_handle_t h = nullptr;
    uint64_t rc = ship_register(group, program_invocation_short_name, kind, 2, names, N, &h);
    if (rc != 0) {
        log_at(Kind::err, PDRX_TP, "instcomm_pkgdist_ctrl_recv_init", __LINE__,
               "ERR:%s: ctrl recv %s ship register failed: %d\n", "instcomm_pkgdist_ctrl_recv_init", what,
               static_cast<int>(rc));
        return;
    }
    out.store(h);
}

} // namespace

std::string lead_node_str()
{
    std::lock_guard g(G_lead_node_str->mu);
    return G_lead_node_str->text;
}

void set_lead_node_str(const char *name)
{
    std::lock_guard g(G_lead_node_str->mu);
    snprintf(G_lead_node_str->text, sizeof G_lead_node_str->text, "%s", name);
}

void log_at(Kind kind, uint32_t tp, const char *func, int line, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ringlog_handle_t h = kind == Kind::err ? G_pkgdist_ringlog_err_hdl.load() : G_pkgdist_ringlog_lib_hdl.load();
    int level = kind == Kind::err     ? RINGLOG_LEVEL_ERROR
                : kind == Kind::event ? RINGLOG_LEVEL_INFO
                                      : RINGLOG_LEVEL_DEBUG;
    if (h != nullptr)
        ringlog_trace_text(h, tp, level, text);
    unsigned need = kind == Kind::debug ? 2 : 1;
    if (g_inst_common_debug_verbosity_level >= need)
        pkgdist::echo_line(func, line, text);
}

uint64_t open_trace(uint64_t trace_cfg)
{
    ringlog_handle_t err = nullptr;
    ringlog_handle_t lib = nullptr;
    if (ringlog_open("pkgdist_recv_err", 40000, kTracePoints, kTraceDirKey, kTraceFormatId, nullptr, &err) != 0 ||
        ringlog_open("pkgdist_recv_lib", 80000, kTracePoints, kTraceDirKey, kTraceFormatId, nullptr, &lib) != 0)
        return PKGDIST_RC_FAILED;
    G_pkgdist_ringlog_err_hdl.store(err);
    G_pkgdist_ringlog_lib_hdl.store(lib);
    if (ringlog_configure_word(err, trace_cfg) != 0 || ringlog_configure_word(lib, trace_cfg) != 0)
        return PKGDIST_RC_FAILED;
    return 0;
}

void register_stats()
{
    register_group("PKGDIST_CRT", 0, kCrtCounters, g_crt_counters, "transport counters");
    register_group("PKGDIST_CRT", 31, kCrtTimes, g_crt_times, "transport histograms");
    register_group("PKGDIST_CRS", 1, kCrsCounters, g_crs_counters, "server counters");
    register_group("PKGDIST_CRS", 31, kCrsTimes, g_crs_times, "server histograms");
}

void count(Crt c)
{
    if (ship_handle_t h = g_crt_counters.load())
        ship_counter_inc(h, static_cast<uint32_t>(c));
}
void count(Crs c)
{
    if (ship_handle_t h = g_crs_counters.load())
        ship_counter_inc(h, static_cast<uint32_t>(c));
}
bool crt_times_on()
{
    return g_crt_times.load() != nullptr;
}
bool crs_times_on()
{
    return g_crs_times.load() != nullptr;
}
void record(CrtTime t, uint64_t ns)
{
    if (ship_handle_t h = g_crt_times.load())
        ship_hist_update(h, static_cast<uint32_t>(t), ns);
}
void record(CrsTime t, uint64_t ns)
{
    if (ship_handle_t h = g_crs_times.load())
        ship_hist_update(h, static_cast<uint32_t>(t), ns);
}

} // namespace pkgdist::rx

PDRX_TP_END(PDRX_TP_CTRL_RECV_MSG);
