// A daemon inside the test process: its global record on a reactor loop of
// the test's own, the request-context library and the state machine, a node
// root, router and run directory per test, and a plane the test scripts.
#pragma once

#include "daemon_fixture.hpp"
#include "events_test_util.h"
#include "instmgr_daemon.h"
#include "instmgr_fsm_op.h"
#include "swd_test_support.h"
#include "tolv_instmgr.h"

#include <functional>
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
    // Waits (bounded) until the machine has ended the operation and freed
    // its record, as an abort posted to it does.
    bool wait_ended();

    // The scripted plane at the router's admin endpoint.
    void start_plane();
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
} // namespace peerstest
