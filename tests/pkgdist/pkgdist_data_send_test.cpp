// The lead's data sender, driven through its exported interface against
// scripted fake receivers in processes of their own: a receiver acknowledges
// the file command, reads FILE INFO, SEGMENTs and MISS DONE from the data
// group and answers on the request port. The tstamp clock is manual: repair
// delays, MISS DONE rounds and give-ups move only when a test advances it.
// Each test is one process (ctest) on a router of its own.
#include "pkgdist_ctrl_send.h"
#include "pkgdist_data_send.h"
#include "pkgdist_lead_harness.hpp"
#include "pkgdist_wire.hpp"

#include "ringlog.h"
#include "swd/format.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace wire = pkgdist::wire;
using namespace pdtest;

namespace
{

constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kT0 = 1000000ULL * kMs;
// The sender's counts of FILE INFOs and repair requests for a file or
// segment already queued ("FILE INFO DUP", "FILE SINGLE DUP" of PKGDIST_DSS).
constexpr uint32_t kInfoDup = 9, kSingleDup = 11;

// A data status as the test's loop saw it.
struct Tag {
    Events *ev;
    const char *name;
};
void on_status(uint64_t status, uint32_t file_type, uint32_t xact_id, void *ctx, pkgdist_node_status *nodes,
               uint32_t count)
{
    auto *t = static_cast<Tag *>(ctx);
    std::string e =
        swd::format("%s status=%lx type=%u xact=%u", t->name, static_cast<unsigned long>(status), file_type, xact_id);
    for (uint32_t i = 0; i < count; ++i)
        e += swd::format(" %lx@%s", static_cast<unsigned long>(nodes[i].status), ip_text(nodes[i].node_ip).c_str());
    t->ev->push(e);
}

std::string errno_status(int e)
{
    return swd::format("%llx", static_cast<unsigned long long>(0x40001278ca100000ULL | e));
}

class DataTest : public ::testing::Test
{
  protected:
    void start(uint32_t number)
    {
        router.emplace(number);
        tstamp_set_manual(kT0);
        ASSERT_EQ(instcomm_pkgdist_ctrl_send_init(router->group(), wire::kCtrlMcPort, wire::kLeadPort, wire::kRecvPort,
                                                  router->lead_ip(), loop.get()),
                  0u);
        const uint32_t data_group = (router->group() & ~0xffu) | 8u;
        ASSERT_EQ(instcomm_pkgdist_data_send_init(data_group, wire::kDataMcPort, wire::kRequestPort), 0u);
        repo = root.path("/repo/");
        ASSERT_EQ(mkdir(repo.c_str(), 0755), 0);
        ASSERT_EQ(instcomm_pkgdist_set_send_repository(repo.c_str(), 1), 0u);
    }
    // A live receiver in slot 1 (card class 2).
    void receiver()
    {
        rx = std::make_unique<FakeRx>(router->rx_ip(1), router->lead_ip(), router->group(), 2, router->rx_nodeid(1));
        rx->cmd("reply 1");
        ASSERT_TRUE(wait_until([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 1; }));
        ip = ip_text(router->rx_ip(1));
    }
    void write(const std::string &name, size_t size)
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 31 + 7);
        root.write("/repo/" + name, data);
    }
    // Sends the names to card class 3 and acknowledges the command.
    uint32_t send(std::vector<std::string> names, uint32_t type = 5, Tag *tag = nullptr)
    {
        std::vector<char *> v;
        for (auto &n : names)
            v.push_back(n.data());
        const uint32_t xact = instcomm_pkgdist_get_send_xact_id();
        EXPECT_EQ(instcomm_pkgdist_data_send_file(v.data(), static_cast<uint32_t>(v.size()), 1, type, 1, xact, 3,
                                                  nullptr, 0, tag ? loop.get() : nullptr, tag ? on_status : nullptr,
                                                  tag),
                  0u);
        ack_command(1, xact);
        return xact;
    }
    void ack_command(uint32_t cmd, uint32_t xact)
    {
        auto m = rx->next([&](const Pkt &p) {
            return p.type == "MSG" && p.num("class") == 1 && p.num("cmd") == cmd && p.num("xact") == xact;
        });
        ASSERT_TRUE(m) << "command " << cmd << " of " << xact;
        rx->cmd(swd::format("ack %llu %llu", static_cast<unsigned long long>(m->num("seq")),
                            static_cast<unsigned long long>(m->num("seq"))));
    }
    std::optional<Pkt> data(const std::string &type, int ms = kWaitMs)
    {
        return rx->next([&](const Pkt &p) { return p.chan == "data" && p.type == type; }, ms);
    }
    // Steps the clock past one done time-out (and keeps the receiver alive).
    void done_round()
    {
        rx->cmd("reply 1");
        tstamp_advance_ns(3000 * kMs + 500 * kMs);
    }
    std::string err(const std::string &func, const std::string &text) { return "ERR:" + func + ": " + text + "\n"; }

    Events ev;
    Loop loop;
    swdtest::TempRoot root;
    std::optional<Router> router;
    std::unique_ptr<FakeRx> rx;
    std::string repo, ip;
};

