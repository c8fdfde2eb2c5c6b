// Helpers both sides of package distribution compile in (header only, so
// that libfilecast_tx and libfilecast_rx each hold their own hidden copy):
// the database mutex, values that outlive static destruction, the id counter
// rule, the echo of log lines on standard error, the trace buffers of log
// lines, statistic groups and address printing.
#pragma once

#include "ldpath_setup.h" // g_inst_common_debug_verbosity_level, g_inst_common_debug_prefix

#include "ringlog.h"
#include "ship.h"
#include "swd/clock.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "thrmark.h"

#include <algorithm>
#include <atomic>
#include <cerrno> // program_invocation_short_name
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace pkgdist
{

// The mutex of one database: tried first; a wait for a busy one is announced
// to the platform's blocking markers.
class DbMutex
{
  public:
    explicit DbMutex(const char *name) : name_(name) {}
    void lock()
    {
        if (mu_.try_lock())
            return;
        thrmark_set_mutex_block(this, name_, __LINE__);
        mu_.lock();
        thrmark_unset_mutex_block();
    }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }

  private:
    std::mutex mu_;
    const char *name_;
};
using DbLock = std::unique_lock<DbMutex>;

// A value made when the library loads and never destroyed: the library's
// databases, which its receive thread uses until the process has ended, also
// while static destructors run.
template <typename T> class Immortal
{
  public:
    Immortal() { ::new (static_cast<void *>(buf_)) T(); }
    Immortal(const Immortal &) = delete;
    Immortal &operator=(const Immortal &) = delete;
    T &operator*() { return *std::launder(reinterpret_cast<T *>(buf_)); }
    T *operator->() { return std::launder(reinterpret_cast<T *>(buf_)); }

  private:
    alignas(T) unsigned char buf_[sizeof(T)];
};

// Ids of contexts and messages: the counter's value, then value + 1, or 10
// when that would fall below 10.
inline uint32_t next_id(uint32_t &counter)
{
    uint32_t id = counter;
    counter = id + 1 < 10 ? 10 : id + 1;
    return id;
}

// The echo of a log line on standard error: one write of the prefix chosen
// by g_inst_common_debug_prefix, the line and a newline.
inline void echo_line(const char *func, int line, const char *text)
{
    char when[32];
    long ms = 0;
    timespec ts{};
    tm tmv{};
    if (!swd::wall_now(ts) || localtime_r(&ts.tv_sec, &tmv) == nullptr ||
        strftime(when, sizeof when, "%b %d %H:%M:%S", &tmv) == 0) {
        snprintf(when, sizeof when, "%s", "<Unknown Time>       : ");
    } else {
        ms = (ts.tv_nsec / 1000000) % 1000;
    }
    // The whole line, however long: a cut one would lose its line end and
    // the next line would start inside it.
    std::string out;
    if (g_inst_common_debug_prefix == 0)
        out = swd::format("DEBUG %s.%03zd : %s\n", when, static_cast<ssize_t>(ms), text);
    else if (g_inst_common_debug_prefix == 1)
        out = swd::format("DEBUG %s.%03zd pid %d, tid %ld : %s\n", when, static_cast<ssize_t>(ms), getpid(),
                          static_cast<long>(syscall(SYS_gettid)), text);
    else
        out = swd::format("DEBUG %s.%03zd pid %d, tid %ld, %s, %d : %s\n", when, static_cast<ssize_t>(ms), getpid(),
                          static_cast<long>(syscall(SYS_gettid)), func, line, text);
    swd::write_all(STDERR_FILENO, out);
}

// Log lines. Errors go to the error trace buffer, events and debug lines to
// the information buffer; with g_inst_common_debug_verbosity_level at 1 or
// more errors and events are echoed on standard error, debug lines at 2.
enum class Kind { err, event, debug };

// A library's two trace buffers: one for errors, one for the other lines.
// Lines logged before they are open are only echoed.
class TraceLog
{
  public:
    // Opens both buffers; false when either cannot be opened (then neither
    // is kept).
    bool open(const char *err_name, const char *lib_name, uint32_t points, const char *dir_key, const char *format_id)
    {
        ringlog_handle_t err = nullptr;
        ringlog_handle_t lib = nullptr;
        if (ringlog_open(err_name, 40000, points, dir_key, format_id, nullptr, &err) != 0 ||
            ringlog_open(lib_name, 80000, points, dir_key, format_id, nullptr, &lib) != 0)
            return false;
        err_.store(err);
        lib_.store(lib);
        return true;
    }
    ringlog_handle_t err() const { return err_.load(); }
    ringlog_handle_t lib() const { return lib_.load(); }

    void vlog(Kind kind, uint32_t tp, const char *func, int line, const char *fmt, va_list ap) const
    {
        ringlog_handle_t h = kind == Kind::err ? err() : lib();
        unsigned need = kind == Kind::debug ? 2 : 1;
        const bool echo = g_inst_common_debug_verbosity_level >= need;
        if (h == nullptr && !echo)
            return; // nobody takes the line: not even formatted
        int level = kind == Kind::err     ? RINGLOG_LEVEL_ERROR
                    : kind == Kind::event ? RINGLOG_LEVEL_INFO
                                          : RINGLOG_LEVEL_DEBUG;
        try {
            const std::string text = swd::vformat(fmt, ap);
            if (h != nullptr)
                ringlog_trace_text(h, tp, level, text.c_str());
            if (echo)
                echo_line(func, line, text.c_str());
        } catch (const std::bad_alloc &) {
            // Without memory for the line it is dropped.
        }
    }

  private:
    std::atomic<ringlog_handle_t> err_{nullptr};
    std::atomic<ringlog_handle_t> lib_{nullptr};
};

// One statistic group (counters or histograms) indexed by the enum E; kept
// only once its registration has succeeded.
template <typename E> class StatGroup
{
  public:
    // ship's return code: 0 once registered.
    template <size_t N> uint64_t enroll(const char *group, uint32_t kind, const char *const (&names)[N])
    {
        ship_handle_t h = nullptr;
        uint64_t rc = ship_register(group, program_invocation_short_name, kind, 2, names, N, &h);
        if (rc == 0)
            h_.store(h);
        return rc;
    }
    bool on() const { return h_.load() != nullptr; }
    ship_handle_t handle() const { return h_.load(); }
    void count(E e) const
    {
        if (ship_handle_t h = h_.load())
            ship_counter_inc(h, static_cast<uint32_t>(e));
    }
    void record(E e, uint64_t ns) const
    {
        if (ship_handle_t h = h_.load())
            ship_hist_update(h, static_cast<uint32_t>(e), ns);
    }
    // A watermark item keeps the largest depth it has been given.
    void mark(E e, uint64_t depth) const
    {
        ship_handle_t h = h_.load();
        if (h != nullptr && depth > ship_counter_get(h, static_cast<uint32_t>(e)))
            ship_counter_set(h, static_cast<uint32_t>(e), depth);
    }

  private:
    std::atomic<ship_handle_t> h_{nullptr};
};

} // namespace pkgdist

// "%d.%d.%d.%d" arguments of an address, most significant byte first.
#define PKGDIST_IP(ip)                                                                                                 \
    static_cast<int>(((ip) >> 24) & 0xff), static_cast<int>(((ip) >> 16) & 0xff),                                      \
        static_cast<int>(((ip) >> 8) & 0xff), static_cast<int>((ip)&0xff)
