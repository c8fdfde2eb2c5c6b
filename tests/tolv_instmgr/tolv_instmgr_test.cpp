// The administration plane's install-manager client against a scripted plane:
// every kind end to end, connection loss and refusal, unasked messages, the
// transport's error rules, and sends from several threads.
#include "ds_ha.h"
#include "events_test_util.h"
#include "scripted_peer.hpp"
#include "swd_test_support.h"
#include "tolv_instmgr.h"
#include "tstamp.h"
#include "wirec_capi.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <grp.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using tolvtest::Rec;
using tolvtest::Request;
using tolvtest::ScriptedPeer;

namespace
{

constexpr uint32_t k_admin_ip = 0x7f01ff01; // 127.1.255.1
constexpr uint32_t k_admin_port = 7950;

// One list holds the events of all callbacks, so tests can check their order as well as their
// number.
enum class Ev { connect, disconnect, error, reply, unasked };
struct Event {
    Ev what;
    uint32_t slot = 0; // reply: the kind whose callback ran; unasked: the function
    uint32_t code = 0; // connect status, error code, or the callback's error
    uint32_t flags = 0;
    uintptr_t ctx = 0;
    std::string bytes; // the reply or message record, encoded
    bool on_loop = false;
    uint64_t at = 0; // tstamp clock
};

// The other fields keep their defaults; record fills in the thread check and the time.
Event make(Ev what, uint32_t code = 0)
{
    Event e;
    e.what = what;
    e.code = code;
    return e;
}

// Sends a filled request of any kind through its own request function.
uint64_t send_kind(tolv_instmgr_handle_t *h, uint32_t kind, const void *req, void *ctx)
{
    // The kind table expands to one case per kind, each casting the untyped record to that kind's
    // request type. The kinds listed under SEND_L take no context, so ctx is dropped for them.
    switch (kind) {
#define SEND_R(num, kind, key)                                                                                         \
    case num:                                                                                                          \
        return tolv_instmgr_##kind(h, static_cast<const wirec_tolv_##kind##_req *>(req), ctx);
#define SEND_S(num, kind, owner) SEND_R(num, kind, owner)
#define SEND_N(num, kind) SEND_R(num, kind, kind)
#define SEND_L(num, kind)                                                                                              \
    case num:                                                                                                          \
        return tolv_instmgr_##kind(h, static_cast<const wirec_tolv_##kind##_req *>(req));
        TOLV_INSTMGR_KINDS(SEND_R, SEND_S, SEND_N, SEND_L)
    }
    // A number outside the table gives a nonzero result, which fails the callers' comparison with
    // 0.
    return ~0ull;
}

// One message as the channel carries it, built by hand (for faults).
std::string frame(uint32_t function, uint32_t id, int32_t status, const std::string &payload)
{
    wirec_capi_header h{};
    h.function = function;
    h.request_id = id;
    h.status = status;
    h.final = 1;
    // Marks the four header fields set above as present.
    for (int k = 1; k <= 4; ++k)
        WIREC_SET(&h, k);
    // The first call, without a buffer, gives the encoded length; the second writes into a string
    // of exactly that size.
    std::string hb(wirec_capi_header_encode_ext(&h, nullptr, 0, nullptr, nullptr, 0), '\0');
    wirec_capi_header_encode_ext(&h, hb.data(), hb.size(), nullptr, nullptr, 0);
    uint32_t n = static_cast<uint32_t>(hb.size());
    // The leading length is big-endian and counts the header alone, not the payload: a 10-byte
    // header gives 00 00 00 0a.
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + hb + payload;
}

} // namespace

