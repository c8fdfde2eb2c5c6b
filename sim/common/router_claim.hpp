// Router numbers (1..254) choose a simulated router's node addresses,
// multicast groups and run paths, so two routers of one number on a host hear
// each other's packets and share their paths. A number is claimed by a lock
// on its file in a folder of the claiming user's own (root's under /run),
// which no other user can take, and by a socket bound to its name in the
// host's abstract socket namespace, which earlier builds look for; both are
// held by open descriptors, so the claim lasts until the claiming process and
// the processes it forked without exec are gone. Any user can bind any
// abstract name: a socket there of another user (not root) is no claim. It
// covers the processes the claimer starts: a router that the holder of its
// number starts (a test that claimed the number, then runs simrouter) finds
// it already its own, the holder being found among its ancestors from the
// kernel's lists of sockets and descriptors.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace simcommon
{

// Where earlier builds claimed numbers with lock files: a file there is
// locked too while a number is claimed, so that their processes see the
// claim (a lock on it held by another user is no claim).
inline constexpr const char *kOldRouterClaimDir = "/tmp/swdtest-routers";

struct RouterClaim {
    bool claimed = false; // by this process now, or by one of its ancestors
    pid_t holder = 0;     // the process that holds it when not claimed (0: unknown, another user's)
    int error = 0;        // an errno value when the claim could not be tried
};

// Claims router number `number` for this process, or finds it claimed by an
// ancestor of this process.
RouterClaim claim_router_number(uint32_t number);

// Claims the first number from `wanted` on (wrapping after 254) that no
// process holds; 0 when every number is taken.
uint32_t claim_free_router(uint32_t wanted);

// The parent of process `pid`; 0 when it cannot be read.
pid_t parent_of(pid_t pid);

} // namespace simcommon
