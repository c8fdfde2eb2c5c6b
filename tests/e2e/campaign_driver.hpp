// A seeded fault campaign on a simulated router of four nodes: from a seed,
// a random sequence of install operations (add, prepare, activate with each
// restart type, deactivate, commit, remove, prepare clean), each perhaps met
// by a disturbance at a random moment after a line of the primary's daemon
// log (its daemon killed with SIGKILL, a failover, two failovers with the
// old primary's return between them, a line card down and up, a node
// reload, the system reload to the committed software, an operator's
// abort; from seed 300 on also at an operation's last moments, with the
// plane's answer held back, and a kill -9 of an RP's agent, the standby's
// followed by a failover). After every step the campaign checks the router
// against its own model (campaign_model.hpp); the first check that fails
// ends the run with the seed, the step and what was seen, so that the run
// replays.
#pragma once

#include <cstdint>
#include <string>

namespace campaign
{

// Runs `steps` steps of the campaign of `seed` on a router of its own number
// (claimed from `router` on), then checks that a prepare, an activation and
// a commit succeed. Test failures name the seed and the step.
void run(uint64_t seed, int steps, uint32_t router);

} // namespace campaign
