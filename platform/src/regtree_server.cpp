// The data manager's side of the system database: the root's socket, the
// readers' connections on the registering event manager, and requests from
// their arrival to their answer (at once or by a resume from any thread).
//
// Request frame: u8 operation, u32 kind, path. Answer frames: u8 1 (the reader
// may wait `seconds` more), u32 seconds; or u8 2, u32 code and, for code 0,
// the value (u32 kind, bytes) of a get or the entries of a list or data list
// (u32 count word, u32 number of entries, per entry: name, u32 kind, bytes).
// One request per connection, sent at once: a reader silent for longer than
// the request limit is closed, and one local user holds a limited number of
// connections (peer_cap.h).
#include "event_manager.h"
#include "peer_cap.h"
#include "reactor_impl.h"
#include "regtree_internal.h"
#include "regtree_lists.h"
#include "tstamp.h"
#include "zorv_os.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace regtree
{

namespace
{
constexpr uint64_t ns_per_s = 1000000000ULL;
constexpr uint64_t send_limit_ns = 10 * ns_per_s;
// Time a reader has to send its whole request after connecting.
constexpr uint64_t request_limit_ns = 5 * ns_per_s;
// Accepting rests this long after a failed accept (out of descriptors or
// memory) instead of failing again at once on the still readable socket.
constexpr uint64_t accept_pause_ns = 1 * ns_per_s;
} // namespace

struct Client {
    int fd = -1;
    Peer peer;
    swd::PeerCap::Place place;
    uint64_t deadline = 0; // of its request, tstamp clock
    std::mutex wmu;        // one writer at a time; `closed` under it
    bool closed = false;
    bool asked = false; // its one request has arrived
    std::string in;

    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    // Sends a frame unless the reader is gone.
    void send(const std::string &frame)
    {
        std::lock_guard lk(wmu);
        if (!closed && !send_all(fd, frame, send_limit_ns))
            closed = true;
    }
};

struct Request {
    regtree_edm_req_t pub{};
    Server *srv = nullptr;
    std::shared_ptr<Client> client;
    std::string path;
    bool suspended = false; // its function returned REGTREE_SUSPENDED
    bool resumed = false;   // a resume came while the function still ran
    uint32_t resume_code = 0;

    ~Request()
    {
        std::free(pub.value.buffer);
        regtree_edm_list_free(pub.list);
        regtree_edm_datalist_free(pub.datalist);
    }
};

struct Server {
    std::string root;
    std::string sock;
    int listen_fd = -1;
    uid_t uid = geteuid();
    reactor_t *loop = nullptr;
    std::vector<std::unique_ptr<regtree_edm_reg>> regs;
    std::map<int, std::shared_ptr<Client>> clients; // loop thread only
    swd::PeerCap cap;                               // loop thread only
    // Connections whose request has not arrived, in accept order (which is
    // the order of their deadlines); the sweep source fires at the first.
    std::deque<std::weak_ptr<Client>> silent;
    swd::loop::SourcePtr sweep_src, pause_src;
    std::mutex mu; // guards `open`
    std::map<Request *, std::unique_ptr<Request>> open;

    uint32_t attach(reactor_t *r);
    void on_accept();
    void pause_accepting();
    void resume_accepting();
    void sweep();
    void on_readable(Client *c);
    void drop(Client *c);
    void refuse_oversize(Client *c);
    void handle(const std::shared_ptr<Client> &c, uint8_t op, std::string_view path);
    void finish(std::unique_ptr<Request> req, uint32_t code);
    uint32_t resume(regtree_edm_req_t *pub, uint32_t code);
    void stop();
};

} // namespace regtree

struct regtree_edm_reg {
    regtree_edm_fns_t fns{};
    std::string prefix;
    void *ctx = nullptr;
};

