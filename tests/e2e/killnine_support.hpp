// What the kill-nine router scenarios share (killnine_e2e_test.cpp, the
// disturbances at each rename of a state file; killnine_cut_e2e_test.cpp, the
// cuts once the plane was asked): the router's software as the plane records
// it, an operation run to its end, the disturbances and the extra package
// the deactivations and commits move.
#pragma once

#include "e2e_router.hpp"

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

namespace killnine
{

// The primary's install database.
extern const std::string kInstdb;
// How long an operation may take to resume and end after the kill.
constexpr uint64_t kResumeNs = 180 * e2e::kSec;

// SWDEPLOY_E2E_FULL_SUITE=1 asks for every case.
bool full_suite();

// A package name less its architecture and ".rpm".
std::string bare(std::string rpm);

// The plane's record of the router's software: the image's and the
// packages' RPMs of the default SDR's active and committed profiles.
struct Sets {
    std::set<std::string> active, committed;
    bool operator==(const Sets &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Sets &s);

Sets router_sets(const e2e::Router &r);
// The names of the plane's Zorv repository entries.
std::set<std::string> plane_repo(const e2e::Router &r);

// Runs one operation to its end through a new client; its console text.
std::string run_op(const e2e::Router &r, const std::string &words);
// `text` says operation `id` finished successfully.
bool finished(const std::string &text, int id);
// Runs one operation that must finish.
void must_finish(const e2e::Router &r, const std::string &words);

// What disturbs the primary at the chosen rename: its daemon killed (the
// launcher starts it again on the same RP), or a failover to the standby
// (the old primary comes back as the standby once the operation ended; the
// next case disturbs the RP that took over). The cut-off rows
// (killnine_cut_e2e_test.cpp) also take two failovers with the old
// primary's return between them (the operation ends on the RP it began on)
// and a reload of the whole system.
enum class Disturb { kill, failover, failover_twice, system_reload };

const std::string &other_rp(const std::string &rp);

// Waits until operation `id` ended on `rp`: "finished successfully",
// "aborted", or "" when it did not end in time; "none" when `may_be_unknown`
// and the RP that took over has no log of it once its daemon is idle.
std::string wait_end(const e2e::Router &r, const std::string &rp, int id, bool may_be_unknown);

// An optional package of its own, added once: the deactivation and commit
// scenarios activate and deactivate it.
extern const std::string kExtra;
void add_extra(e2e::Router &r);
// Prepares and activates it.
void activate_extra(e2e::Router &r);

} // namespace killnine