class TolvClient : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        // The run directory and the router configuration must be in place before the handle is
        // created and connects, and they stay until the fixture is destroyed.
        run_dir.emplace("SWDEPLOY_RUN_DIR", root.path("/run"));
        swd::RouterConf conf;
        conf.admin_endpoint = "127.1.255.1:7950";
        router.emplace(root, conf);
        // The callbacks are plain functions without captures, so they find the fixture through
        // this pointer; it is set before one can run.
        current = this;
        ASSERT_EQ(tolv_instmgr_handle_create(&h, client.loop(), 0), 0u);
        register_callbacks();
        // The loops start after the handle and its callbacks are set up, so no callback can run
        // halfway through the registration.
        client.start();
        server.start();
    }
    void TearDown() override
    {
        // The order matters. The handle goes first, on its own running loop; stopping that loop
        // then ends the callbacks that use current. The peer needs the server's loop to destroy
        // itself, so that loop stops after it. The time scale is reset so that it does not reach
        // the next test.
        evtest::on_loop(client.loop(), [this] { tolv_instmgr_handle_destroy(h); });
        client.stop();
        peer.reset();
        server.stop();
        current = nullptr;
        tstamp_reset();
    }

    void start_peer()
    {
        peer = std::make_unique<ScriptedPeer>(
            server.loop(), msgchan_endpoint_t{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, k_admin_ip, k_admin_port});
        ASSERT_TRUE(peer->ok());
    }
    void connect_and_wait()
    {
        // A result of 0 only says that the attempt has begun; the outcome comes through the
        // connect callback, where status 0 means connected.
        ASSERT_EQ(tolv_instmgr_connect(h, 0), 0u);
        ASSERT_TRUE(wait_count(Ev::connect, 1, 0));
    }

    static void record(Event e)
    {
        // Taken in the callback's own thread, so on_loop tells where the client really called
        // back.
        e.on_loop = reactor_in_loop_thread(current->client.loop());
        e.at = tstamp_get_stamp_fast();
        current->events_w.change([&] { current->events.push_back(std::move(e)); });
    }
    // The slot is the number the callback was registered for, not one read from the reply, so a
    // reply given to the wrong callback is noticed. The record is encoded at once, so nothing
    // refers to r after the callback returns; a null r leaves bytes empty.
    template <class R> static void on_reply(uint32_t slot, const R *r, uint32_t flags, uint32_t err, void *ctx)
    {
        record({Ev::reply, slot, err, flags, reinterpret_cast<uintptr_t>(ctx),
                r ? tolvtest::bytes_of(tolv_instmgr_record_desc(slot, 1), r) : "", false, 0});
    }
    // The record type of an unasked message is looked up on the request side (0), since it is a
    // message and not a reply.
    template <class R> static void on_unasked(uint32_t fn, const R *r, uint32_t flags, uint32_t err, void *ctx)
    {
        record({Ev::unasked, fn, err, flags, reinterpret_cast<uintptr_t>(ctx),
                r ? tolvtest::bytes_of(tolv_instmgr_record_desc(fn, 0), r) : "", false, 0});
    }

    void register_callbacks()
    {
        tolv_instmgr_set_connect_callback(h,
                                          [](tolv_instmgr_handle_t *, uint32_t st) { record(make(Ev::connect, st)); });
        tolv_instmgr_set_disconnect_callback(h, [](tolv_instmgr_handle_t *) { record(make(Ev::disconnect)); });
        tolv_instmgr_set_error_callback(h, [](tolv_instmgr_handle_t *, uint32_t c) { record(make(Ev::error, c)); });
// The kind number is pasted into each lambda as a constant, which keeps it free of captures and so
// usable as a C callback.
#define REG_R(num, kind, key)                                                                                          \
    tolv_instmgr_set_##key##_callback(h, [](tolv_instmgr_handle_t *, const wirec_tolv_##kind##_reply *r, uint32_t f,   \
                                            uint32_t e, void *c) { on_reply(num, r, f, e, c); });
// The other three groups of the table register nothing: they have no reply callback of their own.
#define REG_NONE(...)
        TOLV_INSTMGR_KINDS(REG_R, REG_NONE, REG_NONE, REG_NONE)
