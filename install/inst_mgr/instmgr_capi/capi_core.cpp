// Framing, message table, send steps and receive checks of the command-client
// interface, shared by its server and client libraries.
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

namespace
{

template <typename T, uint64_t (*E)(const T *, void *, uint64_t, wirec_span *, uint32_t *, uint32_t)>
uint64_t enc(const void *rec, void *buf, uint64_t room)
{
    return E(static_cast<const T *>(rec), buf, room, nullptr, nullptr, 0);
}

template <typename T, int32_t (*D)(T *, const void *, uint64_t, wirec_alloc_fn, void *, uint32_t)>
int32_t dec(void *rec, const void *data, uint64_t len)
{
    return D(static_cast<T *>(rec), data, len, wirec_plain_alloc, nullptr, 0);
}

template <typename T, void (*F)(T *, wirec_free_fn, void *, uint32_t)> void rel(void *rec)
{
    F(static_cast<T *>(rec), wirec_plain_free, nullptr, 0);
}

#define CAPI_MESSAGE(fn, op, short_name, size, T)                                                                      \
    Message                                                                                                            \
    {                                                                                                                  \
        fn, op, short_name, size, sizeof(T), enc<T, T##_encode_ext>, dec<T, T##_decode_ext>, rel<T, T##_free_ext>      \
    }

} // namespace

namespace msg
{
const Message query_choice_req = CAPI_MESSAGE(1, "instmgr_instcmd_query_choice_req", "instcmd_query_choice_req", 1358,
                                              wirec_instcmd_query_choice_req);
const Message query_yesno_req =
    CAPI_MESSAGE(2, "instmgr_instcmd_query_yesno_req", "instcmd_query_yesno_req", 1092, wirec_instcmd_query_yesno_req);
const Message console_message =
    CAPI_MESSAGE(3, "instmgr_instcmd_console_message", "instcmd_console_message", 1090, wirec_instcmd_console_message);
const Message release = CAPI_MESSAGE(4, "instmgr_instcmd_release", "instcmd_release", 830, wirec_instcmd_release);
const Message get_password_req =
    CAPI_MESSAGE(5, "instmgr_get_password_req", "get_password_req", 1090, wirec_instcmd_get_password_req);
const Message query_choice_resp =
    CAPI_MESSAGE(1, "instmgr_query_choice_resp", "query_choice_resp", 834, wirec_instcmd_query_choice_resp);
const Message query_yesno_resp =
    CAPI_MESSAGE(2, "instmgr_query_yesno_resp", "query_yesno_resp", 1092, wirec_instcmd_query_yesno_resp);
const Message install_operation_start = CAPI_MESSAGE(3, "instmgr_install_operation_start", "install_operation_start",
                                                     9482, wirec_instcmd_install_operation_start);
const Message print_status_info_req = CAPI_MESSAGE(5, "instmgr_print_status_info_req", "print_status_info_req", 1102,
                                                   wirec_instmgr_print_status_info_req);
const Message get_password_resp =
    CAPI_MESSAGE(6, "instmgr_get_password_resp", "get_password_resp", 1090, wirec_instcmd_get_password_resp);
} // namespace msg

const Message *to_client(uint32_t function)
{
    switch (function) {
    case 1:
        return &msg::query_choice_req;
    case 2:
        return &msg::query_yesno_req;
    case 3:
        return &msg::console_message;
    case 4:
        return &msg::release;
    case 5:
        return &msg::get_password_req;
    default:
        return nullptr;
    }
}

const Message *to_daemon(uint32_t function)
{
    switch (function) {
    case 1:
        return &msg::query_choice_resp;
    case 2:
        return &msg::query_yesno_resp;
    case 3:
        return &msg::install_operation_start;
    case 5:
        return &msg::print_status_info_req;
    case 6:
        return &msg::get_password_resp;
    default:
        return nullptr;
    }
}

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

void open_one(ringlog_handle_t &slot, const char *name, const TraceNames &n, ringlog_handle_t parent, reactor_t *loop)
{
    if (slot != nullptr)
        return;
    ringlog_handle_t h = nullptr;
    if (ringlog_open(name, 4096, n.points, n.dir_key, n.format_id, parent, &h) != 0)
        return;
    if (loop)
        ringlog_enable_configuration(h, loop);
    slot = h;
}

std::atomic<uint32_t> g_sequence{0};
std::atomic<uint32_t> g_node_address{0};

} // namespace

void open_traces(Traces &t, const TraceNames &n, ringlog_handle_t parent, ringlog_handle_t info_parent, reactor_t *loop)
{
    open_one(t.info, n.info, n, info_parent, loop);
    open_one(t.error, n.error, n, parent, loop);
    open_one(t.conn, n.conn, n, nullptr, loop);
}

void open_msc(Traces &t, const TraceNames &n, reactor_t *loop)
{
    if (t.msc != nullptr)
        return;
    open_one(t.msc, n.msc, n, nullptr, loop);
    if (t.msc)
        trace(t.msc, "process %s (pid %d)", program_invocation_short_name, static_cast<int>(getpid()));
}

void close_traces(Traces &t)
{
    for (ringlog_handle_t *h : {&t.info, &t.error, &t.conn, &t.msc}) {
        ringlog_close(*h);
        *h = nullptr;
    }
}

void trace(ringlog_handle_t h, const char *fmt, ...)
{
    if (h == nullptr)
        return;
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
    if (address == k_localhost)
        trace(msc, "%s %s $n/%u/%u", what, name, pid, sequence);
    else
        trace(msc, "%s %s %x/%u/%u", what, name, address, pid, sequence);
}

