// The server library in one process: what it does with malformed frames and
// handshakes from a raw channel, a failed publication, and how answers find
// their questions (with the client library as the other end).
#include "capi.h"
#include "capi_client_fixture.h"
#include "instmgr_server.h"
#include "wirec_capi.h"

#include "rundir.h"
#include "tstamp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

std::string op_start_payload(const std::string &second = "commit")
{
    char *argv[] = {const_cast<char *>("install"), const_cast<char *>(second.c_str())};
    wirec_instcmd_install_operation_start rec{};
    rec.argv = argv;
    rec.argc = 2;
    WIREC_SET(&rec, 3);
    std::string out(256 + second.size(), '\0');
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
                    self()->conns.push_back(c);
                });
            instmgr_server_set_disconnect_callback(server, [](instmgr_client_handle_t *c, int32_t status) {
                CapiClient::events->push("server-disconnect " + std::to_string(status));
                instmgr_client_handle_destroy(c);
                auto &all = self()->conns;
                all.erase(std::remove(all.begin(), all.end(), c), all.end());
                if (self()->conn == c)
                    self()->conn = nullptr;
            });
            instmgr_server_set_install_operation_start_callback(
                server, [](instmgr_client_handle_t *, const wirec_instcmd_install_operation_start *rec) {
                    CapiClient::events->push("server-opstart " + std::to_string(rec ? rec->argc : 0));
                });
            instmgr_server_set_error_callback(server,
                                              [](instmgr_client_handle_t *, instmgr_server_handle_t *, int32_t code) {
                                                  CapiClient::events->push("server-error " + std::to_string(code));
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
            // Established connections are the owner's to destroy; one whose
            // loss the loop has not taken yet would outlive the server.
            for (instmgr_client_handle_t *c : conns)
                instmgr_client_handle_destroy(c);
            msgchan_destroy(raw);
            for (msgchan_handle_t *r : earlier_raw)
                msgchan_destroy(r);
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

    // A bare channel to the server that reports "raw-connected", "raw-lost
    // <name>" and "raw-recv"; an earlier one stays open.
    void connect_raw(const char *name = "raw")
    {
        lt.run([this, name] {
            if (raw != nullptr)
                earlier_raw.push_back(raw);
            raw = msgchan_create(name, nullptr);
            ASSERT_EQ(reactor_attach_msgchan_handle(
                          lt.loop(), raw,
                          [](msgchan_handle_t *ch, msgchan_event_t *e) {
                              if (e->kind == MSGCHAN_EV_CONNECTED && !e->error)
                                  CapiClient::events->push("raw-connected");
                              else if (e->kind == MSGCHAN_EV_LOST)
                                  CapiClient::events->push(std::string("raw-lost ") + msgchan_get_name(ch));
                              else if (e->kind == MSGCHAN_EV_RECEIVED)
                                  CapiClient::events->push("raw-recv");
                              if (e->kind == MSGCHAN_EV_RECEIVED || e->kind == MSGCHAN_EV_SEND_DONE)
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
    // The latest established connection, and every one not yet lost.
    instmgr_client_handle_t *conn = nullptr;
    std::vector<instmgr_client_handle_t *> conns;
    msgchan_handle_t *raw = nullptr;
    std::vector<msgchan_handle_t *> earlier_raw;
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
    ASSERT_EQ(ev.next("raw-lost"), "raw-lost raw");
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

// An answer goes to the handler of its own function and of the question it
// answers, as the connection copied the handlers when it was accepted: a
// negative status reaches that handler without a record, an answer of
// another kind finds no handler, and a final answer closes its question
// whatever became of it.
TEST_F(CapiServer, AnswersFindTheHandlerOfTheirQuestion)
{
    current = this;
    activate();
    lt.run([this] { ASSERT_EQ(instmgr_connect(h, 0), 0); });
    ASSERT_EQ(ev.next("server-connect"), "server-connect 0");
    ASSERT_EQ(ev.next("connect").substr(0, 9), "connect 0");
    // Handlers set now reach later clients only.
    lt.run([this] { instmgr_server_set_query_yesno_resp_callback(server, nullptr); });

    auto id_of = [](const std::string &event) {
        return static_cast<uint32_t>(std::strtoul(event.c_str() + event.find(' ') + 1, nullptr, 10));
    };
    wirec_instcmd_query_yesno_req yesno{};
    ASSERT_EQ(instmgr_instcmd_query_yesno_req(conn, &yesno, 61), 0);
    const uint32_t yesno_id = id_of(ev.next("yesno"));
    ASSERT_EQ(answer_yesno(yesno_id, true, 1, -5), 0);
    EXPECT_EQ(ev.next("server-yesno"), "server-yesno yes=9 final=1 status=-5 ctx=61");

    wirec_instcmd_get_password_req password{};
    ASSERT_EQ(instmgr_get_password_req(conn, &password, 62), 0);
    const uint32_t password_id = id_of(ev.next("password"));
    ASSERT_EQ(answer_yesno(password_id, true, 1, 0), 0);

    // Both questions are closed: their identities find nothing any more.
    ASSERT_EQ(answer_yesno(yesno_id, true, 1, 0), 0);
    ASSERT_EQ(answer_yesno(password_id, true, 1, 0), 0);
    // A start after the answers proves they were all handled (in order).
    ASSERT_EQ(start({"install", "commit"}), 0);
    ASSERT_EQ(ev.next("server-opstart"), "server-opstart 2");
    EXPECT_EQ(instmgr_client_get_error_code(conn), -5);
    EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error",
                                    "CAPI configuration error for instmgr: callback for client function "
                                    "query_yesno_resp not configured"),
              1);
    for (uint32_t id : {yesno_id, password_id})
        EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error",
                                        "response dispatching failed entry for ID " + std::to_string(id)),
                  1)
            << id;
    // The one answer that found a handler is the first.
    std::vector<std::string> all = ev.all();
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(), [](const std::string &e) { return e.rfind("server-yesno", 0) == 0; }), 1);
}

// What a client may send depends on its admission: before its handshake a
// message over 8 KiB ends the connection, afterwards one over 64 KiB does;
// an operation start of 60 KiB gets through; 15 s of silence end a connection
// that has not done its handshake, not one that has.
TEST_F(CapiServer, MessageLimitsFollowTheHandshake)
{
    current = this;
    tstamp_set_scale(10);
    activate();
    const std::string init = header(CAPI_FUNC_INIT, "instmgr");
    const std::string start = header(3);
    const std::string big_start =
        frame(static_cast<uint32_t>(start.size()), start, op_start_payload(std::string(60000, 'w')));
    const std::string long_start =
        frame(static_cast<uint32_t>(start.size()), start, op_start_payload(std::string(70000, 'w')));
    const struct {
        const char *name;
        bool handshake;
        std::string message;
        const char *outcome;
    } cases[] = {
        {"unadmitted-9k", false, std::string(8 * 1024 + 1, '\0'), "raw-lost unadmitted-9k"},
        // A longer start is answered (console text and release), not
        // dropped with its connection: its client would take that for a
        // start taken.
        {"admitted-70k-start", true, long_start, "server-error -21"},
        {"admitted-2m", true, std::string(2 << 20, '\0'), "raw-lost admitted-2m"},
        {"admitted-60k", true, big_start, "server-opstart 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        connect_raw(c.name);
        if (c.handshake) {
            send_raw(frame(static_cast<uint32_t>(init.size()), init));
            ASSERT_EQ(ev.next("server-connect"), "server-connect 0");
        }
        send_raw(c.message);
        EXPECT_EQ(ev.next(c.outcome), c.outcome);
        if (std::string(c.name) == "admitted-70k-start") {
            EXPECT_EQ(ev.next("raw-recv"), "raw-recv"); // the console text
            EXPECT_EQ(ev.next("raw-recv"), "raw-recv"); // the release
        }
    }
    // The last connection has done its handshake; a newer silent one ends
    // after the time-out while the older one stays.
    connect_raw("silent");
    EXPECT_EQ(ev.next("raw-lost"), "raw-lost silent");
    for (const auto &e : ev.all()) {
        EXPECT_NE(e, "raw-lost admitted-60k");
        EXPECT_NE(e, "raw-lost admitted-70k-start");
    }
    EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error", "message of 70"), 1);
}

// Runs in a forked child as user and group 65534: connects to the server's
// socket at `path`, sends `first` and then up to `stream` zero bytes while
// the server takes them, then reads until the server ends the connection (or
// 20 s pass). Writes what it received to `out`, then the count of bytes it
// sent (8 bytes) and whether the server ended the connection (1 byte).
[[noreturn]] void peer_as_nobody(const std::string &path, const std::string &first, size_t stream, int out)
{
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(10);
    int fd = swdtest::connect_unix(path);
    if (fd < 0)
        _exit(11);
    static char zeros[64 * 1024];
    uint64_t sent = 0;
    const size_t total = first.size() + stream;
    while (sent < total) {
        const char *from = sent < first.size() ? first.data() + sent : zeros;
        size_t n = sent < first.size() ? first.size() - sent : std::min(sizeof zeros, total - sent);
        ssize_t w = send(fd, from, n, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        sent += static_cast<uint64_t>(w);
    }
    uint8_t ended = 0;
    static char buf[64 * 1024];
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 20000) == 1;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            ended = 1;
            break;
        }
        if (write(out, buf, static_cast<size_t>(n)) != n)
            _exit(12);
    }
    if (write(out, &sent, sizeof sent) != sizeof sent || write(out, &ended, 1) != 1)
        _exit(13);
    _exit(0);
}

std::string length_word(uint32_t n)
{
    return frame(n, "").substr(0, 4);
}

// The functions of the messages in a byte stream from the server, and the
// text of its console messages.
std::vector<std::string> functions_in(const std::string &bytes)
{
    std::vector<std::string> out;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        auto word = [&](size_t i) {
            auto *b = reinterpret_cast<const uint8_t *>(bytes.data() + i);
            return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        };
        uint32_t len = word(at), hlen = word(at + 4);
        if (len < 4 || hlen > len - 4 || at + 4 + len > bytes.size())
            break;
        const auto *h = reinterpret_cast<const uint8_t *>(bytes.data() + at + 8);
        wirec_capi_header hdr{};
        if (wirec_capi_header_decode_ext(&hdr, h, hlen, wirec_plain_alloc, nullptr, 0) != 0)
            break;
        std::string f = std::to_string(hdr.function);
        if (hdr.function == 3) {
            wirec_instcmd_console_message text{};
            if (wirec_instcmd_console_message_decode_ext(&text, h + hlen, len - 4 - hlen, wirec_plain_alloc, nullptr,
                                                         0) == 0 &&
                text.text != nullptr)
                f += std::string(" ") + text.text;
            wirec_instcmd_console_message_free_ext(&text, wirec_plain_free, nullptr, 0);
        }
        wirec_capi_header_free_ext(&hdr, wirec_plain_free, nullptr, 0);
        out.push_back(f);
        at += 4 + len;
    }
    return out;
}

