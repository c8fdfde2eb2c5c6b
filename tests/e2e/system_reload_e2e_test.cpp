// A system reload asked of the administration plane through the real client:
// the plane records it, and the launcher, which follows that record, reloads
// every node of the router in one go.
#include "e2e_router.hpp"

#include "events_test_util.h"
#include "swd_test_support.h"
#include "tolv_instmgr.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace
{

std::atomic<int> g_connected{0};

TEST(SystemReloadE2E, RecordedByThePlaneAndPerformedOnEveryNode)
{
    e2e::Router r(88);
    ASSERT_NO_FATAL_FAILURE(r.up());
    ASSERT_EQ(r.sim().wait("all", "agent-starts>=1", e2e::kWaitNs), "");

    // The client finds the plane the way the daemon does: the router's
    // configuration and run directory.
    swdtest::ScopedEnv conf("SWDEPLOY_ROUTER_CONF", r.conf_path());
    swdtest::ScopedEnv run("SWDEPLOY_RUN_DIR", r.run_dir());
    evtest::LoopThread loop("reload_client");
    tolv_instmgr_handle_t *h = nullptr;
    ASSERT_EQ(tolv_instmgr_handle_create(&h, loop.loop(), 0), 0u);
    loop.start();
    tolv_instmgr_set_connect_callback(h, [](tolv_instmgr_handle_t *, uint32_t status) {
        if (status == 0)
            ++g_connected;
    });
    evtest::on_loop(loop.loop(), [&] { ASSERT_EQ(tolv_instmgr_connect(h, 0), 0u); });
    ASSERT_TRUE(e2e::eventually([] { return g_connected.load() > 0; }));

    wirec_tolv_sdr_install_system_reload_req q{};
    q.hdr.sdr_name = const_cast<char *>("default-sdr");
    q.hdr.sdr_id = 1;
    q.hdr.requester_pid = getpid();
    q.hdr.requester_name = const_cast<char *>("swdeployd");
    for (int k = 1; k <= 7; ++k)
        WIREC_SET(&q.hdr, k);
    q.op_id = 7;
    for (int k = 1; k <= 3; ++k)
        WIREC_SET(&q, k);
    int sent = -1;
    evtest::on_loop(loop.loop(), [&] { sent = int(tolv_instmgr_sdr_install_system_reload(h, &q, nullptr)); });
    ASSERT_EQ(sent, 0);

    std::optional<simcommon::Json> reloads;
    ASSERT_TRUE(e2e::eventually([&] {
        reloads = r.plane({{"cmd", "reloads"}});
        return reloads && (*reloads)["reloads"].as_array().size() == 1;
    })) << (reloads ? reloads->dump() : "no answer");
    EXPECT_EQ((*reloads)["reloads"].as_array()[0]["op_id"].as_int(), 7);
    EXPECT_EQ(r.sim().wait("all", "agent-starts>=2", e2e::kWaitNs), "");
    evtest::on_loop(loop.loop(), [&] { tolv_instmgr_handle_destroy(h); });
}

const std::string kInstdb = "/var/log/install/instdb";

// Runs an operation to its end through a new client; its console text.
std::string run_op(const e2e::Router &r, const std::string &words)
{
    e2e::Client c(r);
    if (!c.connected())
        return "";
    c.start(words + " synchronous");
    return c.until_release();
}

// Stops the primary's daemon (SIGSTOP, by its pid) as soon as `file` of its
// install database (or of `dir`) sees an inotify event of `mask` after
// `start` ran: the
// daemon is held right after that change, whatever it would have done next.
::testing::AssertionResult stop_daemon_at(const e2e::Router &r, const std::string &file, uint32_t mask,
                                          const std::function<void()> &start, const std::string &dir = kInstdb)
{
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, (r.root(r.client_rp()) + dir).c_str(), mask) < 0)
        return ::testing::AssertionFailure() << "inotify: " << std::strerror(errno);
    const std::optional<simrouter::RouterStatus> st = r.sim().status();
    const simrouter::ProcRow *d = st ? st->proc("daemon", r.client_rp()) : nullptr;
    if (d == nullptr || d->pid <= 0) {
        close(fd);
        return ::testing::AssertionFailure() << "no daemon on " << r.client_rp();
    }
    start();
    bool seen = false;
    alignas(inotify_event) char buf[8192];
    while (!seen) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(e2e::kWaitNs / 1000000)) <= 0)
            break;
        const ssize_t got = read(fd, buf, sizeof buf);
        for (char *at = buf; got > 0 && at < buf + got;) {
            auto *e = reinterpret_cast<inotify_event *>(at);
            if (e->len > 0 && file == e->name)
                seen = true;
            at += sizeof(inotify_event) + e->len;
        }
    }
    if (seen)
        kill(d->pid, SIGSTOP);
    close(fd);
    if (!seen)
        return ::testing::AssertionFailure() << "no change of " << file << " came";
    return ::testing::AssertionSuccess();
}

