// Helpers both sides of package distribution compile in (header only, so
// that libfilecast_tx and libfilecast_rx each hold their own hidden copy):
// the database mutex, values that outlive static destruction, the id counter
// rule, the echo of log lines on standard error and address printing.
#pragma once

#include "ldpath_setup.h" // g_inst_common_debug_verbosity_level, g_inst_common_debug_prefix

#include "swd/clock.hpp"
#include "thrmark.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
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
    char out[4096];
    int n;
    if (g_inst_common_debug_prefix == 0)
        n = snprintf(out, sizeof out, "DEBUG %s.%03zd : %s\n", when, static_cast<ssize_t>(ms), text);
    else if (g_inst_common_debug_prefix == 1)
        n = snprintf(out, sizeof out, "DEBUG %s.%03zd pid %d, tid %ld : %s\n", when, static_cast<ssize_t>(ms), getpid(),
                     static_cast<long>(syscall(SYS_gettid)), text);
    else
        n = snprintf(out, sizeof out, "DEBUG %s.%03zd pid %d, tid %ld, %s, %d : %s\n", when, static_cast<ssize_t>(ms),
                     getpid(), static_cast<long>(syscall(SYS_gettid)), func, line, text);
    if (n > 0)
        (void)!write(STDERR_FILENO, out, std::min(static_cast<size_t>(n), sizeof out - 1));
}

} // namespace pkgdist

// "%d.%d.%d.%d" arguments of an address, most significant byte first.
#define PKGDIST_IP(ip)                                                                                                 \
    static_cast<int>(((ip) >> 24) & 0xff), static_cast<int>(((ip) >> 16) & 0xff),                                      \
        static_cast<int>(((ip) >> 8) & 0xff), static_cast<int>((ip)&0xff)
