// The process environment as the system reads it. The variables that place
// a process (node root, run directory, router configuration) are read at
// every use, on any thread. setenv is not safe beside a getenv of another
// thread: adding a variable may move the table a reader is walking. A
// process that changes them while its threads run (a test giving each case
// a root or router of its own) changes them here, under the lock its
// readers take.
#pragma once

#include "platform_api.h"

#include <optional>
#include <string>

namespace swd
{

// The variable's value; nothing when it is not set.
PLATFORM_API std::optional<std::string> env(const char *name);
// The value when it is set and not empty, else `fallback`.
PLATFORM_API std::string env_or(const char *name, const std::string &fallback = "");
// Sets the variable to `value`, or removes it (nothing).
PLATFORM_API void set_env(const char *name, const std::optional<std::string> &value);

} // namespace swd
