// Reads a stream line by line, whatever the line's length.
#pragma once

#include "platform_api.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace swd
{

// while (auto line = reader.next()) { ... *line ... }
// Each line comes without its newline and stays valid until the next call.
class PLATFORM_API LineReader
{
  public:
    explicit LineReader(FILE *f) : f_(f) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader();

    std::optional<std::string_view> next();
    // True when reading stopped on an error rather than at the end.
    bool failed() const;

  private:
    FILE *f_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
};

} // namespace swd
