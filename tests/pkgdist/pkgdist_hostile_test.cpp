// Crafted datagrams against the real receiver (libfilecast_rx in
// pkgdist_rx_proc) and the real lead (libfilecast_tx in pkgdist_lead_proc),
// each in a process of its own on a router of the test's own. A case sends
// its datagrams from the addresses a peer of the router has, waits for the
// packet that shows them handled, and then requires the process to still
// answer, its peak resident memory to have grown by no more than the case's
// bound, and its CPU time to have grown by no more than the case's bound.
#include "pkgdist_rx_harness.hpp"
#include "pkgdist_wire.hpp"

#include "swd/format.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/wait.h>

namespace wire = pkgdist::wire;
using namespace pdtest;

namespace
{

constexpr uint32_t kRp0 = 0, kRp1 = 1, kLc2 = 2;
constexpr uint32_t kMaxMsg = static_cast<uint32_t>(wire::kMaxCtrlMsgSize);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unread.
uint64_t status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// What one case works with: the router, and either the real receiver with a
// scripted lead (control and data) or the real lead with a scripted
// receiver of line card 0/2/CPU0.
struct Rig {
    explicit Rig(bool receiver) : router(220)
    {
        if (receiver) {
            rx.emplace(router.group(), router.ip(kLc2), RxRouter::nodeid(kLc2), 2, dir.path("/"));
            lead = std::make_unique<FakeLead>(router.ip(kRp0), router.group(), router.ip(kLc2));
            data = std::make_unique<DataLead>(router.ip(kRp0), router.group());
            lead->ping(seq, 100);
            EXPECT_TRUE(lead->next(wire::kPingReply));
        } else {
            real_lead.emplace(router.group(), router.ip(kRp0), RxRouter::nodeid(kRp0));
            recv =
                std::make_unique<FakeRx>(router.ip(kLc2), router.ip(kRp0), router.group(), 2, RxRouter::nodeid(kLc2));
        }
    }
    pid_t pid() const { return rx ? rx->pid() : real_lead->pid(); }

    // Receiver side: a file command of the lead, acknowledged once taken.
    void command(uint32_t cmd, uint32_t xact, const std::vector<std::string> &names)
    {
        ASSERT_TRUE(lead->command(++seq, cmd, xact, names));
    }
    // Receiver side: a MISS DONE for a file it never heard of, answered once
    // DATA_FILE has handled every data packet sent before it (sent again
    // while unanswered: a full receive buffer may have lost it).
    bool data_drained()
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            data->miss_done(999, "zz");
            while (auto r = data->next(1000))
                if (r->type == wire::kSendReqDone && r->name == "zz")
                    return true;
        }
        return false;
    }
    // Lead side: one segment of a receiver's message.
    void msg(uint32_t sequence, uint32_t total, uint32_t segment = 0)
    {
        recv->cmd(swd::format("msg %u 2 %u %u", sequence, total, segment));
    }
    // Lead side: the next packet from the lead that `match` takes, within
    // kWaitMs however many others (PINGs, NACKs) come meanwhile.
    std::optional<Pkt> from_lead(const std::function<bool(const Pkt &)> &match)
    {
        const uint64_t until = tstamp_get_stamp_fast() + kWaitMs * 1000000ULL;
        bool late = false;
        auto p = recv->next([&](const Pkt &k) { return (late = tstamp_get_stamp_fast() > until) || match(k); });
        return late ? std::nullopt : p;
    }
    // Lead side: the lead's ACK of message `sequence`.
    bool acked(uint32_t sequence)
    {
        const std::string s = std::to_string(sequence);
        return from_lead([&](const Pkt &p) { return p.type == "ACK" && p.f.count("seq") && p.f.at("seq") == s; })
            .has_value();
    }

    RxRouter router;
    swdtest::TempRoot dir;
    std::optional<RxProc> rx;
    std::unique_ptr<FakeLead> lead;
    std::unique_ptr<DataLead> data;
    std::optional<LeadProc> real_lead;
    std::unique_ptr<FakeRx> recv;
    uint32_t seq = 1;
};

// Waits for the second time-out pass that NACKs segment 1 of `sequence`: a
// NACK of it seen twice. `next_nack` gives the (sequence, segment) of the
// next NACK the peer sent, or nothing once none comes.
bool second_pass(const std::function<std::optional<std::pair<uint32_t, uint32_t>>()> &next_nack, uint32_t sequence)
{
    int seen = 0;
    while (auto n = next_nack())
        if (n->first == sequence && n->second == 1 && ++seen == 2)
            return true;
    return false;
}

struct Case {
    const char *name;
    bool receiver;
    uint64_t max_growth_mib;
    double max_cpu_s;
    std::function<void(Rig &)> attack;
};

