// The receiver's control channel, driven through its exported interface with
// the library in the test process on a manual tstamp clock, against a
// scripted lead (sockets of the test on a route processor's address) or the
// real lead (libfilecast_tx) in a process of its own. Each test is one
// process (ctest) on a router of its own.
#include "pkgdist_ctrl_recv.h"
#include "pkgdist_rx_harness.hpp"
#include "pkgdist_wire.hpp"

#include "ringlog.h"
#include "swd/format.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <unistd.h>
#include <vector>

namespace wire = pkgdist::wire;
using namespace pdtest;

namespace
{

constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kT0 = 1000000ULL * kMs;
constexpr uint32_t kLc = 2; // the receiver's slot

reactor_t *g_loop;

// The receiver's counters ("PKGDIST_CRT" and "PKGDIST_CRS") by name.
enum : uint32_t {
    kMcBadPkt = 6,
    kMcDupDrop = 8,
    kMcCardClsDrop = 9,
    kMcLeadFoDrop = 10,
    kUcBadPkt = 21,
};
enum : uint32_t { kUcDeleteMsg = 1, kRxOosAddMc = 3 };

const char *on_loop()
{
    return reactor_in_loop_thread(g_loop) ? "loop=1" : "loop=0";
}

// A delivered message: its size, whether its bytes are the pattern k % 251,
// the thread it ran on.
void on_msg(void *payload, uint64_t size, void *ctx)
{
    const auto *b = static_cast<const uint8_t *>(payload);
    bool ok = true;
    for (uint64_t k = 0; k < size; ++k)
        ok = ok && b[k] == k % 251;
    static_cast<Events *>(ctx)->push(
        swd::format("msg size=%lu bytes=%d %s", static_cast<unsigned long>(size), ok ? 1 : 0, on_loop()));
}

void on_status(uint64_t status, void *ctx)
{
    static_cast<Events *>(ctx)->push(swd::format("status=%lx %s", static_cast<unsigned long>(status), on_loop()));
}

void on_lead(uint32_t ip, uint32_t pid, uint32_t failover, void *ctx)
{
    static_cast<Events *>(ctx)->push(
        swd::format("lead %s pid=%u fo=%u %s", ip_text(ip).c_str(), pid, failover, on_loop()));
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k)
        v[k] = static_cast<uint8_t>(k % 251);
    return v;
}

// One segment of message `sequence` for every node.
MsgSpec spec(uint32_t sequence, uint32_t total, uint32_t segment = 0, uint32_t seg_size = 1390,
             std::optional<uint32_t> data_len = std::nullopt)
{
    MsgSpec m;
    m.sequence = sequence;
    m.total = total;
    m.segment = segment;
    m.seg_size = seg_size;
    m.data_len = data_len;
    return m;
}

class ReceiverTest : public ::testing::Test
{
  protected:
    void start(uint32_t router_number, uint32_t card_class = 2)
    {
        router.emplace(router_number);
        g_loop = loop.get();
        tstamp_set_manual(kT0);
        ASSERT_EQ(instcomm_pkgdist_ctrl_recv_init(router->group(), wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort,
                                                  card_class, router->ip(kLc), 0),
                  0u);
        ASSERT_EQ(instcomm_pkgdist_ctrl_recv_set_nodeid(RxRouter::nodeid(kLc)), 0u);
        ASSERT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(loop.get(), 2, on_msg, &ev), 0u);
    }
    // Nothing reaches the test's loop once it ends.
    void TearDown() override
    {
        instcomm_pkgdist_ctrl_register_lead_change(loop.get(), nullptr, nullptr);
        instcomm_pkgdist_ctrl_mc_hdlr_attach(loop.get(), 2, nullptr, nullptr);
    }
    std::unique_ptr<FakeLead> lead(uint32_t slot)
    {
        return std::make_unique<FakeLead>(router->ip(slot), router->group(), router->ip(kLc));
    }
    // Adopts the scripted lead by a PING and waits for the reply.
    void adopt(FakeLead &l, uint32_t sequence, uint32_t pid = 100)
    {
        l.ping(sequence, pid);
        ASSERT_TRUE(l.next(wire::kPingReply));
    }
    static std::string err(const std::string &func, const std::string &text) { return "ERR:" + func + ": " + text; }
    static uint64_t crt(uint32_t slot) { return counter("PKGDIST_CRT", slot); }

    Events ev;
    Loop loop;
    std::optional<RxRouter> router;
};

