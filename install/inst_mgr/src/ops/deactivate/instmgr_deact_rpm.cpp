// The bounded rpm removal test of the deactivate (see the header). The
// worker only runs rpm and hands back its status and output; the reactor
// owns the time limit, decides on the retry and calls the owner back.
#include "ops/deactivate/instmgr_deact_rpm.h"

#include "core/instmgr_daemon.h"
#include "generic/instmgr_child.h"
#include "generic/instmgr_prep_run.h"
#include "instcomm_rpmdb.h"
#include "noderoot.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace
{
constexpr int k_attempts = 2;
constexpr uint64_t k_busy_pause_ns = 1'000'000'000ull;

// One run of rpm: its wait status (-1 when it could not run or was killed)
// and the start of what it wrote.
struct Run {
    int status = -1;
    std::string out;
};

struct Pending {
    std::vector<std::string> argv;
    std::string log;
    std::function<bool()> wanted;
    std::function<void(instmgr_deact::RpmVerdict)> done;
    int attempt = 0;
    bool hung = false;
    std::shared_ptr<instmgr_child::ChildSlot> child;
    std::optional<swd::Worker<Run>> runner;
    std::optional<swd::Worker<uint64_t>> cleaner;
    treetimer_leaf_t *leaf = nullptr;

    ~Pending()
    {
        if (runner)
            runner->stop();
        if (cleaner)
            cleaner->stop();
        if (child)
            child->kill();
        treetimer_leaf_free(leaf);
    }
};

std::unique_ptr<Pending> g_pending;

void finish(instmgr_deact::RpmVerdict v)
{
    std::function<void(instmgr_deact::RpmVerdict)> done = std::move(g_pending->done);
    g_pending.reset();
    done(std::move(v));
}

// rpm's output goes to the command log, emptied first; a link there is
// refused and the output is still judged.
Run run_rpm(const std::vector<std::string> &argv, const std::string &log, instmgr_child::ChildSlot &child)
{
    Run r;
    instmgr_child::OutputFile out("rpm_cmd");
    if (out.fd() < 0)
        return r;
    r.status = child.run(argv, out.fd(), nullptr);
    r.out = out.read();
    if (int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644); fd >= 0) {
        if (::write(fd, r.out.data(), r.out.size()) < 0)
            INSTMGR_LOG("ERROR: failed to keep the rpm output in %s\n", log.c_str());
        ::close(fd);
    }
    return r;
}

// Removes the database's stale lock files, once more after a pause when a
// process still holds them. 0 when the database is free.
uint64_t clean_rpmdb(const swd::StopToken &stop)
{
    uint32_t in_use = 0;
    uint64_t rc = instcomm_check_rpmdb_sanity(&in_use);
    if (rc != 0 && in_use != 0) {
        INSTMGR_LOG("INFO: RPMDB in use. Delay and retry\n");
        if (stop.pause(k_busy_pause_ns))
            return rc;
        rc = instcomm_check_rpmdb_sanity(&in_use);
    }
    return rc;
}

void on_run_end(Run r);

// Starts the next run of rpm under the time limit. 0 or the errno value.
int launch()
{
    Pending &p = *g_pending;
    p.cleaner.reset();
    p.hung = false;
    ++p.attempt;
    p.child = std::make_shared<instmgr_child::ChildSlot>();
    p.runner.emplace();
    int err = p.runner->start(
        gl.reactor_loop,
        [argv = p.argv, log = p.log, child = p.child](const swd::StopToken &) { return run_rpm(argv, log, *child); },
        [](Run r) { on_run_end(std::move(r)); });
    if (err != 0)
        return err;
    const timespec limit = {instmgr_deact::k_rpm_limit_s, 0};
    return treetimer_leaf_start(p.leaf, &limit);
}

void on_cleaned(uint64_t rc)
{
    if (rc != 0) {
        INSTMGR_LOG("ERROR: RPMDB still in use. Unable to continue\n");
        finish({INSTMGR_RC_FAILED, ""});
        return;
    }
    if (int err = launch(); err != 0) {
        INSTMGR_LOG("ERROR: failed to start the rpm removal test: %d\n", err);
        finish({INSTMGR_RC_FAILED, ""});
    }
}

void on_run_end(Run r)
{
    Pending &p = *g_pending;
    treetimer_leaf_stop(p.leaf);
    p.runner.reset();
    // A run that ended by itself just as its time was up did not hang.
    if (!p.hung || r.status >= 0) {
        if (r.status == 0 || r.out.empty())
            finish({0, ""});
        else
            finish({INSTMGR_RC_FAILED, r.out});
        return;
    }
    const std::string cmd = prepchk::joined(p.argv);
    INSTMGR_LOG("ERROR! RPM CMD thread stalled more than %d s, database must be corrupted\n",
                instmgr_deact::k_rpm_limit_s);
    if (p.attempt >= k_attempts || !p.wanted()) {
        INSTMGR_LOG("ERROR: Unable to run command %s upon retry.\n", cmd.c_str());
        finish({INSTMGR_RC_FAILED, ""});
        return;
    }
    INSTMGR_LOG("INFO: Retrying command %s upon timeout.\n", cmd.c_str());
    p.cleaner.emplace();
    if (int err = p.cleaner->start(gl.reactor_loop, clean_rpmdb, [](uint64_t rc) { on_cleaned(rc); }); err != 0) {
        INSTMGR_LOG("ERROR: failed to start the rpm database check: %d\n", err);
        finish({INSTMGR_RC_FAILED, ""});
    }
}

} // namespace

namespace instmgr_deact
{
int start_rpm_test(std::vector<std::string> argv, const char *log, std::function<bool()> wanted,
                   std::function<void(RpmVerdict)> done)
{
    stop_rpm_test();
    treetimer_node_t *root = treetimer_tree_get_root(gl.timer_tree);
    treetimer_leaf_t *leaf =
        root != nullptr ? treetimer_leaf_new(gl.timer_tree, root, INSTMGR_TIMER_RPM, nullptr) : nullptr;
    if (leaf == nullptr)
        return errno != 0 ? errno : ENOMEM;
    g_pending = std::make_unique<Pending>();
    g_pending->argv = std::move(argv);
    g_pending->log = swd::root_path(log);
    g_pending->wanted = std::move(wanted);
    g_pending->done = std::move(done);
    g_pending->leaf = leaf;
    if (int err = launch(); err != 0) {
        g_pending.reset();
        return err;
    }
    return 0;
}

void stop_rpm_test()
{
    g_pending.reset();
}
} // namespace instmgr_deact

// The limit of a run: its rpm is killed, and the run's end decides on the
// retry.
extern "C" void instmgr_deact_rpm_timer_cb(treetimer_leaf_t *leaf, void *)
{
    if (!g_pending || g_pending->leaf != leaf || !g_pending->child)
        return;
    g_pending->hung = true;
    g_pending->child->kill();
}
