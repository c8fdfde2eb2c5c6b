// install add on a whole router of real processes, driven through the
// command client: packages from a directory of the primary RP into the
// administration plane's repository on the optimised road, the same add
// again as a no-impact operation, the road through the plane's deposit and
// distribution, an ftp source whose password the client is asked for, the
// primary's daemon killed, a system reload, two failovers, the primary
// reloaded alone, a failover and the primary reloaded with its standby in
// sync (which takes over) while an add waits for its distribution, an add
// whose success clean the plane lost followed by an aborted add,
// and a password in the source of every remote kind, which no process list
// or environment, log or plane state may show.
#include "e2e_router.hpp"
#include "regtree.h"
#include "router_claim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// Whether process `pid` is this test process or runs below it (its router's
// processes, the downloads they start): what another test run on the host
// has running is not this test's to judge.
bool ours(pid_t pid)
{
    for (int up = 0; pid > 1 && up < 64; ++up, pid = simcommon::parent_of(pid))
        if (pid == getpid())
            return true;
    return false;
}

// The command lines and environments of this test's running processes that
// hold one of `texts`, each as "<pid> cmdline|environ: <text>".
std::vector<std::string> processes_holding(const std::vector<std::string> &texts)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string n = e.path().filename().string();
        if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])))
            continue;
        for (const char *what : {"cmdline", "environ"}) {
            std::string text = swdtest::read_file((e.path() / what).string());
            for (const std::string &t : texts)
                if (text.find(t) != std::string::npos && ours(std::atoi(n.c_str()))) {
                    std::replace(text.begin(), text.end(), '\0', ' ');
                    found.push_back(n + " " + what + ": " + text);
                    break;
                }
        }
    }
    return found;
}

// Reads every process's command line and environment over and over until
// stopped, keeping those that hold one of `texts`: programs of a download
// live for milliseconds. Command lines the test typed itself (`own`
// prefixes) are its own business and skipped.
class ProcessWatch
{
  public:
    explicit ProcessWatch(std::vector<std::string> texts, std::vector<std::string> own = {})
        : texts_(std::move(texts)), own_(std::move(own)), thread_([this] { run(); })
    {
    }
    ~ProcessWatch() { stop(); }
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
            for (std::string &f : processes_holding(texts_))
                if (std::none_of(own_.begin(), own_.end(),
                                 [&f](const std::string &o) { return f.find(" cmdline: " + o) != std::string::npos; }))
                    found_.insert(std::move(f));
            std::this_thread::yield();
        }
    }
    std::vector<std::string> texts_, own_;
    std::atomic<bool> stop_{false};
    std::set<std::string> found_;
    std::thread thread_;
};