#define REG_U(func, key)                                                                                               \
    tolv_instmgr_set_##key##_callback(h, [](tolv_instmgr_handle_t *, const wirec_tolv_##key##_msg *r, uint32_t f,      \
                                            uint32_t e, void *c) { on_unasked(func, r, f, e, c); });
        TOLV_INSTMGR_UNASKED(REG_U)
    }

    // The caller must hold the mutex of events_w. The predicate of a wait already runs under it,
    // so calling count there would lock the mutex twice. Without a code, every event of the sort
    // counts.
    size_t count_locked(Ev what, std::optional<uint32_t> code = std::nullopt)
    {
        size_t n = 0;
        for (const Event &e : events)
            n += e.what == what && (!code || e.code == *code);
        return n;
    }
    size_t count(Ev what, std::optional<uint32_t> code = std::nullopt)
    {
        std::lock_guard g(events_w.mutex());
        return count_locked(what, code);
    }
    // Returns once there are at least n; a test that allows no more must check the exact count
    // afterwards.
    bool wait_count(Ev what, size_t n, std::optional<uint32_t> code = std::nullopt)
    {
        return events_w.wait([&] { return count_locked(what, code) >= n; });
    }
    // A copy, so tests can walk it while callbacks go on adding events.
    std::vector<Event> snapshot()
    {
        std::lock_guard g(events_w.mutex());
        return events;
    }
    // Waits for the plane to have received n requests; the last of them.
    Request wait_requests(size_t n)
    {
        // If the wait times out with fewer than n requests, at() throws instead of reading past
        // the end.
        EXPECT_TRUE(peer->seen.wait([&] { return peer->requests.size() >= n; }));
        std::lock_guard g(peer->seen.mutex());
        return peer->requests.at(n - 1);
    }
    // A request whose answer shows that everything the plane sent before it
    // was handled.
    void barrier()
    {
        // The marks start at 0xba000001, far above the contexts the tests use, and are not reused
        // between tests. The kind sent here, 45, must keep its default reply or the barrier times
        // out.
        static uintptr_t serial = 0xba000000;
        uintptr_t mark = ++serial;
        Rec req(tolv_instmgr_record_desc(45, 0));
        ASSERT_EQ(tolv_instmgr_show_version_for_tolv(h, req.as<wirec_tolv_show_version_for_tolv_req>(),
                                                     reinterpret_cast<void *>(mark)),
                  0u);
        ASSERT_TRUE(events_w.wait([&] {
            for (const Event &e : events)
                if (e.what == Ev::reply && e.ctx == mark)
                    return true;
            return false;
        }));
    }

    static inline TolvClient *current = nullptr;
    std::optional<swdtest::ScopedEnv> run_dir;
    std::optional<swdtest::ScopedRouter> router;
    evtest::LoopThread client{"client"}, server{"plane"};
    std::unique_ptr<ScriptedPeer> peer;
    tolv_instmgr_handle_t *h = nullptr;
    tolvtest::Waiter events_w;
    // Changed and read under the mutex of events_w while the client's loop runs.
    std::vector<Event> events;
};

TEST(TolvExports, LibraryExportsTheDocumentedNames)
{
    std::set<std::string> expected;
    std::ifstream list(TOLV_EXPORTS_LIST);
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
            expected.insert(line);
    // The last 1: the forget of a context's pending requests.
    ASSERT_EQ(expected.size(), 60u + 54u + 3u + 3u + 4u + 2u + 1u);
    // The dynamic symbols as nm prints them: address, type, name. The address is skipped and type
    // T, a global function in the text section, is kept. The widths 7 and 399 leave room for the
    // terminating NUL in the two buffers.
    std::set<std::string> exported;
    FILE *p = popen("nm -D --defined-only " TOLV_CLIENT_LIB, "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) {
        char type[8], name[400];
        if (sscanf(buf, "%*s %7s %399s", type, name) == 2 && std::string(type) == "T")
            exported.insert(name);
    }
    pclose(p);
    for (const std::string &n : expected)
        EXPECT_TRUE(exported.count(n)) << n << " is not exported";
    // The client's other names are the table's reflection and the server side.
    for (const std::string &n : exported) {
        // The reverse check: rfind at position 0 tests for a prefix, so a tolv_instmgr_ name
        // outside the server side and the three reflection functions has to be in the list.
        if (n.rfind("tolv_instmgr_", 0) == 0 && n.rfind("tolv_instmgr_server_", 0) != 0 &&
            n != "tolv_instmgr_record_desc" && n != "tolv_instmgr_kind_name" && n != "tolv_instmgr_kind_answered") {
            EXPECT_TRUE(expected.count(n)) << n << " is exported but not documented";
        }
    }
    // Every record has the engine's four functions.
    EXPECT_TRUE(exported.count("wirec_tolv_sdr_check_n_set_op_req_encode_ext"));
    EXPECT_TRUE(exported.count("wirec_tolv_sdr_install_operation_update_msg_free_ext"));
}

