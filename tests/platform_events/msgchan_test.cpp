// Message channels inside one process: both ends on one loop.
#include "capi.h"
#include "events_test_util.h"
#include "msgchan.h"
#include "rundir.h"
#include "swd_test_support.h"
#include "tstamp.h"
#include "wirec_capi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// A recorded event. The data is a copy, because on_event frees the channel's buffer before a test
// looks at the record.
struct Ev {
    msgchan_handle_t *ch;
    uint32_t kind, error, flags;
    uint64_t tag;
    std::string data;
    uint64_t at; // tstamp clock
};

} // namespace

// Puts a listener, a client and the accepted channels on one loop that runs in the test's thread.
// They share on_event, which appends to events and leaves the loop once until holds. A test starts
// an operation, calls run with a condition on the record, and then checks what was recorded.
// Nothing is reported while the loop is not running.
class Msgchan : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        loop = reactor_create("msgchan", 0);
        listener = msgchan_create("listener", this);
        client = msgchan_create("client", this);
        ASSERT_EQ(reactor_attach_msgchan_handle(loop, listener, on_event), 0);
        ASSERT_EQ(reactor_attach_msgchan_handle(loop, client, on_event), 0);
        msgchan_set_option(listener, MSGCHAN_OPT_PENDING, 1); // accepted channels announce messages
    }
    void TearDown() override
    {
        // Channels go before the loop they are attached to. Here accepted is null if no connection
        // was made, and client is null if the test destroyed it.
        for (msgchan_handle_t *ch : kept)
            msgchan_destroy(ch);
        msgchan_destroy(accepted);
        msgchan_destroy(client);
        msgchan_destroy(listener);
        reactor_destroy(loop);
        tstamp_reset();
    }

    // Also serves accepted channels, which have the listener's user context and so lead to the
    // same fixture.
    static void on_event(msgchan_handle_t *ch, msgchan_event_t *ev)
    {
        auto *f = static_cast<Msgchan *>(msgchan_get_user_context(ch));
        Ev e{ch, ev->kind, ev->error, ev->flags, ev->tag, {}, tstamp_get_stamp_fast()};
        switch (ev->kind) {
        case MSGCHAN_EV_CONNECTED:
            if (ev->new_chan) {
                // Without keep_all a new connection replaces the previous one, so a test that
                // still needs the old pointer must be done with it before connecting again.
                if (f->keep_all && f->accepted)
                    f->kept.push_back(f->accepted);
                else
                    msgchan_destroy(f->accepted);
                f->accepted = ev->new_chan;
                ++f->accepts;
                // Recorded under the new channel, so a CONNECTED event counted for the listener
                // itself is a failed accept.
                e.ch = ev->new_chan;
            }
            break;
        case MSGCHAN_EV_PENDING: {
            // An empty message still gets one byte, as malloc(0) may return null.
            void *buf = malloc(ev->size ? ev->size : 1);
            // The buffer now belongs to the channel until it comes back in a RECEIVED event, where
            // it is freed.
            EXPECT_EQ(msgchan_receive(ch, buf, ev->size), 0);
            EXPECT_EQ(msgchan_receive(ch, buf, ev->size), -1) << "one receive per message";
            // Returns early: an announcement is neither recorded nor a reason to check until.
            return;
        }
        case MSGCHAN_EV_RECEIVED:
            e.data.assign(static_cast<char *>(ev->buf), ev->size);
            free(ev->buf);
            break;
        case MSGCHAN_EV_SEND_DONE:
            // A sent buffer comes back here whether or not it was sent, so tests must pass memory
            // from malloc or calloc.
            free(ev->buf);
            break;
        default:
            break;
        }
        // Recorded before the check, so that the condition sees this event too.
        f->events.push_back(e);
        if (f->until && f->until())
            reactor_exit_from_block(f->loop);
    }

    // Runs the loop until `pred` holds.
    bool run(std::function<bool()> pred)
    {
        evtest::Guard guard(loop, 20);
        return run_guarded(std::move(pred));
    }
    // The same under a guard the caller started (its thread cannot start
    // once the descriptors are used up).
    bool run_guarded(std::function<bool()> pred)
    {
        // The loop checks the condition only when an event arrives, so one that already holds
        // would otherwise block until the guard fires.
        if (pred())
            return true;
        until = pred;
        reactor_block(loop);
        // The condition usually refers to the caller's locals, so later events must not call it.
        until = nullptr;
        // Asked again, because the guard may have ended the loop instead of the condition.
        return pred();
    }

    int count(msgchan_handle_t *ch, uint32_t kind) const
    {
        int n = 0;
        for (const Ev &e : events)
            n += e.ch == ch && e.kind == kind;
        return n;
    }
    // Searches from the newest event back. The pointer is into events, so it is good only until
    // the next event is recorded; null if there is none.
    const Ev *last(msgchan_handle_t *ch, uint32_t kind) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->ch == ch && it->kind == kind)
                return &*it;
        return nullptr;
    }

    // Binds with an empty record, which leaves the port to the channel, and returns the endpoint
    // it got.
    msgchan_endpoint_t bind_listener()
    {
        msgchan_bind_rec_t rec{};
        EXPECT_EQ(msgchan_bind(listener, &rec, this), 0);
        msgchan_endpoint_t ep{};
        EXPECT_EQ(msgchan_get_local_endpoint(listener, &ep), 0);
        return ep;
    }

    bool connect_pair(const msgchan_endpoint_t &ep)
    {
        // Waits for growth over these counts, so it can be called again for a second connection. A
        // failed attempt is counted too; the wait for accepts is what shows success.
        int before = count(client, MSGCHAN_EV_CONNECTED), accepted_before = accepts;
        EXPECT_EQ(msgchan_connect(client, &ep, this), 0);
        return run([&] { return count(client, MSGCHAN_EV_CONNECTED) > before && accepts > accepted_before; });
    }

    reactor_t *loop = nullptr;
    msgchan_handle_t *listener = nullptr, *client = nullptr, *accepted = nullptr;
    int accepts = 0;
    bool keep_all = false; // accepted channels stay open (in `kept`, the last in `accepted`)
    std::vector<msgchan_handle_t *> kept;
    std::vector<Ev> events;
    std::function<bool()> until;
};

