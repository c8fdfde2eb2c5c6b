#include "router_claim.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pwd.h>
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

// What a descriptor open on the socket of `inode` links to in /proc.
std::string socket_link(unsigned long inode)
{
    return "socket:[" + std::to_string(inode) + "]";
}

// Whether process `pid` has a descriptor linking to `want` (a socket's
// link, or a file's path) open; false when its descriptors cannot be read
// (another user's process).
bool holds(pid_t pid, const std::string &want)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = ::readdir(d)) {
        char target[PATH_MAX];
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// A process (of those whose descriptors this one may read) holding `want`;
// 0 when none is found.
pid_t holder_of(const std::string &want)
{
    DIR *d = ::opendir("/proc");
    if (d == nullptr)
        return 0;
    pid_t found = 0;
    while (struct dirent *e = ::readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && holds(static_cast<pid_t>(pid), want)) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Whether this process or one of its ancestors holds `want`.
bool held_by_self_or_ancestor(const std::string &want)
{
    for (pid_t p = ::getpid(); p > 0; p = parent_of(p))
        if (holds(p, want))
            return true;
    return false;
}

// The user that made the socket bound to the claim's name, as the kernel's
// socket diagnostics tell it (whoever holds the socket now, and also when
// no process holds it, the socket being in flight in a message); false when
// they cannot tell.
bool socket_owner(uint32_t number, uid_t *owner)
{
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return false;
    struct {
        struct nlmsghdr head;
        struct unix_diag_req req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_UNIX;
    ask.req.udiag_states = ~0u;
    ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    struct sockaddr_nl kernel {
    };
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<const struct sockaddr *>(&kernel), sizeof kernel) < 0) {
        ::close(nl);
        return false;
    }
    const std::string want = std::string(1, '\0') + claim_name(number);
    bool found = false, done = false;
    alignas(struct nlmsghdr) char buf[32768];
    while (!done) {
        const ssize_t got = ::recv(nl, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        int left = static_cast<int>(got);
        for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct unix_diag_msg)))
                continue;
            auto *d = static_cast<struct unix_diag_msg *>(NLMSG_DATA(h));
            int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
            bool named = false, told = false;
            uint32_t uid = 0;
            for (auto *a = reinterpret_cast<struct rtattr *>(d + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == UNIX_DIAG_NAME)
                    named = RTA_PAYLOAD(a) == want.size() && std::memcmp(RTA_DATA(a), want.data(), want.size()) == 0;
                else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof uid) {
                    std::memcpy(&uid, RTA_DATA(a), sizeof uid);
                    told = true;
                }
            }
            if (named && told && !found) {
                *owner = static_cast<uid_t>(uid);
                found = true;
            }
        }
    }
    ::close(nl);
    return found;
}

// Whether the claim socket of `number`, which another socket holds, is a
// claim this process must respect: one of this user's or root's. Another
// user's socket is none (any user can bind any name of the abstract
// namespace), whoever holds it, and so is one in flight that no process
// holds. Where the kernel cannot tell the socket's user, the user of the
// process that holds it counts; root sees every process's descriptors, so a
// socket no process holds is none for root (its own folder's lock is the
// authority), while another user cannot see root's processes and takes a
// holder it cannot see for a claim.
bool socket_counts(uint32_t number)
{
    uid_t owner = 0;
    if (socket_owner(number, &owner))
        return owner == ::geteuid() || owner == 0;
    const unsigned long inode = claim_inode(number);
    if (inode == 0)
        return true;
    const pid_t holder = holder_of(socket_link(inode));
    struct stat st {
    };
    if (holder == 0 || ::stat(("/proc/" + std::to_string(holder)).c_str(), &st) != 0)
        return ::geteuid() != 0;
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Whether `dir` is a folder that only `uid` can write in (of `uid`, no write
// for its group or others).
bool only_writable_by(const std::string &dir, uid_t uid)
{
    struct stat st {
    };
    return !dir.empty() && dir[0] == '/' && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 022) == 0;
}

// The home folder of this user: $HOME, else the user database's.
std::string home_dir(uid_t uid)
{
    if (const char *h = std::getenv("HOME"); h != nullptr && h[0] == '/')
        return h;
    struct passwd pw {
    };
    struct passwd *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr)
        return pw.pw_dir;
    return "";
}

