// Inter-thread channels: a bounded deque under a mutex and an eventfd that is
// readable exactly while the deque holds items, so an attached loop runs the
// handler (level triggered) until the channel is drained.
#include "itchan.h"

#include "reactor_impl.h"

#include <event2/event.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

// Hands pointers from one thread to another through a bounded queue that can wake a reactor loop.
// Putting and getting keep the eventfd in step with the queue under one mutex, and an attached
// loop watches that descriptor to call the handler. The channel holds a reference to itself until
// it is destroyed, and a loop source holds another, so a callback under way does not lose the
// object. Items remain the users' property: destroying a channel drops the pointers without
// freeing what they point to.
struct itchan_handle {
    std::mutex mu;
    std::deque<void *> items;
    uint32_t depth = 0;
    int efd = -1;
    // Set once, under the lock, by itchan_handle_destroy. From then on putting and attaching are
    // refused.
    bool dead = false;
    std::shared_ptr<itchan_handle> self; // dropped by itchan_handle_destroy

    // Attachment: the loop and its source.
    reactor_t *loop = nullptr;
    swd::loop::SourcePtr src;

    // The descriptor closes with the last reference and not at destroy, so a source that still
    // holds the channel cannot meet a reused descriptor number.
    ~itchan_handle()
    {
        if (efd >= 0)
            close(efd);
    }
};

namespace
{

// Called just on the step from empty to one item, so the counter is either 0 or 1.
void signal_items(itchan_handle *c)
{
    uint64_t one = 1;
    ssize_t n = write(c->efd, &one, sizeof one);
    (void)n; // the counter cannot overflow: it is reset when the deque empties
}

void clear_signal(itchan_handle *c)
{
    // Reading an eventfd returns its counter and sets it to zero, which makes the descriptor
    // unreadable again.
    uint64_t v = 0;
    ssize_t n = read(c->efd, &v, sizeof v);
    (void)n;
}

// The caller holds the channel's lock. The handler sits in the source, so dropping the source
// drops it too.
void detach_locked(itchan_handle *c)
{
    c->src.reset();
    c->loop = nullptr;
}

} // namespace

extern "C" itchan_handle_t *itchan_handle_create(uint32_t depth)
{
    if (depth == 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto c = std::make_shared<itchan_handle>();
    c->depth = depth;
    c->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->efd < 0)
        return nullptr;
    // Keeps the object alive after the local reference ends, since the caller gets a bare pointer.
    c->self = c;
    return c.get();
}

extern "C" void itchan_handle_destroy(itchan_handle_t *chan)
{
    if (chan == nullptr)
        return;
    std::shared_ptr<itchan_handle> keep;
    std::lock_guard lk(chan->mu);
    chan->dead = true;
    detach_locked(chan);
    if (!chan->items.empty())
        clear_signal(chan);
    chan->items.clear();
    keep.swap(chan->self);
    // `keep` releases the channel after the lock (declared before it).
}

extern "C" int itchan_put(itchan_handle_t *chan, void *item)
{
    if (chan == nullptr)
        return EINVAL;
    std::lock_guard lk(chan->mu);
    if (chan->dead)
        return EPIPE;
    // A full channel refuses at once and does not wait: with depth 2, a third put before a get
    // returns EAGAIN.
    if (chan->items.size() >= chan->depth)
        return EAGAIN;
    chan->items.push_back(item);
    if (chan->items.size() == 1)
        signal_items(chan);
    return 0;
}

extern "C" int itchan_get(itchan_handle_t *chan, void **item)
{
    if (chan == nullptr || item == nullptr)
        return EINVAL;
    std::lock_guard lk(chan->mu);
    // Empty is reported as -1, apart from the positive EINVAL for bad arguments.
    if (chan->items.empty())
        return -1;
    *item = chan->items.front();
    chan->items.pop_front();
    if (chan->items.empty())
        clear_signal(chan);
    return 0;
}

extern "C" uint32_t itchan_count(itchan_handle_t *chan)
{
    if (chan == nullptr)
        return 0;
    std::lock_guard lk(chan->mu);
    return static_cast<uint32_t>(chan->items.size());
}

extern "C" uint32_t itchan_depth(itchan_handle_t *chan)
{
    // Needs no lock, because the depth is fixed at creation.
    return chan ? chan->depth : 0;
}

extern "C" int itchan_get_fd(itchan_handle_t *chan)
{
    return chan ? chan->efd : -1;
}

extern "C" int reactor_attach_itchan_handle(reactor_t *r, itchan_handle_t *chan, reactor_itchan_handler_t handler,
                                            uint32_t, uint32_t, void *ctx)
{
    if (r == nullptr || chan == nullptr)
        return EINVAL;
    std::lock_guard lk(chan->mu);
    if (chan->dead)
        return EINVAL;
    // A null handler asks for detachment, which is honoured only for the loop the channel is
    // attached to.
    if (handler == nullptr) {
        if (chan->loop != r)
            return ENOENT;
        detach_locked(chan);
        return 0;
    }
    // An earlier attachment ends here, so if a step below fails the channel is left detached.
    detach_locked(chan);
    std::shared_ptr<itchan_handle> keep = chan->self;
    swd::loop::SourcePtr s = swd::loop::source_new(
        r, chan->efd, EV_READ,
        [keep, handler, ctx](short) {
            // A destroyed channel is never handed to the handler again.
            {
                // The lock is released before the handler runs, because the handler is expected to
                // call itchan_get, which takes the same non-recursive mutex.
                std::lock_guard g(keep->mu);
                if (keep->dead)
                    return;
            }
            handler(keep.get(), ctx);
        },
        [c = keep.get()] {
            std::lock_guard g(c->mu);
            c->src.reset();
            c->loop = nullptr;
        });
    if (!s)
        return ENOMEM;
    if (swd::loop::source_arm(s) != 0)
        return EINVAL;
    // Stored only once armed, so a failed attach leaves no source or loop recorded.
    chan->src = std::move(s);
    chan->loop = r;
    return 0;
}