TEST_F(Msgchan, InitMessageAndPeerCredentials)
{
    msgchan_endpoint_t ep = bind_listener();
    EXPECT_EQ(ep.presence, MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT);
    EXPECT_EQ(ep.ipv4, 0x7f010001u) << "the node's own address";
    EXPECT_GE(ep.port, 20000u);
    ASSERT_TRUE(connect_pair(ep));
    EXPECT_EQ(last(client, MSGCHAN_EV_CONNECTED)->error, 0u);
    EXPECT_TRUE(msgchan_is_connected(client));
    EXPECT_TRUE(msgchan_is_connected(accepted));
    EXPECT_EQ(msgchan_get_user_context(accepted), this);
    msgchan_endpoint_t remote{};
    ASSERT_EQ(msgchan_get_remote_endpoint(client, &remote), 0);
    EXPECT_TRUE(msgchan_endpoint_equal(&remote, &ep));
    // Start at 1, so that a uid of 0 in a run as root must have been written by the call.
    uint32_t uid = 1, pid = 1;
    ASSERT_EQ(msgchan_get_peer_cred(accepted, &uid, &pid), 0);
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));

    ASSERT_EQ(capi_send_init_msg(client, "instmgr", CAPI_FUNC_INIT, 77, 0x7f010001, "0.0.1"), 0);
    ASSERT_TRUE(run([&] { return count(accepted, MSGCHAN_EV_RECEIVED) == 1; }));
    // Refers into events, so it may be used only until the next run records more.
    const std::string &msg = last(accepted, MSGCHAN_EV_RECEIVED)->data;
    ASSERT_GE(msg.size(), 4u);
    auto *b = reinterpret_cast<const uint8_t *>(msg.data());
    // The message opens with the header's length as four bytes, highest first: 0, 0, 0, 60 means a
    // header of 60 bytes in a message of 64 when no payload follows.
    uint32_t hlen = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    EXPECT_EQ(hlen + 4, msg.size()) << "INIT carries no payload";
    wirec_capi_header h{};
    ASSERT_EQ(wirec_capi_header_decode_ext(&h, b + 4, hlen, wirec_plain_alloc, nullptr, 0), 0);
    // Field n has bit n - 1: field 1 gives 0x001 and fields 5 to 10 give 0x3f0, together 0x3f1.
    EXPECT_EQ(h.present[0] | h.present[1] << 8, 0x3f1) << "fields 1 and 5 to 10";
    EXPECT_EQ(h.function, CAPI_FUNC_INIT);
    EXPECT_STREQ(h.service, "instmgr");
    EXPECT_EQ(h.address, 0x7f010001u);
    EXPECT_EQ(h.pid, static_cast<uint32_t>(getpid()));
    EXPECT_STREQ(h.version, "0.0.1");
    EXPECT_STREQ(h.argv0, program_invocation_short_name);
    EXPECT_EQ(h.sequence, 77u);
    // The decoder took its memory from wirec_plain_alloc, so it goes back through the matching
    // free function.
    wirec_capi_header_free_ext(&h, wirec_plain_free, nullptr, 0);
    ASSERT_TRUE(run([&] { return count(client, MSGCHAN_EV_SEND_DONE) == 1; }));
    EXPECT_EQ(last(client, MSGCHAN_EV_SEND_DONE)->error, 0u);
}

