// The primary RP's daemon killed with SIGKILL right after it renamed a state
// file into its install database: "operation_checkpoint", "prepare_chkpt"
// or "operation_id.txt" (seen with inotify on RP0's instdb). The launcher
// starts it again; within a bound the operation has resumed to its success or
// ended aborted, every state file on both RPs is whole (a temporary left
// beside it is allowed, a torn file never), every node holds one set, and the
// next operation succeeds. One router per road (add, prepare, activate); each rename
// of a file is a case: the first and the last of each file, or every one
// with SWDEPLOY_E2E_FULL_SUITE=1. A first run without a kill counts them.
#include "e2e_router.hpp"
#include "instmgr_chkpt_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace
{

using e2e::Client;
using e2e::Router;

const std::string kInstdb = "/var/log/install/instdb";
const char *const kFiles[] = {"operation_checkpoint", "prepare_chkpt", "operation_id.txt"};
// How long an operation may take to resume and end after the kill.
constexpr uint64_t kResumeNs = 180 * e2e::kSec;

bool full_suite()
{
    const char *v = std::getenv("SWDEPLOY_E2E_FULL_SUITE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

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
    for (const std::string &node : {e2e::kRp0, e2e::kRp1, e2e::kLc0, e2e::kLc1}) {
        std::string answer = r.sim().agent(node, "status").value_or("");
        size_t at = answer.find("active ");
        sets.insert(at == std::string::npos ? "?" : answer.substr(at, answer.find('\n', at) - at));
    }
    return sets;
}

// Runs one operation to its end through a new client; its console text.
std::string run_op(const Router &r, const std::string &words)
{
    Client c(r);
    if (!c.connected())
        return "";
    c.start(words + " synchronous");
    return c.until_release();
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
};

bool finished(const std::string &text, int id)
{
    return text.find("Install operation " + std::to_string(id) + " finished successfully\n") != std::string::npos;
}

void run_road(const Road &road)
{
    Router r(road.router, 5, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    if (road.setup) {
        ASSERT_NO_FATAL_FAILURE(road.setup(r));
    }
    const std::string instdb0 = r.root(e2e::kRp0) + kInstdb;

    // The renames of one operation that nothing disturbs.
    std::map<std::string, int> counts;
    {
        const std::string words = road.words(r, 0);
        RenameWatch w(instdb0);
        int id = r.last_op_id() + 1;
        std::string text = run_op(r, words);
        ASSERT_TRUE(finished(text, id)) << text;
        ASSERT_TRUE(e2e::eventually([&] { return r.op_log(id).find("Ending operation") != std::string::npos; }));
        counts = w.counts();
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

    int i = 0;
    for (const auto &[file, k] : cases) {
        ++i;
        SCOPED_TRACE(road.name + ": kill after rename " + std::to_string(k) + " of " + file);
        const std::string words = road.words(r, i);
        const int id = r.last_op_id() + 1;
        const uint32_t starts = r.sim().status()->proc("daemon", e2e::kRp0)->starts;
        {
            RenameWatch w(instdb0);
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
            ASSERT_TRUE(r.sim().call("daemon " + e2e::kRp0 + " kill -9", &err)) << err;
        }
        // The launcher starts it again; it resumes or aborts the operation
        // and ends it. Killed before the operation's first checkpoint (right
        // after its id was taken), the daemon that comes back has nothing to
        // resume: it ends the operation's log as one a reload cut off and
        // frees the plane's lock.
        ASSERT_EQ(r.sim().wait(e2e::kRp0, "daemon-starts>=" + std::to_string(starts + 1), kResumeNs), "");
        std::string outcome;
        bool ended = e2e::eventually(
            [&] {
                std::string text = r.op_log(id);
                // An add's abort ends without the "aborted" line (its
                // handler marks the operation, not the default one).
                if (text.find("Ending operation " + std::to_string(id)) == std::string::npos)
                    return false;
                outcome = finished(text, id) ? "finished successfully" : "aborted";
                return true;
            },
            kResumeNs);
        const std::string log = r.daemon_log();
        ASSERT_TRUE(ended) << r.op_log(id) << "\n---- daemon log:\n"
                           << log.substr(log.size() - std::min<size_t>(log.size(), 8000));
        const bool succeeded = outcome == "finished successfully";
        std::printf("[ road %s ] kill after rename %d of %s: operation %d %s\n", road.name.c_str(), k, file.c_str(), id,
                    outcome.c_str());
        std::fflush(stdout);

        for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
            for (const char *f : kFiles) {
                std::string path = r.root(rp) + kInstdb + "/" + f;
                if (access(path.c_str(), F_OK) == 0) {
                    EXPECT_TRUE(whole(f, swdtest::read_file(path))) << rp;
                }
            }
        EXPECT_TRUE(e2e::eventually([&] { return active_sets(r).size() == 1; }))
            << "the nodes hold different sets: " << testing::PrintToString(active_sets(r));
        ASSERT_NO_FATAL_FAILURE(road.next(r, succeeded));
    }
}

// Adds: each case adds a package of its own from RP0's disk; the next
// operation adds another.
TEST(KillNineE2E, AddRoad)
{
    int made = 0;
    auto add_new = [&made](Router &r) {
        return "install add source /misc/disk1 " + r.onto_disk(r.build_package("zorv-kill-" + std::to_string(++made)));
    };
    Road road{"add",
              91,
              {},
              [&](Router &r, int) { return add_new(r); },
              [&](Router &r, bool) {
                  int id = r.last_op_id() + 1;
                  std::string text = run_op(r, add_new(r));
                  EXPECT_TRUE(finished(text, id)) << text;
              }};
    run_road(road);
}

// Prepares of the new fibd: after one that succeeded the next operation is
// the prepare clean; after one that aborted the prepare again, then the clean.
TEST(KillNineE2E, PrepareRoad)
{
    const std::string rpm = e2e::node_package("quilvane-fibd", "1.1");
    ASSERT_FALSE(rpm.empty());
    auto clean = [](Router &r) {
        int id = r.last_op_id() + 1;
        std::string text = run_op(r, "install prepare clean");
        EXPECT_TRUE(finished(text, id)) << text;
    };
    Road road{"prepare", 93,
              [&](Router &r) {
                  int id = r.last_op_id() + 1;
                  std::string text = run_op(r, "install add source /misc/disk1 " + r.onto_disk(rpm));
                  ASSERT_TRUE(finished(text, id)) << text;
              },
              [](Router &, int) { return "install prepare pkg 0 " + e2e::kFibdNew; },
              [&](Router &r, bool succeeded) {
                  if (!succeeded) {
                      int id = r.last_op_id() + 1;
                      std::string text = run_op(r, "install prepare pkg 0 " + e2e::kFibdNew);
                      EXPECT_TRUE(finished(text, id)) << text;
                  }
                  clean(r);
              }};
    run_road(road);
}

// Activations of the next release of fibd (each case adds and prepares its
// own, 1.2, 1.3, ...): after one that succeeded the next operation is the
// commit; after one that aborted, the prepare clean (or nothing to clean).
TEST(KillNineE2E, ActivateRoad)
{
    auto prepare_release = [](Router &r, int i) {
        const std::string version = "1." + std::to_string(i + 1);
        const std::string rpm = e2e::node_package("quilvane-fibd", version);
        int id = r.last_op_id() + 1;
        std::string text = run_op(r, "install add source /misc/disk1 " + r.onto_disk(rpm));
        EXPECT_TRUE(finished(text, id)) << text;
        text = run_op(r, "install prepare pkg 0 quilvane-fibd-" + version + "-r701");
        EXPECT_TRUE(finished(text, id + 1)) << text;
        return std::string("install activate noprompt");
    };
    Road road{"activate", 94, {}, prepare_release, [](Router &r, bool succeeded) {
                  int id = r.last_op_id() + 1;
                  std::string text = run_op(r, succeeded ? "install commit" : "install prepare clean");
                  EXPECT_TRUE(finished(text, id) || (!succeeded && text.find("No pending install prepare operation "
                                                                             "found") != std::string::npos))
                      << text;
              }};
    run_road(road);
}

} // namespace
