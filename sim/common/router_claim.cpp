#include "router_claim.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simcommon
{

namespace
{

std::string claim_path(uint32_t number)
{
    return std::string(kRouterClaimDir) + "/" + std::to_string(number);
}

// The lock file of `number`, made when missing and writable by every user
// (each claimer writes its process id there); -1 with errno. Read-only when
// another user's file is not writable: a lock needs no more.
int open_claim(uint32_t number)
{
    if (::mkdir(kRouterClaimDir, 01777) == 0)
        ::chmod(kRouterClaimDir, 01777); // past the umask
    const std::string path = claim_path(number);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EACCES)
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666)
        (void)::fchmod(fd, 0666); // past the umask
    return fd;
}

// Writes this process's id into the claim it holds on `fd`, so that the
// processes it starts find the claim theirs (not when the file is read-only).
void record_holder(int fd)
{
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// The process id written in the claim file of `number`; 0 when none.
pid_t recorded_holder(uint32_t number)
{
    FILE *f = std::fopen(claim_path(number).c_str(), "re");
    if (f == nullptr)
        return 0;
    long pid = 0;
    if (std::fscanf(f, "%ld", &pid) != 1)
        pid = 0;
    std::fclose(f);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The parent of process `pid`; 0 when it cannot be read.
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

// Whether `pid` is this process or one of its ancestors.
bool is_self_or_ancestor(pid_t pid)
{
    for (pid_t p = ::getpid(); p > 0; p = parent_of(p))
        if (p == pid)
            return true;
    return false;
}

// Locks the claim file of `number` for this process: 0, or an errno value
// (EWOULDBLOCK: another process holds it).
int take(uint32_t number)
{
    const int fd = open_claim(number);
    if (fd < 0)
        return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    record_holder(fd);
    return 0; // the descriptor stays open: the claim ends with the process
}

} // namespace

RouterClaim claim_router_number(uint32_t number)
{
    RouterClaim claim;
    const int err = take(number);
    if (err == 0) {
        claim.claimed = true;
    } else if (err != EWOULDBLOCK) {
        claim.error = err;
    } else {
        claim.holder = recorded_holder(number);
        claim.claimed = claim.holder != 0 && is_self_or_ancestor(claim.holder);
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

} // namespace simcommon
