// Work files of one call and small shell helpers (icu_work.h).
#include "icu_work.h"

#include "icu_proc.h"
#include "inst_safety.h"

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

std::string q(const std::string &word)
{
    return swd::shell_quote(word);
}

void sleep_one_second()
{
    wrap_sleep(1000000000ULL);
}

} // namespace icu
