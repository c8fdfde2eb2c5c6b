/*
 * Counts how often threads mark themselves as blocked on a mutex or a wait, and how many marks
 * stand now. The totals only grow; g_active follows the marks, and the per-thread t_marks keeps an
 * unset without a mark from lowering it.
 */
#include "thrmark.h"

#include <atomic>

namespace
{
std::atomic<uint64_t> g_mutex_blocks{0};
std::atomic<uint64_t> g_wait_blocks{0};
std::atomic<int64_t> g_active{0};
thread_local int t_marks = 0;

// Takes back one mark of the calling thread, whichever kind it was.
void withdraw()
{
    if (t_marks > 0) {
        --t_marks;
        g_active.fetch_sub(1);
    }
}
} // namespace

extern "C" void thrmark_set_mutex_block(const void *, const char *, int)
{
    g_mutex_blocks.fetch_add(1);
    g_active.fetch_add(1);
    ++t_marks;
}

extern "C" void thrmark_unset_mutex_block(void)
{
    withdraw();
}

extern "C" void thrmark_set_wait_block(const char *, int)
{
    g_wait_blocks.fetch_add(1);
    g_active.fetch_add(1);
    ++t_marks;
}

extern "C" void thrmark_unset_wait_block(void)
{
    withdraw();
}

extern "C" void thrmark_get_counts(thrmark_counts_t *out)
{
    if (out == nullptr)
        return;
    out->mutex_blocks = g_mutex_blocks.load();
    out->wait_blocks = g_wait_blocks.load();
    int64_t a = g_active.load();
    out->active = a < 0 ? 0 : static_cast<uint64_t>(a);
}