TEST_F(DataTest, ArgumentsAndStorageLocations)
{
    start(241);
    std::string n = "a";
    char *names[] = {n.data()};
    uint32_t one = 0x7f000001;
    Tag tag{&ev, "send"};
    const std::string fn = "instcomm_pkgdist_data_send_file";
    struct Case {
        std::function<uint64_t()> call;
        std::string line;
    } cases[] = {
        // Several bad arguments: the first row of the table is reported.
        {[&] {
             return instcomm_pkgdist_data_send_file(names, 1, 1, 1, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "file prio '0' is invalid")},
        {[&] {
             return instcomm_pkgdist_data_send_file(nullptr, 1, 0, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "file_path_list passed is NULL")},
        {[&] {
             return instcomm_pkgdist_data_send_file(names, 0, 1, 1, 1, 1, 3, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "num_files '0' is invalid")},
        {[&] {
             return instcomm_pkgdist_data_send_file(names, 1, 7, 1, 1, 1, 3, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "storage loc '7' is invalid")},
        {[&] {
             return instcomm_pkgdist_data_send_file(names, 1, 1, 11, 5, 1, 3, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "file type '11' is invalid")},
        {[&] {
             return instcomm_pkgdist_data_send_file(names, 1, 1, 1, 5, 1, 3, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "file prio '5' is invalid")},
        {[&] {
             return instcomm_pkgdist_data_send_file(names, 1, 1, 1, 1, 0, 3, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "xact id '0' is invalid")},
        {[&] {
             return instcomm_pkgdist_data_send_file(names, 1, 1, 1, 1, 1, 13, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err(fn, "card class '13' is invalid")},
        {[&] { return instcomm_pkgdist_data_send_file(names, 1, 1, 1, 1, 1, 4, &one, 0, nullptr, nullptr, nullptr); },
         err(fn, swd::format("dest id '%p' or dest cnt '0' is invalid", static_cast<void *>(&one)))},
        {[&] { return instcomm_pkgdist_data_send_file(names, 1, 1, 1, 1, 1, 3, nullptr, 0, nullptr, on_status, &tag); },
         err(fn, "reactor cannot be NULL to specify cb_func")},
        {[&] {
             return instcomm_pkgdist_data_send_file_delete(names, 1, 0, 1, 3, nullptr, 0, nullptr, nullptr, nullptr);
         },
         err("instcomm_pkgdist_data_send_file_delete", "storage loc '0' is invalid")},
        {[&] { return instcomm_pkgdist_data_send_file_cancel(0, nullptr, nullptr, nullptr); },
         err("instcomm_pkgdist_data_send_file_cancel", "xact id '0' is invalid")},
        {[&] { return instcomm_pkgdist_set_send_repository(std::string(128, 'd').c_str(), 1); },
         err("instcomm_pkgdist_set_send_repository", "path size of 128 exceeds max 128")},
        {[&] { return instcomm_pkgdist_set_send_repository("/x/", 0); },
         err("instcomm_pkgdist_set_send_repository", "storage location value 0 is invalid")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), 0x40101278ca100beaULL) << c.line;
        EXPECT_TRUE(traced("pkgdist_send_err", c.line)) << c.line;
    }
    EXPECT_EQ(instcomm_pkgdist_set_send_repository(std::string(127, 'd').c_str(), 2), 0u);
    EXPECT_TRUE(traced("pkgdist_send_lib", "DATA Storage Loc 2 '" + std::string(127, 'd') + "'\n"));
    EXPECT_EQ(instcomm_pkgdist_data_send_file_cancel(77, nullptr, nullptr, nullptr), 0x40101278ca100beeULL);
    EXPECT_TRUE(traced("pkgdist_send_err", err("instcomm_pkgdist_data_send_file_cancel", "xact id '77' not found")));
    // A command that does not fit its buffer leaves nothing behind.
    std::string big(300, 'n');
    std::vector<char *> many(40, big.data());
    EXPECT_EQ(instcomm_pkgdist_data_send_file(many.data(), 40, 1, 1, 1, 5, 3, nullptr, 0, nullptr, nullptr, nullptr),
              0x40101278ca100befULL);
    EXPECT_EQ(instcomm_pkgdist_data_send_file_cancel(5, nullptr, nullptr, nullptr), 0x40101278ca100beeULL);
}

// FILE INFO and the segments of each kind of file, then repairs and the
// completion reported by the receiver.
TEST_F(DataTest, FilesSegmentsRepairsAndCompletion)
{
    start(242);
    receiver();
    write("ten", 10 * 1436 - 100);
    write("empty", 0);
    ASSERT_EQ(mkdir((repo + "dir").c_str(), 0755), 0);
    const std::string target(1436, 't');
    ASSERT_EQ(symlink(target.c_str(), (repo + "link").c_str()), 0);
    struct stat st {
    };
    ASSERT_EQ(stat((repo + "ten").c_str(), &st), 0);
    Tag tag{&ev, "send"};
    const uint32_t xact = send({"ten", "empty", "dir", "link"}, 5, &tag);

    // One FILE INFO per file, for this receiver, each with its own id, and
    // the segments of each file after its own FILE INFO. The send queues its
    // files one at a time, so a file's segments may go out before the FILE
    // INFO of a file queued after it.
    struct Want {
        std::string status, size;
        int symlink, segments;
    };
    std::map<std::string, Want> want = {
        {"ten", {"0", std::to_string(10 * 1436 - 100), 0, 10}},
        {"empty", {"0", "0", 0, 1}},
        {"dir", {"40001278ca100015", "0", 0, 0}},
        {"link", {"0", "1436", 1, 1}},
    };
    std::map<uint64_t, std::string> by_id;
    std::map<std::string, std::vector<Pkt>> segs;
    for (size_t k = 0; k < want.size() + 12; ++k) {
        auto p =
            rx->next([](const Pkt &q) { return q.chan == "data" && (q.type == "FILE_INFO" || q.type == "SEGMENT"); });
        ASSERT_TRUE(p) << k;
        if (p->type == "SEGMENT") {
            ASSERT_TRUE(by_id.count(p->num("id"))) << "a segment before its file's FILE INFO";
            EXPECT_EQ(p->num("repair"), 0u);
            segs[by_id[p->num("id")]].push_back(*p);
            continue;
        }
        auto &fi = p;
        const std::string name = fi->f["name"];
        ASSERT_TRUE(want.count(name)) << name;
        const Want &w = want[name];
        EXPECT_GE(fi->num("id"), 10u);
        EXPECT_EQ(fi->f["from"], ip_text(router->lead_ip()));
        EXPECT_EQ(fi->f["status"], w.status) << name;
        EXPECT_EQ(fi->f["size"], w.size) << name;
        EXPECT_EQ(fi->num("segsize"), 1436u);
        EXPECT_EQ(fi->num("symlink"), static_cast<uint64_t>(w.symlink)) << name;
        EXPECT_EQ(fi->f["req"], ip) << name;
        EXPECT_EQ(fi->num("loc"), 1u);
        if (name == "ten") {
            EXPECT_EQ(fi->f["mode"], swd::format("%o", st.st_mode));
            EXPECT_EQ(fi->num("mtime"), static_cast<uint64_t>(st.st_mtime));
        }
        by_id[fi->num("id")] = name;
    }
    ASSERT_EQ(by_id.size(), want.size());
    for (const auto &[name, w] : want)
        ASSERT_EQ(segs[name].size(), static_cast<size_t>(w.segments)) << name;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(segs["ten"][i].num("seg"), static_cast<uint64_t>(i));
        EXPECT_EQ(segs["ten"][i].num("len"), i < 9 ? 1436u : 1336u);
    }
    EXPECT_EQ(segs["empty"][0].num("len"), 0u);
    EXPECT_EQ(segs["link"][0].f["text"], target.substr(0, 64));
    EXPECT_EQ(segs["link"][0].num("len"), 1436u);
    EXPECT_FALSE(data("SEGMENT", 200)); // nothing for the directory

    // Repairs: a run wraps round the end; requests outside the file are dropped.
    uint64_t ten = 0;
    for (const auto &[id, name] : by_id)
        if (name == "ten")
            ten = id;
    for (const char *bad : {"10 1", "0 0", "0 11"})
        rx->cmd(swd::format("single %llu %s", static_cast<unsigned long long>(ten), bad));
    rx->cmd(swd::format("single %llu 9 3", static_cast<unsigned long long>(ten)));
    rx->cmd(swd::format("single %llu 9 1", static_cast<unsigned long long>(ten))); // coalesces
    // The clock moves once the sender has taken every request (the last one
    // is counted as the duplicate it is): a request taken after the move
    // would wait for a repair delay that no later move ends.
    ASSERT_TRUE(wait_until([] { return counter("PKGDIST_DSS", kSingleDup) == 1; }));
    EXPECT_FALSE(data("SEGMENT", 100)); // not before repair_delay_ns
    tstamp_advance_ns(200 * kMs);
    for (uint64_t seg : {9u, 0u, 1u}) {
        auto s = data("SEGMENT");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->num("seg"), seg);
        EXPECT_EQ(s->num("repair"), 1u);
        EXPECT_EQ(s->f["sum"], segs["ten"][seg].f["sum"]);
    }
    EXPECT_FALSE(data("SEGMENT", 200));

    // Completion: every file reported (by id, or by name with id 0).
    for (const auto &[id, name] : by_id) {
        const bool by_name = name == "empty";
        rx->cmd(swd::format("done %llu %s 1 %s", static_cast<unsigned long long>(by_name ? 0 : id),
                            name == "dir" ? "40001278ca100015" : "0", name.c_str()));
    }
    EXPECT_EQ(ev.next(),
              swd::format("send status=40101278ca100bf4 type=5 xact=%u 40001278ca100015@%s", xact, ip.c_str()));
    EXPECT_TRUE(
        traced("pkgdist_send_lib", swd::format("DATA - File Id %llu Name ten received by everyone, removing file\n",
                                               static_cast<unsigned long long>(ten))));
}

// Repairs come in bursts of 20 that stand aside for a FILE INFO or a pass
// segment; with none of those waiting, a long run of repairs goes out
// without pausing between bursts.
TEST_F(DataTest, RepairsBeyondOneBurstGoOutWithoutPause)
{
    start(249);
    receiver();
    write("big", 50 * 1436);
    send({"big"});
    auto fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    for (int k = 0; k < 50; ++k)
        ASSERT_TRUE(data("SEGMENT")) << k;
    const auto id = static_cast<unsigned long long>(fi->num("id"));
    rx->cmd(swd::format("single %llu 0 50", id));
    // A repeat of one segment, served after the run was queued: once it is
    // counted, every item of the run is waiting.
    rx->cmd(swd::format("single %llu 0 1", id));
    ASSERT_TRUE(wait_until([] { return counter("PKGDIST_DST", 7) == 2; }));
    tstamp_advance_ns(200 * kMs);
    for (uint64_t seg = 0; seg < 50; ++seg) {
        auto s = data("SEGMENT");
        ASSERT_TRUE(s) << seg;
        EXPECT_EQ(s->num("seg"), seg);
        EXPECT_EQ(s->num("repair"), 1u);
    }
}

TEST_F(DataTest, AllDoneIsStatusZeroOnTheCallersLoop)
{
    start(243);
    receiver();
    write("pkg.rpm", 100);
    Tag tag{&ev, "send"};
    const uint32_t xact = send({"pkg.rpm"}, 5, &tag);
    auto fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    ASSERT_TRUE(data("SEGMENT"));
    rx->cmd(swd::format("done %llu 0 1 pkg.rpm", static_cast<unsigned long long>(fi->num("id"))));
    EXPECT_EQ(ev.next(), swd::format("send status=0 type=5 xact=%u 0@%s", xact, ip.c_str()));
}

// A node's report finds its file by id, or by name and location when the id
// is 0 or names no file; a report that finds nothing is counted and dropped.
TEST_F(DataTest, DoneReportsFindTheirFile)
{
    start(239);
    receiver();
    struct Case {
        const char *name;
        const char *id; // "own" for the file's id from its FILE INFO
        const char *report_name;
        bool found;
    } cases[] = {
        {"by-id", "own", "-", true},
        {"by-name", "0", "by-name", true},
        {"stale-id", "99999", "stale-id", true},
        {"lost", "99999", "other", false},
    };
    std::deque<Tag> tags; // the last transaction stays open to the end
    for (const auto &c : cases) {
        write(c.name, 100);
        const uint32_t xact = send({c.name}, 5, &tags.emplace_back(Tag{&ev, c.name}));
        auto fi = data("FILE_INFO");
        ASSERT_TRUE(fi) << c.name;
        const std::string id = std::string(c.id) == "own" ? fi->f["id"] : c.id;
        const uint64_t not_found = counter("PKGDIST_DST", 12);
        rx->cmd(swd::format("done %s 0 1 %s", id.c_str(), c.report_name));
        if (c.found) {
            EXPECT_EQ(ev.next(), swd::format("%s status=0 type=5 xact=%u 0@%s", c.name, xact, ip.c_str())) << c.name;
        } else {
            EXPECT_TRUE(wait_until([&] { return counter("PKGDIST_DST", 12) == not_found + 1; })) << c.name;
            EXPECT_TRUE(ev.empty()) << c.name;
        }
    }
}

// Receivers skip a file of their own size and second. A file rewritten at the
// same size within that second goes out with the next second, so that it is
// not skipped; sent again unchanged, it keeps the time it went out with.
TEST_F(DataTest, RewrittenFileOfTheSameSizeAndSecondIsNotTakenForTheSame)
{
    start(251);
    receiver();
    const std::string path = repo + "state";
    const auto put = [&](char fill) {
        root.write("/repo/state.tmp", std::string(95, fill));
        timespec ts[2] = {{1700000000, 100}, {1700000000, 100}};
        ASSERT_EQ(utimensat(AT_FDCWD, (repo + "state.tmp").c_str(), ts, 0), 0);
        ASSERT_EQ(rename((repo + "state.tmp").c_str(), path.c_str()), 0);
    };
    const auto sent_mtime = [&]() -> uint64_t {
        Tag tag{&ev, "send"};
        const uint32_t xact = send({"state"}, 5, &tag);
        auto fi = data("FILE_INFO");
        EXPECT_TRUE(fi);
        if (!fi)
            return 0;
        EXPECT_TRUE(data("SEGMENT"));
        rx->cmd(swd::format("done %llu 0 1 state", static_cast<unsigned long long>(fi->num("id"))));
        EXPECT_EQ(ev.next(), swd::format("send status=0 type=5 xact=%u 0@%s", xact, ip.c_str()));
        return fi->num("mtime");
    };
    put('a');
    EXPECT_EQ(sent_mtime(), 1700000000u);
    EXPECT_EQ(sent_mtime(), 1700000000u); // unchanged: the same time, receivers skip it
    put('b');
    EXPECT_EQ(sent_mtime(), 1700000001u);
    EXPECT_EQ(sent_mtime(), 1700000001u);
    put('c');
    EXPECT_EQ(sent_mtime(), 1700000000u); // its own second differs from the last one sent
}

// A silent receiver gets MISS DONE every done_timeout_ns, five times, then
// is given up; "still receiving" gives the file five more rounds.
TEST_F(DataTest, MissDoneRoundsThenGiveUp)
{
    start(244);
    receiver();
    write("f", 10);
    Tag tag{&ev, "send"};
    const uint32_t xact = send({"f"}, 5, &tag);
    auto fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    ASSERT_TRUE(data("SEGMENT"));
    const auto id = static_cast<unsigned long long>(fi->num("id"));
    for (int round = 1; round <= 7; ++round) {
        done_round();
        auto md = data("MISS_DONE");
        ASSERT_TRUE(md) << round;
        EXPECT_EQ(md->num("id"), id);
        EXPECT_EQ(md->f["miss"], ip);
        EXPECT_EQ(md->f["name"], "f");
        if (round == 2) {
            // "Still receiving": taken ("FILE NOT DONE") before the clock moves on.
            const uint64_t not_done = counter("PKGDIST_DST", 13);
            rx->cmd(swd::format("done %llu 30101278ca100bf9 1 f", id));
            ASSERT_TRUE(wait_until([&] { return counter("PKGDIST_DST", 13) == not_done + 1; }));
        }
    }
    EXPECT_TRUE(ev.empty());
    done_round();
    EXPECT_EQ(ev.next(),
              swd::format("send status=40101278ca100bf4 type=5 xact=%u 40101278ca100bf1@%s", xact, ip.c_str()));
    EXPECT_FALSE(data("MISS_DONE", 100));
}

// A receiver whose process changes while it receives a file is through with
// it at once: its part ends with the restart status, the transaction reports,
// and the file is no longer served or asked after.
TEST_F(DataTest, RestartedReceiverEndsItsPartAtOnce)
{
    start(250);
    receiver();
    write("f", 3 * 1436);
    Tag tag{&ev, "send"};
    const uint32_t xact = send({"f"}, 5, &tag);
    auto fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    ASSERT_TRUE(data("SEGMENT"));
    rx->cmd("pid 4242");
    rx->cmd("reply 1");
    EXPECT_EQ(ev.next(),
              swd::format("send status=40101278ca100bf4 type=5 xact=%u 30101278ca100bf6@%s", xact, ip.c_str()));
    const uint64_t not_found = counter("PKGDIST_DST", 12);
    rx->cmd(swd::format("single %llu 0 1", static_cast<unsigned long long>(fi->num("id"))));
    EXPECT_TRUE(wait_until([&] { return counter("PKGDIST_DST", 12) == not_found + 1; }));
    done_round();
    EXPECT_FALSE(data("MISS_DONE", 100));
}

// A node that asks for a file again while others have finished it: the new
// pass covers it, so the next MISS DONE lists it alone; a late answer of a
// node that had already reported (here "unknown file", as after it forgot
// the file) leaves that node's outcome as it was.
TEST_F(DataTest, NodeAskingAgainIsListedAndFinishedNodesKeepTheirOutcome)
{
    start(248);
    receiver();
    FakeRx b(router->rx_ip(2), router->lead_ip(), router->group(), 2, router->rx_nodeid(2));
    b.cmd("reply 1");
    ASSERT_TRUE(wait_until([] { return instcomm_pkgdist_node_class_count(3, nullptr) == 2; }));
    const std::string ip_b = ip_text(router->rx_ip(2));
    write("f", 3 * 1436);
    Tag tag{&ev, "send"};
    const uint32_t xact = instcomm_pkgdist_get_send_xact_id();
    std::string name = "f";
    char *names[] = {name.data()};
    ASSERT_EQ(instcomm_pkgdist_data_send_file(names, 1, 1, 5, 1, xact, 3, nullptr, 0, loop.get(), on_status, &tag), 0u);
    ack_command(1, xact);
    auto m = b.next([&](const Pkt &p) { return p.type == "MSG" && p.num("class") == 1 && p.num("xact") == xact; });
    ASSERT_TRUE(m);
    b.cmd(swd::format("ack %llu %llu", static_cast<unsigned long long>(m->num("seq")),
                      static_cast<unsigned long long>(m->num("seq"))));
    auto fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    const auto id = static_cast<unsigned long long>(fi->num("id"));
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(data("SEGMENT")) << k;

    // Reports and pulls travel from separate sockets: each is waited for.
    // The pull is sent twice: once one of them finds the FILE INFO queued by
    // the other, it is queued at the clock's present time, whichever came
    // first (datagrams may overtake each other on a loaded host).
    const uint64_t dups = counter("PKGDIST_DSS", kInfoDup), reports = counter("PKGDIST_DST", 8);
    rx->cmd(swd::format("done %llu 0 1 f", id));
    b.cmd("sreq 1 5 1 f");
    b.cmd("sreq 1 5 1 f");
    ASSERT_TRUE(wait_until(
        [&] { return counter("PKGDIST_DSS", kInfoDup) == dups + 1 && counter("PKGDIST_DST", 8) == reports + 1; }));
    tstamp_advance_ns(200 * kMs);
    fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    EXPECT_EQ(fi->f["req"], ip_b);
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(data("SEGMENT")) << k;
    // The pass ends just after its last segment went out: a round may pass
    // before the done time-out counts from that end.
    std::optional<Pkt> md;
    for (int round = 0; round < 3 && !md; ++round) {
        b.cmd("reply 1");
        done_round();
        md = data("MISS_DONE", round < 2 ? 1000 : kWaitMs);
    }
    ASSERT_TRUE(md);
    EXPECT_EQ(md->f["miss"], ip_b);

    rx->cmd(swd::format("done %llu 30101278ca100bf8 1 f", id));
    ASSERT_TRUE(wait_until([&] { return counter("PKGDIST_DST", 8) == reports + 2; }));
    b.cmd(swd::format("done %llu 0 1 f", id));
    const std::string st = ev.next();
    EXPECT_TRUE(st == swd::format("send status=0 type=5 xact=%u 0@%s 0@%s", xact, ip.c_str(), ip_b.c_str()) ||
                st == swd::format("send status=0 type=5 xact=%u 0@%s 0@%s", xact, ip_b.c_str(), ip.c_str()))
        << st;
}

// Files that cannot be served are announced with their error and never
// sent; when their reports are lost they are given up like any other, so
// the transaction completes.
TEST_F(DataTest, UnservableFilesAreAnnouncedWithTheirError)
{
    start(245);
    receiver();
    ASSERT_EQ(mkfifo((repo + "fifo").c_str(), 0644), 0);
    {
        int fd = open((repo + "huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0);
        close(fd);
    }
    const std::string long_name(256 - repo.size(), 'l');
    ASSERT_EQ(symlink(std::string(1437, 't').c_str(), (repo + "longlink").c_str()), 0);
    ASSERT_EQ(mkdir((repo + "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc", (repo + "sub/up").c_str()), 0);
    struct Case {
        std::string name, status;
    } cases[] = {
        {"fifo", errno_status(EINVAL)},          {"huge", errno_status(EFBIG)},
        {long_name, errno_status(ENAMETOOLONG)}, {"longlink", errno_status(ENAMETOOLONG)},
        {"missing", errno_status(ENOENT)},       {"sub/up/passwd", errno_status(ELOOP)},
        {"../repo/x", errno_status(EACCES)},
    };
    std::vector<std::string> names;
    for (const auto &c : cases)
        names.push_back(c.name);
    Tag tag{&ev, "send"};
    const uint32_t xact = send(names, 5, &tag);
    std::map<std::string, std::string> got;
    for (size_t k = 0; k < std::size(cases); ++k) {
        auto fi = data("FILE_INFO");
        ASSERT_TRUE(fi) << k;
        got[fi->f["name"]] = fi->f["status"];
    }
    for (const auto &c : cases)
        EXPECT_EQ(got[c.name], c.status) << c.name;
    EXPECT_FALSE(data("SEGMENT", 200));
    for (int round = 1; round <= 5; ++round) {
        done_round();
        for (size_t k = 0; k < std::size(cases); ++k) {
            auto md = data("MISS_DONE");
            ASSERT_TRUE(md) << round;
            EXPECT_EQ(md->f["miss"], ip);
        }
    }
    done_round();
    std::string e = ev.next();
    EXPECT_EQ(e.rfind(swd::format("send status=40101278ca100bf4 type=5 xact=%u ", xact), 0), 0u) << e;
}

TEST_F(DataTest, RequestPortServesOnlyConfinedFilesToLiveReceivers)
{
    start(246);
    receiver();
    write("pulled", 20);
    const uint64_t bad = counter("PKGDIST_DST", 11);
    // Refused: names leaving the location, a location without directory.
    for (const char *req : {"1 5 1 ../etc/passwd", "1 5 1 /etc/passwd", "3 5 1 pulled", "1 5 0 pulled"})
        rx->cmd(std::string("sreq ") + req);
    // Spoofed: speaking for another node, and a node that is not alive.
    rx->cmd("sender " + ip_text(router->rx_ip(2)));
    rx->cmd("sreq 1 5 1 pulled");
    rx->cmd("sender " + ip);
    FakeRx silent(router->rx_ip(2), router->lead_ip(), router->group(), 5, router->rx_nodeid(2));
    silent.cmd("sreq 1 5 1 pulled");
    ASSERT_TRUE(wait_until([&] { return counter("PKGDIST_DST", 11) == bad + 6; }));
    tstamp_advance_ns(300 * kMs);
    EXPECT_FALSE(data("FILE_INFO", 200));

    // A pull of a repository file without record: a record of its own, its
    // FILE INFO after info_delay_ns.
    rx->cmd("sreq 1 5 2 pulled");
    EXPECT_FALSE(data("FILE_INFO", 100));
    tstamp_advance_ns(200 * kMs);
    auto fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    EXPECT_GE(fi->num("id"), 10u);
    EXPECT_EQ(fi->f["req"], ip);
    EXPECT_EQ(fi->f["size"], "20");
    ASSERT_TRUE(data("SEGMENT"));
}

TEST_F(DataTest, CancelAndDelete)
{
    start(247);
    receiver();
    write("a", 10);
    write("b", 10);
    Tag send_tag{&ev, "send"}, cancel_tag{&ev, "cancel"}, del_tag{&ev, "delete"};

    // Cancel of a send being served: the send learns it was cancelled, the
    // cancel gets its command's status; the file is no longer served.
    const uint32_t xact = send({"a"}, 7, &send_tag);
    auto fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    ASSERT_EQ(instcomm_pkgdist_data_send_file_cancel(xact, loop.get(), on_status, &cancel_tag), 0u);
    ack_command(2, xact);
    EXPECT_EQ(ev.next(), swd::format("send status=30101278ca100bf5 type=7 xact=%u 0@%s", xact, ip.c_str()));
    EXPECT_EQ(ev.next(), swd::format("cancel status=0 type=7 xact=%u 0@%s", xact, ip.c_str()));
    const uint64_t nfound = counter("PKGDIST_DST", 12);
    rx->cmd(swd::format("single %llu 0 1", static_cast<unsigned long long>(fi->num("id"))));
    EXPECT_TRUE(wait_until([&] { return counter("PKGDIST_DST", 12) == nfound + 1; }));

    // A cancel whose send ended before the cancel completed.
    const uint32_t x2 = send({"b"}, 5, &send_tag);
    fi = data("FILE_INFO");
    ASSERT_TRUE(fi);
    ASSERT_EQ(instcomm_pkgdist_data_send_file_cancel(x2, loop.get(), on_status, &cancel_tag), 0u);
    rx->cmd(swd::format("done %llu 0 1 b", static_cast<unsigned long long>(fi->num("id"))));
    EXPECT_EQ(ev.next(), swd::format("send status=0 type=5 xact=%u 0@%s", x2, ip.c_str()));
    ack_command(2, x2);
    EXPECT_EQ(ev.next(), swd::format("cancel status=40101278ca100bee type=5 xact=%u", x2));

    // Delete: the lead's own copies go, a name it does not have is no error.
    std::string n1 = "a", n2 = "gone";
    char *names[] = {n1.data(), n2.data()};
    const uint32_t x3 = instcomm_pkgdist_get_send_xact_id();
    ASSERT_EQ(instcomm_pkgdist_data_send_file_delete(names, 2, 1, x3, 3, nullptr, 0, loop.get(), on_status, &del_tag),
              0u);
    ack_command(3, x3);
    EXPECT_EQ(ev.next(), swd::format("delete status=0 type=1 xact=%u 0@%s", x3, ip.c_str()));
    EXPECT_NE(access((repo + "a").c_str(), F_OK), 0);
    EXPECT_EQ(access((repo + "b").c_str(), F_OK), 0);

    // A delete for a location whose directory was never set (3) names files
    // relative to the working directory: an absolute name, or one that
    // climbs out, is refused and its file stays.
    std::string absolute = repo + "b", climbing = repo.substr(1) + "b";
    const std::string cwd = std::filesystem::current_path().string();
    for (size_t depth = std::count(cwd.begin(), cwd.end(), '/'); depth > 0; --depth)
        climbing = "../" + climbing;
    char *outside[] = {absolute.data(), climbing.data()};
    const uint32_t x4 = instcomm_pkgdist_get_send_xact_id();
    ASSERT_EQ(instcomm_pkgdist_data_send_file_delete(outside, 2, 3, x4, 3, nullptr, 0, loop.get(), on_status, &del_tag),
              0u);
    ack_command(3, x4);
    EXPECT_EQ(ev.next(), swd::format("delete status=0 type=1 xact=%u 0@%s", x4, ip.c_str()));
    EXPECT_EQ(access((repo + "b").c_str(), F_OK), 0) << "a name outside the location was unlinked";
}

} // namespace
