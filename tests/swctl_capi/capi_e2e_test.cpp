// The two sides of the command-client interface in two processes: this test
// is the client (libswctl_client), swctl_capi_peer the daemon's side
// (libswctl_server).
#include "capi_client_fixture.h"

#include "swd/clock.hpp"
#include "swd/loop.hpp"
#include "tstamp.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

std::string peer_path()
{
    return std::string(SWD_BUILD_DIR) + "/bin/swctl_capi_peer";
}

uint64_t at_of(const std::string &line)
{
    auto p = line.find("at=");
    return p == std::string::npos ? 0 : std::strtoull(line.c_str() + p + 3, nullptr, 10);
}

class CapiTwoProcesses : public CapiClient
{
  protected:
    // Starts the peer, connects through the directory service and waits for
    // both ends of the handshake.
    void connect_both()
    {
        ASSERT_TRUE(peer.started());
        ASSERT_EQ(peer.expect("activated"), "activated 0");
        lt.run([this] { ASSERT_EQ(instmgr_connect(h, 5), 0); });
        ASSERT_EQ(ev.next("connect").substr(0, 9), "connect 0");
        std::string uid = std::to_string(geteuid());
        ASSERT_EQ(peer.expect("connect"), "connect 0 uid=" + uid + " authorised=1");
    }
    capitest::Child peer{{peer_path()}};
};

// Handshake through the published service, and an operation start whose
// encoding exceeds the first send buffer of 9,482 bytes arrives whole.
TEST_F(CapiTwoProcesses, HandshakeThenLargeOperationStartArrivesWhole)
{
    connect_both();
    EXPECT_EQ(instmgr_get_server_version(h), std::string("0.0.1"));
    EXPECT_EQ(instmgr_get_server_argv0(h), std::string("swctl_capi_peer"));
    auto words = capitest::big_argv(100, 120); // about 12,500 bytes encoded
    ASSERT_EQ(start(words), 0);
    EXPECT_EQ(peer.expect("opstart"),
              "opstart user=operator argc=100 digest=" + std::to_string(capitest::words_digest(words)));
}

// A start longer than the daemon reads (1 MiB) is not sent, which would end
// the connection and leave the client to take the loss for a start taken:
// the caller is told, the connection stays and the next start arrives.
TEST_F(CapiTwoProcesses, StartLongerThanTheDaemonReadsIsNotSent)
{
    connect_both();
    auto huge = capitest::big_argv(9, 120 * 1024);
    EXPECT_EQ(start(huge), INSTMGR_ERR_TOO_LONG);
    auto words = capitest::big_argv(3, 10);
    ASSERT_EQ(start(words), 0);
    EXPECT_EQ(peer.expect("opstart"),
              "opstart user=operator argc=3 digest=" + std::to_string(capitest::words_digest(words)));
    for (const std::string &e : ev.all())
        EXPECT_EQ(e.rfind("disconnect", 0), std::string::npos) << e;
}

// A question is answered once: the answer reaches the server with the
// question's context; a second answer with the same identity is dropped; an
// answer with a negative status arrives without a record.
TEST_F(CapiTwoProcesses, YesNoQuestionAnsweredOnceByIdentity)
{
    connect_both();
    peer.send("ask 77");
    ASSERT_EQ(peer.expect("asked"), "asked 0");
    std::string q = ev.next("yesno");
    ASSERT_EQ(q.substr(q.rfind(' ') + 1), "Proceed?");
    uint32_t id = static_cast<uint32_t>(std::strtoul(q.c_str() + 6, nullptr, 10));
    ASSERT_NE(id, 0u);
    ASSERT_EQ(answer_yesno(id, true, 1, 0), 0);
    EXPECT_EQ(peer.expect("yesno"), "yesno rec=1 yes=1 final=1 status=0 ctx=77");
    ASSERT_EQ(answer_yesno(id, true, 1, 0), 0); // no entry any more

    peer.send("ask 78");
    ASSERT_EQ(peer.expect("asked"), "asked 0");
    q = ev.next("yesno");
    uint32_t id2 = static_cast<uint32_t>(std::strtoul(q.c_str() + 6, nullptr, 10));
    ASSERT_EQ(answer_yesno(id2, true, 1, -5), 0);
    // Messages of one connection are handled in order: the duplicate came
    // first and reached no callback.
    EXPECT_EQ(peer.expect("yesno"), "yesno rec=0 yes=0 final=1 status=-5 ctx=78");
    peer.send("trace response dispatching failed entry for ID " + std::to_string(id));
    EXPECT_EQ(peer.expect("trace"), "trace 1");
}