// The real lead multicasts to every card class; the receiver's handler gets
// the message on its loop and the lead hears the acknowledgement; the
// receiver's message reaches the lead's handler and is acknowledged.
TEST_F(ReceiverTest, RealLeadAndReceiverExchangeMessages)
{
    start(210, 1);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop.get(), on_lead, &ev), 0u);
    const std::string rx = ip_text(router->ip(kLc));
    LeadProc lp(router->group(), router->ip(0), RxRouter::nodeid(0));
    EXPECT_EQ(ev.next(), swd::format("lead %s pid=%d fo=0 loop=1", ip_text(router->ip(0)).c_str(), lp.pid()));
    ASSERT_EQ(lp.next("rchg"), "rchg " + rx + " up=1");

    lp.cmd("mc 2 3 3000");
    EXPECT_EQ(lp.next("ok"), "ok 0");
    EXPECT_EQ(ev.next(), "msg size=3000 bytes=1 loop=1");
    EXPECT_EQ(lp.next("mc"), "mc status=0 n=1 0@" + rx);

    auto payload = pattern(1500);
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(payload.data(), payload.size(), 2, loop.get(), on_status, &ev), 0u);
    EXPECT_EQ(lp.next("uc"), "uc from=" + rx + " size=1500 bytes=1");
    EXPECT_EQ(ev.next(), "status=0 loop=1");
}

// Which card classes a multicast reaches, for each class of receiver.
class CardClassTest : public ReceiverTest, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(CardClassTest, DeliveredAndAcknowledgedByTheTable)
{
    const uint32_t own = GetParam();
    const std::map<uint32_t, uint32_t> router_of = {{1, 219}, {2, 220}, {5, 221}, {11, 222}};
    start(router_of.at(own), own);
    const std::map<uint32_t, std::set<uint32_t>> reaches = {
        {1, {1}}, {2, {2}}, {5, {5}}, {11, {11}}, {6, {1, 5}}, {12, {1, 11}},
    };
    auto l = lead(0);
    adopt(*l, 1);
    // Message i is i bytes long, so the deliveries tell which came.
    std::vector<std::string> want;
    std::vector<uint32_t> acked;
    uint32_t seq = 1;
    auto send = [&](uint32_t k, std::vector<uint32_t> dests, bool expect) {
        ++seq;
        MsgSpec m;
        m.sequence = seq;
        m.total = seq;
        m.card_class = k;
        m.dests = std::move(dests);
        l->msg(m);
        if (expect) {
            want.push_back(swd::format("msg size=%u bytes=1 loop=1", seq));
            acked.push_back(seq);
        }
    };
    for (const auto &[k, classes] : reaches)
        send(k, {}, classes.count(own) == 1);
    send(4, {router->ip(3), router->ip(kLc)}, true);
    send(4, {router->ip(3)}, false);
    send(4, {}, false);
    send(3, {}, true);
    for (const auto &w : want)
        EXPECT_EQ(ev.next(), w);
    for (uint32_t s : acked) {
        auto ack = l->next(wire::kAck);
        ASSERT_TRUE(ack) << s;
        EXPECT_EQ(ack->h.sequence, s);
        EXPECT_FALSE(ack->has(wire::kHdrUnicast));
    }
    EXPECT_EQ(crt(kMcCardClsDrop), seq - 1 - acked.size());
    EXPECT_TRUE(ev.empty());
}

INSTANTIATE_TEST_SUITE_P(Classes, CardClassTest, ::testing::Values(1u, 2u, 5u, 11u));

