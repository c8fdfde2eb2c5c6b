// Owned C resources: heap blocks, streams, pipes, directories, descriptors and
// pointer+count lists handed out by C functions. Each release function accepts
// "nothing owned", so a moved-from or empty holder releases nothing.
#pragma once

#include "platform_api.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace swd
{

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A block from malloc/strdup, released with free.
template <typename T> using c_ptr = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(FILE *f) const noexcept
    {
        if (f != nullptr)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct PipeCloser {
    void operator()(FILE *f) const noexcept
    {
        if (f != nullptr)
            ::pclose(f);
    }
};
// A stream from popen. Close it with close_pipe to learn the command's status.
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// pclose's status of the pipe (-1 when nothing is open); the pipe is empty after.
inline int close_pipe(PipePtr &p)
{
    FILE *f = p.release();
    return f == nullptr ? -1 : ::pclose(f);
}

struct DirCloser {
    void operator()(DIR *d) const noexcept
    {
        if (d != nullptr)
            ::closedir(d);
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A file descriptor closed by the destructor.
class UniqueFd
{
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        int old = std::exchange(fd_, fd);
        if (old >= 0)
            ::close(old);
    }

  private:
    int fd_ = -1;
};

// A malloc'd, NUL-terminated copy of the text, for C callers that free it;
// nullptr when memory runs out.
PLATFORM_API char *dup_text(std::string_view text);

// A list handed out by a C function as a pointer and a count, released with
// FreeFn(items, count) (for example platform_free_string_array). Pass
// out_items()/out_count() to the function that fills it.
template <typename T, auto FreeFn> class c_list
{
  public:
    c_list() = default;
    c_list(T *items, uint32_t count) : items_(items), count_(count) {}
    c_list(c_list &&o) noexcept : items_(std::exchange(o.items_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    c_list &operator=(c_list &&o) noexcept
    {
        if (this != &o) {
            reset();
            items_ = std::exchange(o.items_, nullptr);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }
    c_list(const c_list &) = delete;
    c_list &operator=(const c_list &) = delete;
    ~c_list() { reset(); }

    // Releases what is held; the list is empty after.
    void reset()
    {
        if (items_ != nullptr)
            FreeFn(items_, count_);
        items_ = nullptr;
        count_ = 0;
    }
    // Hands the list to the caller, who then releases it.
    T *release()
    {
        count_ = 0;
        return std::exchange(items_, nullptr);
    }
    T **out_items()
    {
        reset();
        return &items_;
    }
    template <typename N = uint32_t> N *out_count() { return reinterpret_cast<N *>(&count_); }

    T *data() const { return items_; }
    uint32_t size() const { return items_ == nullptr ? 0 : count_; }
    bool empty() const { return size() == 0; }
    T *begin() const { return items_; }
    T *end() const { return items_ == nullptr ? items_ : items_ + count_; }
    T &operator[](uint32_t i) const { return items_[i]; }

  private:
    T *items_ = nullptr;
    uint32_t count_ = 0;
};

} // namespace swd
