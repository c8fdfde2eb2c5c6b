// Timer trees: the running leaves of a tree sorted by expiry, with one loop
// timer armed for the earliest. Expiry is measured on the tstamp clock; the
// loop timer waits the matching real time (tstamp_real_wait_ns), and
// treetimer_tree_recheck re-reads the clock at once for a manual test clock.
#include "treetimer.h"

#include "reactor_impl.h"
#include "swd/clock.hpp"
#include "tstamp.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

// The one node of a tree is its root; the pointer lets treetimer_leaf_new refuse a parent from
// another tree.
struct treetimer_node {
    treetimer_tree *tree = nullptr;
};

struct treetimer_leaf {
    treetimer_tree *tree = nullptr;
    uint32_t type = 0;
    void *context = nullptr;
    // True exactly while the tree's running set holds {expiry, seq, this leaf}. Both values are
    // part of that key and must not change while the entry stands.
    bool running = false;
    uint64_t expiry = 0;
    uint64_t seq = 0;
};

struct treetimer_tree {
    std::mutex mu;
    treetimer_node root;
    using Key = std::tuple<uint64_t, uint64_t, treetimer_leaf *>; // expiry, start order, leaf
    std::set<Key> running;
    std::unordered_set<treetimer_leaf *> leaves;
    // Raised at each start or update, so leaves with the same expiry come out in the order they
    // were set.
    uint64_t seq = 0;
    // Needed because on_timer can still hold a reference after treetimer_tree_free has emptied the
    // tree.
    bool freed = false;
    std::shared_ptr<treetimer_tree> self; // dropped by treetimer_tree_free

    // Attachment to a loop.
    swd::loop::SourcePtr src;
    reactor_tree_timer_cb_t cb = nullptr;
    void *cb_ctx = nullptr;
};

namespace
{

// Takes only a normalized, non-negative duration: {1 s, 500000000 ns} gives 1500000000, while
// tv_nsec of 1000000000 is refused.
bool to_ns(const timespec *d, uint64_t *ns)
{
    if (d == nullptr || d->tv_sec < 0 || d->tv_nsec < 0 || d->tv_nsec >= 1000000000L)
        return false;
    *ns = static_cast<uint64_t>(d->tv_sec) * 1000000000ULL + static_cast<uint64_t>(d->tv_nsec);
    return true;
}

// Arms the loop timer for the earliest running leaf (tree locked).
void rearm(treetimer_tree *t)
{
    // Leaves may run before the tree is attached; reactor_attach_tree_timer arms the timer for
    // them.
    if (!t->src)
        return;
    if (t->running.empty()) {
        swd::loop::source_disarm(t->src);
        return;
    }
    uint64_t now = tstamp_get_stamp_fast();
    uint64_t due = std::get<0>(*t->running.begin());
    // An overdue leaf waits 0; the plain unsigned difference would wrap to a huge wait.
    timeval tv = swd::loop::real_wait(due > now ? due - now : 0);
    swd::loop::source_arm(t->src, &tv);
}

// Must run before expiry or seq change, as the entry is found by them. The loop timer is left as
// it is: if it fires for a leaf that was stopped, on_timer finds nothing due and arms it anew.
void unlink_leaf(treetimer_leaf *l)
{
    if (l->running)
        l->tree->running.erase({l->expiry, l->seq, l});
    l->running = false;
}

void link_leaf(treetimer_leaf *l, uint64_t expiry)
{
    treetimer_tree *t = l->tree;
    unlink_leaf(l);
    l->expiry = expiry;
    l->seq = ++t->seq;
    l->running = true;
    t->running.insert({l->expiry, l->seq, l});
}

bool any_due(treetimer_tree *t)
{
    // The set is sorted by expiry, so its first entry answers for the whole tree.
    return !t->running.empty() && std::get<0>(*t->running.begin()) <= tstamp_get_stamp_fast();
}

void on_timer(const std::weak_ptr<treetimer_tree> &weak)
{
    // The tree may be gone by now. If not, this reference keeps it alive through the callback,
    // even when the callback frees it.
    std::shared_ptr<treetimer_tree> t = weak.lock();
    if (!t)
        return;
    reactor_tree_timer_cb_t cb;
    void *ctx;
    {
        std::lock_guard lk(t->mu);
        if (t->freed)
            return;
        // The timer can fire with nothing due, after a leaf was stopped or on a recheck before the
        // clock got there.
        if (!any_due(t.get())) {
            rearm(t.get());
            return;
        }
        cb = t->cb;
        ctx = t->cb_ctx;
    }
    // Called without the lock, since treetimer_tree_first_expired and the leaf calls take the same
    // mutex, which cannot be locked twice by one thread.
    if (cb)
        cb(t.get(), ctx);
    std::lock_guard lk(t->mu);
    // A leaf that the callback left due gets a wait of 0, so the callback is run again for it.
    if (!t->freed)
        rearm(t.get());
}

// Runs the leaf `duration` from now, or moves a running leaf's expiry later
// by `duration`.
int set_expiry(treetimer_leaf_t *leaf, const timespec *duration, bool from_now)
{
    uint64_t ns = 0;
    if (leaf == nullptr || !to_ns(duration, &ns)) {
        errno = EINVAL;
        return -1;
    }
    treetimer_tree *t = leaf->tree;
    std::lock_guard lk(t->mu);
    if (!from_now && !leaf->running) {
        errno = EINVAL;
        return -1;
    }
    // An update counts from the old expiry, not from now: a leaf due at 5 s and updated by 2 s is
    // due at 7 s. A start at 4 s with 2 s makes it due at 6 s, whatever it was before.
    link_leaf(leaf, (from_now ? tstamp_get_stamp_fast() : leaf->expiry) + ns);
    rearm(t);
    return 0;
}

// The caller holds the tree's lock. Running leaves stay in the set and are armed again by a later
// attach.
void detach_locked(treetimer_tree *t)
{
    t->src.reset();
    t->cb = nullptr;
    t->cb_ctx = nullptr;
}

} // namespace