// A tftp server that answers every read request with "File not found", so
// that a tftp download fails at once.
class TftpRefuser
{
  public:
    TftpRefuser()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buf[1024];
            sockaddr_in from{};
            for (;;) {
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
                if (n <= 0 || stop_)
                    return;
                static const char k_error[] = "\0\5\0\1File not found";
                sendto(fd_, k_error, sizeof k_error, 0, reinterpret_cast<sockaddr *>(&from), flen);
            }
        });
    }
    ~TftpRefuser()
    {
        stop_ = true;
        if (thread_.joinable()) {
            shutdown(fd_, SHUT_RDWR);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            sendto(fd_, "", 0, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
            thread_.join();
        }
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string base_name(const std::string &p)
{
    return fs::path(p).filename().string();
}

// The names of the plane's Zorv repository entries, one a line.
std::string plane_repo(const Router &r)
{
    std::string out;
    std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    if (!dump || !(*dump)["ok"].as_bool())
        return "no dump\n";
    for (const simcommon::Json &e : (*dump)["state"]["repository"]["zorv"].as_array())
        out += e["name"].as_string() + "\n";
    return out;
}

TEST(AddE2E, LocalFtpAndTheTwoRoadsToTheRepository)
{
    Router r(72);
    // The install database's folders left open to everyone before the start
    // (by an earlier run, by whoever made them first): every daemon closes
    // them at its start, and the standby's receiver keeps them closed.
    for (const std::string &node : {e2e::kRp0, e2e::kRp1})
        for (const char *sub : {"", "/log", "/add_ids"}) {
            const std::string db = r.root(node) + "/var/log/install/instdb" + sub;
            fs::create_directories(db);
            ASSERT_EQ(chmod(db.c_str(), 0755), 0) << db;
        }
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

    // The optimised road: staging location (3) and validation (47) only. The
    // plane loses the add's success clean.
    Client c(r);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(r.plane({{"cmd", "fault"},
                         {"kind", "sdr_install_add_clean"},
                         {"action", "drop"},
                         {"count", 1},
                         {"match", simcommon::Json::Object{{"success", 1}}}}));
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
    // The id, add-id and log files 0640 and their folders 0750 on both RPs.
    const std::vector<std::string> db_files = {"operation_id.txt", "add_ids/add_id.1", "log/install_operation_1.log"};
    for (const std::string &node : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::eventually([&] { return static_cast<bool>(e2e::instdb_closed(r, node, db_files)); }))
            << e2e::instdb_closed(r, node, db_files);

    // The next add aborts before the plane validated anything (a file that is
    // not there): its clean undoes what it deposited, which is nothing; the
    // packages of the add whose clean was lost stay, under its add id.
    const size_t cleans = plane_kinds(r, {56}).size();
    c.start("install add source /misc/disk1/adds zorv-add-not-there-1.0.0-r1.x86_64.rpm synchronous");
    text = c.until_release();
    EXPECT_TRUE(holds(text, "Install operation 2 aborted")) << text;
    EXPECT_TRUE(e2e::eventually([&] { return plane_kinds(r, {56}).size() > cleans; }));
    for (const std::string &added : {a, b}) {
        const std::string name = added.substr(0, added.size() - 4);
        EXPECT_TRUE(fs::exists(repo + name)) << name;
        EXPECT_TRUE(holds(plane_repo(r), name)) << plane_repo(r);
    }
    EXPECT_TRUE(fs::exists(rp0 + "/var/log/install/instdb/add_ids/add_id.1"));

    // The same packages again: nothing to do, and the lock was free.
    c.start("install add source /misc/disk1/adds " + a + " " + b + " synchronous");
    EXPECT_TRUE(holds(c.until_release(), "It is a NO IMPACT OPERATION as all packages have already been added\n"));

    // Without optimisation the plane deposits and distributes.
    c.start("install add source /misc/disk1/adds " + c3 + " " + d + " synchronous nooptim");
    EXPECT_TRUE(holds(c.until_release(), "finished successfully\n"));
    std::vector<uint32_t> kinds = plane_kinds(r, {47, 48, 49});
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(kinds.end() - 3, kinds.end()), (std::vector<uint32_t>{47, 48, 49}));

    // A package cut inside its payload is refused by the add, named with
    // rpm's finding; the whole package added with it is not added either.
    const std::string cut_built = r.build_package("zorv-add-e"), whole_built = r.build_package("zorv-add-f");
    const std::string e = base_name(cut_built), f = base_name(whole_built);
    const std::string cut_bytes = swdtest::read_file(cut_built);
    swdtest::write_file(dir + "/" + e, cut_bytes.substr(0, cut_bytes.size() - 32));
    fs::copy_file(whole_built, dir + "/" + f, fs::copy_options::overwrite_existing);
    c.start("install add source /misc/disk1/adds " + f + " " + e + " synchronous");
    text = c.until_release();
    EXPECT_TRUE(holds(text, "ERROR! " + e + " is not a valid package: ")) << text;
    EXPECT_TRUE(holds(text, "digest: BAD")) << text;
    EXPECT_TRUE(holds(text, " aborted")) << text;
    for (const auto &entry : fs::directory_iterator(repo))
        EXPECT_NE(swdtest::read_file(entry.path().string()), swdtest::read_file(whole_built)) << entry.path();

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
    EXPECT_TRUE(processes_holding({secret}).empty());

    // The primary's daemon killed, the system reload, two failovers in a row
    // (the old primary back and in sync between them), the primary reloaded
    // while the standby is down, then a failover, once the plane deposited a
    // package and the add waits for its distribution, and the daemon killed
    // once the add is over and waits for the plane's lock to be released: the
    // daemon that comes back (RP0's own, RP0's started afresh with the whole
    // router, RP0's again, RP0's started afresh alone, then the standby's,
    // then RP0's, back and in sync, when RP1 is reloaded)
    // ends the add, and the swctl that waited is told what happened. Either
    // the add finished, with the package under its add id, or it aborted and
    // the package is not in the repository (the plane, which did not reload,
    // is asked to take it out by a daemon that may have no checkpoint of it).
    const simcommon::Json::Object hold_distribution{{"kind", 49}, {"action", "drop"}};
    const simcommon::Json::Object hold_unlock{{"kind", "sdr_check_n_set_op"},
                                              {"action", "delay"},
                                              {"match", simcommon::Json::Object{{"set", 0}}},
                                              {"delay_ms", 20000}};
    const std::vector<std::string> distributing = {"INFO: Sent add deposit request to tolv_instmgr",
                                                   "INFO: Sent add distribute request"};
    // The checkpoint's delete goes to the other RPs once the log with the
    // end reached them, after the release was asked.
    const std::vector<std::string> unlocking = {"Sent request to unlock tolvaran state machine",
                                                "Success sending pkgdist delete for fsm chkpt file."};
    struct Late {
        const char *what, *package, *disturb; // disturb: a simctl command, or "" for the system reload
        std::string node;                     // where the daemon that ends the add runs
        const simcommon::Json::Object &hold;
        const std::vector<std::string> &moment;
        bool over = false; // the add is past its success: it has finished
        // What the standby does: nothing; the old primary comes back after
        // the disturbance and, once in sync, takes over again; or it is down
        // through the row. It is up again for the next row. Or the last
        // row's old primary comes back first and is the standby that takes
        // over.
        enum { kept, back_and_again, down, back_first } standby = kept;
    } lates[] = {
        {"daemon killed", "zorv-add-late-kill", "daemon 0/RP0/VM0 kill -9", e2e::kRp0, hold_distribution, distributing},
        {"daemon killed at the end", "zorv-add-end-kill", "daemon 0/RP0/VM0 kill -9", e2e::kRp0, hold_unlock, unlocking,
         true},
        {"system reload", "zorv-add-late-reload", "", e2e::kRp0, hold_distribution, distributing},
        {"two failovers", "zorv-add-late-twice", "failover", e2e::kRp0, hold_distribution, distributing, false,
         Late::back_and_again},
        {"the primary reloaded alone", "zorv-add-late-alone", "node 0/RP0/VM0 reload", e2e::kRp0, hold_distribution,
         distributing, false, Late::down},
        {"failover", "zorv-add-late-failover", "failover", e2e::kRp1, hold_distribution, distributing},
        {"the primary reloaded, its standby in sync takes over", "zorv-add-late-handover", "node 0/RP1/VM0 reload",
         e2e::kRp0, hold_distribution, distributing, false, Late::back_first},
    };
    for (const Late &k : lates) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(e2e::wait_idle(r));
        const std::string standby = k.node == e2e::kRp0 ? e2e::kRp1 : e2e::kRp0;
        // The primary as the row begins: RP0, or RP1 after the last row's
        // failover; the add's source is on its disk.
        const std::string primary = k.standby == Late::back_first ? standby : e2e::kRp0;
        const std::string late = r.build_package(k.package);
        fs::create_directories(r.root(primary) + "/misc/disk1/adds");
        fs::copy_file(late, r.root(primary) + "/misc/disk1/adds/" + base_name(late),
                      fs::copy_options::overwrite_existing);
        const std::string late_name = base_name(late).substr(0, base_name(late).size() - 4);
        std::string err;
        if (k.standby == Late::down) {
            ASSERT_TRUE(r.sim().call("node " + standby + " down", &err)) << err;
        }
        if (k.standby == Late::back_first) {
            ASSERT_TRUE(r.sim().call("node " + k.node + " up", &err)) << err;
            ASSERT_EQ(r.sim().wait(k.node, "synced", e2e::kWaitNs), "");
        }
        simcommon::Json::Object fault = k.hold;
        fault["cmd"] = "fault";
        ASSERT_TRUE(r.plane(fault));
        mark = r.log_mark(primary);
        const std::string words = "install add source /misc/disk1/adds " + base_name(late) + " synchronous nooptim";
        std::future<e2e::Output> waiting =
            std::async(std::launch::async, [&r, words] { return e2e::simctl_swctl(r, words); });
        if (std::string miss = r.wait_log(k.moment, mark, primary); !miss.empty()) {
            const bool ended = waiting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            FAIL() << miss << (ended ? "the client ended: " + waiting.get().out : "the client waits");
        }
        if (*k.disturb != '\0') {
            ASSERT_TRUE(r.sim().call(k.disturb, &err)) << err;
            if (k.standby == Late::back_and_again) {
                ASSERT_TRUE(r.sim().call("node " + k.node + " up", &err)) << err;
                ASSERT_EQ(r.sim().wait(k.node, "synced", e2e::kWaitNs), "");
                ASSERT_TRUE(r.sim().call(k.disturb, &err)) << err;
            }
        } else {
            ASSERT_EQ(r.sim().reload_committed(), "");
        }
        if (k.standby == Late::back_first) {
            // Once the node reloads (after its agent's grace time).
            EXPECT_TRUE(e2e::eventually([&] {
                return r.sim().status().value_or(simrouter::RouterStatus{}).primary == k.node;
            })) << "the primary's reload made no failover";
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::nanoseconds(e2e::kWaitNs)), std::future_status::ready);
        const e2e::Output o = waiting.get();
        for (const char *cond : {"up", "lead"})
            if (*k.disturb == '\0') {
                ASSERT_EQ(r.sim().wait("all", cond, e2e::kWaitNs), "") << cond;
            }
        const int id = r.last_op_id(k.node);
        const std::string late_ids =
            swdtest::read_file(r.root(k.node) + "/var/log/install/instdb/add_ids/add_id." + std::to_string(id));
        const bool finished = holds(o.out, "Install operation " + std::to_string(id) + " finished successfully\n");
        EXPECT_TRUE(finished || !k.over) << o.out;
        if (finished) {
            EXPECT_EQ(o.status, 0) << o.out;
            EXPECT_TRUE(holds(late_ids, late_name)) << late_ids;
            EXPECT_TRUE(holds(plane_repo(r), late_name)) << plane_repo(r);
        } else {
            EXPECT_TRUE(holds(o.out, "Install operation " + std::to_string(id) + " aborted")) << o.out;
            EXPECT_EQ(o.status, 40) << o.out;
            EXPECT_TRUE(e2e::eventually([&] { return !fs::exists(repo + late_name); })) << r.daemon_log(k.node);
            EXPECT_TRUE(e2e::eventually([&] { return !holds(plane_repo(r), late_name); })) << plane_repo(r);
        }
        if (k.standby == Late::back_and_again || k.standby == Late::down) {
            ASSERT_TRUE(r.sim().call("node " + standby + " up", &err)) << err;
            ASSERT_EQ(r.sim().wait(standby, "synced", e2e::kWaitNs), "");
        }
    }
    // After the restarts, reloads and failovers the install database is
    // still closed on both RPs.
    for (const std::string &node : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::eventually([&] { return static_cast<bool>(e2e::instdb_closed(r, node, db_files)); }))
            << e2e::instdb_closed(r, node, db_files);
}
} // namespace

