// The platform services the distribution libraries use, stood in for their
// fuzz targets: no trace buffers, statistics or threads (a thread start is
// only noted); a clock that moves only when the target advances it; every
// address 127.0.S.x a node of slot S.
#include "ldpath_fs.h"
#include "ldpath_setup.h"
#include "platform.h"
#include "ringlog.h"
#include "ship.h"
#include "swd/clock.hpp"
#include "swd/files.hpp"
#include "swd/loop.hpp"
#include "thrmark.h"
#include "tstamp.h"
#include "zorv_thread.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <sys/stat.h>

uint16_t g_inst_common_debug_verbosity_level = 0;
int32_t g_inst_common_debug_prefix = 0;

namespace
{
uint64_t g_now = 1000000000000ULL;
std::set<void *(*)(void *)> g_started;
} // namespace

bool fuzz_thread_started(void *(*entry)(void *))
{
    return g_started.erase(entry) != 0;
}

// The fuzz targets' clock.
void fuzz_clock_advance(uint64_t ns)
{
    g_now += ns;
}

extern "C" {
uint64_t tstamp_get_stamp_fast(void)
{
    return g_now;
}
uint64_t ringlog_open(const char *, size_t, uint32_t, const char *, const char *, ringlog_handle_t,
                      ringlog_handle_t *out)
{
    *out = nullptr;
    return 1;
}
uint64_t ringlog_configure_word(ringlog_handle_t, uint64_t)
{
    return 0;
}
uint64_t ringlog_enable_configuration(ringlog_handle_t, struct reactor *)
{
    return 0;
}
void ringlog_trace_text(ringlog_handle_t, uint32_t, int, const char *) {}
uint64_t ship_register(const char *, const char *, uint32_t, uint64_t, const char *const *, uint32_t,
                       ship_handle_t *out)
{
    *out = nullptr;
    return 1;
}
void ship_counter_inc(ship_handle_t, uint32_t) {}
void ship_counter_set(ship_handle_t, uint32_t, uint64_t) {}
uint64_t ship_counter_get(ship_handle_t, uint32_t)
{
    return 0;
}
void ship_hist_update(ship_handle_t, uint32_t, uint64_t) {}
void thrmark_set_mutex_block(const void *, const char *, int) {}
void thrmark_unset_mutex_block(void) {}
// No thread runs: the target calls the handlers itself, and learns which
// threads the library started from fuzz_thread_started.
int zorv_thread_start(pthread_t *, const pthread_attr_t *, void *(*entry)(void *), void *, int)
{
    g_started.insert(entry);
    return 0;
}
bool platform_is_sim_platform(void)
{
    return false;
}
uint64_t platform_get_pkgdist_batch_size(uint32_t *batch_size)
{
    *batch_size = 30;
    return 0;
}
// Slots 0 and 1 are route processors, the others line cards.
uint64_t platform_node_card_type(uint32_t nodeid, uint32_t *card_type)
{
    *card_type = (nodeid >> 16) < 2 ? PLATFORM_CARD_RP : PLATFORM_CARD_LC;
    return 0;
}
uint64_t nodeid_to_str_external(uint32_t nodeid, char *buf, size_t len)
{
    snprintf(buf, len, "0/%u/CPU0", nodeid >> 16);
    return 0;
}
uint64_t nodeid_from_InternalEtherIPAddr(uint32_t ipv4, uint32_t *nodeid)
{
    if ((ipv4 >> 24) != 127)
        return 1;
    *nodeid = (ipv4 >> 8 & 0xff) << 16;
    return 0;
}
int32_t instcomm_create_filepath_dirs(const char *path)
{
    return mkdir(path, 0755) == 0 ? 0 : -1;
}
int instcomm_log(const char *, ...)
{
    return 0;
}
}

namespace swd
{
uint64_t clock_slice_ns(uint64_t)
{
    return 0;
}
void clock_sleep(uint64_t ns)
{
    fuzz_clock_advance(ns);
}
bool wall_now(timespec &out)
{
    out = timespec{static_cast<time_t>(g_now / 1000000000ULL), 0};
    return true;
}
// The rename alone: the fuzzer's files are thrown away, their flush would
// only slow it.
int sync_and_rename(int, int dir_fd, const std::string &tmp, const std::string &name, WriteStage *)
{
    return ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) == 0 ? 0 : errno;
}
namespace detail
{
// Callbacks would run on the caller's loop: none is attached.
int post_item(reactor_t *, std::unique_ptr<PostItem>)
{
    return 0;
}
} // namespace detail
} // namespace swd
