// The receiver's data side. End to end: the real lead (pkgdist_lead_proc)
// and receivers (pkgdist_rx_proc) in processes of their own, each receiver
// with its own directory as location 1, on the real clock. In the test
// process: the library (compiled in) against a scripted lead (control
// messages and data packets from sockets of the test) on a manual tstamp
// clock, so time-outs move only when the test advances it. Each test is one
// process (ctest) on a router of its own.
#include "needs.h"
#include "pkgdist_ctrl_recv.h"
#include "pkgdist_data_recv.h"
#include "pkgdist_data_recv.hpp"
#include "pkgdist_rx_harness.hpp"
#include "pkgdist_wire.hpp"
#include "ringlog.h"
#include "sync_journal.h"

#include "platform.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "swd/router_conf.hpp"
#include "tstamp.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rx = pkgdist::rx;
namespace wire = pkgdist::wire;
using namespace pdtest;

namespace
{

constexpr uint32_t kRp0 = 0, kLc2 = 2, kLc3 = 3;

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    std::ofstream(path, std::ios::binary) << s;
}

// Whether `dir` holds a name ending in ".tmp", anywhere below.
bool has_tmp(const std::string &dir)
{
    std::string out;
    FILE *p = popen(("find " + dir + " -name '*.tmp'").c_str(), "r");
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    return !out.empty();
}

// Three files to card class 3 from the real lead to two receivers (one of
// them losing every 7th segment when `lossy`): bytes, mode and times
// identical, callbacks in order, the lead's status 0 for both.
class EndToEnd : public ::testing::TestWithParam<bool>
{
};

TEST_P(EndToEnd, FilesReachEveryReceiverIntact)
{
    const bool lossy = GetParam();
    RxRouter router(lossy ? 201 : 200);
    swdtest::TempRoot lead_dir, rx_a, rx_b;
    const std::string src = lead_dir.path("/");
    write_file(src + "big.bin", 1000000, 7);
    ASSERT_EQ(chmod((src + "big.bin").c_str(), 0755), 0);
    timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "big.bin").c_str(), ts, 0), 0);
    write_file(src + "empty", 0, 1);
    ASSERT_EQ(symlink("big.bin", (src + "link").c_str()), 0);

    LeadProc lead(router.group(), router.ip(kRp0), RxRouter::nodeid(kRp0), src);
    std::vector<std::string> env;
    if (lossy)
        env.push_back("SWDEPLOY_PKGDIST_TEST_DROP=7");
    RxProc a(router.group(), router.ip(kLc2), RxRouter::nodeid(kLc2), 2, rx_a.path("/"), env);
    RxProc b(router.group(), router.ip(kLc3), RxRouter::nodeid(kLc3), 2, rx_b.path("/"));
    std::set<std::string> up{lead.next("rchg"), lead.next("rchg")};
    ASSERT_EQ(up, (std::set<std::string>{"rchg " + ip_text(router.ip(kLc2)) + " up=1",
                                         "rchg " + ip_text(router.ip(kLc3)) + " up=1"}));

    lead.cmd("send 3 41 big.bin empty link");
    ASSERT_EQ(lead.next("ok"), "ok 0");
    for (RxProc *rx : {&a, &b}) {
        EXPECT_EQ(rx->next("start", 20000), "start status=0 xact=41 n=3 names=big.bin,empty,link");
        std::set<std::string> files{rx->next("file", 20000), rx->next("file", 20000), rx->next("file", 20000)};
        EXPECT_EQ(files, (std::set<std::string>{"file status=0 name=big.bin type=1 xact=41",
                                                "file status=0 name=empty type=1 xact=41",
                                                "file status=0 name=link type=8 xact=41"}));
        EXPECT_EQ(rx->next("done", 20000), "done status=0 xact=41");
    }
    const std::string st = lead.next("data", 20000);
    EXPECT_TRUE(st == "data status=0 xact=41 n=2 0@" + ip_text(router.ip(kLc2)) + " 0@" + ip_text(router.ip(kLc3)) ||
                st == "data status=0 xact=41 n=2 0@" + ip_text(router.ip(kLc3)) + " 0@" + ip_text(router.ip(kLc2)))
        << st;
    for (const auto *rx : {&rx_a, &rx_b}) {
        const std::string dst = rx->path("/");
        EXPECT_EQ(read_all(dst + "big.bin"), read_all(src + "big.bin"));
        struct stat s {
        };
        ASSERT_EQ(stat((dst + "big.bin").c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, 0755u);
        EXPECT_EQ(s.st_mtime, 1600000000);
        ASSERT_EQ(stat((dst + "empty").c_str(), &s), 0);
        EXPECT_EQ(s.st_size, 0);
        char target[64] = {};
        ASSERT_GT(readlink((dst + "link").c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "big.bin");
        struct stat ls {
        }, ss{};
        ASSERT_EQ(lstat((dst + "link").c_str(), &ls), 0);
        ASSERT_EQ(lstat((src + "link").c_str(), &ss), 0);
        EXPECT_EQ(ls.st_mtime, ss.st_mtime);
        EXPECT_FALSE(has_tmp(dst));
    }
    // With the transfer done the data threads wait 30 s for more before they
    // stop: meanwhile they sleep, and an idle receiver uses next to no CPU.
    const double a0 = swdtest::cpu_seconds(a.pid()), b0 = swdtest::cpu_seconds(b.pid());
    swd::clock_sleep(1000 * 1000000ULL);
    EXPECT_LT(swdtest::cpu_seconds(a.pid()) - a0, 0.25);
    EXPECT_LT(swdtest::cpu_seconds(b.pid()) - b0, 0.25);
    // The lossy receiver asked for its missing runs; the other had none.
    a.cmd("count PKGDIST_DRT 9");
    b.cmd("count PKGDIST_DRT 9");
    const std::string singles_a = a.next("count"), singles_b = b.next("count");
    if (lossy) {
        EXPECT_NE(singles_a, "count 0");
    }
    EXPECT_EQ(singles_b, "count 0");
}

INSTANTIATE_TEST_SUITE_P(Loss, EndToEnd, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? std::string("EverySeventhSegmentLost") : "NoLoss"; });