TEST_F(ReceiverTest, ReassemblyGapsAndPingReply)
{
    start(215);
    auto l = lead(0);
    adopt(*l, 1);
    // Three segments out of order: delivered once, whole, then one ACK.
    for (uint32_t g : {2u, 0u, 2u, 1u}) {
        MsgSpec m;
        m.sequence = 2;
        m.segment = g;
        m.total = 3000;
        l->msg(m);
    }
    EXPECT_EQ(ev.next(), "msg size=3000 bytes=1 loop=1");
    auto ack = l->next(wire::kAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->h.sequence, 2u);
    EXPECT_EQ(ack->h.ack_sequence, 1u); // the point before this message
    EXPECT_EQ(ack->source, router->ip(kLc));
    EXPECT_EQ(ack->h.sender_ip, router->ip(kLc));
    EXPECT_EQ(ack->h.msg_nodeid, RxRouter::nodeid(kLc));
    EXPECT_EQ(crt(kMcDupDrop), 1u);

    // Sequences 3 to 9 come; a PING announcing 12 gives placeholders 10 to 12,
    // each NACKed whole once; the reply keeps the acknowledgement at 9.
    for (uint32_t s = 3; s <= 9; ++s) {
        MsgSpec m;
        m.sequence = s;
        m.total = 10;
        l->msg(m);
        ASSERT_TRUE(l->next(wire::kAck));
    }
    l->ping(12, 100, 777);
    for (uint32_t s : {10u, 11u, 12u}) {
        auto nack = l->next(wire::kNack);
        ASSERT_TRUE(nack) << s;
        EXPECT_EQ(nack->h.sequence, s);
        EXPECT_FALSE(nack->has(wire::kHdrSegment));
        EXPECT_EQ(nack->h.ack_sequence, 9u);
    }
    auto reply = l->next(wire::kPingReply);
    ASSERT_TRUE(reply);
    EXPECT_LE(reply->length, 61u);
    EXPECT_EQ(reply->h.sequence, 9u);
    EXPECT_EQ(reply->h.timestamp, 777u);
    EXPECT_EQ(reply->h.card_class, 2u);
    EXPECT_FALSE(reply->has(wire::kHdrSegment) || reply->has(wire::kHdrUnicast) || reply->has(wire::kHdrAckSequence));
    EXPECT_EQ(counter("PKGDIST_CRS", kRxOosAddMc), 3u);
}