extern "C" treetimer_tree_t *treetimer_tree_new(uint32_t, uint32_t)
{
    auto t = std::make_shared<treetimer_tree>();
    t->root.tree = t.get();
    // The tree holds a reference to itself, so the plain pointer handed out stays valid until
    // treetimer_tree_free drops it.
    t->self = t;
    return t.get();
}

// Deletes the tree's leaves too, so no leaf pointer may be used afterwards.
extern "C" void treetimer_tree_free(treetimer_tree_t *tree)
{
    if (tree == nullptr)
        return;
    // Declared outside the locked block so that the last reference goes after the unlock;
    // otherwise the mutex would be destroyed while held.
    std::shared_ptr<treetimer_tree> keep;
    {
        std::lock_guard lk(tree->mu);
        tree->freed = true;
        detach_locked(tree);
        for (treetimer_leaf *l : tree->leaves)
            delete l;
        tree->leaves.clear();
        tree->running.clear();
        keep.swap(tree->self);
    }
}

extern "C" treetimer_node_t *treetimer_tree_get_root(treetimer_tree_t *tree)
{
    if (tree == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return &tree->root;
}

// The new leaf is not running. The tree owns it until treetimer_leaf_free or treetimer_tree_free
// deletes it.
extern "C" treetimer_leaf_t *treetimer_leaf_new(treetimer_tree_t *tree, treetimer_node_t *parent, uint32_t type,
                                                void *context)
{
    if (tree == nullptr || parent == nullptr || parent->tree != tree) {
        errno = EINVAL;
        return nullptr;
    }
    auto l = std::make_unique<treetimer_leaf>();
    l->tree = tree;
    l->type = type;
    l->context = context;
    std::lock_guard lk(tree->mu);
    tree->leaves.insert(l.get());
    // Released only after the insert, so the leaf is not leaked if the insert throws.
    return l.release();
}

extern "C" void treetimer_leaf_free(treetimer_leaf_t *leaf)
{
    if (leaf == nullptr)
        return;
    treetimer_tree *t = leaf->tree;
    std::lock_guard lk(t->mu);
    unlink_leaf(leaf);
    t->leaves.erase(leaf);
    delete leaf;
}

extern "C" int treetimer_leaf_start(treetimer_leaf_t *leaf, const struct timespec *duration)
{
    return set_expiry(leaf, duration, true);
}

// Stopping a leaf that is not running succeeds and changes nothing.
extern "C" int treetimer_leaf_stop(treetimer_leaf_t *leaf)
{
    if (leaf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(leaf->tree->mu);
    unlink_leaf(leaf);
    return 0;
}

extern "C" int treetimer_leaf_remaining(treetimer_leaf_t *leaf, struct timespec *remaining)
{
    if (leaf == nullptr || remaining == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(leaf->tree->mu);
    uint64_t now = tstamp_get_stamp_fast();
    *remaining = swd::ns_to_timespec(leaf->running && leaf->expiry > now ? leaf->expiry - now : 0);
    return 0;
}

extern "C" int treetimer_leaf_update(treetimer_leaf_t *leaf, const struct timespec *duration)
{
    return set_expiry(leaf, duration, false);
}

extern "C" uint32_t treetimer_leaf_get_type(const treetimer_leaf_t *leaf)
{
    // Only the low 16 bits are handed out: a type of 0x12345 reads as 0x2345.
    return leaf ? leaf->type & 0xffffu : 0;
}

extern "C" void *treetimer_leaf_get_context(const treetimer_leaf_t *leaf)
{
    return leaf ? leaf->context : nullptr;
}

// Takes the earliest due leaf out of the running set, so calling until null gives each due leaf
// once, in order of expiry. A leaf started again by the caller can come up again once it is due.
extern "C" treetimer_leaf_t *treetimer_tree_first_expired(treetimer_tree_t *tree)
{
    if (tree == nullptr)
        return nullptr;
    std::lock_guard lk(tree->mu);
    if (!any_due(tree))
        return nullptr;
    treetimer_leaf *l = std::get<2>(*tree->running.begin());
    unlink_leaf(l);
    return l;
}

// Returns the error number itself and leaves errno alone, unlike the leaf calls. on_timer still
// checks the clock, so a recheck does not make a leaf expire early.
extern "C" int treetimer_tree_recheck(treetimer_tree_t *tree)
{
    if (tree == nullptr)
        return EINVAL;
    std::lock_guard lk(tree->mu);
    if (!tree->src)
        return ENOTCONN;
    swd::loop::source_activate(tree->src);
    return 0;
}

extern "C" int reactor_attach_tree_timer(reactor_t *r, treetimer_tree_t *tree, reactor_tree_timer_cb_t cb, void *ctx,
                                         uint32_t, uint32_t, void *)
{
    if (r == nullptr || tree == nullptr)
        return EINVAL;
    std::lock_guard lk(tree->mu);
    if (tree->freed)
        return EINVAL;
    // A new attachment replaces the old one, and a null cb only detaches.
    detach_locked(tree);
    if (cb == nullptr)
        return 0;
    // The tree owns the source and the source owns these lambdas; a strong reference in them would
    // close a circle and keep the tree alive after its free.
    std::weak_ptr<treetimer_tree> weak = tree->self;
    swd::loop::SourcePtr s = swd::loop::source_new(
        r, -1, 0, [weak](short) { on_timer(weak); },
        [weak] {
            if (auto t = weak.lock()) {
                std::lock_guard g(t->mu);
                t->src.reset();
            }
        });
    if (!s)
        return ENOMEM;
    tree->src = std::move(s);
    tree->cb = cb;
    tree->cb_ctx = ctx;
    // Comes after src is set, since rearm does nothing without it. Leaves already running are
    // armed here.
    rearm(tree);
    return 0;
}