// Pulls from the real lead: a file it has arrives, one it lacks ends with
// ENOENT's status.
TEST(DataPull, PulledFileArrivesAndMissingOneFails)
{
    RxRouter router(202);
    swdtest::TempRoot lead_dir, rx_dir;
    write_file(lead_dir.path("/pkg.rpm"), 300000, 3);
    LeadProc lead(router.group(), router.ip(kRp0), RxRouter::nodeid(kRp0), lead_dir.path("/"));
    RxProc a(router.group(), router.ip(kLc2), RxRouter::nodeid(kLc2), 2, rx_dir.path("/"));
    ASSERT_EQ(lead.next("rchg"), "rchg " + ip_text(router.ip(kLc2)) + " up=1");
    a.cmd("get pkg.rpm 5");
    EXPECT_EQ(a.next("ok"), "ok 0");
    EXPECT_EQ(a.next("pull", 20000), "pull status=0 name=pkg.rpm xact=5");
    EXPECT_EQ(read_all(rx_dir.path("/pkg.rpm")), read_all(lead_dir.path("/pkg.rpm")));
    a.cmd("get absent.rpm 6");
    EXPECT_EQ(a.next("ok"), "ok 0");
    EXPECT_EQ(a.next("pull", 20000), "pull status=40001278ca100002 name=absent.rpm xact=6");
    EXPECT_FALSE(has_tmp(rx_dir.path("/")));
}

// Reliability: eight receivers, each losing segments at random, get many
// small files and one large one byte-identical. CI runs a smaller set (10 x
// 1 MiB and 20 MiB, a large file whose writes and repairs span several of the
// receivers' write-behind windows) under its sanitizers;
// SWDEPLOY_PKGDIST_FULL_SUITE=1 runs 200 x 1 MiB and 256 MiB.
class Reliability : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(Reliability, EveryFileOnEveryNodeIdentical)
{
    const uint32_t percent = GetParam();
    const bool full = getenv("SWDEPLOY_PKGDIST_FULL_SUITE") != nullptr;
    const uint32_t small = full ? 200 : 10;
    const size_t large = full ? 256u << 20 : 20u << 20;
    swd::RouterConf conf;
    const uint32_t number = swdtest::claim_router(207 + percent / 20);
    conf.number = number;
    conf.simulation = false;
    conf.add_node("0/RP0/CPU0", 0, 0, 0, 0, PLATFORM_CARD_RP).daemon = true;
    for (uint32_t slot = 1; slot <= 8; ++slot)
        conf.add_node(swd::format("0/%u/CPU0", slot), 0, slot, 0, 0, PLATFORM_CARD_LC);
    swdtest::TempRoot root;
    root.write("/router.conf", conf.print());
    swdtest::ScopedEnv env_conf("SWDEPLOY_ROUTER_CONF", root.path("/router.conf"));
    auto ip = [&](uint32_t slot) { return (127u << 24) | (number << 16) | (slot << 8) | 1u; };
    const uint32_t group = (239u << 24) | (255u << 16) | (number << 8) | 7u;

