// The framing and the message table of the command-client interface: what
// both sides read from and write to a message, with no transport.
#include "capi_core.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace swd::capi
{

namespace
{

// Gives a typed encoder the untyped signature that Message stores. The encoder is a template
// argument, so each instance is an ordinary function whose address fits the table. Nothing checks
// that rec really points to a T; the caller must pair record and message correctly.
template <typename T, uint64_t (*E)(const T *, void *, uint64_t, wirec_span *, uint32_t *, uint32_t)>
uint64_t enc(const void *rec, void *buf, uint64_t room)
{
    return E(static_cast<const T *>(rec), buf, room, nullptr, nullptr, 0);
}

// Allocates with wirec_plain_alloc, so what it decodes has to be released by rel below, which
// passes the matching wirec_plain_free.
template <typename T, int32_t (*D)(T *, const void *, uint64_t, wirec_alloc_fn, void *, uint32_t)>
int32_t dec(void *rec, const void *data, uint64_t len)
{
    return D(static_cast<T *>(rec), data, len, wirec_plain_alloc, nullptr, 0);
}

template <typename T, void (*F)(T *, wirec_free_fn, void *, uint32_t)> void rel(void *rec)
{
    F(static_cast<T *>(rec), wirec_plain_free, nullptr, 0);
}

// Fills Message in member order. Record size, encoder, decoder and release all derive from the one
// T, so they cannot disagree. T must be a bare type name, since the codec names are pasted from
// it.
#define CAPI_MESSAGE(fn, op, short_name, size, T)                                                                      \
    Message                                                                                                            \
    {                                                                                                                  \
        fn, op, short_name, size, sizeof(T), enc<T, T##_encode_ext>, dec<T, T##_decode_ext>, rel<T, T##_free_ext>      \
    }

} // namespace

namespace msg
{
// Function numbers count per direction: 1 is query_choice_req towards the client but
// query_choice_resp towards the daemon. The extern declarations in the header give these constants
// external linkage, which a namespace-scope const would otherwise lack.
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
// The largest first buffer of the table. A longer operation start still works, through the second
// encoding in send_message.
const Message install_operation_start = CAPI_MESSAGE(3, "instmgr_install_operation_start", "install_operation_start",
                                                     9482, wirec_instcmd_install_operation_start);
const Message print_status_info_req = CAPI_MESSAGE(5, "instmgr_print_status_info_req", "print_status_info_req", 1102,
                                                   wirec_instmgr_print_status_info_req);
const Message get_password_resp =
    CAPI_MESSAGE(6, "instmgr_get_password_resp", "get_password_resp", 1090, wirec_instcmd_get_password_resp);
} // namespace msg

// Use this for messages going to the client and to_daemon for the other way; the wrong one can
// return a valid entry with another record type. Callers must expect nullptr.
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

// 4 has no message in this direction and falls to the default.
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

// The header is encoded first because its length fixes where the payload starts. Nothing is
// allocated: the caller compares the result with size and calls again with more room if needed.
uint64_t encode_frame(uint8_t *buf, uint64_t size, const wirec_capi_header &h, const Message &m, const void *rec)
{
    // With no room past the length word, the encoder gets a null buffer and room 0 and is used
    // just for its length.
    uint64_t hlen =
        wirec_capi_header_encode_ext(&h, size > 4 ? buf + 4 : nullptr, size > 4 ? size - 4 : 0, nullptr, nullptr, 0);
    // Keeps the payload offset, 4 + hlen, within 32 bits.
    if (hlen == 0 || hlen > UINT32_MAX - 4)
        return 0;
    uint64_t off = 4 + hlen;
    // With size 1090, a header of 60 and a payload of 2000, the payload starts at 64 and has 1026
    // bytes of room; the function returns 2064. If the header alone fills the buffer, the payload
    // is measured with a null buffer.
    uint64_t plen = m.encode(rec, off < size ? buf + off : nullptr, off < size ? size - off : 0);
    // Holds the whole frame to a 32-bit length, which is what msgchan_send takes.
    if (plen > UINT32_MAX - off)
        return 0;
    // Most significant byte first: a header of 300 bytes is written as 00 00 01 2c. The payload's
    // length is not stored; the receiver derives it from the message size.
    if (size >= 4) {
        buf[0] = uint8_t(hlen >> 24);
        buf[1] = uint8_t(hlen >> 16);
        buf[2] = uint8_t(hlen >> 8);
        buf[3] = uint8_t(hlen);
    }
    return off + plen;
}

// payload and payload_len are set on Frame::ok alone. They stay usable just as long as buf does,
// since nothing is copied.
Frame parse_frame(const Traces &t, const uint8_t *buf, uint32_t size, Header &out, const uint8_t *&payload,
                  uint32_t &payload_len)
{
    uint32_t hlen = 0;
    // size is tested before size - 4 is computed, as the unsigned subtraction would wrap for a
    // short message. In a message of 100 bytes a header of 96 is accepted with an empty payload,
    // and 97 is refused.
    if (size >= 4)
        hlen = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | uint32_t(buf[3]);
    // The header must lie inside the message, after the length word.
    if (size < 4 || hlen > size - 4) {
        // Both numbers are printed as signed, so a length word of ffffffff shows as -1. For a
        // message under 4 bytes the header length shows as 0.
        trace(t.error,
              "message has invalid header len (header_len = %d, msg_size=%d).\nMessage: ", static_cast<int>(hlen),
              static_cast<int>(size));
        return Frame::bad_length;
    }
    // Decodes straight into out, whose destructor releases the header on success and failure
    // alike. Pass a fresh Header for each message.
    if (wirec_capi_header_decode_ext(&out.h, buf + 4, hlen, wirec_plain_alloc, nullptr, 0) != 0) {
        std::string dump = "decode of CAPI message header failed (header_len = " + std::to_string(hlen) +
                           ", cnt=" + std::to_string(size) + ").\nHeader: ";
        for (uint32_t i = 0; i < hlen; ++i) {
            char hex[8];
            // "%2x " pads with a space, not a zero: the byte 05 prints as " 5 ".
            snprintf(hex, sizeof hex, "%2x ", buf[4 + i]);
            dump += hex;
        }
        dump += "\n";
        // The dump is passed as an argument, not as the format, and trace() cuts it at its own
        // line size.
        trace(t.error, "%s", dump.c_str());
        return Frame::bad_header;
    }
    payload = buf + 4 + hlen;
    payload_len = size - 4 - hlen;
    return Frame::ok;
}

// The record starts zeroed. A failed allocation is not reported here but by decode(). m is kept by
// reference and must outlive the object, as the constants in msg do.
Payload::Payload(const Message &m) : m_(m), rec_(calloc(1, m.record_size)) {}

Payload::~Payload()
{
    // Fields are released only once a decode was attempted; the record itself is freed either way.
    if (rec_ && decoded_)
        m_.release(rec_);
    free(rec_);
}

int Payload::decode(const uint8_t *data, uint32_t len)
{
    if (rec_ == nullptr)
        return WIREC_ERR_NO_MEMORY;
    // Set before the call so that whatever a failing decode had already allocated is still
    // released by the destructor. Decode once per object: a second call would write over the first
    // result without releasing it.
    decoded_ = true;
    return m_.decode(rec_, data, len);
}

// Copies the texts, so the Peer can outlive the decoded header.
void take_peer(const wirec_capi_header &h, Peer &p)
{
    p.pid = h.pid;
    p.address = h.address;
    // The flag keeps an absent version apart from one sent empty, since both leave an empty
    // string. It also guards the assignment below, because a std::string must not be given a null
    // pointer.
    p.has_version = WIREC_HAS(&h, 8) && h.version != nullptr;
    p.version = p.has_version ? h.version : "";
    p.has_argv0 = WIREC_HAS(&h, 9) && h.argv0 != nullptr;
    p.argv0 = p.has_argv0 ? h.argv0 : "";
}

// The comparison is exact, and a handshake without a service name is a mismatch.
bool service_matches(const Traces &t, const wirec_capi_header &h, const std::string &expected)
{
    const char *got = WIREC_HAS(&h, 5) ? h.service : nullptr;
    if (got != nullptr && expected == got)
        return true;
    // The first value printed is the name expected here and the last is the one received, with
    // "(null)" standing in when there was none.
    trace(t.error,
          "CAPI handshake failed in server-name checking (client-string, client-string-static, server-string) = "
          "(%s, instmgr, %s)",
          expected.c_str(), got ? got : "(null)");
    return false;
}

} // namespace swd::capi
