// The lead's control channel, driven through its exported interface against
// scripted fake receivers in processes of their own. The tstamp clock is
// manual: every schedule (resends, PINGs, deaths) moves only when a test
// advances it. Each test is one process (ctest) on a router of its own.
#include "pkgdist_ctrl_send.h"
#include "pkgdist_data_send.h"
#include "pkgdist_lead_harness.hpp"
#include "pkgdist_wire.hpp"

#include "ringlog.h"
#include "swd/format.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <map>
#include <poll.h>
#include <set>
#include <thread>
#include <vector>

namespace wire = pkgdist::wire;
using namespace pdtest;

namespace
{

constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kT0 = 1000000ULL * kMs;

reactor_t *g_loop;

void on_recv_change(uint32_t ip, uint32_t pid, uint32_t up, void *ctx)
{
    static_cast<Events *>(ctx)->push(swd::format("rchg %s pid=%u up=%u loop=%d", ip_text(ip).c_str(), pid, up,
                                                 reactor_in_loop_thread(g_loop) ? 1 : 0));
}

void on_mc_status(uint64_t status, void *ctx, pkgdist_node_status *nodes, uint32_t count)
{
    std::string e = swd::format("mc status=%lx n=%u loop=%d", static_cast<unsigned long>(status), count,
                                reactor_in_loop_thread(g_loop) ? 1 : 0);
    for (uint32_t i = 0; i < count; ++i)
        e += swd::format(" %lx@%s", static_cast<unsigned long>(nodes[i].status), ip_text(nodes[i].node_ip).c_str());
    static_cast<Events *>(ctx)->push(e);
}

// A received message: its size, sender, whether its bytes are the fake's
// pattern (byte k is k % 251) and the thread it arrived on.
void on_uc_msg(void *payload, uint64_t size, uint32_t sender, void *ctx)
{
    const auto *b = static_cast<const uint8_t *>(payload);
    bool ok = true;
    for (uint64_t k = 0; k < size; ++k)
        ok = ok && b[k] == k % 251;
    static_cast<Events *>(ctx)->push(swd::format("uc from=%s size=%lu bytes=%d loop=%d", ip_text(sender).c_str(),
                                                 static_cast<unsigned long>(size), ok ? 1 : 0,
                                                 reactor_in_loop_thread(g_loop) ? 1 : 0));
}

// Lets `total` of the clock pass while the lead runs, in steps of `step`
// that its receive thread sees one by one: after each, `pulse` (a receiver
// that is not looked at) replies, and the lead has heard it before the clock
// moves on. A receiver silent meanwhile is silent while the lead ran.
void run_lead(FakeRx &pulse, uint64_t total, uint64_t step)
{
    for (uint64_t passed = 0; passed < total;) {
        const uint64_t d = std::min(step, total - passed);
        tstamp_advance_ns(d);
        passed += d;
        const uint64_t heard = counter("PKGDIST_CST", 3);
        pulse.cmd("reply 1");
        ASSERT_TRUE(wait_until([heard] { return counter("PKGDIST_CST", 3) > heard; })) << passed;
    }
}

class LeadTest : public ::testing::Test
{
  protected:
    void start(uint32_t router_number, bool simulation = false)
    {
        router.emplace(router_number, simulation);
        g_loop = loop.get();
        tstamp_set_manual(kT0);
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_init(router->group(), wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort,
                                                  router->lead_ip(), loop.get()),
                  0u);
    }
    // Nothing reaches the test's loop once it ends. The clock stays manual
    // and still, so the receive thread, which runs until the process ends,
    // has nothing left to do.
    void TearDown() override
    {
        instcomm_pkgdist_ctrl_register_recv_change(loop.get(), nullptr, nullptr);
        instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, nullptr, nullptr);
    }

    std::unique_ptr<FakeRx> fake(uint32_t slot, uint32_t card_class)
    {
        return std::make_unique<FakeRx>(router->rx_ip(slot), router->lead_ip(), router->group(), card_class,
                                        router->rx_nodeid(slot));
    }
    std::string err(const std::string &func, const std::string &text) { return "ERR:" + func + ": " + text + "\n"; }

    // The loop ends first: callables still queued on it run into `ev`.
    Events ev;
    Loop loop;
    std::optional<Router> router;
};