    swdtest::TempRoot lead_dir;
    std::string names;
    for (uint32_t i = 0; i < small; ++i) {
        write_file(lead_dir.path(swd::format("/f%03u", i)), 1u << 20, i);
        names += swd::format(" f%03u", i);
    }
    write_file(lead_dir.path("/large"), large, 99);
    names += " large";
    LeadProc lead(group, ip(0), 0, lead_dir.path("/"));
    std::vector<std::unique_ptr<swdtest::TempRoot>> dirs;
    std::vector<std::unique_ptr<RxProc>> rx;
    for (uint32_t slot = 1; slot <= 8; ++slot) {
        dirs.push_back(std::make_unique<swdtest::TempRoot>());
        rx.push_back(
            std::make_unique<RxProc>(group, ip(slot), slot << 16, 2, dirs.back()->path("/"),
                                     std::vector<std::string>{swd::format("SWDEPLOY_PKGDIST_TEST_DROP=p%u", percent)}));
    }
    for (int i = 0; i < 8; ++i)
        ASSERT_NE(lead.next("rchg", kStartMs), "");
    lead.cmd("send 3 50" + names);
    ASSERT_EQ(lead.next("ok", kStartMs), "ok 0");
    const std::string st = lead.next("data", 600000);
    EXPECT_EQ(st.substr(0, 28), "data status=0 xact=50 n=8 0@") << st;
    for (auto &r : rx)
        EXPECT_EQ(r->next("done", 60000), "done status=0 xact=50");
    std::vector<std::string> files;
    for (uint32_t i = 0; i < small; ++i)
        files.push_back(swd::format("/f%03u", i));
    files.push_back("/large");
    for (const auto &f : files) {
        const std::string want = read_all(lead_dir.path(f));
        for (const auto &d : dirs)
            ASSERT_TRUE(read_all(d->path(f)) == want) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(RandomLoss, Reliability, ::testing::Values(5u, 20u),
                         [](const auto &i) { return swd::format("Percent%u", i.param); });

// ---- the library in the test process against a scripted lead ----

constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kT0 = 1000000ULL * kMs;
constexpr uint32_t kSeg = 1436;

std::string hex(uint64_t v)
{
    return swd::format("%lx", static_cast<unsigned long>(v));
}

class ScriptedLeadTest : public ::testing::Test
{
  protected:
    void start(uint32_t number)
    {
        router.emplace(number);
        tstamp_set_manual(kT0);
        // The scripted lead receives on free ports of its own (control and
        // requests), so that nothing else bound to the fixed ports on its
        // address (another copy of the test, a helper process left behind)
        // takes its datagrams or its bind.
        ctrl = std::make_unique<FakeLead>(router->ip(kRp0), router->group(), router->ip(kLc2), 0);
        data = std::make_unique<DataLead>(router->ip(kRp0), router->group(), 0);
        ASSERT_NE(ctrl->port(), 0);
        ASSERT_NE(data->port(), 0);
        ASSERT_EQ(instcomm_pkgdist_ctrl_recv_init(router->group(), wire::kCtrlMcPort, ctrl->port(), wire::kRecvPort, 2,
                                                  router->ip(kLc2), 0),
                  0u);
        ASSERT_EQ(instcomm_pkgdist_data_recv_init((router->group() & ~0xffu) | 8u, wire::kDataMcPort, data->port()),
                  0u);
        ASSERT_EQ(instcomm_pkgdist_set_recv_repository(dir.path("/").c_str(), 1, 0), 0u);
        ASSERT_EQ(instcomm_pkgdist_data_file_xact_start_hdlr_attach(loop.get(), on_start, &ev), 0u);
        ASSERT_EQ(instcomm_pkgdist_data_file_hdlr_attach(loop.get(), on_file, &ev), 0u);
        ASSERT_EQ(instcomm_pkgdist_data_file_xact_done_hdlr_attach(loop.get(), on_done, &ev), 0u);
        ctrl->ping(1, 100);
        ASSERT_TRUE(ctrl->next(wire::kPingReply));
    }
    void TearDown() override
    {
        instcomm_pkgdist_data_file_xact_start_hdlr_attach(loop.get(), nullptr, nullptr);
        instcomm_pkgdist_data_file_hdlr_attach(loop.get(), nullptr, nullptr);
        instcomm_pkgdist_data_file_xact_done_hdlr_attach(loop.get(), nullptr, nullptr);
    }
    // A file command from the lead (of storage location `loc`), acknowledged
    // once carried out.
    void command(uint32_t cmd, uint32_t xact, const std::vector<std::string> &names, uint32_t loc = 1)
    {
        ASSERT_TRUE(ctrl->command(++seq, cmd, xact, names, loc));
    }
    // The next report of `type` (others are dropped).
    std::optional<Req> report(uint32_t type)
    {
        for (;;) {
            auto r = data->next();
            if (!r || r->type == type)
                return r;
        }
    }
    static void on_start(uint64_t status, char **names, uint32_t count, uint32_t, uint32_t, uint32_t xact, void *ctx)
    {
        std::string e = swd::format("start %lx xact=%u", static_cast<unsigned long>(status), xact);
        for (uint32_t i = 0; i < count; ++i)
            e += std::string(" ") + names[i];
        static_cast<Events *>(ctx)->push(e);
    }
    static void on_file(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact, void *ctx)
    {
        static_cast<Events *>(ctx)->push(
            swd::format("file %lx %s xact=%u", static_cast<unsigned long>(status), name, xact));
    }
    static void on_done(uint64_t status, uint32_t xact, void *ctx)
    {
        static_cast<Events *>(ctx)->push(swd::format("done %lx xact=%u", static_cast<unsigned long>(status), xact));
    }
    static void on_pull(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact, void *ctx)
    {
        static_cast<Events *>(ctx)->push(
            swd::format("pull %lx %s xact=%u", static_cast<unsigned long>(status), name, xact));
    }
    bool exists(const std::string &name) { return access(dir.path("/" + name).c_str(), F_OK) == 0; }

    Events ev;
    Loop loop;
    swdtest::TempRoot dir;
    std::optional<RxRouter> router;
    std::unique_ptr<FakeLead> ctrl;
    std::unique_ptr<DataLead> data;
    uint32_t seq = 1;
};

// Send, MISS DONE answers, delete during a transfer and cancel.
TEST_F(ScriptedLeadTest, CommandsAndMissDone)
{
    start(203);
    command(1, 9, {"a", "b"});
    EXPECT_EQ(ev.next(), "start 0 xact=9 a b");
    const std::string body(3000, 'x');
    data->info("a", 100, 3000, 1600000000);
    data->info("b", 101, 3000, 1600000000);
    for (uint32_t s = 0; s < 3; ++s)
        data->seg(100, s, body.substr(s * kSeg, std::min<size_t>(kSeg, 3000 - s * kSeg)));
    EXPECT_EQ(ev.next(), "file 0 a xact=9");
    auto done = report(wire::kSendReqDone);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->name, "a");
    EXPECT_EQ(done->status, 0u);
    EXPECT_EQ(read_all(dir.path("/a")), body);
    data->seg(101, 0, body.substr(0, kSeg));
    // MISS DONE: a completed file repeats its status, one in progress and
    // one never seen say so.
    const std::vector<std::pair<std::string, uint64_t>> answers = {
        {"a", 0}, {"b", PKGDIST_RC_MISS_RECEIVING}, {"zz", PKGDIST_RC_MISS_NOT_RECV}};
    uint32_t id = 100;
    for (const auto &[name, status] : answers) {
        data->miss_done(name == "zz" ? 555 : id++, name);
        auto r = report(wire::kSendReqDone);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->name, name);
        EXPECT_EQ(hex(r->status), hex(status)) << name;
    }
    // A delete of the file being received ends it (and its transaction), with
    // no partial file; a delete of a received file removes it. Only the
    // record that ended counts as a removal.
    auto removed = [] { return counter("PKGDIST_DRS", static_cast<uint32_t>(rx::Drs::file_remove)); };
    const uint64_t removed_before = removed();
    command(3, 11, {"b", "a"});
    EXPECT_EQ(removed(), removed_before + 1);
    EXPECT_EQ(ev.next(), "file " + hex(PKGDIST_RC_DELETED) + " b xact=9");
    EXPECT_EQ(ev.next(), "done " + hex(PKGDIST_RC_DELETED) + " xact=9");
    done = report(wire::kSendReqDone);
    ASSERT_TRUE(done);
    EXPECT_EQ(hex(done->status), hex(PKGDIST_RC_DELETED));
    EXPECT_FALSE(exists("b.tmp"));
    EXPECT_FALSE(exists("a"));
    // A cancel ends the transaction's files with the cancelled status.
    command(1, 12, {"c"});
    EXPECT_EQ(ev.next(), "start 0 xact=12 c");
    command(2, 12, {});
    EXPECT_EQ(ev.next(), "file " + hex(PKGDIST_RC_CANCELLED) + " c xact=12");
    EXPECT_EQ(ev.next(), "done " + hex(PKGDIST_RC_CANCELLED) + " xact=12");
    EXPECT_FALSE(has_tmp(dir.path("/")));
}

