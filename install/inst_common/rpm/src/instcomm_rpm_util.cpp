// Shared helpers of the rpm parts of libpkgmeta (see instcomm_rpm_internal.h).
#include "instcomm_rpm_internal.h"

#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_rpmdb.h"
#include "pkgmeta_deps.h" // libactiveview's debug settings (weak)
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "swd/quote.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace irpm
{

bool new_pkg_fmt()
{
    return g_inst_pkg_fmt_info.is_new_pkg_fmt != 0;
}

RpmLock::RpmLock()
{
    instcomm_rpmdb_lock();
}
RpmLock::~RpmLock()
{
    instcomm_rpmdb_unlock();
}

std::string rpm_cmd(const char *root)
{
    if (root == nullptr || *root == '\0')
        return "rpm ";
    return "rpm --root " + swd::shell_quote(root) + " ";
}

void stat_update(uint32_t item, uint64_t elapsed_ns)
{
    // A histogram update also counts; the counter group is counted apart only
    // when the platform keeps it as a group of its own.
    if (rpm_op_time_hdl != nullptr)
        ship_hist_update(rpm_op_time_hdl, item, elapsed_ns);
    if (rpm_op_counter_hdl != nullptr && rpm_op_counter_hdl != rpm_op_time_hdl)
        ship_counter_inc(rpm_op_counter_hdl, item);
}

void debug_line(int threshold, const char *func, int line, const char *fmt, ...)
{
    // No level without libactiveview: no debug lines.
    if (&g_inst_common_debug_verbosity_level == nullptr || g_inst_common_debug_verbosity_level <= threshold)
        return;
    int prefix = &g_inst_common_debug_prefix != nullptr ? g_inst_common_debug_prefix : 0;
    // Local time and milliseconds; a clock that cannot be read gives the
    // fixed text and 0.
    char when[64] = "<Unknown Time>       : ";
    long ms = 0;
    struct timespec ts;
    struct tm tm;
    char stamp[64];
    if (swd::wall_now(ts) && localtime_r(&ts.tv_sec, &tm) != nullptr &&
        strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm) > 0) {
        std::memcpy(when, stamp, sizeof when);
        ms = ts.tv_nsec / 1000000;
    }
    std::string head;
    if (prefix == 0)
        head = swd::format("DEBUG %s.%03ld : ", when, ms);
    else if (prefix == 1)
        head = swd::format("DEBUG %s.%03ld pid %d, tid %ld : ", when, ms, static_cast<int>(getpid()),
                           static_cast<long>(syscall(SYS_gettid)));
    else
        head = swd::format("DEBUG %s.%03ld pid %d, tid %ld, %s, %d : ", when, ms, static_cast<int>(getpid()),
                           static_cast<long>(syscall(SYS_gettid)), func, line);
    va_list ap;
    va_start(ap, fmt);
    std::string body = swd::vformat(fmt, ap);
    va_end(ap);
    std::fputs((head + body).c_str(), stderr);
}

DebugScope::DebugScope(const char *func) : func_(func)
{
    debug_line(1, func_, __LINE__, "Entering function %s\n", func_);
}
DebugScope::~DebugScope()
{
    debug_line(1, func_, __LINE__, "Leaving  function %s\n", func_);
}

} // namespace irpm
