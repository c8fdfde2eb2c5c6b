// The daemon's library inside the test process, with the doors to the
// outside (instmgr_ports) that a test takes replaced by recorders: what the
// daemon sent to the agents, queued for the plane, pushed to the other route
// processors, posted to the machine, timed, wrote to the operation log and
// the exits are kept in `sent`, and each recorder answers what the test set
// there. gl is reset here and nowhere else; the install log is read here.
#pragma once

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "core/ports.h"
#include "instmsg_wire.h"
#include "swd_test_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace swdtest
{
struct Push {
    std::vector<std::string> names;
    uint32_t type, prio, xact;
    bool has_cb;
};
struct Multicast {
    wirec_instmsg_mgr_msg msg; // decoded; released with the record
    uint32_t card_class;
    std::vector<uint32_t> dests;    // the nodes it goes to alone; {} for every agent of its class
    pkgdist_ctrl_mc_status_cb_t cb; // its completion, which the test may call
    void *ctx;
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

// What left the daemon through the recorders, and what they answer.
struct Sent {
    std::vector<Push> pushes;
    std::vector<Multicast> multicasts;
    std::vector<Queued> queued;
    std::vector<uint32_t> posted; // events the guard let through
    std::vector<int32_t> timers;  // seconds started; -1 for a stop
    std::vector<OpLine> op_lines; // with an op-log push as {'P', 0, "<pushed>"}
    std::vector<int> exits;
    uint64_t push_rc = 0;
    uint64_t mc_rc = 0;
    int32_t enqueue_rc = 0;
};
extern Sent sent;
// Starts a new record (the decoded multicasts released).
void clear_sent();

// The doors a fixture takes; the others keep their production entries.
enum Door : uint32_t {
    door_agents = 1u << 0, // agent_send; agent_nodes and node_name answer from gl's inventory
    door_plane = 1u << 1,  // plane_queue
    door_push = 1u << 2,   // rp_push, op_log_push; the clock runs x1000 (the writer's pause)
    door_timer = 1u << 3,  // timer_start, timer_stop
    door_post = 1u << 4,   // post, under the one-event-per-state guard
    door_log = 1u << 5,    // log: the lines are kept, the operation log is not written
    door_exit = 1u << 6,   // exit: the status is kept, the process goes on
    door_all = (1u << 7) - 1,
};

class DaemonFixture : public RootedTest
{
  protected:
    explicit DaemonFixture(uint32_t doors = door_all) : doors_(doors) {}
    void SetUp() override;
    void TearDown() override;
    // Registers with the request-context library what it keeps by address
    // for the process's life (the operation template): once per process.
    // A fixture whose library runs on a loop of its own registers there.
    virtual void register_library();

    // gl zeroed, keeping what the request-context library registered by its
    // address (the operation template and the online events).
    static void reset_gl();
    // The reset between tests: reset_gl. A fixture whose threads run across
    // its tests resets where they cannot race it and keeps their handles.
    virtual void reset_state() { reset_gl(); }
    // The install logs (every .log under /var/log/install), their lines
    // without time stamps, and the operation-log lines kept.
    std::string log() const;
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    std::vector<std::string> log_lines() const;
    std::string op_text() const;
    // The operation-log lines' texts one by one, and whether one of them is
    // `text` to the letter.
    static std::vector<std::string> op_texts();
    static bool op_logged(const std::string &text);
    // A running operation (op_in_progress set) with `op_id`.
    instmgr_fsm_operation *start_op(uint32_t op_id = 300);
    // The same with a node table of `ips`, armed for `msg_id`.
    instmgr_fsm_operation *start_op_with_nodes(const std::vector<uint32_t> &ips, uint32_t msg_id);
    // Gives `op` a node table of `ips`, every node idle.
    static void set_nodes(instmgr_fsm_operation *op, const std::vector<uint32_t> &ips);
    // Registers `entry` as the entry point of operation `action` for this
    // test; the row start-up registered comes back at TearDown. The entry
    // point start-up registered (NULL for an operation without a row).
    instmgr_op_entry_t replace_op_entry(uint32_t action, instmgr_op_entry_t entry);

  private:
    uint32_t doors_;
    std::vector<instmgr_op_kind> replaced_; // the rows as start-up registered them
};

// Enters `state` as the machine does: the entry hook (the state's time
// limit and checkpoint), then `entry`.
void enter_state(uint32_t state, void (*entry)(void *));

// A list of strings as the operation record holds it: calloc'd, each one
// strdup'd, NULL after the last; the record frees it.
char **heap_strings(const std::vector<std::string> &v);
// The first `n` strings of such a list (none for a NULL list, "" for a NULL
// entry).
std::vector<std::string> strings(char **v, uint32_t n);

// An agent's answer as it arrives.
wirec_instmsg_agt_msg answer(uint32_t msg_id, uint32_t op_id, uint64_t result = 0, const char *text = nullptr);
} // namespace swdtest
