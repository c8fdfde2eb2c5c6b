#include "core_harness.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "core/instmgr_log.h"
#include "instcm.h"
#include "instcomm_sync.h"
#include "pkgdist_fake.hpp"
#include "swd/cptr.hpp"
#include "treetimer.h"
#include "tstamp.h"

#if defined(__SANITIZE_ADDRESS__)
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace oplogtest
{
namespace
{

struct EntryState {
    std::mutex mu;
    uint64_t rc = 0;
    std::string text;
};
EntryState &entry_state()
{
    static EntryState s;
    return s;
}

// The test's entry point of every operation: reports its words and gives
// the result set by the test.
uint64_t entry(wirec_instcmd_install_operation_start *req, char *err, uint32_t len)
{
    std::string line = "entry";
    for (uint32_t i = 0; i < req->argc; ++i)
        line += std::string(" ") + req->argv[i];
    line += " sync=" + std::to_string(gl.sync_op) + " nooptim=" + std::to_string(gl.no_optim_add);
    uint64_t rc;
    {
        std::lock_guard lk(entry_state().mu);
        rc = entry_state().rc;
        snprintf(err, len, "%s", entry_state().text.c_str());
        entry_state().rc = 0;
        entry_state().text.clear();
    }
    entries().push(line);
    return rc;
}

capitest::LoopThread *g_reactor = nullptr;

// The core's reactor and service threads run as long as the process and log
// from their timers: like the daemon, the program ends with _Exit.
[[maybe_unused]] const bool g_exit_after_results = (swdtest::exit_after_results(), true);

// The parts of the daemon's start-up these tests need, once per process;
// the threads live as long as the process.
void start_core()
{
    static std::once_flag once;
    std::call_once(once, [] {
        tstamp_set_scale(1000);
        g_reactor = new capitest::LoopThread();
        gl.reactor_loop = g_reactor->loop();
        gl.timer_tree = treetimer_tree_new(0, 0);
        g_reactor->run([] {
            reactor_attach_tree_timer(gl.reactor_loop, gl.timer_tree, instmgr_timer_cb, nullptr, 0, 0, nullptr);
        });
        ASSERT_EQ(instmgr_service_init(), 0u);
        g_reactor->run([] {
            instcomm_rp_sync_init(nullptr, gl.reactor_loop);
            instcomm_rp_sync_set_dir(2, "/var/log/install/instdb/", 1);
        });
    });
}

} // namespace

namespace
{
std::unique_ptr<capitest::Events> g_entries;
}

capitest::Events &entries()
{
    return *g_entries;
}

void set_entry_result(uint64_t rc, const std::string &text)
{
    std::lock_guard lk(entry_state().mu);
    entry_state().rc = rc;
    entry_state().text = text;
}

void CoreTest::register_library()
{
    static bool started = false;
    swdtest::make_dirs(root.path("/var/log/install/instdb/log"));
    start_core();
    if (!started) {
        // The service thread has its server handle before it logs this;
        // the first reset waits for it.
        ASSERT_TRUE(wait_log("INSTMGR Service started...\n"));
        ASSERT_NE(gl.server_hdl, nullptr);
        started = true;
    }
}

void CoreTest::reset_state()
{
    on_reactor([] {
        std::lock_guard lk(swd::instcmd_mutex);
        auto before = std::make_unique<instmgr_gl_t>(gl);
        reset_gl();
        gl.reactor_loop = before->reactor_loop;
        gl.timer_tree = before->timer_tree;
        gl.service_reactor = before->service_reactor;
        gl.service_thread = before->service_thread;
        gl.server_hdl = before->server_hdl;
        gl.ringlog_hdl = before->ringlog_hdl;
        gl.show_command_tmpl = before->show_command_tmpl;
        gl.check_n_set_op_tmpl = before->check_n_set_op_tmpl;
        gl.unset_op_tmpl = before->unset_op_tmpl;
        gl.issu_role = 1;
        // Nor does the core remember an earlier test's client.
        swd::instcmd_note_starter(nullptr);
    });
}

void CoreTest::SetUp()
{
    DaemonFixture::SetUp();
    // The gate starts the test's entry point in place of each operation's.
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i)
        if (instmgr_op_kinds[i].entry != nullptr)
            replace_op_entry(instmgr_op_kinds[i].action, entry);
    tstamp_set_scale(1000);
    g_entries = std::make_unique<capitest::Events>();
    run_dir = std::make_unique<swdtest::ScopedEnv>("SWDEPLOY_RUN_DIR", root.path("/run"));
    pkgdist_fake::reset();
    instmgr_log_clear_offline_buffer();
    xml_reload_sdr = 0;
}