// Reads control-group datagrams that are not PINGs, with a real time limit.
class GroupCapture
{
  public:
    GroupCapture(uint32_t group, uint32_t ifaddr) : fd_(wire::udp_socket())
    {
        EXPECT_EQ(wire::set_reuse_port(fd_), 0);
        EXPECT_EQ(wire::bind_to(fd_, group, wire::kCtrlMcPort), 0);
        EXPECT_EQ(wire::join_group(fd_, group, ifaddr), 0);
    }
    ~GroupCapture() { close(fd_); }
    std::vector<uint8_t> next_msg()
    {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0)
                return {};
            std::vector<uint8_t> d(wire::kMaxPacket + 1);
            ssize_t n = recv(fd_, d.data(), d.size(), 0);
            d.resize(n > 0 ? static_cast<size_t>(n) : 0);
            wire::Frame f;
            wire::Decoded<wirec_pkgdist_ctrl_msg_hdr> h;
            if (wire::split(d.data(), d.size(), f) == wire::FrameError::none && h.decode(f.hdr, f.hdr_len) == 0 &&
                h.rec.type != wire::kPing)
                return d;
        }
    }

  private:
    int fd_;
};

struct Segment {
    uint32_t hlen = 0;
    wire::Decoded<wirec_pkgdist_ctrl_msg_hdr> h;
    wire::Decoded<wirec_pkgdist_ctrl_msg> b;
};

void decode(const std::vector<uint8_t> &d, Segment &s)
{
    ASSERT_GE(d.size(), 4u);
    ASSERT_LE(d.size(), wire::kMaxPacket);
    s.hlen = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
    ASSERT_LE(4 + s.hlen, d.size());
    ASSERT_EQ(s.h.decode(d.data() + 4, s.hlen), 0);
    ASSERT_EQ(s.b.decode(d.data() + 4 + s.hlen, d.size() - 4 - s.hlen), 0);
}

TEST_F(LeadTest, SegmentsOnTheControlGroup)
{
    start(231);
    GroupCapture cap(router->group(), router->lead_ip());
    std::vector<uint8_t> payload(1391);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(
        instcomm_pkgdist_ctrl_send_mc_msg(payload.data(), payload.size(), 2, 3, nullptr, 0, nullptr, nullptr, nullptr),
        0u);
    for (uint32_t i = 0; i < 2; ++i) {
        Segment s;
        decode(cap.next_msg(), s);
        EXPECT_EQ(s.h.rec.type, wire::kMsg);
        EXPECT_EQ(s.h.rec.sequence, 2u); // the first multicast message
        EXPECT_EQ(s.h.rec.segment, i);
        EXPECT_EQ(s.h.rec.card_class, 3u);
        EXPECT_EQ(s.h.rec.sender_ip, router->lead_ip());
        EXPECT_EQ(s.h.rec.pid, static_cast<uint32_t>(getpid()));
        EXPECT_FALSE(wire::has(s.h.rec, wire::kHdrUnicast));
        EXPECT_FALSE(wire::has(s.h.rec, wire::kHdrTimestamp));
        EXPECT_EQ(s.b.rec.msg_class, 2u);
        EXPECT_EQ(s.b.rec.total_size, 1391u);
        EXPECT_EQ(s.b.rec.segment_size, 1390u);
        EXPECT_FALSE(wire::has(s.b.rec, wire::kMsgDestIds));
        EXPECT_FALSE(wire::has(s.b.rec, wire::kMsgRetransmit));
        ASSERT_EQ(s.b.rec.data_len, i == 0 ? 1390u : 1u);
        EXPECT_TRUE(std::equal(s.b.rec.data, s.b.rec.data + s.b.rec.data_len, payload.begin() + i * 1390));
    }

    // A destination list is repeated in every segment, at 5 bytes an address.
    std::vector<uint32_t> dests(258);
    for (uint32_t i = 0; i < dests.size(); ++i)
        dests[i] = (10u << 24) | i;
    std::vector<uint8_t> small(150, 0x5a);
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(small.data(), small.size(), 2, 4, dests.data(), 257, nullptr, nullptr,
                                                nullptr),
              0u);
    for (uint32_t i = 0; i < 2; ++i) {
        Segment s;
        decode(cap.next_msg(), s);
        EXPECT_EQ(s.h.rec.sequence, 3u);
        EXPECT_EQ(s.h.rec.card_class, 4u);
        EXPECT_EQ(s.b.rec.segment_size, 100u);
        EXPECT_EQ(s.b.rec.dest_cnt, 257u);
        EXPECT_EQ(s.b.rec.data_len, i == 0 ? 100u : 50u);
    }
    EXPECT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(small.data(), small.size(), 2, 4, dests.data(), 258, nullptr, nullptr,
                                                nullptr),
              0x40101278ca100beaULL);
    EXPECT_TRUE(traced("pkgdist_send_err",
                       err("pkgdist_ctrl_send_msg_add", "ctrl segement size 95 is too small to send ctrl pkt")));
    // The refused message took no sequence.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(small.data(), 1, 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
    Segment s;
    decode(cap.next_msg(), s);
    EXPECT_EQ(s.h.rec.sequence, 4u);
}

