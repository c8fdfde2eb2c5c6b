// Allocation failures on demand: the test program replaces the global
// operator new so that the n-th allocation of the calling thread throws
// std::bad_alloc, as a process out of memory would.
#pragma once

namespace allocfault
{
// Makes the n-th allocation of this thread from now fail (1: the next one);
// 0 disarms.
void fail_nth(unsigned n);
// Whether the armed failure was thrown since the last fail_nth.
bool fired();
// Holds failures off while it lives (the test's own bookkeeping).
class Off
{
  public:
    Off();
    ~Off();
    Off(const Off &) = delete;
    Off &operator=(const Off &) = delete;

  private:
    unsigned saved_;
};
} // namespace allocfault