// Names that leave the location are refused from the lead and from callers;
// a link in a directory of the path is never followed; data from anyone but
// the lead is not taken.
TEST_F(ScriptedLeadTest, NamesStayInsideTheLocation)
{
    start(204);
    swdtest::TempRoot outside;
    ASSERT_EQ(symlink(outside.path("/").c_str(), dir.path("/sub").c_str()), 0);
    for (const char *bad : {"../x", "/etc/x", "a/../../x", "", "a//b", "x\ny", "-rf", "a/-rf"}) {
        command(1, 20, {bad});
        EXPECT_EQ(instcomm_pkgdist_get_file(bad, 1, 1, 1, 21, nullptr, nullptr, nullptr), PKGDIST_RC_BAD_ARG) << bad;
    }
    const std::string long_name(300, 'n');
    EXPECT_EQ(instcomm_pkgdist_get_file(long_name.c_str(), 1, 1, 1, 21, nullptr, nullptr, nullptr), PKGDIST_RC_BAD_ARG);
    command(1, 22, {"sub/f"});
    EXPECT_EQ(ev.next(), "start 0 xact=22 sub/f");
    // From another address: dropped; from the lead: the segment would have
    // to be written through the link, and the file fails instead.
    data->info("sub/f", 300, 10, 0, 0, false, router->ip(1));
    data->info("sub/f", 300, 10, 0);
    data->seg(300, 0, "0123456789");
    EXPECT_EQ(ev.next(), "file " + hex(PKGDIST_RC_ERRNO(ELOOP)) + " sub/f xact=22");
    EXPECT_EQ(ev.next(), "done " + hex(PKGDIST_RC_ERRNO(ELOOP)) + " xact=22");
    EXPECT_FALSE(access(outside.path("/f.tmp").c_str(), F_OK) == 0);
    EXPECT_FALSE(access(outside.path("/f").c_str(), F_OK) == 0);
    EXPECT_TRUE(ev.empty());

    // A location this node has not registered takes nothing, not even into
    // the current directory.
    command(1, 23, {"stray"}, 2);
    EXPECT_EQ(instcomm_pkgdist_get_file("stray", 1, 2, 1, 24, nullptr, nullptr, nullptr), PKGDIST_RC_BAD_ARG);
    EXPECT_TRUE(ev.empty());
    EXPECT_TRUE(traced("pkgdist_recv_err",
                       "ERR:pkgdist_data_send_file_msg_hdlr: data file send ctrl msg location 2 is not registered\n"));

    // A link from the lead points inside the location or is not made, in
    // the order given: "p/q -> .." stays inside, and "s -> p/q/../victim"
    // would climb through it to beside the location. A ".." only leads the
    // target, from the link's own directory.
    struct Link {
        const char *name, *target;
        bool made;
    } links[] = {
        {"l1", "/etc", false},
        {"l2", "../x", false},
        {"d/l3", "../../x", false},
        {"d/l4", "../y", true},
        {"p/q", "..", true},
        {"s", "p/q/../victim", false},
        {"l5", "a/./../b", false},
        {"d/e/l6", "./../../f/g", true},
        {"d/e/l7", "../f/../g", false},
        {"d/l8", "f/..", false},
        {"l9", "f/./g//h", true},
        {"d/e/l10", "../../..", false},
    };
    uint32_t id = 310;
    for (const Link &l : links) {
        SCOPED_TRACE(l.name);
        command(1, 25, {l.name});
        EXPECT_EQ(ev.next(), std::string("start 0 xact=25 ") + l.name);
        const std::string target = l.target;
        data->info(l.name, ++id, static_cast<uint32_t>(target.size()), 0, 0, true);
        data->seg(id, 0, target);
        const uint64_t status = l.made ? 0 : PKGDIST_RC_ERRNO(EINVAL);
        EXPECT_EQ(ev.next(), "file " + hex(status) + " " + l.name + " xact=25");
        EXPECT_EQ(ev.next(), "done " + hex(status) + " xact=25");
        char buf[64] = "";
        ssize_t n = readlink(dir.path(std::string("/") + l.name).c_str(), buf, sizeof buf - 1);
        EXPECT_EQ(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(), l.made ? target : "");
    }
}