TEST_F(ReceiverTest, MessagesToTheLead)
{
    start(216);
    const std::string send = "instcomm_pkgdist_ctrl_send_lead_msg";
    const uint8_t b[4] = {1, 2, 3, 4};
    struct Case {
        std::function<uint64_t()> call;
        std::string line;
    } cases[] = {
        {[&] { return instcomm_pkgdist_ctrl_send_lead_msg(nullptr, 4, 2, nullptr, nullptr, nullptr); },
         err(send, "ctrl pkt passed is NULL\n")},
        {[&] { return instcomm_pkgdist_ctrl_send_lead_msg(b, 0, 2, nullptr, nullptr, nullptr); },
         err(send, "ctrl pkt size '0' is invalid\n")},
        {[&] { return instcomm_pkgdist_ctrl_send_lead_msg(b, 4, 0, nullptr, nullptr, nullptr); },
         err(send, "msg class '0' is invalid\n")},
        {[&] { return instcomm_pkgdist_ctrl_send_lead_msg(b, 4, 6, nullptr, nullptr, nullptr); },
         err(send, "msg class '6' is invalid\n")},
        {[&] { return instcomm_pkgdist_ctrl_send_lead_msg(b, 4, 2, nullptr, on_status, nullptr); },
         err(send, "reactor cannot be NULL to specify cb_func\n")},
        {[&] { return instcomm_pkgdist_ctrl_mc_hdlr_attach(loop.get(), 1, on_msg, nullptr); },
         err("instcomm_pkgdist_ctrl_mc_hdlr_attach", "msg class '1' is invalid\n")},
        {[&] { return instcomm_pkgdist_ctrl_mc_hdlr_attach(nullptr, 2, nullptr, nullptr); },
         err("instcomm_pkgdist_ctrl_mc_hdlr_attach", "reactor passed is NULL\n")},
        {[&] { return instcomm_pkgdist_ctrl_register_lead_change(nullptr, on_lead, nullptr); },
         err("instcomm_pkgdist_ctrl_register_lead_change", "reactor passed is NULL\n")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), 0x40101278ca100beaULL) << c.line;
        EXPECT_TRUE(traced("pkgdist_recv_err", c.line)) << c.line;
    }

    // Before any lead the message is held; its first resend goes to the
    // first lead heard.
    auto l = lead(0);
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(b, 4, 1, nullptr, nullptr, nullptr), 0u);
    EXPECT_FALSE(l->next(wire::kMsg, 200));
    adopt(*l, 1);
    tstamp_advance_ns(500 * kMs + kMs);
    auto held = l->next(wire::kMsg);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->h.sequence, 1u);
    EXPECT_EQ(held->msg_class, 1u);
    EXPECT_EQ(held->rxmt, 1u);
    l->ack(1);
    ASSERT_TRUE(wait_until([] { return counter("PKGDIST_CRS", kUcDeleteMsg) == 1; }));

    // 1,391 bytes: two segments; resent whole at 0.5, 1.5, 3, 5, 7.5 s; an
    // ACK from another route processor changes nothing; given up at 10.5 s.
    const uint64_t t = tstamp_get_stamp_fast();
    auto payload = pattern(1391);
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(payload.data(), payload.size(), 2, loop.get(), on_status, &ev), 0u);
    for (uint32_t round = 0; round <= 5; ++round) {
        if (round > 0)
            tstamp_set_manual(t + (round * (round + 1) / 2) * 500 * kMs + kMs);
        for (uint32_t g = 0; g < 2; ++g) {
            auto m = l->next(wire::kMsg);
            if (!m)
                ringlog_dump(ringlog_find("pkgdist_recv_lib"), 2);
            ASSERT_TRUE(m) << round << "/" << g;
            EXPECT_EQ(m->h.sequence, 2u);
            EXPECT_EQ(m->h.segment, g);
            EXPECT_EQ(m->source, router->ip(kLc));
            EXPECT_EQ(m->total, 1391u);
            EXPECT_EQ(m->seg_size, 1390u);
            EXPECT_EQ(m->rxmt, round > 0 ? 1u : 0u);
            EXPECT_EQ(m->data, std::vector<uint8_t>(payload.begin() + g * 1390, payload.begin() + (g ? 1391 : 1390)));
        }
        if (round == 2) {
            auto other = lead(1);
            other->ack(2);
            ASSERT_TRUE(wait_until([&] {
                return traced("pkgdist_recv_err", err("pkgdist_ctrl_recv_process_msg_ack",
                                                      "Ctrl msg ack from unexpected node  " + ip_text(router->ip(1)) +
                                                          " expecting " + ip_text(router->ip(0)) + "\n"));
            }));
        }
        EXPECT_TRUE(ev.empty());
    }
    tstamp_set_manual(t + 10500 * kMs + kMs);
    EXPECT_EQ(ev.next(), "status=40101278ca100bf1 loop=1");
    EXPECT_FALSE(l->next(wire::kMsg, 200));

    // Acknowledged by the lead: status 0; the sequence goes on.
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(b, 4, 3, loop.get(), on_status, &ev), 0u);
    auto m = l->next(wire::kMsg);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.sequence, 3u);
    l->ack(3);
    EXPECT_EQ(ev.next(), "status=0 loop=1");
}

TEST_F(ReceiverTest, LeadChangesAndFailover)
{
    start(217);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop.get(), on_lead, &ev), 0u);
    const std::string ip0 = ip_text(router->ip(0)), ip1 = ip_text(router->ip(1));
    // A line card's address is never a lead, whoever else is heard.
    auto lc = lead(3);
    lc->ping(1, 300);
    ASSERT_TRUE(wait_until([&] { return crt(kMcBadPkt) == 1; }));
    EXPECT_FALSE(lc->next(wire::kPingReply, 100));

    auto l0 = lead(0);
    adopt(*l0, 5, 100);
    EXPECT_EQ(ev.next(), "lead " + ip0 + " pid=100 fo=0 loop=1");
    EXPECT_TRUE(traced("pkgdist_recv_lib", "DATA New Lead " + ip0 + " - no file being received\n"));
    // Registering again with a lead known: exactly one report, queued.
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop.get(), on_lead, &ev), 0u);
    EXPECT_EQ(ev.next(), "lead " + ip0 + " pid=100 fo=0 loop=1");
    // A restarted lead.
    adopt(*l0, 6, 101);
    EXPECT_EQ(ev.next(), "lead " + ip0 + " pid=101 fo=0 loop=1");

    // A second lead while the first is heard: dropped, logged on the 1st and
    // 11th drop.
    auto l1 = lead(1);
    for (int i = 0; i < 11; ++i)
        l1->ping(20, 200);
    ASSERT_TRUE(wait_until([&] { return crt(kMcLeadFoDrop) == 11; }));
    EXPECT_FALSE(l1->next(wire::kPingReply, 100));
    for (int cnt : {1, 11})
        EXPECT_TRUE(traced("pkgdist_recv_lib",
                           swd::format("Second Lead Node ip '%s' pid '200' cnt %d on ctrl mcast\n", ip1.c_str(), cnt)));
    EXPECT_FALSE(traced("pkgdist_recv_lib", "Second Lead Node ip '" + ip1 + "' pid '200' cnt 2 on ctrl mcast\n"));
    EXPECT_TRUE(ev.empty());

    // Adopted after the first lead's silence, with failover.
    tstamp_advance_ns(7500 * kMs);
    l1->ping(20, 200);
    auto reply = l1->next(wire::kPingReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->h.sequence, 20u);
    EXPECT_EQ(ev.next(), "lead " + ip1 + " pid=200 fo=1 loop=1");
    EXPECT_TRUE(traced("pkgdist_recv_lib", "DATA New Lead " + ip1 + " - no file being received\n"));
}

