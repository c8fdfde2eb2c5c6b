// Private helpers of the bundle and image functions of libswcommon: reading
// a work file whole, the answer of an install-script check, and the
// one-second pause of retries.
#pragma once

#include <cstdint>
#include <string>

namespace icu
{

// Reads the descriptor to its end into out; false on a read error.
bool read_all(int fd, std::string &out);

// Runs an install-script check that prints "Failed" when it fails and any
// other non-empty text when it passes. The answer is read whole, however long
// a passing one is. Gives 0 for a pass, the runner's failure when the command
// failed, and the generic failure for an empty answer or "Failed".
uint64_t script_check(const std::string &cmd);

// Sleeps one second of the time-stamp clock.
void sleep_one_second();

} // namespace icu