TEST(TolvDsHa, AddressOfTheEndpointAndTheDataStoreDirectory)
{
    swdtest::TempRoot root;
    swdtest::ScopedEnv run_dir("SWDEPLOY_RUN_DIR", root.path("/run"));
    swd::RouterConf conf;
    conf.admin_endpoint = "127.1.255.1:7950";
    {
        // The inner block removes this router before the second one, without an endpoint, is set
        // up.
        swdtest::ScopedRouter router(root, conf);
        EXPECT_EQ(ds_ha_get_local_tolvaran_ip(), 0x7f01ff01u);
    }
    conf.admin_endpoint.clear();
    swdtest::ScopedRouter router(root, conf);
    EXPECT_EQ(ds_ha_get_local_tolvaran_ip(), 0u);
    char dir[4096];
    EXPECT_EQ(ds_ha_endpoint_factory_cb(nullptr, dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), root.path("/run/ds"));
    // Four bytes cannot hold the path; the call has to report failure and not success with a cut
    // path.
    char tiny[4];
    EXPECT_NE(ds_ha_endpoint_factory_cb(nullptr, tiny, sizeof tiny), 0);
}

TEST_F(TolvClient, EveryKindRoundTripsWithEveryField)
{
    start_peer();
    // The kinds never answered are answered anyway; nothing may come of it.
    for (uint32_t kind = 56; kind <= 60; ++kind)
        peer->on(kind, [](ScriptedPeer &p, const Request &r, const void *) {
            // The payload is a well-formed reply of kind 45 sent as raw bytes under the number of
            // the unanswered kind, so a client that did not drop it would have something to
            // deliver.
            Rec reply(tolv_instmgr_record_desc(45, 1));
            reply.fill(1);
            p.raw_later(r.conn, frame(r.kind, r.request_id, 0,
                                      tolvtest::bytes_of(tolv_instmgr_record_desc(45, 1), reply.get())));
        });
    connect_and_wait();

    std::map<uint32_t, std::unique_ptr<Rec>> sent;
    for (uint32_t kind = 1; kind <= TOLV_INSTMGR_KIND_COUNT; ++kind) {
        SCOPED_TRACE(tolv_instmgr_kind_name(kind));
        auto req = std::make_unique<Rec>(tolv_instmgr_record_desc(kind, 0));
        // The requests use seeds from 1001 up and the default replies the kind number, so a
        // request echoed back would not pass for a reply.
        req->fill(1000 + kind);
        ASSERT_EQ(send_kind(h, kind, req->get(), reinterpret_cast<void *>(uintptr_t(0x5000 + kind))), 0u);
        sent[kind] = std::move(req);
    }
    // First all requests reach the plane, then the barrier makes sure that their replies have been
    // handled. The barrier's own request comes after these 60 and is not looked at below.
    wait_requests(TOLV_INSTMGR_KIND_COUNT);
    barrier();

    std::vector<Event> ev = snapshot();
    std::vector<Request> got;
    {
        std::lock_guard g(peer->seen.mutex());
        got = peer->requests;
    }
    for (uint32_t kind = 1; kind <= TOLV_INSTMGR_KIND_COUNT; ++kind) {
        SCOPED_TRACE(tolv_instmgr_kind_name(kind));
        // One thread sent the kinds in rising order on one connection, so kind k is the request at
        // index k - 1.
        const Request &r = got.at(kind - 1);
        EXPECT_EQ(r.kind, kind);
        EXPECT_EQ(r.bytes, tolvtest::bytes_of(tolv_instmgr_record_desc(kind, 0), sent[kind]->get()))
            << "the plane decodes every field as sent";
        std::vector<const Event *> answers;
        for (const Event &e : ev)
            if (e.what == Ev::reply && e.ctx == 0x5000 + kind)
                answers.push_back(&e);
        if (!tolv_instmgr_kind_answered(kind)) {
            EXPECT_TRUE(answers.empty()) << "never answered";
            continue;
        }
        ASSERT_EQ(answers.size(), 1u) << "answered exactly once";
        const Event &a = *answers[0];
        // Kind 22 has no callback of its own, so its reply comes in the slot of kind 21, still
        // with the context of its own request.
        EXPECT_EQ(a.slot, kind == 22 ? 21u : kind) << "prepare-clean LCP reaches the prepare-clean callback";
        EXPECT_EQ(a.flags, 1u);
        EXPECT_EQ(a.code, 0u);
        EXPECT_TRUE(a.on_loop);
        // The same seed as the peer's default reply, so equal bytes mean that every field came
        // through.
        Rec expected(tolv_instmgr_record_desc(kind, 1));
        expected.fill(kind);
        EXPECT_EQ(a.bytes, tolvtest::bytes_of(tolv_instmgr_record_desc(kind, 1), expected.get()));
        // The plane sees the socket's pid beside the pid the header claims.
        EXPECT_EQ(r.peer_pid, static_cast<uint32_t>(getpid()));
        // The header is the first member of these requests, so the record's address is also the
        // header's. Kind 27 comes without one, and the plane then reports a claimed pid of -1.
        if (kind != 27 && kind < 59) {
            const auto *hdr = static_cast<const wirec_tolv_sdr_hdr *>(sent[kind]->get());
            EXPECT_EQ(r.claimed_pid, hdr->requester_pid);
            EXPECT_EQ(r.claimed_by, hdr->requester_name);
        } else {
            EXPECT_EQ(r.claimed_pid, -1);
        }
    }
    EXPECT_EQ(count(Ev::error), 0u) << "replies to never-answered kinds are dropped silently";
    // Kinds 56 to 60 are not answered, which leaves 55 replies of the 60 kinds; the barrier adds
    // one, giving 56.
    EXPECT_EQ(count(Ev::reply), 54u + 1u + 1u) << "54 replies, the LCP one and the barrier";
}

