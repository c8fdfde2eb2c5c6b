// The server library in one process: what it does with malformed frames and
// handshakes from a raw channel, a failed publication, and how answers find
// their questions (with the client library as the other end).
#include "capi.h"
#include "capi_client_fixture.h"
#include "instmgr_server.h"
#include "wirec_capi.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Stands in front of the codec library's endpoint encoder so that a test can
// make an endpoint encode longer than the 15 bytes a publication holds.
namespace
{
std::atomic<bool> g_bloat{false};
}
extern "C" uint64_t wirec_msgchan_endpoint_encode_ext(const wirec_msgchan_endpoint *msg, void *buf, uint64_t size,
                                                      wirec_span *spans, uint32_t *span_count, uint32_t options)
{
    using Fn = uint64_t (*)(const wirec_msgchan_endpoint *, void *, uint64_t, wirec_span *, uint32_t *, uint32_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "wirec_msgchan_endpoint_encode_ext"));
    uint64_t n = real(msg, buf, size, spans, span_count, options);
    return g_bloat ? 16 : n;
}

namespace
{

// One frame: the length word H, the header bytes and the payload bytes.
std::string frame(uint32_t hlen_word, const std::string &header, const std::string &payload = "")
{
    std::string f(4, '\0');
    f[0] = char(hlen_word >> 24);
    f[1] = char(hlen_word >> 16);
    f[2] = char(hlen_word >> 8);
    f[3] = char(hlen_word);
    return f + header + payload;
}

std::string header(uint32_t function, const char *service = nullptr)
{
    wirec_capi_header h{};
    h.function = function;
    WIREC_SET(&h, 1);
    if (service) {
        h.service = const_cast<char *>(service);
        h.version = const_cast<char *>("0.0.1");
        h.argv0 = const_cast<char *>("raw");
        WIREC_SET(&h, 5);
        WIREC_SET(&h, 8);
        WIREC_SET(&h, 9);
    }
    std::string out(256, '\0');
    uint64_t n = wirec_capi_header_encode_ext(&h, out.data(), out.size(), nullptr, nullptr, 0);
    out.resize(n);
    return out;
}

std::string op_start_payload()
{
    char *argv[] = {const_cast<char *>("install"), const_cast<char *>("commit")};
    wirec_instcmd_install_operation_start rec{};
    rec.argv = argv;
    rec.argc = 2;
    WIREC_SET(&rec, 3);
    std::string out(256, '\0');
    out.resize(wirec_instcmd_install_operation_start_encode_ext(&rec, out.data(), out.size(), nullptr, nullptr, 0));
    return out;
}

class CapiServer : public CapiClient
{
  protected:
    void SetUp() override
    {
        CapiClient::SetUp();
        lt.run([this] {
            ASSERT_EQ(instmgr_server_handle_create(&server, lt.loop()), 0);
            instmgr_server_set_user_context(server, reinterpret_cast<uintptr_t>(this));
            instmgr_server_set_connect_callback(
                server, [](instmgr_client_handle_t *c, instmgr_server_handle_t *, int32_t status) {
                    CapiClient::events->push("server-connect " + std::to_string(status));
                    self()->conn = c;
                });
            instmgr_server_set_disconnect_callback(server, [](instmgr_client_handle_t *c, int32_t status) {
                CapiClient::events->push("server-disconnect " + std::to_string(status));
                instmgr_client_handle_destroy(c);
                self()->conn = nullptr;
            });
            instmgr_server_set_install_operation_start_callback(
                server, [](instmgr_client_handle_t *, const wirec_instcmd_install_operation_start *rec) {
                    CapiClient::events->push("server-opstart " + std::to_string(rec ? rec->argc : 0));
                });
            instmgr_server_set_query_yesno_resp_callback(server, [](instmgr_client_handle_t *,
                                                                    const wirec_instcmd_query_yesno_resp *rec,
                                                                    uint8_t fin, int32_t st, uint64_t ctx) {
                CapiClient::events->push("server-yesno yes=" + std::to_string(rec ? rec->answer_yes : 9) +
                                         " final=" + std::to_string(fin) + " status=" + std::to_string(st) +
                                         " ctx=" + std::to_string(ctx));
            });
        });
    }
    void TearDown() override
    {
        lt.run([this] {
            if (conn)
                instmgr_client_handle_destroy(conn);
            msgchan_destroy(raw);
            EXPECT_EQ(instmgr_server_handle_destroy(server), 0);
            EXPECT_EQ(instmgr_server_handle_destroy(nullptr), -1);
        });
        g_bloat = false;
        CapiClient::TearDown();
    }
    static CapiServer *self() { return static_cast<CapiServer *>(current); }