// A file already in place with the same size and time is not sent again;
// 30 s after the last file the data threads stop; a new file starts them.
TEST_F(ScriptedLeadTest, SkipThenIdleStopAndRestart)
{
    start(205);
    write_file(dir.path("/same"), 100, 1);
    timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.path("/same").c_str(), ts, 0), 0);
    command(1, 30, {"same"});
    EXPECT_EQ(ev.next(), "start 0 xact=30 same");
    data->info("same", 400, 100, 1600000000);
    EXPECT_EQ(ev.next(), "file 0 same xact=30");
    EXPECT_EQ(ev.next(), "done 0 xact=30");
    EXPECT_TRUE(traced("pkgdist_recv_lib", "DATA Recv File - Same size and timestamp, skip xfer\n"));
    EXPECT_FALSE(traced("pkgdist_recv_lib", "DATA Recv Rx Thread exiting\n"));
    for (int i = 0; i < 62 && !traced("pkgdist_recv_lib", "DATA File Receive DB Empty - Stop RX threads\n"); ++i) {
        tstamp_advance_ns(500 * kMs);
        wait_until([] { return false; }, 20);
    }
    EXPECT_TRUE(traced("pkgdist_recv_lib", "DATA File Receive DB Empty - Stop RX threads\n"));
    tstamp_advance_ns(5000 * kMs);
    EXPECT_TRUE(wait_until([] { return traced("pkgdist_recv_lib", "DATA Recv Rx Thread exiting\n"); }));
    // A new file: the threads run again and the file arrives.
    command(1, 31, {"new"});
    EXPECT_EQ(ev.next(), "start 0 xact=31 new");
    data->info("new", 401, 5, 0);
    data->seg(401, 0, "hello");
    EXPECT_EQ(ev.next(), "file 0 new xact=31");
    EXPECT_EQ(read_all(dir.path("/new")), "hello");
}

// A pull that the lead never answers: SEND REQ after 1, 2, 3, 4 and 5 s of
// waiting, then given up with ETIMEDOUT's status.
TEST_F(ScriptedLeadTest, UnansweredPullIsRepeatedThenGivenUp)
{
    start(206);
    ASSERT_EQ(instcomm_pkgdist_get_file("p.rpm", 1, 1, 1, 40, loop.get(), on_pull, &ev), 0u);
    auto r = report(wire::kSendReq);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "p.rpm");
    const std::vector<uint64_t> want{1000, 3000, 6000, 10000, 15000};
    std::vector<uint64_t> at;
    uint64_t elapsed = 0;
    while (elapsed < 30000 * kMs && ev.empty()) {
        tstamp_advance_ns(500 * kMs);
        elapsed += 500 * kMs;
        // Where a request is due, give the receiver's thread all the time a
        // loaded machine needs to send it before the clock moves on; elsewhere
        // a short look catches a request sent too early.
        const bool due = std::find(want.begin(), want.end(), elapsed / kMs) != want.end();
        if (auto q = data->next(due ? 10000 : 60); q && q->type == wire::kSendReq)
            at.push_back(elapsed / kMs);
    }
    EXPECT_EQ(at, want);
    EXPECT_EQ(ev.next(), "pull " + hex(PKGDIST_RC_ERRNO(ETIMEDOUT)) + " p.rpm xact=40");
}

