#include "router_claim.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace simcommon
{

namespace
{

// The name of `number`'s claim in the abstract socket namespace.
std::string claim_name(uint32_t number)
{
    return "swdtest-router-" + std::to_string(number);
}

// The inode of the socket bound to the claim's name (as /proc/net/unix
// lists it: "@" for the abstract namespace); 0 when none is.
unsigned long claim_inode(uint32_t number)
{
    FILE *f = std::fopen("/proc/net/unix", "re");
    if (f == nullptr)
        return 0;
    const std::string want = "@" + claim_name(number);
    char line[512];
    unsigned long found = 0;
    while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long inode = 0;
        char path[256] = "";
        // Num RefCount Protocol Flags Type St Inode [Path]
        if (std::sscanf(line, "%*s %*s %*s %*s %*s %*s %lu %255s", &inode, path) == 2 && want == path)
            found = inode;
    }
    std::fclose(f);
    return found;
}

// Whether process `pid` has the socket of `inode` open (false when its
// descriptors cannot be read: another user's process).
bool holds_socket(pid_t pid, unsigned long inode)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (struct dirent *e = ::readdir(d)) {
        char target[64];
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// A process (of those whose descriptors this one may read) holding the
// socket of `inode`; 0 when none is found.
pid_t socket_holder(unsigned long inode)
{
    DIR *d = ::opendir("/proc");
    if (d == nullptr)
        return 0;
    pid_t found = 0;
    while (struct dirent *e = ::readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && holds_socket(static_cast<pid_t>(pid), inode)) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Whether this process or one of its ancestors holds the socket of `inode`.
bool held_by_self_or_ancestor(unsigned long inode)
{
    for (pid_t p = ::getpid(); p > 0; p = parent_of(p))
        if (holds_socket(p, inode))
            return true;
    return false;
}

// The lock file of `number` that earlier builds claimed it with, when one
// is there: taken too, so that their processes see the claim. A lock on it
// that another user holds is no claim (every user could lock those files):
// only a holder of this user counts. 0, EWOULDBLOCK (held by this user), or
// the claim goes on without the file.
int take_old_lock(uint32_t number, int *fd_out)
{
    *fd_out = -1;
    const std::string path = std::string(kOldRouterClaimDir) + "/" + std::to_string(number);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        *fd_out = fd;
        return 0;
    }
    // The holder's user, from the kernel's list of locks on the file.
    struct stat st {
    };
    int err = 0;
    if (::fstat(fd, &st) == 0) {
        if (FILE *locks = std::fopen("/proc/locks", "re")) {
            char line[256];
            while (err == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
                long pid = 0;
                unsigned maj = 0, min = 0;
                unsigned long ino = 0;
                if (std::sscanf(line, "%*s FLOCK %*s %*s %ld %x:%x:%lu", &pid, &maj, &min, &ino) != 4 ||
                    ino != st.st_ino)
                    continue;
                struct stat ps {
                };
                if (::stat(("/proc/" + std::to_string(pid)).c_str(), &ps) == 0 && ps.st_uid == ::geteuid())
                    err = EWOULDBLOCK;
            }
            std::fclose(locks);
        }
    }
    ::close(fd);
    return err;
}

// Claims `number` for this process: 0, or an errno value (EADDRINUSE:
// another process holds it).
int take(uint32_t number)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct sockaddr_un addr {
    };
    addr.sun_family = AF_UNIX;
    const std::string name = claim_name(number);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), len) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int old = -1;
    if (take_old_lock(number, &old) != 0) {
        ::close(fd);
        return EADDRINUSE;
    }
    // Both descriptors stay open: the claim ends with the process (and the
    // processes it forked without exec).
    return 0;
}

} // namespace

RouterClaim claim_router_number(uint32_t number)
{
    RouterClaim claim;
    const int err = take(number);
    if (err == 0) {
        claim.claimed = true;
    } else if (err != EADDRINUSE) {
        claim.error = err;
    } else if (unsigned long inode = claim_inode(number); inode != 0) {
        claim.claimed = held_by_self_or_ancestor(inode);
        if (!claim.claimed)
            claim.holder = socket_holder(inode);
    }
    return claim;
}

uint32_t claim_free_router(uint32_t wanted)
{
    for (uint32_t k = 0; k < 254; k++) {
        const uint32_t n = (wanted - 1 + k) % 254 + 1;
        if (take(n) == 0)
            return n;
    }
    return 0;
}

pid_t parent_of(pid_t pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (f == nullptr)
        return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::string text(buf);
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
        return 0;
    return static_cast<pid_t>(ppid);
}

} // namespace simcommon
