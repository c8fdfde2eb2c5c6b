// A daemon inside the test process: its global record on a reactor loop of
// the test's own, the request-context library and the state machine, a node
// root, router and run directory per test, and a plane the test scripts.
#pragma once

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "daemon_fixture.hpp"
#include "events_test_util.h"
#include "swd_test_support.h"
#include "tolv_instmgr.h"

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace peerstest
{
// What the daemon wrote through the operation log (level, console flag,
// text), taken from the log's port by the daemon fixture.
using swdtest::OpLine;
inline std::vector<OpLine> &op_lines = swdtest::sent.op_lines;

// One request as the plane received it.
struct PlaneRequest {
    uint32_t conn, kind, request_id;
    int32_t claimed_pid;
    std::string claimed_by;
    // The SDR header's fields when the kind carries one.
    std::optional<wirec_tolv_sdr_hdr> hdr;
    std::string sdr_name;
};

// How the scripted plane answers a command (kind 28, as adminexec sends it):
// the command's output, or its error text (the plane's errno 1). Called on
// the plane's thread.
struct CommandAnswer {
    std::string output;
    std::optional<std::string> error;
};
using Commands = std::function<CommandAnswer(const std::string &line)>;

// A scripted request's plain answer: its result (or errno) and error text;
// no answer at all when `result` is empty.
struct PlaneAnswer {
    std::optional<int64_t> result = 0;
    const char *errmsg = nullptr;
};

// What the handlers a test gives the scripted plane saw of its requests
// (`Seen`, with the request's `kind`) and how they answer (`Script`): the
// handlers record and read the answer on the plane's thread, the test sets
// the answer and reads the record on its own.
template <typename Seen, typename Script> class PlaneScript
{
  public:
    // Records `seen`; the answer in force.
    Script take(Seen seen)
    {
        std::lock_guard g(mu_);
        seen_.push_back(std::move(seen));
        return script_;
    }
    // The answer from now on, with the record emptied.
    void set(Script script)
    {
        std::lock_guard g(mu_);
        seen_.clear();
        script_ = std::move(script);
    }
    // Changes the answer in force; the record stays.
    template <typename Fn> void change(Fn fn)
    {
        std::lock_guard g(mu_);
        fn(script_);
    }
    void clear()
    {
        std::lock_guard g(mu_);
        seen_.clear();
    }
    std::vector<Seen> all() const
    {
        std::lock_guard g(mu_);
        return seen_;
    }
    std::vector<Seen> of(uint32_t kind) const
    {
        std::lock_guard g(mu_);
        std::vector<Seen> out;
        for (const Seen &s : seen_)
            if (s.kind == kind)
                out.push_back(s);
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    Script script_{};
};

class DaemonTest : public swdtest::DaemonFixture
{
  protected:
    // The operation log's lines are kept; the other doors stay open unless
    // a test takes them too.
    explicit DaemonTest(uint32_t doors = swdtest::door_log) : DaemonFixture(doors) {}
    void SetUp() override;
    void TearDown() override;
    void register_library() override;
    static evtest::LoopThread &process_reactor();

    // Runs fn on the reactor thread and waits for it.
    void on_reactor(std::function<void()> fn) { evtest::on_loop(reactor.loop(), std::move(fn)); }
    // How many times the install log holds the text.
    size_t count_logged(const std::string &text) const;
    // Waits (bounded) until the install log holds the text the given number
    // of times.
    bool wait_logged(const std::string &text, size_t times = 1);
    // A zeroed operation record in gl.fctx.
    instmgr_fsm_operation *start_op();
    // A fresh record (the one before it freed) of an operation `op_id` of
    // the one action `action`, at that action.
    instmgr_fsm_operation *one_action_op(uint32_t action, uint32_t op_id);
    // Waits (bounded) until the machine has ended the operation and freed
    // its record, as an abort posted to it does.
    bool wait_ended();
    // Waits (bounded) until `done` holds, the plane's loop and the reactor
    // each taking a turn between looks.
    bool wait_until(const std::function<bool()> &done);
    // The manual clock moves on by `seconds` and the request queue's limits
    // are looked at again; with `state_timers` the machine's timers too.
    void advance(uint64_t seconds, bool state_timers = false);
    // Seconds left on the machine's state timer, 0 when none runs.
    int64_t state_timer_left();

    // The scripted plane at the router's admin endpoint.
    void start_plane();
    // The daemon told it is SDR 1, "default-sdr".
    static void give_sdr_info();
    // The templates of the plane's install lock and of its release, which
    // the request-context library knows by their address in gl: registered
    // once per process, put back after gl's reset.
    static void register_lock_templates();
    // The scripted plane with `handlers` for their kinds, and the daemon
    // connecting to it as that SDR. The connection's first requests (profile
    // and version) are the caller's to wait for.
    void connect_sdr_plane(std::initializer_list<std::pair<uint32_t, tolv_instmgr_request_fn>> handlers);
    // The plane's answers to commands from now on (see Commands); without
    // them every command is refused as unsupported.
    void answer_commands(Commands fn);
    // The command lines the plane received, in order.
    std::vector<std::string> plane_commands();
    std::vector<PlaneRequest> plane_requests();
    bool wait_plane_requests(size_t n);
    // Closes every connection to the plane.
    void drop_plane_connections();

    std::optional<swdtest::ScopedEnv> run_dir;
    std::optional<swdtest::ScopedRouter> router;
    // The daemon's loop lives as long as the process, as in the daemon: the
    // request-context library is registered once and keeps its timers on it.
    // Its thread runs for the length of each test.
    evtest::LoopThread &reactor = process_reactor();
    evtest::LoopThread plane_loop{"plane"};
    tolv_instmgr_server_t *plane = nullptr;
    std::vector<uint32_t> plane_conns;
};

// A daemon test whose plane answers by a PlaneScript, and what it saw.
template <typename Seen, typename Script> class ScriptedPlaneTest : public DaemonTest
{
  protected:
    ScriptedPlaneTest(PlaneScript<Seen, Script> &script, uint32_t doors) : DaemonTest(doors), script_(script) {}
    std::vector<Seen> seen_of(uint32_t kind) { return script_.of(kind); }
    // Waits (bounded) until the plane has seen `n` requests of `kind`.
    bool wait_seen(uint32_t kind, size_t n = 1)
    {
        return wait_until([&] { return script_.of(kind).size() >= n; });
    }
    // The events the machine was posted (door_post), read on the reactor,
    // and a wait for the first.
    std::vector<uint32_t> posted()
    {
        std::vector<uint32_t> p;
        on_reactor([&] { p = swdtest::sent.posted; });
        return p;
    }
    bool wait_posted()
    {
        return wait_until([this] { return !posted().empty(); });
    }

  private:
    PlaneScript<Seen, Script> &script_;
};
} // namespace peerstest