namespace regtree
{

namespace
{

void accept_cb(int, uint32_t, void *ctx)
{
    static_cast<Server *>(ctx)->on_accept();
}

void read_cb(int fd, uint32_t, void *ctx)
{
    auto *srv = static_cast<Server *>(ctx);
    auto it = srv->clients.find(fd);
    if (it != srv->clients.end())
        srv->on_readable(it->second.get());
}

std::string answer_frame(const Request &r, uint32_t code)
{
    Out o;
    o.u8(answer_result);
    o.u32(code);
    if (code != 0)
        return o.frame();
    const regtree_edm_req_t &p = r.pub;
    if (p.op == REGTREE_EDM_OP_GET) {
        o.u32(p.value.kind);
        o.bytes(p.value.buffer, p.value.buffer ? p.value.length : 0);
        return o.frame();
    }
    std::vector<const Entry *> entries;
    if (p.op == REGTREE_EDM_OP_LIST && p.list)
        for (const auto &e : p.list->entries)
            entries.push_back(&e);
    if (p.op == REGTREE_EDM_OP_DATALIST && p.datalist)
        for (const auto &e : p.datalist->entries)
            entries.push_back(&e);
    o.u32(p.count == REGTREE_COUNT_UNSET ? static_cast<uint32_t>(entries.size()) : p.count);
    o.u32(static_cast<uint32_t>(entries.size()));
    for (const Entry *e : entries) {
        o.str(e->name);
        o.u32(e->kind);
        o.str(e->value);
    }
    return o.frame();
}

} // namespace

uint32_t Server::attach(reactor_t *r)
{
    loop = r;
    sweep_src = swd::loop::source_new(r, -1, 0, [this](short) { sweep(); });
    pause_src = swd::loop::source_new(r, -1, 0, [this](short) { resume_accepting(); });
    if (sweep_src && pause_src && reactor_attach_fd(r, listen_fd, 0, accept_cb, REACTOR_EV_READ, 0, this, 0) == 0)
        return REGTREE_OK;
    sweep_src.reset();
    pause_src.reset();
    loop = nullptr;
    return REGTREE_FAILURE;
}

void Server::on_accept()
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                pause_accepting();
            return;
        }
        auto c = std::make_shared<Client>();
        c->fd = fd;
        if (!peer_of(fd, c->peer) || !cap.admit(c->peer.uid, c->place) ||
            reactor_attach_fd(loop, fd, 0, read_cb, REACTOR_EV_READ, 0, this, 0) != 0)
            continue; // the Client closes the descriptor
        c->deadline = tstamp_get_stamp_fast() + request_limit_ns;
        silent.push_back(c);
        if (silent.size() == 1) {
            timeval tv = swd::loop::real_wait(request_limit_ns);
            swd::loop::source_arm(sweep_src, &tv);
        }
        clients[fd] = std::move(c);
    }
}

void Server::pause_accepting()
{
    reactor_disable_fd(loop, listen_fd);
    timeval tv = swd::loop::real_wait(accept_pause_ns);
    swd::loop::source_arm(pause_src, &tv);
}

void Server::resume_accepting()
{
    if (listen_fd >= 0 && reactor_attach_fd(loop, listen_fd, 0, accept_cb, REACTOR_EV_READ, 0, this, 0) != 0)
        pause_accepting();
}

// Closes the connections whose request did not arrive in time.
void Server::sweep()
{
    uint64_t now = tstamp_get_stamp_fast();
    while (!silent.empty()) {
        std::shared_ptr<Client> c = silent.front().lock();
        auto it = c ? clients.find(c->fd) : clients.end();
        if (it != clients.end() && it->second == c && !c->asked) {
            if (c->deadline > now) {
                timeval tv = swd::loop::real_wait(c->deadline - now);
                swd::loop::source_arm(sweep_src, &tv);
                return;
            }
            drop(c.get());
        }
        silent.pop_front();
    }
}

// A request has a bound: a client could otherwise make the server hold any
// amount of memory. The refusal is logged.
void Server::refuse_oversize(Client *c)
{
    zorv_syslog(LOG_WARNING, "regtree: request of more than %u bytes refused, connection closed",
                static_cast<unsigned>(max_request));
    drop(c);
}

void Server::drop(Client *c)
{
    reactor_disable_fd(loop, c->fd);
    {
        std::lock_guard lk(c->wmu);
        c->closed = true;
    }
    // An open request keeps the descriptor (not reused) until it is answered.
    clients.erase(c->fd);
}

void Server::on_readable(Client *c)
{
    std::shared_ptr<Client> keep = clients[c->fd];
    bool eof = false;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            // Anything after the one request breaks the protocol.
            if (c->asked)
                return drop(c);
            if (c->in.size() + static_cast<size_t>(n) > max_request + 4)
                return refuse_oversize(c);
            c->in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
            return drop(c);
        eof = true;
        break;
    }
    std::string_view payload;
    size_t used = 0;
    Split got = c->asked ? Split::more : split_frame(c->in, max_request, payload, used);
    if (got == Split::bad)
        return refuse_oversize(c);
    if (got == Split::whole) {
        RequestFrame req;
        if (!parse_request(payload, req) || c->in.size() != used)
            return drop(c);
        c->asked = true;
        handle(keep, req.op, std::string(req.path));
    }
    if (!eof || clients.count(keep->fd) == 0)
        return;
    if (!c->asked)
        return drop(c);
    // The reader sent its request and closed its side: it still reads the
    // answer, so only stop watching.
    reactor_disable_fd(loop, c->fd);
    clients.erase(c->fd);
}

