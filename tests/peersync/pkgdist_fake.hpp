// A stand-in for the package-distribution calls that directory
// synchronisation and the add-id files make, with their signatures and
// behaviour as callers see it: a pull copies the file from the lead's
// directory into the node's and completes on the caller's loop; a send or a
// delete is recorded and completes on the caller's loop (when one is given),
// or is held when the test asks.
// Pulls are held until the test finishes them, so a test can look at what is
// in flight. Defined in the test program, these take the place of the
// distribution libraries' own.
#pragma once

#include "peersync_deps.h" // the calls and types it stands in for

#include <cstdint>
#include <string>
#include <vector>

namespace pkgdist_fake
{

struct Pull {
    std::string name;
    uint32_t file_type, loc, prio, xact;
};

struct Send {
    bool is_delete;
    std::vector<std::string> names;
    uint32_t loc, file_type, prio, xact, card_class;
};

void reset();
// Where pulls of a storage location come from and go to.
void set_dirs(uint32_t loc, const std::string &lead_dir, const std::string &node_dir);
// The call of the distribution after the next `after` ones returns `rc`
// instead of starting.
void refuse_next(uint64_t rc, uint32_t after = 0);
std::vector<Pull> pulls();
std::vector<Send> sends();
// Sends with a completion are held (true) until finish_sends instead of
// completing at once.
void hold_sends(bool hold);
// Completes every held send with `status` on its caller's loop, answered by
// one node (`nodes` 1) or by none (0); returns how many completed.
size_t finish_sends(uint64_t status, uint32_t nodes);
// How many sends are held.
size_t held_count();
// Completes every held pull with `status` (copying the file on success) on
// its caller's loop; returns how many completed.
size_t finish_pulls(uint64_t status = 0);

} // namespace pkgdist_fake