// Another local user whom the server does not authorise holds little of the
// daemon whatever it sends: the connection ends early on every road (the
// bytes the server took before are bounded), and an operation start is
// answered with "not authorised" and a release instead of being left waiting.
TEST_F(CapiServer, UnauthorisedPeerIsReleasedAndHoldsLittle)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    chmod(root.dir().c_str(), 0755);
    current = this;
    tstamp_set_scale(10);
    activate();
    char name[64];
    std::snprintf(name, sizeof name, "/%u.%u.%u.%u_%u", ep.ipv4 >> 24, (ep.ipv4 >> 16) & 0xff, (ep.ipv4 >> 8) & 0xff,
                  ep.ipv4 & 0xff, ep.port);
    const std::string path = swd::run_dir("msgchan") + name;
    swdtest::open_run_dir(swd::run_dir());
    auto message = [](const std::string &body) { return length_word(static_cast<uint32_t>(body.size())) + body; };
    const std::string init_hdr = header(CAPI_FUNC_INIT, "instmgr"), start_hdr = header(3);
    const std::string init = message(frame(static_cast<uint32_t>(init_hdr.size()), init_hdr));
    const std::string start = message(frame(static_cast<uint32_t>(start_hdr.size()), start_hdr, op_start_payload()));
    const std::string server_init = std::to_string(CAPI_FUNC_INIT);
    const uint64_t bound = 2u << 20; // socket buffers and one read of the server
    const struct {
        const char *what;
        std::string first;
        size_t stream;
        std::optional<std::vector<std::string>> received; // none: the server may end it before its INIT leaves
    } cases[] = {
        {"announces 63 MiB before its handshake", length_word(63u << 20), 63u << 20, std::nullopt},
        {"stays silent", "", 0, std::vector<std::string>{server_init}},
        {"sends 8 MiB after its handshake", init + length_word(8u << 20), 8u << 20, std::nullopt},
        {"starts an operation", init + start, 0, std::vector<std::string>{server_init, "3 not authorised\n", "4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int pipefd[2];
        ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            peer_as_nobody(path, c.first, c.stream, pipefd[1]);
        }
        close(pipefd[1]);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_GE(got.size(), 9u);
        uint64_t sent = 0;
        std::memcpy(&sent, got.data() + got.size() - 9, sizeof sent);
        EXPECT_EQ(got.back(), 1) << "the server ended the connection";
        EXPECT_LE(sent, c.first.size() + std::min<uint64_t>(c.stream, bound));
        if (c.received) {
            EXPECT_EQ(functions_in(got.substr(0, got.size() - 9)), *c.received);
        }
    }
    EXPECT_EQ(capitest::trace_count("instmgr_capi_server_error",
                                    "instmgr_install_operation_start refused: peer uid 65534 is not authorised"),
              1);
    std::vector<std::string> all = ev.all();
    for (const auto &e : all)
        EXPECT_NE(e.rfind("server-opstart", 0), 0u) << e;
    EXPECT_EQ(std::count(all.begin(), all.end(), "server-error -20"), 1) << "the owner hears of the refusal";
}

} // namespace
