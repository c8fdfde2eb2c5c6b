/*
 * Wraps system calls and libc functions behind C linkage, most of them passing arguments and
 * result straight through so that errno stays as the call left it. The exceptions rebuild a
 * variadic argument list for exec, append strings within a bound, and turn a reboot request into a
 * line in a control file instead of restarting the machine.
 */
#include "zorv_os.h"

#include "noderoot.h"
#include "platform.h"
#include "swd/env.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" ssize_t zorv_read(int fd, void *buf, size_t n)
{
    return ::read(fd, buf, n);
}
extern "C" ssize_t zorv_write(int fd, const void *buf, size_t n)
{
    return ::write(fd, buf, n);
}
extern "C" int zorv_close(int fd)
{
    return ::close(fd);
}
extern "C" int zorv_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    return ::select(nfds, r, w, e, tv);
}
extern "C" int zorv_dup2(int oldfd, int newfd)
{
    return ::dup2(oldfd, newfd);
}

extern "C" int zorv_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long); // every fcntl argument fits a long or a pointer
    va_end(ap);
    return ::fcntl(fd, cmd, arg);
}

extern "C" int zorv_execl(const char *path, const char *arg, ...)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(arg));
    va_list ap;
    va_start(ap, arg);
    // A null first argument already ends the list, so reading further would run past what the
    // caller passed.
    if (arg != nullptr) {
        while (char *a = va_arg(ap, char *))
            argv.push_back(a);
    }
    va_end(ap);
    argv.push_back(nullptr);
    return ::execv(path, argv.data());
}

extern "C" int zorv_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return ::posix_spawnp(pid, file, fa, attr, argv, envp);
}

extern "C" char *zorv_inet_ntoa(struct in_addr in)
{
    return ::inet_ntoa(in);
}

// Returns the length the full result would have, so a return of n or more means it was cut. With
// dst "abc", src "defg" and n 6, room is 2: dst becomes "abcde" and 7 is returned.
extern "C" size_t zorv_strlcat(char *dst, const char *src, size_t n)
{
    size_t dl = strnlen(dst, n);
    size_t sl = std::strlen(src);
    // No terminator within n bytes, or n is 0: dst stays untouched, and the subtraction below
    // cannot wrap.
    if (dl == n)
        return n + sl;
    size_t room = n - dl - 1;
    size_t c = sl < room ? sl : room;
    std::memcpy(dst + dl, src, c);
    dst[dl + c] = '\0';
    return dl + sl;
}

extern "C" void *zorvos_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return ::mmap(addr, len, prot, flags, fd, off);
}

extern "C" int zorv_reboot(int how)
{
    const std::string ctl = swd::env_or("SWDEPLOY_SIM_CONTROL");
    if (ctl.empty()) {
        errno = EPERM;
        return -1;
    }
    int fd = ::open(ctl.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // Stays "unknown" when the node id cannot be read; the request is still recorded.
    char name[64] = "unknown";
    uint32_t me = 0;
    if (platform_get_my_nodeid(&me) == 0)
        nodeid_to_str_external(me, name, sizeof name);
    // A name that fits its array gives at most 7 + 63 + 1 + 11 + 1 = 83 characters, so the line is
    // not cut.
    char line[128];
    int n = std::snprintf(line, sizeof line, "reboot %s %d\n", name, how);
    ::flock(fd, LOCK_EX);
    ssize_t w = ::write(fd, line, static_cast<size_t>(n));
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return w == n ? 0 : -1;
}
