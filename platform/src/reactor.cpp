// Event loops on a libevent base. Every attachment is a Source; its libevent
// callback either runs the source at once (reactor_block) or queues it for
// zorv_event_dispatch (a manager's loop). Removed sources are kept in a
// graveyard until the loop's thread can free them, so that a source may be
// removed from any thread, also while its own callback runs.
#include "reactor_impl.h"

#include "rcode.h"
#include "tstamp.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace swd::loop
{

struct Source {
    reactor_t *r = nullptr;
    event *ev = nullptr;
    Fire fire;
    Gone gone;
    int fd = -1;
    bool internal = false; // loop machinery: always runs at once, never queued
    std::atomic<bool> live{true};

    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source()
    {
        if (ev)
            event_free(ev);
    }
};

} // namespace swd::loop

using swd::loop::Source;

struct reactor {
    std::string name;
    uint32_t flags = 0;
    event_base *base = nullptr;

    std::mutex mu; // guards everything below up to `closing`
    std::unordered_map<Source *, std::unique_ptr<Source>> live;
    std::vector<std::unique_ptr<Source>> grave;
    std::deque<std::pair<reactor_delayed_fn_t, void *>> delayed;
    std::multimap<int, Source *> fd_watches;
    bool closing = false;

    Source *wake = nullptr;      // checks a stop request
    Source *reap = nullptr;      // frees the graveyard
    Source *run_later = nullptr; // runs delayed items

    std::atomic<bool> stop_req{false};
    std::atomic<bool> blocking{false};
    std::atomic<pthread_t> owner{0};

    // Loop thread only.
    bool collecting = false;
    bool reap_due = false;
    std::deque<std::pair<Source *, short>> ready;
};

