// Private helpers of the service-pack files of libswcommon: an owned string
// list that is handed out or released, and the SP debug marker.
#pragma once

#include "inst_string_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace icu
{

// A string list under construction: released with inst_free_string_list
// unless handed out.
class StrList
{
  public:
    StrList() = default;
    ~StrList() { inst_free_string_list(count_, &items_); }
    StrList(const StrList &) = delete;
    StrList &operator=(const StrList &) = delete;

    // Makes room for n entries in all (the array is zero-filled).
    bool reserve(uint32_t n)
    {
        if (n <= cap_)
            return true;
        auto **grown = static_cast<char **>(realloc(items_, n * sizeof(char *)));
        if (grown == nullptr)
            return false;
        for (uint32_t i = cap_; i < n; ++i)
            grown[i] = nullptr;
        items_ = grown;
        cap_ = n;
        return true;
    }
    // Appends a copy of the text; false when memory runs out.
    bool push(const char *text)
    {
        if (count_ == cap_ && !reserve(cap_ == 0 ? 8 : cap_ * 2))
            return false;
        char *copy = strdup(text);
        if (copy == nullptr)
            return false;
        items_[count_++] = copy;
        return true;
    }
    // Appends a heap text the list takes over; false (text freed) when the
    // array cannot grow.
    bool adopt(char *text)
    {
        if (count_ == cap_ && !reserve(cap_ == 0 ? 8 : cap_ * 2)) {
            free(text);
            return false;
        }
        items_[count_++] = text;
        return true;
    }
    char **items() const { return items_; }
    uint32_t count() const { return count_; }
    // Hands array and count to the caller and forgets them.
    void hand_out(char ***list, uint32_t *count)
    {
        *list = items_;
        *count = count_;
        items_ = nullptr;
        count_ = cap_ = 0;
    }

  private:
    char **items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t cap_ = 0;
};

// True while the SP debug marker "/tmp/enable_sp_debugs" exists.
bool sp_debug_enabled();

} // namespace icu