namespace
{
// A password holding ':', ';' and '@' in the source of every remote kind,
// through the command client and through the administration plane's add
// action: neither it nor any piece of it between those characters is ever in
// a process's command line or environment, in a file of a node root, the
// plane's root or the run directory, nor in the plane's state, which the
// plane's user alone reads.
TEST(AddE2E, SourcePasswordsAreInNoProcessListLogOrPlaneState)
{
    Router r(74);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string rp0 = r.root(e2e::kRp0);
    // The security package is there, so the scp, sftp and https roads run;
    // nothing serves on these ports (the tftp one refuses every file), so
    // every download fails.
    swdtest::write_file(rp0 + "/pkg/bin/sftp", "");
    TftpRefuser tftp;
    ASSERT_NE(tftp.port(), 0);
    const std::string secret = "Pw7kQ;Zr4mX@Ln8vT:Hd3sJ";
    const std::vector<std::string> pieces = {secret, "Pw7kQ", "Zr4mX", "Ln8vT", "Hd3sJ"};
    const std::string bin = std::string(SWD_BUILD_DIR) + "/bin/";
    ProcessWatch watch(pieces, {bin + "simctl ", bin + "regtree_probe "});
    Client c(r);
    ASSERT_TRUE(c.connected());
    const std::string sources[] = {
        "http://u:" + secret + "@127.0.0.1:9/d",
        "https://u:" + secret + "@127.0.0.1:9/d",
        "scp://u:" + secret + "@127.0.0.1:/d",
        "sftp://u:" + secret + "@127.0.0.1;vrf1/d",
        "ftp://u:" + secret + "@127.0.0.1:9/d",
        "tftp://u:" + secret + "@127.0.0.1:" + std::to_string(tftp.port()) + "/d",
    };
    for (const std::string &src : sources) {
        SCOPED_TRACE(src);
        c.start("install add source " + src + " x.rpm synchronous");
        std::string text = c.until_release();
        EXPECT_TRUE(holds(text, "ownload")) << "the download failed";
        EXPECT_FALSE(holds(text, "finished successfully"));
        for (const std::string &p : pieces)
            EXPECT_FALSE(holds(text, p)) << p;
        for (const std::string &line : c.lines())
            EXPECT_NE(line.rfind("password", 0), 0u) << "the password was in the source";
    }
    // The sftp source's VRF is the host part's, not a piece of the password.
    // The password is masked by a fixed mask, whatever its length.
    EXPECT_EQ(r.wait_log({"New URL sftp://u:******@127.0.0.1/d"}), "");
    // The same through simctl and swctl: simctl's own command line is the
    // test's; the swctl it runs gets the words without the password, which
    // still reaches the daemon (no prompt for it).
    e2e::Output o = e2e::simctl_swctl(r, "install add source ftp://u:" + secret + "@127.0.0.1:9/d x.rpm synchronous");
    EXPECT_TRUE(holds(o.out, "ERROR: failed in download phase\n")) << o.out;
    EXPECT_FALSE(holds(o.out, "password:")) << o.out;
    for (const std::string &p : pieces)
        EXPECT_FALSE(holds(o.out, p)) << p;
    // The plane's add action, read from the system database on the primary
    // RP (the reader's command line is the test's): every source kind the
    // action takes, the directory road's URLs included. The plane reaches no
    // remote source, so each add it starts fails in its log.
    const std::string plane_sources[] = {
        "scp:u:" + secret + "@127.0.0.1:/d",        "tftp://u:" + secret + "@127.0.0.1/d",
        "sftp://u:" + secret + "@127.0.0.1;vrf1/d", "ftp://u:" + secret + "@127.0.0.1:9/d",
        "http://u:" + secret + "@127.0.0.1:9/d",    "https://u:" + secret + "@127.0.0.1:9/d",
    };
    for (const std::string &src : plane_sources) {
        SCOPED_TRACE(src);
        char *enc = nullptr;
        ASSERT_EQ(regtree_string_encode(src.c_str(), &enc, nullptr), 0u);
        const std::string path = "add/source/" + std::string(enc) + "/x.rpm";
        std::free(enc);
        e2e::Output o = e2e::run_program({"regtree_probe", "get", "/action/instmgr-action/gl/", path}, r.client_env());
        EXPECT_EQ(o.out.rfind("result 0 ", 0), 0u) << o.out;
    }
    std::set<std::string> shown = watch.stop();
    EXPECT_TRUE(shown.empty()) << *shown.begin();
    std::vector<std::string> leaks;
    for (const std::string &p : pieces) {
        for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1})
            files_holding(r.root(node), p, leaks);
        files_holding(r.sim().launch().admin_root, p, leaks);
        files_holding(r.run_dir(), p, leaks);
    }
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    auto journal = r.plane({{"cmd", "journal"}});
    ASSERT_TRUE(journal);
    for (const std::string &p : pieces)
        EXPECT_EQ(journal->dump().find(p), std::string::npos) << p;
    EXPECT_TRUE(holds(journal->dump(), "sdr_inst_add_action_for_tolv")) << "the plane got the adds";
    const std::string state = r.sim().launch().admin_root + "/var/lib/tolv_instmgr";
    struct stat st {
    };
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(stat((state + "/state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}
} // namespace
