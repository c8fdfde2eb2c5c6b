// The time-stamp clock and its test seam; the one place that reads a real
// clock or sleeps (tools/check-clock).
#include "tstamp.h"

#include "swd/clock.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

enum class Mode { real, manual, scaled };

std::atomic<int> g_mode{static_cast<int>(Mode::real)};
alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t g_own_manual_ns = 0;
// The manual clock's value: this process's own, or the word of a file that a
// test driving this process's clock from outside advances.
std::atomic<uint64_t *> g_manual_word{nullptr};
uint64_t *manual_word()
{
    uint64_t *w = g_manual_word.load(std::memory_order_acquire);
    return w != nullptr ? w : &g_own_manual_ns;
}
uint64_t manual_now()
{
    return std::atomic_ref<uint64_t>(*manual_word()).load(std::memory_order_acquire);
}
std::atomic<uint32_t> g_scale{1};
std::atomic<uint64_t> g_scale_base_real{0};
std::atomic<uint64_t> g_scale_base_clock{0};
// Added to the real clock after a return from a scaled clock that ran ahead,
// so that the stamp never goes back: a wait begun under the scale would
// otherwise last as long as the scale had run ahead, in real time.
std::atomic<uint64_t> g_real_offset_ns{0};

uint64_t real_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Longest real wait before a waiter looks at the clock again: short for a
// manual clock, which only a test's advance moves.
constexpr uint64_t k_manual_slice_ns = 10ULL * 1000000ULL;
constexpr uint64_t k_slice_ns = 100ULL * 1000000ULL;

} // namespace

extern "C" uint64_t tstamp_get_stamp_fast(void)
{
    switch (static_cast<Mode>(g_mode.load(std::memory_order_acquire))) {
    case Mode::manual:
        return manual_now();
    case Mode::scaled:
        return g_scale_base_clock.load() + (real_ns() - g_scale_base_real.load()) * g_scale.load();
    case Mode::real:
        break;
    }
    return real_ns() + g_real_offset_ns.load(std::memory_order_acquire);
}

extern "C" void tstamp_set_manual(uint64_t start_ns)
{
    g_manual_word.store(nullptr, std::memory_order_release);
    std::atomic_ref<uint64_t>(g_own_manual_ns).store(start_ns, std::memory_order_release);
    g_mode.store(static_cast<int>(Mode::manual), std::memory_order_release);
}

extern "C" void tstamp_advance_ns(uint64_t delta_ns)
{
    std::atomic_ref<uint64_t>(*manual_word()).fetch_add(delta_ns, std::memory_order_acq_rel);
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
    const uint64_t now = tstamp_get_stamp_fast();
    const uint64_t real = real_ns();
    g_real_offset_ns.store(now > real ? now - real : 0, std::memory_order_release);
    g_scale.store(1);
    g_mode.store(static_cast<int>(Mode::real), std::memory_order_release);
}

extern "C" uint64_t tstamp_real_wait_ns(uint64_t clock_ns)
{
    if (static_cast<Mode>(g_mode.load()) == Mode::scaled)
        return clock_ns / g_scale.load();
    return clock_ns;
}

namespace
{
// A simulated process runs on the scale $SWDEPLOY_CLOCK_SCALE (a whole factor
// above 1) from its start.
[[maybe_unused]] const bool g_env_scale = [] {
    const char *text = std::getenv("SWDEPLOY_CLOCK_SCALE");
    if (text != nullptr && *text != '\0') {
        unsigned long factor = std::strtoul(text, nullptr, 10);
        if (factor > 1 && factor <= 1000000)
            tstamp_set_scale(static_cast<uint32_t>(factor));
    }
    return true;
}();

// A process whose $SWDEPLOY_CLOCK_FILE names a regular file of its own user,
// at least 8 bytes long, runs on a manual clock read from the file's first 8
// bytes (nanoseconds, in the machine's order): the test that made the file
// advances that process's clock from outside. Anything else is ignored.
[[maybe_unused]] const bool g_env_file = [] {
    const char *path = std::getenv("SWDEPLOY_CLOCK_FILE");
    if (path == nullptr || *path == '\0')
        return true;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return true;
    struct stat st {
    };
    void *map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size >= 8)
        map = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED) {
        g_manual_word.store(static_cast<uint64_t *>(map), std::memory_order_release);
        g_mode.store(static_cast<int>(Mode::manual), std::memory_order_release);
    }
    return true;
}();
} // namespace

uint64_t swd::clock_slice_ns(uint64_t deadline)
{
    uint64_t now = tstamp_get_stamp_fast();
    if (now >= deadline)
        return 0;
    bool manual = static_cast<Mode>(g_mode.load(std::memory_order_acquire)) == Mode::manual;
    uint64_t slice = manual ? k_manual_slice_ns : k_slice_ns;
    uint64_t rest = tstamp_real_wait_ns(deadline - now);
    if (rest == 0)
        rest = 1;
    return rest < slice ? rest : slice;
}

void swd::clock_sleep(uint64_t clock_ns)
{
    const uint64_t deadline = tstamp_get_stamp_fast() + clock_ns;
    while (uint64_t ns = clock_slice_ns(deadline)) {
        timespec t = swd::ns_to_timespec(ns);
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
}

void swd::pause_real(uint64_t real_ns)
{
    timespec t = swd::ns_to_timespec(real_ns);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

timespec swd::realtime_after(uint64_t real_ns)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + real_ns;
    timespec t = swd::ns_to_timespec(ns);
    t.tv_sec += now.tv_sec;
    return t;
}

bool swd::wall_now(timespec &out)
{
    return clock_gettime(CLOCK_REALTIME, &out) == 0;
}