TEST_F(Msgchan, DisconnectsAreReportedWithTheSilentFlagOnlyForOurOwn)
{
    msgchan_endpoint_t ep = bind_listener();
    ASSERT_TRUE(connect_pair(ep));
    // Kept because the second connection replaces accepted; on_event destroys this channel then,
    // so it is not used after that.
    msgchan_handle_t *first = accepted;
    ASSERT_EQ(msgchan_silent_disconnect(client), 0);
    EXPECT_FALSE(msgchan_is_connected(client));
    ASSERT_TRUE(run([&] { return count(client, MSGCHAN_EV_LOST) == 1 && count(first, MSGCHAN_EV_LOST) == 1; }));
    EXPECT_EQ(last(client, MSGCHAN_EV_LOST)->flags, MSGCHAN_EVF_SILENT);
    EXPECT_EQ(last(first, MSGCHAN_EV_LOST)->flags, 0u) << "the peer just lost it";
    EXPECT_EQ(last(first, MSGCHAN_EV_LOST)->error, 0u) << "an orderly end";

    // Without this the second attempt would wait out the default delay between attempts.
    msgchan_set_connect_delay(client, 0);
    ASSERT_TRUE(connect_pair(ep));
    EXPECT_EQ(accepts, 2);
    ASSERT_EQ(msgchan_disconnect(client), 0);
    ASSERT_TRUE(run([&] { return count(client, MSGCHAN_EV_LOST) == 2; }));
    EXPECT_EQ(last(client, MSGCHAN_EV_LOST)->flags, 0u);
    EXPECT_EQ(msgchan_disconnect(client), 0) << "nothing to disconnect";
    EXPECT_EQ(count(client, MSGCHAN_EV_LOST), 2);
}

