// Terminal inactivity timer stand-in: a locked count file per terminal.
#include "ttyctl.h"

#include "noderoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string count_path()
{
    const char *tty = ttyname(STDIN_FILENO);
    std::string key = tty != nullptr ? tty : "notty";
    for (char &c : key)
        if (c == '/')
            c = '_';
    return swd::root_path("/var/run/ttyctl/" + key);
}

// Adds `delta` to the count (0 reads it) under the file's lock; the count
// after the change, or -errno. A count below zero is refused (-EALREADY).
int change_count(int delta)
{
    std::string path = count_path();
    std::string dir = path.substr(0, path.rfind('/'));
    std::string parent = dir.substr(0, dir.rfind('/'));
    mkdir(parent.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    if (flock(fd, LOCK_EX) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    int count = n > 0 ? std::atoi(buf) : 0;
    int result = count + delta;
    if (result < 0) {
        result = -EALREADY;
    } else if (delta != 0) {
        int len = std::snprintf(buf, sizeof buf, "%d\n", result);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, static_cast<size_t>(len), 0) != len)
            result = -errno;
    }
    close(fd);
    return result;
}

} // namespace

extern "C" int ttyctl_timeout_suspend(void)
{
    int rc = change_count(1);
    return rc < 0 ? -rc : 0;
}

extern "C" int ttyctl_timeout_resume(void)
{
    int rc = change_count(-1);
    return rc < 0 ? -rc : 0;
}

extern "C" int ttyctl_timeout_suspensions(void)
{
    int rc = change_count(0);
    return rc < 0 ? -1 : rc;
}
