/*
 * Serves and makes control calls over a Unix stream socket, one JSON object per line each way. On
 * the server side, a readiness event appends bytes to a connection's input, next_request() takes
 * whole lines out of it and hands them to the handler, and the answer goes into the output buffer
 * that flush() sends. A busy flag holds back the next line until the current one is answered,
 * which keeps answers in request order. Callbacks carry a connection's id and look it up again, so
 * one that fires after the close finds nothing. The client side is a single blocking exchange
 * bounded by a deadline.
 */
#include "control.hpp"

#include "swd/clock.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace simcommon
{

namespace
{

// Fails for a path that would leave no room for its terminating zero, instead of cutting it to a
// different name. With Linux's 108-byte sun_path, 107 characters fit and 108 do not.
bool fill_addr(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The kernel records these credentials when the peer connects, so nothing the peer sends can alter
// them. A failed lookup counts as a refusal.
bool authorised(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && (cred.uid == 0 || cred.uid == ::geteuid());
}

// Waits until `fd` is ready for `events` or the deadline (tstamp clock)
// passes. False on time-out or error.
bool wait_ready(int fd, short events, uint64_t deadline)
{
    for (;;) {
        uint64_t ns = swd::clock_slice_ns(deadline);
        if (ns == 0)
            return false;
        pollfd p{fd, events, 0};
        // Rounded up to whole milliseconds: 1500000 ns waits 2 ms. Rounding down would turn the
        // last fraction of a millisecond into a zero time-out and spin until the deadline. A poll
        // that times out or is interrupted goes round again, and the slice computed there decides
        // whether time is up.
        int n = ::poll(&p, 1, static_cast<int>((ns + 999999) / 1000000));
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            return true;
    }
}

} // namespace

Json control_ok()
{
    Json j;
    j["ok"] = true;
    return j;
}

Json control_error(const std::string &why)
{
    Json j;
    j["ok"] = false;
    j["error"] = why;
    return j;
}

// State of one accepted peer. The buffers hold what was received but not yet taken as a line, and
// what was answered but not yet sent.
struct ControlServer::Conn {
    swd::UniqueFd fd;
    swd::FdWatch watch;
    uint32_t events = 0; // what the watch waits for
    std::string in, out;
    bool busy = false;        // a request is being answered
    bool dispatching = false; // next_request() runs
    bool skipping = false;    // discarding the rest of an over-long line
    bool eof = false;         // the peer sends no more
};

ControlServer::ControlServer() = default;

ControlServer::~ControlServer()
{
    *alive_ = false;
    conns_.clear();
    watch_.reset();
    if (fd_)
        ::unlink(path_.c_str());
}

int ControlServer::open(reactor_t *loop, const std::string &path, Handler handler)
{
    sockaddr_un addr;
    if (!fill_addr(path, addr))
        return ENAMETOOLONG;
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path is refused as a non-socket
    // even when it points to a socket.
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
    loop_ = loop;
    path_ = path;
    handler_ = std::move(handler);
    fd_ = std::move(fd);
    return watch_.watch(loop, fd_.get(), REACTOR_EV_READ, [this](int, uint32_t) { accept_one(); });
}

int ControlServer::open_text(reactor_t *loop, const std::string &path, TextHandler handler)
{
    // Wraps the text handler in a JSON one. The request is const, so looking up a missing "line"
    // gives a null value and ends in the error answer.
    return open(loop, path, [handler = std::move(handler)](const Json &request, Answer answer) {
        if (!request["line"].is_string())
            return answer(control_error("no command line"));
        handler(request["line"].as_string(), [answer = std::move(answer)](const std::string &text) {
            Json j;
            // Only a match at position 0 counts: "ok\nlead" gives true, "not ok" gives false.
            j["ok"] = text.rfind("ok", 0) == 0;
            j["text"] = text;
            answer(std::move(j));
        });
    });
}

void ControlServer::accept_one()
{
    swd::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd)
        return;
    if (!authorised(fd.get()))
        return; // closed unanswered
    uint32_t id = next_id_++;
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(fd);
    Conn &c = *conn;
    conns_[id] = std::move(conn);
    // With nothing to send yet, this first flush just arms the watch for reading.
    flush(c, id);
}

void ControlServer::close_conn(uint32_t id)
{
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    // Released later: this may run inside the connection's own callback.
    std::shared_ptr<Conn> hold(std::move(it->second));
    conns_.erase(it);
    hold->watch.reset();
    // The empty callback owns the last reference, so the connection is freed when the loop runs or
    // drops it. Callers up the stack may still hold a reference to it until then.
    swd::post(loop_, [hold] {});
}

void ControlServer::on_event(uint32_t id, uint32_t events)
{
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    Conn &c = *it->second;
    // While a request is being answered no input is read, so a peer that keeps sending fills its
    // socket buffer rather than this process's memory.
    if ((events & REACTOR_EV_READ) && !c.busy) {
        char buf[4096];
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n < 0) {
            close_conn(id);
            return;
        }
        if (n == 0)
            c.eof = true;
        else
            c.in.append(buf, static_cast<size_t>(n));
        next_request(id);
        return;
    }
    flush(c, id);
}