TEST_F(LeadTest, InvalidArgumentsAreRefused)
{
    start(232);
    const uint8_t b[4] = {1, 2, 3, 4};
    const uint32_t one = router->rx_ip(1);
    const std::string mc = "instcomm_pkgdist_ctrl_send_mc_msg";
    auto cb = on_mc_status;
    struct Case {
        std::function<uint64_t()> call;
        std::string line;
    } cases[] = {
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(b, 4, 0, 3, nullptr, 0, nullptr, nullptr, nullptr); },
         err(mc, "msg class '0' is invalid")},
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(b, 4, 6, 3, nullptr, 0, nullptr, nullptr, nullptr); },
         err(mc, "msg class '6' is invalid")},
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(b, 4, 2, 13, nullptr, 0, nullptr, nullptr, nullptr); },
         err(mc, "card class '13' is invalid")},
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(b, 4, 2, 0, nullptr, 0, nullptr, nullptr, nullptr); },
         err(mc, "card class '0' is invalid")},
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(b, 4, 2, 4, &one, 0, nullptr, nullptr, nullptr); },
         err(mc, swd::format("dest id '%p' or dest cnt '0' is invalid", static_cast<const void *>(&one)))},
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(b, 4, 2, 3, nullptr, 0, nullptr, cb, nullptr); },
         err(mc, "reactor cannot be NULL to specify cb_func")},
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(nullptr, 4, 2, 3, nullptr, 0, nullptr, nullptr, nullptr); },
         err(mc, "ctrl pkt passed is NULL")},
        // A message of no bytes would have no segment to time out on.
        {[&] { return instcomm_pkgdist_ctrl_send_mc_msg(b, 0, 2, 3, nullptr, 0, nullptr, nullptr, nullptr); },
         err(mc, "ctrl pkt size '0' is invalid")},
        {[&] { return instcomm_pkgdist_ctrl_send_uc_msg(one, b, 4, 7, nullptr, nullptr, nullptr); },
         err("instcomm_pkgdist_ctrl_send_uc_msg", "msg class '7' is invalid")},
        {[&] { return instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 1, on_uc_msg, nullptr); },
         err("instcomm_pkgdist_ctrl_uc_hdlr_attach", "msg class '1' is invalid")},
        {[&] { return instcomm_pkgdist_ctrl_uc_hdlr_attach(nullptr, 2, on_uc_msg, nullptr); },
         err("instcomm_pkgdist_ctrl_uc_hdlr_attach", "reactor passed is NULL")},
        {[&] { return instcomm_pkgdist_ctrl_register_recv_change(nullptr, on_recv_change, nullptr); },
         err("instcomm_pkgdist_ctrl_register_recv_change", "reactor passed is NULL")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), 0x40101278ca100beaULL) << c.line;
        EXPECT_TRUE(traced("pkgdist_send_err", c.line)) << c.line;
    }

    uint32_t *ips = reinterpret_cast<uint32_t *>(0x1);
    EXPECT_EQ(instcomm_pkgdist_node_class_count(4, &ips), 0u);
    EXPECT_EQ(ips, reinterpret_cast<uint32_t *>(0x1));
    EXPECT_TRUE(traced("pkgdist_send_err", err("instcomm_pkgdist_node_class_count", "card class '4' is invalid")));
    EXPECT_EQ(instcomm_pkgdist_node_class_count(3, &ips), 0u);
    EXPECT_EQ(ips, nullptr);

    EXPECT_EQ(instcomm_pkgdist_get_nodeid_for_ip(0x0a000001), 0xFFFFFFFFu);
    EXPECT_STREQ(instcomm_pkgdist_get_node_str_for_ip(0x0a000001), "unknown");
}

