// printf-style formatting into a std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace swd
{

std::string vformat(const char *fmt, va_list ap);
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace swd