namespace
{

void init_threads()
{
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

void on_event(evutil_socket_t, short what, void *arg)
{
    auto *s = static_cast<Source *>(arg);
    if (!s->live.load(std::memory_order_acquire))
        return;
    reactor_t *r = s->r;
    if (r->collecting && !s->internal)
        r->ready.emplace_back(s, what);
    else
        s->fire(what);
}

// Frees removed sources; only on the loop's thread (or with no loop running)
// and only while no queued event can still name one of them.
void reap_now(reactor_t *r)
{
    std::vector<std::unique_ptr<Source>> dead;
    {
        std::lock_guard lk(r->mu);
        dead.swap(r->grave);
    }
    r->reap_due = false;
    dead.clear();
}

Source *new_internal(reactor_t *r, swd::loop::Fire fire)
{
    Source *s = swd::loop::source_new(r, -1, 0, std::move(fire));
    if (s)
        s->internal = true;
    return s;
}

struct Owner {
    reactor_t *r;
    explicit Owner(reactor_t *rr) : r(rr) { r->owner.store(pthread_self()); }
    ~Owner() { r->owner.store(0); }
};

// Runs the run-later items queued so far; items queued meanwhile wait for
// the next turn, so that other callbacks of the loop are not starved.
// Returns false when there was nothing to run.
bool run_delayed(reactor_t *r)
{
    std::deque<std::pair<reactor_delayed_fn_t, void *>> batch;
    {
        std::lock_guard lk(r->mu);
        batch.swap(r->delayed);
    }
    for (auto &[fn, ctx] : batch)
        fn(ctx);
    return !batch.empty();
}

} // namespace

namespace swd::loop
{

Source *source_new(reactor_t *r, int fd, short what, Fire fire, Gone gone)
{
    if (r == nullptr || !fire)
        return nullptr;
    auto s = std::make_unique<Source>();
    s->r = r;
    s->fd = fd;
    s->fire = std::move(fire);
    s->gone = std::move(gone);
    short flags = what & (EV_READ | EV_WRITE);
    if (flags)
        flags |= EV_PERSIST;
    s->ev = event_new(r->base, fd, flags, on_event, s.get());
    if (s->ev == nullptr)
        return nullptr;
    std::lock_guard lk(r->mu);
    if (r->closing)
        return nullptr;
    Source *raw = s.get();
    r->live.emplace(raw, std::move(s));
    return raw;
}

int source_arm(Source *s, const timeval *tv)
{
    if (s == nullptr || !s->live.load())
        return EINVAL;
    return event_add(s->ev, tv) == 0 ? 0 : EINVAL;
}

void source_disarm(Source *s)
{
    if (s != nullptr && s->live.load())
        event_del_noblock(s->ev);
}

void source_activate(Source *s)
{
    if (s != nullptr && s->live.load())
        event_active(s->ev, 0, 0);
}

void source_remove(Source *s)
{
    if (s == nullptr)
        return;
    reactor_t *r = s->r;
    {
        std::lock_guard lk(r->mu);
        auto it = r->live.find(s);
        if (it == r->live.end())
            return;
        s->live.store(false, std::memory_order_release);
        event_del_noblock(s->ev);
        for (auto f = r->fd_watches.begin(); f != r->fd_watches.end(); ++f) {
            if (f->second == s) {
                r->fd_watches.erase(f);
                break;
            }
        }
        r->grave.push_back(std::move(it->second));
        r->live.erase(it);
    }
    if (r->reap)
        event_active(r->reap->ev, 0, 0);
}

timeval real_wait(uint64_t clock_ns)
{
    uint64_t ns = tstamp_real_wait_ns(clock_ns);
    if (ns < 1000)
        ns = 1000;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
    tv.tv_usec = static_cast<suseconds_t>((ns % 1000000000ULL) / 1000);
    return tv;
}

} // namespace swd::loop

namespace swd::loop::managed
{

int collect(reactor_t *r)
{
    if (!r->ready.empty())
        return static_cast<int>(r->ready.size());
    if (r->stop_req.exchange(false))
        return -1;
    bool expected = false;
    if (!r->blocking.compare_exchange_strong(expected, true))
        return -1;
    {
        Owner own(r);
        r->collecting = true;
        event_base_loop(r->base, EVLOOP_ONCE | EVLOOP_NO_EXIT_ON_EMPTY);
        r->collecting = false;
    }
    r->blocking.store(false);
    if (r->ready.empty()) {
        if (r->reap_due)
            reap_now(r);
        return -1;
    }
    return static_cast<int>(r->ready.size());
}

bool dispatch_one(reactor_t *r)
{
    if (r->ready.empty())
        return false;
    auto [s, what] = r->ready.front();
    r->ready.pop_front();
    {
        Owner own(r);
        if (s->live.load(std::memory_order_acquire))
            s->fire(what);
    }
    if (r->ready.empty() && r->reap_due)
        reap_now(r);
    return true;
}

bool has_queued(reactor_t *r)
{
    return !r->ready.empty();
}

} // namespace swd::loop::managed

extern "C" reactor_t *reactor_create(const char *name, uint32_t flags)
{
    init_threads();
    auto r = std::make_unique<reactor>();
    r->name = name ? name : "";
    r->flags = flags;
    r->base = event_base_new();
    if (r->base == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    reactor_t *rp = r.get();
    rp->wake = new_internal(rp, [rp](short) {
        if (rp->stop_req.exchange(false))
            event_base_loopbreak(rp->base);
    });
    rp->reap = new_internal(rp, [rp](short) {
        if (rp->ready.empty())
            reap_now(rp);
        else
            rp->reap_due = true;
    });
    rp->run_later = swd::loop::source_new(rp, -1, 0, [rp](short) { run_delayed(rp); });
    if (!rp->wake || !rp->reap || !rp->run_later) {
        reactor_destroy(r.release());
        errno = ENOMEM;
        return nullptr;
    }
    return r.release();
}

extern "C" const char *reactor_get_name(const reactor_t *r)
{
    return r ? r->name.c_str() : "";
}

extern "C" uint64_t reactor_block(reactor_t *r)
{
    if (r == nullptr)
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
    bool expected = false;
    if (!r->blocking.compare_exchange_strong(expected, true))
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EBUSY);
    uint64_t rc = 0;
    if (!r->stop_req.exchange(false)) {
        Owner own(r);
        if (event_base_loop(r->base, EVLOOP_NO_EXIT_ON_EMPTY) < 0)
            rc = RC_MAKE_ERRNO(RC_FAC_INSTLIB, EIO);
    }
    r->blocking.store(false);
    return rc;
}

extern "C" int reactor_exit_from_block(reactor_t *r)
{
    if (r == nullptr)
        return EINVAL;
    if (reactor_in_loop_thread(r) && !r->collecting) {
        event_base_loopbreak(r->base);
        return 0;
    }
    r->stop_req.store(true);
    event_active(r->wake->ev, 0, 0);
    return 0;
}

extern "C" bool reactor_in_loop_thread(const reactor_t *r)
{
    return r != nullptr && pthread_equal(r->owner.load(), pthread_self());
}

extern "C" void reactor_destroy(reactor_t *r)
{
    if (r == nullptr)
        return;
    while (run_delayed(r)) {
    }
    std::vector<std::unique_ptr<Source>> all;
    {
        std::lock_guard lk(r->mu);
        r->closing = true;
        for (auto &[raw, s] : r->live)
            all.push_back(std::move(s));
        r->live.clear();
        r->fd_watches.clear();
        for (auto &s : r->grave)
            all.push_back(std::move(s));
        r->grave.clear();
        r->ready.clear();
    }
    for (auto &s : all) {
        bool was_live = s->live.exchange(false);
        if (was_live && s->gone)
            s->gone();
    }
    all.clear();
    if (r->base)
        event_base_free(r->base);
    delete r;
}

namespace
{
struct FdWatch {
    reactor_fd_cb_t cb;
    void *ctx;
};
} // namespace

extern "C" int reactor_attach_fd(reactor_t *r, int fd, uint32_t, reactor_fd_cb_t cb, uint32_t events, uint32_t,
                                 void *ctx, uint32_t)
{
    if (r == nullptr || fd < 0 || cb == nullptr || (events & (REACTOR_EV_READ | REACTOR_EV_WRITE)) == 0)
        return EINVAL;
    short what = 0;
    if (events & REACTOR_EV_READ)
        what |= EV_READ;
    if (events & REACTOR_EV_WRITE)
        what |= EV_WRITE;
    FdWatch w{cb, ctx};
    Source *s = swd::loop::source_new(r, fd, what, [w, fd](short bits) {
        uint32_t ev = 0;
        if (bits & EV_READ)
            ev |= REACTOR_EV_READ;
        if (bits & EV_WRITE)
            ev |= REACTOR_EV_WRITE;
        w.cb(fd, ev, w.ctx);
    });
    if (s == nullptr)
        return r->closing ? EPIPE : ENOMEM;
    {
        std::lock_guard lk(r->mu);
        r->fd_watches.emplace(fd, s);
    }
    if (swd::loop::source_arm(s) != 0) {
        swd::loop::source_remove(s);
        return EINVAL;
    }
    return 0;
}

extern "C" int reactor_disable_fd(reactor_t *r, int fd)
{
    if (r == nullptr || fd < 0)
        return EINVAL;
    std::vector<Source *> found;
    {
        std::lock_guard lk(r->mu);
        auto [b, e] = r->fd_watches.equal_range(fd);
        for (auto it = b; it != e; ++it)
            found.push_back(it->second);
    }
    if (found.empty())
        return ENOENT;
    for (Source *s : found)
        swd::loop::source_remove(s);
    return 0;
}

extern "C" int reactor_delayed_ev_item_enqueue(reactor_t *r, reactor_delayed_fn_t fn, void *ctx)
{
    if (r == nullptr || fn == nullptr)
        return EINVAL;
    {
        std::lock_guard lk(r->mu);
        if (r->closing)
            return EPIPE;
        r->delayed.emplace_back(fn, ctx);
    }
    swd::loop::source_activate(r->run_later);
    return 0;
}
