// The status-reporting library: a command-client connection to the daemon
// and a queue of status lines that leave in order while it is connected.
#include "instmgr_status.h"

#include "instcomm_log.h"
#include "instmgr_capi.h"
#include "noderoot.h"
#include "swd/format.hpp"
#include "swd/rc.hpp"
#include "thrmark.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <new>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace
{

constexpr uint32_t k_initialised = 0xeabdba78u;
constexpr uint64_t k_no_memory = 0x40101278ca100802ULL;

struct Line {
    uint32_t op_id;
    uint32_t category;
    std::string text;
};

struct State {
    reactor_t *loop = nullptr;
    ringlog_handle_t trace = nullptr;
    instmgr_handle_t *client = nullptr;
    std::atomic<uint32_t> connected{0};
    std::deque<Line> queue;
    pthread_mutex_t lock;
    std::atomic<uint32_t> marker{0};
};

State g;

uint64_t mutex_rc(int err)
{
    return swd::rc_errno(RC_FAC_INSTMGR, err);
}

#define STATUS_TRACE(...) instcomm_log_with_trace(g.trace, 0, RINGLOG_LEVEL_INFO, __VA_ARGS__)

// Takes the queue lock: try first, announce the wait, then block.
int take_lock()
{
    int rc = pthread_mutex_trylock(&g.lock);
    if (rc != EBUSY)
        return rc;
    thrmark_set_mutex_block(&g.lock, "instmgr_status infoQ", __LINE__);
    rc = pthread_mutex_lock(&g.lock);
    thrmark_unset_mutex_block();
    return rc;
}

uint64_t instmgr_status_enqueue_info(uint32_t op_id, uint32_t category, const char *text)
{
    Line line;
    try {
        line = Line{op_id, category, text};
    } catch (const std::bad_alloc &) {
        return k_no_memory;
    }
    if (int rc = take_lock()) {
        STATUS_TRACE("Fails to acquire infoQ lock before enqueue, ret=%d\n", rc);
        return 0;
    }
    try {
        g.queue.push_back(std::move(line));
    } catch (const std::bad_alloc &) {
        pthread_mutex_unlock(&g.lock);
        return k_no_memory;
    }
    pthread_mutex_unlock(&g.lock);
    return 0;
}

uint64_t instmgr_status_send_info_elem(const Line &line)
{
    wirec_instmgr_print_status_info_req rec{};
    rec.op_id = line.op_id;
    rec.cat = line.category;
    rec.info = const_cast<char *>(line.text.c_str());
    WIREC_SET(&rec, 1);
    WIREC_SET(&rec, 2);
    WIREC_SET(&rec, 3);
    int rc = instmgr_print_status_info_req(g.client, &rec);
    if (rc != 0)
        STATUS_TRACE("Failed to print info to instmgr, opid=%u, cat=%x, rc=%lu\n", line.op_id, line.category,
                     static_cast<unsigned long>(static_cast<int64_t>(rc)));
    return static_cast<uint64_t>(static_cast<int64_t>(rc));
}

// Sends the queued lines in order while connected, with the lock held; a
// line that cannot be sent stays at the head for the next attempt.
uint64_t flush_locked()
{
    uint64_t result = 0;
    while (g.connected.load() && !g.queue.empty()) {
        result = instmgr_status_send_info_elem(g.queue.front());
        if (result != 0)
            break;
        g.queue.pop_front();
    }
    return result;
}

uint64_t instmgr_status_send_info_in_Q()
{
    if (int rc = take_lock()) {
        STATUS_TRACE("Fails to acquire infoQ lock before dequeue, ret=%d\n", rc);
        return mutex_rc(rc);
    }
    uint64_t result = g.marker.load() == k_initialised ? flush_locked() : 0;
    pthread_mutex_unlock(&g.lock);
    return result;
}

// The client's callbacks run on the loop thread while the library may be torn
// down on another: each runs under the lock and only while the library is
// initialised, so that it never uses a closed trace or a released client.
template <typename Fn> void while_live(Fn &&fn)
{
    if (take_lock() != 0)
        return;
    if (g.marker.load() == k_initialised)
        fn();
    pthread_mutex_unlock(&g.lock);
}

void instmgr_status_lib_instmgr_connect_cb(instmgr_handle_t *, int32_t status, uint64_t)
{
    while_live([status] {
        if (status != 0) {
            STATUS_TRACE("Failed to connect to instmgr, status=%d\n", status);
            return;
        }
        g.connected = 1;
        STATUS_TRACE("instmgr_status lib connected to instmgr, status=%d\n", status);
        if (uint64_t rc = flush_locked())
            STATUS_TRACE("Failed to send status info from Q, rc=%lu\n", static_cast<unsigned long>(rc));
    });
}

void instmgr_status_lib_instmgr_disconnect_cb(instmgr_handle_t *, int32_t status, uint64_t)
{
    while_live([status] {
        STATUS_TRACE("instmgr status disconnected from instmgr, status=%d\n", status);
        g.connected = 0;
    });
}

void instmgr_status_lib_instmgr_error_cb(instmgr_handle_t *, int32_t code)
{
    while_live([code] { STATUS_TRACE("instmgr_error %d, error_code=%d\n", 83, code); });
}

void reset_state()
{
    g.loop = nullptr;
    g.trace = nullptr;
    g.client = nullptr;
    g.connected = 0;
    g.queue.clear();
    g.marker = 0;
}

} // namespace

