// Trace buffers, sequence numbers, the handle lock and the send steps of the
// command-client interface, shared by its server and client libraries.
#include "capi_core.hpp"

#include "thrmark.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace swd::capi
{

// The values are matched to the members of TraceNames by position, so a member inserted in the
// middle shifts the ones after it in both tables.
const TraceNames server_traces = {"instmgr_capi_server_info",
                                  "instmgr_capi_server_error",
                                  "instmgr_capi_server_conn",
                                  "instmgr_capi_server_msc",
                                  "libswctl_server_ringlog_dir",
                                  "7f6dfd083fc3e4fe5e64cf980911672c",
                                  125};
const TraceNames client_traces = {"instmgr_capi_info",
                                  "instmgr_capi_error",
                                  "instmgr_capi_conn",
                                  "instmgr_capi_msc",
                                  "libswctl_client_ringlog_dir",
                                  "f7b172c7f0257d37eeabcf2d0d44ad89",
                                  123};

namespace
{

// The slot is written after a successful open and otherwise stays null. trace() skips a null
// handle, so a failed open silences that buffer without failing the caller, and a later call tries
// again.
void open_one(ringlog_handle_t &slot, const char *name, const TraceNames &n, ringlog_handle_t parent, reactor_t *loop)
{
    if (slot != nullptr)
        return;
    ringlog_handle_t h = nullptr;
    if (ringlog_open(name, 4096, n.points, n.dir_key, n.format_id, parent, &h) != 0)
        return;
    // Without a loop the buffer is still opened and used, but its configuration is not enabled.
    if (loop)
        ringlog_enable_configuration(h, loop);
    slot = h;
}

// Shared by the handles of the process. It starts at 0 and is incremented before use, so the first
// message gets number 1.
std::atomic<uint32_t> g_sequence{0};
// Written by local_address and read by send_message for its chart events; 0 until a connection has
// reported an IPv4 address.
std::atomic<uint32_t> g_node_address{0};

} // namespace

// The info buffer has a parent of its own, the error buffer takes the general one and the
// connection buffer has none.
void open_traces(Traces &t, const TraceNames &n, ringlog_handle_t parent, ringlog_handle_t info_parent, reactor_t *loop)
{
    open_one(t.info, n.info, n, info_parent, loop);
    open_one(t.error, n.error, n, parent, loop);
    open_one(t.conn, n.conn, n, nullptr, loop);
}

void open_msc(Traces &t, const TraceNames &n, reactor_t *loop)
{
    // Returning here keeps the process line to one per opened buffer, however often this is
    // called.
    if (t.msc != nullptr)
        return;
    open_one(t.msc, n.msc, n, nullptr, loop);
    if (t.msc)
        trace(t.msc, "process %s (pid %d)", program_invocation_short_name, static_cast<int>(getpid()));
}

void close_traces(Traces &t)
{
    // Resetting the slots turns later trace() calls on them into no-ops and lets open_traces and
    // open_msc open them again.
    for (ringlog_handle_t *h : {&t.info, &t.error, &t.conn, &t.msc}) {
        ringlog_close(*h);
        *h = nullptr;
    }
}

void trace(ringlog_handle_t h, const char *fmt, ...)
{
    if (h == nullptr)
        return;
    // Longer text is cut to 1023 characters. The header dump of parse_frame takes three characters
    // a byte, so roughly its first 300 bytes are kept.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ringlog_trace_text(h, 0, RINGLOG_LEVEL_INFO, line);
}

uint32_t next_sequence()
{
    return ++g_sequence;
}

// Returns the channel's own address, or 0 when the channel reports no IPv4 end. As a side effect
// it may set the node address: a loopback address is stored at first and replaced by the first
// other one, which then stays.
uint32_t local_address(msgchan_handle_t *ch)
{
    msgchan_endpoint_t ep{};
    uint32_t addr = 0;
    if (msgchan_get_local_endpoint(ch, &ep) == 0 && (ep.presence & MSGCHAN_EP_IPV4))
        addr = ep.ipv4;
    uint32_t node = g_node_address.load();
    if ((node == 0 || node == k_localhost) && addr != 0)
        g_node_address.store(addr);
    return addr;
}

void msc_event(ringlog_handle_t msc, const char *what, const char *name, uint32_t address, uint32_t pid,
               uint32_t sequence)
{
    if (msc == nullptr)
        return;
    // With pid 42 and sequence 7, the loopback address gives "$n/42/7" and address 0x1234 gives
    // "1234/42/7".
    if (address == k_localhost)
        trace(msc, "%s %s $n/%u/%u", what, name, pid, sequence);
    else
        trace(msc, "%s %s %x/%u/%u", what, name, address, pid, sequence);
}

// defer_lock builds the guard without taking the mutex, so that lock() can make its first attempt
// without blocking.
HandleLock::HandleLock(std::recursive_mutex &mu, const char *what) : lk_(mu, std::defer_lock), what_(what)
{
    lock();
}

// The mutex is recursive, so a thread that already holds it through another guard succeeds at the
// first try. Calling this on a guard that already owns the mutex throws std::system_error;
// unlock() has to come first.
void HandleLock::lock()
{
    if (lk_.try_lock())
        return;
    // The marker covers just the blocking wait and is cleared once the mutex is held.
    thrmark_set_mutex_block(lk_.mutex(), what_, __LINE__);
    lk_.lock();
    thrmark_unset_mutex_block();
}

// Encodes into a buffer of the message's usual size, encodes again into an exact one if that was
// too small, then hands the buffer to the channel. Until the channel accepts it, each exit frees
// it.
int send_message(msgchan_handle_t *ch, const Traces &t, const Message &m, const void *rec, const SendHeader &hdr)
{
    wirec_capi_header h{};
    h.function = m.function;
    // Taken before encoding, so a message that fails later still uses up its number and the
    // sequence can show gaps.
    h.sequence = next_sequence();
    // Presence marks of the header: a plain message carries 1 and 10, a question adds 2, and an
    // answer adds 2, 3 and 4.
    WIREC_SET(&h, 1);
    WIREC_SET(&h, 10);
    if (hdr.question || hdr.answer) {
        h.request_id = hdr.request_id;
        WIREC_SET(&h, 2);
    }
    if (hdr.answer) {
        h.status = hdr.status;
        h.final = hdr.final_flag;
        WIREC_SET(&h, 3);
        WIREC_SET(&h, 4);
    }
    uint64_t size = m.initial_size;
    auto *buf = static_cast<uint8_t *>(malloc(size));
    if (buf == nullptr) {
        trace(t.error, "CAPI ERROR:%s(): out of memory.", m.op);
        return -1;
    }
    // need is the full length even when it did not fit. A console message starts with 1090 bytes;
    // if this returns 3000, a 3000-byte buffer is allocated and encoded afresh.
    uint64_t need = encode_frame(buf, size, h, m, rec);
    if (need == 0) {
        // The payload may already be partly written when an encoder fails, so a secret is wiped
        // here as well.
        if (hdr.secret)
            free_wiped(buf, size);
        else
            free(buf);
        trace(t.error, "CAPI ERROR:%s(): invalid header or payload length.", m.op);
        return -1;
    }
    if (need > size) {
        // A fresh buffer rather than realloc, so that a secret leaves no copy.
        auto *bigger = static_cast<uint8_t *>(malloc(need));
        // The old buffer goes before the new one is checked, so running out of memory leaves
        // nothing behind.
        if (hdr.secret)
            free_wiped(buf, size);
        else
            free(buf);
        if (bigger == nullptr) {
            trace(t.error, "CAPI ERROR:%s(): out of memory.", m.op);
            return -1;
        }
        buf = bigger;
        // The second pass must give exactly the length the buffer was made for; another value
        // means the frame cannot be relied on.
        if (encode_frame(buf, need, h, m, rec) != need) {
            free_wiped(buf, need);
            trace(t.error, "%s(): 2nd attempt error while encoding.", m.op);
            return -1;
        }
    }
    auto drop = [&] {
        if (hdr.secret)
            free_wiped(buf, need);
        else
            free(buf);
    };
    // The length word is not counted: a max_body of 1048576 lets through a frame of 1048580 bytes.
    if (hdr.max_body != 0 && need - 4 > hdr.max_body) {
        drop();
        trace(t.error, "%s(): message of %lu bytes is longer than the peer reads.", m.op,
              static_cast<unsigned long>(need - 4));
        return k_too_long;
    }
    // encode_frame keeps the total within 32 bits, so the cast loses nothing. After a 0 the buffer
    // is the channel's and must not be touched here; the wiping of a secret then falls to whoever
    // frees it on completion.
    int rc = msgchan_send(ch, buf, static_cast<uint32_t>(need), hdr.request_id);
    if (rc == 0) {
        trace(t.info, "CAPI=%p %s(): msgchan_send() invoked succesfully.", static_cast<void *>(ch), m.op);
        msc_event(t.msc, "send", m.op, g_node_address.load(), static_cast<uint32_t>(getpid()), h.sequence);
        return 0;
    }
    // A refused send leaves the buffer with us. -2 is reported as -1, and any other nonzero result
    // as flow control.
    drop();
    if (rc == -2) {
        trace(t.error, "%s(): msgchan_send() returned error.", m.op);
        return -1;
    }
    trace(t.error, "%s(): msgchan_send() returned flow control.", m.op);
    return -3;
}

void free_wiped(void *buf, size_t size)
{
    // explicit_bzero is used because a plain memset just before free may be optimised away. size
    // must not exceed the allocation.
    if (buf)
        explicit_bzero(buf, size);
    free(buf);
}

void clear_table(capi_table_t &t)
{
    // An entry is taken out of the table before it is freed, so the table does not refer to freed
    // memory.
    while (capi_table_entry_t *e = capi_table_remove_next(&t))
        free(e);
}

} // namespace swd::capi
