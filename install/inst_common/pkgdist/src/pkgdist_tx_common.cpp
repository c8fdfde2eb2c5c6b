// libfilecast_tx's process-wide state, logging, statistics and database lock.
#define PDTX_TP_BASE 0
#include "filecast_tx_deps.h"
#include "pkgdist_tx.hpp"

#include "ringlog.h"
#include "ship.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace pkgdist::tx
{

// Holds the one copy of the state that the lead's sources share, and gives them functions for
// logging and statistics. Ordinary log lines go through log_at to the TraceLog, while log_install
// formats a line once and hands it to both the information buffer and the install log. open_trace
// has to succeed before the buffers can take lines, and register_stats enrolls the four groups
// that count and record feed. The atomics can be read from any thread, but the timing table is
// plain data and must be final before other threads read it.
CtrlTiming G_ctrl_sto;
std::atomic<uint32_t> G_ctrl_tx_mc_addr{0};
std::atomic<uint16_t> G_ctrl_tx_mc_port{0};
std::atomic<uint16_t> G_ctrl_rx_uc_port{0};
std::atomic<uint16_t> G_ctrl_tx_uc_port{0};
std::atomic<uint32_t> G_my_node_ip{0};
std::atomic<uint32_t> G_my_nodeid{0xFFFFFFFFu};
std::atomic<uint32_t> G_my_msg_nodeid{0};
std::atomic<uint32_t> G_ctrl_recv_cb_registered{0};

namespace
{

TraceLog G_pkgdist_ringlog;

// The library's 32-hex-digit trace format identifier.
constexpr const char *kTraceFormatId = "5f7c1e0a9b3d4c2e8a6f0b1d3e5c7a90";
constexpr const char *kTraceDirKey = "libfilecast_tx_ringlog_dir";
// Trace-point ids have to stay below this number. A source with base 400, for example, would have
// room for 63 ids, 400 to 462.
constexpr uint32_t kTracePoints = 463;

// The order is that of enum Cst, and nothing else links a label to its counter: mc_ack_recv has
// value 4 and so takes the fifth label.
const char *const kCstCounters[] = {
    "MC PING SENT   ", "MC MSG SENT    ", "MC RXMT MSGSENT", "MC PING RPLYRCV", "MC ACK RECV    ",
    "MC NACK RECV   ", "MC PING ACK    ", "MC ACK TIMEOUT ", "MC ACK TO MAX  ", "UC MSG SENT    ",
    "UC ACK SENT    ", "UC NACK SENT   ", "UC RXMT MSGSENT", "UC MSG RECV    ", "UC ACK RECV    ",
    "UC NACK RECV   ", "UC RECVFROM ERR", "UC SELECT FAIL ", "UC BAD PKT RECV", "UC OUTOFSEQ RCV",
    "UC DUP DROP RCV", "UC MSG TIMEOUT ", "UC MSG MAX RTRY", "UC ACK TIMEOUT ", "UC ACK TO MAX  ",
};
const char *const kCstTimes[] = {"MC SEND TIME   ", "UC SEND TIME   ", "PING RT TIME   ", "MC ACK TIME    ",
                                 "UC ACK TIME    "};
// Same rule with enum Css: node_dead has value 14 and takes the fifteenth label, "NODE DEAD".
const char *const kCssCounters[] = {
    "MC ADD MSG     ", "MC DELETE MSG  ", "UC ADD MSG     ", "UC DELETE MSG  ", "RX ADD MSG     ", "RX OOS ADD MSG ",
    "RX DELETE MSG  ", "UC MSG CB      ", "MC STATUS CB   ", "UC STATUS CB   ", "RCHG CB        ", "DSTATUS CB     ",
    "NEW NODE       ", "NEW PID        ", "NODE DEAD      ", "NODE ALIVE     ",
};
const char *const kCssTimes[] = {"MSG ITCHAN TIME", "STATUS ITCHANTIME", "RCHG ITCHAN TIME"};

StatGroup<Cst> g_cst_counters;
StatGroup<CstTime> g_cst_times;
StatGroup<Css> g_css_counters;
StatGroup<CssTime> g_css_times;

template <typename E, size_t N>
void register_group(const char *group, uint32_t kind, const char *const (&names)[N], StatGroup<E> &out,
                    const char *what)
{
    // An error is logged under the init's name and not returned, so one group that fails does not
    // keep the next from being tried.
    if (uint64_t rc = out.enroll(group, kind, names); rc != 0)
        log_at(Kind::err, PDTX_TP, "instcomm_pkgdist_ctrl_send_init", __LINE__,
               "ERR:%s: ctrl send %s ship register failed: %d\n", "instcomm_pkgdist_ctrl_send_init", what,
               static_cast<int>(rc));
}

} // namespace

void log_at(Kind kind, uint32_t tp, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // vlog consumes ap, so the list cannot be read again afterwards; a second destination would
    // need va_copy.
    G_pkgdist_ringlog.vlog(kind, tp, func, line, fmt, ap);
    va_end(ap);
}

void log_install(uint32_t tp, const char *fmt, ...)
{
    // Declared outside the try block so that the text outlives it, and stays empty if formatting
    // runs out of memory.
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    try {
        // Formatting once into a string lets both destinations below use the result, as ap can be
        // walked only once. Catching bad_alloc here also makes sure va_end is reached and a log
        // call does not fail its caller for lack of memory.
        text = swd::vformat(fmt, ap);
    } catch (const std::bad_alloc &) {
        // Without memory for the line it is dropped.
    }
    va_end(ap);
    if (text.empty())
        return;
    // Without a library buffer handle only the trace copy is skipped; the install log still gets
    // the line.
    if (ringlog_handle_t h = G_pkgdist_ringlog.lib())
        ringlog_trace_text(h, tp, RINGLOG_LEVEL_INFO, text.c_str());
    // The finished text is passed as an argument and not as the format, so a percent sign in it,
    // as in "50% done", is printed and not interpreted.
    instcomm_log("%s", text.c_str());
}

uint64_t open_trace(reactor *loop)
{
    // Both handles come from the open call, so it must run first. Configuration is then enabled on
    // loop for each buffer in turn, and the first failure ends the chain.
    if (!G_pkgdist_ringlog.open("pkgdist_send_err", "pkgdist_send_lib", kTracePoints, kTraceDirKey, kTraceFormatId) ||
        ringlog_enable_configuration(G_pkgdist_ringlog.err(), loop) != 0 ||
        ringlog_enable_configuration(G_pkgdist_ringlog.lib(), loop) != 0)
        return PKGDIST_RC_FAILED;
    return 0;
}

void register_stats()
{
    register_group("PKGDIST_CST", 0, kCstCounters, g_cst_counters, "transport counters");
    register_group("PKGDIST_CST", 31, kCstTimes, g_cst_times, "transport histograms");
    register_group("PKGDIST_CSS", 1, kCssCounters, g_css_counters, "server counters");
    register_group("PKGDIST_CSS", 31, kCssTimes, g_css_times, "server histograms");
}

void count(Cst c)
{
    g_cst_counters.count(c);
}
void count(Css c)
{
    g_css_counters.count(c);
}
// Speaks for the histograms alone: they enroll separately from the counters of the same group
// name, so one can be kept without the other.
bool cst_times_on()
{
    return g_cst_times.on();
}
bool css_times_on()
{
    return g_css_times.on();
}
void record(CstTime t, uint64_t ns)
{
    g_cst_times.record(t, ns);
}
void record(CssTime t, uint64_t ns)
{
    g_css_times.record(t, ns);
}

} // namespace pkgdist::tx