TEST(PkgdistXactId, UniqueAndNeverZeroAcrossThreads)
{
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> ts;
    for (auto &g : got)
        ts.emplace_back([&g] {
            for (int i = 0; i < 2000; ++i)
                g.push_back(instcomm_pkgdist_get_send_xact_id());
        });
    for (auto &t : ts)
        t.join();
    std::set<uint32_t> all;
    for (const auto &g : got)
        all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_EQ(all.count(0), 0u);
    EXPECT_EQ(*all.begin(), 1u);
}

TEST_F(LeadTest, ReceiversAcknowledgeOrTheLeadGivesUp)
{
    start(233);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop.get(), on_recv_change, &ev), 0u);
    auto rx = fake(1, 2);
    const std::string ip = ip_text(router->rx_ip(1));
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip.c_str(), rx->pid()));
    rx->cmd("reply 1");
    EXPECT_EQ(instcomm_pkgdist_get_nodeid_for_ip(router->rx_ip(1)), router->rx_nodeid(1));
    EXPECT_STREQ(instcomm_pkgdist_get_node_str_for_ip(router->rx_ip(1)), "0/1/CPU0");

    // Acknowledged: status 0 with the node's entry 0, on the loop's thread.
    const char text[] = "install message";
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, sizeof text, 2, 3, nullptr, 0, loop.get(), on_mc_status, &ev),
              0u);
    auto m = rx->next_type("MSG");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->num("seq"), 2u);
    rx->cmd("ack 2 1");
    // One up event only: the second reply of the same process raised none.
    EXPECT_EQ(ev.next(), "mc status=0 n=1 loop=1 0@" + ip);

    // Unanswered: five whole resends with the retransmit flag, then the
    // give-up status with the node still pending.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, sizeof text, 2, 3, nullptr, 0, loop.get(), on_mc_status, &ev),
              0u);
    m = rx->next_type("MSG");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->num("seq"), 3u);
    EXPECT_EQ(m->num("rxmt"), 0u);
    for (uint64_t k = 1; k <= 5; ++k) {
        tstamp_advance_ns(k * 500 * kMs + kMs);
        m = rx->next_type("MSG");
        if (!m)
            ringlog_dump(ringlog_find("pkgdist_send_lib"), 2);
        ASSERT_TRUE(m) << "resend " << k;
        EXPECT_EQ(m->num("seq"), 3u);
        EXPECT_EQ(m->num("rxmt"), 1u);
        EXPECT_TRUE(ev.empty());
    }
    tstamp_advance_ns(3000 * kMs + kMs);
    std::string e = ev.next();
    if (e.empty())
        ringlog_dump(ringlog_find("pkgdist_send_lib"), 2);
    EXPECT_EQ(e, "mc status=40101278ca100bf1 n=1 loop=1 40101278ca100bf0@" + ip);
    EXPECT_FALSE(rx->next_type("MSG", 200));
    EXPECT_TRUE(traced("pkgdist_send_lib", "CTRL MC Ack Max Timeout Reached - Sequence 3 Status 40101278ca100bf1 - "
                                           "invoking callback\n"));
}

// A message for a card class without live receivers is sent all the same:
// a receiver's ACK adds that receiver and completes it, a PING REPLY that
// covers its sequence completes it with no node, and with neither it is
// given up after its resends, with no node.
TEST_F(LeadTest, MessageToAClassWithoutLiveReceivers)
{
    start(229);
    const char text[] = "m";
    auto send = [&](uint32_t card_class) {
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, 1, 2, card_class, nullptr, 0, loop.get(), on_mc_status, &ev),
                  0u);
    };
    send(2);
    auto rx = fake(1, 2);
    rx->cmd("ack 2");
    EXPECT_EQ(ev.next(), "mc status=0 n=1 loop=1 0@" + ip_text(router->rx_ip(1)));
    send(1);
    rx->cmd("reply 3");
    EXPECT_EQ(ev.next(), "mc status=0 n=0 loop=1");
    send(1);
    std::string e;
    for (int step = 0; step < 60 && e.empty(); ++step) {
        tstamp_advance_ns(1000 * kMs);
        e = ev.next(50);
    }
    EXPECT_EQ(e, "mc status=40101278ca100bf1 n=0 loop=1");
}