// The folder of this user's own claims, which no other user can write nor
// make first: root's under /run, another user's in its runtime folder, else
// in its home folder (a folder that only the user can write in). Made when
// missing; "" with errno set when it is not this user's alone, or when the
// user has neither folder (a folder of a shared one such as /tmp could be
// made by another user first, and would so refuse every number).
std::string own_claim_dir()
{
    const uid_t uid = ::geteuid();
    std::string dir;
    if (uid == 0) {
        dir = "/run/swdtest-routers";
    } else if (const char *rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && only_writable_by(rt, uid)) {
        dir = std::string(rt) + "/swdtest-routers";
    } else if (const std::string home = home_dir(uid); only_writable_by(home, uid)) {
        dir = home + "/.swdtest-routers";
    } else {
        errno = EACCES;
        return "";
    }
    ::mkdir(dir.c_str(), 0700);
    struct stat st {
    };
    if (::lstat(dir.c_str(), &st) != 0)
        return "";
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0) {
        errno = EACCES;
        return "";
    }
    return dir;
}

// The lock file of `number` that earlier builds claimed it with, when one
// is there: taken too, so that their processes see the claim. A lock on it
// that another user holds is no claim (every user could lock those files):
// only a holder of this user counts. Only a regular file of root's or this
// user's is taken, opened without blocking: any user can make anything in
// that folder, a FIFO that would hold the open until someone writes it
// among them. 0, EWOULDBLOCK (held by this user), or the claim goes on
// without the file.
int take_old_lock(uint32_t number, int *fd_out)
{
    *fd_out = -1;
    const std::string path = std::string(kOldRouterClaimDir) + "/" + std::to_string(number);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    struct stat own {
    };
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || (own.st_uid != 0 && own.st_uid != ::geteuid())) {
        ::close(fd);
        return 0;
    }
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

// What a try to claim a number found: 0, or an errno value (EADDRINUSE:
// another process holds `held`, a descriptor link as /proc shows it).
struct Taken {
    int err = 0;
    std::string held;
};

// Claims `number` for this process. The claim is a lock on the number's
// file in this user's own claim folder, which no other user can take, and
// the number's socket name, which older builds look for: a socket another
// user bound to that name first is no claim and is passed over.
Taken take(uint32_t number)
{
    const std::string dir = own_claim_dir();
    if (dir.empty())
        return {errno, ""};
    const std::string path = dir + "/" + std::to_string(number);
    int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        return {errno, ""};
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock);
        return {err == EWOULDBLOCK ? EADDRINUSE : err, path};
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        ::close(lock);
        return {err, ""};
    }
    struct sockaddr_un addr {
    };
    addr.sun_family = AF_UNIX;
    const std::string name = claim_name(number);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), len) != 0) {
        const int err = errno;
        ::close(fd);
        if (err != EADDRINUSE || socket_counts(number)) {
            ::close(lock);
            return {err, err == EADDRINUSE ? socket_link(claim_inode(number)) : ""};
        }
    }
    int old = -1;
    if (take_old_lock(number, &old) != 0) {
        ::close(fd);
        ::close(lock);
        return {EADDRINUSE, ""};
    }
    // The descriptors stay open: the claim ends with the process (and the
    // processes it forked without exec).
    return {};
}

} // namespace

RouterClaim claim_router_number(uint32_t number)
{
    RouterClaim claim;
    const Taken t = take(number);
    if (t.err == 0) {
        claim.claimed = true;
    } else if (t.err != EADDRINUSE) {
        claim.error = t.err;
    } else if (!t.held.empty()) {
        claim.claimed = held_by_self_or_ancestor(t.held);
        if (!claim.claimed)
            claim.holder = holder_of(t.held);
    }
    return claim;
}

uint32_t claim_free_router(uint32_t wanted)
{
    for (uint32_t k = 0; k < 254; k++) {
        const uint32_t n = (wanted - 1 + k) % 254 + 1;
        if (take(n).err == 0)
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