    void activate()
    {
        lt.run([this] {
            msgchan_bind_rec_t rec{};
            rec.value = 2;
            ASSERT_EQ(instmgr_server_activate(server, &rec), 0);
            ASSERT_EQ(msgchan_get_local_endpoint(instmgr_server_get_transport(server), &ep), 0);
        });
    }

    // A bare channel to the server that reports "raw-connected", "raw-lost"
    // and "raw-recv <function>".
    void connect_raw()
    {
        lt.run([this] {
            raw = msgchan_create("raw", nullptr);
            ASSERT_EQ(reactor_attach_msgchan_handle(lt.loop(), raw,
                                                    [](msgchan_handle_t *, msgchan_event_t *e) {
                                                        if (e->kind == MSGCHAN_EV_CONNECTED && !e->error)
                                                            CapiClient::events->push("raw-connected");
                                                        else if (e->kind == MSGCHAN_EV_LOST)
                                                            CapiClient::events->push("raw-lost");
                                                        else if (e->kind == MSGCHAN_EV_RECEIVED)
                                                            CapiClient::events->push("raw-recv");
                                                        if (e->kind == MSGCHAN_EV_RECEIVED ||
                                                            e->kind == MSGCHAN_EV_SEND_DONE)
                                                            free(e->buf);
                                                    }),
                      0);
            ASSERT_EQ(msgchan_connect(raw, &ep, nullptr), 0);
        });
        ASSERT_EQ(ev.next("raw-connected"), "raw-connected");
        ASSERT_EQ(ev.next("raw-recv"), "raw-recv"); // the server's INIT
    }
    void send_raw(const std::string &bytes)
    {
        void *b = malloc(bytes.size());
        memcpy(b, bytes.data(), bytes.size());
        ASSERT_EQ(msgchan_send(raw, b, static_cast<uint32_t>(bytes.size()), 0), 0);
    }

    static CapiClient *current;
    instmgr_server_handle_t *server = nullptr;
    instmgr_client_handle_t *conn = nullptr;
    msgchan_handle_t *raw = nullptr;
    msgchan_endpoint_t ep{};
};
CapiClient *CapiServer::current = nullptr;

// A header-length word that leaves no room for the header inside the message
// drops that message alone, before and after the handshake; the connection
// carries on.
TEST_F(CapiServer, HeaderLengthBeyondTheMessageIsDroppedAndConnectionStays)
{
    current = this;
    activate();
    connect_raw();
    const std::string init = header(CAPI_FUNC_INIT, "instmgr");
    const std::string start = header(3);
    const std::vector<std::string> bad = {
        std::string("\0\0", 2),                              // shorter than the length word
        frame(1, ""),                                        // H = size - 3
        frame(static_cast<uint32_t>(init.size()) + 1, init), // H = size - 3 with a header
        frame(static_cast<uint32_t>(init.size()) + 2, init), // H = size - 2
        frame(static_cast<uint32_t>(init.size()) + 4, init), // H = size
        frame(0xffffffffu, init),                            // far beyond
    };
    for (const auto &b : bad)
        send_raw(b);
    send_raw(frame(static_cast<uint32_t>(init.size()), init));
    ASSERT_EQ(ev.next("server-connect"), "server-connect 0");
    for (const auto &b : bad)
        send_raw(b);
    send_raw(frame(static_cast<uint32_t>(start.size()), start, op_start_payload()));
    ASSERT_EQ(ev.next("server-opstart"), "server-opstart 2");
    for (const auto &e : ev.all())
        EXPECT_TRUE(e.rfind("server-", 0) != 0 || e == "server-connect 0" || e == "server-opstart 2") << e;
    EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error", "message has invalid header len"), 12);
}

// A handshake naming another service completes nothing; the next message on
// the never-completed connection ends it without a callback.
TEST_F(CapiServer, HandshakeNamingAnotherServiceGivesNoConnect)
{
    current = this;
    activate();
    connect_raw();
    const std::string init = header(CAPI_FUNC_INIT, "othersvc");
    const std::string start = header(3);
    send_raw(frame(static_cast<uint32_t>(init.size()), init));
    send_raw(frame(static_cast<uint32_t>(start.size()), start, op_start_payload()));
    ASSERT_EQ(ev.next("raw-lost"), "raw-lost");
    for (const auto &e : ev.all())
        EXPECT_NE(e.rfind("server-", 0), 0u) << e;
    EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error",
                                    "CAPI handshake failed in server-name checking (client-string, "
                                    "client-string-static, server-string) = (instmgr, instmgr, othersvc)"),
              1);
}