// The server ends the connection: disconnect 0, a new connection 1,000 ms
// later on the tstamp clock, connect 0; after instmgr_disconnect the loss is
// reported once and no new connection is attempted.
TEST_F(CapiTwoProcesses, ReconnectsAfterServerCloseUntilDisconnected)
{
    connect_both();
    tstamp_set_scale(100); // 1,000 ms of the clock pass in 10 ms
    peer.send("close");
    ASSERT_EQ(peer.expect("closed"), "closed 0");
    std::string lost = ev.next("disconnect");
    ASSERT_EQ(lost.substr(0, 12), "disconnect 0");
    std::string again = ev.next("connect");
    ASSERT_EQ(again.substr(0, 9), "connect 0");
    EXPECT_GE(at_of(again), at_of(lost) + 1000ULL * 1000000ULL);
    ASSERT_EQ(peer.expect("connect"), "connect 0 uid=" + std::to_string(geteuid()) + " authorised=1");

    lt.run([this] { ASSERT_EQ(instmgr_disconnect(h, 9), 0); });
    ASSERT_EQ(ev.next("disconnect").substr(0, 12), "disconnect 0");
    lt.run([this] {
        // A reconnection would have been asked for by the loss handler.
        EXPECT_FALSE(msgchan_is_connecting(instmgr_get_transport(h)));
        EXPECT_FALSE(msgchan_is_connected(instmgr_get_transport(h)));
    });
    EXPECT_EQ(peer.expect("disconnect"), "disconnect 0");
}

// The credential checks need a second user: they run as root, with the
// other side dropped to user and group 65534.
class CapiOtherUserServer : public CapiClient
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to serve as another user";
        chmod(root.dir().c_str(), 0755);
        // The shared directories of the transport and the directory service
        // as root's first use leaves them (open to every user, sticky), so
        // that the other user can bind and publish.
        for (const char *d : {"/run", "/run/swdeployd", "/run/swdeployd/1"})
            ASSERT_EQ(mkdir((root.dir() + d).c_str(), 0755), 0) << d;
        for (const char *d : {"/run/swdeployd/1/msgchan", "/run/swdeployd/1/ds"}) {
            ASSERT_EQ(mkdir((root.dir() + d).c_str(), 0755), 0) << d;
            ASSERT_EQ(chmod((root.dir() + d).c_str(), 01777), 0) << d;
        }
        CapiClient::SetUp();
    }
};

// A server of another user than root and our own completes no handshake: the
// client drops the connection on the server's INIT, so the question the
// server asks (as it would ask for a password) never reaches a callback.
TEST_F(CapiOtherUserServer, ClientRefusesTheServerAndAnswersNothing)
{
    capitest::Child peer({peer_path(), "--as-nobody"});
    ASSERT_EQ(peer.expect("activated"), "activated 0");
    // Readers take only root's or their own user's publications: this one
    // (written once the server's directory-service handle connects) passes
    // for root's, so that the client reaches the server and the check at its
    // handshake is what refuses it.
    auto chown_publications = [&] {
        int n = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(root.dir() + "/run/swdeployd/1/ds", ec), end;
             !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && it->path().filename().string()[0] != '.')
                n += chown(it->path().c_str(), 0, 0) == 0;
        return n;
    };
    for (uint64_t guard = tstamp_get_stamp_fast() + 10000000000ULL;
         chown_publications() == 0 && tstamp_get_stamp_fast() < guard;)
        swd::clock_sleep(10000000ULL);
    lt.run([this] { ASSERT_EQ(instmgr_connect(h, 5), 0); });
    ASSERT_EQ(peer.expect("connect"), "connect 0 uid=0 authorised=1");
    peer.send("ask 5");
    ASSERT_EQ(peer.expect("disconnect").substr(0, 10), "disconnect");
    for (const auto &e : ev.all()) {
        EXPECT_NE(e.rfind("connect", 0), 0u) << e;
        EXPECT_NE(e.rfind("yesno", 0), 0u) << e;
    }
    EXPECT_GE(capitest::trace_count("instmgr_capi_error", "is not the daemon's user, refused"), 1);
}

