// Reading work files whole and the retry pause (icu_work.h).
#include "icu_work.h"

#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_runcmd.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace icu
{

// Collects a descriptor's bytes through short reads and interrupts, judges script checks by exit
// result before output, and waits between retries.
bool read_all(int fd, std::string &out)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(chunk, static_cast<size_t>(n));
    }
}

uint64_t script_check(const std::string &cmd)
{
    std::string out;
    uint64_t rc = inst_runcmd_output(cmd, out);
    if (rc != 0)
        return rc;
    // The runner drops the final line end, so the exact comparison also catches a "Failed" printed
    // with a newline.
    return out.empty() || out == "Failed" ? RC_INSTLIB_FAILED : 0;
}

void sleep_one_second()
{
    wrap_sleep(1000000000ULL);
}

} // namespace icu