bool empty_dir(const std::string &path)
{
    return !std::filesystem::exists(path) || std::filesystem::is_empty(path);
}

// A system reload asked while the router's supervisor is held (SIGSTOP):
// whatever the plane does for it meanwhile, the nodes run on until release()
// lets the supervisor go, and the reload's answer is then awaited.
class HeldReload
{
  public:
    explicit HeldReload(const e2e::Router &r) : r_(r)
    {
        const std::optional<simrouter::RouterStatus> st = r.sim().status();
        pid_ = st ? st->supervisor : -1;
        if (pid_ > 0 && kill(pid_, SIGSTOP) == 0)
            asked_ = std::thread([this] { err_ = r_.sim().reload_committed(); });
    }
    ~HeldReload() { release(); }
    bool held() const { return asked_.joinable(); }
    // "" once the reload was answered, else why not.
    std::string release()
    {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
        pid_ = -1;
        if (asked_.joinable())
            asked_.join();
        return err_;
    }

  private:
    const e2e::Router &r_;
    pid_t pid_ = -1;
    std::thread asked_;
    std::string err_ = "not asked";
};

bool repo_holds(const e2e::Router &r, const std::string &name)
{
    const std::optional<simcommon::Json> dump = r.plane({{"cmd", "dump"}});
    if (!dump)
        return false;
    for (const simcommon::Json &e : (*dump)["state"]["repository"]["zorv"].as_array())
        if (e["name"].as_string().rfind(name, 0) == 0)
            return true;
    return false;
}

