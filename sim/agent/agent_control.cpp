/*
 * Serves one-line text requests over a Unix stream socket from the reactor loop, and holds the
 * blocking client for the same exchange. The listening watch accepts a peer and checks its
 * credentials, then a watch per connection gathers bytes until a newline and passes the line to
 * the handler. The handler gets a callback that writes the answer and closes the connection, so it
 * may answer after it has returned. Connections stay in conns_ until then, which keeps the raw
 * pointers in the callbacks valid while an answer is pending.
 */
#include "agent_control.hpp"

#include "swd/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace swagent
{

namespace
{

constexpr size_t kMaxLine = 4096;

bool fill_addr(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the terminating null must fit.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

struct ControlServer::Conn {
    swd::UniqueFd fd;
    swd::FdWatch watch;
    std::string line;
    bool answered = false;
};

ControlServer::~ControlServer()
{
    *alive_ = false;
    // The path is removed only if open got as far as listening; otherwise it may belong to
    // something else.
    if (fd_)
        ::unlink(path_.c_str());
}

int ControlServer::open(reactor_t *loop, const std::string &path, Handler handler)
{
    sockaddr_un addr;
    if (!fill_addr(path, addr))
        return ENAMETOOLONG;
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path counts as a non-socket and is
    // refused.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return EEXIST;
        ::unlink(path.c_str());
    }
    swd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return errno;
    // Anyone may connect; the peer's credentials decide who is served.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd.get(), 16) != 0)
        return errno;
    // Members are set only once the socket listens, so a failure before this leaves the server
    // unopened.
    loop_ = loop;
    path_ = path;
    handler_ = std::move(handler);
    fd_ = std::move(fd);
    return watch_.watch(loop, fd_.get(), REACTOR_EV_READ, [this](int, uint32_t) { accept_one(); });
}

void ControlServer::accept_one()
{
    swd::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd)
        return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != ::geteuid()))
        return; // closed unanswered
    auto c = std::make_shared<Conn>();
    c->fd = std::move(fd);
    Conn *raw = c.get();
    conns_.push_back(c);
    c->watch.watch(loop_, raw->fd.get(), REACTOR_EV_READ, [this, raw](int fd, uint32_t) {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // The limit is tested before the newline is looked for, so it also counts bytes after it:
        // 4000 held and 97 new make 4097, and the connection is closed without an answer.
        if (n <= 0 || raw->line.size() + static_cast<size_t>(n) > kMaxLine) {
            close_conn(raw);
            return;
        }
        raw->line.append(buf, static_cast<size_t>(n));
        size_t nl = raw->line.find('\n');
        if (nl == std::string::npos)
            return;
        raw->line.resize(nl);
        // Reading stops here, so further bytes cannot start a second request on this connection.
        raw->watch.reset();
        // The answer may come after the server is destroyed; the weak pointer has then expired,
        // and it is tested before raw is touched.
        std::weak_ptr<bool> alive = alive_;
        handler_(raw->line, [this, raw, alive](const std::string &text) {
            if (alive.expired() || raw->answered)
                return;
            raw->answered = true;
            write_all(raw->fd.get(), text);
            close_conn(raw);
        });
    });
}

void ControlServer::close_conn(Conn *c)
{
    // Released later: this may run inside the connection's own callback.
    auto it = std::find_if(conns_.begin(), conns_.end(), [c](const auto &p) { return p.get() == c; });
    if (it == conns_.end())
        return;
    // This reference keeps the connection alive past the erase, and the empty posted task carries
    // it until the loop runs that task.
    std::shared_ptr<Conn> hold = std::move(*it);
    conns_.erase(it);
    hold->watch.reset();
    swd::post(loop_, [hold] {});
}

std::optional<std::string> control_request(const std::string &path, const std::string &line, std::string *error)
{
    auto fail = [error](const std::string &why) -> std::optional<std::string> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    sockaddr_un addr;
    if (!fill_addr(path, addr))
        return fail("socket path too long");
    swd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(swd::format("%s: %s", path.c_str(), std::strerror(errno)));
    write_all(fd.get(), line + "\n");
    std::string out;
    char buf[4096];
    ssize_t n;
    // The end of the answer is the server closing the connection; an interrupted read is retried,
    // and a close without any text returns an empty string, not nullopt.
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    if (n < 0)
        return fail(std::strerror(errno));
    return out;
}

} // namespace swagent
