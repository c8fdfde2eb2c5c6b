// What the two sides of the command-client interface share: the framing of a
// message (a 32-bit big-endian header length, the `wirec_capi_header`, the
// payload), the table of messages and their payload codecs, the send steps,
// the receive checks, the handle lock and the trace buffers. Compiled into
// libswctl_server and libswctl_client alike (hidden in both).
#pragma once

#include "capi.h"
#include "msgchan.h"
#include "ringlog.h"
#include "swctl_wire.h"
#include "wirec_capi.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace swd::capi
{

inline constexpr const char *k_service = "instmgr";
inline constexpr const char *k_version = "0.0.1";
inline constexpr uint32_t k_localhost = 0x7f000001u;

// Codes handed to the owner's callbacks.
enum Code : int32_t {
    k_failed = -1,
    k_no_memory = -4,
    k_bad_header = -7,
    k_bad_payload = -8,
    k_send_failed = -9,
    k_recv_failed = -10,
    k_ds_refused = -13,
    k_not_ready = -18,
    k_too_long = -21, // an operation start longer than the daemon reads
};

// The largest message the daemon reads from an admitted client (past its
// 64 KiB limit it still reads, and answers, an operation start up to this):
// a longer one ends the connection, so the client does not send it.
inline constexpr uint32_t k_admitted_channel_max = 1024 * 1024;

// One message of the interface and its payload codec.
struct Message {
    uint32_t function;
    const char *op;         // send operation, e.g. "instmgr_instcmd_console_message"
    const char *short_name; // e.g. "instcmd_console_message"
    uint32_t initial_size;  // first send buffer: length word, header and payload
    size_t record_size;
    uint64_t (*encode)(const void *rec, void *buf, uint64_t room);
    int32_t (*decode)(void *rec, const void *data, uint64_t len);
    void (*release)(void *rec);
};

// Daemon-to-client messages by function number (1 to 5) and client-to-daemon
// ones (1, 2, 3, 5, 6); nullptr for a number neither side uses.
const Message *to_client(uint32_t function);
const Message *to_daemon(uint32_t function);

// The messages by name, for the send operations.
namespace msg
{
extern const Message query_choice_req, query_yesno_req, console_message, release, get_password_req;
extern const Message query_choice_resp, query_yesno_resp, install_operation_start, print_status_info_req,
    get_password_resp;
} // namespace msg

// The four trace buffers of a handle (info, error, connection, sequence
// chart). Each is opened once per handle and closed with it.
struct Traces {
    ringlog_handle_t info = nullptr;
    ringlog_handle_t error = nullptr;
    ringlog_handle_t conn = nullptr;
    ringlog_handle_t msc = nullptr;
};

struct TraceNames {
    const char *info, *error, *conn, *msc, *dir_key, *format_id;
    uint32_t points;
};
extern const TraceNames server_traces, client_traces;

// Opens the info, error and connection buffers not yet open (a failure
// leaves one unset) and enables their configuration on the loop.
void open_traces(Traces &t, const TraceNames &n, ringlog_handle_t parent, ringlog_handle_t info_parent,
                 reactor_t *loop);
// Opens the sequence-chart buffer when not yet open; its first line names
// the process.
void open_msc(Traces &t, const TraceNames &n, reactor_t *loop);
void close_traces(Traces &t);
void trace(ringlog_handle_t h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A sequence number unique within the process.
uint32_t next_sequence();
// The address a connection reports in its handshake: the channel's own end,
// and the process's node address while that is unknown (0 or 127.0.0.1).
uint32_t local_address(msgchan_handle_t *ch);
// Sequence-chart event of a send or a dispatched receipt.
void msc_event(ringlog_handle_t msc, const char *what, const char *name, uint32_t address, uint32_t pid,
               uint32_t sequence);

// A handle's lock: try first, announce the wait to the blocking markers when
// it is taken, then block.
class HandleLock
{
  public:
    HandleLock(std::recursive_mutex &mu, const char *what);
    void unlock() { lk_.unlock(); }
    void lock();

  private:
    std::unique_lock<std::recursive_mutex> lk_;
    const char *what_;
};

// The header fields of one outgoing message.
struct SendHeader {
    uint32_t request_id = 0;
    int32_t status = 0;
    uint8_t final_flag = 0;
    bool question = false;
    bool answer = false;
    bool secret = false;   // the payload holds a password: wipe every copy we free
    uint32_t max_body = 0; // a longer message (length word aside) is not sent: k_too_long; 0 no limit
};

// Encodes the header and the payload record into buf of `size` bytes (the
// header-length word, the header, the payload); the full length, or 0 when an
// encoder failed. A length beyond `size` asks for a buffer that large.
uint64_t encode_frame(uint8_t *buf, uint64_t size, const wirec_capi_header &h, const Message &m, const void *rec);

// Encodes and sends one message on a connected channel (the caller holds the
// handle's lock and has checked the connection): 0 sent, -1 not sent, -3
// flow controlled. The buffer belongs to the channel once sent and comes
// back in the send-completion event.
int send_message(msgchan_handle_t *ch, const Traces &t, const Message &m, const void *rec, const SendHeader &hdr);

// A decoded header (released with the object).
class Header
{
  public:
    Header() = default;
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
    ~Header() { wirec_capi_header_free_ext(&h, wirec_plain_free, nullptr, 0); }
    wirec_capi_header h{};
    bool has(int k) const { return WIREC_HAS(&h, k) != 0; }
};

enum class Frame { ok, bad_length, bad_header };

// Checks and splits a received message: the length word must leave room for
// itself (size >= 4) and the header must lie inside the message (H <= size -
// 4). bad_length: dropped, the connection stays; bad_header: the header
// cannot be decoded. On ok, payload/payload_len point into buf.
Frame parse_frame(const Traces &t, const uint8_t *buf, uint32_t size, Header &out, const uint8_t *&payload,
                  uint32_t &payload_len);

// A decoded payload record (released with its codec; a password is wiped).
class Payload
{
  public:
    explicit Payload(const Message &m);
    Payload(const Payload &) = delete;
    Payload &operator=(const Payload &) = delete;
    ~Payload();
    // 0, or the codec's negative result.
    int decode(const uint8_t *data, uint32_t len);
    const void *get() const { return rec_; }

  private:
    const Message &m_;
    void *rec_ = nullptr;
    bool decoded_ = false;
};

// The peer texts taken from a handshake.
struct Peer {
    uint64_t pid = 0;
    uint32_t address = 0;
    std::string version, argv0;
    bool has_version = false, has_argv0 = false;
};
void take_peer(const wirec_capi_header &h, Peer &p);
// True when the handshake names the expected service; traces the mismatch.
bool service_matches(const Traces &t, const wirec_capi_header &h, const std::string &expected);

// Frees a buffer that held a message, wiping it first when it held a secret.
void free_wiped(void *buf, size_t size);

// Removes and frees every pending entry.
void clear_table(capi_table_t &t);

} // namespace swd::capi