void Server::handle(const std::shared_ptr<Client> &c, uint8_t op, std::string_view path)
{
    auto req = std::make_unique<Request>();
    req->srv = this;
    req->client = c;
    req->path = path;
    regtree_edm_req_t &p = req->pub;
    p.op = op;
    p.path = req->path.c_str();
    p.count = REGTREE_COUNT_UNSET;
    p.peer_uid = c->peer.uid;
    p.peer_gid = c->peer.gid;
    p.peer_pid = c->peer.pid;
    p.internal = req.get();
    if (!peer_may_read(root, c->peer, uid)) {
        zorv_syslog(LOG_WARNING, "regtree: read of %s%s refused to uid %u pid %u: not in the install group",
                    root.c_str(), req->path.c_str(), static_cast<unsigned>(c->peer.uid),
                    static_cast<unsigned>(c->peer.pid));
        return finish(std::move(req), REGTREE_FAILURE);
    }

    // The registration with the longest prefix of the path takes it.
    const regtree_edm_reg *reg = nullptr;
    for (const auto &r : regs)
        if (req->path.compare(0, r->prefix.size(), r->prefix) == 0 && (!reg || r->prefix.size() > reg->prefix.size()))
            reg = r.get();
    regtree_edm_fn_t fn = nullptr;
    if (reg)
        fn = op == REGTREE_EDM_OP_GET ? reg->fns.get : op == REGTREE_EDM_OP_LIST ? reg->fns.list : reg->fns.datalist;
    if (fn == nullptr)
        return finish(std::move(req), REGTREE_NO_DATA);

    Request *raw = req.get();
    {
        std::lock_guard lk(mu);
        open[raw] = std::move(req);
    }
    void **list = op == REGTREE_EDM_OP_LIST       ? reinterpret_cast<void **>(&p.list)
                  : op == REGTREE_EDM_OP_DATALIST ? reinterpret_cast<void **>(&p.datalist)
                                                  : nullptr;
    uint32_t rc = fn(&p, reg->ctx, p.path, op == REGTREE_EDM_OP_GET ? &p.value : nullptr,
                     op == REGTREE_EDM_OP_GET ? nullptr : &p.count, list);
    std::unique_ptr<Request> done;
    uint32_t code = rc;
    {
        std::lock_guard lk(mu);
        auto it = open.find(raw);
        if (rc == REGTREE_SUSPENDED && !raw->resumed) {
            raw->suspended = true;
            return;
        }
        if (rc == REGTREE_SUSPENDED)
            code = raw->resume_code;
        done = std::move(it->second);
        open.erase(it);
    }
    finish(std::move(done), code);
}

void Server::finish(std::unique_ptr<Request> req, uint32_t code)
{
    // An answer of 0 without a value is no data.
    if (code == 0 && req->pub.op == REGTREE_EDM_OP_GET && req->pub.value.buffer == nullptr)
        code = REGTREE_NO_DATA;
    req->client->send(answer_frame(*req, code));
}

uint32_t Server::resume(regtree_edm_req_t *pub, uint32_t code)
{
    auto *raw = static_cast<Request *>(pub->internal);
    std::unique_ptr<Request> done;
    {
        std::lock_guard lk(mu);
        auto it = open.find(raw);
        if (it == open.end())
            return REGTREE_INVALID_ARG;
        if (!raw->suspended) {
            // Its function has not returned yet: it answers when it does.
            raw->resumed = true;
            raw->resume_code = code;
            return REGTREE_OK;
        }
        done = std::move(it->second);
        open.erase(it);
    }
    finish(std::move(done), code);
    return REGTREE_OK;
}

void Server::stop()
{
    if (loop && listen_fd >= 0)
        reactor_disable_fd(loop, listen_fd);
    sweep_src.reset();
    pause_src.reset();
    for (auto &[fd, c] : clients)
        if (loop)
            reactor_disable_fd(loop, fd);
    clients.clear();
    std::map<Request *, std::unique_ptr<Request>> dropped;
    {
        std::lock_guard lk(mu);
        dropped.swap(open);
    }
    dropped.clear();
    if (listen_fd >= 0) {
        // Remove the socket only while it is still ours.
        struct stat a {
        }, b{};
        if (fstat(listen_fd, &a) == 0 && stat(sock.c_str(), &b) == 0 && a.st_ino == b.st_ino)
            unlink(sock.c_str());
        close(listen_fd);
    }
    listen_fd = -1;
}

// Makes this process the data manager of `root`: a socket left by a data
// manager that is gone is replaced; a live one keeps the root.
uint32_t start_server(const std::string &root, Server *&out)
{
    auto srv = std::make_unique<Server>();
    srv->root = root;
    srv->sock = socket_path(root);
    if (srv->sock.empty())
        return REGTREE_FAILURE;
    srv->listen_fd = listen_unix(srv->sock);
    if (srv->listen_fd < 0 && errno == EADDRINUSE) {
        int probe = connect_unix(srv->sock);
        if (probe >= 0) {
            close(probe);
            return REGTREE_BUSY;
        }
        unlink(srv->sock.c_str());
        srv->listen_fd = listen_unix(srv->sock);
    }
    if (srv->listen_fd < 0)
        return REGTREE_FAILURE;
    out = srv.release();
    return REGTREE_OK;
}

