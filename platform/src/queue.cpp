/*
 * Two containers with a C interface. The queue_* functions chain caller-owned elements through
 * their own next pointer and take no lock, so callers must serialise access and keep an element in
 * at most one queue at a time. The list_* functions hold caller-owned pointers in a bounded vector
 * under a recursive lock per list. list_enqueue and list_requeue pass the item to the list's own
 * put function when one was given, which can place it through list_insert_at, where the bound is
 * checked.
 */
#include "queue.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" void queue_init(queue_t *q)
{
    if (q) {
        q->head = q->tail = nullptr;
        q->depth = 0;
    }
}

extern "C" void queue_enqueue(queue_t *q, queue_elem_t *e)
{
    if (!q || !e)
        return;
    e->next = nullptr;
    if (q->tail)
        q->tail->next = e;
    else
        q->head = e;
    q->tail = e;
    ++q->depth;
}

extern "C" queue_elem_t *queue_dequeue(queue_t *q)
{
    if (!q || !q->head)
        return nullptr;
    queue_elem_t *e = q->head;
    q->head = e->next;
    // Taking the last element must clear tail too, or the next enqueue would link behind an
    // element that has left the queue.
    if (!q->head)
        q->tail = nullptr;
    e->next = nullptr;
    --q->depth;
    return e;
}

extern "C" void queue_requeue(queue_t *q, queue_elem_t *e)
{
    if (!q || !e)
        return;
    // Goes in front, so it is the next one out: requeueing C onto A, B gives C, A, B.
    e->next = q->head;
    q->head = e;
    if (!q->tail)
        q->tail = e;
    ++q->depth;
}

extern "C" bool queue_remove(queue_t *q, queue_elem_t *e)
{
    if (!q || !e)
        return false;
    queue_elem_t *prev = nullptr;
    for (queue_elem_t *cur = q->head; cur; prev = cur, cur = cur->next) {
        if (cur != e)
            continue;
        if (prev)
            prev->next = cur->next;
        else
            q->head = cur->next;
        // Removing B from A, B moves tail back to A. For a sole element prev is null, so head and
        // tail both end up null.
        if (q->tail == cur)
            q->tail = prev;
        cur->next = nullptr;
        --q->depth;
        return true;
    }
    return false;
}

extern "C" uint32_t queue_depth(const queue_t *q)
{
    return q ? q->depth : 0;
}
extern "C" queue_elem_t *queue_first(const queue_t *q)
{
    return q ? q->head : nullptr;
}
// A walk that removes elements must fetch the successor first, because removal clears the link.
extern "C" queue_elem_t *queue_next(const queue_elem_t *e)
{
    return e ? e->next : nullptr;
}

struct list {
    std::string name;
    uint32_t max;
    list_put_fn enqueue;
    list_put_fn requeue;
    mutable std::recursive_mutex lock; // own put functions call back into the list
    std::vector<void *> items;
};

extern "C" list_t *list_create(const char *name, uint32_t max, list_put_fn enqueue, list_put_fn requeue)
{
    auto *l = new (std::nothrow) list{};
    if (!l)
        return nullptr;
    l->name = name ? name : "";
    l->max = max;
    l->enqueue = enqueue;
    l->requeue = requeue;
    return l;
}

extern "C" void list_destroy(list_t *l)
{
    delete l;
}
extern "C" const char *list_name(const list_t *l)
{
    return l ? l->name.c_str() : nullptr;
}

extern "C" int list_insert_at(list_t *l, uint32_t index, void *item)
{
    if (!l || !item)
        return -1;
    std::lock_guard lk(l->lock);
    // An index equal to the size appends: with three items, 0 to 3 are accepted and 4 is refused.
    if (l->items.size() >= l->max || index > l->items.size())
        return -1;
    l->items.insert(l->items.begin() + index, item);
    return 0;
}

extern "C" int list_enqueue(list_t *l, void *item)
{
    if (!l || !item)
        return -1;
    std::lock_guard lk(l->lock);
    // The put function runs with the lock held and its result is returned as is; the bound is not
    // checked on this path.
    if (l->enqueue)
        return l->enqueue(l, item);
    return list_insert_at(l, static_cast<uint32_t>(l->items.size()), item);
}

extern "C" int list_requeue(list_t *l, void *item)
{
    if (!l || !item)
        return -1;
    std::lock_guard lk(l->lock);
    if (l->requeue)
        return l->requeue(l, item);
    return list_insert_at(l, 0, item);
}

extern "C" void *list_dequeue(list_t *l)
{
    if (!l)
        return nullptr;
    std::lock_guard lk(l->lock);
    if (l->items.empty())
        return nullptr;
    void *it = l->items.front();
    l->items.erase(l->items.begin());
    return it;
}

extern "C" bool list_remove(list_t *l, void *item)
{
    if (!l)
        return false;
    std::lock_guard lk(l->lock);
    for (auto it = l->items.begin(); it != l->items.end(); ++it) {
        // Only the first match goes; further copies of the same pointer stay.
        if (*it == item) {
            l->items.erase(it);
            return true;
        }
    }
    return false;
}

extern "C" uint32_t list_count(const list_t *l)
{
    if (!l)
        return 0;
    std::lock_guard lk(l->lock);
    return static_cast<uint32_t>(l->items.size());
}

extern "C" uint32_t list_max(const list_t *l)
{
    return l ? l->max : 0;
}

extern "C" void *list_get(const list_t *l, uint32_t index)
{
    if (!l)
        return nullptr;
    std::lock_guard lk(l->lock);
    return index < l->items.size() ? l->items[index] : nullptr;
}