const Case kCases[] = {
    // A FILE INFO whose size and segment size (1) make a segment count whose
    // bitmap size wraps to 0 in 32 bits, then SEGMENTs for it.
    {"ReceiverFileInfoWithForeignSegmentSize", true, 16, 1.0,
     [](Rig &r) {
         r.command(1, 7, {"big"});
         EXPECT_EQ(r.rx->next("start"), "start status=0 xact=7 n=1 names=big");
         r.data->info("big", 100, 0xFFFFFFFFu, 0, 0, false, 0, 1);
         r.data->seg(100, 1000, "x");
         r.data->seg(100, 0, "x");
         EXPECT_TRUE(r.data_drained());
     }},
    // Forty class-2 messages, each announcing the largest size, one segment
    // each: only what a lead may hold open is opened, and the time-out passes
    // ask for a bounded number of segments.
    {"ReceiverManyLargestMessages", true, 48, 2.0,
     [](Rig &r) {
         for (int i = 0; i < 40; ++i) {
             MsgSpec m;
             m.sequence = ++r.seq;
             m.total = kMaxMsg;
             r.lead->msg(m);
         }
         EXPECT_TRUE(second_pass(
             [&]() -> std::optional<std::pair<uint32_t, uint32_t>> {
                 auto p = r.lead->next(wire::kNack);
                 if (!p)
                     return std::nullopt;
                 return std::make_pair(p->h.sequence, p->h.segment);
             },
             2));
     }},
    // A flood on the data group from another node's address (the header
    // naming the lead) while a file is being received.
    {"ReceiverDataFloodFromAnotherNode", true, 24, 4.0,
     [](Rig &r) {
         r.command(1, 8, {"f"});
         EXPECT_EQ(r.rx->next("start"), "start status=0 xact=8 n=1 names=f");
         r.data->send_from(r.router.ip(kRp1));
         const std::string body(wire::kFileSegmentSize, 'd');
         for (uint32_t i = 0; i < 40000; ++i)
             r.data->seg(1, i, body);
         r.data->send_from(0);
         EXPECT_TRUE(r.data_drained());
     }},
    // Names a program handed them would take for something else.
    {"ReceiverNamesWithControlCharactersOrDash", true, 16, 1.0,
     [](Rig &r) {
         uint32_t xact = 20;
         for (const char *bad : {"x\ny", "-rf", "a/-rf", "tab\there", "del\x7f"})
             r.command(1, xact++, {bad});
         r.command(1, xact, {"ok-1.rpm"});
         EXPECT_EQ(r.rx->next("start"), swd::format("start status=0 xact=%u n=1 names=ok-1.rpm", xact));
     }},
    // A receiver's sequence jumps by 2^31 - 16: no walk over the gap.
    {"LeadSequenceJump", false, 16, 1.0,
     [](Rig &r) {
         r.msg(1, 100);
         EXPECT_TRUE(r.acked(1));
         r.msg(0x7FFFFFF0u, 100);
         EXPECT_TRUE(r.acked(0x7FFFFFF0u));
     }},
    // Messages to the lead announcing more than any receiver sends, then
    // eight at the largest size: none allocated in full, only what a
    // receiver may hold open is opened, and the time-out passes ask for a
    // bounded number of segments.
    {"LeadLargeAnnouncements", false, 48, 2.0,
     [](Rig &r) {
         r.msg(1, 0x08000000u);
         r.msg(2, 0x08000000u);
         for (uint32_t q = 3; q <= 10; ++q)
             r.msg(q, kMaxMsg);
         EXPECT_TRUE(second_pass(
             [&]() -> std::optional<std::pair<uint32_t, uint32_t>> {
                 auto p = r.from_lead([](const Pkt &k) { return k.type == "NACK" && k.has("seg"); });
                 if (!p)
                     return std::nullopt;
                 return std::make_pair(static_cast<uint32_t>(p->num("seq")), static_cast<uint32_t>(p->num("seg")));
             },
             3));
     }},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Hostile : public ::testing::TestWithParam<Case>
{
};

TEST_P(Hostile, ProcessAnswersWithinItsBounds)
{
    const Case &c = GetParam();
    Rig r(c.receiver);
    const pid_t pid = r.pid();
    // The peak so far is forgotten, so that VmHWM shows what the case adds.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
    const uint64_t rss0 = status_kib(pid, "VmRSS");
    const double cpu0 = swdtest::cpu_seconds(pid);
    ASSERT_GT(rss0, 0u);

    c.attack(r);

    const uint64_t peak = status_kib(pid, "VmHWM");
    const double cpu = swdtest::cpu_seconds(pid) - cpu0;
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the process ended";
    // The answer may be lost behind the NACKs of a time-out pass: asked
    // again a few times.
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
        if (c.receiver) {
            r.lead->ping(++r.seq, 100);
            answered = r.lead->next(wire::kPingReply, 1000).has_value();
        } else {
            r.msg(0x7FFFFFFFu, 10);
            answered = r.acked(0x7FFFFFFFu);
        }
    }
    EXPECT_TRUE(answered) << "the process no longer answers";
    EXPECT_LE(peak > rss0 ? (peak - rss0) / 1024 : 0, c.max_growth_mib) << "peak " << peak << " KiB from " << rss0;
    EXPECT_LE(cpu, c.max_cpu_s);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, Hostile, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
