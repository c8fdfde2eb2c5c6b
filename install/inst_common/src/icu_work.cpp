// Reading work files whole and the retry pause (icu_work.h).
#include "icu_work.h"

#include "icu_proc.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace icu
{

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

void sleep_one_second()
{
    wrap_sleep(1000000000ULL);
}

} // namespace icu