HandleLock::HandleLock(std::recursive_mutex &mu, const char *what) : lk_(mu, std::defer_lock), what_(what)
{
    lock();
}

void HandleLock::lock()
{
    if (lk_.try_lock())
        return;
    thrmark_set_mutex_block(lk_.mutex(), what_, __LINE__);
    lk_.lock();
    thrmark_unset_mutex_block();
}

namespace
{

// Encodes header and payload into buf of `size` bytes; the full length, or
// 0 when an encoder failed.
uint64_t encode_into(uint8_t *buf, uint64_t size, const wirec_capi_header &h, const Message &m, const void *rec)
{
    uint64_t hlen =
        wirec_capi_header_encode_ext(&h, size > 4 ? buf + 4 : nullptr, size > 4 ? size - 4 : 0, nullptr, nullptr, 0);
    if (hlen == 0 || hlen > UINT32_MAX - 4)
        return 0;
    uint64_t off = 4 + hlen;
    uint64_t plen = m.encode(rec, off < size ? buf + off : nullptr, off < size ? size - off : 0);
    if (plen > UINT32_MAX - off)
        return 0;
    if (size >= 4) {
        buf[0] = uint8_t(hlen >> 24);
        buf[1] = uint8_t(hlen >> 16);
        buf[2] = uint8_t(hlen >> 8);
        buf[3] = uint8_t(hlen);
    }
    return off + plen;
}

} // namespace

int send_message(msgchan_handle_t *ch, const Traces &t, const Message &m, const void *rec, const SendHeader &hdr)
{
    wirec_capi_header h{};
    h.function = m.function;
    h.sequence = next_sequence();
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
    uint64_t need = encode_into(buf, size, h, m, rec);
    if (need == 0) {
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
        if (hdr.secret)
            free_wiped(buf, size);
        else
            free(buf);
        if (bigger == nullptr) {
            trace(t.error, "CAPI ERROR:%s(): out of memory.", m.op);
            return -1;
        }
        buf = bigger;
        if (encode_into(buf, need, h, m, rec) != need) {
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
    int rc = msgchan_send(ch, buf, static_cast<uint32_t>(need), hdr.request_id);
    if (rc == 0) {
        trace(t.info, "CAPI=%p %s(): msgchan_send() invoked succesfully.", static_cast<void *>(ch), m.op);
        msc_event(t.msc, "send", m.op, g_node_address.load(), static_cast<uint32_t>(getpid()), h.sequence);
        return 0;
    }
    drop();
    if (rc == -2) {
        trace(t.error, "%s(): msgchan_send() returned error.", m.op);
        return -1;
    }
    trace(t.error, "%s(): msgchan_send() returned flow control.", m.op);
    return -3;
}

Frame parse_frame(const Traces &t, const uint8_t *buf, uint32_t size, Header &out, const uint8_t *&payload,
                  uint32_t &payload_len)
{
    uint32_t hlen = 0;
    if (size >= 4)
        hlen = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | uint32_t(buf[3]);
    // The header must lie inside the message, after the length word.
    if (size < 4 || hlen > size - 4) {
        trace(t.error,
              "message has invalid header len (header_len = %d, msg_size=%d).\nMessage: ", static_cast<int>(hlen),
              static_cast<int>(size));
        return Frame::bad_length;
    }
    if (wirec_capi_header_decode_ext(&out.h, buf + 4, hlen, wirec_plain_alloc, nullptr, 0) != 0) {
        std::string dump = "decode of CAPI message header failed (header_len = " + std::to_string(hlen) +
                           ", cnt=" + std::to_string(size) + ").\nHeader: ";
        for (uint32_t i = 0; i < hlen; ++i) {
            char hex[8];
            snprintf(hex, sizeof hex, "%2x ", buf[4 + i]);
            dump += hex;
        }
        dump += "\n";
        trace(t.error, "%s", dump.c_str());
        return Frame::bad_header;
    }
    payload = buf + 4 + hlen;
    payload_len = size - 4 - hlen;
    return Frame::ok;
}

Payload::Payload(const Message &m) : m_(m), rec_(calloc(1, m.record_size)) {}

Payload::~Payload()
{
    if (rec_ && decoded_)
        m_.release(rec_);
    free(rec_);
}

int Payload::decode(const uint8_t *data, uint32_t len)
{
    if (rec_ == nullptr)
        return WIREC_ERR_NO_MEMORY;
    decoded_ = true;
    return m_.decode(rec_, data, len);
}

void take_peer(const wirec_capi_header &h, Peer &p)
{
    p.pid = h.pid;
    p.address = h.address;
    p.has_version = WIREC_HAS(&h, 8) && h.version != nullptr;
    p.version = p.has_version ? h.version : "";
    p.has_argv0 = WIREC_HAS(&h, 9) && h.argv0 != nullptr;
    p.argv0 = p.has_argv0 ? h.argv0 : "";
}

bool service_matches(const Traces &t, const wirec_capi_header &h, const std::string &expected)
{
    const char *got = WIREC_HAS(&h, 5) ? h.service : nullptr;
    if (got != nullptr && expected == got)
        return true;
    trace(t.error,
          "CAPI handshake failed in server-name checking (client-string, client-string-static, server-string) = "
          "(%s, instmgr, %s)",
          expected.c_str(), got ? got : "(null)");
    return false;
}

void free_wiped(void *buf, size_t size)
{
    if (buf)
        explicit_bzero(buf, size);
    free(buf);
}

void clear_table(capi_table_t &t)
{
    while (capi_table_entry_t *e = capi_table_remove_next(&t))
        free(e);
}

} // namespace swd::capi
