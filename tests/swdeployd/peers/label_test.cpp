// The software label on SIGHUP: the signal only wakes the reactor, whose
// thread reads the label file and sends the label to a scripted plane, once
// per signal.
#include "peers_fixture.hpp"
#include "scripted_peer.hpp"

#include "plane/instmgr_tolv.h"
#include "tstamp.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

using peerstest::DaemonTest;

namespace
{
constexpr uint32_t k_kind_label = 60;
std::atomic<pid_t> label_sender{0};
} // namespace

// The label's sender is taken from the client's entry point (the link wraps
// it) to show the thread it runs on.
extern "C" uint64_t __real_tolv_instmgr_sdr_update_label_info(tolv_instmgr_handle_t *h,
                                                              const wirec_tolv_sdr_update_label_info_req *req);
extern "C" uint64_t __wrap_tolv_instmgr_sdr_update_label_info(tolv_instmgr_handle_t *h,
                                                              const wirec_tolv_sdr_update_label_info_req *req)
{
    label_sender = ::gettid();
    return __real_tolv_instmgr_sdr_update_label_info(h, req);
}

namespace
{
class LabelTest : public DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // The client's reconnection delays, shortened.
        tstamp_reset();
        tstamp_set_scale(50);
        give_sdr_info();
        msgchan_endpoint_t ep{MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT, 0x7f01ff01, 7950};
        peer.emplace(plane_loop.loop(), ep);
        ASSERT_TRUE(peer->ok());
        on_reactor([] {
            ASSERT_EQ(instmgr_tolv_instmgr_init(), 0u);
            ASSERT_EQ(instmgr_sighup_install(), 0);
            ASSERT_EQ(instmgr_sighup_attach(gl.reactor_loop), 0);
        });
    }
    void TearDown() override
    {
        peer.reset();
        DaemonTest::TearDown();
    }
    std::vector<tolvtest::Request> labels()
    {
        std::lock_guard g(peer->seen.mutex());
        std::vector<tolvtest::Request> out;
        for (const auto &r : peer->requests)
            if (r.kind == k_kind_label)
                out.push_back(r);
        return out;
    }
    bool wait_labels(size_t n)
    {
        return peer->seen.wait([&] {
            size_t k = 0;
            for (const auto &r : peer->requests)
                k += r.kind == k_kind_label;
            return k >= n;
        });
    }
    std::optional<tolvtest::ScriptedPeer> peer;
};

TEST_F(LabelTest, EachSighupSendsTheLabelFromTheReactorThread)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the label file counts only when root owns it";
    pid_t reactor_tid = 0;
    on_reactor([&] { reactor_tid = ::gettid(); });
    // Connected: the plane has the two requests of every connection.
    ASSERT_TRUE(peer->seen.wait([&] { return peer->requests.size() >= 2; }));
    root.write("/tmp/label-info.txt", "Version:7.1.1\nLabel:R7\n");

    wirec_tolv_sdr_update_label_info_req expected{};
    expected.label = const_cast<char *>("R7");
    WIREC_SET(&expected, 1);
    const std::string expected_bytes = tolvtest::bytes_of(tolv_instmgr_record_desc(k_kind_label, 0), &expected);

    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(wait_labels(1)) << log();
    EXPECT_EQ(label_sender.load(), reactor_tid);
    // The label alone: no SDR header.
    EXPECT_EQ(labels()[0].bytes, expected_bytes);
    EXPECT_TRUE(wait_logged("INFO: New label = R7\n"));

    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(wait_labels(3)) << log();
    for (const auto &r : labels())
        EXPECT_EQ(r.bytes, expected_bytes);
    EXPECT_TRUE(wait_logged("signal_usr1_handler: Sent update_label_info request to tolv_instagt\n"));
    std::string all = log();
    size_t received = 0;
    for (size_t at = all.find("INFO: sig_instmgr - Received SIGHUP\n"); at != std::string::npos;
         at = all.find("INFO: sig_instmgr - Received SIGHUP\n", at + 1))
        ++received;
    EXPECT_EQ(received, 3u);
}

// A label file without its "Label" line: the SIGHUP says so and sends
// nothing.
TEST_F(LabelTest, SighupWithoutALabelLineSendsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the label file counts only when root owns it";
    ASSERT_TRUE(peer->seen.wait([&] { return peer->requests.size() >= 2; }));
    root.write("/tmp/label-info.txt", "Version:7.1.1\n");
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(wait_logged("Could not get the token from file(/tmp/label-info.txt)\n")) << log();
    on_reactor([] {});
    EXPECT_TRUE(labels().empty());
    EXPECT_EQ(log().find("INFO: New label"), std::string::npos);
}
} // namespace
