/*
 * Replaces the global allocation operators with malloc and free, with a countdown per thread that
 * makes one chosen allocation fail. The throwing and nothrow forms share one helper, so both use
 * up the countdown.
 */
#include "alloc_fault.hpp"

#include <cstdlib>
#include <new>

namespace
{
thread_local unsigned countdown = 0;
thread_local bool did_fire = false;

void *allocate(std::size_t n)
{
    // Armed with 3, two allocations succeed and the third brings the countdown to 0 and throws. It
    // then stays at 0, so later ones succeed.
    if (countdown != 0 && --countdown == 0) {
        did_fire = true;
        throw std::bad_alloc();
    }
    // operator new must return a non-null pointer even for size 0, where malloc may return null.
    void *p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

namespace allocfault
{
void fail_nth(unsigned n)
{
    countdown = n;
    did_fire = false;
}
bool fired()
{
    return did_fire;
}
Off::Off() : saved_(countdown)
{
    countdown = 0;
}
Off::~Off()
{
    countdown = saved_;
}
} // namespace allocfault

void *operator new(std::size_t n)
{
    return allocate(n);
}
void *operator new[](std::size_t n)
{
    return allocate(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
