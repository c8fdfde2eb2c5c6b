// Event managers: a loop whose events are collected by event_block and run
// one by one by zorv_event_dispatch, and connection objects whose connect
// callback the manager runs (and retries) on that loop.
#include "event_manager.h"

#include "rcode.h"
#include "reactor_impl.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

// A connection is listed in its manager's set from creation until it is destroyed, and whichever
// of event_conn_destroy and event_manager_destroy comes first deletes it. id stays -1 until the
// connect callback has run.
struct event_conn {
    event_manager_t *evm = nullptr;
    event_conn_connect_cb_t cb = nullptr;
    void *ctx = nullptr;
    uint32_t mode = 0;
    bool open = false;
    int id = -1;
    swd::loop::SourcePtr src; // runs the connect callback (at once or after the retry delay)
};

// mu guards the set of connections and their open flags.
struct event_manager {
    reactor_t *loop = nullptr;
    uint32_t flags = 0;
    std::mutex mu;
    std::set<event_conn *> conns;
};

namespace
{

// Runs on the loop. A negative id means failure and arms the same source again, so attempts go on
// at the retry interval until the callback returns 0 or more.
void run_connect(event_conn *c)
{
    int id = c->cb();
    c->id = id;
    if (id < 0) {
        // The factor turns milliseconds into nanoseconds: a delay of 5 would become 5,000,000.
        timeval tv = swd::loop::real_wait(EVENT_CONN_RETRY_MS * 1000000ULL);
        swd::loop::source_arm(c->src, &tv);
    }
}

} // namespace

// Only flags is used. When the loop cannot be created, the half-built manager is freed and null is
// returned.
extern "C" event_manager_t *event_manager_create(uint32_t flags, uint32_t, uint32_t, uint32_t)
{
    auto evm = std::make_unique<event_manager>();
    evm->flags = flags;
    evm->loop = reactor_create("event_manager", flags);
    if (evm->loop == nullptr)
        return nullptr;
    return evm.release();
}

// Also deletes the connections still open or unopened, so their handles are dead afterwards.
extern "C" void event_manager_destroy(event_manager_t *evm)
{
    if (evm == nullptr)
        return;
    std::set<event_conn *> conns;
    {
        // The set is emptied under the lock, and the deletions then run without it.
        std::lock_guard lk(evm->mu);
        conns.swap(evm->conns);
    }
    for (event_conn *c : conns)
        delete c;
    // The loop goes after the connections, because their sources were created on it.
    reactor_destroy(evm->loop);
    delete evm;
}

extern "C" reactor_t *event_manager_reactor_get(event_manager_t *evm)
{
    return evm ? evm->loop : nullptr;
}

// Collects events without running their callbacks; the caller passes the same message to
// zorv_event_dispatch for that. Returns the event kind, or -1 on failure.
extern "C" int event_block(event_msg_t *msg)
{
    if (msg == nullptr || msg->evm == nullptr)
        return -1;
    if (swd::loop::managed::collect(msg->evm->loop) < 0)
        return -1;
    msg->kind = EVENT_KIND_CALLBACK;
    // The kind is also written to the start of the caller's buffer when it has room for four
    // bytes; memcpy puts no alignment demand on that buffer.
    if (msg->buf != nullptr && msg->buf_size >= sizeof(uint32_t)) {
        uint32_t kind = EVENT_KIND_CALLBACK;
        std::memcpy(msg->buf, &kind, sizeof kind);
    }
    return EVENT_KIND_CALLBACK;
}

// Runs at most one collected event per call. -1 covers both bad arguments and a loop that
// dispatched nothing.
extern "C" int zorv_event_dispatch(event_msg_t *msg, uint32_t)
{
    if (msg == nullptr || msg->evm == nullptr)
        return -1;
    return swd::loop::managed::dispatch_one(msg->evm->loop) ? 0 : -1;
}

// Builds and lists the connection but starts nothing; event_conn_open triggers the first connect
// attempt.
extern "C" uint64_t event_conn_create(event_conn_t **out, event_manager_t *evm, event_conn_connect_cb_t cb, void *ctx,
                                      uint32_t mode)
{
    if (out == nullptr || evm == nullptr || cb == nullptr)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    auto c = std::make_unique<event_conn>();
    c->evm = evm;
    c->cb = cb;
    c->ctx = ctx;
    c->mode = mode;
    event_conn *raw = c.get();
    // The source has no descriptor (-1) and fires only by activation or timer. Its callback keeps
    // a plain pointer to the object that holds the source.
    c->src = swd::loop::source_new(evm->loop, -1, 0, [raw](short) { run_connect(raw); });
    if (!c->src)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOMEM);
    {
        std::lock_guard lk(evm->mu);
        evm->conns.insert(raw);
    }
    *out = c.release();
    return 0;
}

// Only activates the source; the connect callback runs later on the loop. A second open returns
// EVENT_CONN_ALREADY_OPEN and triggers no further attempt.
extern "C" uint64_t event_conn_open(event_conn_t *conn)
{
    if (conn == nullptr)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    std::lock_guard lk(conn->evm->mu);
    if (conn->open)
        return EVENT_CONN_ALREADY_OPEN;
    conn->open = true;
    swd::loop::source_activate(conn->src);
    return 0;
}

extern "C" int event_conn_get_id(const event_conn_t *conn)
{
    return conn ? conn->id : -1;
}

// Leaves the set before deletion, so that event_conn_reestablish and event_manager_destroy cannot
// reach a freed connection.
extern "C" void event_conn_destroy(event_conn_t *conn)
{
    if (conn == nullptr)
        return;
    {
        std::lock_guard lk(conn->evm->mu);
        conn->evm->conns.erase(conn);
    }
    delete conn;
}

// Makes the opened connections run their connect callback again; those never opened are passed
// over. The old id stays visible until the callback has returned a new one.
extern "C" int event_conn_reestablish(event_manager_t *evm)
{
    if (evm == nullptr)
        return EINVAL;
    std::lock_guard lk(evm->mu);
    for (event_conn *c : evm->conns) {
        if (c->open) {
            // Cancels a pending retry first, so that it does not fire in addition to the immediate
            // attempt.
            swd::loop::source_disarm(c->src);
            swd::loop::source_activate(c->src);
        }
    }
    return 0;
}
