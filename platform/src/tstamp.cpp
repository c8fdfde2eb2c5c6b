#include "tstamp.h"

#include <atomic>
#include <ctime>

namespace {

enum class Mode { real, manual, scaled };

std::atomic<int> g_mode{static_cast<int>(Mode::real)};
std::atomic<uint64_t> g_manual_ns{0};
std::atomic<uint32_t> g_scale{1};
std::atomic<uint64_t> g_scale_base_real{0};
std::atomic<uint64_t> g_scale_base_clock{0};

uint64_t real_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

extern "C" uint64_t tstamp_get_stamp_fast(void)
{
    switch (static_cast<Mode>(g_mode.load(std::memory_order_acquire))) {
    case Mode::manual:
        return g_manual_ns.load(std::memory_order_acquire);
    case Mode::scaled:
        return g_scale_base_clock.load() + (real_ns() - g_scale_base_real.load()) * g_scale.load();
    case Mode::real:
        break;
    }
    return real_ns();
}

extern "C" void tstamp_set_manual(uint64_t start_ns)
{
    g_manual_ns.store(start_ns, std::memory_order_release);
    g_mode.store(static_cast<int>(Mode::manual), std::memory_order_release);
}

extern "C" void tstamp_advance_ns(uint64_t delta_ns)
{
    g_manual_ns.fetch_add(delta_ns, std::memory_order_acq_rel);
}

extern "C" void tstamp_set_scale(uint32_t factor)
{
    if (factor == 0)
        factor = 1;
    uint64_t now = tstamp_get_stamp_fast();
    g_scale_base_real.store(real_ns());
    g_scale_base_clock.store(now);
    g_scale.store(factor);
    g_mode.store(static_cast<int>(factor == 1 ? Mode::real : Mode::scaled), std::memory_order_release);
}

extern "C" void tstamp_reset(void)
{
    g_scale.store(1);
    g_mode.store(static_cast<int>(Mode::real), std::memory_order_release);
}

extern "C" uint64_t tstamp_real_wait_ns(uint64_t clock_ns)
{
    if (static_cast<Mode>(g_mode.load()) == Mode::scaled)
        return clock_ns / g_scale.load();
    return clock_ns;
}
