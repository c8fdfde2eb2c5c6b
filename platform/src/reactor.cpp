// Event loops on a libevent base. Every attachment is a Source, shared by the
// loop and its owner's SourcePtr; its libevent callback either runs the
// source at once (reactor_block) or queues it for zorv_event_dispatch (a
// manager's loop). Removed sources are kept in a graveyard until the loop's
// thread can free them, so that a source may be removed from any thread, also
// while its own callback runs. reactor_destroy detaches the sources still
// attached; their handles then hold inert sources.
#include "reactor_impl.h"

#include "rcode.h"
#include "tstamp.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace swd::loop
{

struct Source {
    std::atomic<reactor_t *> r{nullptr}; // null once detached by reactor_destroy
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
using swd::loop::SourcePtr;

struct reactor {
    std::string name;
    uint32_t flags = 0;
    event_base *base = nullptr;

    std::mutex mu; // guards everything below up to `closing`
    std::unordered_map<Source *, std::shared_ptr<Source>> live;
    std::vector<std::shared_ptr<Source>> grave;
    std::deque<std::pair<reactor_delayed_fn_t, void *>> delayed;
    std::multimap<int, SourcePtr> fd_watches; // attachments of reactor_attach_fd
    bool closing = false;

    SourcePtr wake;      // checks a stop request
    SourcePtr reap;      // frees the graveyard
    SourcePtr run_later; // runs delayed items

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
    reactor_t *r = s->r.load(std::memory_order_relaxed);
    if (r->collecting && !s->internal)
        r->ready.emplace_back(s, what);
    else
        s->fire(what);
}

// Frees removed sources; only on the loop's thread (or with no loop running)
// and only while no queued event can still name one of them.
void reap_now(reactor_t *r)
{
    std::vector<std::shared_ptr<Source>> dead;
    {
        std::lock_guard lk(r->mu);
        dead.swap(r->grave);
    }
    r->reap_due = false;
    dead.clear();
}

SourcePtr new_internal(reactor_t *r, swd::loop::Fire fire)
{
    SourcePtr s = swd::loop::source_new(r, -1, 0, std::move(fire));
    if (s)
        s.get()->internal = true;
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

SourcePtr source_new(reactor_t *r, int fd, short what, Fire fire, Gone gone)
{
    if (r == nullptr || !fire)
        return {};
    auto s = std::make_shared<Source>();
    s->r = r;
    s->fd = fd;
    s->fire = std::move(fire);
    s->gone = std::move(gone);
    short flags = what & (EV_READ | EV_WRITE);
    if (flags)
        flags |= EV_PERSIST;
    s->ev = event_new(r->base, fd, flags, on_event, s.get());
    if (s->ev == nullptr)
        return {};
    std::lock_guard lk(r->mu);
    if (r->closing)
        return {};
    r->live.emplace(s.get(), s);
    return SourcePtr(std::move(s));
}

int source_arm(const SourcePtr &s, const timeval *tv)
{
    Source *p = s.get();
    if (p == nullptr || !p->live.load())
        return EINVAL;
    return event_add(p->ev, tv) == 0 ? 0 : EINVAL;
}

void source_disarm(const SourcePtr &s)
{
    Source *p = s.get();
    if (p != nullptr && p->live.load())
        event_del_noblock(p->ev);
}

void source_activate(const SourcePtr &s)
{
    Source *p = s.get();
    if (p != nullptr && p->live.load())
        event_active(p->ev, 0, 0);
}

void SourcePtr::reset() noexcept
{
    std::shared_ptr<Source> s = std::move(s_);
    if (!s)
        return;
    reactor_t *r = s->r.load();
    if (r == nullptr)
        return; // detached by reactor_destroy
    {
        std::lock_guard lk(r->mu);
        auto it = r->live.find(s.get());
        if (it == r->live.end())
            return;
        s->live.store(false, std::memory_order_release);
        event_del_noblock(s->ev);
        // Only the graveyard holds it now: it is freed on the loop's thread.
        r->live.erase(it);
        r->grave.push_back(std::move(s));
    }
    if (r->reap)
        event_active(r->reap.get()->ev, 0, 0);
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
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    bool expected = false;
    if (!r->blocking.compare_exchange_strong(expected, true))
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EBUSY);
    uint64_t rc = 0;
    if (!r->stop_req.exchange(false)) {
        Owner own(r);
        if (event_base_loop(r->base, EVLOOP_NO_EXIT_ON_EMPTY) < 0)
            rc = RC_MAKE_ERRNO(RC_FAC_PLATFORM, EIO);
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
    event_active(r->wake.get()->ev, 0, 0);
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
    std::vector<std::shared_ptr<Source>> all;
    std::multimap<int, SourcePtr> fd_watches;
    {
        // What still runs here counts as running on the loop's thread.
        Owner own(r);
        while (run_delayed(r)) {
        }
        {
            std::lock_guard lk(r->mu);
            r->closing = true;
            for (auto &[raw, s] : r->live)
                all.push_back(std::move(s));
            r->live.clear();
            fd_watches.swap(r->fd_watches);
            for (auto &s : r->grave)
                all.push_back(std::move(s));
            r->grave.clear();
            r->ready.clear();
        }
        // Detach first, so that an owner told below finds every source of the
        // loop inert; `all` keeps them alive until every owner was told.
        std::vector<Source *> told;
        for (auto &s : all) {
            if (s->live.exchange(false))
                told.push_back(s.get());
            s->r.store(nullptr);
            if (s->ev) {
                event_free(s->ev);
                s->ev = nullptr;
            }
        }
        for (Source *s : told)
            if (s->gone)
                s->gone();
        // What the callbacks captured goes now, as it would have with the loop.
        for (auto &s : all) {
            s->fire = nullptr;
            s->gone = nullptr;
        }
    }
    fd_watches.clear();
    all.clear();
    if (r->base)
        event_base_free(r->base);
    delete r;
}

namespace
{

// An armed watch of `fd` calling cb(fd, REACTOR_EV_* bits); 0 or an errno
// value.
int watch_fd(reactor_t *r, int fd, uint32_t events, std::function<void(int, uint32_t)> cb, SourcePtr &out)
{
    if (r == nullptr || fd < 0 || !cb || (events & (REACTOR_EV_READ | REACTOR_EV_WRITE)) == 0)
        return EINVAL;
    short what = 0;
    if (events & REACTOR_EV_READ)
        what |= EV_READ;
    if (events & REACTOR_EV_WRITE)
        what |= EV_WRITE;
    SourcePtr s = swd::loop::source_new(r, fd, what, [cb = std::move(cb), fd](short bits) {
        uint32_t ev = 0;
        if (bits & EV_READ)
            ev |= REACTOR_EV_READ;
        if (bits & EV_WRITE)
            ev |= REACTOR_EV_WRITE;
        cb(fd, ev);
    });
    if (!s) {
        std::lock_guard lk(r->mu);
        return r->closing ? EPIPE : ENOMEM;
    }
    if (swd::loop::source_arm(s) != 0)
        return EINVAL;
    out = std::move(s);
    return 0;
}

} // namespace

int swd::FdWatch::watch(reactor_t *loop, int fd, uint32_t events, Callback cb)
{
    src_.reset();
    return watch_fd(loop, fd, events, std::move(cb), src_);
}

namespace
{
sigset_t end_signals()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    return s;
}
} // namespace

swd::EndSignals::EndSignals()
{
    const sigset_t s = end_signals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    fd_ = ::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK);
    open_errno_ = fd_ < 0 ? errno : 0;
}

swd::EndSignals::~EndSignals()
{
    watch_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

int swd::EndSignals::watch(reactor_t *loop, std::function<void()> on_end)
{
    if (fd_ < 0)
        return open_errno_;
    return watch_.watch(loop, fd_, REACTOR_EV_READ, [fd = fd_, on_end = std::move(on_end)](int, uint32_t) {
        signalfd_siginfo si;
        while (::read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        }
        on_end();
    });
}

extern "C" int reactor_attach_fd(reactor_t *r, int fd, uint32_t, reactor_fd_cb_t cb, uint32_t events, uint32_t,
                                 void *ctx, uint32_t)
{
    if (cb == nullptr)
        return EINVAL;
    SourcePtr s;
    int err = watch_fd(
        r, fd, events, [cb, ctx](int f, uint32_t ev) { cb(f, ev, ctx); }, s);
    if (err != 0)
        return err;
    // The loop keeps the attachment until reactor_disable_fd.
    std::lock_guard lk(r->mu);
    r->fd_watches.emplace(fd, std::move(s));
    return 0;
}

extern "C" int reactor_disable_fd(reactor_t *r, int fd)
{
    if (r == nullptr || fd < 0)
        return EINVAL;
    std::vector<SourcePtr> found;
    {
        std::lock_guard lk(r->mu);
        auto [b, e] = r->fd_watches.equal_range(fd);
        for (auto it = b; it != e; ++it)
            found.push_back(std::move(it->second));
        r->fd_watches.erase(b, e);
    }
    // `found` detaches them as it goes.
    return found.empty() ? ENOENT : 0;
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
