// The control socket and its client.
#include "sim_control.hpp"

#include "swd/cptr.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvsim
{

struct ControlServer::Conn {
    swd::UniqueFd fd;
    swd::FdWatch watch;
    std::string in;
};

namespace
{

bool fill_addr(const std::string &path, sockaddr_un &a)
{
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool write_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The answer is small; a peer that does not read loses it.
            return false;
        }
        if (w <= 0)
            return false;
        off += size_t(w);
    }
    return true;
}

} // namespace

ControlServer::ControlServer(reactor_t *loop, std::string path, Handler handler)
    : loop_(loop), path_(std::move(path)), handler_(std::move(handler)), alive_(std::make_shared<bool>(true))
{
}

ControlServer::~ControlServer()
{
    *alive_ = false;
    watch_.reset();
    conns_.clear();
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

std::string ControlServer::listen()
{
    sockaddr_un a;
    if (!fill_addr(path_, a))
        return "control socket path too long: " + path_;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return std::string("socket: ") + strerror(errno);
    struct stat st {
    };
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
        return "bind " + path_ + ": " + strerror(errno);
    // The credentials are the gate (the run directory is shared).
    chmod(path_.c_str(), 0666);
    if (watch_.watch(loop_, fd_, REACTOR_EV_READ, [this](int, uint32_t) { on_accept(); }) != 0)
        return "cannot watch the control socket";
    return "";
}

void ControlServer::on_accept()
{
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0)
        return;
    swd::UniqueFd fd(c);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != geteuid()))
        return; // closed by fd
    uint32_t id = next_++;
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(fd);
    if (conn->watch.watch(loop_, c, REACTOR_EV_READ, [this, id](int, uint32_t) { on_readable(id); }) != 0)
        return;
    conns_[id] = std::move(conn);
}

void ControlServer::close_conn(uint32_t id)
{
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    // Not inside its own watch callback: release it later on the loop.
    auto dead = std::make_shared<std::unique_ptr<Conn>>(std::move(it->second));
    conns_.erase(it);
    (*dead)->watch.reset();
    swd::post(loop_, [dead] {});
}

void ControlServer::on_readable(uint32_t id)
{
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    Conn &c = *it->second;
    char buf[4096];
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        close_conn(id);
        return;
    }
    c.in.append(buf, size_t(n));
    if (c.in.size() > (1u << 20)) {
        close_conn(id);
        return;
    }
    size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        std::weak_ptr<bool> alive = alive_;
        Answer answer = [this, alive, id](Json reply) {
            auto a = alive.lock();
            if (!a || !*a)
                return;
            auto cit = conns_.find(id);
            if (cit != conns_.end())
                write_all(cit->second->fd.get(), reply.dump() + "\n");
        };
        auto cmd = Json::parse(line);
        if (!cmd || !cmd->is_object()) {
            Json err;
            err["ok"] = false;
            err["error"] = "not a JSON object";
            answer(err);
            continue;
        }
        handler_(*cmd, answer);
        if (conns_.find(id) == conns_.end())
            return;
    }
}

std::optional<Json> control_call(const std::string &path, const Json &cmd, std::string *error)
{
    auto fail = [&](std::string why) -> std::optional<Json> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    sockaddr_un a;
    if (!fill_addr(path, a))
        return fail("path too long");
    swd::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return fail("cannot connect to " + path + ": " + strerror(errno));
    if (!write_all(fd.get(), cmd.dump() + "\n"))
        return fail("cannot send");
    std::string in;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("connection closed without an answer");
        in.append(buf, size_t(n));
        size_t nl = in.find('\n');
        if (nl != std::string::npos) {
            auto j = Json::parse(in.substr(0, nl));
            if (!j)
                return fail("answer is not JSON");
            return j;
        }
    }
}

} // namespace tolvsim