TEST_F(LeadTest, RestartedReceiverAndTheAcknowledgementThatOverwritesIt)
{
    start(237);
    auto a = fake(1, 2);
    auto b = fake(2, 5);
    a->cmd("reply 1");
    b->cmd("reply 1");
    ASSERT_TRUE(wait_until([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 2; }));
    const std::string ipa = ip_text(router->rx_ip(1));
    const std::string ipb = ip_text(router->rx_ip(2));
    const char text[] = "m";

    // Only receiver a: its restart settles the message with the restart status.
    const uint32_t only_a = router->rx_ip(1);
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, 1, 2, 4, &only_a, 1, loop.get(), on_mc_status, &ev), 0u);
    a->cmd("pid 777");
    a->cmd("reply 2");
    EXPECT_EQ(ev.next(), "mc status=30101278ca100bf6 n=1 loop=1 30101278ca100bf6@" + ipa);

    // Both: a's restart marks its entry, and the same reply, acknowledging up
    // to its sequence with status 0, overwrites the mark (as designed); b's
    // ACK then completes the message with status 0.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, 1, 2, 3, nullptr, 0, loop.get(), on_mc_status, &ev), 0u);
    a->cmd("pid 778");
    a->cmd("reply 3");
    b->cmd("ack 3 2");
    EXPECT_EQ(ev.next(), "mc status=0 n=2 loop=1 0@" + ipa + " 0@" + ipb);
}

// A receiver's acknowledgement point covers every earlier multicast message
// it has, below the message its ACK names (which the ACK itself settles).
// Its NACKs ask for one segment, or for the whole message, within the
// segment's resend gap and limit.
TEST_F(LeadTest, AcknowledgementPointsAndNacks)
{
    start(238);
    auto rx = fake(1, 2);
    rx->cmd("reply 1");
    ASSERT_TRUE(wait_until([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 1; }));
    const std::string settled = "mc status=0 n=1 loop=1 0@" + ip_text(router->rx_ip(1));
    const char text[] = "m";
    std::map<uint32_t, Events> done; // by sequence: 2 to 7
    for (uint32_t seq = 2; seq <= 7; ++seq)
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, 1, 2, 3, nullptr, 0, loop.get(), on_mc_status, &done[seq]),
                  0u);
    struct Case {
        const char *cmd;
        std::vector<uint32_t> settles, stays;
    } cases[] = {
        {"ack 4 2", {2, 4}, {3}},    // the point below the ACK's message
        {"ack 6 9", {3, 5, 6}, {7}}, // a point beyond it counts up to 5 only
        {"reply 7", {7}, {}},
    };
    for (const auto &c : cases) {
        rx->cmd(c.cmd);
        for (uint32_t seq : c.settles)
            EXPECT_EQ(done[seq].next(), settled) << c.cmd << ": " << seq;
        for (uint32_t seq : c.stays)
            EXPECT_TRUE(done[seq].empty()) << c.cmd << ": " << seq;
    }

    std::vector<uint8_t> two(1391, 0x33);
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(two.data(), two.size(), 2, 3, nullptr, 0, nullptr, nullptr, nullptr),
              0u);
    auto next_seg = [&](int ms = kWaitMs) -> std::string {
        auto m = rx->next([](const Pkt &p) { return p.type == "MSG" && p.num("seq") == 8; }, ms);
        return m ? swd::format("seg=%llu rxmt=%llu", static_cast<unsigned long long>(m->num("seg")),
                               static_cast<unsigned long long>(m->num("rxmt")))
                 : "";
    };
    auto lib = [&](const std::string &line) { return wait_until([&] { return traced("pkgdist_send_lib", line); }); };
    EXPECT_EQ(next_seg(), "seg=0 rxmt=0");
    EXPECT_EQ(next_seg(), "seg=1 rxmt=0");
    rx->cmd("nack 8 1");
    EXPECT_EQ(next_seg(), "seg=1 rxmt=1");
    // Within the gap of its last resend: nothing. Past the end: nothing.
    rx->cmd("nack 8 1");
    EXPECT_TRUE(lib("CTRL MC MSG Duplicate Retransmit Req - Sequence 8 Segment 1\n"));
    rx->cmd("nack 8 2");
    EXPECT_TRUE(wait_until([&] {
        return traced("pkgdist_send_err",
                      "ERR:pkgdist_ctrl_send_process_msg_ack: ctrl mc msg nack invalid segment 2\n msg cnt 2");
    }));
    // The whole message: segment 0 goes, segment 1 is still within its gap.
    rx->cmd("nack 8");
    EXPECT_EQ(next_seg(), "seg=0 rxmt=1");
    for (int resend = 2; resend <= 5; ++resend) {
        tstamp_advance_ns(201 * kMs);
        rx->cmd("nack 8 1");
        EXPECT_EQ(next_seg(), "seg=1 rxmt=1") << resend;
    }
    tstamp_advance_ns(201 * kMs);
    rx->cmd("nack 8 1");
    EXPECT_TRUE(lib("CTRL MC MSG Max Retransmit Reached - Sequence 8 Segment 1\n"));
    EXPECT_EQ(next_seg(200), "");
}

