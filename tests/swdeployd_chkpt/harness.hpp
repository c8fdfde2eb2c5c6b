// The daemon's library with its outside calls taken by the test: what the
// daemon pushed, multicast, queued, posted, timed and wrote to the
// operation log is recorded here, and each call answers what the test set.
#pragma once

#include "instmgr_daemon.h"
#include "instmgr_fsm_op.h"
#include "instmsg_wire.h"
#include "swd_test_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace chkpttest
{
struct Push {
    std::vector<std::string> names;
    uint32_t type, prio, xact;
    bool has_cb;
};
struct Multicast {
    wirec_instmsg_mgr_msg msg; // decoded; released by the harness
    uint32_t card_class;
    std::vector<uint32_t> dests;
};
struct Queued {
    instcm_cb_t cb;
    uint32_t timeout_s;
};
struct OpLine {
    char level;
    uint32_t console;
    std::string text;
};

struct Record {
    std::vector<Push> pushes;
    std::vector<Multicast> multicasts;
    std::vector<Queued> queued;
    std::vector<uint32_t> posted; // events the guard let through
    std::vector<int32_t> timers;  // seconds started; -1 for a stop
    std::vector<OpLine> op_lines;
    uint64_t push_rc = 0;
    uint64_t mc_rc = 0;
    int32_t enqueue_rc = 0;
};
extern Record rec;
// Starts a new record (the decoded multicasts released).
void clear_record();

// A node root per test, gl cleared, the clock scaled so that the writer's
// pause after a push is short.
class DaemonLib : public swdtest::RootedTest
{
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string log() const;
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    // The lines of the install log, each without its time stamp.
    std::vector<std::string> log_lines() const;
    // A running operation (op_in_progress set) with `op_id`.
    instmgr_fsm_operation *start_op(uint32_t op_id = 300);
    // The same with a node table of `ips`, armed for `msg_id`.
    instmgr_fsm_operation *start_op_with_nodes(const std::vector<uint32_t> &ips, uint32_t msg_id);
    std::string op_text() const;
    bool posted(uint32_t ev) const;
};

wirec_instmsg_agt_msg answer(uint32_t msg_id, uint32_t op_id, uint64_t result = 0, const char *text = nullptr);
} // namespace chkpttest
