// Faults the agent injects on purpose so that the daemon's failure paths can
// be exercised: rules with a selector (message id, op id, sub-operation),
// a count and a skip, written as "<kind> [key=value ...]" words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace swagent
{

struct FaultRule {
    std::string kind;            // refuse, fail-after, silent, crash, disk, ...
    std::optional<uint32_t> msg; // none: every message ("msg=*")
    std::optional<uint32_t> op;
    std::optional<uint32_t> seq;
    int64_t count = -1;                                      // firings left; -1: always
    uint32_t after = 0;                                      // matches still to skip
    std::vector<std::pair<std::string, std::string>> params; // the other words; a bare word has an empty value
    bool operator==(const FaultRule &) const = default;

    const std::string *param(std::string_view key) const;
    bool has(std::string_view key) const { return param(key) != nullptr; }
    // The parameter as a number (decimal or 0x hex); fallback when absent or
    // not a number.
    uint64_t number(std::string_view key, uint64_t fallback = 0) const;
    bool spent() const { return count == 0; }
};

// Parses "<kind> key=value ..." (a value may be written in double quotes).
// nullopt with the reason for an unknown kind or a bad selector.
std::optional<FaultRule> parse_fault(std::string_view text, std::string *error = nullptr);
// The rule written back in the same form.
std::string print_fault(const FaultRule &rule);

// Kinds the dispatcher applies to every message; the others are consulted by
// the handler of the check they change (disk, selftest, verify, mask, ...).
bool is_message_fault(std::string_view kind);

// The rules of the given kind that fire for this message, in the order they
// were added. Counts and skips are updated in `rules`; the caller saves them
// before the faults act, so that a fault that kills the agent fires once.
std::vector<FaultRule> fire_faults(std::vector<FaultRule> &rules, std::string_view kind, uint32_t msg, uint32_t op,
                                   uint32_t seq, bool *changed);

} // namespace swagent