// System reloads that cut a prepare, a prepare clean and an activation of a
// package off (the router's fibd 1.1 added first):
// 1. the prepare, once its prepare checkpoint is written (its daemon held
//    right after the write, before the push to the other RP and the final
//    line): every node holds the prepared software, so the prepare is in
//    effect, and the daemon that comes back closes it as finished, the same
//    checkpoint on both RPs;
// 2. the prepare clean, once every node cleaned its prepared software (their
//    answers held back): the prepare is gone from both RPs too, as the
//    clean's abort takes it, not left in view with nothing prepared behind;
// 3. the activation of a package, once it prepared it: aborted, and its
//    prepare gone from both RPs, as its abort takes it;
// 4. the activation again finishes;
// then system reloads whose launcher is slow to end the nodes, met by
// 5. an add and 6. an activation, each ending as the plane's life before the
//    reload carried it out (see there);
// 7. an add cut right after it recorded its add id finishes with its package.
TEST(SystemReloadE2E, OperationsCutOffEndAsTheyLeftTheRouter)
{
    e2e::Router r(89, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
    ASSERT_FALSE(rpm.empty());
    ASSERT_TRUE(e2e::holds(run_op(r, "install add source /misc/disk1 " + r.onto_disk(rpm)),
                           "Install operation 1 finished successfully\n"));
    e2e::wait_settled(r);
    const std::string chkpt = kInstdb + "/prepare_chkpt";

    // 1. The prepare.
    std::unique_ptr<e2e::Client> c;
    ASSERT_TRUE(stop_daemon_at(r, "prepare_chkpt", IN_MOVED_TO, [&] {
        c = std::make_unique<e2e::Client>(r);
        c->start("install prepare pkg 0 " + e2e::kFibdNew + " synchronous");
    }));
    ASSERT_FALSE(e2e::holds(r.op_log(2), "Install operation 2 finished successfully\n")) << "held too late";
    ASSERT_EQ(r.sim().reload_committed(), "");
    c.reset();
    ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
    ASSERT_TRUE(e2e::eventually([&] { return e2e::holds(r.op_log(2), "Ending operation 2\n"); })) << r.op_log(2);
    std::string log = r.op_log(2);
    EXPECT_TRUE(e2e::holds_in_order(log, {"Start preparing software for local installation\n",
                                          "Install operation 2 finished successfully\n", "Ending operation 2\n"}));
    EXPECT_FALSE(e2e::holds(log, "aborted")) << log;
    const std::string own = swdtest::read_file(r.root(e2e::kRp0) + chkpt);
    EXPECT_EQ(own.rfind("operation_id 2\n", 0), 0u) << own;
    EXPECT_TRUE(e2e::eventually([&] {
        const std::string path = r.root(e2e::kRp1) + chkpt;
        return std::filesystem::exists(path) && swdtest::read_file(path) == own;
    }));
    for (const std::string &node : e2e::kNodes)
        EXPECT_TRUE(std::filesystem::exists(r.root(node) + "/install/swagent/prepared/" + e2e::kFibdNew + ".x86_64"))
            << node;
    ASSERT_TRUE(e2e::wait_idle(r));
    e2e::Output shown = e2e::simctl_swctl(r, "show install prepare");
    EXPECT_TRUE(e2e::holds_in_order(shown.out, {"Prepared Packages:\n", " " + e2e::kFibdNew + "\n"})) << shown.out;

    // 2. The prepare clean.
    for (const std::string &node : e2e::kNodes)
        ASSERT_EQ(r.fault(node, "delay msg=2 secs=120 count=1"), "") << node; // spent by this clean
    c = std::make_unique<e2e::Client>(r);
    c->start("install prepare clean synchronous");
    for (const std::string &node : e2e::kNodes)
        ASSERT_TRUE(e2e::eventually([&] { return empty_dir(r.root(node) + "/install/swagent/prepared"); })) << node;
    ASSERT_EQ(r.sim().reload_committed(), "");
    c.reset();
    ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
    ASSERT_TRUE(e2e::eventually([&] { return e2e::holds(r.op_log(3), "Ending operation 3\n"); })) << r.op_log(3);
    log = r.op_log(3);
    EXPECT_TRUE(e2e::holds_in_order(
        log, {"Cleaning up locally prepared packages\n",
              "Install prepare clean operation already cleaned up successfully before abort\n",
              "Install operation 3 aborted due to node reload/failover\n", "Ending operation 3\n"}));
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::eventually([&] { return !std::filesystem::exists(r.root(rp) + chkpt); })) << rp;
    ASSERT_TRUE(e2e::wait_idle(r));
    shown = e2e::simctl_swctl(r, "show install prepare");
    EXPECT_TRUE(e2e::holds(shown.out, "No prepare operation in effect.\n")) << shown.out;

    // 3. An activation of a package, cut once its prepare checkpoint is
    // written: the activation never began, and the prepare made for it goes.
    ASSERT_TRUE(stop_daemon_at(r, "prepare_chkpt", IN_MOVED_TO, [&] {
        c = std::make_unique<e2e::Client>(r);
        c->start("install activate pkg 0 " + e2e::kFibdNew + " noprompt synchronous");
    }));
    ASSERT_EQ(r.sim().reload_committed(), "");
    c.reset();
    ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
    ASSERT_TRUE(e2e::eventually([&] { return e2e::holds(r.op_log(4), "Ending operation 4\n"); })) << r.op_log(4);
    EXPECT_TRUE(e2e::holds(r.op_log(4), "Install operation 4 aborted due to node reload/failover\n")) << r.op_log(4);
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        EXPECT_TRUE(e2e::eventually([&] { return !std::filesystem::exists(r.root(rp) + chkpt); })) << rp;
    ASSERT_TRUE(e2e::wait_idle(r));
    shown = e2e::simctl_swctl(r, "show install prepare");
    EXPECT_TRUE(e2e::holds(shown.out, "No prepare operation in effect.\n")) << shown.out;

    // 4. The same activation again finishes.
    EXPECT_TRUE(e2e::holds(run_op(r, "install activate pkg 0 " + e2e::kFibdNew + " noprompt"),
                           "Install operation 5 finished successfully\n"));
    EXPECT_EQ(r.sim().wait("all", "active-contains=" + e2e::kFibdNew, e2e::kWaitNs), "");

    // 5. An add held at its distribution by the plane as the system reload
    // is asked, the launcher slow to end the nodes (its supervisor held):
    // the plane reboots only once the add's daemon has ended, so the add
    // the daemon finishes meanwhile is the plane's of before the reload and
    // keeps its package. A plane rebooted at once gave the add up and then
    // answered the daemon's distribution sent again: told finished, and the
    // package gone.
    const std::string next = e2e::node_package("quilvane-fibd", "1.2"), next_nvr = "quilvane-fibd-1.2-r701";
    ASSERT_FALSE(next.empty());
    ASSERT_TRUE(r.plane({{"cmd", "fault"}, {"kind", 49}, {"action", "delay"}, {"delay_ms", 10000}}));
    size_t mark = r.log_mark();
    c = std::make_unique<e2e::Client>(r);
    c->start("install add source /misc/disk1 " + r.onto_disk(next) + " synchronous nooptim");
    ASSERT_EQ(r.wait_log({"INFO: Sent add distribute request"}, mark), "");
    auto reload = std::make_unique<HeldReload>(r);
    ASSERT_TRUE(reload->held());
    EXPECT_TRUE(e2e::holds(c->until_release(), "Install operation 6 finished successfully\n"));
    ASSERT_TRUE(e2e::eventually([&] { return e2e::holds(r.op_log(6), "Ending operation 6\n"); })) << r.op_log(6);
    ASSERT_EQ(reload->release(), "");
    ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
    EXPECT_TRUE(repo_holds(r, next_nvr));
    EXPECT_TRUE(std::filesystem::exists(r.root(e2e::kRp0) + kInstdb + "/add_ids/add_id.6"));

    // 6. An activation of a package as it begins, the same system reload: it
    // ends before the plane reboots, and the reload then boots every node
    // into the committed software. A plane rebooted at once took the
    // activation's profile update onto the committed profile it had just
    // made active, and the nodes booted the package.
    const std::string other = "quilvane-fibd-1.3-r701";
    ASSERT_FALSE(r.seed_package(e2e::node_package("quilvane-fibd", "1.3")).empty());
    ASSERT_TRUE(e2e::wait_idle(r));
    mark = r.log_mark();
    c = std::make_unique<e2e::Client>(r);
    c->start("install activate pkg 0 " + other + " noprompt synchronous");
    ASSERT_EQ(r.wait_log({"FSM: entering state START"}, mark), "");
    reload = std::make_unique<HeldReload>(r);
    ASSERT_TRUE(reload->held());
    EXPECT_TRUE(e2e::holds(c->until_release(), "Install operation 7 finished successfully\n"));
    ASSERT_TRUE(e2e::eventually([&] { return e2e::holds(r.op_log(7), "Ending operation 7\n"); })) << r.op_log(7);
    ASSERT_EQ(reload->release(), "");
    ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
    EXPECT_EQ(r.sim().wait("all", "active-contains=" + e2e::kFibdOld, e2e::kWaitNs), "");
    const std::optional<simcommon::Json> sdr = r.plane({{"cmd", "sdr-software"}, {"node", e2e::kLc0}});
    ASSERT_TRUE(sdr);
    const std::vector<std::string> rpms = simcommon::strings_of((*sdr)["rpms"]);
    EXPECT_EQ(std::count(rpms.begin(), rpms.end(), e2e::kFibdOld), 1) << sdr->dump();
    EXPECT_EQ(std::count(rpms.begin(), rpms.end(), other), 0) << sdr->dump();

    // 7. An add cut by a system reload right after it recorded its add id,
    // before its clean reached the plane (its daemon held there): the daemon
    // that starts afresh closes it as finished from its add id, and the
    // package it deposited is still in the repository.
    ASSERT_TRUE(e2e::wait_idle(r));
    const std::string kept = r.build_package("zorv-reload-kept");
    const std::string kept_name = kept.substr(kept.rfind('/') + 1, kept.size() - kept.rfind('/') - 5);
    ASSERT_TRUE(stop_daemon_at(
        r, "add_id.8", IN_MOVED_TO,
        [&] {
            c = std::make_unique<e2e::Client>(r);
            c->start("install add source /misc/disk1 " + r.onto_disk(kept) + " synchronous");
        },
        kInstdb + "/add_ids"));
    ASSERT_EQ(r.sim().reload_committed(), "");
    c.reset();
    ASSERT_EQ(r.sim().wait("all", "up", e2e::kWaitNs), "");
    ASSERT_TRUE(e2e::eventually([&] { return e2e::holds(r.op_log(8), "Ending operation 8\n"); })) << r.op_log(8);
    EXPECT_TRUE(e2e::holds(r.op_log(8), "Install operation 8 finished successfully\n")) << r.op_log(8);
    EXPECT_TRUE(repo_holds(r, kept_name));
}

} // namespace