TEST_F(LeadTest, IncomingUnicastMessages)
{
    start(234);
    ASSERT_EQ(instcomm_pkgdist_ctrl_uc_hdlr_attach(loop.get(), 2, on_uc_msg, &ev), 0u);
    auto rx = fake(1, 2);
    const std::string from = "uc from=" + ip_text(router->rx_ip(1));
    auto is = [](const char *type, uint64_t seq) {
        return [=](const Pkt &p) { return p.chan == "uc" && p.type == type && p.num("seq") == seq; };
    };

    // Two segments, delivered once reassembled, then acknowledged.
    rx->cmd("msg 1 2 2000 1");
    rx->cmd("msg 1 2 2000 0");
    EXPECT_EQ(ev.next(), from + " size=2000 bytes=1 loop=1");
    auto ack = rx->next_type("ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->num("seq"), 1u);
    EXPECT_EQ(ack->chan, "uc");
    EXPECT_FALSE(ack->has("seg"));

    // A gap: the missing sequences are asked for whole, at once.
    rx->cmd("msg 4 2 10 0");
    for (uint64_t seq : {2u, 3u}) {
        auto nack = rx->next(is("NACK", seq));
        ASSERT_TRUE(nack) << seq;
        EXPECT_FALSE(nack->has("seg"));
    }
    EXPECT_EQ(ev.next(), from + " size=10 bytes=1 loop=1");
    EXPECT_TRUE(rx->next(is("ACK", 4)));

    // A repeated segment of a delivered message: one more ACK, no delivery.
    rx->cmd("msg 1 2 2000 0 rxmt");
    EXPECT_TRUE(rx->next(is("ACK", 1)));

    // Segments that do not fit their message are dropped and counted: an
    // index past the end, and a later segment with another total size.
    const uint64_t bad = counter("PKGDIST_CST", 18);
    rx->cmd("msg 5 2 100 3");
    rx->cmd("msg 6 2 3000 0");
    rx->cmd("msg 6 2 5000 1");
    ASSERT_TRUE(wait_until([&] { return counter("PKGDIST_CST", 18) == bad + 2; }));
    rx->cmd("msg 6 2 3000 1");
    rx->cmd("msg 6 2 3000 2");
    // The next delivery is message 6: nothing came of 1's repeat or of 5.
    EXPECT_EQ(ev.next(), from + " size=3000 bytes=1 loop=1");
    EXPECT_TRUE(rx->next(is("ACK", 6)));
    EXPECT_TRUE(ev.empty());

    // Message 2 fills its placeholder when it comes at last.
    rx->cmd("msg 2 2 7 0 rxmt");
    EXPECT_EQ(ev.next(), from + " size=7 bytes=1 loop=1");
}

TEST_F(LeadTest, LivenessAndPings)
{
    start(235);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop.get(), on_recv_change, &ev), 0u);
    auto rx = fake(1, 2);
    const std::string ip = ip_text(router->rx_ip(1));
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip.c_str(), rx->pid()));
    // Another receiver, of another class, marks the steps of the clock.
    auto pulse = fake(2, 1);
    pulse->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip_text(router->rx_ip(2)).c_str(), pulse->pid()));

    // Silence past node_dead_ns while the lead runs.
    ASSERT_NO_FATAL_FAILURE(run_lead(*pulse, 15000 * kMs + 300 * kMs, 150 * kMs));
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=0 loop=1", ip.c_str(), rx->pid()));
    EXPECT_TRUE(traced("pkgdist_send_lib", "Node DEAD on ctrl mcast for ip '" + ip + "' (0/1/CPU0)\n"));
    EXPECT_EQ(instcomm_pkgdist_node_class_count(2, nullptr), 0u);
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip.c_str(), rx->pid()));

    // A new process: down for the old pid, then up for the new one.
    rx->cmd("pid 4242");
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=0 loop=1", ip.c_str(), rx->pid()));
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=4242 up=1 loop=1", ip.c_str()));

    // PINGs: every ping_idle_ns while idle; the time stamp of each tells
    // when it left. One leaves past ping_idle_ns, now; drain the ones of the
    // steps above with it. The clock moves in steps that CTRL_RX sees (on a
    // packet, or past its select time-out).
    tstamp_advance_ns(3000 * kMs + kMs);
    ASSERT_TRUE(rx->next_type("PING"));
    while (rx->next_type("PING", 200)) {
    }
    const uint64_t t = tstamp_get_stamp_fast();
    for (int k = 1; k <= 3; ++k) {
        tstamp_advance_ns(1000 * kMs);
        rx->cmd("reply 1");
    }
    tstamp_advance_ns(200 * kMs);
    auto ping = rx->next_type("PING");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->num("ts"), t + 3200 * kMs);
    EXPECT_EQ(ping->num("seq"), 1u);

    // After a multicast message the next PING leaves past ping_busy_ns.
    const uint64_t p = ping->num("ts");
    tstamp_advance_ns(kMs);
    const char text[] = "x";
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(text, 1, 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
    tstamp_advance_ns(1000 * kMs);
    rx->cmd("reply 1");
    tstamp_advance_ns(200 * kMs);
    ping = rx->next_type("PING");
    ASSERT_TRUE(ping);
    // Seen on the reply (1001 ms after the last PING) or past the time-out.
    EXPECT_GT(ping->num("ts"), p + 1000 * kMs);
    EXPECT_LE(ping->num("ts"), p + 1201 * kMs);
    EXPECT_EQ(ping->num("seq"), 2u);
}