namespace
{
// A plane handler that keeps requests unanswered.
void keep(ScriptedPeer &, const Request &, const void *) {}
} // namespace

TEST_F(TolvClient, LossAnswersNothingAndReconnects)
{
    tstamp_set_scale(10); // the channel's 1000-ms connect delay in 100 ms
    start_peer();
    peer->on(1, keep);
    connect_and_wait();
    Rec req(tolv_instmgr_record_desc(1, 0));
    for (uintptr_t i = 1; i <= 3; ++i)
        ASSERT_EQ(tolv_instmgr_sdr_check_n_set_op(h, req.as<wirec_tolv_sdr_check_n_set_op_req>(),
                                                  reinterpret_cast<void *>(i)),
                  0u);
    // All three must have reached the plane before the connection is closed, so that they are
    // pending when it is lost.
    Request last = wait_requests(3);
    peer->close_later(last.conn);
    // The second connect comes after the disconnect, so the snapshot holds the whole outage.
    ASSERT_TRUE(wait_count(Ev::connect, 2, 0));
    std::vector<Event> ev = snapshot();
    EXPECT_EQ(count(Ev::disconnect), 1u);
    EXPECT_EQ(count(Ev::reply), 0u) << "a loss answers nothing";
    EXPECT_EQ(count(Ev::connect), 2u) << "no failed connect reported in between";
    uint64_t lost_at = 0, back_at = 0;
    for (const Event &e : ev) {
        // The last matching event wins, so back_at ends as the time of the reconnect and not of
        // the first connect.
        if (e.what == Ev::disconnect)
            lost_at = e.at;
        if (e.what == Ev::connect)
            back_at = e.at;
    }
    // The stamps are in nanoseconds; the limit leaves 500 ms beyond the connect delay of 1000 ms.
    EXPECT_LE(back_at - lost_at, 1500000000ull) << "back within 1.5 s";
    // Requests go out again on the new connection.
    barrier();
}

TEST_F(TolvClient, RefusedHandshakeNeverReportsConnected)
{
    tstamp_set_scale(10);
    start_peer();
    // Set on the peer's loop, where handshakes are handled, and before the client connects, so the
    // first attempt is already refused.
    peer->run([&] { tolv_instmgr_server_set_handshake_status(peer->server(), TOLV_INSTMGR_REFUSE_CRED); });
    ASSERT_EQ(tolv_instmgr_connect(h, 0), 0u);
    // The refusal arrives as a connect status of 13, which is EACCES on Linux.
    ASSERT_TRUE(wait_count(Ev::connect, 1, 13));
    Rec req(tolv_instmgr_record_desc(8, 0));
    EXPECT_NE(tolv_instmgr_sdr_get_ver_pkg_info(h, req.as<wirec_tolv_sdr_get_ver_pkg_info_req>(), nullptr), 0u)
        << "nothing is sent before the plane accepted";
    // Once the plane accepts, the retries reach it.
    peer->run([&] { tolv_instmgr_server_set_handshake_status(peer->server(), 0); });
    ASSERT_TRUE(wait_count(Ev::connect, 1, 0));
    // One refusal and one success; the attempts refused in between add no event.
    EXPECT_EQ(count(Ev::connect), 2u) << "the refusal was reported once";
    EXPECT_EQ(count(Ev::disconnect), 0u) << "never connected, so never disconnected";
}

