// install add on a whole router of real processes, driven through the
// command client: packages from a directory of the primary RP into the
// administration plane's repository on the optimised road, the same add
// again as a no-impact operation, the road through the plane's deposit and
// distribution, an ftp source whose password the client is asked for, and
// a password in the source of every remote kind, which no process list, log
// or plane state may show.
#include "e2e_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace
{

using e2e::Client;
using e2e::holds;
using e2e::plane_kinds;
using e2e::Router;

// Every regular file under dir whose content holds `text`.
void files_holding(const std::string &dir, const std::string &text, std::vector<std::string> &out)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
            swdtest::read_file(it->path().string()).find(text) != std::string::npos)
            out.push_back(it->path().string());
    }
}

// The command lines of the running processes that hold `text`.
std::vector<std::string> cmdlines_holding(const std::string &text)
{
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string n = e.path().filename().string();
        if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])))
            continue;
        std::error_code ec;
        if (!fs::exists(e.path() / "cmdline", ec))
            continue;
        std::string line = swdtest::read_file((e.path() / "cmdline").string());
        if (line.find(text) != std::string::npos)
            found.push_back(n);
    }
    return found;
}

// Reads every process's command line over and over until stopped, keeping
// those that hold `text`: programs of a download live for milliseconds.
class CmdlineWatch
{
  public:
    explicit CmdlineWatch(std::string text) : text_(std::move(text)), thread_([this] { run(); }) {}
    ~CmdlineWatch() { stop(); }
    std::set<std::string> stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return found_;
    }

  private:
    void run()
    {
        while (!stop_) {
            for (const std::string &pid : cmdlines_holding(text_))
                found_.insert(swdtest::read_file("/proc/" + pid + "/cmdline"));
            std::this_thread::yield();
        }
    }
    std::string text_;
    std::atomic<bool> stop_{false};
    std::set<std::string> found_;
    std::thread thread_;
};

std::string base_name(const std::string &p)
{
    return fs::path(p).filename().string();
}

TEST(AddE2E, LocalFtpAndTheTwoRoadsToTheRepository)
{
    Router r(72);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string rp0 = r.root(e2e::kRp0);
    const std::string dir = rp0 + "/misc/disk1/adds";
    fs::create_directories(dir);
    std::vector<std::string> built;
    for (const char *name : {"zorv-add-a", "zorv-add-b", "zorv-add-c", "zorv-add-d"}) {
        built.push_back(r.build_package(name));
        fs::copy_file(built.back(), dir + "/" + base_name(built.back()), fs::copy_options::overwrite_existing);
    }
    const std::string a = base_name(built[0]), b = base_name(built[1]), c3 = base_name(built[2]),
                      d = base_name(built[3]);

    // The optimised road: staging location (3) and validation (47) only.
    Client c(r);
    ASSERT_TRUE(c.connected());
    size_t mark = r.log_mark();
    c.start("install add source /misc/disk1/adds " + a + " " + b + " synchronous");
    std::string text = c.until_release();
    EXPECT_TRUE(holds(text, "Install operation 1 finished successfully\n"));
    EXPECT_EQ(r.wait_log({"md5chksum for /install/tmp_staging/" + a + " is ",
                          "md5chksum for /install/tmp_staging/" + b + " is "},
                         mark),
              "");
    EXPECT_EQ(plane_kinds(r, {3, 47, 48, 49}), (std::vector<uint32_t>{3, 47}));
    const std::string repo = r.sim().launch().admin_root + "/install_repo/gl/zorv/";
    for (size_t i = 0; i < 2; ++i) {
        bool same = false;
        for (const auto &e : fs::directory_iterator(repo))
            same = same || swdtest::read_file(e.path().string()) == swdtest::read_file(built[i]);
        EXPECT_TRUE(same) << built[i] << " not in " << repo;
    }
    std::string ids = swdtest::read_file(rp0 + "/var/log/install/instdb/add_ids/add_id.1");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 2) << ids;
    const std::string staging = rp0 + "/install/tmp_staging";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));

    // The same packages again: nothing to do, and the lock was free.
    c.start("install add source /misc/disk1/adds " + a + " " + b + " synchronous");
    EXPECT_TRUE(holds(c.until_release(), "It is a NO IMPACT OPERATION as all packages have already been added\n"));

    // Without optimisation the plane deposits and distributes.
    c.start("install add source /misc/disk1/adds " + c3 + " " + d + " synchronous nooptim");
    EXPECT_TRUE(holds(c.until_release(), "finished successfully\n"));
    std::vector<uint32_t> kinds = plane_kinds(r, {47, 48, 49});
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(kinds.end() - 3, kinds.end()), (std::vector<uint32_t>{47, 48, 49}));

    // An ftp source without a password in it: the client is asked, the
    // download fails (nothing serves ftp here) and the password is nowhere.
    const std::string secret = "hunter2-e2e";
    c.start("install add source ftp://u@127.0.0.1:/d x.rpm synchronous");
    ASSERT_FALSE(c.next("password").empty());
    c.send("pass " + secret);
    text = c.until_release();
    EXPECT_TRUE(holds(text, "ERROR: failed in download phase\n"));
    std::vector<std::string> leaks;
    files_holding(rp0, secret, leaks);
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    EXPECT_TRUE(cmdlines_holding(secret).empty());
}
} // namespace

namespace
{
TEST(AddE2E, SourcePasswordsAreInNoProcessListLogOrPlaneState)
{
    Router r(74);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string rp0 = r.root(e2e::kRp0);
    // The security package is there, so the scp and sftp roads run; nothing
    // serves on these ports, so every download fails.
    swdtest::write_file(rp0 + "/pkg/bin/sftp", "");
    const std::string secret = "Sekr3t-e2e";
    CmdlineWatch watch(secret);
    Client c(r);
    ASSERT_TRUE(c.connected());
    // (The copy tool's tftp road is the http road's; a tftp server that is
    // not there is only noticed after the tool's 30 seconds.)
    for (const char *src : {"http://u:Sekr3t-e2e@127.0.0.1:9/d", "scp://u:Sekr3t-e2e@127.0.0.1:/d",
                            "sftp://u:Sekr3t-e2e@127.0.0.1;vrf1/d", "ftp://u:Sekr3t-e2e@127.0.0.1:9/d"}) {
        SCOPED_TRACE(src);
        c.start(std::string("install add source ") + src + " x.rpm synchronous");
        std::string text = c.until_release();
        EXPECT_TRUE(holds(text, "ownload")) << "the download failed";
        EXPECT_FALSE(holds(text, "finished successfully"));
        EXPECT_FALSE(holds(text, secret));
        for (const std::string &line : c.lines())
            EXPECT_NE(line.rfind("password", 0), 0u) << "the password was in the source";
    }
    std::set<std::string> shown = watch.stop();
    EXPECT_TRUE(shown.empty()) << *shown.begin();
    std::vector<std::string> leaks;
    for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1})
        files_holding(r.root(node), secret, leaks);
    files_holding(r.sim().launch().admin_root, secret, leaks);
    files_holding(r.run_dir(), secret, leaks);
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    auto journal = r.plane({{"cmd", "journal"}});
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->dump().find(secret), std::string::npos);
}
} // namespace