// On a simulated router every time of the lead is ten times longer: a PING
// every 30 s while idle, a silent receiver dead after 150 s.
TEST_F(LeadTest, SimulatedRouterTimesAreTenfold)
{
    start(230, true);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop.get(), on_recv_change, &ev), 0u);
    auto rx = fake(1, 2);
    const std::string ip = ip_text(router->rx_ip(1));
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip.c_str(), rx->pid()));
    // Each reply is taken ("MC PING RPLYRCV") before the clock moves on, so
    // that the lead hears it at the time it was sent.
    const uint64_t t = tstamp_get_stamp_fast();
    auto heard = [](uint64_t n) { return wait_until([n] { return counter("PKGDIST_CST", 3) == n; }); };
    ASSERT_TRUE(heard(1));
    for (uint64_t k = 2; k <= 31; ++k) {
        tstamp_advance_ns(1000 * kMs);
        rx->cmd("reply 1");
        ASSERT_TRUE(heard(k)) << k;
    }
    // Past the (tenfold) select time-out, so that the receive thread looks at
    // the clock again.
    tstamp_advance_ns(1300 * kMs);
    auto ping = rx->next_type("PING");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->num("ts"), t + 31300 * kMs);

    // Silent for 149.3 s while the lead runs (another receiver, of another
    // class, marks the steps of the clock): alive; past 150 s: dead at the
    // next check.
    auto pulse = fake(2, 1);
    pulse->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip_text(router->rx_ip(2)).c_str(), pulse->pid()));
    ASSERT_NO_FATAL_FAILURE(run_lead(*pulse, 148000 * kMs, 1000 * kMs));
    EXPECT_EQ(instcomm_pkgdist_node_class_count(2, nullptr), 1u);
    EXPECT_TRUE(ev.empty());
    ASSERT_NO_FATAL_FAILURE(run_lead(*pulse, 4000 * kMs, 1000 * kMs));
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=0 loop=1", ip.c_str(), rx->pid()));
}