// An endpoint that encodes to more than 15 bytes fails the activation and
// leaves the service unbound, so that a later activation starts over.
TEST_F(CapiServer, EndpointBloatFailsActivation)
{
    current = this;
    // A failed activation closes its trace buffers: hold this one open.
    ringlog_handle_t keep = nullptr;
    ASSERT_EQ(ringlog_open("instmgr_capi_server_error", 4096, 125, "libswctl_server_ringlog_dir",
                           "7f6dfd083fc3e4fe5e64cf980911672c", nullptr, &keep),
              0u);
    g_bloat = true;
    lt.run([this] {
        msgchan_bind_rec_t rec{};
        EXPECT_EQ(instmgr_server_activate(server, &rec), -1);
    });
    EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error", "endpoint bloat in instmgr_activate()"), 1);
    ringlog_close(keep);
    g_bloat = false;
    activate();
    lt.run([this] { ASSERT_EQ(instmgr_connect(h, 0), 0); });
    EXPECT_EQ(ev.next("server-connect"), "server-connect 0");
    EXPECT_EQ(ev.next("connect").substr(0, 9), "connect 0");
}

// Answers find their question by identity: a non-final answer keeps the
// question open for the next one; once the final one is in, further answers
// are dropped.
TEST_F(CapiServer, NonFinalAnswersKeepTheQuestionOpen)
{
    current = this;
    activate();
    lt.run([this] { ASSERT_EQ(instmgr_connect(h, 0), 0); });
    ASSERT_EQ(ev.next("server-connect"), "server-connect 0");
    ASSERT_EQ(ev.next("connect").substr(0, 9), "connect 0");
    wirec_instcmd_query_yesno_req q{};
    ASSERT_EQ(instmgr_instcmd_query_yesno_req(conn, &q, 41), 0);
    std::string asked = ev.next("yesno");
    uint32_t id = static_cast<uint32_t>(std::strtoul(asked.c_str() + 6, nullptr, 10));
    ASSERT_EQ(answer_yesno(id, false, 0, 0), 0);
    ASSERT_EQ(answer_yesno(id, true, 1, 0), 0);
    ASSERT_EQ(answer_yesno(id, true, 1, 0), 0);
    ASSERT_EQ(ev.next("server-yesno"), "server-yesno yes=0 final=0 status=0 ctx=41");
    ASSERT_EQ(ev.next("server-yesno"), "server-yesno yes=1 final=1 status=0 ctx=41");
    // A console line after the third answer proves it was handled (in order).
    wirec_instcmd_console_message text{};
    text.text = const_cast<char *>("done");
    WIREC_SET(&text, 1);
    ASSERT_EQ(start({"install", "commit"}), 0);
    ASSERT_EQ(ev.next("server-opstart"), "server-opstart 2");
    EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error",
                                    "response dispatching failed entry for ID " + std::to_string(id)),
              1);
    EXPECT_EQ(instmgr_instcmd_console_message(conn, &text), 0);
    EXPECT_EQ(ev.next("console"), "console done");
}

} // namespace