void stop_server(Server *srv)
{
    if (srv == nullptr)
        return;
    srv->stop();
    delete srv;
}

Server *server_of(regtree_edm_req_t *req)
{
    if (req == nullptr || req->internal == nullptr)
        return nullptr;
    return static_cast<Request *>(req->internal)->srv;
}

} // namespace regtree

using namespace regtree;

extern "C" uint32_t regtree_edm_fns_init(regtree_edm_fns_t *fns)
{
    if (fns == nullptr)
        return REGTREE_INVALID_ARG;
    *fns = regtree_edm_fns_t{};
    return REGTREE_OK;
}

extern "C" uint32_t regtree_edm_fns_get_init(regtree_edm_fns_t *fns, regtree_edm_fn_t fn)
{
    if (fns == nullptr)
        return REGTREE_INVALID_ARG;
    fns->get = fn;
    return REGTREE_OK;
}

extern "C" uint32_t regtree_edm_fns_list_init(regtree_edm_fns_t *fns, regtree_edm_fn_t fn)
{
    if (fns == nullptr)
        return REGTREE_INVALID_ARG;
    fns->list = fn;
    return REGTREE_OK;
}

extern "C" uint32_t regtree_edm_fns_datalist_init(regtree_edm_fns_t *fns, regtree_edm_fn_t fn)
{
    if (fns == nullptr)
        return REGTREE_INVALID_ARG;
    fns->datalist = fn;
    return REGTREE_OK;
}

extern "C" uint32_t regtree_register_edm2(regtree_conn_t *conn, const char *path, const regtree_edm_fns_t *fns,
                                          event_manager_t *evm, void *ctx, uint32_t, regtree_edm_reg_t **reg)
{
    if (conn == nullptr || fns == nullptr || evm == nullptr || conn->b.server == nullptr)
        return REGTREE_INVALID_ARG;
    Server *srv = conn->b.server;
    reactor_t *loop = event_manager_reactor_get(evm);
    if (loop == nullptr || (srv->loop != nullptr && srv->loop != loop))
        return REGTREE_INVALID_ARG;
    auto r = std::make_unique<regtree_edm_reg>();
    r->fns = *fns;
    r->prefix = path ? path : "";
    r->ctx = ctx;
    if (srv->loop == nullptr && srv->attach(loop) != REGTREE_OK)
        return REGTREE_FAILURE;
    if (reg)
        *reg = r.get();
    srv->regs.push_back(std::move(r));
    return REGTREE_OK;
}

extern "C" uint32_t regtree_conn_to_coid(regtree_conn_t *conn, int32_t *id)
{
    if (conn == nullptr || id == nullptr || conn->b.server == nullptr)
        return REGTREE_INVALID_ARG;
    *id = conn->b.server->listen_fd;
    return REGTREE_OK;
}

static uint32_t resume_op(regtree_edm_req_t *req, uint32_t op, uint32_t code)
{
    Server *srv = server_of(req);
    if (srv == nullptr || req->op != op)
        return REGTREE_INVALID_ARG;
    return srv->resume(req, code);
}

extern "C" uint32_t regtree_edm_get_resume(regtree_edm_req_t *req, uint32_t code)
{
    return resume_op(req, REGTREE_EDM_OP_GET, code);
}

extern "C" uint32_t regtree_edm_list_resume(regtree_edm_req_t *req, uint32_t code)
{
    return resume_op(req, REGTREE_EDM_OP_LIST, code);
}

extern "C" uint32_t regtree_edm_datalist_resume(regtree_edm_req_t *req, uint32_t code)
{
    return resume_op(req, REGTREE_EDM_OP_DATALIST, code);
}

extern "C" uint32_t regtree_restart_timeout_edm(regtree_edm_req_t *req, uint32_t seconds)
{
    Server *srv = server_of(req);
    if (srv == nullptr)
        return REGTREE_INVALID_ARG;
    std::shared_ptr<Client> client;
    {
        std::lock_guard lk(srv->mu);
        auto it = srv->open.find(static_cast<Request *>(req->internal));
        if (it == srv->open.end())
            return REGTREE_INVALID_ARG;
        client = it->second->client;
    }
    Out o;
    o.u8(answer_extend);
    o.u32(seconds);
    client->send(o.frame());
    std::lock_guard lk(client->wmu);
    return client->closed ? REGTREE_FAILURE : REGTREE_OK;
}