// The order segments arrive in: a gap in the lead's pass is asked for as one
// run and its repairs complete the file; a transfer joined in its middle
// wraps around without any request; a duplicate or a segment past the end
// changes nothing; a file of no bytes has one empty segment; a repeated FILE
// INFO of the same transfer keeps what arrived, a changed one starts again.
TEST_F(ScriptedLeadTest, SegmentOrderRepairsAndRestarts)
{
    start(207);
    struct Step {
        uint32_t id, size;
        std::vector<uint32_t> segs; // sent in this order after the FILE INFO
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::pair<uint32_t, uint32_t>> runs; // asked for after the steps
        std::vector<uint32_t> repairs;
    };
    std::vector<uint32_t> wrap;
    for (uint32_t s = 0; s < 20; ++s)
        wrap.push_back((s + 10) % 20);
    const uint32_t big = 20 * kSeg - 7;
    const std::vector<Case> cases = {
        {"gap", {{600, 6 * kSeg - 10, {0, 1, 1, 2, 5, 9}}}, {{3, 2}}, {3, 4}},
        {"joined", {{601, big, wrap}}, {}, {}},
        {"empty", {{602, 0, {0}}}, {}, {}},
        {"again", {{603, 3 * kSeg, {0}}, {603, 3 * kSeg, {1, 2}}}, {}, {}},
        {"restart", {{604, 3 * kSeg, {0, 1}}, {605, 3 * kSeg - 1, {2, 0, 1}}}, {}, {}},
    };
    uint32_t xact = 80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Step &last = c.steps.back();
        std::string body(last.size, '\0');
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(i * 13 + last.id);
        auto part = [&body](uint32_t s) {
            return s * kSeg >= body.size() ? std::string(s == 0 ? "" : "x")
                                           : body.substr(s * kSeg, std::min<size_t>(kSeg, body.size() - s * kSeg));
        };
        command(1, ++xact, {c.name});
        EXPECT_EQ(ev.next(), swd::format("start 0 xact=%u ", xact) + c.name);
        for (const Step &st : c.steps) {
            data->info(c.name, st.id, st.size, 1600000000);
            for (uint32_t s : st.segs)
                data->seg(st.id, s, part(s));
        }
        for (const auto &[first, n] : c.runs) {
            auto r = report(wire::kSendReqSingle);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->file_id, last.id);
            EXPECT_EQ(std::make_pair(r->first, r->count), std::make_pair(first, n));
        }
        for (uint32_t s : c.repairs)
            data->seg(last.id, s, part(s), true);
        for (;;) {
            auto r = data->next();
            ASSERT_TRUE(r);
            ASSERT_NE(r->type, wire::kSendReqSingle) << r->first << " +" << r->count;
            if (r->type == wire::kSendReqDone && r->file_id == last.id) {
                EXPECT_EQ(hex(r->status), "0");
                break;
            }
        }
        EXPECT_EQ(ev.next(), swd::format("file 0 %s xact=%u", c.name.c_str(), xact));
        EXPECT_EQ(ev.next(), swd::format("done 0 xact=%u", xact));
        EXPECT_TRUE(read_all(dir.path("/" + c.name)) == body);
    }
}

// A caller's bad arguments are refused before anything is registered: a
// location's directory of 128 characters or a location outside 1 to 6; a
// pull without a path, with a file type, location or prio out of range, xact
// id 0 or a callback without an event loop; a pull cancel of xact id 0 or of
// one no file holds.
TEST(ReceiverArguments, RefusedBeforeAnythingIsRegistered)
{
    const std::string dir127 = "/" + std::string(125, 'd') + "/";
    EXPECT_EQ(instcomm_pkgdist_set_recv_repository(dir127.c_str(), 3, 0), 0u);
    EXPECT_EQ(instcomm_pkgdist_set_recv_repository((dir127 + "x").c_str(), 3, 0), PKGDIST_RC_BAD_ARG);
    for (uint32_t loc : {0u, 7u})
        EXPECT_EQ(instcomm_pkgdist_set_recv_repository("/tmp/", loc, 0), PKGDIST_RC_BAD_ARG) << loc;
    auto cb = [](uint64_t, const char *, uint32_t, uint32_t, uint32_t, void *) {};
    struct Pull {
        const char *path;
        uint32_t type, loc, prio, xact;
        bool cb;
    } pulls[] = {
        {nullptr, 5, 3, 1, 1, false}, {"f", 0, 3, 1, 1, false}, {"f", 11, 3, 1, 1, false},
        {"f", 5, 0, 1, 1, false},     {"f", 5, 7, 1, 1, false}, {"f", 5, 3, 0, 1, false},
        {"f", 5, 3, 5, 1, false},     {"f", 5, 3, 1, 0, false}, {"f", 5, 3, 1, 1, true},
    };
    for (const Pull &p : pulls)
        EXPECT_EQ(
            instcomm_pkgdist_get_file(p.path, p.type, p.loc, p.prio, p.xact, nullptr, p.cb ? +cb : nullptr, nullptr),
            PKGDIST_RC_BAD_ARG)
            << (p.path ? p.path : "null") << " " << p.type << " " << p.loc << " " << p.prio << " " << p.xact;
    EXPECT_EQ(instcomm_pkgdist_get_file_cancel(0), PKGDIST_RC_BAD_ARG);
    EXPECT_EQ(instcomm_pkgdist_get_file_cancel(1), PKGDIST_RC_NOT_FOUND);
}

