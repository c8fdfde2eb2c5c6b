// The loop handles of swd/loop.hpp: timer trees and leaves that cancel when
// they end, posting callables to a loop, and the loop-thread assertion.
// (FdWatch sits with the descriptor attachments in reactor.cpp.)
#include "swd/loop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace swd::detail
{

// Owns timer trees, timer leaves and posted callables on behalf of a reactor loop. A TimerTree
// attaches its tree to a loop, and each leaf built on it shares ownership, so the tree is freed
// only after the last of them has gone. On expiry the loop calls run_expired, which finds each
// leaf's callback through the context stored in the leaf. TimerTree::attach must succeed before a
// TimerLeaf is built, otherwise the leaf stays empty and start returns EINVAL.
struct TreeHold {
    treetimer_tree_t *tree = nullptr;
    reactor_t *loop = nullptr;
    TreeHold() = default;
    TreeHold(const TreeHold &) = delete;
    TreeHold &operator=(const TreeHold &) = delete;
    ~TreeHold() { treetimer_tree_free(tree); }
};

// The tree keeps this object's address as the leaf's context, so it lives on the heap and stays in
// place when the TimerLeaf that owns it is moved.
struct LeafSlot : std::enable_shared_from_this<LeafSlot> {
    std::function<void()> fire;
    treetimer_leaf_t *leaf = nullptr;
};

} // namespace swd::detail

namespace
{

using swd::detail::LeafSlot;

// Runs the callback of every expired leaf. A callback may destroy any leaf,
// its own included: a destroyed leaf is withdrawn from the tree, and the
// running callback is kept alive until it returns.
void run_expired(treetimer_tree_t *tree, void *)
{
    // The first expired leaf is asked for afresh in each round, since the callback just run may
    // have freed the next one.
    while (treetimer_leaf_t *l = treetimer_tree_first_expired(tree)) {
        auto *slot = static_cast<LeafSlot *>(treetimer_leaf_get_context(l));
        std::shared_ptr<LeafSlot> keep = slot->shared_from_this();
        keep->fire();
    }
}

void detach(const std::shared_ptr<swd::detail::TreeHold> &t)
{
    // A null handler detaches the tree from its loop. The tree itself lives on while leaves still
    // share it.
    if (t)
        reactor_attach_tree_timer(t->loop, t->tree, nullptr, nullptr, 0, 0, nullptr);
}

void run_item(void *p)
{
    // Ownership is taken before the call, so the item is freed even if run() throws.
    std::unique_ptr<swd::detail::PostItem> item(static_cast<swd::detail::PostItem *>(p));
    item->run();
}

} // namespace

namespace swd
{

TimerTree &TimerTree::operator=(TimerTree &&o) noexcept
{
    if (this != &o) {
        // The old tree must be detached explicitly, because the destructor of TreeHold frees the
        // tree without telling the loop.
        detach(tree_);
        tree_ = std::move(o.tree_);
    }
    return *this;
}

TimerTree::~TimerTree()
{
    detach(tree_);
}

int TimerTree::attach(reactor_t *loop)
{
    if (loop == nullptr)
        return EINVAL;
    // Leaves built on the earlier tree keep it alive, but it is no longer attached to a loop.
    detach(tree_);
    tree_.reset();
    auto t = std::make_shared<detail::TreeHold>();
    t->tree = treetimer_tree_new(0, 0);
    if (t->tree == nullptr)
        return ENOMEM;
    t->loop = loop;
    // On failure the local holder frees the new tree and tree_ stays empty, so get() returns null
    // and recheck() EINVAL.
    if (int err = reactor_attach_tree_timer(loop, t->tree, run_expired, nullptr, 0, 0, nullptr))
        return err;
    tree_ = std::move(t);
    return 0;
}

treetimer_tree_t *TimerTree::get() const noexcept
{
    return tree_ ? tree_->tree : nullptr;
}

int TimerTree::recheck() const
{
    return tree_ ? treetimer_tree_recheck(tree_->tree) : EINVAL;
}

TimerLeaf::TimerLeaf(TimerTree &tree, std::function<void()> fire)
{
    if (!tree.tree_ || !fire)
        return;
    auto slot = std::make_shared<detail::LeafSlot>();
    slot->fire = std::move(fire);
    slot->leaf = treetimer_leaf_new(tree.tree_->tree, treetimer_tree_get_root(tree.tree_->tree), 0, slot.get());
    // The slot is dropped on return and the leaf stays empty.
    if (slot->leaf == nullptr)
        return;
    tree_ = tree.tree_;
    slot_ = std::move(slot);
}

TimerLeaf &TimerLeaf::operator=(TimerLeaf &&o) noexcept
{
    if (this != &o) {
        release();
        tree_ = std::move(o.tree_);
        slot_ = std::move(o.slot_);
    }
    return *this;
}

TimerLeaf::~TimerLeaf()
{
    release();
}

void TimerLeaf::release() noexcept
{
    if (slot_) {
        // The leaf is freed before the reference to the tree is dropped, as that reference may be
        // the last and free the tree.
        treetimer_leaf_free(slot_->leaf);
        slot_.reset();
    }
    tree_.reset();
}

int TimerLeaf::start(uint64_t clock_ns)
{
    if (!slot_)
        return EINVAL;
    timespec d = swd::ns_to_timespec(clock_ns);
    return treetimer_leaf_start(slot_->leaf, &d) == 0 ? 0 : errno;
}

void TimerLeaf::stop()
{
    if (slot_)
        treetimer_leaf_stop(slot_->leaf);
}

uint64_t TimerLeaf::remaining_ns() const
{
    timespec t{};
    // Zero also stands for an empty leaf and for a failed query, so it does not prove that the
    // timer has expired.
    if (!slot_ || treetimer_leaf_remaining(slot_->leaf, &t) != 0)
        return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

int detail::post_item(reactor_t *loop, std::unique_ptr<PostItem> item)
{
    if (loop == nullptr || !item)
        return EINVAL;
    int err = reactor_delayed_ev_item_enqueue(loop, run_item, item.get());
    // Released only after the loop has accepted the item; on an error the unique_ptr frees it.
    // release() does not touch the object, so it does no harm if the loop's thread has already run
    // and deleted it.
    if (err == 0)
        item.release(); // run_item owns it now
    return err;
}

void detail::not_on_loop(const reactor_t *loop, const char *file, int line, const char *func)
{
    fprintf(stderr, "%s:%d: %s: not on the thread of loop \"%s\"\n", file, line, func, reactor_get_name(loop));
    // Flushed before abort(), which does not promise to write out buffered output.
    fflush(stderr);
    abort();
}

} // namespace swd
