// The node agent's own state: what survives its restart (committed and boot
// sets, prepare store, software-change records, cached replies, fault rules,
// the last SDR profile) and its text form in <root>/var/lib/swagent/state.
#pragma once

#include "agent_faults.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swagent
{

enum class Phase : uint32_t { begun = 1, gone = 2, ended = 3, rolled_back = 4 };

// Steps of the switch at SWC_GO, each marked done once it has run, so that a
// restarted agent resumes a switch at its first step not done.
enum StepBit : uint32_t {
    step_ldpath = 1u << 0,  // the new load-path file is written
    step_view = 1u << 1,    // the changed links of the view are laid
    step_restart = 1u << 2, // the impacted node processes are restarted
};

struct ImpactedProc {
    std::string name;
    uint32_t code = 0;
    bool operator==(const ImpactedProc &) const = default;
};

// One sub-operation of a running software change.
struct ChangeRecord {
    uint32_t op_id = 0;
    uint32_t seq = 0;
    bool activate = true;
    uint32_t restart_type = 0;
    bool force = false;
    std::vector<std::string> names; // as the request named them
    Phase phase = Phase::begun;
    std::vector<std::string> installed; // RPMs installed at BEGIN (NAME-VERSION-RELEASE.ARCH)
    std::string prev_ldpath;
    std::string new_ldpath;
    std::vector<ImpactedProc> impacted;
    bool restart_manager = false;
    bool restart_agent = false;
    uint32_t steps_done = 0;
    bool operator==(const ChangeRecord &) const = default;
};

// An encoded reply already sent, kept so that a repeated request gets the
// same answer instead of a second execution.
struct CachedReply {
    uint32_t op_id = 0;
    uint32_t msg_id = 0;
    uint32_t seq = 0;
    std::string bytes;
    bool operator==(const CachedReply &) const = default;
};

struct ServicePack {
    std::string name;
    std::vector<std::string> rpms;
    bool operator==(const ServicePack &) const = default;
};

struct PreparedFile {
    std::string name; // relative name in the prepare store
    std::string md5;
    bool operator==(const PreparedFile &) const = default;
};

struct AgentState {
    std::string committed;   // load-path string
    std::string boot;        // load path the next boot applies; empty: none
    std::string reload_kind; // "install", "committed", ... ; empty: none pending
    uint32_t reload_op = 0;
    uint32_t reload_done_op = 0; // the install operation whose reload a boot of the node carried out last
    std::vector<ServicePack> service_packs;
    uint32_t prepared_op = 0;
    std::vector<PreparedFile> prepared;
    std::vector<uint32_t> aborted_prepares;
    std::vector<ChangeRecord> changes;
    uint32_t cache_op = 0; // the operation whose replies are cached
    std::vector<CachedReply> replies;
    uint32_t verify_op = 0;            // a verify of this op is running
    uint32_t restart_requested_op = 0; // the agent exits to be restarted for this op
    uint32_t undone_op = 0;            // the node's boot undid this op's switched change
    std::string sdr_profile;           // encoded profile of the last SYSTEM_STATUS
    bool profiles_equal = false;
    std::vector<FaultRule> faults;
    bool operator==(const AgentState &) const = default;

    ChangeRecord *find_change(uint32_t op_id, uint32_t seq);
    const CachedReply *find_reply(uint32_t op_id, uint32_t msg_id, uint32_t seq) const;
    // Keeps the reply; a reply of another operation than the cached one
    // clears the cache first.
    void cache_reply(uint32_t op_id, uint32_t msg_id, uint32_t seq, std::string bytes);
    // Forgets the cached answers to `msg_id` (the work is to be done anew).
    void drop_replies(uint32_t msg_id);
};

// The text form: one "key value" line per item, values escaped so that a
// name never breaks a line.
std::string print_state(const AgentState &state);
std::optional<AgentState> parse_state(const std::string &text, std::string *error = nullptr);

// <root>/var/lib/swagent/state. Saving writes a temporary file, syncs it and
// renames it over the old one. 0 or an errno value.
std::string state_path();
int save_state(const AgentState &state);
// The saved state, an empty one when there is none; nullopt (with the reason)
// when the file cannot be read or parsed.
std::optional<AgentState> load_state(std::string *error = nullptr);

} // namespace swagent
