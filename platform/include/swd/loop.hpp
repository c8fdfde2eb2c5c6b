// Owned loop handles and the one door between threads, for C++ code that runs
// on the platform's event loops (reactor.h).
//
//   FdWatch      a descriptor watched by a loop; the watch ends with the object.
//   EndSignals   SIGTERM and SIGINT read on a loop instead of in a handler.
//   TimerTree    a timer tree attached to a loop, running its leaves' callbacks.
//   TimerLeaf    a leaf of a TimerTree; destroying it cancels it.
//   post         runs a callable later on a loop's thread, in the order posted.
//   SWD_ASSERT_ON_LOOP  aborts with a message when not on the loop's thread.
//   Worker       long work (rpm, unpack, verify) on a thread of its own that
//                honours a stop and hands its result back to the loop.
//
// Work reaches a loop only through post (or an inter-thread channel); a
// worker never touches its owner's state, it only returns a result.
#pragma once

#include "platform_api.h"

#include "reactor.h"
#include "swd/clock.hpp"
#include "treetimer.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace swd
{

namespace loop
{
struct Source;

// The owner's hold on one attachment of a loop. Destroying or resetting it
// detaches the attachment: from the loop's thread, its callback never runs
// again; from another thread, a run already under way may still finish. The
// loop frees the attachment (and what its callback captured) on its own
// thread once no callback can use it. After reactor_destroy the handle stays
// valid and does nothing.
class PLATFORM_API SourcePtr
{
  public:
    SourcePtr() = default;
    explicit SourcePtr(std::shared_ptr<Source> s) noexcept : s_(std::move(s)) {}
    SourcePtr(SourcePtr &&o) noexcept = default;
    SourcePtr &operator=(SourcePtr &&o) noexcept
    {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    SourcePtr(const SourcePtr &) = delete;
    SourcePtr &operator=(const SourcePtr &) = delete;
    ~SourcePtr() { reset(); }

    void reset() noexcept;
    Source *get() const noexcept { return s_.get(); }
    explicit operator bool() const noexcept { return s_ != nullptr; }
    bool operator==(std::nullptr_t) const noexcept { return s_ == nullptr; }

  private:
    std::shared_ptr<Source> s_;
};
} // namespace loop

// A descriptor watched by a loop, level triggered: the callback runs on the
// loop's thread with the REACTOR_EV_* bits that are ready for as long as the
// condition lasts. The watch ends with the object (see loop::SourcePtr).
class PLATFORM_API FdWatch
{
  public:
    using Callback = std::function<void(int fd, uint32_t events)>;

    FdWatch() = default;
    // Starts watching `fd` for `events` (REACTOR_EV_READ and/or _WRITE),
    // ending a previous watch of this object. 0, or EINVAL for a bad
    // argument, EPIPE when the loop is being destroyed, ENOMEM.
    int watch(reactor_t *loop, int fd, uint32_t events, Callback cb);
    void reset() noexcept { src_.reset(); }
    bool active() const noexcept { return static_cast<bool>(src_); }

  private:
    loop::SourcePtr src_;
};

// SIGTERM and SIGINT taken on a loop's thread. The constructor blocks both in
// the calling thread, and so in every thread it starts afterwards (construct
// it in main before any thread starts), and opens a signalfd for them; watch()
// runs `on_end` on the loop when one arrives. A signal handler must not touch
// a loop: the thread it interrupts may hold the loop's own lock.
class PLATFORM_API EndSignals
{
  public:
    EndSignals();
    ~EndSignals();
    EndSignals(const EndSignals &) = delete;
    EndSignals &operator=(const EndSignals &) = delete;
    // 0, or the errno value of the signalfd or of the watch.
    int watch(reactor_t *loop, std::function<void()> on_end);
    void reset() noexcept { watch_.reset(); }

  private:
    int fd_ = -1;
    int open_errno_ = 0;
    FdWatch watch_;
};

namespace detail
{
struct TreeHold;
struct LeafSlot;
} // namespace detail

// A timer tree attached to a loop: the callback of each leaf that expires
// runs on the loop's thread, earliest expiry first. Leaves may outlive the
// tree object (they keep the tree's memory); once the tree object is gone
// they no longer fire.
class PLATFORM_API TimerTree
{
  public:
    TimerTree() = default;
    TimerTree(TimerTree &&) noexcept = default;
    TimerTree &operator=(TimerTree &&o) noexcept;
    ~TimerTree();

    // Makes the tree and attaches it to `loop`. 0 or an errno value.
    int attach(reactor_t *loop);
    treetimer_tree_t *get() const noexcept;
    // Has the loop compare the leaves with the clock now (after a test moved
    // a manual clock: treetimer_tree_recheck).
    int recheck() const;

  private:
    friend class TimerLeaf;
    std::shared_ptr<detail::TreeHold> tree_;
};

// A leaf of a TimerTree running `fire` once per start when it expires. Use a
// leaf on its loop's thread (or while the loop does not run). Destroying a
// leaf cancels it: a leaf destroyed before it fires never fires, also when it
// has expired and waits behind another leaf's callback.
class PLATFORM_API TimerLeaf
{
  public:
    TimerLeaf() = default;
    // A stopped leaf of `tree`; valid() tells whether it could be made.
    TimerLeaf(TimerTree &tree, std::function<void()> fire);
    TimerLeaf(TimerLeaf &&) noexcept = default;
    TimerLeaf &operator=(TimerLeaf &&o) noexcept;
    ~TimerLeaf();

    bool valid() const noexcept { return slot_ != nullptr; }
    // (Re)starts the leaf to fire `clock_ns` of the tstamp clock from now.
    // 0 or an errno value.
    int start(uint64_t clock_ns);
    // Stops the leaf; an expired leaf not yet run is withdrawn too.
    void stop();
    // Time left (tstamp clock); 0 when stopped or expired.
    uint64_t remaining_ns() const;

  private:
    void release() noexcept;
    std::shared_ptr<detail::TreeHold> tree_;
    std::shared_ptr<detail::LeafSlot> slot_;
};

namespace detail
{
struct PostItem {
    virtual ~PostItem() = default;
    virtual void run() = 0;
};
PLATFORM_API int post_item(reactor_t *loop, std::unique_ptr<PostItem> item);
[[noreturn]] PLATFORM_API void not_on_loop(const reactor_t *loop, const char *file, int line, const char *func);
} // namespace detail

// Runs fn() later on the loop's thread; callable from any thread, with any
// callable, move-only ones included. The callables of one thread run in the
// order that thread posted them, each once, one at a time with the loop's
// other callbacks. 0, EINVAL (no loop), or EPIPE once the loop is being
// destroyed, in which case fn is destroyed without running. Callables still
// queued when the loop is destroyed run then, on the destroying thread.
template <typename Fn> int post(reactor_t *loop, Fn &&fn)
{
    struct Item final : detail::PostItem {
        std::decay_t<Fn> fn;
        explicit Item(Fn &&f) : fn(std::forward<Fn>(f)) {}
        void run() override { fn(); }
    };
    return detail::post_item(loop, std::make_unique<Item>(std::forward<Fn>(fn)));
}

// Aborts the process with the place and the loop's name unless the calling
// thread is the one running `loop` (a callback of the loop, or the thread
// blocking in it, or reactor_destroy running what was still posted).
#define SWD_ASSERT_ON_LOOP(loop)                                                                                       \
    ((void)(reactor_in_loop_thread(loop) || (::swd::detail::not_on_loop((loop), __FILE__, __LINE__, __func__), false)))

namespace detail
{
struct StopState {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool finished = false; // the worker's body has returned
};
struct WorkerCore;
PLATFORM_API bool wait_worker(WorkerCore &core, uint64_t clock_ns);
PLATFORM_API void finish_worker(WorkerCore &core);
} // namespace detail

// The stop request of a worker, shared by the worker and its owner.
class StopToken
{
  public:
    StopToken() : s_(std::make_shared<detail::StopState>()) {}

    bool stop_requested() const
    {
        std::lock_guard g(s_->mu);
        return s_->stopped;
    }
    // Waits until a stop is requested or `clock_ns` of the tstamp clock have
    // passed; true when stopped.
    bool pause(uint64_t clock_ns) const
    {
        std::unique_lock g(s_->mu);
        return clock_wait_for(g, s_->cv, clock_ns, [this] { return s_->stopped; });
    }
    // Runs fn() unless stopped, holding a stop off until fn returns, so that
    // once request_stop has returned nothing fn writes is seen any more.
    // False when stopped.
    template <typename Fn> bool unless_stopped(Fn &&fn) const
    {
        std::lock_guard g(s_->mu);
        if (s_->stopped)
            return false;
        std::forward<Fn>(fn)();
        return true;
    }
    // Requests the stop (waits for an unless_stopped call under way). Any
    // thread; a second request is ignored.
    void request_stop() const
    {
        {
            std::lock_guard g(s_->mu);
            s_->stopped = true;
        }
        s_->cv.notify_all();
    }

  private:
    template <typename R> friend class Worker;
    friend bool detail::wait_worker(detail::WorkerCore &core, uint64_t clock_ns);
    friend void detail::finish_worker(detail::WorkerCore &core);
    std::shared_ptr<detail::StopState> s_;
};

namespace detail
{
struct GroupState;
// The non-template part of a worker: its stop, its group and its thread.
struct PLATFORM_API WorkerCore {
    virtual ~WorkerCore();
    // The work, on the worker's thread.
    virtual void run() = 0;
    StopToken stop;
    std::shared_ptr<GroupState> group;
};
// Starts core->run() on a detached thread of its own (signals blocked as
// zorv_thread_start does). 0 or the errno value of the thread's start.
PLATFORM_API int start_worker(const std::shared_ptr<WorkerCore> &core);
// Waits until the body returned or `clock_ns` of the tstamp clock passed;
// true when it returned.
PLATFORM_API bool wait_worker(WorkerCore &core, uint64_t clock_ns);
// Marks the body returned (on the worker's thread).
PLATFORM_API void finish_worker(WorkerCore &core);
} // namespace detail

// Workers whose threads have not ended yet, stopped ones left to end by
// themselves included; lets a test or a shutdown wait for them.
class PLATFORM_API WorkerGroup
{
  public:
    WorkerGroup();
    uint32_t running() const;
    // Waits at most `clock_ns` of the tstamp clock until none runs; true when
    // none does.
    bool wait_idle(uint64_t clock_ns) const;

  private:
    template <typename R> friend class Worker;
    std::shared_ptr<detail::GroupState> s_;
};

// Long work on a thread of its own. The work is called as work(stop) with a
// StopToken it checks (stop_requested) or waits on (pause) and returns a
// result of type R. Either the owner waits for the result (start without a
// loop, then wait), or the result is posted to the owner's loop (start with a
// loop and a `done` callback).
//
// A stop (stop(), or the destruction of the Worker, or a wait that reached
// its time) never cancels or kills the thread: the work is asked to stop and
// left to end by itself, and nothing it does after the stop reaches the
// owner: no result, no done(). Give the work its own copies of what it
// reads, since it may outlive its owner.
template <typename R> class Worker
{
  public:
    Worker() = default;
    Worker(Worker &&) noexcept = default;
    Worker &operator=(Worker &&o) noexcept
    {
        if (this != &o) {
            stop();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Worker() { stop(); }

    // Starts work(stop) for wait(). 0 or the errno value of the thread's
    // start (the work is then destroyed without running).
    template <typename Work> int start(Work work, WorkerGroup *group = nullptr)
    {
        struct Core final : Base {
            Work work;
            explicit Core(Work &&w) : work(std::move(w)) {}
            void run() override
            {
                R r = work(this->stop);
                std::lock_guard g(this->stop.s_->mu);
                this->result = std::move(r);
            }
        };
        return launch(std::make_shared<Core>(std::move(work)), group);
    }

    // Starts work(stop); its result reaches done(result) on `loop`'s thread
    // through post, unless the worker is stopped before done runs. In this
    // form stop the worker (or destroy it) on the loop's thread; once
    // stopped, the worker no longer touches the loop, which may then be
    // destroyed.
    template <typename Work, typename Done>
    int start(reactor_t *loop, Work work, Done done, WorkerGroup *group = nullptr)
    {
        struct Core final : Base, std::enable_shared_from_this<Core> {
            reactor_t *loop;
            Work work;
            Done done;
            Core(reactor_t *l, Work &&w, Done &&d) : loop(l), work(std::move(w)), done(std::move(d)) {}
            void run() override
            {
                R r = work(this->stop);
                std::lock_guard g(this->stop.s_->mu);
                if (this->stop.s_->stopped)
                    return;
                post(loop, [self = this->shared_from_this(), r = std::move(r)]() mutable {
                    if (!self->stop.stop_requested())
                        self->done(std::move(r));
                });
            }
        };
        if (loop == nullptr)
            return EINVAL;
        return launch(std::make_shared<Core>(loop, std::move(work), std::move(done)), group);
    }

    // For a worker started without a loop: waits at most `clock_ns` of the
    // tstamp clock for its result. When the time passes first the worker is
    // stopped (see above) and the answer is empty.
    std::optional<R> wait(uint64_t clock_ns)
    {
        if (!core_)
            return std::nullopt;
        if (!detail::wait_worker(*core_, clock_ns)) {
            stop();
            return std::nullopt;
        }
        std::lock_guard g(core_->stop.s_->mu);
        std::optional<R> r = std::move(core_->result);
        core_->result.reset();
        return r;
    }

    // Asks the work to stop and lets it go. Nothing of it reaches the owner
    // after this returns. Ignored when not started.
    void stop()
    {
        if (core_) {
            core_->stop.request_stop();
            core_.reset();
        }
    }

    bool started() const noexcept { return core_ != nullptr; }

  private:
    struct Base : detail::WorkerCore {
        std::optional<R> result; // under stop's mutex
    };

    int launch(std::shared_ptr<Base> core, WorkerGroup *group)
    {
        stop();
        if (group)
            core->group = group->s_;
        int err = detail::start_worker(core);
        if (err == 0)
            core_ = std::move(core);
        return err;
    }

    std::shared_ptr<Base> core_;
};

} // namespace swd