TEST_F(ReceiverTest, FramingAndPlaceholderTimeouts)
{
    start(218);
    auto l = lead(0);
    adopt(*l, 1);
    // Each bad datagram is dropped with one bad-packet count of its socket.
    wirec_pkgdist_ctrl_msg_hdr h{};
    h.type = wire::kPingReply;
    h.sender_ip = router->ip(0);
    wire::set(h, wire::kHdrType);
    wire::set(h, wire::kHdrSenderIp);
    std::vector<uint8_t> reply(wire::kLeadAckBuf);
    reply.resize(wire::build(reply.data(), reply.size(), h));
    const std::vector<std::vector<uint8_t>> bad = {{0x01}, {0, 0}, {0, 0, 0}, {0, 0, 0, 9, 1, 2}, reply};
    for (bool unicast : {false, true}) {
        const uint32_t slot = unicast ? kUcBadPkt : kMcBadPkt;
        for (size_t i = 0; i < bad.size(); ++i) {
            const uint64_t before = crt(slot);
            l->raw(bad[i], unicast);
            ASSERT_TRUE(wait_until([&] { return crt(slot) == before + 1; })) << unicast << " " << i;
        }
    }
    EXPECT_TRUE(traced("pkgdist_recv_err",
                       err("pkgdist_ctrl_recv_process_msg", "ctrl mc received 2 bytes, hdr msg too small\n")));
    EXPECT_TRUE(
        traced("pkgdist_recv_err", err("pkgdist_ctrl_recv_process_msg", "ctrl uc received 6 bytes, msg too small\n")));
    EXPECT_TRUE(
        traced("pkgdist_recv_err", err("pkgdist_ctrl_recv_process_msg", "ctrl mc received has invalid msg id '2'\n")));
    // A header that names another sender than its source.
    const uint64_t spoofed = crt(kMcBadPkt);
    l->ping_as(router->ip(1), 1, 100);
    ASSERT_TRUE(wait_until([&] { return crt(kMcBadPkt) == spoofed + 1; }));

    // Bodies that cannot be part of a message are bad packets: nothing is
    // made of them, not even placeholders for their sequence.
    struct Body {
        const char *what;
        MsgSpec m;
    } bodies[] = {
        {"segment size 0", spec(9, 10, 0, 0, 0)},
        {"total too large", spec(9, 38830724, 0, 1390, 10)},
        {"segment past the count", spec(9, 10, 1, 1390, 5)},
        {"data past the total", spec(9, 10, 0, 1390, 11)},
    };
    for (const auto &b : bodies) {
        const uint64_t before = crt(kMcBadPkt);
        l->msg(b.m);
        ASSERT_TRUE(wait_until([&] { return crt(kMcBadPkt) == before + 1; })) << b.what;
    }
    MsgSpec first = spec(2, 3000);
    l->msg(first);
    const uint64_t before = crt(kMcBadPkt);
    MsgSpec other = first;
    other.segment = 1;
    other.seg_size = 1000;
    l->msg(other);
    ASSERT_TRUE(wait_until([&] { return crt(kMcBadPkt) == before + 1; })) << "a segment size other than the message's";
    for (uint32_t g : {1u, 2u})
        l->msg(spec(2, 3000, g));
    EXPECT_EQ(ev.next(), "msg size=3000 bytes=1 loop=1");
    EXPECT_EQ(counter("PKGDIST_CRS", kRxOosAddMc), 0u);

    // A placeholder that never fills: NACKed at once and 0.5, 1.25, 2.25,
    // 3.5 s after, removed at 5 s. Message 4 completes meanwhile.
    const uint64_t t = tstamp_get_stamp_fast();
    l->msg(spec(4, 10));
    auto nack = l->next(wire::kNack);
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->h.sequence, 3u);
    EXPECT_EQ(ev.next(), "msg size=10 bytes=1 loop=1");
    for (uint64_t at : {500u, 1250u, 2250u, 3500u}) {
        tstamp_set_manual(t + at * kMs + kMs);
        auto n = l->next(wire::kNack);
        if (!n)
            ringlog_dump(ringlog_find("pkgdist_recv_lib"), 2);
        ASSERT_TRUE(n) << at;
        EXPECT_EQ(n->h.sequence, 3u);
        EXPECT_FALSE(n->has(wire::kHdrSegment));
    }
    tstamp_set_manual(t + 5000 * kMs + kMs);
    ASSERT_TRUE(
        wait_until([&] { return traced("pkgdist_recv_lib", "CTRL MC Nack Max Reached - Sequence 3 - removing\n"); }));
    EXPECT_FALSE(l->next(wire::kNack, 200));
    // Giving it up lets the next completion move the acknowledgement past it.
    l->msg(spec(5, 10));
    EXPECT_EQ(ev.next(), "msg size=10 bytes=1 loop=1");
    auto ack5 = l->next(wire::kAck);
    ASSERT_TRUE(ack5);
    EXPECT_EQ(ack5->h.ack_sequence, 2u);
    l->ping(5, 100);
    auto r5 = l->next(wire::kPingReply);
    ASSERT_TRUE(r5);
    EXPECT_EQ(r5->h.sequence, 5u);

    // A jump far past the window resynchronises without placeholders.
    l->ping(1000000, 100);
    auto r = l->next(wire::kPingReply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->h.sequence, 1000000u);
    EXPECT_EQ(counter("PKGDIST_CRS", kRxOosAddMc), 1u);
}

} // namespace