// A lead whose process was stopped (SIGSTOP) for longer than node_dead_ns
// sees the clock jump at its next pass: the time it did not run is no
// receiver's silence. Every receiver stays alive; the PING that pass sends is
// answered; a receiver then silent while the lead runs is dead as before.
TEST_F(LeadTest, LeadStoppedLongerThanTheDeadTimeJudgesNoReceiverDead)
{
    start(251, true);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop.get(), on_recv_change, &ev), 0u);
    auto rx = fake(1, 2);
    const std::string ip = ip_text(router->rx_ip(1));
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip.c_str(), rx->pid()));
    auto pulse = fake(2, 1);
    pulse->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip_text(router->rx_ip(2)).c_str(), pulse->pid()));
    while (rx->next_type("PING", 200)) {
    }

    // 20 s before the stop and 160 s stopped: 180 s since the receiver was
    // last heard, of which the lead ran 20 s.
    ASSERT_NO_FATAL_FAILURE(run_lead(*pulse, 20000 * kMs, 1000 * kMs));
    while (rx->next_type("PING", 200)) {
    }
    tstamp_advance_ns(160000 * kMs);
    auto ping = rx->next_type("PING");
    ASSERT_TRUE(ping);
    EXPECT_EQ(instcomm_pkgdist_node_class_count(2, nullptr), 1u);
    EXPECT_EQ(instcomm_pkgdist_node_class_count(1, nullptr), 1u);
    rx->cmd(swd::format("reply %lu", static_cast<unsigned long>(ping->num("seq"))));
    ASSERT_NO_FATAL_FAILURE(run_lead(*pulse, 1000 * kMs, 1000 * kMs));
    EXPECT_TRUE(ev.empty());

    // Silent from then on while the lead runs: dead past node_dead_ns.
    ASSERT_NO_FATAL_FAILURE(run_lead(*pulse, 148000 * kMs, 1000 * kMs));
    EXPECT_EQ(instcomm_pkgdist_node_class_count(2, nullptr), 1u);
    EXPECT_TRUE(ev.empty());
    ASSERT_NO_FATAL_FAILURE(run_lead(*pulse, 4000 * kMs, 1000 * kMs));
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=0 loop=1", ip.c_str(), rx->pid()));
}

TEST_F(LeadTest, SpoofedAndForeignSendersAreDropped)
{
    start(236);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop.get(), on_recv_change, &ev), 0u);
    const uint64_t bad = counter("PKGDIST_CST", 18);
    auto rx = fake(1, 2);
    // Speaking for another node of the router.
    rx->cmd("sender " + ip_text(router->rx_ip(2)));
    rx->cmd("reply 1");
    // An address that is no node of this router.
    FakeRx foreign(router->rx_ip(9), router->lead_ip(), router->group(), 2, 0x00090000);
    foreign.cmd("reply 1");
    // Too short for a header length.
    rx->cmd("junk 2");
    ASSERT_TRUE(wait_until([&] { return counter("PKGDIST_CST", 18) == bad + 3; }));
    EXPECT_EQ(instcomm_pkgdist_get_nodeid_for_ip(router->rx_ip(2)), 0xFFFFFFFFu);
    EXPECT_EQ(instcomm_pkgdist_get_nodeid_for_ip(router->rx_ip(9)), 0xFFFFFFFFu);
    EXPECT_TRUE(traced("pkgdist_send_err",
                       err("pkgdist_ctrl_send_process_msg", "ctrl uc received 2 bytes, hdr msg too small")));

    // The receiver speaking for itself is heard: its up event is the first.
    rx->cmd("sender " + ip_text(router->rx_ip(1)));
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(), swd::format("rchg %s pid=%d up=1 loop=1", ip_text(router->rx_ip(1)).c_str(), rx->pid()));
    EXPECT_TRUE(ev.empty());
}

} // namespace
