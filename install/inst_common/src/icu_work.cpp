// Work files of one call and small shell helpers (icu_work.h).
#include "icu_work.h"

#include "icu_proc.h"
#include "inst_safety.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace icu
{

WorkFile::WorkFile(const char *prefix)
{
    char path[PATH_MAX];
    int fd = inst_scratch_mkstemp(prefix, path, sizeof path);
    if (fd >= 0) {
        close(fd);
        path_ = path;
    }
}

WorkFile::~WorkFile()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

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

std::string q(const std::string &word)
{
    return swd::shell_quote(word);
}

void sleep_one_second()
{
    wrap_sleep(1000000000ULL);
}

} // namespace icu