// Runs in a forked child as user and group 65534: connects to the published
// service, sends an operation start and a status line once connected, and
// ends when the test closes `hold`.
[[noreturn]] void client_as_nobody(int hold)
{
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(10);
    reactor_t *loop = reactor_create("nobody", 0);
    instmgr_handle_t *h = nullptr;
    if (loop == nullptr || instmgr_handle_create(&h, loop, 7) != 0)
        _exit(11);
    instmgr_set_connect_callback(h, [](instmgr_handle_t *c, int32_t status, uint64_t) {
        char *argv[] = {const_cast<char *>("install"), const_cast<char *>("commit")};
        wirec_instcmd_install_operation_start start{};
        start.user_name = const_cast<char *>("nobody");
        start.argv = argv;
        start.argc = 2;
        WIREC_SET(&start, 1);
        WIREC_SET(&start, 3);
        wirec_instmgr_print_status_info_req line{};
        line.op_id = 9;
        line.cat = 1;
        line.info = const_cast<char *>("from nobody");
        WIREC_SET(&line, 1);
        WIREC_SET(&line, 2);
        WIREC_SET(&line, 3);
        if (status != 0 || instmgr_install_operation_start(c, &start) != 0 ||
            instmgr_print_status_info_req(c, &line) != 0)
            _exit(12);
    });
    swd::FdWatch end;
    if (end.watch(loop, hold, REACTOR_EV_READ, [](int, uint32_t) { _exit(0); }) != 0 || instmgr_connect(h, 0) != 0)
        _exit(13);
    reactor_block(loop);
    _exit(14);
}

std::string group_name(gid_t gid)
{
    group *g = getgrgid(gid);
    return g != nullptr ? g->gr_name : "";
}

// The server takes operation starts and status lines only from root, its own
// user and members of the install group; another user's connection completes
// but what it sends is dropped.
TEST(CapiOtherUserClient, OnlyTheInstallGroupMayStartOperations)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    swdtest::TempRoot root;
    chmod(root.dir().c_str(), 0755);
    const struct {
        std::string group;
        bool member;
    } cases[] = {{group_name(0), false}, {group_name(65534), true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        ASSERT_FALSE(c.group.empty());
        swdtest::ScopedEnv env("SWDEPLOY_INSTALL_GROUP", c.group);
        capitest::Child peer({peer_path()});
        ASSERT_EQ(peer.expect("activated"), "activated 0");
        swdtest::open_run_dir(root.path("/run"));
        int hold[2];
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            client_as_nobody(hold[0]);
        }
        close(hold[0]);
        EXPECT_EQ(peer.expect("connect"), "connect 0 uid=65534 authorised=" + std::to_string(c.member));
        if (c.member) {
            EXPECT_EQ(peer.expect("opstart").substr(0, 26), "opstart user=nobody argc=2");
            EXPECT_EQ(peer.expect("status"), "status op=9 cat=1 len=11 text=from nobody");
        } else {
            // Both refusals are in the server's trace (messages of one
            // connection are handled in order) and nothing reached a callback
            // (guarded by 30 s of the clock).
            const std::string refused = "trace refused: peer uid 65534 is not authorised";
            std::string count;
            for (uint64_t guard = tstamp_get_stamp_fast() + 30000000000ULL; tstamp_get_stamp_fast() < guard;) {
                peer.send(refused);
                count = peer.expect("trace");
                if (count != "trace 0" && count != "trace 1")
                    break;
            }
            EXPECT_EQ(count, "trace 2");
            for (const auto &l : peer.lines()) {
                EXPECT_NE(l.rfind("opstart", 0), 0u) << l;
                EXPECT_NE(l.rfind("status", 0), 0u) << l;
            }
        }
        close(hold[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

} // namespace