// The lead's NACKs of a message to the lead: a segment the message does not
// have is refused, a named segment is resent alone at most five times, and an
// ACK of a message already done finds nothing.
TEST_F(ReceiverTest, LeadNacksResendOnlyTheSegmentsTheMessageHas)
{
    start(223);
    auto l = lead(0);
    adopt(*l, 1);
    auto payload = pattern(1391);
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(payload.data(), payload.size(), 2, loop.get(), on_status, &ev), 0u);
    for (uint32_t g = 0; g < 2; ++g) {
        auto m = l->next(wire::kMsg);
        ASSERT_TRUE(m) << g;
        EXPECT_EQ(m->h.sequence, 1u);
    }

    l->ack(1, false, 3);
    ASSERT_TRUE(wait_until([&] {
        return traced("pkgdist_recv_err",
                      err("pkgdist_ctrl_recv_process_msg_ack", "ctrl msg nack invalid segment 3\n"));
    }));
    EXPECT_FALSE(l->next(wire::kMsg, 200));

    for (int i = 0; i < 5; ++i) {
        l->ack(1, false, 1);
        auto m = l->next(wire::kMsg);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->h.segment, 1u);
        EXPECT_EQ(m->rxmt, 1u);
    }
    l->ack(1, false, 1);
    ASSERT_TRUE(wait_until(
        [&] { return traced("pkgdist_recv_lib", "CTRL UC MSG Max Retransmit Reached - Sequence 1 Segment 1\n"); }));
    EXPECT_FALSE(l->next(wire::kMsg, 200));

    l->ack(1);
    EXPECT_EQ(ev.next(), "status=0 loop=1");
    l->ack(1);
    ASSERT_TRUE(wait_until(
        [&] { return traced("pkgdist_recv_lib", "CTRL UC ACK Sequence 1 - msg not found - already done?\n"); }));
    EXPECT_TRUE(ev.empty());
}
