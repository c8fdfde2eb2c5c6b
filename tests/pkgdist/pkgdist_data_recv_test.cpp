// The receiver's data side. End to end: the real lead (pkgdist_lead_proc)
// and receivers (pkgdist_rx_proc) in processes of their own, each receiver
// with its own directory as location 1, on the real clock. In the test
// process: the library against a scripted lead (control messages and data
// packets from sockets of the test) on a manual tstamp clock, so time-outs
// move only when the test advances it. Each test is one process (ctest) on a
// router of its own.
#include "pkgdist_ctrl_recv.h"
#include "pkgdist_data_recv.h"
#include "pkgdist_rx_harness.hpp"
#include "pkgdist_wire.hpp"

#include "swd/format.hpp"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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
    RxRouter router(lossy ? 231 : 230);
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
    RxRouter router(232);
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

} // namespace