TEST_F(Msgchan, FailedAttemptsAreReportedAndSpacedByTheDelay)
{
    // The scaled clock runs ten times as fast, so the 1000 ms delay takes about 100 ms of real
    // time, while the recorded stamps still show 1000.
    tstamp_set_scale(10);
    msgchan_endpoint_t nobody{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, 0x7f010001, 9};
    const uint64_t before_first = tstamp_get_stamp_fast();
    ASSERT_EQ(msgchan_connect(client, &nobody, this), 0);
    EXPECT_TRUE(msgchan_is_connecting(client));
    EXPECT_EQ(msgchan_connect(client, &nobody, this), EALREADY);
    ASSERT_TRUE(run([&] { return count(client, MSGCHAN_EV_CONNECTED) == 1; }));
    // Endpoints are reached through socket files, and there is none for port 9, hence ENOENT and
    // not a refused connection.
    EXPECT_EQ(last(client, MSGCHAN_EV_CONNECTED)->error, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(msgchan_get_last_error(client), ENOENT);
    EXPECT_FALSE(msgchan_is_connecting(client));
    ASSERT_EQ(msgchan_connect(client, &nobody, this), 0);
    ASSERT_TRUE(run([&] { return count(client, MSGCHAN_EV_CONNECTED) == 2; }));
    // 1000 ms by default, counted from the first attempt, which came after
    // the first call; the second attempt's event comes after that attempt.
    // (The first attempt's event, taken when the loop runs it, can come
    // late on a busy machine: the delay is not measured from it.)
    EXPECT_GE(last(client, MSGCHAN_EV_CONNECTED)->at - before_first, 1000 * 1000000ULL);

    // An attempt cancelled by a disconnect reports nothing.
    ASSERT_EQ(msgchan_connect(client, &nobody, this), 0);
    ASSERT_EQ(msgchan_disconnect(client), 0);
    EXPECT_FALSE(msgchan_is_connecting(client));
    // The presence bits leave out the port, so the call fails at once and no event is needed to
    // learn of it.
    msgchan_endpoint_t no_port{MSGCHAN_EP_IPV4, 0x7f010001, 0};
    EXPECT_EQ(msgchan_connect(client, &no_port, this), EINVAL);
}

TEST_F(Msgchan, PeerThatReadsNothingIsLostAfterTheUserTimeoutAndUnsentBuffersComeBack)
{
    tstamp_set_scale(10);
    msgchan_endpoint_t ep = bind_listener();
    ASSERT_TRUE(connect_pair(ep));
    ASSERT_EQ(reactor_attach_msgchan_handle(loop, accepted, nullptr), 0); // nobody reads any more
    ASSERT_EQ(msgchan_set_option(client, MSGCHAN_OPT_USER_TIMEOUT, 2000), 0);
    // A small socket buffer makes most of the data wait in the channel, where it is still unsent
    // when the connection is lost.
    ASSERT_EQ(msgchan_set_option(client, MSGCHAN_OPT_SNDBUF, 4096), 0);
    int queued = 0;
    // Offers up to 256 buffers of 64 KiB, 16 MiB in all, and stops at the first refusal.
    for (int i = 0; i < 256; ++i) {
        void *buf = calloc(1, 64 * 1024);
        int rc = msgchan_send(client, buf, 64 * 1024, i);
        if (rc != 0) {
            EXPECT_EQ(rc, -1) << "flow controlled";
            // A refused send leaves the buffer with the caller; only accepted ones come back
            // through SEND_DONE.
            free(buf);
            break;
        }
        ++queued;
    }
    ASSERT_GT(queued, 0);
    ASSERT_TRUE(run([&] { return count(client, MSGCHAN_EV_LOST) == 1; }));
    EXPECT_EQ(last(client, MSGCHAN_EV_LOST)->error, static_cast<uint32_t>(ETIMEDOUT));
    int failed = 0, done = 0;
    // Splits the returned buffers by error. Their sum must equal queued: a smaller one means a
    // lost buffer, a larger one a buffer handed back twice.
    for (const Ev &e : events)
        if (e.ch == client && e.kind == MSGCHAN_EV_SEND_DONE)
            (e.error ? failed : done)++;
    EXPECT_GT(failed, 0);
    EXPECT_EQ(failed + done, queued) << "every buffer is handed back once";
    void *buf = malloc(1);
    EXPECT_EQ(msgchan_send(client, buf, 1, 0), -2) << "not connected";
    free(buf);
}

TEST_F(Msgchan, BindTakesOverAStaleSocketButNotALiveOne)
{
    msgchan_endpoint_t ep = bind_listener();
    msgchan_handle_t *second = msgchan_create("second", this);
    msgchan_bind_rec_t same{};
    // Only the port is given; the address is left to the channel, which lands on the listener's
    // own endpoint.
    same.endpoint = {MSGCHAN_EP_PORT, 0, ep.port};
    EXPECT_EQ(msgchan_bind(second, &same, nullptr), EADDRINUSE);

    // A socket file left behind by a process that ended.
    uint32_t stale_port = ep.port == 65535 ? 65534 : ep.port + 1;
    std::string path = swd::run_dir("msgchan") + "/127.1.0.1_" + std::to_string(stale_port);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Strictly less, which leaves room for the terminating zero that strcpy writes.
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Closing a bound Unix socket does not remove its file, so the path exists but nobody listens
    // on it.
    close(fd);
    msgchan_bind_rec_t stale{};
    stale.endpoint = {MSGCHAN_EP_PORT, 0, stale_port};
    EXPECT_EQ(msgchan_bind(second, &stale, nullptr), 0);
    EXPECT_EQ(msgchan_unbind(second), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "unbind removes its socket file";
    msgchan_destroy(second);

    // Each endpoint is presence bits, address and port. A value counts only if its bit is set, and
    // the bits themselves must match: in the last case address and port are equal, yet one side
    // has no port.
    struct {
        msgchan_endpoint_t a, b;
        bool equal;
    } cases[] = {
        {{3, 1, 2}, {3, 1, 2}, true},
        {{3, 1, 2}, {3, 1, 3}, false},
        {{1, 1, 2}, {1, 1, 3}, true}, // the port is absent from both
        {{1, 1, 0}, {3, 1, 0}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(msgchan_endpoint_equal(&c.a, &c.b), c.equal);
    void *buf = nullptr;
    EXPECT_EQ(msgchan_receive(client, &buf, 1), -1) << "no message pending";
}

TEST_F(Msgchan, FailedAcceptIsReportedAndAcceptingResumesAfterTheDelay)
{
    tstamp_set_scale(100);
    msgchan_endpoint_t ep = bind_listener();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards, and 512 descriptors
    // are used up quickly.
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    evtest::Guard guard(loop, 20);
    // Opens files until the process has no descriptor left.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    // The client's socket takes the one free descriptor, so the accept on the other end finds none
    // and fails with EMFILE.
    close(fillers.back()); // room for the client's socket only
    fillers.pop_back();
    ASSERT_EQ(msgchan_connect(client, &ep, this), 0);
    // Kept in a variable and asserted only after the descriptors and the limit are restored, so
    // that a failure here does not spoil later tests.
    bool reported = run_guarded([&] { return count(listener, MSGCHAN_EV_CONNECTED) == 1; });
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(reported);
    EXPECT_EQ(last(listener, MSGCHAN_EV_CONNECTED)->error, static_cast<uint32_t>(EMFILE));
    EXPECT_EQ(accepts, 0);
    // No new connect is made: the client's waiting connection is the one accepted after the delay.
    ASSERT_TRUE(run([&] { return accepts == 1; })) << "accepting resumes";
}

// A channel takes messages up to its own limit (an accepted channel has its
// listening channel's); a larger one ends the connection with EMSGSIZE.
TEST_F(Msgchan, MessagesOverTheChannelsLimitEndTheConnection)
{
    // The shift binds tighter than the or, so the second value is 64 MiB + 1 = 67108865; zero is
    // refused as well.
    for (int64_t bad : {int64_t(0), int64_t(64) << 20 | 1})
        EXPECT_EQ(msgchan_set_option(listener, MSGCHAN_OPT_MAX_MESSAGE, bad), EINVAL);
    ASSERT_EQ(msgchan_set_option(listener, MSGCHAN_OPT_MAX_MESSAGE, 1024), 0);
    ASSERT_TRUE(connect_pair(bind_listener()));
    int64_t limit = 0;
    ASSERT_EQ(msgchan_get_option(accepted, MSGCHAN_OPT_MAX_MESSAGE, &limit), 0);
    EXPECT_EQ(limit, 1024);
    // The first message is exactly at the limit and arrives; the second is one byte over and ends
    // the connection. The client's own limit is unchanged, so both sends are accepted.
    for (uint32_t size : {1024u, 1025u})
        ASSERT_EQ(msgchan_send(client, calloc(1, size), size, size), 0);
    ASSERT_TRUE(run([&] { return count(accepted, MSGCHAN_EV_LOST) == 1; }));
    ASSERT_EQ(count(accepted, MSGCHAN_EV_RECEIVED), 1);
    EXPECT_EQ(last(accepted, MSGCHAN_EV_RECEIVED)->data.size(), 1024u);
    EXPECT_EQ(last(accepted, MSGCHAN_EV_LOST)->error, static_cast<uint32_t>(EMSGSIZE));
}

// Another user than root and the channel's own holds at most 64 connections
// of a listening channel: one more is closed at once, and places come free
// when connections end.
TEST_F(Msgchan, ConnectionsOfOneUserAreCapped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    chmod(root.dir().c_str(), 0755);
    // Without this each new connection would close the one before it and the cap would never be
    // reached.
    keep_all = true;
    msgchan_endpoint_t ep = bind_listener();
    std::string path = swd::run_dir("msgchan") + "/127.1.0.1_" + std::to_string(ep.port);
    swdtest::open_run_dir(swd::run_dir());
    // A child of user 65534 opens `n` connections; it ends well when its last
    // one is closed by the listener (`refused`) or receives data.
    auto other_user = [&](int n, bool refused) {
        pid_t pid = fork();
        // The child leaves only through _exit, so it runs none of the exit handlers or destructors
        // inherited from the test.
        if (pid == 0) {
            // The group goes first: once the user is no longer root, setgid would fail.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            std::vector<int> fds;
            for (int i = 0; i < n; ++i)
                if (fds.emplace_back(swdtest::connect_unix(path)) < 0)
                    _exit(11);
            pollfd p{fds.back(), POLLIN, 0};
            char c;
            // A recv of 0 is the end of the stream. With refused set, the closed 65th connection
            // gives exit status 0; without it, the byte sent by the listener makes closed false
            // and also gives 0.
            bool closed = poll(&p, 1, 10000) == 1 && recv(fds.back(), &c, 1, 0) == 0;
            _exit(closed == refused ? 0 : 12);
        }
        return pid;
    };
    // Runs the loop until the child ends; its exit status.
    auto run_until_exit = [&](pid_t pid) {
        int status = -1;
        // Waiting for the child blocks, so it needs its own thread while the loop serves the
        // connections.
        std::thread waiter([&] {
            waitpid(pid, &status, 0);
            reactor_exit_from_block(loop);
        });
        {
            evtest::Guard guard(loop, 20);
            reactor_block(loop);
        }
        // The join makes status readable here; a child ended by a signal gives -1.
        waiter.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    auto losses = [&] {
        return std::count_if(events.begin(), events.end(), [](const Ev &e) { return e.kind == MSGCHAN_EV_LOST; });
    };

    // Of 65 connections 64 are accepted and the last is turned away, which does not count in
    // accepts.
    EXPECT_EQ(run_until_exit(other_user(65, true)), 0);
    EXPECT_EQ(accepts, 64);
    ASSERT_TRUE(run([&] { return losses() == 64; })) << "the child's connections ended with it";
    pid_t again = other_user(1, false);
    ASSERT_TRUE(run([&] { return accepts == 65; }));
    uint32_t uid = 0;
    ASSERT_EQ(msgchan_get_peer_cred(accepted, &uid, nullptr), 0);
    EXPECT_EQ(uid, 65534u);
    // The child waits in poll for this byte and then ends.
    ASSERT_EQ(msgchan_send(accepted, calloc(1, 1), 1, 0), 0);
    EXPECT_EQ(run_until_exit(again), 0);
}

// A peer that sends nothing for the idle time-out is lost with ETIMEDOUT (an
// accepted channel takes its listening channel's time-out).
TEST_F(Msgchan, SilentPeerIsLostAfterTheIdleTimeout)
{
    tstamp_set_scale(10);
    ASSERT_EQ(msgchan_set_option(listener, MSGCHAN_OPT_IDLE_TIMEOUT, 2000), 0);
    // Taken before the connection exists, so the measured time cannot be shorter than the idle
    // time-out itself.
    uint64_t start = tstamp_get_stamp_fast();
    ASSERT_TRUE(connect_pair(bind_listener()));
    int64_t idle = 0;
    ASSERT_EQ(msgchan_get_option(accepted, MSGCHAN_OPT_IDLE_TIMEOUT, &idle), 0);
    EXPECT_EQ(idle, 2000);
    // One message proves that the connection works; the silence after it is what ends it.
    ASSERT_EQ(msgchan_send(client, calloc(1, 1), 1, 0), 0);
    ASSERT_TRUE(run([&] { return count(accepted, MSGCHAN_EV_LOST) == 1; }));
    EXPECT_EQ(count(accepted, MSGCHAN_EV_RECEIVED), 1);
    EXPECT_EQ(last(accepted, MSGCHAN_EV_LOST)->error, static_cast<uint32_t>(ETIMEDOUT));
    EXPECT_GE(last(accepted, MSGCHAN_EV_LOST)->at - start, 2000 * 1000000ULL);
    EXPECT_EQ(msgchan_set_option(accepted, MSGCHAN_OPT_IDLE_TIMEOUT, -1), EINVAL);
}

// Reads a buffer that has been freed, without the address sanitizer's check:
// the memory stays in the allocator (glibc's bins, the sanitizer's
// quarantine), so what the channel left in it is still there.
__attribute__((no_sanitize("address"))) bool holds(const volatile uint8_t *freed, size_t from, size_t to,
                                                   uint8_t masked, uint8_t mask)
{
    // Compares masked values: 'S' is 0x53 and 0x53 ^ 0x5a = 0x09. The answer is true only if every
    // byte in the range is unchanged; one differing byte makes it false.
    for (size_t i = from; i < to; ++i)
        if ((freed[i] ^ mask) != masked)
            return false;
    return true;
}

// A message still queued when its channel is destroyed may hold a password
// answer: its buffer is wiped before it is freed.
TEST_F(Msgchan, QueuedMessageIsWipedWhenTheChannelIsDestroyed)
{
    ASSERT_TRUE(connect_pair(bind_listener()));
    // With its handler taken off, the client leaves the message queued until it is destroyed.
    ASSERT_EQ(reactor_attach_msgchan_handle(loop, client, nullptr), 0); // nothing is written any more
    constexpr size_t size = 4096;
    constexpr uint8_t mask = 0x5a, masked = 'S' ^ mask; // the secret byte is never held in the clear here
    auto *buf = static_cast<uint8_t *>(malloc(size));
    for (size_t i = 0; i < size; ++i)
        buf[i] = masked ^ mask;
    ASSERT_EQ(msgchan_send(client, buf, size, 1), 0);
    msgchan_destroy(client);
    // Keeps TearDown from destroying the same channel again.
    client = nullptr;
    // The allocator keeps its own words at the start of a free block.
    EXPECT_FALSE(holds(buf, 64, size, masked, mask)) << "the freed buffer still holds the message";
}
