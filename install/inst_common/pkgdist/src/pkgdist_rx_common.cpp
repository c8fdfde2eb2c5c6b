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

// Holds the one copy of the state that the receiver's sources share, and puts free functions in
// front of the trace log and the statistics so that no other source touches those objects
// directly. Log lines pass from log_at to one TraceLog, which open_trace opens. Counts and times
// go to four StatGroup objects, which register_stats enrolls. Addresses, ports and ids are atomics
// read without a lock, the lead's name sits behind a mutex, and the timing table is plain data, so
// it must be final before other threads read it.
CtrlTiming G_ctrl_rto;
std::atomic<uint32_t> G_ctrl_tx_mc_addr{0};
std::atomic<uint16_t> G_ctrl_tx_mc_port{0};
std::atomic<uint16_t> G_ctrl_rx_uc_port{0};
std::atomic<uint16_t> G_ctrl_tx_uc_port{0};
std::atomic<uint32_t> G_my_card_class{0};
std::atomic<uint32_t> G_my_node_ip{0};
std::atomic<uint32_t> G_my_nodeid{0xFFFFFFFFu};
std::atomic<uint32_t> G_my_msg_nodeid{0};
// Address and process id are separate atomics, so a reader that loads both during a lead change
// can pair the old value of one with the new value of the other.
std::atomic<uint32_t> G_lead_uc_addr{0};
std::atomic<uint32_t> G_lead_pid{0};
std::atomic<uint32_t> G_ctrl_lead_cb_registered{0};

namespace
{

TraceLog G_pkgdist_ringlog;

// The lead's name: written by CTRL_RX, read by user threads for log lines.
struct LeadName {
    // Guards text, which takes many byte writes to change; without it a reader could copy half of
    // one name and half of another.
    std::mutex mu;
    char text[32] = "unknown";
};
Immortal<LeadName> G_lead_node_str;

// The library's 32-hex-digit trace format identifier.
constexpr const char *kTraceFormatId = "a3d1f07c5e2b4986b1c0d7e3f5a29c41";
constexpr const char *kTraceDirKey = "libfilecast_rx_ringlog_dir";
// Must stay equal to PDRX_TP_LIMIT in the header, since nothing ties the two numbers together at
// compile time.
constexpr uint32_t kTracePoints = 368;

// Labels follow the order of enum Crt, and position is the only link: mc_ack_sent has value 3, so
// it needs the fourth label, "MC ACK SENT". Insert a new counter at the same place in both.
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

StatGroup<Crt> g_crt_counters;
StatGroup<CrtTime> g_crt_times;
StatGroup<Crs> g_crs_counters;
StatGroup<CrsTime> g_crs_times;

// A group registers once; a later init keeps it.
template <typename E, size_t N>
void register_group(const char *group, uint32_t kind, const char *const (&names)[N], StatGroup<E> &out,
                    const char *what)
{
    if (out.on())
        return;
    // A failure is only logged, so init carries on without this group. The init's name is passed
    // by hand because __func__ would give register_group, and the four instantiations share one
    // trace-point id since the macro expands once.
    if (uint64_t rc = out.enroll(group, kind, names); rc != 0)
        log_at(Kind::err, PDRX_TP, "instcomm_pkgdist_ctrl_recv_init", __LINE__,
               "ERR:%s: ctrl recv %s ship register failed: %d\n", "instcomm_pkgdist_ctrl_recv_init", what,
               static_cast<int>(rc));
}

} // namespace

// Returns a copy made while the lock is held, so the caller can use it after the name changes.
std::string lead_node_str()
{
    std::lock_guard g(G_lead_node_str->mu);
    return G_lead_node_str->text;
}

void set_lead_node_str(const char *name)
{
    std::lock_guard g(G_lead_node_str->mu);
    // Keeps at most 31 characters plus the terminator and cuts longer names. name must not be
    // null.
    snprintf(G_lead_node_str->text, sizeof G_lead_node_str->text, "%s", name);
}

void log_at(Kind kind, uint32_t tp, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    G_pkgdist_ringlog.vlog(kind, tp, func, line, fmt, ap);
    va_end(ap);
}

uint64_t open_trace(uint64_t trace_cfg)
{
    // The order matters: err() and lib() are read only after open has succeeded, and the first
    // step to fail skips the rest.
    if (!G_pkgdist_ringlog.open("pkgdist_recv_err", "pkgdist_recv_lib", kTracePoints, kTraceDirKey, kTraceFormatId) ||
        ringlog_configure_word(G_pkgdist_ringlog.err(), trace_cfg) != 0 ||
        ringlog_configure_word(G_pkgdist_ringlog.lib(), trace_cfg) != 0)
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
    g_crt_counters.count(c);
}
void count(Crs c)
{
    g_crs_counters.count(c);
}
bool crt_times_on()
{
    return g_crt_times.on();
}
bool crs_times_on()
{
    return g_crs_times.on();
}
void record(CrtTime t, uint64_t ns)
{
    g_crt_times.record(t, ns);
}
void record(CrsTime t, uint64_t ns)
{
    g_crs_times.record(t, ns);
}

} // namespace pkgdist::rx

// Has to remain the last line, because __COUNTER__ covers only the uses above it. With base 0 and
// the next base 5, this source can use ids 0 to 4.
PDRX_TP_END(PDRX_TP_CTRL_RECV_MSG);
