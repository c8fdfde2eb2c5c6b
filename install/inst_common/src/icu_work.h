// Private helpers of the bundle and image functions of libswcommon: reading
// a work file whole, and the one-second pause of retries.
#pragma once

#include <string>

namespace icu
{

// Reads the descriptor to its end into out; false on a read error.
bool read_all(int fd, std::string &out);

// Sleeps one second of the time-stamp clock.
void sleep_one_second();

} // namespace icu