void CoreTest::TearDown()
{
    client.reset();
    if (gl.server_started != 0) {
        instmgr_server_deactivate(gl.server_hdl);
        gl.server_started = 0;
    }
    // The operation of run_operation is the test's own, not the library's.
    if (gl.fctx == &op)
        gl.fctx = nullptr;
    DaemonFixture::TearDown();
}

void CoreTest::on_reactor(std::function<void()> fn)
{
    g_reactor->run(std::move(fn));
}

std::string CoreTest::install_log() const
{
    std::string path = root.path("/var/log/install/") + program_invocation_short_name + ".log";
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

size_t CoreTest::log_count(const std::string &text) const
{
    std::string log = install_log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + text.size()))
        ++n;
    return n;
}

bool CoreTest::wait_log(const std::string &text, size_t count) const
{
    swd::UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    inotify_add_watch(fd.get(), root.path("/var/log/install").c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    // At most 150 quiet rounds of 200 ms, or 5000 changes of the log: a
    // guard against a daemon that never writes the line (quiet, or busy with
    // other lines), counted without reading a clock.
    for (int quiet = 0, changes = 0; log_count(text) < count;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            if (++quiet == 150)
                return false;
        } else {
            if (++changes == 5000)
                return false;
            char buf[4096];
            while (read(fd.get(), buf, sizeof buf) > 0) {
            }
        }
    }
    return true;
}

bool CoreTest::advance_until(const std::function<bool()> &done, uint64_t step_ns) const
{
    swd::UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    inotify_add_watch(fd.get(), root.path("/var/log/install").c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    for (int step = 0; step < 1500; ++step) {
        if (done())
            return true;
        tstamp_advance_ns(step_ns);
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[4096];
            while (read(fd.get(), buf, sizeof buf) > 0) {
            }
        }
    }
    return done();
}

std::string CoreTest::op_log(uint32_t id) const
{
    std::string path = swd::instmgr_op_log_path(id);
    return access(path.c_str(), F_OK) == 0 ? swdtest::read_file(path) : "";
}

void CoreTest::connect_client()
{
    gl.my_ip = 0x7f000001;
    ASSERT_EQ(instmgr_server_start(), 0u);
    client = another_client();
}

std::unique_ptr<capitest::Child> CoreTest::another_client()
{
    // The server drops a connection whose handshake is not done within its
    // idle limit (15 s of the clock, a real wait worked out when it accepts).
    // At the core's scale that is 15 ms, which a loaded host misses: the
    // client then connects again and what it sent meanwhile is lost. The
    // clock stands still until the server has taken the client.
    tstamp_set_manual(tstamp_get_stamp_fast());
    const size_t connected = log_count(" connected to instmgr server, status=0\n");
    auto c = std::make_unique<capitest::Child>(std::vector<std::string>{OPLOG_CLIENT_BIN});
    EXPECT_TRUE(c->started());
    EXPECT_EQ(c->expect("connect"), "connect 0");
    EXPECT_TRUE(wait_log(" connected to instmgr server, status=0\n", connected + 1));
    tstamp_set_scale(1000);
    // Timers armed meanwhile wait the unscaled time: they look at the
    // clock again.
    on_reactor([] {
        treetimer_tree_recheck(gl.timer_tree);
        treetimer_tree_recheck(instcm_gl.tree);
    });
    return c;
}

void CoreTest::attach_client(const std::string &words)
{
    client->send("start 0 " + words);
    ASSERT_EQ(entries().next("entry").rfind("entry install", 0), 0u);
    std::lock_guard lk(swd::instcmd_mutex);
    ASSERT_NE(gl.instcmd_hdl, nullptr);
}

void CoreTest::run_operation(uint32_t op_id)
{
    op = instmgr_fsm_operation{};
    op.has_fsm_lock = 1;
    gl.operation_id = op_id;
    gl.fctx = &op;
    gl.op_in_progress = 1;
}

} // namespace oplogtest
