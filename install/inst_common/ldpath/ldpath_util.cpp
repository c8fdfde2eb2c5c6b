// Debug lines, the load-path log file, operator error texts, rpm-query
// statistics and small helpers shared by the library's operations.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "inst_safety.h"
#include "ldpath_internal.h"
#include "ldpath_setup.h"
#include "noderoot.h"
#include "ship.h"
#include "swd/clock.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

namespace ldpath
{

namespace
{

constexpr const char *kLoadpathLog = "/var/log/inst_loadpath_log";

// Upper bounds (inclusive) of the first seven histogram buckets, in ns.
constexpr uint64_t kBucketBounds[] = {9'999ULL,      99'999ULL,      999'999ULL,      9'999'999ULL,
                                      99'999'999ULL, 999'999'999ULL, 9'999'999'999ULL};

// The platform's histograms have decade buckets beginning at 1 us, ours at
// 10 us: record our bucket's index by a duration that falls into the
// platform bucket of the same index.
uint64_t bucket_marker_ns(uint64_t elapsed)
{
    uint32_t bucket = 0;
    while (bucket < 7 && elapsed > kBucketBounds[bucket])
        ++bucket;
    uint64_t ns = bucket == 0 ? 0 : 100;
    for (uint32_t i = 0; i < bucket; ++i)
        ns *= 10;
    return ns;
}

} // namespace

void wall_time(char (&text)[24], long &millis)
{
    struct timespec ts = {};
    struct tm tmv = {};
    if (!swd::wall_now(ts) || localtime_r(&ts.tv_sec, &tmv) == nullptr) {
        snprintf(text, sizeof text, "%s", "<Unknown Time>       : ");
        millis = 0;
        return;
    }
    if (strftime(text, sizeof text, "%b %d %H:%M:%S", &tmv) == 0)
        text[0] = '\0';
    millis = (ts.tv_nsec / 1000000) % 1000;
}

void debug_line(unsigned threshold, const char *op, int line, const char *fmt, ...)
{
    if (g_inst_common_debug_verbosity_level <= threshold)
        return;
    int saved = errno;
    char when[24];
    long ms = 0;
    wall_time(when, ms);
    // One write per line: prefix and message are formatted into one text,
    // whole whatever its length (a load path runs to many kilobytes), so
    // that the line keeps its line end.
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    bool ok = true;
    try {
        if (g_inst_common_debug_prefix == 0)
            text = swd::format("DEBUG %s.%03ld : ", when, ms);
        else if (g_inst_common_debug_prefix == 1)
            text = swd::format("DEBUG %s.%03ld pid %d, tid %ld : ", when, ms, getpid(),
                               static_cast<long>(syscall(SYS_gettid)));
        else
            text = swd::format("DEBUG %s.%03ld pid %d, tid %ld, %s, %d : ", when, ms, getpid(),
                               static_cast<long>(syscall(SYS_gettid)), op ? op : "", line);
        text += swd::vformat(fmt, ap);
    } catch (const std::bad_alloc &) {
        ok = false; // without memory for the line it is dropped
    }
    va_end(ap);
    if (ok)
        fwrite(text.data(), 1, text.size(), stderr);
    errno = saved;
}

void log_line(const char *fmt, ...)
{
    int saved = errno;
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    try {
        text = swd::vformat(fmt, ap);
    } catch (const std::bad_alloc &) {
        text.clear(); // without memory for the line it is dropped
    }
    va_end(ap);
    char path[4096];
    if (!text.empty() && noderoot_path(path, sizeof path, kLoadpathLog) != nullptr) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            swd::write_all(fd, text);
            close(fd);
        }
    }
    errno = saved;
}

ErrText::~ErrText()
{
    free(text_);
}

void ErrText::add(const char *fmt, ...)
{
    if (text_ == nullptr) {
        text_ = static_cast<char *>(calloc(kSize, 1));
        if (text_ == nullptr)
            return;
    }
    size_t used = strlen(text_);
    if (used + 3 >= kSize)
        return;
    memcpy(text_ + used, "E:", 3);
    char *msg = text_ + used + 2;
    size_t room = kSize - used - 2;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, room, fmt, ap);
    va_end(ap);
    // The message's last line end becomes ';', or ';' is appended.
    char *nl = strrchr(msg, '\n');
    size_t len = strlen(msg);
    if (nl != nullptr)
        *nl = ';';
    else if (len + 1 < room)
        memcpy(msg + len, ";", 2);
}

void ErrText::deliver(char **caller)
{
    if (text_ == nullptr)
        return;
    if (caller != nullptr && *caller == nullptr)
        *caller = text_;
    else
        free(text_);
    text_ = nullptr;
}

RpmQueryStats::RpmQueryStats(RpmQueryKind kind) : kind_(kind)
{
    if (icldph_rpm_op_time_hdl != nullptr) {
        start_ = tstamp_get_stamp_fast();
        timed_ = true;
    }
}

void RpmQueryStats::done()
{
    if (done_)
        return;
    done_ = true;
    bool counted = false;
    if (timed_ && icldph_rpm_op_time_hdl != nullptr) {
        uint64_t now = tstamp_get_stamp_fast();
        uint64_t elapsed = now > start_ ? now - start_ : start_ - now;
        ship_hist_update(icldph_rpm_op_time_hdl, kind_, bucket_marker_ns(elapsed));
        // The statistics service keeps one group per name and owner, whose
        // items carry a counter and a histogram each, and a histogram update
        // counts too: when both handles name that one group, count once.
        counted = icldph_rpm_op_time_hdl == icldph_rpm_op_counter_hdl;
    }
    if (icldph_rpm_op_counter_hdl != nullptr && !counted)
        ship_counter_inc(icldph_rpm_op_counter_hdl, kind_);
}

bool take_marker(const char *abs_path)
{
    if (!inst_marker_exists(abs_path))
        return false;
    unlink(swd::root_path(abs_path).c_str());
    return true;
}

std::string path_below_root(const char *root, const char *abs)
{
    std::string joined = std::string(root ? root : "") + abs;
    if (joined.size() > 4095)
        return {}; // never a prefix of the path
    char out[4096];
    if (noderoot_path(out, sizeof out, joined.c_str()) == nullptr)
        return {};
    return out;
}

} // namespace ldpath
