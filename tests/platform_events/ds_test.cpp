// The directory service and message channels across processes, with
// platform_events_peer as the other process.
#include "events_test_util.h"
#include "msgchan.h"
#include "peer_protocol.h"
#include "rundir.h"
#include "swd_test_support.h"
#include "tstamp.h"
#include "wirec_capi.h"
#include "zorv_ds.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn, so a peer starts with the environment the test has at that moment.
extern char **environ;

namespace
{

// Runs once at the next probe of a lock without waiting, before the probe:
// the directory-service reader probes whether a publication is still held.
std::function<void()> g_before_probe;

} // namespace

// Defined in the test program, this takes the place of the C library's flock for dynamically
// linked callers. It passes each call on, so locking still works as usual; the hook merely gets a
// chance to run first.
extern "C" int flock(int fd, int op)
{
    // RTLD_NEXT finds the next definition after this one, the C library's. A plain call by name
    // would come back here.
    static auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    if (op == (LOCK_SH | LOCK_NB) && g_before_probe) {
        std::function<void()> fn;
        // The hook is emptied before it runs. It publishes a service, which may take locks itself,
        // and a hook still in place could then start itself again.
        fn.swap(g_before_probe);
        fn();
    }
    return real(fd, op);
}

namespace
{

std::string peer_path()
{
    return std::string(SWD_BUILD_DIR) + "/bin/platform_events_peer";
}

// A child process with its standard input and output as pipes.
struct Child {
    // -1 means there is no child to wait for or kill: not started, failed to start, or already
    // reaped.
    pid_t pid = -1;
    int in = -1, out = -1;

