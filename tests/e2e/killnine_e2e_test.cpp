// The primary RP's daemon killed with SIGKILL right after it renamed a state
// file into its install database: "operation_checkpoint", "prepare_chkpt"
// or "operation_id.txt" (seen with inotify on the primary's instdb). The
// launcher starts it again; within a bound the operation has resumed to its
// success or ended aborted, every state file on both RPs is whole (a
// temporary left beside it is allowed, a torn file never), every node holds
// one set and its rpm database holds exactly that set, the plane's active
// and committed software is what the operation's end says (the new software
// when it finished, the old when it aborted), and the next operation
// succeeds. One router per road (add, prepare, activate, deactivate by name,
// commit, remove, and the activation and the deactivation with a failover to
// the standby in place of the kill); each rename of a file is a case: the
// first and the last of each file, or every one with
// SWDEPLOY_E2E_FULL_SUITE=1. A first run without a disturbance counts them.
// Apart from the renames: a remove or commit cut off once it asked the plane
// (killnine_cut_e2e_test.cpp).
#include "e2e_router.hpp"
#include "instmgr_chkpt_wire.h"
#include "killnine_support.hpp"
#include "rpm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace
{

using e2e::Client;
using e2e::Router;
using namespace killnine;

const char *const kFiles[] = {"operation_checkpoint", "prepare_chkpt", "operation_id.txt"};

// Renames onto the watched state files in one directory, in their order. A
// thread reads the events as they come: the kernel merges an event into the
// one before it while that one is unread, and one rename would hide the next.
class RenameWatch
{
  public:
    explicit RenameWatch(const std::string &dir)
    {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0) << dir << ": " << std::strerror(errno);
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0)
                    read_events();
            }
        });
    }
    ~RenameWatch()
    {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    RenameWatch(const RenameWatch &) = delete;
    RenameWatch &operator=(const RenameWatch &) = delete;

    // The next watched file renamed into place; "" when none comes in time.
    std::string next(uint64_t timeout_ns)
    {
        std::string n;
        e2e::eventually(
            [&] {
                std::lock_guard<std::mutex> lk(mu_);
                if (taken_ >= seen_.size())
                    return false;
                n = seen_[taken_++];
                return true;
            },
            timeout_ns);
        return n;
    }
    // Every watched rename so far, counted by file.
    std::map<std::string, int> counts()
    {
        std::lock_guard<std::mutex> lk(mu_);
        std::map<std::string, int> n;
        for (const std::string &f : seen_)
            ++n[f];
        return n;
    }

  private:
    void read_events()
    {
        alignas(inotify_event) char buf[8192];
        for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + got;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                std::string name = e->len > 0 ? e->name : "";
                for (const char *f : kFiles)
                    if (name == f) {
                        std::lock_guard<std::mutex> lk(mu_);
                        seen_.push_back(name);
                    }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> seen_;
    size_t taken_ = 0;
    std::thread reader_;
};

// Whether a state file's bytes are a whole file of its kind.
::testing::AssertionResult whole(const std::string &name, const std::string &bytes)
{
    bool ok = false;
    if (name == "operation_id.txt") {
        ok = !bytes.empty() && bytes.size() < 12 && std::all_of(bytes.begin(), bytes.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
    } else if (name == "prepare_chkpt") {
        size_t sp = bytes.rfind("SP_COUNT ");
        ok = bytes.rfind("operation_id ", 0) == 0 && sp != std::string::npos && bytes.back() == '\n';
    } else {
        wirec_instmgr_chkpt c{};
        ok = wirec_instmgr_chkpt_decode_ext(&c, bytes.data(), bytes.size(), wirec_plain_alloc, nullptr, 0) == 0;
        if (ok)
            wirec_instmgr_chkpt_free_ext(&c, wirec_plain_free, nullptr, 0);
    }
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " is torn (" << bytes.size() << " bytes)";
}

// Every node's active set, as its agent reports it.
std::set<std::string> active_sets(const Router &r)
{
    std::set<std::string> sets;
    for (const std::string &node : e2e::kNodes) {
        std::string answer = r.sim().agent(node, "status").value_or("");
        size_t at = answer.find("active ");
        sets.insert(at == std::string::npos ? "?" : answer.substr(at, answer.find('\n', at) - at));
    }
    return sets;
}

// A node's active or committed set as its agent reports it ("active",
// "committed"), split into its packages.
std::set<std::string> node_set(const Router &r, const std::string &node, const std::string &which = "active")
{
    std::string answer = r.sim().agent(node, "status").value_or("");
    size_t at = answer.find(which + " ");
    std::set<std::string> out;
    if (at == std::string::npos)
        return {"?"};
    at += which.size() + 1;
    std::string line = answer.substr(at, answer.find('\n', at) - at);
    for (size_t from = 0; from <= line.size();) {
        size_t colon = std::min(line.find(':', from), line.size());
        if (colon > from)
            out.insert(line.substr(from, colon - from));
        from = colon + 1;
    }
    return out;
}

// The packages a node's rpm database holds.
std::set<std::string> node_rpmdb(const Router &r, const std::string &node)
{
    std::string out;
    if (swdfixture::run_argv({"/usr/bin/rpm", "--root", r.root(node), "--dbpath", "/var/lib/rpm", "-qa", "--qf",
                              "%{NAME}-%{VERSION}-%{RELEASE}\n"},
                             &out) != 0)
        return {"?"};
    std::set<std::string> rpms;
    for (size_t from = 0; from < out.size();) {
        size_t nl = std::min(out.find('\n', from), out.size());
        if (nl > from)
            rpms.insert(out.substr(from, nl - from));
        from = nl + 1;
    }
    return rpms;
}

struct Road {
    std::string name;
    uint32_t router;
    // What runs once on the router first (the prepare road adds its package).
    std::function<void(Router &)> setup;
    // The operation of case i (0 is the run that counts the renames), after
    // what it needs first (the activation road adds and prepares its
    // package).
    std::function<std::string(Router &, int)> words;
    // What must succeed after an operation that ended `succeeded` (to bring
    // the router back to where the next case starts).
    std::function<void(Router &, bool succeeded)> next;
    // The router's software once operation i finished, from what it was
    // before (unchanged when not given); an aborted operation changes
    // nothing.
    std::function<Sets(const Sets &, int)> after = {};
    Disturb disturb = Disturb::kill;
};

// After a case: the state files whole, the router's software as the
// operation's end says, every node running the SDR's active set with the
// SDR's committed set as its own, and every node's rpm database holding
// exactly its active set.
void check_router(const Router &r, const Sets &expected)
{
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        for (const char *f : kFiles) {
            std::string path = r.root(rp) + kInstdb + "/" + f;
            if (access(path.c_str(), F_OK) == 0) {
                EXPECT_TRUE(whole(f, swdtest::read_file(path))) << rp;
            }
        }
    EXPECT_TRUE(e2e::eventually([&] { return active_sets(r).size() == 1; }))
        << "the nodes hold different sets: " << testing::PrintToString(active_sets(r));
    EXPECT_EQ(router_sets(r), expected);
    for (const std::string &node : e2e::kNodes) {
        EXPECT_TRUE(e2e::eventually([&] {
            return node_set(r, node) == expected.active && node_set(r, node, "committed") == expected.committed;
        })) << node
            << " runs " << testing::PrintToString(node_set(r, node)) << " with committed "
            << testing::PrintToString(node_set(r, node, "committed")) << "; the SDR's " << expected;
        std::set<std::string> rpms;
        EXPECT_TRUE(e2e::eventually([&] { return (rpms = node_rpmdb(r, node)) == node_set(r, node); }))
            << node << ": the rpm database holds " << testing::PrintToString(rpms) << ", the active set is "
            << testing::PrintToString(node_set(r, node));
    }
}

void run_road(const Road &road)
{
    Router r(road.router, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    if (road.setup) {
        ASSERT_NO_FATAL_FAILURE(road.setup(r));
    }

    // The renames of one operation that nothing disturbs.
    std::map<std::string, int> counts;
    {
        const std::string words = road.words(r, 0);
        const Sets before = router_sets(r);
        RenameWatch w(r.root(r.client_rp()) + kInstdb);
        int id = r.last_op_id() + 1;
        std::string text = run_op(r, words);
        ASSERT_TRUE(finished(text, id)) << text;
        ASSERT_TRUE(e2e::eventually([&] { return r.op_log(id).find("Ending operation") != std::string::npos; }));
        counts = w.counts();
        ASSERT_NO_FATAL_FAILURE(check_router(r, road.after ? road.after(before, 0) : before));
        ASSERT_NO_FATAL_FAILURE(road.next(r, true));
    }
    std::vector<std::pair<std::string, int>> cases;
    for (const auto &[file, n] : counts) {
        std::printf("[ road %s ] %s renamed %d times\n", road.name.c_str(), file.c_str(), n);
        std::fflush(stdout);
        for (int k = 1; k <= n; ++k)
            if (full_suite() || k == 1 || k == n)
                cases.emplace_back(file, k);
    }
    ASSERT_FALSE(cases.empty());

    const bool failover = road.disturb == Disturb::failover;
    const char *what = failover ? "failover" : "kill";
    int i = 0;
    for (const auto &[file, k] : cases) {
        ++i;
        SCOPED_TRACE(road.name + ": " + what + " after rename " + std::to_string(k) + " of " + file);
        const std::string words = road.words(r, i);
        const Sets before = router_sets(r);
        const std::string rp = r.client_rp(), standby = other_rp(rp);
        const int id = r.last_op_id(rp) + 1;
        const uint32_t starts = r.sim().status()->proc("daemon", rp)->starts;
        {
            RenameWatch w(r.root(rp) + kInstdb);
            Client c(r);
            ASSERT_TRUE(c.connected());
            c.start(words + " synchronous");
            int seen = 0;
            for (std::string name; seen < k;) {
                name = w.next(e2e::kWaitNs);
                ASSERT_FALSE(name.empty()) << "rename " << seen + 1 << " of " << file << " did not come";
                seen += name == file;
            }
            std::string err;
            std::optional<std::string> answer = r.sim().call(failover ? "failover" : "daemon " + rp + " kill -9", &err);
            ASSERT_TRUE(answer) << err;
            ASSERT_EQ(answer->rfind("ok", 0), 0u) << *answer;
        }
        // Killed, the launcher starts the daemon again; it resumes or aborts
        // the operation and ends it. Killed before the operation's first
        // checkpoint (right after its id was taken), the daemon that comes
        // back has nothing to resume: it ends the operation's log as one a
        // reload cut off and frees the plane's lock. Failed over, the
        // standby's daemon resumes or aborts it from its copy of the
        // checkpoint.
        const std::string end_rp = failover ? standby : rp;
        if (failover) {
            ASSERT_EQ(r.sim().wait(end_rp, "lead", kResumeNs), "");
            r.use_rp(end_rp);
        } else {
            ASSERT_EQ(r.sim().wait(rp, "daemon-starts>=" + std::to_string(starts + 1), kResumeNs), "");
        }
        const std::string outcome = wait_end(r, end_rp, id, failover);
        const std::string log = r.daemon_log(end_rp);
        ASSERT_FALSE(outcome.empty()) << r.op_log(id, end_rp) << "\n---- daemon log:\n"
                                      << log.substr(log.size() - std::min<size_t>(log.size(), 8000));
        const bool succeeded = outcome == "finished successfully";
        std::printf("[ road %s ] %s after rename %d of %s: operation %d %s\n", road.name.c_str(), what, k, file.c_str(),
                    id, outcome.c_str());
        std::fflush(stdout);
        if (failover) {
            // The old primary comes back as the standby, one the next case
            // may fail over to once the primary brought its install
            // database up to date.
            std::string err;
            ASSERT_TRUE(r.sim().call("node " + rp + " up", &err)) << err;
            ASSERT_EQ(r.sim().wait(rp, "synced", kResumeNs), "");
        }
        EXPECT_NO_FATAL_FAILURE(check_router(r, succeeded && road.after ? road.after(before, i) : before));
        ASSERT_NO_FATAL_FAILURE(road.next(r, succeeded));
    }
}

// Adds: each case adds a package of its own from the primary's disk; the
// next operation adds another. After one that finished the package is in the
// plane's repository, after one that aborted it is not.
Road add_road(const std::string &name, uint32_t router, Disturb disturb)
{
    auto made = std::make_shared<int>(0);
    auto last = std::make_shared<std::string>();
    auto add_new = [made, last](Router &r) {
        const std::string file = r.onto_disk(r.build_package("zorv-kill-" + std::to_string(++*made)));
        *last = bare(file);
        return "install add source /misc/disk1 " + file;
    };
    return {name,
            router,
            {},
            [add_new](Router &r, int) { return add_new(r); },
            [add_new, last](Router &r, bool succeeded) {
                EXPECT_EQ(plane_repo(r).count(*last), succeeded ? 1u : 0u)
                    << *last << ": the add ended " << (succeeded ? "finished" : "aborted");
                must_finish(r, add_new(r));
            },
            {},
            disturb};
}

// Prepares of the new fibd: after one that succeeded the next operation is
// the prepare clean; after one that aborted the prepare again, then the clean.
Road prepare_road(const std::string &name, uint32_t router, Disturb disturb)
{
    return {name,
            router,
            [](Router &r) {
                const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
                ASSERT_FALSE(rpm.empty());
                must_finish(r, "install add source /misc/disk1 " + r.onto_disk(rpm));
            },
            [](Router &, int) { return "install prepare pkg 0 " + e2e::kFibdNew; },
            [](Router &r, bool succeeded) {
                if (!succeeded)
                    must_finish(r, "install prepare pkg 0 " + e2e::kFibdNew);
                must_finish(r, "install prepare clean");
            },
            {},
            disturb};
}

TEST(KillNineE2E, AddRoad)
{
    run_road(add_road("add", 91, Disturb::kill));
}

TEST(KillNineE2E, PrepareRoad)
{
    run_road(prepare_road("prepare", 93, Disturb::kill));
}

// The fibd release case i activates (1.2, 1.3, ...), added and prepared.
std::string prepare_release(Router &r, int i)
{
    const std::string version = "1." + std::to_string(i + 1);
    const std::string rpm = e2e::node_package("quilvane-fibd", version);
    must_finish(r, "install add source /misc/disk1 " + r.onto_disk(rpm));
    must_finish(r, "install prepare pkg 0 quilvane-fibd-" + version + "-r701");
    return "install activate noprompt";
}

// The activation of case i takes fibd's release in place of the one before.
Sets activated_release(const Sets &before, int i)
{
    Sets s = before;
    std::erase_if(s.active, [](const std::string &p) { return p.rfind("quilvane-fibd-", 0) == 0; });
    s.active.insert("quilvane-fibd-1." + std::to_string(i + 1) + "-r701");
    return s;
}

// Activations of the next release of fibd (each case adds and prepares its
// own, 1.2, 1.3, ...): after one that succeeded the next operation is the
// commit; after one that aborted, the prepare clean (or nothing to clean).
Road activate_road(const std::string &name, uint32_t router, Disturb disturb)
{
    return {name,
            router,
            {},
            prepare_release,
            [](Router &r, bool succeeded) {
                const int id = r.last_op_id(r.client_rp()) + 1;
                std::string text = run_op(r, succeeded ? "install commit" : "install prepare clean");
                EXPECT_TRUE(
                    finished(text, id) ||
                    (!succeeded && text.find("No pending install prepare operation found") != std::string::npos))
                    << text;
            },
            activated_release,
            disturb};
}

TEST(KillNineE2E, ActivateRoad)
{
    run_road(activate_road("activate", 94, Disturb::kill));
}

TEST(KillNineE2E, ActivateFailoverRoad)
{
    run_road(activate_road("activate-failover", 95, Disturb::failover));
}

Sets without_extra(const Sets &before, int)
{
    Sets s = before;
    s.active.erase(kExtra);
    return s;
}

// Deactivations by name of the extra package, activated before each case:
// after one that aborted, the deactivation again.
Road deactivate_road(const std::string &name, uint32_t router, Disturb disturb)
{
    return {name,
            router,
            add_extra,
            [](Router &r, int) {
                activate_extra(r);
                return "install deactivate pkg 0 " + kExtra + " noprompt";
            },
            [](Router &r, bool succeeded) {
                if (!succeeded && router_sets(r).active.count(kExtra) != 0)
                    must_finish(r, "install deactivate pkg 0 " + kExtra + " noprompt");
            },
            without_extra,
            disturb};
}

TEST(KillNineE2E, DeactivateRoad)
{
    run_road(deactivate_road("deactivate", 96, Disturb::kill));
}

TEST(KillNineE2E, DeactivateFailoverRoad)
{
    run_road(deactivate_road("deactivate-failover", 98, Disturb::failover));
}

// Commits, each of a change: the extra package activated before one case,
// deactivated before the next. After one that aborted, the commit again.
Road commit_road(const std::string &name, uint32_t router, Disturb disturb)
{
    return {name,
            router,
            add_extra,
            [](Router &r, int) {
                if (router_sets(r).active.count(kExtra) != 0)
                    must_finish(r, "install deactivate pkg 0 " + kExtra + " noprompt");
                else
                    activate_extra(r);
                return std::string("install commit");
            },
            [](Router &r, bool succeeded) {
                if (!succeeded)
                    must_finish(r, "install commit");
            },
            [](const Sets &before, int) {
                Sets s = before;
                s.committed = s.active;
                return s;
            },
            disturb};
}

// Removes from the repository of a package each case adds: after one that
// finished the package is gone; after one that aborted it is still there,
// and the remove again takes it.
Road remove_road(const std::string &name, uint32_t router, Disturb disturb)
{
    auto made = std::make_shared<int>(0);
    auto last = std::make_shared<std::string>();
    return {name,
            router,
            {},
            [made, last](Router &r, int) {
                const std::string file = r.onto_disk(r.build_package("zorv-rm-" + std::to_string(++*made)));
                must_finish(r, "install add source /misc/disk1 " + file);
                *last = file.substr(0, file.size() - 4);
                return "install remove pkg " + *last;
            },
            [last](Router &r, bool succeeded) {
                EXPECT_EQ(plane_repo(r).count(bare(*last)), succeeded ? 0u : 1u)
                    << *last << ": the remove ended " << (succeeded ? "finished" : "aborted");
                if (plane_repo(r).count(bare(*last)) != 0)
                    must_finish(r, "install remove pkg " + *last);
            },
            {},
            disturb};
}

TEST(KillNineE2E, CommitRoad)
{
    run_road(commit_road("commit", 99, Disturb::kill));
}

TEST(KillNineE2E, RemoveRoad)
{
    run_road(remove_road("remove", 89, Disturb::kill));
}

// The other operations with a failover in place of the kill: with every
// rename only (SWDEPLOY_E2E_FULL_SUITE=1), a router each.
TEST(KillNineE2E, FailoverRoadsOfAddPrepareCommitRemove)
{
    if (!full_suite())
        GTEST_SKIP() << "SWDEPLOY_E2E_FULL_SUITE=1 runs them";
    for (const Road &road :
         {add_road("add-failover", 62, Disturb::failover), prepare_road("prepare-failover", 67, Disturb::failover),
          commit_road("commit-failover", 69, Disturb::failover),
          remove_road("remove-failover", 70, Disturb::failover)}) {
        SCOPED_TRACE(road.name);
        run_road(road);
    }
}

} // namespace
