// The fixture of the reply tests: a daemon in the test process (the peers'
// fixture) whose operation log, posted events, alarm changes, node disk
// checks and SMU base checks are taken by the test.
#pragma once

#include "peers_fixture.hpp"

#include "generic/instmgr_fsm_generic.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace repliestest
{
using peerstest::op_lines;

// Events posted to the machine (the one-event-per-state guard applies).
extern std::vector<uint32_t> posted;
// Alarm changes: node id, declared.
extern std::vector<std::pair<uint32_t, uint32_t>> faults;
// Texts of the nodes' disk checks started.
extern std::vector<std::string> zorv_checks;
extern int disk_prechecks;
// Package name -> 1 base of the SMU it is checked against, 0 not, -1 the
// check fails.
extern std::map<std::string, int> base_checks;

inline auto *const k_handle = reinterpret_cast<tolv_instmgr_handle_t *>(0x1);

class RepliesTest : public peerstest::DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        posted.clear();
        faults.clear();
        zorv_checks.clear();
        disk_prechecks = 0;
        // The install script's stand-in: no package belongs to an SP.
        root.write("/pkg/bin/swtasks.sh", "get_sp_rpms_from_input() { :; }\n");
    }
    // An operation record waiting on the plane, its steps and packages set.
    instmgr_fsm_operation *op_with(std::vector<uint32_t> actions, std::vector<std::string> pkgs = {})
    {
        instmgr_fsm_operation *op = start_op();
        on_reactor([&] {
            for (size_t i = 0; i < actions.size(); ++i)
                op->fsm_input.action[i] = actions[i];
            op->fsm_input.action_cnt = static_cast<uint32_t>(actions.size());
            op->fsm_input.pkgs = swdtest::heap_strings(pkgs);
            op->fsm_input.pkg_repos = static_cast<uint32_t *>(calloc(pkgs.size() + 1, sizeof(uint32_t)));
            op->fsm_input.pkg_cnt = static_cast<uint32_t>(pkgs.size());
            instcm_evt_enqueue(&gl.tolv_instmgr_online, &op->cxt, [](instcm_cxt *, instcm_evt *) { return 1; });
        });
        return op;
    }
    bool queued(instmgr_fsm_operation *op)
    {
        bool q = false;
        on_reactor([&] { q = op->cxt.evt_p != nullptr; });
        return q;
    }
};
} // namespace repliestest