    explicit Child(const std::vector<std::string> &args)
    {
        int pin[2], pout[2];
        // Close-on-exec keeps these ends out of other children. A peer holding a stray copy of
        // another's pipe would keep that pipe from reaching its end. The copies made on
        // descriptors 0 and 1 below do survive the exec.
        if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
        posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
        posix_spawn_file_actions_addclose(&fa, pin[1]);
        posix_spawn_file_actions_addclose(&fa, pout[0]);
        std::vector<char *> argv;
        // argv holds bare pointers into path and copy, so both must live, unchanged, until
        // posix_spawn returns. The copy is needed because argv wants writable characters and args
        // is const.
        std::string path = peer_path();
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns its error number, and the value of pid after a failure is not to be
        // relied on, so it is set back to -1.
        if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up the child's ends. Were pout[1] still open here, line() would wait
        // forever on a child that had ended without writing.
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
    }
    // Cleans up after a test that stopped early, so no peer outlives it. After wait_exit() pid is
    // -1, and the kill cannot hit a process that has since been given the same number.
    ~Child()
    {
        close_input();
        if (out >= 0)
            close(out);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Reads one byte at a time so that nothing after the newline is taken from the pipe. If the
    // child ends first, what came so far is returned, possibly an empty string.
    std::string line()
    {
        std::string s;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }
    // The end of its input is what a peer started with "hold" waits for before it withdraws and
    // exits. A second call does nothing, which lets the destructor call it too.
    void close_input()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    // Blocks until the child ends. An exit status is returned as it is and a signal as 128 plus
    // its number, so SIGKILL (9) gives 137; -1 means the wait failed.
    int wait_exit()
    {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

// The client side of the acceptance scenario, driven by the loop's callbacks.
struct Client {
    // The first service notice leads from waiting to a connect, and the connection to sending. The
    // server's reply leads to closing, the loss that follows to reconnecting, and a successful
    // retry to done. The loop is left twice: while reconnecting, before the first retry, and at
    // the loss in done.
    enum Phase { waiting, sending, closing, reconnecting, done } phase = waiting;
    reactor_t *loop = nullptr;
    msgchan_handle_t *ch = nullptr;
    // The endpoint of the first publication, kept for the retries, which start without asking the
    // directory again.
    msgchan_endpoint_t ep{};
    // The message to send next. It advances after an accepted send, so a message refused by a full
    // queue is built again and sent when the flow resumes.
    uint32_t next = 0;
    int flow_stops = 0, flow_resumes = 0, send_errors = 0;
    std::string reply;
    bool lost = false, withdrawn = false, deleted = false, republished = false;
    // Both stamps are in nanoseconds.
    uint64_t lost_at = 0, first_retry_at = 0;
    int failed_attempts = 0;
    std::vector<int> service_counts;

    // Sends until all messages are accepted or the queue is full. It is called on connecting and
    // again at each resumed flow, and picks up at next.
    void send_more()
    {
        while (next < peer_msg_count) {
            uint32_t size = peer_msg_size(next);
            auto *buf = static_cast<uint8_t *>(malloc(size));
            for (uint32_t j = 0; j < size; ++j)
                buf[j] = peer_msg_byte(next, j);
            // An accepted buffer belongs to the channel until MSGCHAN_EV_SEND_DONE brings it back
            // to be freed. A refused one stays with the caller, so it is freed here.
            int rc = msgchan_send(ch, buf, size, next);
            if (rc != 0) {
                free(buf);
                if (rc == -1)
                    ++flow_stops; // wait for the flow to resume
                else
                    ++send_errors;
                return;
            }
            ++next;
        }
    }

    // A single 'Q' asks the server to end. This buffer, too, comes back through the send-done
    // event and is freed there.
    void send_quit()
    {
        void *q = malloc(1);
        *static_cast<char *>(q) = 'Q';
        if (msgchan_send(ch, q, 1, 0) != 0)
            free(q);
    }

    void on_service(const zorv_ds_service_entry_t *entries, uint32_t count)
    {
        service_counts.push_back(static_cast<int>(count));
        // An empty list is the withdrawal of the service; there is no entry to decode.
        if (count == 0) {
            withdrawn = true;
            return;
        }
        wirec_msgchan_endpoint rec{};
        int32_t rc = wirec_msgchan_endpoint_decode_ext(&rec, entries[0].endpoint, entries[0].endpoint_len,
                                                       wirec_plain_alloc, nullptr, 0);
        // Freed before the result is checked, because a failed ASSERT_EQ returns from this method
        // at once and would leave behind what the decoder had allocated.
        wirec_msgchan_endpoint_free_ext(&rec, wirec_plain_free, nullptr, 0);
        ASSERT_EQ(rc, 0);
        // Just the address and port bits are kept from the record's presence mask, so the
        // comparison with ep after the restart rests on these two alone.
        msgchan_endpoint_t got{rec.present[0] & (MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT), rec.ipv4, rec.port};
        EXPECT_EQ(entries[0].value, 2u);
        ASSERT_EQ(entries[0].attr_count, 1u);
        EXPECT_EQ(entries[0].attrs[0].key, 1u);
        if (phase == waiting) {
            ep = got;
            ASSERT_EQ(msgchan_connect(ch, &ep, this), 0);
        } else if (phase == reconnecting) {
            republished = true;
            EXPECT_TRUE(msgchan_endpoint_equal(&got, &ep)) << "the server came back on its port";
        }
    }

    void on_chan(msgchan_event_t *ev)
    {
        switch (ev->kind) {
        case MSGCHAN_EV_CONNECTED:
            EXPECT_EQ(ev->ctx, this);
            if (phase == reconnecting) {
                // Taken at the first outcome of a retry, failed or not. Later attempts must not
                // move it, since the test measures the delay before the first one.
                if (first_retry_at == 0)
                    first_retry_at = tstamp_get_stamp_fast();
                if (ev->error) {
                    ++failed_attempts;
                    // There is no wait here, yet this does not spin: the delay set at the loss
                    // applies to each attempt.
                    msgchan_connect(ch, &ep, this); // at once: the channel spaces the attempts
                    return;
                }
                phase = done;
                send_quit();
                return;
            }
            ASSERT_EQ(ev->error, 0u);
            phase = sending;
            send_more();
            break;
        case MSGCHAN_EV_FLOW_RESUMED:
            ++flow_resumes;
            send_more();
            break;
        case MSGCHAN_EV_SEND_DONE:
            if (ev->error)
                ++send_errors;
            // The buffer is finished with whether or not the send succeeded, so it is freed in
            // both cases.
            free(ev->buf);
            break;
        case MSGCHAN_EV_RECEIVED:
            // The received buffer belongs to this callback; its bytes are copied to reply and it
            // is then freed.
            reply.assign(static_cast<char *>(ev->buf), ev->size);
            free(ev->buf);
            phase = closing;
            send_quit();
            break;
        case MSGCHAN_EV_LOST:
            EXPECT_EQ(ev->flags & MSGCHAN_EVF_SILENT, 0u);
            // The second loss, after the quit sent on the new connection, is expected and ends the
            // second part of the test.
            if (phase == done) {
                reactor_exit_from_block(loop);
                return;
            }
            lost = true;
            lost_at = tstamp_get_stamp_fast();
            phase = reconnecting;
            // Set before the connect so that the very first retry already waits 1000 ms.
            msgchan_set_connect_delay(ch, 1000);
            msgchan_connect(ch, &ep, this);
            maybe_stop();
            break;
        default:
            break;
        }
    }

    // The first part ends once the loss and the withdrawal were both told.
    void maybe_stop()
    {
        // The loss comes from the channel and the deletion from the directory, in either order.
        // Both callbacks therefore call this, and the later one stops the loop. Once a retry has
        // been seen, it no longer stops anything.
        if (lost && deleted && phase == reconnecting && first_retry_at == 0)
            reactor_exit_from_block(loop);
    }
};

// The lambdas capture nothing, as plain function pointers require, and reach the Client through
// ctx. Registration waits for connect_cb, when the handle is connected.
zorv_ds_callbacks_t client_callbacks()
{
    zorv_ds_callbacks_t cb{};
    cb.service_cb = [](zorv_ds_handle_t *, uint32_t, const char *name, const zorv_ds_service_entry_t *e, uint32_t n,
                       void *ctx) {
        EXPECT_STREQ(name, "instmgr");
        static_cast<Client *>(ctx)->on_service(e, n);
    };
    cb.deleted_cb = [](zorv_ds_handle_t *, uint32_t, const char *, void *ctx) {
        auto *c = static_cast<Client *>(ctx);
        c->deleted = true;
        c->maybe_stop();
    };
    cb.connect_cb = [](zorv_ds_handle_t *h, int status, void *) {
        EXPECT_EQ(status, 0);
        uint32_t id = 0;
        EXPECT_EQ(zorv_ds_register_service_notification(h, "instmgr", nullptr, &id), 0u);
    };
    return cb;
}

} // namespace

class DirectoryService : public swdtest::RootedTest
{
};

TEST_F(DirectoryService, TwoProcessesFindEachOtherTalkAndReconnect)
{
    // The client is set up before any server exists, so it must learn of the service from a notice
    // and not from a first look.
    Client c;
    c.loop = reactor_create("client", 0);
    c.ch = msgchan_create("client", &c);
    ASSERT_EQ(reactor_attach_msgchan_handle(c.loop, c.ch,
                                            [](msgchan_handle_t *ch, msgchan_event_t *ev) {
                                                static_cast<Client *>(msgchan_get_user_context(ch))->on_chan(ev);
                                            }),
              0);
    zorv_ds_callbacks_t cbs = client_callbacks();
    zorv_ds_handle_t *ds = nullptr;
    ASSERT_EQ(zorv_ds_handle_create(&ds, c.loop, &cbs, &c), 0u);
    ASSERT_EQ(zorv_ds_connect(ds), 0u);

    auto server = std::make_unique<Child>(std::vector<std::string>{"server"});
    ASSERT_GT(server->pid, 0);
    {
        evtest::Guard g(c.loop, 60);
        ASSERT_EQ(reactor_block(c.loop), 0u);
        ASSERT_FALSE(g.fired) << "phase " << c.phase << ", sent " << c.next;
    }
    // Every message arrived whole and in order, and the server saw who sent them.
    EXPECT_EQ(c.reply, "OK " + std::to_string(getuid()) + " " + std::to_string(getpid()) + " 1000 0");
    EXPECT_GT(c.flow_stops, 0) << "64 KiB messages fill the 4 MiB send queue";
    // send_more() stops at a full queue and goes on only when told, so a missing resume would
    // stall the transfer and an extra one would show here.
    EXPECT_EQ(c.flow_stops, c.flow_resumes);
    EXPECT_EQ(c.send_errors, 0);
    // The server ended: the loss and the withdrawal were both told.
    EXPECT_TRUE(c.lost);
    EXPECT_TRUE(c.withdrawn);
    EXPECT_EQ(c.service_counts.front(), 1);
    EXPECT_EQ(c.service_counts.back(), 0);
    EXPECT_EQ(server->wait_exit(), 0);

    // The server comes back on the same port; the client's attempts are
    // spaced by the connect delay (1000 ms, here on a clock 20 times faster).
    tstamp_set_scale(20);
    // The old port is passed on because the client keeps retrying the endpoint it stored.
    // Replacing the Child destroys the old one, which wait_exit() has already reaped. At 20 times
    // the speed, the 1000 ms delay takes about 50 ms.
    server = std::make_unique<Child>(std::vector<std::string>{"server", std::to_string(c.ep.port)});
    {
        evtest::Guard g(c.loop, 60);
        ASSERT_EQ(reactor_block(c.loop), 0u);
        ASSERT_FALSE(g.fired) << "phase " << c.phase;
    }
    // Back to the normal clock before anything else uses it.
    tstamp_reset();
    EXPECT_EQ(c.phase, Client::done);
    EXPECT_GE(c.first_retry_at - c.lost_at, 980 * 1000000ULL) << "the loss came just after the delay began";
    EXPECT_EQ(server->wait_exit(), 0);

    // The handle and the channel go first, as both are attached to the loop.
    zorv_ds_handle_destroy(ds);
    msgchan_destroy(c.ch);
    reactor_destroy(c.loop);
}

TEST_F(DirectoryService, AnotherUsersNameIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    // The peer runs as another user and must be able to pass through the test's root directory to
    // reach the run directory.
    chmod(root.dir().c_str(), 0755);
    const uid_t other = 65534;
    reactor_t *loop = reactor_create("ds", 0);
    zorv_ds_handle_t *ds = nullptr;
    ASSERT_EQ(zorv_ds_handle_create(&ds, loop, nullptr, nullptr), 0u);
    ASSERT_EQ(zorv_ds_connect(ds), 0u);
    zorv_ds_service_entry_t entry{1, nullptr, nullptr, 0, 0, nullptr};
    zorv_ds_publish_info_t mine{const_cast<char *>("svc_root"), 1, &entry};
    ASSERT_EQ(zorv_ds_publish_service(ds, &mine), 0u);
    // The services' directory opened to every user (sticky), as the run
    // directory once was: each name still belongs to its first publisher.
    char ds_dir[4096];
    ASSERT_NE(rundir_path(ds_dir, sizeof ds_dir, "ds"), nullptr);
    swdtest::open_run_dir(swd::run_dir());
    // With the sticky bit any user may create a name here, but one user cannot remove or rename
    // another's. The refusals below thus come from the ownership of the name, not from a closed
    // directory.
    ASSERT_EQ(chmod(ds_dir, 01777), 0);
    {
        Child other_pub({"publish", "svc_root", std::to_string(other)});
        EXPECT_EQ(other_pub.line(), "RC 13") << "EACCES";
        EXPECT_EQ(other_pub.wait_exit(), 0);
    }
    {
        // "hold" keeps the peer alive after it has published, so its claim on the name still
        // stands when this process tries the same name.
        Child held({"publish", "svc_other", std::to_string(other), "hold"});
        ASSERT_EQ(held.line(), "RC 0");
        zorv_ds_publish_info_t theirs{const_cast<char *>("svc_other"), 1, &entry};
        // The low 11 bits of the status carry the errno value, hence the mask before comparing.
        EXPECT_EQ(zorv_ds_publish_service(ds, &theirs) & 0x7ff, static_cast<uint64_t>(EACCES));
        held.close_input();
        EXPECT_EQ(held.wait_exit(), 0);
    }
    // Once the other user withdrew, the name is free again.
    zorv_ds_publish_info_t freed{const_cast<char *>("svc_other"), 1, &entry};
    // The same call that gave EACCES succeeds now that the holder has exited.
    EXPECT_EQ(zorv_ds_publish_service(ds, &freed), 0u);
    zorv_ds_service_entry_t long_ep{1,  nullptr, reinterpret_cast<uint8_t *>(const_cast<char *>("0123456789abcdef")),
                                    16, 0,       nullptr};
    zorv_ds_publish_info_t bloat{const_cast<char *>("svc_bloat"), 1, &long_ep};
    EXPECT_EQ(zorv_ds_publish_service(ds, &bloat) & 0x7ff, static_cast<uint64_t>(EINVAL));
    // Names become directories below "ds", so one that climbs out with ".." must be refused.
    zorv_ds_publish_info_t bad_name{const_cast<char *>("../x"), 1, &entry};
    EXPECT_EQ(zorv_ds_publish_service(ds, &bad_name) & 0x7ff, static_cast<uint64_t>(EINVAL));
    zorv_ds_handle_destroy(ds);
    reactor_destroy(loop);
}

// A reader that finds a publication no longer held removes it as left by an
// ended process, but only the file it read: when the publisher has just put
// a new publication in its place (an update), the new one stays.
TEST_F(DirectoryService, ReaderKeepsAPublicationReplacedWhileItLooked)
{
    // Publisher and reader share one process and one loop, which lets the hook publish at an exact
    // point within the reader's own lookup.
    reactor_t *loop = reactor_create("ds", 0);
    zorv_ds_handle_t *pub = nullptr, *reader = nullptr;
    ASSERT_EQ(zorv_ds_handle_create(&pub, loop, nullptr, nullptr), 0u);
    ASSERT_EQ(zorv_ds_connect(pub), 0u);
    zorv_ds_service_entry_t entry{1, nullptr, nullptr, 0, 0, nullptr};
    zorv_ds_publish_info_t info{const_cast<char *>("svc"), 1, &entry};
    ASSERT_EQ(zorv_ds_publish_service(pub, &info), 0u);

    // The loop is left at value 2, the updated publication. Value 1 or an empty list is recorded
    // but keeps it running until the guard ends it.
    struct Seen {
        reactor_t *loop;
        uint32_t value = 0;
    } seen{loop};
    zorv_ds_callbacks_t cb{};
    cb.service_cb = [](zorv_ds_handle_t *, uint32_t, const char *, const zorv_ds_service_entry_t *e, uint32_t n,
                       void *ctx) {
        auto *s = static_cast<Seen *>(ctx);
        s->value = n ? e[0].value : 0;
        if (s->value == 2)
            reactor_exit_from_block(s->loop);
    };
    ASSERT_EQ(zorv_ds_handle_create(&reader, loop, &cb, &seen), 0u);
    ASSERT_EQ(zorv_ds_connect(reader), 0u);
    // The update lands between the reader's open and its probe.
    g_before_probe = [&] {
        // info points to entry, so changing the value here changes what the next call publishes
        // under the same name.
        entry.value = 2;
        EXPECT_EQ(zorv_ds_publish_service(pub, &info), 0u);
    };
    uint32_t id = 0;
    ASSERT_EQ(zorv_ds_register_service_notification(reader, "svc", nullptr, &id), 0u);
    {
        evtest::Guard guard(loop, 10);
        // The result is not checked; the value seen and the spent hook below tell whether the wait
        // ended well.
        reactor_block(loop);
    }
    EXPECT_FALSE(g_before_probe) << "the reader probed the publication";
    EXPECT_EQ(seen.value, 2u) << "the updated publication is seen";
    char dir[4096];
    ASSERT_NE(rundir_path(dir, sizeof dir, "ds/svc"), nullptr);
    // Each publication is a file in the service's directory. One file means that the update
    // replaced the old one and the reader did not delete the new one. If the directory cannot be
    // opened, the count stays 0 and the check fails.
    int files = 0;
    DIR *d = opendir(dir);
    while (dirent *e = d ? readdir(d) : nullptr)
        files += e->d_name[0] != '.';
    if (d)
        closedir(d);
    EXPECT_EQ(files, 1);
    zorv_ds_handle_destroy(reader);
    zorv_ds_handle_destroy(pub);
    reactor_destroy(loop);
}