// A plane of another user than root and ours (one that took the plane's
// address where the run directory let every user in, as it once did) is
// refused as soon as it is reached (EACCES), before the client says anything;
// the retries reach the real plane once it is back.
TEST_F(TolvClient, PlaneOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to serve as another user";
    tstamp_set_scale(10);
    // The other user must be able to pass through the temporary root and create files in the run
    // directories. The modes are set with chmod because the umask cuts those given to mkdir, whose
    // result is ignored since the directory may exist already.
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
    for (const char *d : {"/run", "/run/msgchan"}) {
        mkdir(root.path(d).c_str(), 01777);
        ASSERT_EQ(chmod(root.path(d).c_str(), 01777), 0) << d;
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    if (other == 0) {
        // Groups first, user last: after setuid the process no longer has the right to change its
        // groups. The child leaves through _exit so that it does not run the test program's exit
        // handlers.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        // Only the forking thread exists in the child, so the fixture's loop threads cannot be
        // used there and it makes a loop of its own.
        reactor_t *loop = reactor_create("other", 0);
        ScriptedPeer plane(loop, msgchan_endpoint_t{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, k_admin_ip, k_admin_port});
        // The byte is written once the server exists, so the parent does not connect too early.
        if (!plane.ok() || write(ready[1], "r", 1) != 1)
            _exit(11);
        reactor_block(loop);
        _exit(0);
    }
    // With the parent's copy of the write end closed, read returns 0 if the child dies before
    // writing, where it would otherwise wait for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's plane did not start";
    close(ready[0]);
    ASSERT_EQ(tolv_instmgr_connect(h, 0), 0u);
    ASSERT_TRUE(wait_count(Ev::connect, 1));
    EXPECT_EQ(snapshot().at(0).code, static_cast<uint32_t>(EACCES));
    // The child is killed and reaped before start_peer, so its socket is gone when the real plane
    // takes the same address.
    kill(other, SIGKILL);
    ASSERT_EQ(waitpid(other, nullptr, 0), other);
    start_peer();
    ASSERT_TRUE(wait_count(Ev::connect, 1, 0));
    EXPECT_EQ(count(Ev::connect), 2u);
}

TEST_F(TolvClient, OutageWithoutEndpointIsReportedOnce)
{
    tstamp_set_scale(100);
    // The router is replaced on the client's loop, so it does not change in the middle of work
    // done there. The new one has no endpoint for the plane.
    evtest::on_loop(client.loop(), [&] { router.emplace(root, swd::RouterConf{}); });
    ASSERT_EQ(tolv_instmgr_connect(h, 0), 0u);
    ASSERT_TRUE(wait_count(Ev::connect, 1));
    EXPECT_NE(snapshot().at(0).code, 0u);
    // Several retries later (10 ms each), the endpoint appears and the plane is reached.
    start_peer();
    // The peer is already listening when the endpoint appears, so the first retry that finds the
    // address can succeed.
    evtest::on_loop(client.loop(), [&] {
        swd::RouterConf conf;
        conf.admin_endpoint = "127.1.255.1:7950";
        router.reset();
        router.emplace(root, conf);
    });
    ASSERT_TRUE(wait_count(Ev::connect, 1, 0));
    EXPECT_EQ(count(Ev::connect), 2u) << "one failure report for the whole outage";
}

TEST_F(TolvClient, UnaskedMessagesCarryTheContextOfTheRequestTheyName)
{
    start_peer();
    // Each message is seeded with its function number, from which the checks below build the
    // expected bytes.
    auto msg = [](uint32_t fn) {
        auto m = std::make_shared<Rec>(tolv_instmgr_record_desc(fn, 0));
        m->fill(fn);
        return m;
    };
    // The reply is posted last. Until it arrives the request is pending, so its context can be
    // found for the first update; and once it has arrived, all four messages before it have been
    // handled.
    peer->on(50, [&](ScriptedPeer &p, const Request &r, const void *) {
        p.unasked_later(r.conn, TOLV_INSTMGR_FUNC_UPDATE, r.request_id, msg(TOLV_INSTMGR_FUNC_UPDATE));
        // The same message under an id that was not handed out: it must still be delivered, but
        // without a context.
        p.unasked_later(r.conn, TOLV_INSTMGR_FUNC_UPDATE, r.request_id + 1000, msg(TOLV_INSTMGR_FUNC_UPDATE));
        p.unasked_later(r.conn, TOLV_INSTMGR_FUNC_PROGRESS, 0, msg(TOLV_INSTMGR_FUNC_PROGRESS));
        p.unasked_later(r.conn, TOLV_INSTMGR_FUNC_SYSLOG, 0, msg(TOLV_INSTMGR_FUNC_SYSLOG));
        auto reply = std::make_shared<Rec>(tolv_instmgr_record_desc(50, 1));
        p.reply_later(r, reply);
    });
    connect_and_wait();
    Rec req(tolv_instmgr_record_desc(50, 0));
    ASSERT_EQ(tolv_instmgr_sdr_get_sw_profile(h, req.as<wirec_tolv_sdr_get_sw_profile_req>(),
                                              reinterpret_cast<void *>(uintptr_t(0xfeed))),
              0u);
    ASSERT_TRUE(wait_count(Ev::reply, 1));
    std::vector<Event> u;
    for (const Event &e : snapshot())
        if (e.what == Ev::unasked)
            u.push_back(e);
    ASSERT_EQ(u.size(), 4u);
    EXPECT_EQ(u[0].slot, TOLV_INSTMGR_FUNC_UPDATE);
    EXPECT_EQ(u[0].ctx, 0xfeedu) << "the pending request's context";
    EXPECT_EQ(u[1].ctx, 0u) << "an id that names nothing pending";
    EXPECT_EQ(u[2].slot, TOLV_INSTMGR_FUNC_PROGRESS);
    EXPECT_EQ(u[3].slot, TOLV_INSTMGR_FUNC_SYSLOG);
    for (const Event &e : u) {
        EXPECT_EQ(e.flags, 1u);
        EXPECT_EQ(e.code, 0u);
        EXPECT_TRUE(e.on_loop);
        Rec expected(tolv_instmgr_record_desc(e.slot, 0));
        expected.fill(e.slot);
        EXPECT_EQ(e.bytes, tolvtest::bytes_of(tolv_instmgr_record_desc(e.slot, 0), expected.get()));
    }
}

// How the client takes answers it cannot use.
TEST_F(TolvClient, TransportFaults)
{
    start_peer();
    enum Fault { status7, undecodable, twice, held, once };
    // Atomic because the test thread sets it while the handler reads it on the peer's loop. ask
    // returns after its barrier, so the next change cannot affect an earlier request.
    std::atomic<int> fault{status7};
    std::vector<Request> kept; // the held ones, on the peer's loop
    peer->on(3, [&](ScriptedPeer &p, const Request &r, const void *) {
        auto reply = std::make_shared<Rec>(tolv_instmgr_record_desc(3, 1));
        switch (fault.load()) {
        case held:
            kept.push_back(r);
            break;
        case once:
            p.reply_later(r, reply);
            break;
        case status7:
            p.reply_later(r, nullptr, -7);
            break;
        case undecodable:
            p.raw_later(r.conn, frame(3, r.request_id, 0, std::string("\x0f\xff", 2)));
            break;
        case twice:
            p.reply_later(r, reply);
            p.reply_later(r, reply);
            break;
        }
    });
    connect_and_wait();
    Rec req(tolv_instmgr_record_desc(3, 0));
    // Sends one request and then a barrier, so that on return whatever the plane sent for it has
    // been recorded. With a held request the barrier still completes, since it uses another kind.
    auto ask = [&](uintptr_t ctx) {
        ASSERT_EQ(tolv_instmgr_sdr_get_staging_location(h, req.as<wirec_tolv_sdr_get_staging_location_req>(),
                                                        reinterpret_cast<void *>(ctx)),
                  0u);
        barrier();
    };
    auto replies_of = [&](uintptr_t ctx) {
        std::vector<Event> out;
        for (const Event &e : snapshot())
            if (e.what == Ev::reply && e.ctx == ctx)
                out.push_back(e);
        return out;
    };

    ask(1);
    ASSERT_EQ(replies_of(1).size(), 1u);
    // A failed status reaches the callback with its sign turned and without a record or flags.
    EXPECT_EQ(replies_of(1)[0].code, 7u) << "status -7: error 7";
    EXPECT_EQ(replies_of(1)[0].flags, 0u);
    EXPECT_TRUE(replies_of(1)[0].bytes.empty());

    // The frame itself is sound and names the pending request, so the connection stays up. The
    // request's callback gets the decode error, and the error callback reports it as well.
    fault = undecodable;
    ask(2);
    ASSERT_EQ(replies_of(2).size(), 1u);
    EXPECT_EQ(replies_of(2)[0].code, TOLV_INSTMGR_ERR_DECODE);
    EXPECT_EQ(count(Ev::error, TOLV_INSTMGR_ERR_DECODE), 1u);

    // The first reply settles the request; the second then names nothing pending, which is
    // reported through the error callback and not to the request's callback.
    fault = twice;
    ask(3);
    EXPECT_EQ(replies_of(3).size(), 1u) << "the second reply for one id is dropped";
    EXPECT_EQ(count(Ev::error, TOLV_INSTMGR_ERR_UNKNOWN_ID), 1u);

    // A sending forgotten (its request sent again in its place) is answered
    // to nothing when its answer comes late; the other contexts' sendings
    // and the one sent again are answered.
    fault = held;
    ask(4);
    ask(5);
    fault = once;
    // The result is the number of pending requests forgotten: one the first time, none the second.
    EXPECT_EQ(tolv_instmgr_forget_context(h, reinterpret_cast<void *>(4)), 1u);
    EXPECT_EQ(tolv_instmgr_forget_context(h, reinterpret_cast<void *>(4)), 0u);
    // The same context is used again under a new request id, so the late answer to the old id
    // cannot be taken for this one.
    ask(4);
    ASSERT_EQ(replies_of(4).size(), 1u);
    // run returns after both late replies are posted, so they leave before the answer to the
    // barrier that follows.
    peer->run([&] {
        for (const Request &r : kept)
            peer->reply_later(r, std::make_shared<Rec>(tolv_instmgr_record_desc(3, 1)));
    });
    barrier();
    EXPECT_EQ(replies_of(4).size(), 1u) << "the late answer of the forgotten sending";
    EXPECT_EQ(replies_of(5).size(), 1u);
    // One from the doubled reply above and one from the late answer to context 4; the answer to
    // context 5 was still awaited and adds none.
    EXPECT_EQ(count(Ev::error, TOLV_INSTMGR_ERR_UNKNOWN_ID), 2u);

    // A header length beyond the message closes the connection.
    uint32_t conn = wait_requests(3).conn;
    // The length says 0x64, or 100 header bytes, but two follow. The explicit size of 6 is needed
    // because the text begins with NUL bytes.
    peer->raw_later(conn, std::string("\x00\x00\x00\x64\x01\x02", 6));
    ASSERT_TRUE(wait_count(Ev::error, 1, TOLV_INSTMGR_ERR_FRAME));
    ASSERT_TRUE(wait_count(Ev::disconnect, 1));
}

TEST_F(TolvClient, SendsFromFourThreadsAreAnsweredOnce)
{
    start_peer();
    connect_and_wait();
    // The contexts run from 1 to 1000 without overlap: the last is 1 + 3 * 250 + 249 = 1000. That
    // makes each answer traceable to one request.
    constexpr uintptr_t per_thread = 250;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (uintptr_t t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            // Each thread has its own record; the handle alone is shared, which is what the test
            // is about.
            Rec req(tolv_instmgr_record_desc(8, 0));
            req.fill(uint32_t(t));
            for (uintptr_t i = 0; i < per_thread; ++i)
                if (tolv_instmgr_sdr_get_ver_pkg_info(h, req.as<wirec_tolv_sdr_get_ver_pkg_info_req>(),
                                                      reinterpret_cast<void *>(1 + t * per_thread + i)) != 0)
                    ++failures;
        });
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // The wait ends at 1000 replies; the barrier then brings in any surplus reply the plane had
    // already sent, so a duplicate is seen below.
    ASSERT_TRUE(wait_count(Ev::reply, 4 * per_thread));
    barrier();
    std::map<uintptr_t, int> seen;
    // The upper bound leaves out the barrier's reply, whose mark is far larger.
    for (const Event &e : snapshot())
        if (e.what == Ev::reply && e.ctx <= 4 * per_thread) {
            ++seen[e.ctx];
            EXPECT_TRUE(e.on_loop);
        }
    // 1000 different contexts with one reply each: none lost and none answered twice.
    EXPECT_EQ(seen.size(), 4 * per_thread);
    for (auto &[ctx, n] : seen)
        EXPECT_EQ(n, 1) << ctx;
}
