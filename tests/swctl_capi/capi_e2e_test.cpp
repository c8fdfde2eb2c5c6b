// The two sides of the command-client interface in two processes: this test
// is the client (libswctl_client), swctl_capi_peer the daemon's side
// (libswctl_server).
#include "capi_client_fixture.h"

#include "tstamp.h"

#include <cstdlib>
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

} // namespace
