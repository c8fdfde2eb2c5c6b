// The daemon core in the test process: its reactor thread with the timer
// tree, the service thread with the command-client server, the request
// contexts and directory synchronisation (pushes recorded by the
// distribution stand-in), started once; every test gets its own node root,
// run directory and a clean gl (the daemon fixture's, keeping the core's
// threads and handles). Time runs 1000 times faster.
#pragma once

#include "capi_test_util.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "daemon_fixture.hpp"
#include "instmgr_server.h"
#include "swd_test_support.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oplogtest
{

// What the test's stand-ins of the operation entry points saw: one line
// "entry <word>..." per call.
capitest::Events &entries();
// Result the next entry point gives (0 handed over) and its refusal text.
void set_entry_result(uint64_t rc, const std::string &text = "");

class CoreTest : public swdtest::DaemonFixture
{
  protected:
    // Every door keeps its production entry.
    CoreTest() : DaemonFixture(0) {}
    void SetUp() override;
    void TearDown() override;
    // Starts the core once per process.
    void register_library() override;
    // On the reactor, under the command-client lock: gl reset, the core's
    // threads, handles and templates kept.
    void reset_state() override;

    // Runs fn on the reactor thread and waits for it.
    static void on_reactor(std::function<void()> fn);
    // The process's install log under this test's root.
    std::string install_log() const;
    size_t log_count(const std::string &text) const;
    // Waits (inotify on the log directory) until the install log holds
    // `text` `count` times; false when the guard passes first.
    bool wait_log(const std::string &text, size_t count = 1) const;
    // With the clock manual: moves it on by `step_ns` at a time, each time
    // giving the daemon's threads a moment (until the log changes, at most
    // 20 ms), until `done` holds; false when it does not within 1500 steps.
    bool advance_until(const std::function<bool()> &done, uint64_t step_ns) const;
    // The log of operation `id`.
    std::string op_log(uint32_t id) const;

    // Activates the server and starts a client process connected to it.
    void connect_client();
    // One more client process, connected to the active server.
    std::unique_ptr<capitest::Child> another_client();
    // Sends an operation start of `words` and waits until the stand-in
    // entry point took it: the client is then gl.instcmd_hdl.
    void attach_client(const std::string &words);
    // An operation in progress with this record (has_fsm_lock set).
    void run_operation(uint32_t op_id);

    instmgr_fsm_operation op{};
    std::unique_ptr<capitest::Child> client;
    std::unique_ptr<swdtest::ScopedEnv> run_dir;
};

} // namespace oplogtest