// A send command for a file a pull is receiving joins the pull's record and
// holds the file until the lead's next FILE INFO, though every segment is
// in; that FILE INFO completes it at once, for the pull and the command.
TEST_F(ScriptedLeadTest, CommandJoiningAPullWaitsForTheNextFileInfo)
{
    start(208);
    const std::string body(2 * kSeg - 5, 'j');
    ASSERT_EQ(instcomm_pkgdist_get_file("j", 5, 1, 1, 90, loop.get(), on_pull, &ev), 0u);
    auto req = report(wire::kSendReq);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->name, "j");
    data->info("j", 800, static_cast<uint32_t>(body.size()), 1600000000);
    data->seg(800, 0, body.substr(0, kSeg));
    // DATA_FILE answers a MISS DONE after what came before it: the FILE INFO
    // and segment above before the command, the last segment after it.
    auto receiving = [this] {
        data->miss_done(800, "j");
        auto r = report(wire::kSendReqDone);
        return r ? hex(r->status) : "none";
    };
    EXPECT_EQ(receiving(), hex(PKGDIST_RC_MISS_RECEIVING));
    command(1, 91, {"j"});
    EXPECT_EQ(ev.next(), "start 0 xact=91 j");
    data->seg(800, 1, body.substr(kSeg));
    EXPECT_EQ(receiving(), hex(PKGDIST_RC_MISS_RECEIVING));
    EXPECT_TRUE(ev.empty());
    EXPECT_FALSE(exists("j"));
    data->info("j", 800, static_cast<uint32_t>(body.size()), 1600000000);
    std::set<std::string> ends{ev.next(), ev.next()};
    EXPECT_EQ(ends, (std::set<std::string>{"pull 0 j xact=90", "file 0 j xact=91"}));
    EXPECT_EQ(ev.next(), "done 0 xact=91");
    auto done = report(wire::kSendReqDone);
    ASSERT_TRUE(done);
    EXPECT_EQ(hex(done->status), "0");
    EXPECT_EQ(read_all(dir.path("/j")), body);
}

} // namespace

// The lead's pass ended with much of a file lost at its end (200 segments or
// more, so not "nearly complete"), while the lead's done rounds keep the data
// stream busy so that it is never silent: each MISS DONE is answered "still
// receiving" and the lacking segments are asked for in runs, also when no
// segment of the file arrived at all; the repairs complete both files.
TEST_F(ScriptedLeadTest, WhatThePassLeftMissingIsAskedForAfterMissDone)
{
    start(209);
    struct Case {
        std::string name;
        uint32_t id, segs, received; // segments 0 .. received-1 arrive in the pass
        std::string body;
    };
    std::vector<Case> cases = {{"tail", 500, 400, 100, {}}, {"none", 501, 300, 0, {}}};
    command(1, 60, {"tail", "none"});
    EXPECT_EQ(ev.next(), "start 0 xact=60 tail none");
    auto part = [](const Case &c, uint32_t s) {
        return c.body.substr(s * kSeg, std::min<size_t>(kSeg, c.body.size() - s * kSeg));
    };
    for (auto &c : cases) {
        c.body.resize(c.segs * kSeg - 100);
        for (size_t i = 0; i < c.body.size(); ++i)
            c.body[i] = static_cast<char>(i * 131 + c.id);
        data->info(c.name, c.id, static_cast<uint32_t>(c.body.size()), 1600000000);
        for (uint32_t s = 0; s < c.received; ++s)
            data->seg(c.id, s, part(c, s));
    }
    std::map<uint32_t, Req> asked;
    for (int round = 0; round < 16 && asked.size() < cases.size(); ++round) {
        for (const auto &c : cases) {
            data->miss_done(c.id, c.name);
            // Wait for this MISS DONE's answer, noting the runs asked for.
            for (;;) {
                auto r = data->next();
                ASSERT_TRUE(r) << c.name;
                ASSERT_NE(r->type, wire::kSendReq) << c.name;
                if (r->type == wire::kSendReqSingle) {
                    EXPECT_FALSE(asked.count(r->file_id)) << r->file_id;
                    asked[r->file_id] = *r;
                    continue;
                }
                ASSERT_EQ(r->type, wire::kSendReqDone);
                if (r->file_id == c.id) {
                    EXPECT_EQ(hex(r->status), hex(PKGDIST_RC_MISS_RECEIVING));
                    break;
                }
            }
        }
        tstamp_advance_ns(500 * kMs);
    }
    for (const auto &c : cases) {
        ASSERT_TRUE(asked.count(c.id)) << c.name;
        EXPECT_EQ(asked[c.id].first, c.received) << c.name;
        EXPECT_EQ(asked[c.id].count, c.segs - c.received) << c.name;
        for (uint32_t s = c.received; s < c.segs; ++s)
            data->seg(c.id, s, part(c, s), true);
    }
    std::set<std::string> files{ev.next(), ev.next()};
    EXPECT_EQ(files, (std::set<std::string>{"file 0 tail xact=60", "file 0 none xact=60"}));
    EXPECT_EQ(ev.next(), "done 0 xact=60");
    for (const auto &c : cases)
        EXPECT_EQ(read_all(dir.path("/" + c.name)), c.body) << c.name;
}

