/*
 * Keeps named groups of counters and histograms that callers reach through plain pointers.
 * Registration builds a group with its items under the global lock; the item list does not change
 * afterwards, so updates and reads go through the handle with atomics and without the lock. A null
 * handle or an item index out of range makes an update do nothing and a read return zero or null.
 */
#include "ship.h"

#include "rcode.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The atomics make an item impossible to copy or move, so a group holds its items through
// unique_ptr and their addresses stay fixed.
struct ship_item {
    std::string name;
    std::atomic<uint64_t> counter{0};
    std::array<std::atomic<uint64_t>, SHIP_HIST_BUCKETS> hist{};
};

struct ship_group {
    std::string group;
    std::string owner;
    uint32_t kind = 0;
    uint64_t param = 0;
    std::vector<std::unique_ptr<ship_item>> items;
};

namespace
{

std::mutex g_lock;
// Never destroyed: threads of the libraries keep their handles and may still
// count while the process runs its static destructors.
std::vector<std::unique_ptr<ship_group>> &groups()
{
    static auto *g = new std::vector<std::unique_ptr<ship_group>>;
    return *g;
}

// Takes no lock and follows h directly, so the handle must still be registered while the returned
// pointer is in use.
ship_item *item_of(ship_handle_t h, uint32_t item)
{
    if (h == nullptr || item >= h->items.size())
        return nullptr;
    return h->items[item].get();
}

uint32_t bucket_of(uint64_t ns)
{
    // Each bound is ten times the one before and is exclusive: 999 ns falls in bucket 0, 1000 ns
    // in bucket 1. The last bucket takes whatever exceeds the bounds.
    uint64_t limit = 1000;
    for (uint32_t b = 0; b < SHIP_HIST_BUCKETS - 1; ++b, limit *= 10)
        if (ns < limit)
            return b;
    return SHIP_HIST_BUCKETS - 1;
}

} // namespace

extern "C" uint64_t ship_register(const char *group, const char *owner, uint32_t kind, uint64_t param,
                                  const char *const *names, uint32_t count, ship_handle_t *out)
{
    if (group == nullptr || owner == nullptr || out == nullptr || (count > 0 && names == nullptr))
        return RC_PLATFORM_NULL_ARG;
    std::lock_guard lk(g_lock);
    for (auto &g : groups()) {
        // A repeated registration gets the existing handle; its param and names are not looked at.
        if (g->group == group && g->owner == owner && g->kind == kind) {
            *out = g.get();
            return 0;
        }
    }
    auto g = std::make_unique<ship_group>();
    g->group = group;
    g->owner = owner;
    g->kind = kind;
    g->param = param;
    for (uint32_t i = 0; i < count; ++i) {
        auto it = std::make_unique<ship_item>();
        // A null name still takes a slot, so item indexes keep matching the caller's array.
        it->name = names[i] ? names[i] : "";
        g->items.push_back(std::move(it));
    }
    *out = g.get();
    groups().push_back(std::move(g));
    return 0;
}

// Frees the group, which ends the handle and the name pointers got from it. An unknown handle is
// ignored, since h is only compared.
extern "C" void ship_unregister(ship_handle_t h)
{
    std::lock_guard lk(g_lock);
    auto &v = groups();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->get() == h) {
            v.erase(it);
            return;
        }
    }
}

extern "C" void ship_counter_add(ship_handle_t h, uint32_t item, uint64_t delta)
{
    if (auto *i = item_of(h, item))
        i->counter.fetch_add(delta, std::memory_order_relaxed);
}

extern "C" void ship_counter_inc(ship_handle_t h, uint32_t item)
{
    ship_counter_add(h, item, 1);
}

extern "C" void ship_counter_set(ship_handle_t h, uint32_t item, uint64_t value)
{
    if (auto *i = item_of(h, item))
        i->counter.store(value, std::memory_order_relaxed);
}

extern "C" void ship_hist_update(ship_handle_t h, uint32_t item, uint64_t duration_ns)
{
    if (auto *i = item_of(h, item)) {
        i->hist[bucket_of(duration_ns)].fetch_add(1, std::memory_order_relaxed);
        // For a histogram item the counter holds the number of samples.
        i->counter.fetch_add(1, std::memory_order_relaxed);
    }
}

extern "C" ship_handle_t ship_find(const char *group, const char *owner)
{
    if (group == nullptr || owner == nullptr)
        return nullptr;
    std::lock_guard lk(g_lock);
    // Kind is not compared: among groups that differ only in kind, the one registered first wins.
    for (auto &g : groups())
        if (g->group == group && g->owner == owner)
            return g.get();
    return nullptr;
}

extern "C" uint32_t ship_item_count(ship_handle_t h)
{
    return h ? static_cast<uint32_t>(h->items.size()) : 0;
}

extern "C" const char *ship_item_name(ship_handle_t h, uint32_t item)
{
    auto *i = item_of(h, item);
    return i ? i->name.c_str() : nullptr;
}

extern "C" uint64_t ship_counter_get(ship_handle_t h, uint32_t item)
{
    auto *i = item_of(h, item);
    return i ? i->counter.load() : 0;
}

extern "C" uint64_t ship_hist_get(ship_handle_t h, uint32_t item, uint32_t bucket)
{
    auto *i = item_of(h, item);
    return (i && bucket < SHIP_HIST_BUCKETS) ? i->hist[bucket].load() : 0;
}

extern "C" uint32_t ship_kind_get(ship_handle_t h)
{
    return h ? h->kind : 0;
}