extern "C" uint64_t instmgr_status_lib_init(ringlog_handle_t parent, reactor_t *loop)
{
    if (g.marker.load() == k_initialised) {
        STATUS_TRACE("instmgr status lib already initialized, skip init\n");
        return 0;
    }
    // The lock lives as long as the process: a connect callback still on the
    // loop thread may wait on it while another thread tears the library down.
    static int rc = [] {
        pthread_mutexattr_t attr;
        int err = pthread_mutexattr_init(&attr);
        if (err == 0) {
            err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
            if (err == 0)
                err = pthread_mutex_init(&g.lock, &attr);
            pthread_mutexattr_destroy(&attr);
        }
        return err;
    }();
    if (rc != 0)
        return mutex_rc(rc);
    g.queue.clear();
    uint64_t trc = ringlog_open("instmgr_status", 32768, 15, "instmgr_status_ringlog_dir",
                                "725e43720a6af8d1927b3ddd27bb8783", parent, &g.trace);
    if (trc != 0) {
        fputs("Failed to open ringlog for instmgr_status lib\n", stderr);
        return trc;
    }
    STATUS_TRACE("Created ringlog handle for instmgr_status\n");
    auto fail = [](uint64_t code) {
        ringlog_close(g.trace);
        reset_state();
        return code;
    };
    g.loop = loop;
    if (loop == nullptr) {
        STATUS_TRACE("Failed to init reactor instmgr_print_status\n");
        return fail(INSTMGR_STATUS_RC_NO_LOOP);
    }
    if (int crc = instmgr_handle_create(&g.client, loop, 0)) {
        STATUS_TRACE("Failed to create reactor instmgr_print_status, rc=%lu\n",
                     static_cast<unsigned long>(static_cast<int64_t>(crc)));
        return fail(static_cast<uint64_t>(static_cast<int64_t>(crc)));
    }
    instmgr_set_connect_callback(g.client, instmgr_status_lib_instmgr_connect_cb);
    instmgr_set_disconnect_callback(g.client, instmgr_status_lib_instmgr_disconnect_cb);
    instmgr_set_error_callback(g.client, instmgr_status_lib_instmgr_error_cb);
    // Initialised before the connection starts: its callbacks run only while
    // the library is.
    g.marker = k_initialised;
    if (int crc = instmgr_connect(g.client, 0)) {
        STATUS_TRACE("Failed to connect to instmgr, rc=%lu\n", static_cast<unsigned long>(static_cast<int64_t>(crc)));
        bool locked = take_lock() == 0;
        g.marker = 0;
        if (locked)
            pthread_mutex_unlock(&g.lock);
        instmgr_handle_destroy(g.client);
        return fail(static_cast<uint64_t>(static_cast<int64_t>(crc)));
    }
    return 0;
}

extern "C" uint64_t instmgr_print_status_info2(uint32_t op_id, uint32_t category, const char *fmt, ...)
{
    char text[1024] = "";
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        // A cut line keeps its line end: the operation log's next line
        // starts a line of its own.
        swd::vformat_to(text, sizeof text, fmt, ap);
        va_end(ap);
    }
    if (g.marker.load() != k_initialised) {
        STATUS_TRACE("Must initialize status lib before use, rc=%lu\n",
                     static_cast<unsigned long>(INSTMGR_STATUS_RC_NOT_INIT));
        return INSTMGR_STATUS_RC_NOT_INIT;
    }
    if (uint64_t rc = instmgr_status_enqueue_info(op_id, category, text)) {
        STATUS_TRACE("Failed to queue info, rc=%lu\n", static_cast<unsigned long>(rc));
        return rc;
    }
    return g.connected.load() ? instmgr_status_send_info_in_Q() : 0;
}

extern "C" uint64_t instmgr_status_lib_destroy(void)
{
    if (g.marker.load() != k_initialised)
        return 0;
    // The marker, queue and client change under the lock, so that a callback
    // of the client (a connect flushing the queue) on the loop thread either
    // finished before or finds the library gone; the client's memory is
    // released later on its loop.
    bool locked = take_lock() == 0;
    g.marker = 0;
    g.queue.clear();
    instmgr_handle_t *client = g.client;
    g.client = nullptr;
    g.connected = 0;
    if (locked)
        pthread_mutex_unlock(&g.lock);
    instmgr_handle_destroy(client);
    ringlog_close(g.trace);
    g.trace = nullptr;
    reset_state();
    return 0;
}

extern "C" int instmgr_is_giso_cfg_applicable(void)
{
    char rel[512];
    snprintf(rel, sizeof rel, "%s/%s", "/misc/config", "alternate_cfg.mrk");
    char path[4096];
    if (noderoot_path(path, sizeof path, rel) == nullptr)
        return 0;
    return access(path, F_OK) == 0 ? 1 : 0;
}

extern "C" void instmgr_print_status_info(void) {}
extern "C" void instmgr_print_status_info3(void) {}
extern "C" void instmgr_print_status_info4(void) {}
extern "C" void instmgr_indicate_activity(void) {}
extern "C" int instmgr_historylog_get_filename_1(void)
{
    return 0;
}
extern "C" int instmgr_historylog_get_filename_2(void)
{
    return 0;
}
extern "C" int instmgr_historylog_get_filename_3(void)
{
    return 0;
}
extern "C" int instmgr_historylog_get_filename_4(void)
{
    return 0;
}
extern "C" int instmgr_historylog_save(void)
{
    return 0;
}