// Takes complete lines from the input until one is waiting for its answer or no whole line is
// left, then flushes. A handler that answers at once clears busy before it returns, so the loop
// simply goes on to the next line without recursion.
void ControlServer::next_request(uint32_t id)
{
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    Conn &c = *it->second;
    c.dispatching = true;
    while (!c.busy) {
        size_t nl = c.in.find('\n');
        if (c.skipping) {
            if (nl == std::string::npos) {
                c.in.clear();
                break;
            }
            c.in.erase(0, nl + 1);
            c.skipping = false;
            continue;
        }
        // An unfinished line may grow to the limit and wait for more. One byte beyond it, the line
        // is answered with an error and dropped; if its newline has not arrived, skipping discards
        // input up to that newline.
        if (nl == std::string::npos && c.in.size() <= kControlMaxLine)
            break;
        if (nl == std::string::npos || nl > kControlMaxLine) {
            c.skipping = nl == std::string::npos;
            c.in.erase(0, nl == std::string::npos ? c.in.size() : nl + 1);
            c.out += control_error("line too long").dump() + "\n";
            continue;
        }
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        std::optional<Json> request = Json::parse(line);
        if (!request || !request->is_object()) {
            c.out += control_error("not a JSON object").dump() + "\n";
            continue;
        }
        c.busy = true;
        // Shared by all copies of the answer callback, so a second call through any copy does
        // nothing.
        auto done = std::make_shared<bool>(false);
        // A weak reference expires with the server, which lets an answer that comes after its
        // destruction return before it touches any member.
        std::weak_ptr<bool> alive = alive_;
        handler_(*request, [this, alive, id, done](Json answer) {
            if (alive.expired() || *done)
                return;
            *done = true;
            auto cit = conns_.find(id);
            if (cit == conns_.end())
                return;
            Conn &cc = *cit->second;
            cc.busy = false;
            cc.out += answer.dump() + "\n";
            // The running next_request() will take the next line and flush, so doing either here
            // would repeat its work.
            if (cc.dispatching)
                return;
            // Answered later: what the peer sent meanwhile is read now.
            swd::post(loop_, [this, alive, id] {
                if (!alive.expired())
                    next_request(id);
            });
        });
        if (conns_.find(id) == conns_.end())
            return;
    }
    c.dispatching = false;
    flush(c, id);
}

// Sends what the socket takes now, closes the connection if it is done, and otherwise sets the
// watch to what is needed next. It may close the connection, so callers must not use the
// connection's id as if it were still open.
void ControlServer::flush(Conn &c, uint32_t id)
{
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            close_conn(id);
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
    // The newline test matters between a late answer and the next_request() posted for it: busy is
    // already false then, but whole requests may still wait in the input. An unfinished last line
    // does not hold the connection open.
    bool finished = c.out.empty() && !c.busy && c.eof && c.in.find('\n') == std::string::npos;
    if (finished) {
        close_conn(id);
        return;
    }
    // Reading is left out after end of file because the socket would report readable again and
    // again. Both bits are off while a request is answered with nothing to send; the flush after
    // the answer arms the watch again.
    uint32_t events = (c.out.empty() ? 0 : REACTOR_EV_WRITE) | (c.busy || c.eof ? 0 : REACTOR_EV_READ);
    if (events == c.events && c.watch.active())
        return;
    c.events = events;
    if (events == 0) {
        c.watch.reset();
        return;
    }
    if (c.watch.watch(loop_, c.fd.get(), events, [this, id](int, uint32_t ev) { on_event(id, ev); }) != 0)
        close_conn(id);
}

// Opens a connection for this one exchange. The socket itself is blocking, so MSG_DONTWAIT on each
// transfer leaves the waiting to wait_ready(), which knows the deadline.
std::optional<Json> control_call(const std::string &path, const Json &request, std::string *error, uint64_t timeout_ns)
{
    auto fail = [error](const std::string &why) -> std::optional<Json> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const uint64_t deadline = tstamp_get_stamp_fast() + timeout_ns;
    sockaddr_un addr;
    if (!fill_addr(path, addr))
        return fail("socket path too long: " + path);
    swd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(path + ": " + std::strerror(errno));
    std::string text = request.dump() + "\n";
    for (size_t off = 0; off < text.size();) {
        if (!wait_ready(fd.get(), POLLOUT, deadline))
            return fail("no answer in time");
        ssize_t n = ::send(fd.get(), text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return fail(std::string("cannot send: ") + std::strerror(errno));
        // The socket may take only part of a long request, so the loop continues from the first
        // unsent byte.
        off += static_cast<size_t>(n);
    }
    std::string in;
    for (;;) {
        size_t nl = in.find('\n');
        if (nl != std::string::npos) {
            std::optional<Json> answer = Json::parse(std::string_view(in).substr(0, nl));
            if (!answer || !answer->is_object())
                return fail("answer is not a JSON object");
            return answer;
        }
        if (in.size() > kControlMaxAnswer)
            return fail("answer too long");
        if (!wait_ready(fd.get(), POLLIN, deadline))
            return fail("no answer in time");
        char buf[65536];
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A server that refuses this user closes without a word, which can show up here or as a
        // failed send above.
        if (n <= 0)
            return fail("connection closed without an answer");
        in.append(buf, static_cast<size_t>(n));
    }
}

// Returns the text whatever "ok" says, so a command that failed with a text still yields that
// text, and the caller must look at its start.
std::optional<std::string> control_text(const std::string &path, const std::string &line, std::string *error,
                                        uint64_t timeout_ns)
{
    Json request;
    request["line"] = line;
    std::optional<Json> answer = control_call(path, request, error, timeout_ns);
    if (!answer)
        return std::nullopt;
    if (!(*answer)["text"].is_string()) {
        if (error)
            *error = (*answer)["error"].as_string("answer without a text");
        return std::nullopt;
    }
    return (*answer)["text"].as_string();
}

std::string plane_control_path(const std::string &run_dir, const std::string &admin_endpoint)
{
    return run_dir + "/tolv_instmgr_sim_" + admin_endpoint.substr(0, admin_endpoint.find(':')) + ".ctl";
}

} // namespace simcommon
