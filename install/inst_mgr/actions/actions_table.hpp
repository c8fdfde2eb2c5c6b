// The command table of the action library: one row per command number.
#pragma once

#include <cstdint>

namespace swd::actions
{

enum class Handler { add, prepare, activate, activate_prepared, commit, verify, deactivate, remove, update, extract };

struct Command {
    const char *name;   // "INSTALL_ADD_CMD"
    const char *prefix; // path below the action root
    const char *suffix; // fixed last element, or nullptr: the caller's text follows the prefix
    Handler handler;
    const char *case_line; // the handler's log line for this command, or nullptr
};

// Rows 0 to 57; nullptr above.
const Command *command(uint32_t cmd);

} // namespace swd::actions
