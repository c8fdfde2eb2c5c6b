// Socket files of message channels (msgchan_sock.h).
#include "msgchan_sock.h"

#include "platform.h"
#include "rundir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace swd::msgchan_sock
{

namespace
{

// Maps an IPv4 address and port to a Unix stream socket file in the run directory, and listens on
// or connects to that file. listen_on settles the port and hands each path to try_listen, which
// probes an occupied path with try_connect to tell a live listener from a leftover file. Failed
// socket calls leave their reason in errno, so cleanup must not overwrite it. The listener keeps
// its file's inode so that close_listener removes only that file.
constexpr uint32_t k_port_first = 20000;
// Automatic ports therefore run from 20000 to 59999.
constexpr uint32_t k_port_count = 40000;

// Fills a socket address for `path`; a path too long for sun_path goes
// through the directory's descriptor ("/proc/self/fd/<n>/<name>"), which
// *dirfd keeps open until the caller closes it.
bool make_addr(const std::string &path, sockaddr_un &sa, int *dirfd)
{
    *dirfd = -1;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::string use = path;
    // The comparison is >= because the terminating zero needs a byte too: with Linux's 108-byte
    // sun_path, 107 characters still fit.
    if (use.size() >= sizeof sa.sun_path) {
        auto slash = path.rfind('/');
        *dirfd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*dirfd < 0)
            return false;
        use = "/proc/self/fd/" + std::to_string(*dirfd) + path.substr(slash);
        if (use.size() >= sizeof sa.sun_path) {
            close(*dirfd);
            *dirfd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(sa.sun_path, use.c_str(), use.size() + 1);
    return true;
}

int sock()
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int try_connect(const std::string &path)
{
    sockaddr_un sa{};
    int dirfd = -1;
    if (!make_addr(path, sa, &dirfd))
        return -1;
    int fd = sock();
    int rc = fd < 0 ? -1 : connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    // Saved because the close calls below may change errno.
    int err = errno;
    if (dirfd >= 0)
        close(dirfd);
    if (rc != 0) {
        if (fd >= 0)
            close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Binds and listens on `path`; a socket file nobody listens on any more is
// removed first.
int try_listen(const std::string &path)
{
    // The second round exists to bind again after a leftover file was removed. If the path is
    // taken again by then, the call gives up instead of removing another file.
    for (int round = 0; round < 2; ++round) {
        sockaddr_un sa{};
        int dirfd = -1;
        if (!make_addr(path, sa, &dirfd))
            return -1;
        int fd = sock();
        if (fd < 0) {
            if (dirfd >= 0)
                close(dirfd);
            return -1;
        }
        int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        int err = errno;
        // bind has resolved the path by now, so the directory descriptor is no longer needed.
        if (dirfd >= 0)
            close(dirfd);
        if (rc == 0 && listen(fd, 64) == 0)
            return fd;
        err = rc == 0 ? errno : err;
        close(fd);
        if (err != EADDRINUSE || round == 1) {
            errno = err;
            return -1;
        }
        int probe = try_connect(path);
        if (probe >= 0) {
            close(probe);
            errno = EADDRINUSE;
            return -1;
        }
        // Only a refused connection counts as a leftover file. Other errors, such as EAGAIN from a
        // listener whose backlog is full, may come from a live server, so its file stays.
        if (errno != ECONNREFUSED) {
            errno = EADDRINUSE;
            return -1;
        }
        unlink(path.c_str());
    }
    errno = EADDRINUSE;
    return -1;
}

} // namespace

uint32_t own_address()
{
    uint32_t id = 0, ip = 0;
    if (platform_get_my_nodeid(&id) != 0 || nodeid_to_InternalEtherIPAddr(id, &ip) != 0)
        return 0;
    return ip;
}

std::string socket_path(uint32_t ipv4, uint32_t port)
{
    std::string dir = swd::run_dir("msgchan");
    if (dir.empty())
        return "";
    char name[40];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u_%u", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff, ipv4 & 0xff,
                  port);
    return dir + "/" + name;
}

bool listen_on(uint32_t ipv4, uint32_t port, Listener &out)
{
    if (port > 65535) {
        errno = EINVAL;
        return false;
    }
    uint32_t first = port, count = 1;
    if (port == 0) {
        std::random_device rd;
        first = k_port_first + rd() % k_port_count;
        count = k_port_count;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The search starts at a random port and wraps, trying each port once. From 59990, step 15
        // gives 20000 + (39990 + 15) % 40000 = 20005.
        uint32_t p = port ? port : k_port_first + (first - k_port_first + i) % k_port_count;
        std::string path = socket_path(ipv4, p);
        if (path.empty())
            return false;
        int fd = try_listen(path);
        if (fd < 0) {
            // Only an occupied port is worth passing over, and only when the caller left the
            // choice open.
            if (errno == EADDRINUSE && port == 0)
                continue;
            return false;
        }
        // Any local user may connect; servers decide by the peer's
        // credentials (SO_PEERCRED), not by the file's mode.
        chmod(path.c_str(), 0666);
        struct stat st {
        };
        out.fd = fd;
        out.port = p;
        out.path = path;
        out.ino = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
        return true;
    }
    errno = EADDRINUSE;
    return false;
}

void close_listener(Listener &l)
{
    if (l.fd >= 0) {
        struct stat st {
        };
        // The inode check spares a file that another listener has since put at the same path.
        // Unlinking comes before the close because, while this socket still listens, a probe finds
        // it live and won't replace the file in between.
        if (!l.path.empty() && stat(l.path.c_str(), &st) == 0 && st.st_ino == l.ino)
            unlink(l.path.c_str());
        close(l.fd);
    }
    l = Listener{};
}

// The descriptor returned is non-blocking and belongs to the caller; -1 means failure.
int connect_to(uint32_t ipv4, uint32_t port)
{
    std::string path = socket_path(ipv4, port);
    if (path.empty())
        return -1;
    return try_connect(path);
}

} // namespace swd::msgchan_sock