// A write stalled by a busy disk holds DATA_FILE while the lead's last
// segments of a nearly complete file wait in its queue and the file's repair
// time passes (held here by the completed-file lock, which DATA_FILE waits
// for while it answers a MISS DONE). Those segments are handled before the
// time-out pass, so the file completes and nothing is asked for.
TEST_F(ScriptedLeadTest, SegmentsQueuedDuringAStallAreNotAskedFor)
{
    start(210);
    command(1, 70, {"f"});
    EXPECT_EQ(ev.next(), "start 0 xact=70 f");
    std::string body(3 * kSeg - 100, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    auto part = [&body](uint32_t s) { return body.substr(s * kSeg, std::min<size_t>(kSeg, body.size() - s * kSeg)); };
    auto drt = [](rx::Drt c) { return counter("PKGDIST_DRT", static_cast<uint32_t>(c)); };
    {
        pkgdist::DbLock hold(rx::G_file_stat_db->mu);
        data->info("f", 700, static_cast<uint32_t>(body.size()), 1600000000);
        data->seg(700, 0, part(0));
        data->miss_done(999, "zz");
        ASSERT_TRUE(wait_until([&] { return drt(rx::Drt::mc_miss_done) == 1; }));
        // DATA_FILE has taken the MISS DONE (and handled segment 0 before
        // it): the rest of the file queues behind it.
        data->seg(700, 1, part(1));
        data->seg(700, 2, part(2));
        ASSERT_TRUE(wait_until([] { return rx::pkgdist_file_recv_room() == rx::kFileQueueMax - 3; }));
        tstamp_advance_ns(rx::G_data_rto.repair_timeout_ns + 500 * kMs);
    }
    for (;;) {
        auto r = data->next();
        ASSERT_TRUE(r);
        ASSERT_NE(r->type, wire::kSendReqSingle) << r->first << " +" << r->count;
        ASSERT_NE(r->type, wire::kSendReq);
        if (r->type == wire::kSendReqDone && r->file_id == 700) {
            EXPECT_EQ(hex(r->status), "0");
            break;
        }
    }
    EXPECT_EQ(ev.next(), "file 0 f xact=70");
    EXPECT_EQ(ev.next(), "done 0 xact=70");
    EXPECT_EQ(read_all(dir.path("/f")), body);
    EXPECT_EQ(drt(rx::Drt::file_seg_tmout), 0u);
}

// A disk that fills up during a receive: the write is cut short, the file
// ends with the short-write status, the log says the disk is full and the
// partial file is removed.
TEST_F(ScriptedLeadTest, FullDiskEndsTheFileAndSaysSo)
{
    const std::string full = dir.path("/full");
    if (!swdtest::mount_tmpfs(full, 16))
        SWD_NEEDS("a mount namespace of its own (root)");
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};
    start(211);
    command(1, 80, {"full/big"});
    EXPECT_EQ(ev.next(), "start 0 xact=80 full/big");
    const std::string body(100 * 1024, 'z');
    data->info("full/big", 800, static_cast<uint32_t>(body.size()), 1600000000);
    for (uint32_t s = 0; s * kSeg < body.size(); ++s)
        data->seg(800, s, body.substr(s * kSeg, std::min<size_t>(kSeg, body.size() - s * kSeg)));
    EXPECT_EQ(ev.next(), "file " + hex(PKGDIST_RC_SHORT_IO) + " full/big xact=80");
    EXPECT_EQ(ev.next(), "done " + hex(PKGDIST_RC_SHORT_IO) + " xact=80");
    std::vector<std::string> errors;
    ringlog_read(
        ringlog_find("pkgdist_recv_err"),
        [](void *ctx, uint64_t, uint32_t, int, const char *text) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        },
        &errors);
    const std::string said = "Deleting partially downloaded file '" + dir.path("/full/big") + "' as there is no space";
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string &l) { return l.find(said) != std::string::npos; }))
        << errors.size() << " error lines";
    EXPECT_FALSE(has_tmp(full + "/"));
}

// A received file takes its name only once its data is on the disk, also
// over an older copy, and its directory is flushed after the rename: a power
// cut never leaves the name on an empty or cut file. A directory the receiver
// makes for it takes the location's mode.
TEST_F(ScriptedLeadTest, AFileReachesTheDiskBeforeItTakesItsName)
{
    ASSERT_EQ(chmod(dir.path("/").c_str(), 0750), 0);
    start(212);
    for (uint32_t round = 0; round < 2; ++round) {
        const uint32_t xact = 90 + round, id = 900 + round;
        const std::string body(3000 + round * 100, static_cast<char>('a' + round));
        command(1, xact, {"db/state"});
        EXPECT_EQ(ev.next(), swd::format("start 0 xact=%u db/state", xact));
        swdtest::sync_journal_start();
        data->info("db/state", id, static_cast<uint32_t>(body.size()), 1600000000 + round);
        for (uint32_t s = 0; s * kSeg < body.size(); ++s)
            data->seg(id, s, body.substr(s * kSeg, std::min<size_t>(kSeg, body.size() - s * kSeg)));
        EXPECT_EQ(ev.next(), swd::format("file 0 db/state xact=%u", xact));
        EXPECT_EQ(ev.next(), swd::format("done 0 xact=%u", xact));
        const std::vector<swdtest::SyncStep> steps = swdtest::sync_journal_take();
        std::string why;
        EXPECT_TRUE(swdtest::synced_before_rename(steps, dir.path("/db/state"), &why))
            << "round " << round << ": " << why;
        EXPECT_TRUE(read_all(dir.path("/db/state")) == body) << "round " << round;
    }
    struct stat st {
    };
    ASSERT_EQ(stat(dir.path("/db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}
