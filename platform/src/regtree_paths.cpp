// Where the system database lives: root names, socket and item-store paths,
// the "library present" marker, peer checks and Unix socket helpers.
#include "noderoot.h"
#include "regtree_internal.h"
#include "rundir.h"
#include "swd/provision.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace regtree
{

namespace
{

// FNV-1a, 64 bits: a short, stable file name for a root of any length.
std::string root_hash(const std::string &root)
{
    // Servers and readers find each other, and stored items, by the name this hash gives. A change
    // to the constants or the byte order of the loop would cut them off from existing files.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : root) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // Sixteen zero-padded hex digits and the terminator take 17 bytes.
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Fills a sockaddr for `path`; a path too long for sun_path goes through an
// O_PATH descriptor of its directory, which `dirfd` then holds.
bool make_addr(const std::string &path, sockaddr_un &addr, int &dirfd)
{
    // Stays -1 when no directory is opened and is reset to it on a later failure, so callers close
    // it only after success.
    dirfd = -1;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::string p = path;
    // The comparison is >= because the terminating zero must fit as well.
    if (p.size() >= sizeof addr.sun_path) {
        auto slash = p.rfind('/');
        if (slash == std::string::npos)
            return errno = ENAMETOOLONG, false;
        dirfd = open(p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0)
            return false;
        // A socket "ab.sock" in a directory held as descriptor 7 becomes
        // "/proc/self/fd/7/ab.sock". The descriptor must stay open until bind or connect has run,
        // since the address leads through it.
        p = "/proc/self/fd/" + std::to_string(dirfd) + p.substr(slash);
        if (p.size() >= sizeof addr.sun_path) {
            close(dirfd);
            dirfd = -1;
            return errno = ENAMETOOLONG, false;
        }
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

} // namespace

// "/a" becomes "/a/", while "a" and "/a//b" give an empty string. Hashing and prefix tests rely on
// this single spelling of a root.
std::string normalize_root(const char *root)
{
    if (root == nullptr || root[0] != '/')
        return {};
    std::string r = root;
    if (r.back() != '/')
        r += '/';
    if (r.find("//") != std::string::npos)
        return {};
    return r;
}

// An empty result means there is no run directory; callers must test for it.
std::string socket_path(const std::string &root)
{
    std::string dir = swd::run_dir("regtree");
    return dir.empty() ? std::string() : dir + "/" + root_hash(root) + ".sock";
}

std::string store_dir(const std::string &root, bool create)
{
    std::string base = swd::run_dir("regtree");
    if (base.empty())
        return {};
    std::string items = base + "/items";
    std::string dir = items + "/" + root_hash(root);
    // The umask can narrow the mode given to mkdir, so chmod sets it exactly, but only when this
    // call made the directory. A failure on items/ is not reported here; it shows when the
    // directory below it cannot be made.
    if (create) {
        // items/ belongs to the run directory's user, like the run
        // directory; a root's own directory to whoever stores there first.
        if (mkdir(items.c_str(), 0750) == 0)
            chmod(items.c_str(), 0750);
        // An existing directory counts as success. Without `create` the path is returned whether
        // or not it exists.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return {};
    }
    return dir;
}

bool is_action_root(const std::string &root)
{
    // A prefix test that includes the closing slash: "/action/x/" matches and "/actions/" does
    // not.
    return root.rfind("/action/", 0) == 0;
}

// Binds, opens the mode, then listens, each step only if the one before it worked. The caller owns
// the returned non-blocking descriptor.
int listen_unix(const std::string &path)
{
    sockaddr_un addr;
    int dirfd = -1;
    if (!make_addr(path, addr, dirfd))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = -1;
    if (fd >= 0) {
        rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // Readers of every user connect; the server checks who they are.
        if (rc == 0)
            rc = chmod(path.c_str(), 0666);
        if (rc == 0)
            rc = listen(fd, 128);
    }
    // The closes below may overwrite errno, and start_server looks for EADDRINUSE in it to detect
    // a socket file that is already there.
    int saved = errno;
    if (dirfd >= 0)
        close(dirfd);
    if (rc != 0 && fd >= 0) {
        close(fd);
        fd = -1;
    }
    errno = saved;
    return fd;
}

// Leaves the socket in blocking mode, unlike listen_unix.
int connect_unix(const std::string &path)
{
    sockaddr_un addr;
    int dirfd = -1;
    if (!make_addr(path, addr, dirfd))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int saved = errno;
        close(fd);
        fd = -1;
        errno = saved;
    }
    if (dirfd >= 0)
        close(dirfd);
    return fd;
}

bool peer_of(int fd, Peer &peer)
{
    // The kernel supplies these credentials, recorded when the connection was made; the peer does
    // not send them itself.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;
    return true;
}

bool peer_may_read(const std::string &root, const Peer &peer, uid_t server_uid)
{
    // Root, the server's own user and ordinary roots pass without the lookup; only other users of
    // an action root reach the install group check.
    if (!is_action_root(root) || peer.uid == 0 || peer.uid == server_uid)
        return true;
    return swd::install_peer_authorised(peer.uid);
}

bool owner_trusted(uid_t owner)
{
    // Compares with the effective user, the one that files made by this process belong to.
    return owner == 0 || owner == geteuid();
}

bool send_all(int fd, std::string_view data, uint64_t limit_ns)
{
    // One deadline covers the whole buffer; partial progress does not extend it.
    uint64_t deadline = tstamp_get_stamp_fast() + limit_ns;
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a vanished reader into an error return instead of a SIGPIPE that
        // could end the process. MSG_DONTWAIT keeps the call from blocking even on a blocking
        // socket, so the deadline holds.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        uint64_t now = tstamp_get_stamp_fast();
        if (now >= deadline)
            return false;
        pollfd p{fd, POLLOUT, 0};
        // Adding 1 rounds up, so a rest below a millisecond does not become a zero wait that
        // spins: 2.5 ms gives 3. Longer waits are cut to 100 ms, after which the send is tried
        // again whatever poll returned.
        uint64_t wait_ms = tstamp_real_wait_ns(deadline - now) / 1000000 + 1;
        poll(&p, 1, static_cast<int>(wait_ms > 100 ? 100 : wait_ms));
    }
    return true;
}

} // namespace regtree

using namespace regtree;

extern "C" int regtree_library_present(void)
{
    return access(swd::root_path(REGTREE_LIBRARY_MARKER).c_str(), R_OK) == 0 ? 1 : 0;
}

extern "C" uint32_t regtree_install_library_marker(void)
{
    return swd::install_regtree_marker(noderoot_get()) == 0 ? REGTREE_OK : REGTREE_FAILURE;
}

// Escapes the text so that it fits in one path element: "a/b%" becomes "a%2Fb%25". Bytes outside
// printable ASCII are escaped one by one. The caller releases the result with free().
extern "C" uint32_t regtree_string_encode(const char *text, char **encoded, uint32_t *length)
{
    if (text == nullptr || encoded == nullptr)
        return REGTREE_INVALID_ARG;
    static const char hexd[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p == '%' || *p == '/' || *p < 0x20 || *p >= 0x7f) {
            out += '%';
            out += hexd[*p >> 4];
            out += hexd[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
    char *copy = strdup(out.c_str());
    if (copy == nullptr)
        return REGTREE_NOMEM;
    *encoded = copy;
    if (length)
        *length = static_cast<uint32_t>(out.size());
    return REGTREE_OK;
}

// Reverses regtree_string_encode and also takes lowercase hex digits. `text` is set only on
// success, and the caller releases it with free().
extern "C" uint32_t regtree_string_decode(const char *encoded, char **text, uint32_t *length)
{
    if (encoded == nullptr || text == nullptr)
        return REGTREE_INVALID_ARG;
    auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (const char *p = encoded; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        int hi = hexv(p[1]);
        // The second digit is read only if the first is valid: after a lone "%" at the end, p[1]
        // is the terminator and p[2] would lie outside the string.
        int lo = hi < 0 ? -1 : hexv(p[2]);
        // A decoded NUL would cut the text short: refused like a bad escape.
        if (lo < 0 || (hi == 0 && lo == 0))
            return REGTREE_INVALID_ARG;
        // For "%2F" this is 2 * 16 + 15 = 47, the slash. The two digits are then skipped here and
        // the percent sign by the loop.
        out += static_cast<char>(hi * 16 + lo);
        p += 2;
    }
    char *copy = strdup(out.c_str());
    if (copy == nullptr)
        return REGTREE_NOMEM;
    *text = copy;
    if (length)
        *length = static_cast<uint32_t>(out.size());
    return REGTREE_OK;
}
