// printf-style formatting into a std::string.
#pragma once

#include "platform_api.h"

#include <cstdarg>
#include <string>

namespace swd
{

PLATFORM_API std::string vformat(const char *fmt, va_list ap);
PLATFORM_API std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Cuts `text` to at most `max` bytes. A text that ended its line keeps its
// line end as its last byte when cut, so that a line written after it never
// starts inside it.
PLATFORM_API void cut_line(std::string &text, size_t max);
// printf-style into a fixed buffer of `size` bytes (always terminated when
// size is above 0), cut as cut_line does; the length written.
PLATFORM_API size_t vformat_to(char *buf, size_t size, const char *fmt, va_list ap);
PLATFORM_API size_t format_to(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace swd
