// A seeded fault campaign on a simulated router of four nodes: from a seed,
// a random sequence of install operations (add, prepare, activate with each
// restart type, deactivate, commit, remove, prepare clean; from seed 300 on
// also verify, extract and remove of the inactive packages), each perhaps
// met by a disturbance at a random moment of its road (its daemon killed
// with SIGKILL, failovers, a line card down and up, a node reload or away
// for a minute, the system reload to the committed software, an operator's
// abort; from seed 300 on also a freeze of a process, an agent's crash at
// its next message, a plane request dropped or answered late, a damaged
// file of the standby's install database before a failover, ...). After
// every step the campaign holds the operation's end, as the client was told
// it and as its log holds it, and the router to its own model
// (campaign_model.hpp); the first check that fails ends the run with the
// seed, the step, the steps before it and the line that replays it. Each
// step draws its numbers from a stream of its own, so that a seed's steps
// do not fork on what the router did.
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
